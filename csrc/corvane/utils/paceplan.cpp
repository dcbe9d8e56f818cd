// Learning-rate scheduler factory (plateau, cosine, cosine with warm restarts,
// optional linear warmup) and a plot of the schedule a scheduler will follow.
#include "support/settings.h"
#include "support/torchhelp.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {
using namespace cvs;

constexpr const char *kModule = "corvane.utils.paceplan";

py::object lr_scheduler(const char *cls) {
  return modattr(kModule, "torch").attr("optim").attr("lr_scheduler").attr(cls);
}

// Optimizer steps a trainer takes per epoch: a trailing partial accumulation
// cycle still ends in a step, so the count rounds up. Rounding down would let
// step-based schedules end early and, for cosine, climb back up at the end.
// The accumulation count is a count of at least 1, as the trainers read it
// from the configuration (2.0 counts 2): a fraction, NaN or a bool would pass a
// comparison and yield fractional or NaN step counts.
py::int_ accumulation_steps(py::handle gradient_accumulation_steps) {
  std::optional<int64_t> count = count_value(gradient_accumulation_steps);
  if (!count) wrong_setting("gradient_accumulation_steps", "an integer", gradient_accumulation_steps,
                              {.whole = true, .min = at_least(1)});
  const int64_t n = *count;
  if (n < 1)
    value_error("gradient_accumulation_steps must be at least 1, got " + str(gradient_accumulation_steps));
  refuse_beyond_int64(gradient_accumulation_steps, "gradient_accumulation_steps");
  return py::int_(n);
}

py::object steps_per_epoch(py::handle train_loader, py::handle gradient_accumulation_steps) {
  py::int_ gas = accumulation_steps(gradient_accumulation_steps);
  py::int_ batches(py::len(train_loader));
  py::object neg = steal(PyNumber_Negative(batches.ptr()));
  py::object q = steal(PyNumber_FloorDivide(neg.ptr(), gas.ptr()));
  return steal(PyNumber_Negative(q.ptr()));
}

// A schedule measured in steps of an empty loader would have length zero.
py::object checked_steps_per_epoch(py::handle train_loader,
                                   py::handle gradient_accumulation_steps) {
  py::object steps = steps_per_epoch(train_loader, gradient_accumulation_steps);
  if (py::len(train_loader) == 0)
    value_error("train_loader has no batches, so no schedule length can be derived from it");
  return steps;
}

// The steps of one epoch, the unit of a length in epochs: its steps are the
// int torch gets, so they must fit 64 bits as well.
int64_t epoch_unit(py::handle train_loader, py::handle gradient_accumulation_steps) {
  return checked_steps_per_epoch(train_loader, gradient_accumulation_steps).cast<int64_t>();
}

// A length in epochs is a count (2.0 counts 2): the steps are the int torch gets.
py::object epochs_to_steps(py::object epochs, py::object train_loader,
                           py::object gradient_accumulation_steps) {
  check_setting(epochs, "epochs", SettingKind::Count);
  return mul(plain_count(epochs), steps_per_epoch(train_loader, gradient_accumulation_steps));
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------
// Every setting the chosen kind will read, checked before anything is printed
// or built; a missing required key is named in full.

py::object scheduler_name_setting(py::handle scheduler_config) {
  return required_setting(scheduler_config, "name", "scheduler_config",
                          "give the scheduler kind: 'reduce_lr', 'cosine' or 'cosine_warm'");
}

// The chosen kind's own section (an empty one takes every default).
py::object kind_section(py::handle scheduler_config, const std::string &kind) {
  return required_setting(scheduler_config, kind.c_str(), "scheduler_config",
                          "the '" + kind + "' scheduler reads its settings from it (an empty "
                          "section takes every default)");
}

// torch takes LinearLR's factors in (0, 1] and [0, 1]; the length counts
// epochs of `unit` steps.
void check_warmup(py::handle warmup_config, const std::string &name, int64_t unit) {
  check_section(warmup_config, name, {{.key = "epochs", .need = Need::Integer, .min = at_least(0), .unit = unit},
                                      {"start_factor", Need::Number, above(0), at_most(1)},
                                      {"end_factor", Need::Number, at_least(0), at_most(1)}});
}

// From last_epoch >= 0 torch resumes a schedule, which needs the 'initial_lr'
// an earlier scheduler left in every parameter group; its own KeyError names
// neither the setting nor the cause.
void check_resume(py::handle optimizer, py::handle section, const std::string &name) {
  std::optional<py::object> last_epoch = setting(section, "last_epoch");
  if (!last_epoch || !compare(*last_epoch, py::int_(0), Py_GE)) return;
  py::object groups = getattr_or(optimizer, "param_groups", py::none());
  if (!PyList_Check(groups.ptr())) return;  // not an optimizer: torch says so
  py::list list = py::reinterpret_borrow<py::list>(groups);
  for (size_t i = 0; i < list.size(); ++i) {
    if (is_mapping(list[i]) && !lookup(list[i], "initial_lr"))
      value_error(setting_name(name, "last_epoch") + " is " + str(*last_epoch) +
                  ", which resumes a schedule, but the optimizer's param_groups[" + std::to_string(i) +
                  "] has no 'initial_lr' (a scheduler stores it there): load the optimizer state saved "
                  "with the schedule first, or give -1 to start a new schedule");
  }
}

// A list of minimum rates holds one per parameter group of the optimizer;
// torch refuses another length naming neither the key nor the groups.
void check_min_lrs(py::handle optimizer, py::handle section, const std::string &name) {
  std::optional<py::object> min_lr = setting(section, "min_lr");
  if (!min_lr) return;
  std::optional<py::list> items = list_items(*min_lr, true);
  if (!items) return;  // one rate for every group
  py::object groups = getattr_or(optimizer, "param_groups", py::none());
  if (!PyList_Check(groups.ptr())) return;  // not an optimizer: torch says so
  const size_t n = py::len(groups);
  if (items->size() != n)
    value_error(setting_name(name, "min_lr") + " must be one number or a list of " + std::to_string(n) +
                " (one per parameter group of the optimizer), got a list of " +
                std::to_string(items->size()) + ": " + cvs::repr(*min_lr));
}

bool warmup_enabled(py::handle scheduler_config) {
  py::object warmup = cfg_get(scheduler_config, "warmup", py::dict());
  return truthy(cfg_get(warmup, "enabled", py::bool_(false)));
}

void check_settings(py::handle optimizer, py::handle scheduler_config, py::handle train_loader,
                    py::handle gradient_accumulation_steps) {
  const std::string root = "scheduler_config";
  py::object name = scheduler_name_setting(scheduler_config);
  check_section(scheduler_config, root, {{"name", Need::Text}});
  const std::string kind = utf8(name.attr("lower")());
  if (kind != "reduce_lr" && kind != "cosine" && kind != "cosine_warm") return;  // refused by name

  check_section(scheduler_config, root, {{"warmup", Need::Section}});
  if (auto warmup = setting(scheduler_config, "warmup"))
    check_section(*warmup, setting_name(root, "warmup"), {{"enabled", Need::Flag}});
  const bool warmup = warmup_enabled(scheduler_config);
  if (kind == "reduce_lr" && warmup) return;  // refused as a combination, section unread

  py::object section = kind_section(scheduler_config, kind);
  const std::string parent = setting_name(root, kind.c_str());
  if (kind == "reduce_lr") {
    check_section(section, parent,
                  {{.key = "mode", .need = Need::Text, .one_of = {"min", "max"}},
                   {"factor", Need::Number, at_least(0), below(1)},
                   {"patience", Need::Integer, at_least(0)},
                   {"threshold", Need::Number, at_least(0)},
                   {.key = "threshold_mode", .need = Need::Text, .one_of = {"rel", "abs"}},
                   {"cooldown", Need::Integer, at_least(0)},
                   {"min_lr", Need::NumberOrNumbers, at_least(0)},
                   {"eps", Need::Number, at_least(0)}});
    check_min_lrs(optimizer, section, parent);
  } else if (kind == "cosine") {
    const int64_t unit = epoch_unit(train_loader, gradient_accumulation_steps);
    check_section(section, parent, {{.key = "T_max", .need = Need::Integer, .min = above(0), .unit = unit},
                                     {"eta_min", Need::Number, at_least(0)},
                                     {"last_epoch", Need::Integer, at_least(-1)}});
    check_resume(optimizer, section, parent);
  } else {
    const int64_t unit = epoch_unit(train_loader, gradient_accumulation_steps);
    check_section(section, parent, {{.key = "T_0", .need = Need::Integer, .min = at_least(1), .unit = unit},
                                     {"T_mult", Need::Integer, at_least(1)},
                                     {"eta_min", Need::Number, at_least(0)},
                                     {"last_epoch", Need::Integer, at_least(-1)}});
    check_resume(optimizer, section, parent);
  }
  if (warmup)
    check_warmup(cfg_get(scheduler_config, "warmup"), setting_name(root, "warmup"),
                 epoch_unit(train_loader, gradient_accumulation_steps));
}

py::object create_warmup_scheduler(py::object optimizer, py::object base_scheduler,
                                   py::object warmup_config, py::object train_loader,
                                   py::object gradient_accumulation_steps) {
  check_warmup(warmup_config, "warmup_config", epoch_unit(train_loader, gradient_accumulation_steps));
  py::object epochs = cfg_get(warmup_config, "epochs", py::int_(5));
  py::object start_factor = cfg_get(warmup_config, "start_factor", py::float_(0.1));
  py::object end_factor = cfg_get(warmup_config, "end_factor", py::float_(1.0));
  py::object warmup_steps = plain_number(
      mul(plain_count(epochs), checked_steps_per_epoch(train_loader, gradient_accumulation_steps)));

  // torch gets plain numbers: a tensor factor would make every rate a tensor.
  py::object warmup = lr_scheduler("LinearLR")(
      optimizer, py::arg("start_factor") = torch_number(start_factor),
      py::arg("end_factor") = torch_number(end_factor),
      py::arg("total_iters") = warmup_steps);
  py::list schedulers;
  schedulers.append(warmup);
  schedulers.append(base_scheduler);
  py::list milestones;
  milestones.append(warmup_steps);
  return lr_scheduler("SequentialLR")(optimizer, py::arg("schedulers") = schedulers,
                                      py::arg("milestones") = milestones);
}

py::object create_scheduler(py::object optimizer, py::object scheduler_config,
                            py::object train_loader, py::object gradient_accumulation_steps) {
  check_settings(optimizer, scheduler_config, train_loader, gradient_accumulation_steps);
  py::object scheduler_name = scheduler_name_setting(scheduler_config).attr("lower")();
  py::object spe = checked_steps_per_epoch(train_loader, gradient_accumulation_steps);

  print("\n📈 Configuring Learning Rate Scheduler:");
  print("├── Type: " + str(scheduler_name.attr("upper")()));

  std::string kind = utf8(scheduler_name);
  if (kind == "reduce_lr" && warmup_enabled(scheduler_config))
    value_error(
        "ReduceLROnPlateau scheduler cannot be combined with warmup. Please either disable "
        "warmup or use a different scheduler (cosine, cosine_warm).");

  py::object epochs_to_steps_fn = modattr(kModule, "_epochs_to_steps");
  py::object base_scheduler;
  if (kind == "reduce_lr") {
    py::object cfg = kind_section(scheduler_config, kind);
    py::object mode = cfg_get(cfg, "mode", py::str("min"));
    py::object factor = cfg_get(cfg, "factor", py::float_(0.1));
    py::object patience = cfg_get(cfg, "patience", py::int_(10));
    py::object threshold = cfg_get(cfg, "threshold", py::float_(0.0001));
    py::object threshold_mode = cfg_get(cfg, "threshold_mode", py::str("rel"));
    py::object cooldown = cfg_get(cfg, "cooldown", py::int_(0));
    py::object min_lr = cfg_get(cfg, "min_lr", py::float_(1e-05));
    // torch takes a per-group list only as a list or tuple, anything else as one
    // rate; its items, like every number here, go in as plain numbers: torch
    // counts a tensor cooldown down in place, and a tensor rate or factor would
    // make the learning rates tensors.
    py::object torch_min_lr;
    if (std::optional<py::list> items = list_items(min_lr, true)) {
      py::list plain;
      for (py::handle item : *items) plain.append(torch_number(item));
      torch_min_lr = std::move(plain);
    } else {
      torch_min_lr = torch_number(min_lr);
    }
    py::object eps = cfg_get(cfg, "eps", py::float_(1e-08));
    print("├── ReduceLROnPlateau Settings:");
    print("│   ├── Mode: " + str(mode));
    print("│   ├── Factor: " + str(factor));
    print("│   ├── Patience: " + str(patience) + " epochs");
    print("│   ├── Threshold: " + str(threshold));
    print("│   ├── Threshold Mode: " + str(threshold_mode));
    print("│   ├── Cooldown: " + str(cooldown) + " epochs");
    print("│   └── Min LR: " + str(min_lr));
    return lr_scheduler("ReduceLROnPlateau")(
        optimizer, py::arg("mode") = mode, py::arg("factor") = torch_number(factor),
        py::arg("patience") = plain_count(patience), py::arg("threshold") = torch_number(threshold),
        py::arg("threshold_mode") = threshold_mode, py::arg("cooldown") = plain_count(cooldown),
        py::arg("min_lr") = torch_min_lr, py::arg("eps") = torch_number(eps));
  } else if (kind == "cosine") {
    py::object cfg = kind_section(scheduler_config, kind);
    py::object t_max = cfg_get(cfg, "T_max", py::int_(60));
    py::object steps = epochs_to_steps_fn(plain_count(t_max), train_loader, gradient_accumulation_steps);
    py::object eta_min = cfg_get(cfg, "eta_min", py::float_(0.0001));
    print("├── Cosine Annealing Settings:");
    print("│   ├── T_max: " + str(t_max) + " epochs (" + str(steps) + " steps)");
    print("│   └── Min LR: " + str(eta_min));
    base_scheduler = lr_scheduler("CosineAnnealingLR")(
        optimizer, py::arg("T_max") = steps, py::arg("eta_min") = torch_number(eta_min),
        // torch counts last_epoch up in place.
        py::arg("last_epoch") = plain_count(cfg_get(cfg, "last_epoch", py::int_(-1))));
  } else if (kind == "cosine_warm") {
    py::object cfg = kind_section(scheduler_config, kind);
    py::object t_0 = cfg_get(cfg, "T_0", py::int_(10));
    // torch insists on an int T_0 and T_mult and a float or int eta_min: a
    // NumPy scalar or a 0-d tensor goes in as the Python number it holds.
    py::object steps =
        plain_int(epochs_to_steps_fn(plain_count(t_0), train_loader, gradient_accumulation_steps));
    py::object t_mult = cfg_get(cfg, "T_mult", py::int_(2));
    py::object eta_min = cfg_get(cfg, "eta_min", py::float_(0.0001));
    print("├── Cosine Annealing Warm Restarts Settings:");
    print("│   ├── T_0: " + str(t_0) + " epochs (" + str(steps) + " steps)");
    print("│   ├── T_mult: " + str(t_mult));
    print("│   └── Min LR: " + str(eta_min));
    base_scheduler = lr_scheduler("CosineAnnealingWarmRestarts")(
        optimizer, py::arg("T_0") = steps, py::arg("T_mult") = plain_count(t_mult),
        py::arg("eta_min") = torch_number(eta_min),
        py::arg("last_epoch") = plain_count(cfg_get(cfg, "last_epoch", py::int_(-1))));
  } else {
    value_error("Unsupported scheduler: " + kind +
                ". Supported: ['reduce_lr', 'cosine', 'cosine_warm']");
  }

  if (warmup_enabled(scheduler_config)) {
    py::object warmup_config = cfg_get(scheduler_config, "warmup");  // on, so present
    py::object warmup_epochs = cfg_get(warmup_config, "epochs", py::int_(5));
    py::object warmup_steps = mul(plain_count(warmup_epochs), spe);
    print("├── Warmup Settings:");
    print("│   ├── Duration: " + str(warmup_epochs) + " epochs (" + str(warmup_steps) + " steps)");
    print("│   ├── Start Factor: " + str(cfg_get(warmup_config, "start_factor", py::float_(0.1))));
    print("│   └── End Factor: " + str(cfg_get(warmup_config, "end_factor", py::float_(1.0))));
    return modattr(kModule, "create_warmup_scheduler")(
        optimizer, base_scheduler, warmup_config, train_loader, gradient_accumulation_steps);
  }
  print("└── Warmup: Disabled");
  return base_scheduler;
}

// ---------------------------------------------------------------------------
// Schedule plot
// ---------------------------------------------------------------------------

// Everything the simulation touches, saved up front and written back on every
// path, so a failed plot leaves the driver's scheduler and optimizer usable.
class SimulationState {
 public:
  SimulationState(py::object scheduler, py::object optimizer, bool plateau, py::object copy)
      : scheduler_(std::move(scheduler)), optimizer_(std::move(optimizer)), plateau_(plateau) {
    py::object deepcopy = copy.attr("deepcopy");
    if (plateau_) {
      // The plateau scheduler's state is its attributes; its optimizer stays shared.
      py::dict attrs;
      for (auto item : py::dict(scheduler_.attr("__dict__")))
        if (utf8(py::str(item.first)) != "optimizer") attrs[item.first] = item.second;
      scheduler_state_ = deepcopy(attrs);
    } else {
      scheduler_state_ = deepcopy(scheduler_.attr("state_dict")());
    }
    optimizer_state_ = deepcopy(optimizer_.attr("state_dict")());
    // Set by the schedulers' step tracking whenever the optimizer steps.
    py::dict odict = optimizer_.attr("__dict__");
    had_opt_called_ = odict.contains("_opt_called");
    if (had_opt_called_) opt_called_ = odict["_opt_called"];
  }

  // The simulation steps the real optimizer. With every gradient set aside,
  // the step skips each parameter, so the model's weights and the optimizer's
  // per-parameter state stay as they are even when gradients are pending.
  void hide_gradients() {
    for (py::handle group : py::iter(optimizer_.attr("param_groups"))) {
      py::object params = group["params"];
      for (py::handle p : py::iter(params)) {
        py::object grad = p.attr("grad");
        if (!grad.is_none()) {
          grads_.emplace_back(py::reinterpret_borrow<py::object>(p), grad);
          p.attr("grad") = py::none();
        }
      }
    }
  }

  void restore() {
    for (auto &[p, grad] : grads_) p.attr("grad") = grad;
    grads_.clear();
    // Loading a state replaces the group dictionaries; copy the loaded settings
    // back into the caller's own list and dictionaries, which may be held
    // elsewhere (paramforge's entries are these very objects).
    py::object group_list = optimizer_.attr("param_groups");
    py::list own_groups(group_list);
    optimizer_.attr("load_state_dict")(optimizer_state_);
    py::list loaded(optimizer_.attr("param_groups"));
    if (py::len(loaded) == py::len(own_groups)) {
      for (size_t i = 0; i < py::len(loaded); ++i) {
        py::object own = own_groups[i];
        py::object src = loaded[i];
        if (own.is(src)) continue;
        // Updating in place keeps each entry's key order (params first).
        for (py::handle key : py::list(own))
          if (!truthy(src.attr("__contains__")(key))) own.attr("pop")(key);
        own.attr("update")(src);
      }
      group_list.attr("__setitem__")(py::slice(py::none(), py::none(), py::none()), own_groups);
      optimizer_.attr("param_groups") = group_list;
    }
    if (plateau_) {
      for (auto item : py::dict(scheduler_state_)) py::setattr(scheduler_, item.first, item.second);
    } else {
      scheduler_.attr("load_state_dict")(scheduler_state_);
    }
    py::dict odict = optimizer_.attr("__dict__");
    if (had_opt_called_)
      odict["_opt_called"] = opt_called_;
    else if (odict.contains("_opt_called"))
      PyDict_DelItemString(odict.ptr(), "_opt_called");
  }

 private:
  py::object scheduler_, optimizer_;
  bool plateau_;
  py::object scheduler_state_, optimizer_state_;
  bool had_opt_called_ = false;
  py::object opt_called_;
  std::vector<std::pair<py::object, py::object>> grads_;
};

void plot_lr_schedule(py::object scheduler, py::object num_epochs, py::object train_loader,
                      py::object gradient_accumulation_steps, py::object max_groups) {
  py::object torch = modattr(kModule, "torch");
  bool plateau = py::isinstance(
      scheduler, torch.attr("optim").attr("lr_scheduler").attr("ReduceLROnPlateau"));
  // Counts as a configuration gives them (2.0 counts 2), used as the ints they hold.
  if (std::optional<int64_t> epochs = count_value(num_epochs)) {
    if (*epochs < 0) value_error("num_epochs must be at least 0, got " + str(num_epochs));
    // Every point of the plot is a step (a batch, for a plateau scheduler):
    // their count must fit 64 bits, which sets the limit, also for a length
    // beyond 64 bits itself.
    refuse_beyond_int64(num_epochs, "num_epochs",
                        plateau ? static_cast<int64_t>(py::len(train_loader))
                                : steps_per_epoch(train_loader, gradient_accumulation_steps).cast<int64_t>());
  }
  check_setting(num_epochs, "num_epochs", SettingKind::Count);
  // Its own range first, as num_epochs': -10**19 is no max_groups of at least 1.
  if (std::optional<int64_t> shown = count_value(max_groups); shown && *shown < 1)
    value_error("max_groups must be at least 1, got " + str(max_groups));
  check_setting(max_groups, "max_groups", SettingKind::Count);
  num_epochs = plain_count(num_epochs);
  max_groups = plain_count(max_groups);
  const int64_t max_shown = *count_value(max_groups);
  py::object optimizer = scheduler.attr("optimizer");

  SimulationState state(scheduler, optimizer, plateau, modattr(kModule, "copy"));
  std::vector<py::list> series;
  Py_ssize_t points = 0;  // recorded per group; the length of the plotted axis
  try {
    state.hide_gradients();
    Py_ssize_t num_groups = 0;
    for (py::handle group : py::iter(optimizer.attr("param_groups"))) {
      py::object lr = group["lr"];  // an accessor fetches only on conversion
      ++num_groups;
    }
    Py_ssize_t shown = max_shown < num_groups ? max_shown : num_groups;
    if (num_groups > max_shown)
      print("Warning: Only showing " + str(max_groups) + " out of " + std::to_string(num_groups) +
            " parameter groups for clarity");
    series.resize(shown);

    auto record = [&](Py_ssize_t times) {
      points += times;
      py::object groups = optimizer.attr("param_groups");
      for (Py_ssize_t i = 0; i < shown; ++i) {
        py::object lr = groups[py::int_(i)]["lr"];
        for (Py_ssize_t k = 0; k < times; ++k) series[i].append(lr);
      }
    };

    if (plateau) {
      // Plateau schedulers step once per epoch: hold each epoch's rate for all
      // of its batches, and alternate an improving metric with `patience`
      // non-improving ones so every reduction shows.
      Py_ssize_t batches = static_cast<Py_ssize_t>(py::len(train_loader));
      Py_ssize_t epochs = *count_value(num_epochs);
      for (Py_ssize_t e = 0; e < epochs; ++e) {
        record(batches);
        py::object cycle = steal(PyNumber_Add(scheduler.attr("patience").ptr(), py::int_(1).ptr()));
        py::object r = steal(PyNumber_Remainder(py::int_(e).ptr(), cycle.ptr()));
        bool improving = !truthy(r);
        scheduler.attr("step")(py::float_(improving ? 0.0 : 1.0));
      }
    } else {
      py::object total = modattr(kModule, "_epochs_to_steps")(num_epochs, train_loader,
                                                                gradient_accumulation_steps);
      Py_ssize_t steps = as_index(total);
      for (Py_ssize_t s = 0; s < steps; ++s) {
        record(1);
        optimizer.attr("step")();
        scheduler.attr("step")();
      }
    }
  } catch (...) {
    // The simulation's own error is the one worth reporting.
    cleanup_after_error([&] { state.restore(); }, nullptr);
    throw;
  }
  state.restore();

  Py_ssize_t n = points;
  py::object np = modattr(kModule, "np");
  py::object plt = modattr(kModule, "plt");
  py::object epochs_axis = np.attr("linspace")(0, num_epochs, n);

  static const char *colors[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd"};
  static const char *styles[] = {"-", "--", "-.", ":", "-"};
  plt.attr("figure")(py::arg("figsize") = py::make_tuple(12, 4));
  for (size_t i = 0; i < series.size(); ++i) {
    plt.attr("plot")(epochs_axis, series[i], py::arg("color") = colors[i % 5],
                     py::arg("linestyle") = styles[i % 5], py::arg("linewidth") = 2,
                     py::arg("label") = "Group " + std::to_string(i));
  }
  plt.attr("xlabel")("Epoch", py::arg("fontsize") = 12);
  plt.attr("ylabel")("Learning Rate", py::arg("fontsize") = 12);
  plt.attr("title")("Learning Rate Schedule", py::arg("fontsize") = 14, py::arg("pad") = 20);
  plt.attr("grid")(true, py::arg("alpha") = 0.3);
  plt.attr("legend")(py::arg("bbox_to_anchor") = py::make_tuple(1.05, 1),
                     py::arg("loc") = "upper left");
  plt.attr("yscale")("log");
  py::object steps_axis = plt.attr("gca")().attr("twiny")();
  steps_axis.attr("set_xlim")(0, n);
  steps_axis.attr("set_xlabel")("Steps", py::arg("fontsize") = 12);
  plt.attr("tight_layout")();
  plt.attr("show")();
}

}  // namespace

CVS_MODULE(paceplan, m) {
  py::options options;
  options.disable_function_signatures();
  m.doc() = "Learning-rate scheduler factory and schedule plot.";
  m.attr("torch") = py::module_::import("torch");
  m.attr("np") = py::module_::import("numpy");
  m.attr("plt") = py::module_::import("matplotlib.pyplot");
  m.attr("copy") = py::module_::import("copy");

  static const std::string epochs_doc =
      sig_doc("_epochs_to_steps", "epochs, train_loader, gradient_accumulation_steps=1",
              "Convert epochs to total steps based on the train loader length.");
  m.def("_epochs_to_steps", &epochs_to_steps, py::arg("epochs"), py::arg("train_loader"),
        py::arg("gradient_accumulation_steps") = 1, epochs_doc.c_str());

  static const std::string create_doc = sig_doc(
      "create_scheduler", "optimizer, scheduler_config, train_loader, gradient_accumulation_steps=1",
      "Create learning rate scheduler based on config settings.\n"
      "All schedulers except ReduceLROnPlateau are configured to be step-based.");
  m.def("create_scheduler", &create_scheduler, py::arg("optimizer"), py::arg("scheduler_config"),
        py::arg("train_loader"), py::arg("gradient_accumulation_steps") = 1, create_doc.c_str());

  static const std::string warmup_doc =
      sig_doc("create_warmup_scheduler",
              "optimizer, base_scheduler, warmup_config, train_loader, "
              "gradient_accumulation_steps=1",
              "Create a warmup scheduler wrapped around the base scheduler.");
  m.def("create_warmup_scheduler", &create_warmup_scheduler, py::arg("optimizer"),
        py::arg("base_scheduler"), py::arg("warmup_config"), py::arg("train_loader"),
        py::arg("gradient_accumulation_steps") = 1, warmup_doc.c_str());

  static const std::string plot_doc = sig_doc(
      "plot_lr_schedule",
      "scheduler, num_epochs, train_loader, gradient_accumulation_steps=1, max_groups=5",
      "Plot the learning rate schedule over epochs.\n\n"
      "Args:\n"
      "    scheduler: The learning rate scheduler\n"
      "    num_epochs: Total number of epochs to plot\n"
      "    train_loader: Training data loader to determine steps per epoch\n"
      "    gradient_accumulation_steps: Number of gradient accumulation steps\n"
      "    max_groups: Maximum number of parameter groups to plot");
  m.def("plot_lr_schedule", &plot_lr_schedule, py::arg("scheduler"), py::arg("num_epochs"),
        py::arg("train_loader"), py::arg("gradient_accumulation_steps") = 1,
        py::arg("max_groups") = 5, plot_doc.c_str());
}
