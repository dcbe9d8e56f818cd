#include "torchhelp.h"

#include "settings.h"

#include <torch/csrc/autograd/python_variable.h>

namespace cvs {

bool is_tensor(py::handle obj) { return THPVariable_Check(obj.ptr()); }

at::Tensor to_tensor(py::handle obj) {
  if (!is_tensor(obj)) type_error("expected a torch.Tensor, got " + py_type_name(obj));
  return THPVariable_Unpack(obj.ptr());
}

at::Tensor to_tensor(py::handle obj, const char *param) {
  if (!is_tensor(obj)) wrong_type(param, "a torch.Tensor", obj);
  return THPVariable_Unpack(obj.ptr());
}

py::object wrap(const at::Tensor &t) { return py::cast(t); }

std::string shape_str(const at::Tensor &t) {
  std::string out = "(";
  for (int64_t i = 0; i < t.dim(); ++i) {
    if (i) out += ", ";
    out += std::to_string(t.size(i));
  }
  if (t.dim() == 1) out += ",";
  return out + ")";
}

py::object nn_module_class(py::module_ &module, const char *name, const char *doc) {
  return make_class(module, name, py::module_::import("torch.nn").attr("Module"), doc);
}

void nn_module_init(py::handle self) {
  py::module_::import("torch.nn").attr("Module").attr("__init__")(self);
}

}  // namespace cvs

#include <ATen/autocast_mode.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace cvs {

std::optional<at::Device> parse_device(py::handle device) {
  if (!PyUnicode_Check(device.ptr())) return std::nullopt;
  try {
    return at::Device(device.cast<std::string>());
  } catch (const c10::Error &) {
    return std::nullopt;
  }
}

py::object to_device(py::handle t, py::handle device, const std::optional<at::Device> &parsed) {
  if (parsed && is_tensor(t)) {
    at::Tensor src = to_tensor(t);
    at::Tensor moved = src.to(*parsed);
    // Same tensor back when nothing moves, as Tensor.to returns self.
    if (moved.is_same(src)) return py::reinterpret_borrow<py::object>(t);
    return wrap(moved);
  }
  return t.attr("to")(device);
}

AutocastGuard::AutocastGuard(at::DeviceType type, at::ScalarType dtype) : type_(type) {
  prev_enabled_ = at::autocast::is_autocast_enabled(type);
  prev_dtype_ = at::autocast::get_autocast_dtype(type);
  at::autocast::set_autocast_enabled(type, true);
  at::autocast::set_autocast_dtype(type, dtype);
  at::autocast::increment_nesting();
}

AutocastGuard::~AutocastGuard() {
  // Drop the cast cache when leaving the outermost autocast region.
  if (at::autocast::decrement_nesting() == 0) at::autocast::clear_cache();
  at::autocast::set_autocast_enabled(type_, prev_enabled_);
  at::autocast::set_autocast_dtype(type_, prev_dtype_);
}

std::optional<at::DeviceType> autocast_type(py::handle device) {
  if (!PyUnicode_Check(device.ptr())) return std::nullopt;
  std::string d = device.cast<std::string>();
  if (d == "cpu") return at::kCPU;
  if (d == "cuda") return at::kCUDA;
  return std::nullopt;
}

void backward(const at::Tensor &t) {
  try {
    py::gil_scoped_release nogil;
    t.backward();
  } catch (const c10::Error &e) {
    raise(PyExc_RuntimeError, e.what_without_backtrace());
  }
}

namespace {

// The values that decide whether parameter `t` is finite, as ordinary strided
// tensors; none when there is nothing to check. Integer, boolean and quantized
// tensors are always finite, a meta or empty tensor holds no values, and a
// packed 4-bit float has no encoding for NaN or infinity.
std::vector<at::Tensor> values_to_check(const at::Tensor &t) {
  const at::ScalarType type = t.scalar_type();
  if (!(at::isFloatingType(type) || at::isComplexType(type)) || type == at::kFloat4_e2m1fn_x2)
    return {};
  if (t.is_meta() || t.numel() == 0) return {};
  std::vector<at::Tensor> values;
  if (t.is_nested() || t.layout() == at::kJagged) {
    values = t.unbind();  // its buffer may hold elements outside its components
  } else if (t.layout() == at::kStrided) {
    values = {t};
  } else if (t.layout() == at::kSparse) {
    values = {t.coalesce()._values()};  // duplicate entries add up
  } else if (t.layout() == at::kSparseCsr || t.layout() == at::kSparseCsc ||
             t.layout() == at::kSparseBsr || t.layout() == at::kSparseBsc) {
    values = {t.values()};
  } else {
    values = {t.to_dense()};  // opaque layouts (mkldnn)
  }
  // isfinite has no kernels for 8-bit floats; widening keeps every value.
  if (at::isFloat8Type(type))
    for (at::Tensor &v : values) v = v.to(at::kFloat);
  return values;
}

}  // namespace

bool parameters_finite(py::handle module) {
  at::NoGradGuard no_grad;
  // A 0-d flag per checked tensor, kept on its device; stacked and read once per device.
  std::vector<std::pair<at::Device, std::vector<at::Tensor>>> flags;
  bool finite = true;
  for (py::handle p : module.attr("parameters")()) {
    const at::Tensor t = to_tensor(p, "parameters()");
    // A parameter this check cannot reduce (a tensor subclass without the
    // operations) is not known to be non-finite, and training goes on.
    catch_ordinary(
        [&] {
          for (const at::Tensor &v : values_to_check(t)) {
            if (v.numel() == 0) continue;
            at::Tensor ok = at::isfinite(v).all();
            if (ok.is_meta()) continue;  // a subclass that holds no data
            if (ok.key_set().has(c10::DispatchKey::Python)) {
              finite = finite && ok.item<bool>();  // a subclass's result: read as it comes
              continue;
            }
            auto group = std::find_if(flags.begin(), flags.end(),
                                      [&](const auto &g) { return g.first == ok.device(); });
            if (group == flags.end()) group = flags.insert(flags.end(), {ok.device(), {}});
            group->second.push_back(std::move(ok));
          }
        },
        [](const std::string &) {});
    if (!finite) return false;
  }
  for (const auto &group : flags)
    if (!at::stack(group.second).all().item<bool>()) return false;
  return true;
}

py::object best_checkpoint_path(py::handle self) {
  py::module_ os = py::module_::import("os");
  return os.attr("path").attr("join")(os.attr("fspath")(self.attr("checkpoint_dir")),
                                      kBestCheckpoint);
}

namespace {

// What a torch.amp.GradScaler keeps of a step that an error (a Ctrl-C) cut
// short between its step() and its update(), dropped as a finished step drops
// it, with the scale kept. Kept, it would make every later step fail ("step()
// has already been called since the last update()") or take one with gradients
// it never unscaled. A scaler without such a record is left as it is.
void drop_unfinished_scaler_step(py::handle scaler, py::handle optimizer) {
  // update() ends by replacing this per-optimizer record with an empty one;
  // torch has no public call that drops it alone.
  py::object record = getattr_or(scaler, "_per_optimizer_states", py::none());
  if (!py::isinstance<py::dict>(record)) return;
  record.attr("clear")();
  // An optimizer that unscales by itself (a fused one) holds the scale and the
  // overflow flag as attributes for the length of the scaler's step; left
  // behind, the next step would divide its gradients by the scale twice.
  if (!truthy(getattr_or(optimizer, "_step_supports_amp_scaling", py::bool_(false)))) return;
  for (const char *name : {"grad_scale", "found_inf"})
    if (PyObject_DelAttrString(optimizer.ptr(), name) < 0) clear_only(PyExc_AttributeError);
}

}  // namespace

void scaled_optimizer_step(py::handle self, py::handle plateau_class, const char *what) {
  py::object scaler = self.attr("scaler");
  py::object optimizer = self.attr("optimizer");
  // torch's steps turn autograd off and back on in Python code (no_grad blocks),
  // which a Ctrl-C can cut between the two: every later forward pass would then
  // build no graph.
  const bool grad_enabled = at::GradMode::is_enabled();
  try {
    scaler.attr("step")(optimizer);
    py::object scheduler = self.attr("scheduler");
    if (!py::isinstance(scheduler, plateau_class)) scheduler.attr("step")();
    scaler.attr("update")();
  } catch (...) {
    at::GradMode::set_enabled(grad_enabled);
    cleanup_after_error([&] { drop_unfinished_scaler_step(scaler, optimizer); }, what);
    throw;
  }
  self.attr("optimizer").attr("zero_grad")();
}

namespace {

// What tells one file at `path` from the file a rename puts there; None when
// there is none (or it cannot be looked at).
py::object file_identity(py::handle path) {
  try {
    py::object st = py::module_::import("os").attr("stat")(path);
    return py::make_tuple(st.attr("st_dev"), st.attr("st_ino"), st.attr("st_size"),
                          st.attr("st_mtime_ns"), st.attr("st_ctime_ns"));
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_OSError)) throw;
    return py::none();
  }
}

}  // namespace

void save_epoch_checkpoints(py::handle self, py::handle metric, const std::string &metric_name,
                            const std::string &epoch) {
  // best_metric lives on the trainer (kept across train calls, restored with a
  // checkpoint), so a later call or a resumed run never replaces a better best.
  bool improved = better_metric(metric, self.attr("best_metric"));
  // A model with NaN or infinite weights can still score well (it may output
  // nothing at all); it must not become the best.
  if (improved && !parameters_finite(self.attr("model"))) {
    print("Warning: epoch " + epoch + " would improve the best val " + metric_name +
          ", but the model has non-finite parameters (NaN or infinite); the best checkpoint is "
          "kept");
    improved = false;
  }
  if (improved) {
    // Best first, and best_metric raised only while that save holds: a last
    // checkpoint must never claim a best that no file holds, also when the
    // run is killed or interrupted between or inside the two saves.
    py::object previous = self.attr("best_metric");
    py::object best_path = best_checkpoint_path(self);
    py::object before = file_identity(best_path);
    self.attr("best_metric") = metric;
    try {
      self.attr("save_checkpoint")(kBestCheckpoint);
    } catch (...) {
      // Stopped after the file was replaced (a tracking upload failing, Ctrl-C):
      // the file holds the new best, so best_metric keeps it, and a last
      // checkpoint saved on the way out claims it.
      py::object after = file_identity(best_path);
      if (after.is_none() || after.equal(before)) self.attr("best_metric") = previous;
      throw;
    }
  }
  self.attr("save_checkpoint")("checkpoint-last-epoch-model.pth");
}

py::object training_section(py::handle config) {
  return required_setting(config, "training", "config",
                          "the trainer reads its training settings from it");
}

int64_t accumulation_setting(py::handle config) {
  py::object training = training_section(config);
  const std::string name = "config['training']['gradient_accumulation_steps']";
  py::object steps = required_setting(training, "gradient_accumulation_steps", "config['training']",
                                      "give the number of batches per optimizer step (1 for a step "
                                      "after every batch)");
  const int64_t n = positive_integer(steps, name);
  refuse_beyond_int64(steps, name);
  return n;
}

void check_accumulation_for(py::handle self, py::handle epochs, py::handle own_train_epoch) {
  // A stage's 2.0 epochs train two: counted as the loop will count them.
  std::optional<int64_t> n = count_value(epochs);
  if (n && *n > 0 && resolves_to(self, "_train_epoch", own_train_epoch))
    accumulation_setting(self.attr("config"));
}

double exp_in_default_dtype(double value) {
  at::Tensor v = at::scalar_tensor(value, at::TensorOptions().dtype(c10::get_default_dtype()));
  return v.exp().item<double>();
}

}  // namespace cvs
