// Optimizer factory: SGD, Adam or AdamW over a model, with name-pattern
// parameter groups or layer-wise learning-rate decay, reported as a tree.
#include "support/settings.h"
#include "support/torchhelp.h"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {
using namespace cvs;

constexpr const char *kModule = "corvane.utils.paramforge";

// A parameter entry, and the key whose value made its rate (for a refusal).
struct Entry {
  py::dict entry;
  std::string rate_key;
  py::object decay;  // the decay factor that scaled the rate, or None
  py::object param_name;  // the parameter's own name, when the entry holds one
};

// The report lines, the entries and the keys behind their rates, made before
// anything is printed so that a rate torch cannot use is refused first.
struct Plan {
  std::vector<std::string> lines;
  std::vector<Entry> entries;
};

// rate * factor ** depth in Python arithmetic on the plain numbers the settings
// hold (torch_number), never in the type that carried them: np.int8(100) * 2
// would wrap to -56, a float16 rate would round to 0. An int stays exact, one
// beyond 64 bits takes part as the float torch would get. The rate is the plain
// number torch gets; one beyond a float is refused, naming the decay factor.
py::object scaled_lr(py::handle rate, py::handle factor, py::handle depth, const std::string &factor_key,
                     py::handle name) {
  py::object base = torch_number(rate), ratio = torch_number(factor);
  PyObject *power = PyNumber_Power(ratio.ptr(), depth.ptr(), Py_None);
  PyObject *product = power ? PyNumber_Multiply(base.ptr(), power) : nullptr;
  Py_XDECREF(power);
  if (!product) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
  }
  // A float product overflows to infinity without an error, an int one beyond
  // a float when torch gets it.
  py::object lr = product ? torch_number(steal(product)) : py::object();
  // The factor is named as given, an int beyond 64 bits as the float it takes part as.
  if (!lr || !std::isfinite(real_value(lr)))
    value_error(factor_key + " is " + str(PyLong_CheckExact(factor.ptr()) ? ratio : factor) +
                ", which makes the learning rate of " + cvs::repr(name) + " (depth " + str(depth) +
                ") too large for a float");
  return lr;
}

py::object depth_of(py::handle name) { return name.attr("count")(py::str(".")); }

// With a decay factor, `param_name` is the name its refusal gives the parameter.
Entry make_entry(py::handle params, py::handle lr, py::handle name, std::string rate_key,
                 py::handle decay = py::none(), py::handle param_name = py::none()) {
  py::dict e;
  e["params"] = params;
  e["lr"] = torch_number(lr);
  e["name"] = name;
  return {e, std::move(rate_key), py::reinterpret_borrow<py::object>(decay),
          py::reinterpret_borrow<py::object>(param_name)};
}

// Substring test in list order; the first hit decides.
bool any_pattern_in(py::handle name, py::handle patterns) {
  for (py::handle pattern : py::iter(patterns)) {
    int r = PySequence_Contains(name.ptr(), pattern.ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 1) return true;
  }
  return false;
}

// (name, parameter) pairs; named_parameters() is asked anew on every pass.
template <typename F>
void each_named_parameter(py::handle model, F &&f) {
  for (py::handle item : py::iter(model.attr("named_parameters")())) {
    auto pair = unpack(item, 2);
    f(pair[0], pair[1]);
  }
}

// A group's required key. Its KeyError names the group: a bare 'name' would
// read like the optimizer's own name.
py::object group_key(py::handle group_cfg, const char *key, const std::string &group) {
  return required_setting(group_cfg, key, group, "every group needs its patterns and a name");
}

void pattern_groups(py::handle model, py::handle param_groups, py::handle base_lr, Plan &plan) {
  plan.lines.push_back("├── Parameter Groups:");
  py::set assigned;
  size_t index = 0;
  for (py::handle group_cfg : py::iter(param_groups)) {
    const std::string group = "opt_config['param_groups'][" + std::to_string(index++) + "]";
    const bool own_lr = lookup(group_cfg, "lr").has_value();
    py::object group_lr = cfg_get(group_cfg, "lr", base_lr);
    py::object patterns = group_key(group_cfg, "patterns", group);
    py::object group_name = group_key(group_cfg, "name", group);
    plan.lines.push_back("│   ├── Group: " + str(group_name));
    plan.lines.push_back("│   │   ├── LR: " + str(group_lr));
    plan.lines.push_back("│   │   └── Patterns: " + str(patterns));

    py::object decay_cfg = cfg_get(group_cfg, "layer_decay", py::dict());
    bool use_layer_decay = truthy(cfg_get(decay_cfg, "enabled", py::bool_(false)));
    py::object decay_rate = cfg_get(decay_cfg, "decay_rate", py::float_(1.0));
    const std::string lr_key = own_lr ? setting_name(group, "lr") : "opt_config['lr']";
    const std::string decay_key = setting_name(group, "layer_decay") + "['decay_rate']";

    each_named_parameter(model, [&](py::handle name, py::handle param) {
      if (!truthy(param.attr("requires_grad"))) return;
      if (!any_pattern_in(name, patterns)) return;
      if (assigned.contains(name)) return;  // an earlier group claimed it
      assigned.add(name);
      py::object actual_lr = use_layer_decay
                                 ? scaled_lr(group_lr, decay_rate, depth_of(name), decay_key, name)
                                 : py::reinterpret_borrow<py::object>(group_lr);
      plan.entries.push_back(use_layer_decay ? make_entry(param, actual_lr, name, decay_key, decay_rate, name)
                                             : make_entry(param, actual_lr, name, lr_key));
    });
  }

  std::vector<Entry> remaining;
  each_named_parameter(model, [&](py::handle name, py::handle param) {
    if (truthy(param.attr("requires_grad")) && !assigned.contains(name))
      remaining.push_back(make_entry(param, base_lr, name, "opt_config['lr']"));
  });
  if (!remaining.empty()) {
    plan.lines.push_back("│   └── Default Group (unmatched parameters)");
    for (Entry &e : remaining) plan.entries.push_back(std::move(e));
  }
}

// The global decay's factor: unlike a group's, it has no default.
py::object global_decay_rate(py::handle layer_decay) {
  return required_setting(layer_decay, "decay_rate", "opt_config['layer_decay']",
                          "layer-wise decay is enabled, so give the factor per level of depth");
}

void global_layer_decay(py::handle model, py::handle layer_decay, py::handle base_lr, Plan &plan) {
  py::object decay_rate = global_decay_rate(layer_decay);
  plan.lines.push_back("├── Layer-wise Decay: Enabled");
  plan.lines.push_back("│   └── Decay Rate: " + str(decay_rate));
  const std::string decay_key = "opt_config['layer_decay']['decay_rate']";

  py::dict layer_lrs;
  each_named_parameter(model, [&](py::handle name, py::handle param) {
    if (!truthy(param.attr("requires_grad"))) return;
    py::object rate = scaled_lr(base_lr, decay_rate, depth_of(name), decay_key, name);
    layer_lrs[name] = rate;
    plan.entries.push_back(
        make_entry(param, rate, py::str("model.") + py::str(name), decay_key, decay_rate, name));
  });

  plan.lines.push_back("├── Layer Learning Rates (sample):");
  size_t shown = 0;
  for (auto item : layer_lrs) {
    if (shown++ == 3) break;
    plan.lines.push_back("│   ├── " + str(item.first) + ": " + format(item.second, ".6f"));
  }
  size_t n = py::len(layer_lrs);
  if (n > 3) plan.lines.push_back("│   └── ... (" + std::to_string(n - 3) + " more layers)");
}

// The largest value the parameters' floating types hold (the smallest such
// limit among them), or nothing when none is floating. torch turns a rate, a
// weight decay, a momentum or an eps into a scalar of the parameter's type at
// the first step, and fails there on a value beyond it.
std::optional<std::pair<double, std::string>> dtype_limit(py::handle params) {
  py::object torch = modattr(kModule, "torch");
  std::optional<std::pair<double, std::string>> limit;
  auto consider = [&](py::handle p) {
    py::object dtype = p.attr("dtype");
    if (!truthy(dtype.attr("is_floating_point"))) return;
    const double max = torch.attr("finfo")(dtype).attr("max").cast<double>();
    if (!limit || max < limit->first) limit = {max, str(dtype).substr(std::string("torch.").size())};
  };
  if (py::isinstance(params, torch.attr("Tensor")))
    consider(params);
  else
    for (py::handle p : py::iter(params)) consider(p);
  return limit;
}

// Refuses `value` beyond what the parameters hold; `is` says what the value is
// (" is 1e+39", " is 1e+30, which makes the learning rate of 'w' 1e+56").
void check_fits(py::handle value, py::handle params, const std::string &key, const std::string &is) {
  std::optional<std::pair<double, std::string>> limit = dtype_limit(params);
  if (!limit) return;
  const double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  if (std::abs(v) <= limit->first) return;
  value_error(key + is + ", beyond the largest value a " + limit->second + " parameter holds (" +
              str(py::float_(limit->first)) + ")");
}

// An entry's parameters: one tensor, or all the model's for the single group,
// whose generator torch consumes.
py::object entry_params(const Entry &e, py::handle model) {
  py::object params = e.entry["params"];
  if (py::isinstance(params, modattr(kModule, "torch").attr("Tensor"))) return params;
  return model.attr("parameters")();
}

// Every parameter the optimizer will hold: those a setting must fit.
py::list optimized_params(const Plan &plan, py::handle model) {
  py::list all;
  for (const Entry &e : plan.entries) {
    py::object params = entry_params(e, model);
    if (py::isinstance(params, modattr(kModule, "torch").attr("Tensor")))
      all.append(params);
    else
      for (py::handle p : py::iter(params)) all.append(p);
  }
  return all;
}

void check_rates_fit(const Plan &plan, py::handle model) {
  for (const Entry &e : plan.entries) {
    py::object params = entry_params(e, model);
    py::object lr = e.entry["lr"];
    check_fits(lr, params, e.rate_key,
               e.decay.is_none() ? " is " + str(lr)
                                 : " is " + str(e.decay) + ", which makes the learning rate of " +
                                       cvs::repr(e.param_name) + " " + str(lr));
  }
}

// AdamW scales each group's weights by 1 - lr * weight_decay at every step, a
// scalar of the parameters' type: a product beyond it makes the weights infinite.
void check_decoupled_decay(const Plan &plan, py::handle model, py::handle weight_decay) {
  const double decay = real_value(weight_decay);
  for (const Entry &e : plan.entries) {
    py::object lr = e.entry["lr"];
    py::float_ product(real_value(lr) * decay);
    check_fits(product, entry_params(e, model), "opt_config['weight_decay']",
               " is " + str(weight_decay) + ", which times the learning rate " + str(lr) + " of " +
                   cvs::repr(py::object(e.entry["name"])) + " makes " + str(product));
  }
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------
// Every setting the chosen mode and kind will read, checked before anything is
// printed or built; a missing required key is named in full.

// The keys each optimizer kind's section must hold.
constexpr const char *kSgdKeys[] = {"momentum", "nesterov", "dampening"};
constexpr const char *kAdamKeys[] = {"betas", "eps", "amsgrad"};

// opt_config[key] for a key every optimizer needs.
py::object top_key(py::handle opt_config, const char *key) {
  const char *why = std::string_view(key) == "name" ? "give the optimizer kind: 'sgd', 'adam' or 'adamw'"
                    : std::string_view(key) == "lr" ? "give the base learning rate"
                                                    : "give the weight decay of every group (0 for none)";
  return required_setting(opt_config, key, "opt_config", why);
}

// opt_config[kind]: the chosen kind's section.
py::object kind_section(py::handle opt_config, const char *kind) {
  return required_setting(opt_config, kind, "opt_config",
                          std::string("the '") + kind + "' optimizer reads " +
                              (std::string_view(kind) == "sgd" ? "momentum, nesterov and dampening"
                                                               : "betas, eps and amsgrad") +
                              " from it");
}

// opt_config[kind][key]: the chosen kind's constructor takes each of its keys.
py::object kind_key(py::handle opt_config, const char *kind, const char *key) {
  py::object section = kind_section(opt_config, kind);
  return required_setting(section, key, setting_name("opt_config", kind),
                          std::string("the '") + kind + "' optimizer is built with it");
}

// A layer decay section; its rate is read only while the decay is on, and the
// global decay (`global`) has no default for it.
void check_layer_decay(py::handle decay, const std::string &name, bool global) {
  check_section(decay, name, {{"enabled", Need::Flag}});
  std::optional<py::object> enabled = setting(decay, "enabled");
  if (!enabled || !truthy(*enabled)) return;
  if (global) global_decay_rate(decay);
  check_section(decay, name, {{"decay_rate", Need::Number, at_least(0)}});
}

void check_group(py::handle group_cfg, const std::string &name) {
  group_key(group_cfg, "patterns", name);
  group_key(group_cfg, "name", name);
  // Patterns are matched as substrings: one string would match letter by letter.
  check_section(group_cfg, name, {{"lr", Need::Number, at_least(0)},
                                  {"patterns", Need::TextList},
                                  {"layer_decay", Need::Section}});
  if (auto decay = setting(group_cfg, "layer_decay"))
    check_layer_decay(*decay, setting_name(name, "layer_decay"), false);
}

// Nesterov's step looks ahead along the momentum, undamped: torch refuses it
// without a momentum or with a dampening, naming neither.
void check_nesterov(py::handle sgd, const std::string &section) {
  const std::string why = " (Nesterov momentum is on: " + setting_name(section, "nesterov") + " is " +
                          str(py::object(sgd["nesterov"])) + ")";
  py::object momentum = sgd["momentum"];
  if (!(real_value(momentum) > 0))
    value_error(setting_name(section, "momentum") + " must be greater than 0, got " + str(momentum) + why);
  py::object dampening = sgd["dampening"];
  if (!is_real(dampening) || real_value(dampening) != 0)
    value_error(setting_name(section, "dampening") + " must be 0, got " + str(dampening) + why);
}

void check_settings(py::handle opt_config) {
  const std::string root = "opt_config";
  py::object name = top_key(opt_config, "name");
  top_key(opt_config, "lr");
  top_key(opt_config, "weight_decay");
  // Each group carries its own rate, so torch never checks these.
  check_section(opt_config, root, {{"name", Need::Text},
                                   {"lr", Need::Number, at_least(0)},
                                   {"weight_decay", Need::Number, at_least(0)}});

  std::optional<py::object> groups = setting(opt_config, "param_groups");
  if (groups && truthy(*groups)) {
    const std::string name = setting_name(root, "param_groups");
    std::optional<py::list> items = list_items(*groups);
    if (!items) wrong_type(name.c_str(), "a list of group settings (dictionaries)", *groups);
    for (size_t i = 0; i < items->size(); ++i)
      check_group((*items)[i], name + "[" + std::to_string(i) + "]");
  } else if (auto decay = setting(opt_config, "layer_decay")) {
    check_layer_decay(*decay, setting_name(root, "layer_decay"), true);
  }

  const std::string kind = utf8(name.attr("lower")());
  if (kind == "sgd") {
    for (const char *key : kSgdKeys) kind_key(opt_config, "sgd", key);
    py::object sgd = kind_section(opt_config, "sgd");
    const std::string section = setting_name(root, "sgd");
    check_section(sgd, section, {{"momentum", Need::Number, at_least(0)}, {"nesterov", Need::Flag}});
    // torch uses dampening only with momentum, and takes any value without.
    if (truthy(kind_key(opt_config, "sgd", "momentum")))
      check_section(sgd, section, {{"dampening", Need::Number}});
    if (truthy(kind_key(opt_config, "sgd", "nesterov"))) check_nesterov(sgd, section);
  } else if (kind == "adam" || kind == "adamw") {
    for (const char *key : kAdamKeys) kind_key(opt_config, kind.c_str(), key);
    check_section(kind_section(opt_config, kind.c_str()), setting_name(root, kind.c_str()),
                  {{.key = "betas", .need = Need::Numbers, .min = at_least(0), .max = below(1), .count = 2},
                   {"eps", Need::Number, at_least(0)},
                   {"amsgrad", Need::Flag}});
  }
}

// torch takes betas as two floats: a pair as YAML gives it ([0, 0.99]), NumPy
// items, tensors or a configuration library's list become two floats.
py::object torch_betas(py::handle betas) {
  std::optional<py::list> items = list_items(betas, true);
  if (!items) return py::reinterpret_borrow<py::object>(betas);  // torch says why
  if (PyList_Check(betas.ptr()) || PyTuple_Check(betas.ptr())) {
    bool floats = true;
    for (py::handle item : *items) floats = floats && PyFloat_CheckExact(item.ptr());
    if (floats) return py::reinterpret_borrow<py::object>(betas);
  }
  py::tuple out(items->size());
  for (size_t i = 0; i < items->size(); ++i) out[i] = plain_float((*items)[i]);
  return std::move(out);
}

py::object paramforge(py::object model, py::object opt_config) {
  check_settings(opt_config);
  py::object opt_name = top_key(opt_config, "name").attr("lower")();
  py::object base_lr = top_key(opt_config, "lr");

  Plan plan;
  py::object param_groups = cfg_get(opt_config, "param_groups", py::list());
  if (truthy(param_groups)) {
    pattern_groups(model, param_groups, base_lr, plan);
  } else {
    py::object layer_decay = cfg_get(opt_config, "layer_decay", py::dict());
    if (truthy(cfg_get(layer_decay, "enabled", py::bool_(false)))) {
      global_layer_decay(model, layer_decay, base_lr, plan);
    } else {
      plan.lines.push_back("├── Layer-wise Decay: Disabled");
      plan.entries.push_back(
          make_entry(model.attr("parameters")(), top_key(opt_config, "lr"), py::str("model"), "opt_config['lr']"));
    }
  }
  check_rates_fit(plan, model);

  // Sub-section values are read where they are shown and again for the
  // constructor, a lookup each time.
  auto sub = [&](const char *section, const char *key) { return kind_key(opt_config, section, key); };
  std::string kind = utf8(opt_name);
  const bool sgd = kind == "sgd", adam = kind == "adam" || kind == "adamw";
  const char *section = kind == "adam" ? "adam" : kind == "adamw" ? "adamw" : "sgd";
  // What torch makes a scalar of the parameters' type at the first step (AdamW
  // multiplies the weight decay by the rate first).
  {
    py::list params = optimized_params(plan, model);
    auto fits = [&](py::object value, const std::string &key) {
      check_fits(torch_number(value), params, key, " is " + str(value));
    };
    if (sgd || kind == "adam") fits(top_key(opt_config, "weight_decay"), "opt_config['weight_decay']");
    if (kind == "adamw") check_decoupled_decay(plan, model, top_key(opt_config, "weight_decay"));
    if (adam) fits(sub(section, "eps"), setting_name(setting_name("opt_config", section), "eps"));
    if (sgd && truthy(sub("sgd", "momentum"))) {
      fits(sub("sgd", "momentum"), "opt_config['sgd']['momentum']");
      fits(sub("sgd", "dampening"), "opt_config['sgd']['dampening']");
    }
  }

  print("\n🔧 Configuring Optimizer:");
  print("├── Type: " + str(opt_name.attr("upper")()));
  print("├── Base LR: " + str(base_lr));
  print("├── Weight Decay: " + str(top_key(opt_config, "weight_decay")));
  for (const std::string &line : plan.lines) print(line);
  py::list entries;
  for (const Entry &e : plan.entries) entries.append(e.entry);

  py::object optim = modattr(kModule, "torch").attr("optim");
  py::dict kwargs;
  if (sgd) {
    print("└── SGD Specific:");
    print("    ├── Momentum: " + str(sub("sgd", "momentum")));
    print("    ├── Nesterov: " + str(sub("sgd", "nesterov")));
    print("    └── Dampening: " + str(sub("sgd", "dampening")));
    kwargs["momentum"] = torch_number(sub("sgd", "momentum"));
    kwargs["weight_decay"] = torch_number(top_key(opt_config, "weight_decay"));
    kwargs["nesterov"] = sub("sgd", "nesterov");
    // Read only with momentum, and then a number; anything else goes on as given.
    kwargs["dampening"] = torch_number(sub("sgd", "dampening"));
    return optim.attr("SGD")(entries, **kwargs);
  }
  if (adam) {
    print(kind == "adam" ? "└── Adam Specific:" : "└── AdamW Specific:");
    print("    ├── Betas: " + str(sub(section, "betas")));
    print("    ├── Epsilon: " + str(sub(section, "eps")));
    print("    └── AMSGrad: " + str(sub(section, "amsgrad")));
    kwargs["betas"] = torch_betas(sub(section, "betas"));
    kwargs["eps"] = torch_number(sub(section, "eps"));
    kwargs["weight_decay"] = torch_number(top_key(opt_config, "weight_decay"));
    kwargs["amsgrad"] = sub(section, "amsgrad");
    return optim.attr(kind == "adam" ? "Adam" : "AdamW")(entries, **kwargs);
  }
  value_error("Unsupported optimizer: " + kind);
}

}  // namespace

CVS_MODULE(paramforge, m) {
  py::options options;
  options.disable_function_signatures();
  m.doc() = "Optimizer factory with name-pattern parameter groups and layer-wise learning-rate decay.";
  m.attr("torch") = py::module_::import("torch");
  static const std::string doc =
      sig_doc("paramforge", "model, opt_config",
              "Create optimizer with flexible parameter grouping and learning rates.");
  m.def("paramforge", &paramforge, py::arg("model"), py::arg("opt_config"), doc.c_str());
}
