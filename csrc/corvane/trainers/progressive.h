// ProgressiveTrainer: trains the speech model as a curriculum of stages, each
// running a chosen selection of encoder and decoder layers (some of them frozen)
// on a random part of the training data, then restores the full model for
// ordinary training. Built on the ASRTrainer of the including module.
#pragma once

#include "corvane/trainers/speechfit.h"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cvs_progressive {
using namespace cvs;
using corvane_speechfit::new_ce_criterion;
using corvane_speechfit::speech_attr;

// Set while the model runs a stage's selection of layers, from the moment a
// stage starts changing it until the move to full training completes.
inline constexpr const char *kStageFlag = "_stage_layout";

// config['data']['batch_size'] and config['data']['NUM_WORKERS'], read in this
// order: every stage's subset loader takes them.
inline py::object data_section(py::handle self) {
  return required_setting(self.attr("config"), "data", "config",
                          "each stage's subset loader reads batch_size and NUM_WORKERS from it");
}

// Both counts (2.0 counts 2, a bool is none), within 64 bits.
inline std::pair<py::object, py::object> loader_settings(py::handle self) {
  py::object data = data_section(self);
  py::object batch_size =
      required_setting(data, "batch_size", "config['data']",
                       "each stage's subset loader takes its batch size from it");
  py::object num_workers =
      required_setting(data, "NUM_WORKERS", "config['data']",
                       "each stage's subset loader takes its number of worker processes from it");
  check_section(data, "config['data']",
                {{"batch_size", Need::Integer, at_least(1)}, {"NUM_WORKERS", Need::Integer, at_least(0)}});
  return {batch_size, num_workers};
}

// config['loss']['label_smoothing'], which the move to full training builds
// its loss with (optional for construction, required here).
inline py::object full_training_smoothing(py::handle self) {
  py::object loss = required_setting(self.attr("config"), "loss", "config",
                                     "full training reads label_smoothing from it");
  return required_setting(loss, "label_smoothing", "config['loss']",
                          "full training builds its loss with it");
}

// Whether the layer sequence `installed` holds exactly the layer objects of
// `full`, in order. A model without the sequence holds none.
inline bool holds_layers(const py::object &installed, const py::object &full) {
  if (installed.is_none()) return false;
  py::list have(installed), want(full);
  if (have.size() != want.size()) return false;
  for (size_t i = 0; i < have.size(); ++i)
    if (!have[i].is(want[i])) return false;
  return true;
}

// Whether the model runs a stage's layers rather than its full stacks: a stage
// was configured since the last move to full training (also one that selects
// every layer), or the installed stacks are not the full ones.
inline bool in_stage_layout(py::handle self) {
  if (truthy(getattr_or(self, kStageFlag, py::bool_(false)))) return true;
  py::object model = self.attr("model");
  return !holds_layers(getattr_or(model, "enc_layers", py::none()), self.attr("all_sourcestack")) ||
         !holds_layers(getattr_or(model, "dec_layers", py::none()), self.attr("all_targetstack"));
}

// The keys every stage holds, with what each is for.
struct StageKey {
  const char *key;
  const char *why;
};
inline constexpr StageKey kStageKeys[] = {
    {"name", "every stage is reported by its name"},
    {"data_subset", "give the fraction of the training data the stage trains on"},
    {"epochs", "give the number of epochs the stage trains"},
    {"dropout", "give the dropout rate the stage trains with"},
    {"label_smoothing", "give the label smoothing of the stage's loss"},
    {"encoder_active_layers", "give the positions of the encoder layers the stage runs"},
    {"decoder_active_layers", "give the positions of the decoder layers the stage runs"},
};

// stage[key], named as the caller knows the stage ("stage_config", "stages[1]")
// when missing.
inline py::object stage_setting(py::handle stage, const char *key, const std::string &parent) {
  for (const StageKey &k : kStageKeys)
    if (std::string_view(k.key) == key) return required_setting(stage, key, parent, k.why);
  throw std::logic_error(std::string("not a stage key: ") + key);
}

// The layer selection of one stack for one stage, checked before anything of the
// trainer or the model changes.
struct StackPlan {
  std::vector<py::object> given;   // positions as the stage gave them (for the report)
  std::vector<py::object> layers;  // the shared layer objects, in run order
  std::vector<bool> frozen;        // one flag per layer
};

// A stage key as refusals name it, as a missing one is named: "stage_config['dropout']".
inline std::string stage_key(const char *key) { return setting_name("stage_config", key); }

// Lists and tuples, and sequence types of configuration libraries; never a text.
inline bool is_flag_list(py::handle obj) { return list_items(obj).has_value(); }

// A freeze list that is absent, None or empty leaves every active layer trainable.
inline std::vector<py::object> read_freeze_list(py::handle stage, const char *key) {
  py::object obj = cfg_get(stage, key, py::list());
  std::vector<py::object> out;
  if (obj.is_none()) return out;
  if (!is_flag_list(obj))
    type_error(stage_key(key) + " must be a list of flags, got " + py_type_name(obj));
  for (py::handle item : obj) {
    check_value(item, stage_key(key) + "[" + std::to_string(out.size()) + "]", {key, Need::Flag});
    out.push_back(py::reinterpret_borrow<py::object>(item));
  }
  return out;
}

inline StackPlan plan_stack(py::handle stage, const char *active_key, const char *freeze_key,
                            const std::vector<py::object> &freeze, py::handle full_stack,
                            const char *stack, const char *stack_lower) {
  py::object active = stage_setting(stage, active_key, "stage_config");
  const std::string active_name = stage_key(active_key);
  if (!is_flag_list(active))
    type_error(active_name + " must be a list of layer positions, got " +
               py_type_name(active));
  size_t n_active = py::len(active);
  if (!freeze.empty() && freeze.size() != n_active)
    value_error(std::string(stack) + " freeze list length (" + std::to_string(freeze.size()) +
                ") must match number of active " + stack_lower + " layers (" +
                std::to_string(n_active) + ")");

  py::list full = py::list(py::reinterpret_borrow<py::object>(full_stack));
  const int64_t n_full = static_cast<int64_t>(py::len(full));
  StackPlan plan;
  std::vector<int64_t> resolved_positions;
  for (py::handle item : active) {
    // A whole number (2.0 is position 2, never a bool); one beyond int64 is
    // clamped, so it lies beyond any stack.
    std::optional<int64_t> whole = count_value(item);
    if (!whole) {
      const bool text = PyUnicode_Check(item.ptr()) || PyBytes_Check(item.ptr());
      type_error(active_name + " must hold integer layer positions, got " +
                 py_type_name(item) + (text ? " " + cvs::repr(item) + text_hint(item, {.whole = true}) : std::string()));
    }
    const int64_t pos = *whole;
    // Negative positions count from the end, as list indexing does.
    const int64_t resolved = pos < 0 ? pos + n_full : pos;
    if (resolved < 0 || resolved >= n_full)
      raise(PyExc_IndexError, active_name + ": position " + str(item) +
                                  " is out of range for the " + std::to_string(n_full) + " " +
                                  stack_lower + " layers of the model");
    plan.given.push_back(plain_count(item));  // reported as the int it counts as
    plan.layers.push_back(full[static_cast<size_t>(resolved)]);
    resolved_positions.push_back(resolved);
  }
  for (size_t i = 0; i < plan.layers.size(); ++i)
    plan.frozen.push_back(!freeze.empty() && truthy(freeze[i]));
  // A layer listed twice is one set of parameters: the later flag would
  // silently overrule the earlier one.
  for (size_t j = 0; j < resolved_positions.size(); ++j)
    for (size_t i = 0; i < j; ++i)
      if (resolved_positions[i] == resolved_positions[j] && plan.frozen[i] != plan.frozen[j])
        value_error(active_name + " lists " + stack_lower + " layer " +
                    std::to_string(resolved_positions[j]) + " more than once with different " +
                    stage_key(freeze_key) + " flags (as " + str(plan.given[i]) + " and " + str(plan.given[j]) +
                    "); a layer is either frozen or trainable");
  return plan;
}

// A rate in [0, 1], given as any real number (never a bool: YAML reads on as
// True); dropout and the loss get the plain number it holds.
inline void check_rate(py::handle value, const std::string &key) {
  if (!is_real(value)) wrong_setting(key, "a real number", value, {.min = at_least(0), .max = at_most(1)});
  const double v = real_value(value);  // an int beyond a float is out of range too
  if (!(v >= 0.0 && v <= 1.0))
    value_error(key + " must be between 0 and 1, got " + str(value));
}

// A fraction of the training data: a finite real number (never a bool).
inline double check_fraction(py::handle fraction, const std::string &arg) {
  if (!is_real(fraction)) wrong_setting(arg, "a real number", fraction, {.min = above(0), .max = at_most(1)});
  const double f = real_value(fraction);
  if (!std::isfinite(f))
    value_error(arg + " must be a finite fraction above 0 and at most 1, got " +
                str(fraction));
  return f;
}

// Samples a subset of `total` samples holds: total × fraction truncated toward
// zero, at most total. A subset without a sample cannot feed an epoch, so it is
// refused here, before any stage changes the model.
inline int64_t subset_size(int64_t total, py::handle fraction, const std::string &arg) {
  const double f = check_fraction(fraction, arg);
  const double product = static_cast<double>(total) * f;
  const int64_t size =
      product >= static_cast<double>(total) ? total : static_cast<int64_t>(std::trunc(product));
  if (size < 1)
    value_error(arg + " (" + str(fraction) + ") selects no sample of the " +
                std::to_string(total) +
                " samples of the training data: it must be above 0 and large enough to "
                "select at least one sample");
  return size;
}

inline void print_obj(py::handle obj) { builtin("print")(obj); }

// Sets requires_grad on every parameter of the stage's layers, prints a line per
// layer and adds the element counts to the two counters.
inline void freeze_and_report(const StackPlan &plan, int64_t &frozen_count,
                              int64_t &trainable_count) {
  for (size_t idx = 0; idx < plan.layers.size(); ++idx) {
    const bool frozen = plan.frozen[idx];
    for (py::handle p : plan.layers[idx].attr("parameters")()) {
      py::setattr(p, "requires_grad", py::bool_(!frozen));
      const int64_t n = p.attr("numel")().cast<int64_t>();
      (frozen ? frozen_count : trainable_count) += n;
    }
    print("│   ├── Layer " + str(plan.given[idx]) + ": " + (frozen ? "Frozen" : "Trainable"));
  }
}

inline void install(py::handle model, const char *seq_attr, const char *count_attr,
                    const py::list &layers) {
  py::setattr(model, seq_attr, speech_attr("nn").attr("ModuleList")(layers));
  py::setattr(model, count_attr, py::int_(py::len(layers)));
}

inline py::list to_list(const std::vector<py::object> &items) {
  py::list out;
  for (const auto &o : items) out.append(o);
  return out;
}

// One stage's settings, read and checked; nothing of the trainer or the model
// has changed yet.
struct StagePlan {
  py::object epochs, data_subset, dropout, label_smoothing, dropout_module;
  py::object title;         // the centred "Starting Stage: ..." line
  std::string subset_text;  // data_subset as a percentage
  StackPlan enc, dec;
};

// Reads and checks everything a stage names, so a bad stage is refused before
// it changes the model, the criterion or the dropout rate.
inline StagePlan plan_stage(py::handle self, py::handle stage) {
  require_mapping(stage, "stage_config");
  StagePlan plan;
  const char *parent = "stage_config";
  py::object name = stage_setting(stage, "name", parent);
  plan.data_subset = stage_setting(stage, "data_subset", parent);
  check_fraction(plan.data_subset, stage_key("data_subset"));
  plan.epochs = stage_setting(stage, "epochs", parent);
  check_setting(plan.epochs, stage_key("epochs"), SettingKind::Count);  // 2.0 trains two epochs
  plan.dropout = stage_setting(stage, "dropout", parent);
  check_rate(plan.dropout, stage_key("dropout"));
  plan.label_smoothing = stage_setting(stage, "label_smoothing", parent);
  check_rate(plan.label_smoothing, stage_key("label_smoothing"));
  std::vector<py::object> encoder_freeze = read_freeze_list(stage, "encoder_freeze");
  std::vector<py::object> decoder_freeze = read_freeze_list(stage, "decoder_freeze");
  plan.enc = plan_stack(stage, "encoder_active_layers", "encoder_freeze", encoder_freeze,
                        self.attr("all_sourcestack"), "Encoder", "encoder");
  plan.dec = plan_stack(stage, "decoder_active_layers", "decoder_freeze", decoder_freeze,
                        self.attr("all_targetstack"), "Decoder", "decoder");

  plan.title = add(py::str("Starting Stage: "), py::str(name)).attr("center")(80);
  plan.subset_text = format(mul(torch_number(plan.data_subset), py::int_(100)), ".1f");
  plan.dropout_module = self.attr("model").attr("dropout");
  return plan;
}

// Prints the stage report and puts the trainer and the model in the stage's state.
inline void apply_stage(py::handle self, const StagePlan &plan) {
  py::object criterion = new_ce_criterion(self, plan.label_smoothing);

  const std::string rule(80, '=');
  print();
  print(rule);
  print_obj(plan.title);
  print(rule);
  print();
  print("Configuration Details:");
  print("├── Data Subset: " + plan.subset_text + "% of training data");
  print("├── Training Epochs: " + str(plan.epochs));
  print("├── Dropout: " + str(plan.dropout));
  print("├── Label Smoothing: " + str(plan.label_smoothing));

  py::setattr(self, kStageFlag, py::bool_(true));
  py::setattr(plan.dropout_module, "p", torch_number(plan.dropout));
  self.attr("ce_criterion") = criterion;
  install(self.attr("model"), "enc_layers", "num_sourcestack", to_list(plan.enc.layers));
  install(self.attr("model"), "dec_layers", "num_targetstack", to_list(plan.dec.layers));

  int64_t frozen = 0, trainable = 0;
  print("├── Encoder Layers:");
  freeze_and_report(plan.enc, frozen, trainable);
  print("├── Decoder Layers:");
  freeze_and_report(plan.dec, frozen, trainable);
  print("├── Frozen Parameters: " + format(py::int_(frozen), ","));
  print("└── Trainable Parameters: " + format(py::int_(trainable), ","));
}

inline void configure_stage(py::object self, py::object stage) { apply_stage(self, plan_stage(self, stage)); }

// "stages[1] ('deep')": where a stage stands in the list, and its name.
inline std::string stage_label(size_t i, py::handle stage) {
  std::string label = "stages[" + std::to_string(i) + "]";
  if (auto name = lookup(stage, "name")) label += " (" + cvs::repr(*name) + ")";
  return label;
}

// An error's text for a reader: a KeyError's one message without the quotes
// its str() adds ("stage_config['epochs'] is missing: ...").
inline std::string message_of(const py::error_already_set &e) {
  if (e.matches(PyExc_KeyError)) {
    py::tuple args = e.value().attr("args");
    if (args.size() == 1 && PyUnicode_Check(args[0].ptr())) return utf8(args[0]);
  }
  return error_text(e);
}

// The class's own methods that progressive_train's checks stand in for.
struct OwnMethods {
  py::object configure_stage, get_subset_dataloader, transition_to_full_training;
};

inline py::object get_subset_dataloader(py::object self, py::object dataloader,
                                        py::object subset_fraction) {
  py::object dataset = dataloader.attr("dataset");
  const int64_t total = static_cast<int64_t>(py::len(dataset));
  const int64_t size = subset_size(total, subset_fraction, "subset_fraction");
  auto [batch_size, num_workers] = loader_settings(self);  // before the draw

  py::object torch = speech_attr("torch");
  py::object perm = torch.attr("randperm")(total);
  py::object indices = perm[py::slice(py::none(), py::int_(size), py::none())].attr("tolist")();
  py::object subset = speech_attr("Subset")(dataset, indices);
  // The epoch loop and the training epoch read these from the loader's dataset;
  // the subset answers with the full dataset's values.
  subset.attr("text_max_len") = dataset.attr("text_max_len");
  subset.attr("feat_max_len") = dataset.attr("feat_max_len");
  subset.attr("get_avg_chars_per_token") = dataset.attr("get_avg_chars_per_token");

  py::object collate_fn = dataset.attr("collate_fn");
  // DataLoader takes only a Python int for a batch size: a NumPy integer, a 0-d
  // tensor or a 2.0 of the configuration goes in as the int it holds.
  return torch.attr("utils").attr("data").attr("DataLoader")(
      subset, py::arg("batch_size") = plain_count(batch_size), py::arg("shuffle") = true,
      py::arg("num_workers") = plain_count(num_workers), py::arg("collate_fn") = collate_fn,
      py::arg("pin_memory") = true);
}

inline void transition_to_full_training(py::object self) {
  // Judged before the full stacks go back in.
  const bool from_stage = in_stage_layout(self);
  print();
  print("=== Transitioning to Full Training ===");
  install(self.attr("model"), "enc_layers", "num_sourcestack",
          py::list(self.attr("all_sourcestack")));
  install(self.attr("model"), "dec_layers", "num_targetstack",
          py::list(self.attr("all_targetstack")));
  self.attr("ce_criterion") = new_ce_criterion(self, full_training_smoothing(self));
  int64_t count = 0;
  for (py::handle p : self.attr("model").attr("parameters")()) {
    py::setattr(p, "requires_grad", py::bool_(true));
    count += p.attr("numel")().cast<int64_t>();
  }
  print("├── Total Unfrozen Parameters: " + format(py::int_(count), ","));
  // Full training starts its own best after the stages, whose figures came
  // from fewer layers. A model that was whole already (a run resumed into full
  // training, or a second train call) keeps its best, so a resume never
  // replaces a better best checkpoint.
  if (from_stage) self.attr("best_metric") = py::float_(std::numeric_limits<double>::infinity());
  py::setattr(self, kStageFlag, py::bool_(false));
}

}  // namespace cvs_progressive

inline void add_progressive_trainer(pybind11::module_ &m) {
  namespace py = pybind11;
  using namespace cvs_progressive;
  py::object cls = cvs::make_class(m, "ProgressiveTrainer", m.attr("ASRTrainer"),
                                   "Speech trainer that trains the model in stages of chosen "
                                   "active and frozen layers before full training.");
  py::object builtins = py::module_::import("builtins");
  // The parent's operations as super() finds them from this class.
  auto parent = [cls, builtins](py::handle self) { return builtins.attr("super")(cls, self); };

  cvs::def_method(
      cls, "__init__",
      [parent](py::object self, py::object model, py::object tokenizer, py::object config,
               py::object run_name, py::object config_file, py::object device) {
        parent(self).attr("__init__")(model, tokenizer, config, run_name, config_file, device);
        self.attr("current_stage") = py::int_(0);
        // New lists of the model's own layer objects: stages install these very
        // objects, so weights carry from stage to stage and into full training.
        self.attr("all_sourcestack") = py::list(self.attr("model").attr("enc_layers"));
        self.attr("all_targetstack") = py::list(self.attr("model").attr("dec_layers"));
      },
      py::arg("self"), py::arg("model"), py::arg("tokenizer"), py::arg("config"),
      py::arg("run_name"), py::arg("config_file"), py::arg("device") = py::none(),
      cvs::sig_doc("__init__", "self, model, tokenizer, config, run_name, config_file, device=None",
                   "Constructs as ASRTrainer and keeps the model's full encoder and decoder "
                   "layer stacks.")
          .c_str());

  cvs::def_method(
      cls, "configure_stage",
      [](py::object self, py::object stage_config) {
        configure_stage(self, stage_config);
      },
      py::arg("self"), py::arg("stage_config"),
      cvs::sig_doc("configure_stage", "self, stage_config",
                   "Installs the stage's active layers, freezes the chosen ones, sets the "
                   "dropout rate and the cross-entropy criterion, and prints the stage report.")
          .c_str());

  auto own = std::make_shared<OwnMethods>();  // filled in once both are attached
  cvs::def_method(
      cls, "progressive_train",
      [parent, own](py::object self, py::object train_dataloader, py::object val_dataloader,
                    py::object stages) {
        if (is_mapping(stages) || py::isinstance<py::str>(stages) ||
            !cvs::is_iterable(stages))
          cvs::type_error("stages must be a list of stage dictionaries, got " +
                          py_type_name(stages));
        std::vector<py::object> stage_list;
        for (py::handle item : stages) {
          py::object stage = py::reinterpret_borrow<py::object>(item);
          if (!is_mapping(stage))
            cvs::type_error("stages must be a list of stage dictionaries, got " +
                            py_type_name(stage) + " at position " + std::to_string(stage_list.size()));
          stage_list.push_back(std::move(stage));
        }
        // The base's rules can judge a stage before it runs only where the base
        // does the work: an override may fill in or change what a stage gives.
        const bool own_configure = resolves_to(self, "configure_stage", own->configure_stage);
        const bool own_subset =
            resolves_to(self, "get_subset_dataloader", own->get_subset_dataloader);
        std::optional<int64_t> total;  // samples of the training data
        if (own_subset && !stage_list.empty())
          total = static_cast<int64_t>(py::len(train_dataloader.attr("dataset")));
        // What the subset loader and the epoch loop would refuse only once the
        // earlier stages have trained.
        auto check_run = [&](py::handle data_subset, py::handle epochs) {
          if (own_subset) subset_size(*total, data_subset, stage_key("data_subset"));
          cvs::check_setting(epochs, stage_key("epochs"), cvs::SettingKind::Count);
        };

        // The class's own subset loader reads both from the data section and
        // hands NUM_WORKERS to DataLoader, which would refuse a bad one only
        // once the first stage is configured.
        if (own_subset && !stage_list.empty()) loader_settings(self);
        // The class's own move to full training needs the loss's smoothing,
        // which would otherwise fail only after every stage has trained.
        if (!stage_list.empty() && resolves_to(self, "transition_to_full_training",
                                               own->transition_to_full_training))
          cvs::check_value(full_training_smoothing(self), "config['loss']['label_smoothing']",
                           corvane_speechfit::label_smoothing_rule());

        if (own_configure) {
          // Every stage is checked before the first one changes anything: a bad
          // later stage must not cost the earlier stages' training.
          py::object longest = py::int_(0);
          for (size_t i = 0; i < stage_list.size(); ++i) {
            try {
              StagePlan plan = plan_stage(self, stage_list[i]);
              check_run(plan.data_subset, plan.epochs);
              // Compared as the plain int each counts (an int8 tensor would
              // take the other count in its own type).
              py::object epochs = cvs::plain_count(plan.epochs);
              if (cvs::compare(epochs, longest, Py_GT)) longest = epochs;
            } catch (py::error_already_set &e) {
              if (!cvs::is_ordinary(e)) throw;
              cvs::raise_with_text(e, stage_label(i, stage_list[i]) + ": " + message_of(e));
            }
          }
          // A stage that trains reads the accumulation setting at every batch.
          cvs::check_accumulation_for(self, longest, corvane_speechfit::own_train_epoch());
        }
        for (size_t i = 0; i < stage_list.size(); ++i) {
          py::handle stage = stage_list[i];
          self.attr("current_stage") = py::int_(i);
          // Also for an overriding configure_stage that never reaches the class's own.
          py::setattr(self, kStageFlag, py::bool_(true));
          // Through the instance, so a subclass's configure_stage takes effect.
          self.attr("configure_stage")(stage);
          // Read after configure_stage, which may have filled them in; named
          // as the checks before the first stage name them.
          py::object data_subset, epochs;
          try {
            data_subset = stage_setting(stage, "data_subset", "stage_config");
            epochs = stage_setting(stage, "epochs", "stage_config");
            check_run(data_subset, epochs);
          } catch (py::error_already_set &e) {
            if (!cvs::is_ordinary(e)) throw;
            cvs::raise_with_text(e, stage_label(i, stage) + ": " + message_of(e));
          }
          py::object loader = self.attr("get_subset_dataloader")(train_dataloader, data_subset);
          // Each stage trains another set of layers, so it keeps a best
          // checkpoint of its own and need not beat an earlier stage's figure.
          self.attr("best_metric") = py::float_(std::numeric_limits<double>::infinity());
          // A stage's 2.0 epochs count 2; the epoch loop takes an int.
          parent(self).attr("train")(loader, val_dataloader, py::arg("epochs") = cvs::plain_count(epochs));
        }
      },
      py::arg("self"), py::arg("train_dataloader"), py::arg("val_dataloader"), py::arg("stages"),
      cvs::sig_doc("progressive_train", "self, train_dataloader, val_dataloader, stages",
                   "Runs the stages in order, each on a random subset of the training data. "
                   "With the class's own configure_stage every stage is checked first; an "
                   "overriding one checks each stage as it configures it.")
          .c_str());

  cvs::def_method(
      cls, "transition_to_full_training",
      [](py::object self) { transition_to_full_training(self); },
      py::arg("self"),
      cvs::sig_doc("transition_to_full_training", "self",
                   "Restores the full layer stacks, makes every parameter trainable and rebuilds "
                   "the criterion from the configuration. Coming from a stage's layers it resets "
                   "best_metric; a model that was whole already keeps its best.")
          .c_str());

  cvs::def_method(
      cls, "train",
      [parent](py::object self, py::object train_dataloader, py::object val_dataloader,
               py::object epochs) {
        // Before the move to full training prints or changes anything: the epoch
        // loop refuses another kind of epoch count only after it.
        epochs = py::int_(*cvs::count_argument(epochs, "epochs"));  // 2.0 trains two epochs
        cvs::check_accumulation_for(self, epochs, corvane_speechfit::own_train_epoch());
        self.attr("transition_to_full_training")();
        parent(self).attr("train")(train_dataloader, val_dataloader, py::arg("epochs") = epochs);
      },
      py::arg("self"), py::arg("train_dataloader"), py::arg("val_dataloader"), py::arg("epochs"),
      cvs::sig_doc("train", "self, train_dataloader, val_dataloader, epochs",
                   "Moves to full training, then runs the speech epoch loop.")
          .c_str());

  cvs::def_method(
      cls, "get_subset_dataloader",
      [](py::object self, py::object dataloader, py::object subset_fraction) {
        return get_subset_dataloader(self, dataloader, subset_fraction);
      },
      py::arg("self"), py::arg("dataloader"), py::arg("subset_fraction"),
      cvs::sig_doc("get_subset_dataloader", "self, dataloader, subset_fraction",
                   "A shuffling loader over a random subset of the loader's dataset.")
          .c_str());

  own->configure_stage = own_function(cls, "configure_stage");
  own->get_subset_dataloader = own_function(cls, "get_subset_dataloader");
  own->transition_to_full_training = own_function(cls, "transition_to_full_training");
}
