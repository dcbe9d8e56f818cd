// Torch-side helpers: tensor conversion between Python and ATen and the
// torch.nn.Module class factory. Everything Python-generic is in pyhelp.h.
#pragma once

#include <ATen/ATen.h>
#include <torch/python.h>

#include "pyhelp.h"

#include <optional>

namespace cvs {

bool is_tensor(py::handle obj);
// Python tensor -> ATen tensor (shares storage and autograd history). Anything
// else fails with a TypeError saying what it got; with `param` it also names
// the parameter: "input_lengths must be a torch.Tensor, got list".
at::Tensor to_tensor(py::handle obj);
at::Tensor to_tensor(py::handle obj, const char *param);
// Python's text of a tensor's shape as a tuple: "(2, 3)", "(3,)", "()".
std::string shape_str(const at::Tensor &t);

// ATen tensor -> Python tensor.
py::object wrap(const at::Tensor &t);

// A subclass of torch.nn.Module created in `module` (see make_class).
py::object nn_module_class(py::module_ &module, const char *name, const char *doc = nullptr);

// torch.nn.Module.__init__(self): the base initialiser a layer runs first.
void nn_module_init(py::handle self);

// A device given as a Python string ("cpu", "cuda", "cuda:1"), parsed for
// ATen; nullopt for anything else (callers then go through Python, which
// gives its own behaviour and errors).
std::optional<at::Device> parse_device(py::handle device);

// t.to(device) with the device as the caller gave it: ATen directly for a
// plain device string, Python's Tensor.to otherwise.
py::object to_device(py::handle t, py::handle device, const std::optional<at::Device> &parsed);

// What `with torch.autocast(device_type, dtype=dtype):` does on entry and
// exit, without the Python bookkeeping; for loops that enter autocast once
// per batch. Only for the device types autocast_type() returns.
class AutocastGuard {
 public:
  AutocastGuard(at::DeviceType type, at::ScalarType dtype);
  ~AutocastGuard();
  AutocastGuard(const AutocastGuard &) = delete;
  AutocastGuard &operator=(const AutocastGuard &) = delete;

 private:
  at::DeviceType type_;
  bool prev_enabled_;
  at::ScalarType prev_dtype_;
};

// The autocast device type for a device string "cpu" or "cuda"; nullopt for
// other values, which should go through Python's torch.autocast.
std::optional<at::DeviceType> autocast_type(py::handle device);

// Tensor.backward() of a Python tensor, with the GIL released as the
// autograd engine expects; errors become Python's RuntimeError.
void backward(const at::Tensor &t);

// Whether every parameter of a torch.nn.Module (its parameters()) holds only
// finite values. One reduction and one host read per device, not one per
// parameter. Sparse parameters are judged by the values they hold; parameters
// without values (meta device, empty) and those this check cannot reduce
// count as finite. Buffers are not looked at.
bool parameters_finite(py::handle module);

// The name under which a trainer's epoch loop keeps its best model, and the
// file it names: checkpoint_dir joined with it, as save_checkpoint writes it.
inline constexpr const char *kBestCheckpoint = "checkpoint-best-metric-model.pth";
py::object best_checkpoint_path(py::handle self);

// One optimizer step of a trainer's accumulation cycle: scaler.step(optimizer),
// scheduler.step() unless the scheduler is a `plateau_class` (the epoch loop
// steps that one with a validation figure), scaler.update(), zero_grad(). Cut
// short by an error (a Ctrl-C), it leaves the scaler, the optimizer and
// autograd's mode ready for the next step; a failure of that clean-up is
// reported under `what`.
void scaled_optimizer_step(py::handle self, py::handle plateau_class, const char *what);

// Whether validation figure `a` beats `b`: the trainers' figures (losses, error
// rates) are better when lower. NaN never beats anything.
inline bool better_metric(py::handle a, py::handle b) { return less_than(a, b); }

// The end-of-epoch checkpoints of a trainer's epoch loop. When `metric` (the
// validation figure, lower is better) beats the trainer's best_metric and the
// model's parameters are finite, best_metric takes it and
// "checkpoint-best-metric-model.pth" is written; then, every epoch,
// "checkpoint-last-epoch-model.pth". Both through the instance's
// save_checkpoint. best_metric goes back when the best save fails before the
// file is replaced, and keeps the new figure when it fails after. A model with
// non-finite parameters gets the warning "Warning: epoch <epoch> would improve
// the best val <metric_name>, but ..." instead of the best save.
void save_epoch_checkpoints(py::handle self, py::handle metric, const std::string &metric_name,
                            const std::string &epoch);

// A trainer's config['training']: KeyError naming it when missing.
py::object training_section(py::handle config);
// A trainer's config['training']['gradient_accumulation_steps'] (the batches per
// optimizer step), read anew at every use: an integer of at least 1. A missing
// section or key is a KeyError naming the full key.
int64_t accumulation_setting(py::handle config);
// What an epoch loop checks before its first stage, report line or batch: a loop
// of at least one epoch through the class's own _train_epoch (`own_train_epoch`,
// see resolves_to) reads the accumulation setting at every batch. An epoch count
// that is no count (count_value) is left to the loop, which refuses it.
void check_accumulation_for(py::handle self, py::handle epochs, py::handle own_train_epoch);

// exp(value) computed on a 0-d tensor of the default floating type and read
// back, so overflow follows that type (e.g. inf above about 88.72 in float32).
double exp_in_default_dtype(double value);

}  // namespace cvs
