// Optimizer factory: SGD, Adam or AdamW over a model, with name-pattern
// parameter groups or layer-wise learning-rate decay, reported as a tree.
#include "support/torchhelp.h"

#include <optional>
#include <string>

namespace {
using namespace cvs;

constexpr const char *kModule = "corvane.utils.paramforge";

// rate * factor ** depth in Python arithmetic, so the caller's number types
// (and their rounding) carry through unchanged.
py::object scaled_lr(py::handle rate, py::handle factor, py::handle depth) {
  py::object power = steal(PyNumber_Power(factor.ptr(), depth.ptr(), Py_None));
  return steal(PyNumber_Multiply(rate.ptr(), power.ptr()));
}

py::object depth_of(py::handle name) { return name.attr("count")(py::str(".")); }

py::dict make_entry(py::handle params, py::handle lr, py::handle name) {
  py::dict e;
  e["params"] = params;
  e["lr"] = lr;
  e["name"] = name;
  return e;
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

void pattern_groups(py::handle model, py::handle param_groups, py::handle base_lr,
                    py::list &entries) {
  print("├── Parameter Groups:");
  py::set assigned;
  for (py::handle group_cfg : py::iter(param_groups)) {
    py::object group_lr = cfg_get(group_cfg, "lr", base_lr);
    py::object patterns = cfg_req(group_cfg, "patterns");
    py::object group_name = cfg_req(group_cfg, "name");
    print("│   ├── Group: " + str(group_name));
    print("│   │   ├── LR: " + str(group_lr));
    print("│   │   └── Patterns: " + str(patterns));

    py::object decay_cfg = cfg_get(group_cfg, "layer_decay", py::dict());
    bool use_layer_decay = truthy(cfg_get(decay_cfg, "enabled", py::bool_(false)));
    py::object decay_rate = cfg_get(decay_cfg, "decay_rate", py::float_(1.0));

    each_named_parameter(model, [&](py::handle name, py::handle param) {
      if (!truthy(param.attr("requires_grad"))) return;
      if (!any_pattern_in(name, patterns)) return;
      if (assigned.contains(name)) return;  // an earlier group claimed it
      assigned.add(name);
      py::object actual_lr = use_layer_decay
                                 ? scaled_lr(group_lr, decay_rate, depth_of(name))
                                 : py::reinterpret_borrow<py::object>(group_lr);
      entries.append(make_entry(param, actual_lr, name));
    });
  }

  py::list remaining;
  each_named_parameter(model, [&](py::handle name, py::handle param) {
    if (truthy(param.attr("requires_grad")) && !assigned.contains(name))
      remaining.append(make_entry(param, base_lr, name));
  });
  if (py::len(remaining) > 0) {
    print("│   └── Default Group (unmatched parameters)");
    for (py::handle e : remaining) entries.append(e);
  }
}

void global_layer_decay(py::handle model, py::handle layer_decay, py::handle base_lr,
                        py::list &entries) {
  py::object decay_rate = cfg_req(layer_decay, "decay_rate");
  print("├── Layer-wise Decay: Enabled");
  print("│   └── Decay Rate: " + str(decay_rate));

  py::dict layer_lrs;
  each_named_parameter(model, [&](py::handle name, py::handle param) {
    if (!truthy(param.attr("requires_grad"))) return;
    py::object rate = scaled_lr(base_lr, decay_rate, depth_of(name));
    layer_lrs[name] = rate;
    entries.append(make_entry(param, rate, py::str("model.") + py::str(name)));
  });

  print("├── Layer Learning Rates (sample):");
  size_t shown = 0;
  for (auto item : layer_lrs) {
    if (shown++ == 3) break;
    print("│   ├── " + str(item.first) + ": " + format(item.second, ".6f"));
  }
  size_t n = py::len(layer_lrs);
  if (n > 3) print("│   └── ... (" + std::to_string(n - 3) + " more layers)");
}

// ---------------------------------------------------------------------------
// Numbers written as text
// ---------------------------------------------------------------------------
// A decay rate is used only while its decay is on.
void refuse_decay_rate_text(py::handle decay, const std::string &name) {
  if (!is_mapping(decay)) return;
  std::optional<py::object> enabled = lookup(decay, "enabled");
  if (enabled && truthy(*enabled)) refuse_text_in(decay, {"decay_rate"}, name);
}

// The numeric settings this call will read, checked before anything is printed
// or built. Only what the chosen mode and kind read is looked at.
void refuse_text_settings(py::handle opt_config, py::handle base_lr, py::handle opt_name) {
  const std::string root = "opt_config";
  const std::string kind = PyUnicode_Check(opt_name.ptr()) ? utf8(opt_name) : std::string();
  refuse_text_number(base_lr, setting_name(root, "lr"));
  if (!is_mapping(opt_config)) return;
  refuse_text_in(opt_config, {"weight_decay"}, root);

  std::optional<py::object> groups = lookup(opt_config, "param_groups");
  if (groups && truthy(*groups)) {
    // Only a list or tuple is walked here: another iterable could be read once only.
    if (PyList_Check(groups->ptr()) || PyTuple_Check(groups->ptr())) {
      py::sequence seq = py::reinterpret_borrow<py::sequence>(*groups);
      for (size_t i = 0; i < seq.size(); ++i) {
        const std::string group = setting_name(root, "param_groups") + "[" + std::to_string(i) + "]";
        py::object group_cfg = seq[i];
        refuse_text_in(group_cfg, {"lr"}, group);
        if (!is_mapping(group_cfg)) continue;
        if (auto decay = lookup(group_cfg, "layer_decay"))
          refuse_decay_rate_text(*decay, setting_name(group, "layer_decay"));
      }
    }
  } else if (auto decay = lookup(opt_config, "layer_decay")) {
    refuse_decay_rate_text(*decay, setting_name(root, "layer_decay"));
  }

  if (kind == "sgd") {
    if (auto sgd = lookup(opt_config, "sgd")) {
      refuse_text_in(*sgd, {"momentum"}, setting_name(root, "sgd"));
      // torch uses dampening only with momentum, and takes any value without.
      std::optional<py::object> momentum = is_mapping(*sgd) ? lookup(*sgd, "momentum") : std::nullopt;
      if (momentum && truthy(*momentum)) refuse_text_in(*sgd, {"dampening"}, setting_name(root, "sgd"));
    }
  } else if (kind == "adam" || kind == "adamw") {
    if (auto adam = lookup(opt_config, kind.c_str())) {
      refuse_text_in(*adam, {"betas", "eps"}, setting_name(root, kind.c_str()));
    }
  }
}

py::object paramforge(py::object model, py::object opt_config) {
  py::object opt_name = cfg_req(opt_config, "name").attr("lower")();
  py::object base_lr = cfg_req(opt_config, "lr");
  refuse_text_settings(opt_config, base_lr, opt_name);

  print("\n🔧 Configuring Optimizer:");
  print("├── Type: " + str(opt_name.attr("upper")()));
  print("├── Base LR: " + str(base_lr));
  print("├── Weight Decay: " + str(cfg_req(opt_config, "weight_decay")));

  py::list entries;
  py::object param_groups = cfg_get(opt_config, "param_groups", py::list());
  if (truthy(param_groups)) {
    pattern_groups(model, param_groups, base_lr, entries);
  } else {
    py::object layer_decay = cfg_get(opt_config, "layer_decay", py::dict());
    if (truthy(cfg_get(layer_decay, "enabled", py::bool_(false)))) {
      global_layer_decay(model, layer_decay, base_lr, entries);
    } else {
      print("├── Layer-wise Decay: Disabled");
      entries.append(make_entry(model.attr("parameters")(), cfg_req(opt_config, "lr"),
                                py::str("model")));
    }
  }

  // Sub-section values are read where they are shown and again for the
  // constructor, as a plain dictionary lookup each time.
  auto sub = [&](const char *section, const char *key) {
    return cfg_req(cfg_req(opt_config, section), key);
  };
  py::object optim = modattr(kModule, "torch").attr("optim");
  py::dict kwargs;
  std::string kind = utf8(opt_name);
  if (kind == "sgd") {
    print("└── SGD Specific:");
    print("    ├── Momentum: " + str(sub("sgd", "momentum")));
    print("    ├── Nesterov: " + str(sub("sgd", "nesterov")));
    print("    └── Dampening: " + str(sub("sgd", "dampening")));
    kwargs["momentum"] = sub("sgd", "momentum");
    kwargs["weight_decay"] = cfg_req(opt_config, "weight_decay");
    kwargs["nesterov"] = sub("sgd", "nesterov");
    kwargs["dampening"] = sub("sgd", "dampening");
    return optim.attr("SGD")(entries, **kwargs);
  }
  if (kind == "adam" || kind == "adamw") {
    const char *section = kind == "adam" ? "adam" : "adamw";
    print(kind == "adam" ? "└── Adam Specific:" : "└── AdamW Specific:");
    print("    ├── Betas: " + str(sub(section, "betas")));
    print("    ├── Epsilon: " + str(sub(section, "eps")));
    print("    └── AMSGrad: " + str(sub(section, "amsgrad")));
    kwargs["betas"] = sub(section, "betas");
    kwargs["eps"] = sub(section, "eps");
    kwargs["weight_decay"] = cfg_req(opt_config, "weight_decay");
    kwargs["amsgrad"] = sub(section, "amsgrad");
    return optim.attr(kind == "adam" ? "Adam" : "AdamW")(entries, **kwargs);
  }
  value_error("Unsupported optimizer: " + kind);
}

}  // namespace

PYBIND11_MODULE(paramforge, m) {
  py::options options;
  options.disable_function_signatures();
  m.doc() = "Optimizer factory with name-pattern parameter groups and layer-wise learning-rate decay.";
  m.attr("torch") = py::module_::import("torch");
  static const std::string doc =
      sig_doc("paramforge", "model, opt_config",
              "Create optimizer with flexible parameter grouping and learning rates.");
  m.def("paramforge", &paramforge, py::arg("model"), py::arg("opt_config"), doc.c_str());
}
