// Trainer core: the abstract BaseTrainer with device choice, experiment
// directory, tracking run, metric logging, attention heat maps, generated-text
// files and checkpoints. Concrete trainers subclass it in Python or C++.
#include "support/fileio.h"
#include "support/settings.h"
#include "support/torchhelp.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {
using namespace cvs;

constexpr const char *kModule = "corvane.trainers.fitcore";

// Module-level names are read at call time so tests and users can patch them.
py::object M(const char *name) { return modattr(kModule, name); }

py::object join(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

// A class's bare name, as torch's own messages give the model's.
std::string class_name(py::handle obj) {
  return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

// ---------------------------------------------------------------------------
// Construction and experiment setup
// ---------------------------------------------------------------------------

// The id of a tracking run to resume, or None for a new run. YAML reads an
// all-digit id as a number (its text form is the id) and false/no/off as a
// boolean; only a present, non-empty id other than "none" resumes.
py::object resume_run_id(py::handle training) {
  py::object run_id = cfg_get(training, "wandb_run_id", py::none());
  const std::string name = "config['training']['wandb_run_id']";
  const char *needs = "a run id (a string or a number), or None or false for a new run";
  if (run_id.is_none()) return py::none();
  // NumPy booleans and bool tensors too, which would otherwise count as the id 0 or 1.
  if (is_truth_value(run_id)) {
    if (!truthy(run_id)) return py::none();
    type_error(name + " must be " + needs + ", got " + str(run_id));
  }
  if (PyFloat_Check(run_id.ptr()) && !std::isfinite(PyFloat_AsDouble(run_id.ptr())))
    value_error(name + " must be " + needs + ", got " + str(run_id));
  // An integer's id is its digits (an integer tensor's str() would be "tensor(5)").
  if (integer_value(run_id))
    run_id = py::str(plain_int(run_id));
  else if (PyFloat_Check(run_id.ptr()))
    run_id = py::str(run_id);
  else if (!py::isinstance<py::str>(run_id))
    wrong_type(name.c_str(), needs, run_id);
  if (!truthy(run_id) || str(run_id.attr("lower")()) == "none") return py::none();
  // Blanks alone are no id, as they are no flag.
  if (!truthy(run_id.attr("strip")()))
    value_error(name + " must be " + needs + ", got str " + cvs::repr(run_id) +
                ", which is blank but would resume a run of that id (write null for a new run)");
  // Other text that reads as none (blanks around it, 'null' in any case) would
  // resume a run of that very id.
  if (reads_as_null(run_id))
    value_error(name + " must be " + needs + ", got str " + cvs::repr(run_id) +
                ", which reads as none but would resume a run of that id" + text_hint(run_id, {.none = true}));
  return run_id;
}

// NumPy scalars that have an equal Python value (a swept np.float64 learning
// rate, an np.int64 batch size, np.str_ text) become that value: weights-only
// loading refuses NumPy's types. Dates and times (datetime64, timedelta64) have
// none (.item() gives a date, or a plain int of nanoseconds), nor do void and
// object scalars; they stay as they are and are refused under their own name.
class PlainRecord {
 public:
  PlainRecord() {
    // Without NumPy loaded there can be no NumPy value.
    PyObject *np = PyImport_GetModule(py::str("numpy").ptr());
    if (!np) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return;
    }
    py::object numpy = steal(np);
    types_ = py::make_tuple(numpy.attr("number"), numpy.attr("bool_"), numpy.attr("str_"),
                            numpy.attr("bytes_"));
    timedelta_ = numpy.attr("timedelta64");  // a NumPy integer by class, but a duration
  }

  // `obj` with every such scalar converted. Each container is looked at once,
  // by identity, so shared parts cost nothing extra and cycles end. Only the
  // containers that (through any path) hold a scalar to convert are copied,
  // each once: sharing and cycles are kept among the copies, and everything
  // else stays the caller's own object.
  py::object convert(py::handle obj) {
    if (types_.is_none()) return py::reinterpret_borrow<py::object>(obj);
    if (kind(obj) == Kind::Leaf) return converted_leaf(obj);
    find_containers(obj);
    return build(obj);
  }

 private:
  enum class Kind { Leaf, Dict, List, Tuple };
  struct Node {
    py::object obj;
    Kind kind;
    std::vector<py::object> items;  // a dict's keys and values alternating
    std::vector<size_t> holders;    // the containers that hold this one
    bool copy = false;
  };

  static Kind kind(py::handle obj) {
    PyObject *o = obj.ptr();
    if (PyDict_Check(o)) return Kind::Dict;
    if (PyList_Check(o)) return Kind::List;
    if (PyTuple_CheckExact(o)) return Kind::Tuple;
    return Kind::Leaf;
  }

  bool to_convert(py::handle obj) const {
    PyObject *o = obj.ptr();
    if (o == Py_None || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o) ||
        PyBool_Check(o) || PyBytes_CheckExact(o) || is_tensor(obj))
      return false;
    const int numpy = PyObject_IsInstance(o, types_.ptr());
    if (numpy < 0) throw py::error_already_set();
    if (!numpy) return false;
    const int duration = PyObject_IsInstance(o, timedelta_.ptr());
    if (duration < 0) throw py::error_already_set();
    return duration == 0;
  }

  py::object converted_leaf(py::handle obj) const {
    return to_convert(obj) ? obj.attr("item")() : py::reinterpret_borrow<py::object>(obj);
  }

  size_t node_of(py::handle obj, Kind k, std::vector<size_t> &todo) {
    auto [at, added] = index_.try_emplace(obj.ptr(), nodes_.size());
    if (added) {
      nodes_.push_back({py::reinterpret_borrow<py::object>(obj), k, {}, {}, false});
      todo.push_back(at->second);
    }
    return at->second;
  }

  // First pass, without recursion: every container reachable from `root`, what
  // it holds, and which containers must be copied.
  void find_containers(py::handle root) {
    std::vector<size_t> todo;
    node_of(root, kind(root), todo);
    while (!todo.empty()) {
      const size_t i = todo.back();
      todo.pop_back();
      std::vector<py::object> items;
      py::object obj = nodes_[i].obj;
      if (nodes_[i].kind == Kind::Dict) {
        if (PyDict_CheckExact(obj.ptr())) {
          PyObject *key, *value;
          Py_ssize_t pos = 0;
          while (PyDict_Next(obj.ptr(), &pos, &key, &value)) {
            items.push_back(py::reinterpret_borrow<py::object>(key));
            items.push_back(py::reinterpret_borrow<py::object>(value));
          }
        } else {
          // A dict subclass (OrderedDict) in its own order.
          for (py::handle pair : obj.attr("items")()) {
            items.push_back(pair[py::int_(0)]);
            items.push_back(pair[py::int_(1)]);
          }
        }
      } else {
        for (py::handle item : obj) items.push_back(py::reinterpret_borrow<py::object>(item));
      }
      for (const py::object &item : items) {
        const Kind k = kind(item);
        if (k == Kind::Leaf) {
          if (!nodes_[i].copy && to_convert(item)) {
            nodes_[i].copy = true;
            marked_.push_back(i);
          }
        } else {
          nodes_[node_of(item, k, todo)].holders.push_back(i);
        }
      }
      nodes_[i].items = std::move(items);
    }
    // Whatever holds a container that is copied is copied too.
    while (!marked_.empty()) {
      const size_t i = marked_.back();
      marked_.pop_back();
      for (size_t h : nodes_[i].holders) {
        if (nodes_[h].copy) continue;
        nodes_[h].copy = true;
        marked_.push_back(h);
      }
    }
  }

  // Second pass: the copies. A dict or list is registered before it is filled,
  // so a cycle through it closes on the copy; a tuple is made from its
  // converted items, and one made meanwhile through a cycle is taken instead
  // (as copy.deepcopy does).
  py::object build(py::handle obj) {
    const Kind k = kind(obj);
    if (k == Kind::Leaf) return converted_leaf(obj);
    const Node &node = nodes_[index_.at(obj.ptr())];
    if (!node.copy) return py::reinterpret_borrow<py::object>(obj);
    if (auto done = copies_.find(obj.ptr()); done != copies_.end()) return done->second;
    if (Py_EnterRecursiveCall(" while converting NumPy values of a checkpoint record"))
      throw py::error_already_set();
    struct Leave {
      ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    if (k == Kind::Tuple) {
      py::tuple out(node.items.size());
      for (size_t i = 0; i < node.items.size(); ++i) out[i] = build(node.items[i]);
      if (auto done = copies_.find(obj.ptr()); done != copies_.end()) return done->second;
      copies_.emplace(obj.ptr(), out);
      return std::move(out);
    }
    if (k == Kind::List) {
      // A list subclass becomes a plain list, which weights-only loading takes.
      py::list out;
      copies_.emplace(obj.ptr(), out);
      for (const py::object &item : node.items) out.append(build(item));
      return std::move(out);
    }
    // A dict subclass keeps its type and attributes (a state dict's _metadata).
    const bool exact = PyDict_CheckExact(obj.ptr());
    py::object out =
        exact ? py::object(py::dict()) : py::module_::import("copy").attr("copy")(obj);
    if (!exact) out.attr("clear")();
    copies_.emplace(obj.ptr(), out);
    for (size_t i = 0; i + 1 < node.items.size(); i += 2) {
      py::object key = build(node.items[i]);
      out[key] = build(node.items[i + 1]);
    }
    return out;
  }

  py::object types_ = py::none(), timedelta_;
  std::vector<Node> nodes_;  // each holds its object, so no address is reused meanwhile
  std::unordered_map<PyObject *, size_t> index_;
  std::vector<size_t> marked_;
  std::unordered_map<PyObject *, py::object> copies_;
};

py::object plain_record(py::handle obj) { return PlainRecord().convert(obj); }

// Whether weights-only loading takes `obj` back (it must pickle first).
bool weights_only_readable(py::handle torch, py::handle obj) {
  bool ok = true;
  catch_ordinary(
      [&] {
        py::object buffer = py::module_::import("io").attr("BytesIO")();
        torch.attr("save")(obj, buffer);
        buffer.attr("seek")(0);
        torch.attr("load")(buffer, py::arg("map_location") = "cpu", py::arg("weights_only") = true);
      },
      [&](const std::string &) { ok = false; });
  return ok;
}

// Finds where in a record (known unreadable) the first value sits that the
// weights-only loader refuses, in the order pickling meets them. Each container
// is walked once; a value is tried alone only when its type is not one the
// loader always takes, so a large state dict costs no extra serialisation.
class UnreadableFinder {
 public:
  explicit UnreadableFinder(py::handle torch) : torch_(torch) {
    py::module_ t = py::module_::import("torch");
    tensor_ = t.attr("Tensor");
    parameter_ = t.attr("nn").attr("Parameter");
    ordered_dict_ = py::module_::import("collections").attr("OrderedDict");
  }

  // The place as a subscript path with the type: "['config']['root']
  // (pathlib.PosixPath)"; just " (type)" when no single value is to blame.
  std::string find(py::handle record) {
    if (auto where = search(record)) return *where;
    return " (" + py_type_name(record) + ")";
  }

 private:
  bool always_taken(py::handle obj) const {
    PyObject *o = obj.ptr();
    if (o == Py_None || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o) ||
        PyUnicode_CheckExact(o) || PyBytes_CheckExact(o))
      return true;
    // A tensor is stored with its attributes, which may hold anything.
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(o));
    if (type != tensor_.ptr() && type != parameter_.ptr()) return false;
    py::object attrs = obj.attr("__dict__");
    return PyDict_Check(attrs.ptr()) && PyDict_GET_SIZE(attrs.ptr()) == 0;
  }

  bool fine(py::handle obj) const {
    return always_taken(obj) || weights_only_readable(torch_, obj);
  }

  std::optional<std::string> search(py::handle obj) {
    PyObject *o = obj.ptr();
    const bool dict = PyDict_Check(o), list = PyList_Check(o), tuple = PyTuple_Check(o);
    if (!dict && !list && !tuple) {
      if (fine(obj)) return std::nullopt;
      return " (" + py_type_name(obj) + ")";
    }
    // Pickling writes a tuple after its items; one reached again from inside
    // itself comes out in a form the loader refuses.
    if (tuple && open_tuples_.count(o)) return " (" + py_type_name(obj) + ")";
    // Seen before: pickling refers back to it, and nothing in it was refused.
    if (!seen_.emplace(o, py::reinterpret_borrow<py::object>(obj)).second) return std::nullopt;
    if (Py_EnterRecursiveCall(" while locating an unreadable checkpoint entry"))
      throw py::error_already_set();
    struct Leave {
      ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    std::optional<std::string> where;
    if (dict) {
      py::object pairs = PyDict_CheckExact(o)
                             ? py::reinterpret_borrow<py::dict>(obj).attr("items")()
                             : obj.attr("items")();
      for (py::handle pair : pairs) {
        py::object key = pair[py::int_(0)];
        if (!fine(key)) return "[key " + cvs::repr(key) + "] (" + py_type_name(key) + ")";
        if ((where = search(pair[py::int_(1)]))) return "[" + cvs::repr(key) + "]" + *where;
      }
    } else {
      if (tuple) open_tuples_.insert(o);
      Py_ssize_t i = 0;
      for (py::handle item : obj) {
        if ((where = search(item))) break;
        ++i;
      }
      if (tuple) open_tuples_.erase(o);
      if (where) return "[" + std::to_string(i) + "]" + *where;
    }
    // Every item is taken: the container's own type may not be.
    PyTypeObject *type = Py_TYPE(o);
    const bool plain = type == &PyDict_Type || type == &PyList_Type || type == &PyTuple_Type ||
                       reinterpret_cast<PyObject *>(type) == ordered_dict_.ptr();
    if (!plain && !weights_only_readable(torch_, obj)) return " (" + py_type_name(obj) + ")";
    return std::nullopt;
  }

  py::handle torch_;
  py::object tensor_, parameter_, ordered_dict_;
  std::unordered_map<PyObject *, py::object> seen_;  // holds each, so no address is reused
  std::unordered_set<PyObject *> open_tuples_;
};

std::string unreadable_entry(py::handle torch, py::handle obj) {
  return UnreadableFinder(torch).find(obj);
}

// The configuration goes whole into every checkpoint: a value no checkpoint can
// hold would only show at the first save, after an epoch's work.
void check_storable_config(py::handle config) {
  py::object torch = M("torch");
  py::object plain = plain_record(config);
  if (weights_only_readable(torch, plain)) return;
  // A configuration library's own mapping (an OmegaConf DictConfig) converts in one call.
  const bool library = !PyDict_Check(config.ptr());
  type_error("config" + unreadable_entry(torch, plain) +
             " cannot be stored: the configuration is stored in every checkpoint, so it must be "
             "plain data (numbers, strings, booleans, None, lists and dictionaries)" +
             (library ? "; convert a configuration library's object first, e.g. "
                        "OmegaConf.to_container(cfg, resolve=True)"
                      : ""));
}

// The class's own _init_experiment, whose model summary reads the data section
// (held for the module's life).
PyObject *g_own_init_experiment = nullptr;

// What the model summary reads; a known model kind needs them.
py::object summary_data(py::handle config) {
  return required_setting(config, "data", "config",
                          "the model summary reads batch_size from it (8 when the section has none)");
}
py::object summary_num_feats(py::handle data) {
  return required_setting(data, "num_feats", "config['data']",
                          "the model summary runs the speech model on dummy frames of this many "
                          "features");
}

// Settings are refused before construction does anything (device line, folders,
// summary): of the wrong kind, or missing where construction would read them.
void check_settings(py::handle self, py::handle model, py::handle config) {
  require_mapping(config, "config");
  check_setting(config, "data", "config", SettingKind::Mapping);
  py::object training = training_section(config);
  check_section(training, "config['training']", {{"use_wandb", Need::Flag}});
  if (truthy(cfg_get(training, "use_wandb", py::bool_(false)))) resume_run_id(training);
  check_storable_config(config);
  const bool lm = py::isinstance(model, M("DecoderOnlyTransformer"));
  const bool asr = !lm && py::isinstance(model, M("EncoderDecoderTransformer"));
  if (auto data = lookup(config, "data")) {
    if (lm || asr) {
      // The summary's dummy inputs have this many rows.
      if (auto b = lookup(*data, "batch_size")) integer_setting(*b, "config['data']['batch_size']", 1);
    }
    if (asr) {
      if (auto f = lookup(*data, "num_feats")) integer_setting(*f, "config['data']['num_feats']", 1);
    }
  }
  // An overriding _init_experiment may make no summary, and so need no data.
  if ((lm || asr) && resolves_to(self, "_init_experiment", py::handle(g_own_init_experiment))) {
    py::object data = summary_data(config);
    if (asr) summary_num_feats(data);
  }
}

void init(py::object self, py::object model, py::object tokenizer, py::object config,
          py::object run_name, py::object config_file, py::object device) {
  check_settings(self, model, config);
  if (device.is_none()) {
    bool cuda = truthy(M("torch").attr("cuda").attr("is_available")());
    device = py::str(cuda ? "cuda" : "cpu");
  } else if (!py::isinstance<py::str>(device)) {
    type_error("device must be a device string such as 'cpu' or 'cuda', or None, got " +
               py_type_name(device));
  }
  print("Using device: " + str(device));

  self.attr("device") = device;
  self.attr("model") = model.attr("to")(device);
  self.attr("tokenizer") = tokenizer;
  self.attr("config") = config;
  self.attr("optimizer") = py::none();
  self.attr("scheduler") = py::none();
  self.attr("scaler") =
      M("torch").attr("amp").attr("GradScaler")(py::arg("device") = self.attr("device"));
  self.attr("use_wandb") = cfg_get(training_section(config), "use_wandb", py::bool_(false));

  std::vector<py::object> paths =
      unpack(self.attr("_init_experiment")(run_name, config_file), 6);
  const char *names[] = {"expt_root",  "checkpoint_dir",  "attn_dir",
                         "text_dir",   "best_model_path", "last_model_path"};
  for (size_t i = 0; i < 6; ++i) self.attr(names[i]) = paths[i];

  // Saves interrupted by a killed process leave their temporary files behind;
  // nothing else ever removes them.
  for (size_t i : {0, 1, 2, 3}) {
    PyObject *fs = PyOS_FSPath(paths[i].ptr());
    if (!fs) {
      clear_only(PyExc_TypeError);  // an overriding _init_experiment may return other values
      continue;
    }
    remove_temp_files(fs_bytes(steal(fs)), /*recursive=*/i == 1);
  }

  self.attr("current_epoch") = py::int_(0);
  self.attr("best_metric") = py::float_(std::numeric_limits<double>::infinity());
  self.attr("training_history") = py::list();
}

// The summary tool's error with what the summary ran: torchinfo's own text
// ("Failed to run torchinfo. See above stack traces...") names neither the cause
// nor the dummy inputs.
[[noreturn]] void summary_failed(const py::error_already_set &e, const std::string &inputs,
                                 bool speech) {
  std::string msg = error_text(e);
  py::object cause = e.value().attr("__cause__");
  if (cause.is_none()) cause = e.value().attr("__context__");
  if (!cause.is_none()) {
    std::string cause_text = str(cause);
    msg += "\nCaused by " + py_type_name(cause) + (cause_text.empty() ? "" : ": " + cause_text);
  }
  msg += "\nThe model summary written to model_arch.txt runs the model once on dummy inputs of " +
         inputs + ".";
  if (speech)
    msg += " A speech model's max_len must cover the 1000 dummy frames after time reduction.";
  raise_with_text(e, msg);
}

// The summary tool's text for the two known model kinds.
py::str model_summary(py::handle self) {
  py::object model = self.attr("model");
  py::object torch = M("torch");
  py::object result;
  std::string inputs;
  bool speech = false;
  auto run = [&](const std::function<py::object()> &call) {
    try {
      result = call();
    } catch (py::error_already_set &e) {
      if (!is_ordinary(e)) throw;
      raise_wrapped_interrupt(e);  // torchinfo wraps a MemoryError of the forward pass
      summary_failed(e, inputs, speech);
    }
  };
  // The summary tool is given the trainer's device: left to itself it moves
  // the model to a GPU whenever one is available.
  // Counts of the configuration go in as plain ints (torch takes no 2.0 for a size).
  if (py::isinstance(model, M("DecoderOnlyTransformer"))) {
    py::object data = summary_data(self.attr("config"));
    py::object batch_size = plain_count(cfg_get(data, "batch_size", py::int_(8)));
    py::object max_len = model.attr("max_len");
    py::list input_size;
    input_size.append(py::make_tuple(batch_size, max_len));
    input_size.append(py::make_tuple(batch_size));
    py::list dtypes;
    dtypes.append(torch.attr("int64"));
    dtypes.append(torch.attr("int64"));
    inputs = "shapes " + str(py::object(input_size[0])) + " and " + str(py::object(input_size[1])) +
             " (int64 token ids and lengths)";
    run([&] {
      return M("summary")(model, py::arg("input_size") = input_size, py::arg("dtypes") = dtypes,
                          py::arg("device") = self.attr("device"));
    });
  } else if (py::isinstance(model, M("EncoderDecoderTransformer"))) {
    py::object data = summary_data(self.attr("config"));
    py::object batch_size = plain_count(cfg_get(data, "batch_size", py::int_(8)));
    const int frames = 1000;
    py::object num_feats = plain_count(summary_num_feats(data));
    py::object device = self.attr("device");
    py::object feats = torch.attr("randn")(batch_size, frames, num_feats).attr("to")(device);
    py::object targets = torch.attr("randint")(0, model.attr("num_classes"),
                                               py::make_tuple(batch_size, frames / 10))
                             .attr("to")(device);
    py::object feat_lengths =
        torch.attr("randint")(frames / 2, frames, py::make_tuple(batch_size)).attr("to")(device);
    py::object target_lengths =
        torch.attr("randint")(frames / 20, frames / 10, py::make_tuple(batch_size))
            .attr("to")(device);
    py::list input_data;
    input_data.append(feats);
    input_data.append(targets);
    input_data.append(feat_lengths);
    input_data.append(target_lengths);
    py::list dtypes;
    dtypes.append(torch.attr("float32"));
    for (int i = 0; i < 3; ++i) dtypes.append(torch.attr("int64"));
    speech = true;
    inputs = "shapes " + str(py::make_tuple(batch_size, frames, num_feats)) + ", " +
             str(py::make_tuple(batch_size, frames / 10)) + ", " + str(py::make_tuple(batch_size)) +
             " and " + str(py::make_tuple(batch_size)) +
             " (float32 frames, int64 target ids, frame lengths and target lengths)";
    run([&] {
      return M("summary")(model, py::arg("input_data") = input_data, py::arg("dtypes") = dtypes,
                          py::arg("device") = self.attr("device"));
    });
  } else {
    raise(PyExc_NotImplementedError, "Model architecture summary not implemented");
  }
  return py::str(result);
}

// Replaces `target` only with a complete file: `write` fills the temporary
// file whose path it is given (Python text).
void write_replacing(py::handle target, const std::function<void(py::str)> &write) {
  atomic_write(fs_bytes(target), [&](const std::string &tmp) { write(fs_str(tmp)); });
}

py::tuple init_experiment(py::object self, py::object run_name, py::object config_file) {
  // Refused before anything is created: the run folder must stay inside expts/.
  confined_name(run_name, "run_name", "expts/");

  py::object os = M("os");
  py::object Path = M("Path");
  py::object expt_root = join(join(Path(os.attr("getcwd")()), py::str("expts")), run_name);
  expt_root.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);

  // Both files are replaced only once complete, so another run of the same name
  // never reads half a file. Copying the run's own config.yaml works the same way.
  write_replacing(join(expt_root, py::str("config.yaml")),
                  [&](py::str tmp) { M("shutil").attr("copy2")(config_file, tmp); });
  // Written in the platform's default encoding, as open() does; a close error (a
  // full disk) is the construction's error.
  py::str summary_text = model_summary(self);
  write_replacing(join(expt_root, py::str("model_arch.txt")), [&](py::str tmp) {
    with_context(builtin("open")(tmp, "w"),
                 [&](py::object file) { file.attr("write")(summary_text); });
  });

  py::object checkpoint_dir = join(expt_root, py::str("checkpoints"));
  py::object attn_dir = join(expt_root, py::str("attn"));
  py::object text_dir = join(expt_root, py::str("text"));
  for (py::object dir : {checkpoint_dir, attn_dir, text_dir})
    dir.attr("mkdir")(py::arg("exist_ok") = true);
  py::object best_model_path = join(checkpoint_dir, py::str(kBestCheckpoint));
  py::object last_model_path = join(checkpoint_dir, py::str("checkpoint-last-epoch-model.pth"));

  if (truthy(self.attr("use_wandb"))) {
    py::object config = self.attr("config");
    py::object training = training_section(config);
    py::object run_id = resume_run_id(training);
    py::object project = cfg_get(training, "wandb_project", py::str("default-project"));
    py::object wandb = M("wandb");
    if (!run_id.is_none()) {
      self.attr("wandb_run") = wandb.attr("init")(py::arg("project") = project,
                                                  py::arg("id") = run_id,
                                                  py::arg("resume") = "must",
                                                  py::arg("config") = config);
    } else {
      self.attr("wandb_run") = wandb.attr("init")(
          py::arg("project") = project, py::arg("config") = config, py::arg("name") = run_name);
    }
  }

  return py::make_tuple(expt_root, checkpoint_dir, attn_dir, text_dir, best_model_path,
                        last_model_path);
}

void cleanup(py::object self) {
  if (truthy(self.attr("use_wandb")) && truthy(self.attr("wandb_run")))
    M("wandb").attr("finish")();
}

// ---------------------------------------------------------------------------
// Metric logging
// ---------------------------------------------------------------------------

py::object current_lr(py::handle self) {
  return self.attr("optimizer").attr("param_groups")[py::int_(0)][py::str("lr")];
}

py::object plain_name(py::handle name) {
  return PyUnicode_CheckExact(name.ptr()) ? py::reinterpret_borrow<py::object>(name)
                                          : py::object(py::str(name));
}

// The whole report must be printable before anything is recorded, so a bad
// argument leaves history, tracking and console untouched. Returns the
// metrics with plain names and numbers: a split that already holds only plain
// data is the caller's own mapping, any other is a new dictionary.
py::dict check_metrics(py::handle metrics, py::handle step) {
  if (!PyIndex_Check(step.ptr()))
    type_error("step must be an integer (the epoch number), got " + py_type_name(step));
  if (!is_mapping(metrics))
    type_error("metrics must be a dictionary from split name to a dictionary of metric values, "
               "got " + py_type_name(metrics));
  py::dict checked;
  for (py::handle split : metrics) {
    if (!py::isinstance<py::str>(split))
      type_error("metrics split names must be strings, got " + cvs::repr(split));
    std::string name = utf8(split);
    if (name == "epoch" || name == "lr")
      value_error("metrics split name " + cvs::repr(split) +
                  " is reserved: the history entry keeps its own '" + name + "' field there");
    py::object values = metrics[split];
    if (!is_mapping(values))
      type_error("metrics[" + cvs::repr(split) + "] must be a dictionary of metric values, got " +
                 py_type_name(values));
    py::dict plain;
    bool changed = !PyDict_CheckExact(values.ptr());
    for (py::handle key : values) {
      if (!py::isinstance<py::str>(key))
        type_error("metric names in metrics[" + cvs::repr(split) + "] must be strings, got " +
                   cvs::repr(key));
      py::object value = values[key];
      // Kept as a plain number of the same value: NumPy scalars and one-element
      // tensors format like numbers, but kept in the history they make every
      // later checkpoint unreadable in weights-only mode.
      py::object number;
      try {
        format(value, ".4f");
        number = plain_number(value);
      } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
      }
      if (!number || !(PyFloat_CheckExact(number.ptr()) || PyLong_CheckExact(number.ptr()) ||
                       PyBool_Check(number.ptr())))
        type_error("metrics[" + cvs::repr(split) + "][" + cvs::repr(key) +
                   "] must be a real number, got " + py_type_name(value));
      py::object name = plain_name(key);
      changed = changed || !number.is(value) || !name.is(key);
      plain[name] = number;
    }
    checked[plain_name(split)] = changed ? py::object(plain) : values;
  }
  return checked;
}

void log_metrics(py::object self, py::object given, py::object step) {
  py::object metrics = check_metrics(given, step);

  // 1. History entry: epoch, the splits in the caller's order, then lr.
  py::dict entry;
  entry["epoch"] = step;
  for (py::handle split : metrics) entry[split] = metrics[split];
  entry["lr"] = current_lr(self);
  self.attr("training_history").attr("append")(entry);

  // 2. One tracking record per call.
  if (truthy(self.attr("use_wandb"))) {
    py::dict record;
    for (py::handle split : metrics) {
      py::object values = metrics[split];
      for (py::handle key : values)
        record[py::str(str(split) + "/" + str(key))] = values[key];
    }
    record["learning_rate"] = current_lr(self);
    M("wandb").attr("log")(record, py::arg("step") = step);
  }

  // 3. Console tree report.
  py::object sorted = builtin("sorted");
  print("\n📊 Metrics (Epoch " + str(step) + "):");
  py::list splits = sorted(metrics);
  const size_t n = py::len(splits);
  for (size_t i = 0; i < n; ++i) {
    py::object split = splits[i];
    const bool last_split = i + 1 == n;
    print(std::string(last_split ? "└──" : "├──") + " " + str(split.attr("upper")()) + ":");
    py::object values = metrics[split];
    py::list keys = sorted(values);
    const size_t m = py::len(keys);
    for (size_t k = 0; k < m; ++k) {
      const bool last_metric = k + 1 == m;
      const char *prefix = last_split ? (last_metric ? "    └──" : "    ├──")
                                      : (last_metric ? "│   └──" : "│   ├──");
      py::object key = keys[k];
      print(std::string(prefix) + " " + str(key) + ": " + format(py::object(values[key]), ".4f"));
    }
  }
  print("└── TRAINING:");
  // A one-element tensor rate with a dimension has no format of its own.
  print("    └── learning_rate: " + format(plain_number(current_lr(self)), ".6f"));
}

// ---------------------------------------------------------------------------
// Attention heat maps and generated-text files
// ---------------------------------------------------------------------------

void save_attention_plot(py::object self, py::object attn_weights, py::object epoch,
                         py::object attn_type) {
  if (!PyIndex_Check(epoch.ptr()))
    type_error("epoch must be an integer, got " + py_type_name(epoch));
  // Checked before drawing: the name must not leave the attn folder.
  check_name_part(str(attn_type), "attn_type");
  check_name_part(str(epoch), "epoch");

  if (py::isinstance(attn_weights, M("torch").attr("Tensor")))
    attn_weights = attn_weights.attr("cpu")().attr("detach")().attr("numpy")();

  py::object plt = M("plt");
  py::object fig = plt.attr("figure")(py::arg("figsize") = py::make_tuple(10, 8));
  py::object plot_path;
  try {
    py::object ax = M("sns").attr("heatmap")(attn_weights, py::arg("cmap") = "viridis",
                                             py::arg("cbar") = true);
    ax.attr("set_title")("Attention Weights - Epoch " + str(epoch));
    ax.attr("set_xlabel")("Source Sequence");
    ax.attr("set_ylabel")("Target Sequence");
    // Joined as Python text, so a name that is not UTF-8 keeps its bytes.
    py::str file_name = py::str(attn_type) + py::str("_attention_epoch") + py::str(epoch) +
                        py::str(".png");
    plot_path = join(self.attr("attn_dir"), file_name);
    // Through a temporary file (whose name does not end in .png, hence the
    // format), so a failed save never leaves a truncated image in its place.
    write_replacing(plot_path,
                    [&](py::str tmp) { fig.attr("savefig")(tmp, py::arg("format") = "png"); });
  } catch (...) {
    // The figure never outlives the call, also when drawing or saving fails.
    cleanup_after_error([&] { plt.attr("close")(fig); }, "closing an attention figure");
    throw;
  }
  plt.attr("close")(fig);

  if (truthy(self.attr("use_wandb"))) {
    py::object wandb = M("wandb");
    py::dict record;
    record[py::str(str(attn_type) + "_attention")] = wandb.attr("Image")(py::str(plot_path));
    wandb.attr("log")(record, py::arg("step") = epoch);
  }
}

void save_generated_text(py::object self, py::object text, py::object suffix) {
  if (!py::isinstance<py::str>(suffix))
    type_error("suffix must be a string, got " + py_type_name(suffix));
  check_name_part(utf8(suffix), "suffix");
  py::object text_path = join(self.attr("text_dir"), py::str("text_") + suffix + py::str(".json"));
  // Serialised in full first, then swapped in whole.
  write_json_atomic(M("json"), text, fs_bytes(text_path), 4);
  if (truthy(self.attr("use_wandb"))) M("wandb").attr("save")(text_path);
}

// ---------------------------------------------------------------------------
// Checkpoints
// ---------------------------------------------------------------------------

// Whether `path` lies strictly below `folder`; both are normalised text.
bool lies_below(const std::string &path, const std::string &folder) {
  const std::string prefix = folder.empty() || folder.back() != '/' ? folder + "/" : folder;
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

// The file a save writes: `filename`, a relative name joined to checkpoint_dir
// or an absolute one, as load_checkpoint reads it (the system resolves it, so
// one name means one file for both). Its folder must really lie inside
// checkpoint_dir, links and ".." resolved as the system does: a link inside
// the folder may lead anywhere, a ".." out of a linked sub-folder too.
// checkpoint_dir may itself be a link. The name must be a file's, and not of
// the temporary form that the next trainer of the run removes.
py::object save_path(py::handle self, py::handle filename) {
  py::str text = name_text(filename, "filename");
  const std::string name = utf8(text);
  const bool absolute = !name.empty() && name[0] == '/';
  auto refuse = [&](const std::string &needs) {
    value_error("filename must be " + needs + ", got " + cvs::repr(text));
  };
  const char *relative = "a relative path inside checkpoint_dir";
  if (name.find('\0') != std::string::npos) refuse(std::string(relative) + " (no NUL characters)");
  if (name.empty()) refuse(std::string(relative) + " (not empty)");
  const std::string last = name.substr(name.rfind('/') + 1);  // npos + 1 == 0
  if (last.empty() || last == "." || last == "..")
    refuse("the name of a file, not of a folder (no trailing '/', no last component '.' or '..')");
  if (is_temp_name(last))
    refuse("a name that is not of the form '.' + name + '.' + 16 hex digits + '.tmp', which the "
           "next trainer of the run takes for a leftover temporary file and removes");

  py::object os_path = M("os").attr("path");
  py::object folder =
      os_path.attr("abspath")(name_text(self.attr("checkpoint_dir"), "checkpoint_dir"));
  py::object target = absolute ? py::object(text) : os_path.attr("join")(folder, text);
  const std::string dir = utf8(folder);
  if (utf8(os_path.attr("normpath")(target)) == dir)
    refuse("a file inside checkpoint_dir, not the folder itself");
  const std::string real_dir = utf8(os_path.attr("realpath")(folder));
  const std::string real_parent = utf8(os_path.attr("realpath")(os_path.attr("dirname")(target)));
  if (real_parent == real_dir || lies_below(real_parent, real_dir)) {
    // Found now, not after the whole record has been written beside it.
    if (truthy(os_path.attr("isdir")(target)))
      refuse("the name of a file, not of a folder (" + cvs::repr(text) + " is an existing folder)");
    return target;
  }
  refuse(std::string(relative) + " or an absolute path inside it (" + dir +
         "), its folder lying there once links and '..' are resolved (that folder is " +
         real_parent + ")");
  return target;  // not reached
}

// Loading reads any file, as the weights-only loader makes that safe.
py::object load_path(py::handle self, py::handle filename) {
  name_text(filename, "filename");
  return join(self.attr("checkpoint_dir"), filename);
}

// Whether torch.load can map the file at `path` (mmap=True): it maps only paths
// that are valid UTF-8.
bool mappable(py::handle path) {
  const std::string bytes = fs_bytes(path);
  PyObject *decoded =
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
  Py_XDECREF(decoded);
  clear_only(PyExc_UnicodeDecodeError);
  return decoded != nullptr;
}

// The written file must load in weights-only mode, as load_checkpoint reads it.
// mmap keeps the check cheap where the path allows it: tensor data is mapped,
// not read. Only the loader's refusal of a value is the record's fault; any
// other failure (I/O, memory) is raised as it is.
void check_readable(py::handle torch, py::handle checkpoint, py::handle tmp_path,
                    py::handle filename) {
  try {
    torch.attr("load")(tmp_path, py::arg("map_location") = "cpu", py::arg("weights_only") = true,
                       py::arg("mmap") = mappable(tmp_path));
  } catch (py::error_already_set &e) {
    if (!e.matches(py::module_::import("pickle").attr("UnpicklingError").ptr())) throw;
    std::string where = unreadable_entry(torch, checkpoint);
    if (where.rfind(" (", 0) == 0) throw;  // no value to blame: a damaged file
    raise_in_handler(PyExc_TypeError,
                     "save_checkpoint(" + cvs::repr(filename) + "): the entry " + where +
                         " cannot be read back by torch.load(weights_only=True), so nothing was "
                         "written and the previous file is kept; store plain data (numbers, "
                         "strings, lists, dicts) or tensors there",
                     e);
  }
}

// torch's zip writer reports a failed write without the file or the cause:
// "[enforce fail at inline_container.cc:672] . unexpected pos 576 vs 534",
// "... PytorchStreamWriter failed writing file data/0: file write failed", or,
// when its stream cannot flush, "basic_ios::clear: iostream error".
bool writer_failure(const py::error_already_set &e) {
  if (!e.matches(PyExc_RuntimeError)) return false;
  const std::string text = error_text(e);
  return text.find("[enforce fail at inline_container.cc:") != std::string::npos ||
         text.find("PytorchStreamWriter failed") != std::string::npos ||
         text.rfind("basic_ios::clear", 0) == 0;
}

// Whether the file at `path` has grown to this process's file-size limit, at
// which writes fail (EFBIG); sets `limit` to it.
bool at_file_size_limit(const std::string &path, unsigned long long &limit) {
  struct rlimit rl;
  struct stat st;
  if (::getrlimit(RLIMIT_FSIZE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
      ::stat(path.c_str(), &st) != 0)
    return false;
  limit = rl.rlim_cur;
  return static_cast<unsigned long long>(st.st_size) >= limit;
}

// Whether the file system holding `path` reports no free space left.
bool no_free_space(const std::string &path) {
  bool full = false;
  catch_ordinary(
      [&] {
        py::object st = M("os").attr("statvfs")(fs_str(path));
        full = as_index(st.attr("f_bavail")) == 0;
      },
      [](const std::string &) {});
  return full;
}

void save_checkpoint(py::object self, py::object filename) {
  py::object path = save_path(self, filename);
  py::dict checkpoint;
  checkpoint["epoch"] = self.attr("current_epoch");
  checkpoint["model_state_dict"] = self.attr("model").attr("state_dict")();
  checkpoint["optimizer_state_dict"] = self.attr("optimizer").attr("state_dict")();
  py::object scheduler = self.attr("scheduler");
  checkpoint["scheduler_state_dict"] =
      truthy(scheduler) ? scheduler.attr("state_dict")() : py::object(py::none());
  checkpoint["scaler_state_dict"] = self.attr("scaler").attr("state_dict")();
  checkpoint["best_metric"] = self.attr("best_metric");
  checkpoint["training_history"] = self.attr("training_history");
  checkpoint["config"] = self.attr("config");
  // A NumPy number from the configuration also reaches the optimizer's and the
  // scheduler's state (a swept learning rate) and the history.
  py::object record = plain_record(checkpoint);

  // A crash mid-write must never cost the previous checkpoint, and neither may
  // a record that load_checkpoint could not read back.
  py::object torch = M("torch");
  atomic_write(fs_bytes(path), [&](const std::string &tmp) {
    py::str tmp_path = fs_str(tmp);
    try {
      torch.attr("save")(record, tmp_path);
    } catch (py::error_already_set &e) {
      // Only the writer's own failures are reworded; a value that cannot be
      // pickled, or an OSError (which names the file and the cause), is raised
      // as it is.
      if (!writer_failure(e)) throw;
      std::string msg = "save_checkpoint(" + cvs::repr(filename) + "): writing " + str(path) +
                        " failed";
      unsigned long long limit = 0;
      if (no_free_space(tmp))
        msg += ": the file system reports no free space, the disk may be full";
      else if (at_file_size_limit(tmp, limit))
        msg += ": the file reached the file-size limit of this process (RLIMIT_FSIZE, " +
               std::to_string(limit) + " bytes)";
      raise_with_text(e, msg + " (" + error_text(e) + ")");
    }
    check_readable(torch, record, tmp_path, filename);
  });

  if (truthy(self.attr("use_wandb"))) M("wandb").attr("save")(py::str(path));
}

// The model must take the state as a whole: strict loading in torch copies
// every fitting tensor before it reports the misfits, which would leave a
// half-loaded model. Same checks and wording as torch, made before any copy.
void check_state_fits(py::handle model, py::handle state) {
  if (!is_mapping(state))
    raise(PyExc_TypeError, "Expected state_dict to be dict-like, got " +
                               str(py::type::handle_of(state)) + ".");
  py::object own = model.attr("state_dict")();
  py::object torch_tensor = M("torch").attr("Tensor");
  std::vector<std::string> missing, unexpected, errors;
  for (py::handle key : own)
    if (!truthy(state.attr("__contains__")(key))) missing.push_back("\"" + str(key) + "\"");
  for (py::handle key : state)
    if (!truthy(own.attr("__contains__")(key))) unexpected.push_back("\"" + str(key) + "\"");
  for (py::handle key : own) {
    if (!truthy(state.attr("__contains__")(key))) continue;
    py::object value = state[key];
    py::object param = own[key];
    if (!py::isinstance(value, torch_tensor)) {
      errors.push_back("While copying the parameter named \"" + str(key) +
                       "\", expected torch.Tensor or Tensor-like object from checkpoint but "
                       "received " + str(py::type::handle_of(value)));
      continue;
    }
    py::object vshape = value.attr("shape"), pshape = param.attr("shape");
    if (!vshape.equal(pshape))
      errors.push_back("size mismatch for " + str(key) + ": copying a param with shape " +
                       str(vshape) + " from checkpoint, the shape in current model is " +
                       str(pshape) + ".");
  }
  auto joined = [](const std::vector<std::string> &items) {
    std::string s;
    for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + items[i];
    return s;
  };
  std::vector<std::string> msgs;
  if (!missing.empty()) msgs.push_back("Missing key(s) in state_dict: " + joined(missing) + ". ");
  if (!unexpected.empty())
    msgs.push_back("Unexpected key(s) in state_dict: " + joined(unexpected) + ". ");
  msgs.insert(msgs.end(), errors.begin(), errors.end());
  if (msgs.empty()) return;
  std::string text = "Error(s) in loading state_dict for " + class_name(model) + ":";
  for (const auto &msg : msgs) text += "\n\t" + msg;
  raise(PyExc_RuntimeError, text);
}

// Whether a figure (a float, NumPy scalar or one-element tensor) is NaN, the
// one value unequal to itself; anything that is no number is not.
bool is_nan(py::handle v) { return truthy(steal(PyObject_RichCompare(v.ptr(), v.ptr(), Py_NE))); }

// Whether a figure is a number strictly between the two infinities.
bool is_finite(py::handle v) {
  const double inf = std::numeric_limits<double>::infinity();
  return compare(v, py::float_(inf), Py_LT) && compare(v, py::float_(-inf), Py_GT);
}

// The best_metric a loaded state resumes with. A run stopped between its two
// end-of-epoch saves leaves the last-epoch checkpoint one epoch behind the best
// one and claiming the weaker figure from before it; so the trainer's own best
// file counts too when it is at least as recent as the loaded state, and the
// better figure wins. Only its scalars are read (tensors go to the meta
// device, no data is read; a figure that is a tensor is read mapped), straight
// from the file: an override of load_checkpoint must not be run for it. A
// missing best file leaves the figure as loaded; one that cannot be read is
// left out, saying so. A loaded figure that is NaN, which no figure beats,
// would keep every later best from being saved: a finite figure of the best
// file replaces it, whatever that file's epoch.
py::object resumed_best_metric(py::handle self, py::handle epoch, py::object claimed) {
  py::object path = best_checkpoint_path(self);
  if (!truthy(M("os").attr("path").attr("exists")(path))) return claimed;
  py::object result = claimed;
  catch_ordinary(
      [&] {
        // A named pipe (or a device) would hold the load until something writes to it.
        if (!truthy(M("os").attr("path").attr("isfile")(path)))
          raise(PyExc_OSError, "not a regular file");
        py::object torch = M("torch");
        py::object record = torch.attr("load")(path, py::arg("map_location") = "meta",
                                               py::arg("weights_only") = true);
        if (!py::isinstance<py::dict>(record))
          type_error("expected a dictionary of checkpoint entries, got " + py_type_name(record));
        if (py::isinstance(record[py::str("best_metric")], torch.attr("Tensor")))
          // A figure kept as a tensor (a validation step may report one): its
          // value is tensor data, which the meta device left unread.
          record = torch.attr("load")(path, py::arg("map_location") = "cpu",
                                      py::arg("weights_only") = true,
                                      py::arg("mmap") = mappable(path));
        py::object best_epoch = record[py::str("epoch")];
        py::object figure = record[py::str("best_metric")];
        if (is_nan(claimed)) {
          if (!is_finite(figure)) return;
          print("Best metric " + str(figure) + " taken from " + str(path) + " (epoch " +
                str(best_epoch) + "), since this checkpoint records " + str(claimed) +
                ", which no figure would beat");
          result = figure;
          return;
        }
        if (!compare(best_epoch, epoch, Py_GE) || !better_metric(figure, claimed)) return;
        print("Best metric " + str(figure) + " taken from " + str(path) + " (epoch " +
              str(best_epoch) + "), which holds a better model than this checkpoint records");
        result = figure;
      },
      [&](const std::string &error) {
        print("Warning: Failed to read the best metric of " + str(path) + ": " + error +
              "; best_metric is the loaded checkpoint's");
      });
  return result;
}

void load_checkpoint(py::object self, py::object filename) {
  py::object path = load_path(self, filename);
  if (!truthy(path.attr("exists")()))
    raise(PyExc_FileNotFoundError, "No checkpoint found at " + str(path));

  py::object checkpoint;
  try {
    checkpoint = M("torch").attr("load")(path, py::arg("map_location") = self.attr("device"),
                                         py::arg("weights_only") = true);
  } catch (py::error_already_set &e) {
    if (!is_ordinary(e)) throw;
    raise_in_handler(PyExc_RuntimeError, "Failed to load checkpoint file: " + error_text(e), e);
  }
  if (!py::isinstance<py::dict>(checkpoint))
    raise(PyExc_RuntimeError,
          "Failed to load checkpoint file: expected a dictionary of checkpoint entries, got " +
              py_type_name(checkpoint));

  std::vector<std::pair<std::string, bool>> load_status;
  auto step = [&](const char *name, const char *warning, const std::function<void()> &body) {
    bool ok = catch_ordinary(body, [&](const std::string &error) { print(warning + error); });
    load_status.emplace_back(name, ok);
  };

  step("model", "Warning: Failed to load model state: ", [&] {
    py::object state = checkpoint[py::str("model_state_dict")];
    py::object model = self.attr("model");
    check_state_fits(model, state);
    model.attr("load_state_dict")(state);
  });
  step("optimizer", "Warning: Failed to load optimizer state: ", [&] {
    self.attr("optimizer").attr("load_state_dict")(checkpoint[py::str("optimizer_state_dict")]);
  });
  if (truthy(checkpoint.attr("get")("scheduler_state_dict")) && truthy(self.attr("scheduler"))) {
    step("scheduler", "Warning: Failed to load scheduler state: ", [&] {
      self.attr("scheduler").attr("load_state_dict")(checkpoint[py::str("scheduler_state_dict")]);
    });
  }
  step("scaler", "Warning: Failed to load scaler state: ", [&] {
    self.attr("scaler").attr("load_state_dict")(checkpoint[py::str("scaler_state_dict")]);
  });
  step("training_state", "Warning: Failed to load training state: ", [&] {
    // All three are read before any is assigned: the state moves as a whole.
    py::object epoch = checkpoint[py::str("epoch")];
    py::object best_metric = checkpoint[py::str("best_metric")];
    py::object history = checkpoint[py::str("training_history")];
    best_metric = resumed_best_metric(self, epoch, best_metric);
    self.attr("current_epoch") = epoch;
    self.attr("best_metric") = best_metric;
    self.attr("training_history") = history;
  });

  std::vector<std::string> successful, failed;
  for (auto &[name, ok] : load_status) (ok ? successful : failed).push_back(name);
  if (successful.empty()) raise(PyExc_RuntimeError, "Failed to load any checkpoint components");

  auto joined = [](const std::vector<std::string> &items) {
    std::string s;
    for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + items[i];
    return s;
  };
  print("Checkpoint loaded from epoch " + str(checkpoint.attr("get")("epoch", "unknown")));
  print("Successfully loaded: " + joined(successful));
  if (!failed.empty()) print("Failed to load: " + joined(failed));
}

}  // namespace

CVS_MODULE(fitcore, m) {
  py::options options;
  options.disable_function_signatures();
  m.doc() = "Trainer core: the abstract base of every trainer.";

  std::string name = py::str(m.attr("__name__"));
  // The library's root package (corvane), for the absolute imports below.
  std::string root = name.substr(0, name.find('.'));

  m.attr("wandb") = py::module_::import("wandb");
  m.attr("json") = py::module_::import("json");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  m.attr("torch") = py::module_::import("torch");
  m.attr("plt") = py::module_::import("matplotlib.pyplot");
  // pyplot loads the renderer's extension with the first figure, mid-training; a Ctrl-C
  // during that import leaves it registered half way, and every later figure in the
  // process fails ("type \"RendererAgg\" is already registered").
  py::module_::import("matplotlib.backends.backend_agg");
  m.attr("sns") = py::module_::import("seaborn");
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("VellTokenizer") =
      py::module_::import((root + ".data.tokenizer").c_str()).attr("VellTokenizer");
  m.attr("paramforge") = py::module_::import((root + ".utils").c_str()).attr("paramforge");
  py::module_ models = py::module_::import((root + ".model").c_str());
  m.attr("DecoderOnlyTransformer") = models.attr("DecoderOnlyTransformer");
  m.attr("EncoderDecoderTransformer") = models.attr("EncoderDecoderTransformer");
  m.attr("os") = py::module_::import("os");
  m.attr("shutil") = py::module_::import("shutil");
  py::module_ abc = py::module_::import("abc");
  m.attr("ABC") = abc.attr("ABC");
  m.attr("abstractmethod") = abc.attr("abstractmethod");
  py::module_ typing = py::module_::import("typing");
  for (const char *t : {"Dict", "Any", "Optional", "Tuple"}) m.attr(t) = typing.attr(t);
  m.attr("summary") = py::module_::import("torchinfo").attr("summary");

  py::object cls = make_class(
      m, "BaseTrainer", m.attr("ABC"),
      "Base trainer class: device, experiment directory, tracking run, metric logging, "
      "attention heat maps, generated-text files and checkpoints.");

  def_method(cls, "__init__", &init, py::arg("self"), py::arg("model"), py::arg("tokenizer"),
             py::arg("config"), py::arg("run_name"), py::arg("config_file"),
             py::arg("device") = py::none(),
             sig_doc("__init__", "self, model, tokenizer, config, run_name, config_file, "
                                 "device=None").c_str());
  make_abstract(cls, {
      {"_train_epoch", "self, dataloader", "Train for one epoch.",
       "Tuple[Dict[str, float], Dict[str, torch.Tensor]]"},
      {"_validate_epoch", "self, dataloader", "Validate for one epoch.", ""},
      {"train", "self, train_dataloader, val_dataloader", "Full training loop.", ""},
      {"evaluate", "self, dataloader", "Evaluation loop.", ""},
  });
  def_method(cls, "_init_experiment", &init_experiment, py::arg("self"), py::arg("run_name"),
             py::arg("config_file"),
             sig_doc("_init_experiment", "self, run_name, config_file",
                     "Initialize experiment directories and save initial files.").c_str());
  g_own_init_experiment = own_function(cls, "_init_experiment").release().ptr();
  def_method(cls, "_log_metrics", &log_metrics, py::arg("self"), py::arg("metrics"),
             py::arg("step"),
             sig_doc("_log_metrics", "self, metrics, step", "Generic metric logging method.")
                 .c_str());
  def_method(cls, "_save_attention_plot", &save_attention_plot, py::arg("self"),
             py::arg("attn_weights"), py::arg("epoch"), py::arg("attn_type") = "self",
             sig_doc("_save_attention_plot", "self, attn_weights, epoch, attn_type='self'",
                     "Save attention weights visualization.").c_str());
  def_method(cls, "_save_generated_text", &save_generated_text, py::arg("self"), py::arg("text"),
             py::arg("suffix"),
             sig_doc("_save_generated_text", "self, text, suffix",
                     "Save generated text to JSON file.").c_str());
  def_method(cls, "save_checkpoint", &save_checkpoint, py::arg("self"), py::arg("filename"),
             sig_doc("save_checkpoint", "self, filename",
                     "Save a checkpoint of the model and training state.").c_str());
  def_method(cls, "load_checkpoint", &load_checkpoint, py::arg("self"), py::arg("filename"),
             sig_doc("load_checkpoint", "self, filename",
                     "Load a checkpoint.\n\n"
                     "Attempts to load each component of the checkpoint separately,\n"
                     "continuing even if some components fail to load.").c_str());
  def_method(cls, "cleanup", &cleanup, py::arg("self"),
             sig_doc("cleanup", "self", "Cleanup resources.").c_str());
}
