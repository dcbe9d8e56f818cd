// Language-model trainer: training and validation epochs (float16 autocast,
// gradient scaler, gradient accumulation), generation from prompts drawn out
// of a dataset, test evaluation with three decoding presets, and the epoch
// loop with its files and checkpoints.
//
// Every step calls the trainer's own methods and attributes through the
// instance, so subclasses and patched attributes take effect. The batch loop
// keeps the Python work to the calls a user's own loop would make (model,
// criterion, scaler, optimizer, scheduler, progress bar); the rest is ATen.
#include "support/settings.h"
#include "support/torchhelp.h"

#include <c10/core/InferenceMode.h>

#include <cmath>
#include <optional>
#include <string>

namespace {
using namespace cvs;

constexpr const char *kModule = "corvane.trainers.textfit";

// The class object, for super() in the constructor; the module keeps it alive.
PyObject *g_trainer_class = nullptr;
// The class's own _train_epoch (held for the module's life), which train checks
// the accumulation setting for.
PyObject *g_own_train_epoch = nullptr;

py::object mod(const char *name) { return modattr(kModule, name); }

// A pair a callee returns (a model result, a sampled prompt set, ...).
std::pair<py::object, py::object> two(py::handle obj) {
  if (PyTuple_CheckExact(obj.ptr()) && PyTuple_GET_SIZE(obj.ptr()) == 2)
    return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(obj.ptr(), 0)),
            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(obj.ptr(), 1))};
  auto items = unpack(obj, 2);
  return {items[0], items[1]};
}

std::vector<py::object> three(py::handle obj) {
  if (PyTuple_CheckExact(obj.ptr()) && PyTuple_GET_SIZE(obj.ptr()) == 3)
    return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(obj.ptr(), 0)),
            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(obj.ptr(), 1)),
            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(obj.ptr(), 2))};
  return unpack(obj, 3);
}

// ---------------------------------------------------------------------------
// Shared batch handling of the epochs
// ---------------------------------------------------------------------------

// Logits (B, T, V) -> (B*T, V) and targets (B, T) -> (B*T).
py::object flat_logits(const py::object &logits) {
  if (is_tensor(logits)) {
    at::Tensor t = to_tensor(logits);
    return wrap(t.reshape({-1, t.size(-1)}));
  }
  return logits.attr("reshape")(-1, logits.attr("size")(-1));
}

py::object flat_targets(const py::object &targets) {
  if (is_tensor(targets)) return wrap(to_tensor(targets).reshape({-1}));
  return targets.attr("reshape")(-1);
}

// sum(lengths) read to the host. The sum of the loader's own tensor, before
// it moves to the device: the same value, without a device sync.
double token_count(const py::object &lengths) {
  if (is_tensor(lengths)) {
    at::Scalar s = to_tensor(lengths).sum().item();
    return s.isIntegral(false) ? static_cast<double>(s.toLong()) : s.toDouble();
  }
  return py::float_(lengths.attr("sum")().attr("item")()).cast<double>();
}

double loss_value(const py::object &loss) {
  if (is_tensor(loss)) return to_tensor(loss).item<double>();
  return py::float_(loss.attr("item")()).cast<double>();
}

py::object new_bar(py::handle dataloader, const char *desc) {
  return mod("tqdm")(py::arg("total") = py::len(dataloader), py::arg("dynamic_ncols") = true,
                     py::arg("leave") = false, py::arg("position") = 0, py::arg("desc") = desc);
}

// Runs `body` with the epoch's progress bar, closed on every path, so a
// failed epoch's bar does not linger over the next output.
template <class Body>
py::tuple with_bar(py::handle dataloader, const char *desc, Body body) {
  py::object bar = new_bar(dataloader, desc);
  py::tuple result;
  try {
    result = body(bar);
  } catch (...) {
    cleanup_after_error([&] { bar.attr("close")(); }, "LMTrainer progress bar");
    throw;
  }
  bar.attr("close")();
  return result;
}

std::string fixed4(double v) { return format(py::float_(v), ".4f"); }

// The four epoch figures from the running sums (token-weighted averages).
py::dict epoch_metrics(py::handle dataloader, double running_ce_loss, double total_tokens) {
  if (total_tokens == 0) raise(PyExc_ZeroDivisionError, "float division by zero");
  const double avg_ce_loss = running_ce_loss / total_tokens;
  py::object chars_per_token = dataloader.attr("dataset").attr("get_avg_chars_per_token")();
  py::float_ avg(avg_ce_loss);
  const double avg_char =
      py::float_(steal(PyNumber_TrueDivide(avg.ptr(), chars_per_token.ptr()))).cast<double>();
  py::dict metrics;
  metrics["ce_loss_token"] = avg;
  metrics["ce_loss_char"] = py::float_(avg_char);
  metrics["perplexity_token"] = py::float_(exp_in_default_dtype(avg_ce_loss));
  metrics["perplexity_char"] = py::float_(exp_in_default_dtype(avg_char));
  return metrics;
}

py::object plateau_class() {
  return mod("torch").attr("optim").attr("lr_scheduler").attr("ReduceLROnPlateau");
}

// ---------------------------------------------------------------------------
// Training and validation epochs
// ---------------------------------------------------------------------------

py::tuple train_epoch(py::object self, py::object dataloader) {
  // Zero would divide by zero and a float or bool would silently change the
  // schedule of optimizer steps.
  const int64_t G = accumulation_setting(self.attr("config"));
  const std::string cycle = "/" + std::to_string(G);
  py::object torch = mod("torch");
  py::object plateau = plateau_class();
  py::object empty_cache = torch.attr("cuda").attr("empty_cache");
  py::object float16 = torch.attr("float16");
  py::object device = self.attr("device");
  const std::optional<at::Device> target = parse_device(device);
  const std::optional<at::DeviceType> ac_type = autocast_type(device);

  self.attr("model").attr("train")();
  const Py_ssize_t num_batches = py::len(dataloader);
  return with_bar(dataloader, "[Training LM]", [&](py::object bar) {
    double running_ce_loss = 0.0, total_tokens = 0;
    self.attr("optimizer").attr("zero_grad")();

    py::object attn_weights = py::none();
    py::object raw_loss;
    int64_t i = 0;
    for (py::handle batch : dataloader) {
      double batch_tokens;
      {
        auto items = three(batch);
        py::object shifted = to_device(items[0], device, target);
        py::object golden = to_device(items[1], device, target);
        py::object lengths = to_device(items[2], device, target);
        batch_tokens = token_count(items[2]);
        items.clear();

        py::object raw_preds;
        {
          // Forward pass and loss only; everything after runs at full precision.
          auto forward = [&](py::object) {
            auto out = two(self.attr("model")(shifted, py::arg("target_lengths") = lengths));
            raw_preds = std::move(out.first);
            attn_weights = std::move(out.second);
            raw_loss = self.attr("criterion")(flat_logits(raw_preds), flat_targets(golden));
          };
          if (ac_type) {
            AutocastGuard fast(*ac_type, at::kHalf);
            forward(py::none());
          } else {
            with_context(torch.attr("autocast")(py::arg("device_type") = device, py::arg("dtype") = float16),
                         forward);
          }
        }
        total_tokens += batch_tokens;
        running_ce_loss += loss_value(raw_loss) * batch_tokens;

        py::object loss = is_tensor(raw_loss) ? wrap(to_tensor(raw_loss) / G)
                                              : steal(PyNumber_TrueDivide(raw_loss.ptr(), py::int_(G).ptr()));
        py::object scaled = self.attr("scaler").attr("scale")(loss);
        if (is_tensor(scaled))
          backward(to_tensor(scaled));
        else
          scaled.attr("backward")();
      }  // the batch, its logits and the divided loss are released here

      if ((i + 1) % G == 0) scaled_optimizer_step(self, plateau, "LMTrainer gradient scaler");

      const double avg_ce_loss = running_ce_loss / total_tokens;
      bar.attr("set_postfix")(py::arg("ce_loss_token") = fixed4(avg_ce_loss),
                                  py::arg("perplexity_token") = fixed4(exp_in_default_dtype(avg_ce_loss)),
                                  py::arg("acc_step") = std::to_string(i % G + 1) + cycle);
      bar.attr("update")();
      empty_cache();
      ++i;
    }

    // A trailing partial cycle still gets its step, with each loss still / G.
    if (num_batches % G != 0) scaled_optimizer_step(self, plateau, "LMTrainer gradient scaler");
    py::dict metrics = epoch_metrics(dataloader, running_ce_loss, total_tokens);
    return py::make_tuple(metrics, attn_weights);
  });
}

py::tuple validate_epoch(py::object self, py::object dataloader) {
  py::object empty_cache = mod("torch").attr("cuda").attr("empty_cache");
  py::object device = self.attr("device");
  const std::optional<at::Device> target = parse_device(device);

  self.attr("model").attr("eval")();
  return with_bar(dataloader, "[Validating LM]", [&](py::object bar) {
    double running_ce_loss = 0.0, total_tokens = 0;

    py::object attn_weights = py::none();
    for (py::handle batch : dataloader) {
      {
        auto items = three(batch);
        py::object shifted = to_device(items[0], device, target);
        py::object golden = to_device(items[1], device, target);
        py::object lengths = to_device(items[2], device, target);
        const double batch_tokens = token_count(items[2]);
        items.clear();

        py::object raw_preds, loss;
        {
          c10::InferenceMode no_autograd;
          auto out = two(self.attr("model")(shifted, py::arg("target_lengths") = lengths));
          raw_preds = std::move(out.first);
          attn_weights = std::move(out.second);
          loss = self.attr("criterion")(flat_logits(raw_preds), flat_targets(golden));
        }
        total_tokens += batch_tokens;
        running_ce_loss += loss_value(loss) * batch_tokens;
      }

      const double avg_ce_loss = running_ce_loss / total_tokens;
      bar.attr("set_postfix")(py::arg("ce_loss_token") = fixed4(avg_ce_loss),
                                  py::arg("perplexity_token") = fixed4(exp_in_default_dtype(avg_ce_loss)));
      bar.attr("update")();
      empty_cache();
    }

    py::dict metrics = epoch_metrics(dataloader, running_ce_loss, total_tokens);
    return py::make_tuple(metrics, attn_weights);
  });
}

// ---------------------------------------------------------------------------
// Generation
// ---------------------------------------------------------------------------

py::dict default_generation_config(py::handle self) {
  py::dict cfg;
  cfg["num_samples"] = 10;
  cfg["prompt_length"] = 20;
  cfg["seed"] = 52817;
  cfg["max_length"] = self.attr("model").attr("max_len");
  cfg["temperature"] = 1.0;
  cfg["beam_width"] = 1;
  cfg["repeat_penalty"] = 1.0;
  cfg["top_k"] = 0;
  cfg["top_p"] = 0.0;
  return cfg;
}

// The ids of a 1-d tensor as a list of Python ints (Tensor.tolist()).
py::object id_list(const py::object &row) {
  if (!is_tensor(row)) return row.attr("tolist")();
  at::Tensor t = to_tensor(row);
  if (t.scalar_type() != at::kLong || t.dim() != 1) return row.attr("tolist")();
  t = t.cpu().contiguous();
  const int64_t n = t.size(0);
  const int64_t *p = t.const_data_ptr<int64_t>();
  py::list out(n);
  for (int64_t k = 0; k < n; ++k) PyList_SET_ITEM(out.ptr(), k, PyLong_FromLongLong(p[k]));
  return out;
}

// row[start:] of a tensor row (or any sliceable).
py::object from(const py::object &row, int64_t start) {
  if (is_tensor(row)) return wrap(to_tensor(row).slice(0, start));
  return row[py::slice(py::int_(start), py::none(), py::none())];
}

const char *const kGenerationConfig = "generation_config";

// The seed of the prompt draw, by the settings' seed rule.
py::object prompt_seed(py::handle cfg) {
  std::optional<py::object> seed = lookup(cfg, "seed");
  if (!seed) return py::int_(52817);
  return seed_value(*seed, setting_name(kGenerationConfig, "seed"));
}

enum class Search { Sampling, Beam, Greedy };

// A setting the strategy test compares: a finite real number, or the
// fallback. A refusal asks for what the search reads it as (top_k counts: an
// integer).
py::object compared_setting(py::handle cfg, const char *key, py::object fallback,
                            const char *needs = "a real number") {
  std::optional<py::object> v = lookup(cfg, key);
  if (!v) return fallback;
  check_compared(*v, setting_name(kGenerationConfig, key), needs);
  return *v;
}

// The search generate runs: sampling when top_k > 0, else when top_p > 0;
// beam search when beam_width > 1; greedy search otherwise. Each setting is
// checked where that choice or the chosen search reads it, so one the search
// never reads is never refused: compared values must be real numbers, values
// handed on of the kind the generator takes and within its limits, refused
// here in its words so that nothing is printed or drawn first.
Search choose_search(py::handle cfg) {
  const std::string name = kGenerationConfig;
  py::int_ zero(0), one(1);
  Search search = Search::Greedy;
  if (less_than(zero, compared_setting(cfg, "top_k", zero, "an integer")) ||
      less_than(zero, compared_setting(cfg, "top_p", zero)))
    search = Search::Sampling;
  else if (less_than(one, compared_setting(cfg, "beam_width", one, "an integer")))
    search = Search::Beam;

  check_setting(cfg, "temperature", name, SettingKind::Real);
  check_generator_limit(cfg, "temperature", name, above(0), std::nullopt, "> 0");
  switch (search) {
    case Search::Sampling:
      // The limit first (top_k is a finite real number, compared above):
      // -10**19 is no top_k >= 0, whatever 64 bits hold.
      if (auto k = lookup(cfg, "top_k"); k && count_value(*k))
        check_generator_limit(cfg, "top_k", name, at_least(0), std::nullopt, ">= 0");
      check_setting(cfg, "top_k", name, SettingKind::Count);
      check_setting(cfg, "top_p", name, SettingKind::Real);
      check_generator_limit(cfg, "top_p", name, above(0), at_most(1), "> 0 and <= 1.0");
      break;
    case Search::Beam:
      check_setting(cfg, "beam_width", name, SettingKind::Count);
      check_setting(cfg, "repeat_penalty", name, SettingKind::Real);
      check_generator_limit(cfg, "repeat_penalty", name, above(0), std::nullopt, "> 0");
      break;
    case Search::Greedy:
      check_setting(cfg, "repeat_penalty", name, SettingKind::Real);
      check_generator_limit(cfg, "repeat_penalty", name, above(0), std::nullopt, "> 0");
      break;
  }
  return search;
}

// Says why a prompt draw came back empty: no transcript of the split is longer
// than the prompt. The split and the longest transcript are named when the
// dataset has them (LMDataset: partition, text_max_len in shifted ids, the
// length sample_prompts compares with prompt_length).
void report_no_prompts(py::handle dataset, py::handle prompt_length) {
  py::object partition = getattr_or(dataset, "partition", py::none());
  py::object longest = getattr_or(dataset, "text_max_len", py::none());
  std::string line = "Nothing generated: no transcript of the ";
  line += partition.is_none() ? std::string("dataset") : str(partition) + " split";
  line += " is longer than prompt_length (" + str(prompt_length) + " token ids)";
  if (!longest.is_none()) line += "; the longest has " + str(longest);
  print(line);
}

py::list generate(py::object self, py::object dataloader, py::object generation_config) {
  check_setting(generation_config, kGenerationConfig, SettingKind::Mapping, true);
  if (generation_config.is_none()) generation_config = default_generation_config(self);
  // Everything is checked before the prompt draw, which re-seeds `random`.
  // A negative count would only fail inside random.sample, and an empty prompt
  // leaves the model nothing to score.
  int64_t num_samples = 10;
  if (auto v = lookup(generation_config, "num_samples"))
    num_samples = integer_setting(*v, setting_name(kGenerationConfig, "num_samples"), 0);
  if (auto v = lookup(generation_config, "prompt_length"))
    integer_setting(*v, setting_name(kGenerationConfig, "prompt_length"), 1);
  py::object seed = prompt_seed(generation_config);
  const Search search = choose_search(generation_config);
  auto get = [&](const char *key, py::object fallback) { return cfg_get(generation_config, key, fallback); };
  // Counts go on as plain ints: the prompt draw and the searches take no 2.0.
  auto count = [&](const char *key, py::object fallback) { return plain_count(get(key, fallback)); };

  py::object score_fn = py::cpp_function(
      [self](py::object x) { return self.attr("model").attr("score")(x); }, py::arg("x"));
  py::object generator = mod("SequenceGenerator")(
      py::arg("score_fn") = score_fn, py::arg("tokenizer") = self.attr("tokenizer"),
      py::arg("max_length") = self.attr("model").attr("max_len"), py::arg("device") = self.attr("device"));

  py::object dataset = dataloader.attr("dataset");
  py::object prompt_length = count("prompt_length", py::int_(10));
  auto [prompts, fulls] = two(dataset.attr("sample_prompts")(
      py::arg("num_samples") = count("num_samples", py::int_(10)), py::arg("prompt_length") = prompt_length,
      py::arg("seed") = seed));
  // No transcript longer than the prompt: nothing to continue, whatever the
  // strategy. Not an error, so a short validation split cannot stop training.
  if (py::len(prompts) == 0) {
    if (num_samples > 0) report_no_prompts(dataset, prompt_length);
    return py::list();
  }

  prompts = prompts.attr("to")(self.attr("device"));
  self.attr("model").attr("eval")();

  py::object sequences, scores;
  {
    c10::InferenceMode no_autograd;
    py::int_ zero(0), one(1);
    switch (search) {
      case Search::Sampling:
        print("Generating with sampling...");
        std::tie(sequences, scores) = two(generator.attr("generate_sample")(
            prompts, py::arg("temperature") = get("temperature", py::float_(1.0)),
            py::arg("top_k") = count("top_k", zero), py::arg("top_p") = get("top_p", py::float_(1.0))));
        break;
      case Search::Beam: {
        print("Generating with beam search...");
        std::tie(sequences, scores) = two(generator.attr("generate_beam")(
            prompts, py::arg("beam_width") = count("beam_width", one),
            py::arg("temperature") = get("temperature", py::float_(1.0)),
            py::arg("repeat_penalty") = get("repeat_penalty", py::float_(1.0))));
        // The best beam of each prompt.
        py::tuple beam0 = py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0);
        sequences = sequences[beam0];
        scores = scores[beam0];
        break;
      }
      case Search::Greedy:
        print("Generating with greedy search...");
        std::tie(sequences, scores) = two(generator.attr("generate_greedy")(
            prompts, py::arg("temperature") = get("temperature", py::float_(1.0)),
            py::arg("repeat_penalty") = get("repeat_penalty", py::float_(1.0))));
        break;
    }
  }

  py::object tokenizer = self.attr("tokenizer");
  py::list outputs(generator.attr("post_process_sequence")(sequences, tokenizer));
  py::list prompt_rows(prompts);
  py::list score_rows(scores);
  py::list full_rows(fulls);
  size_t n = std::min({prompt_rows.size(), outputs.size(), score_rows.size(), full_rows.size()});
  py::object decode = tokenizer.attr("decode");
  py::list results;
  for (size_t k = 0; k < n; ++k) {
    py::object prompt = prompt_rows[k];
    const int64_t c = py::len(prompt);
    py::dict record;
    record["prompt"] = decode(id_list(prompt));
    record["original"] = decode(id_list(from(full_rows[k], c)));
    record["generated"] = decode(id_list(from(outputs[k], c)));
    record["score"] = py::float_(py::object(score_rows[k]).attr("item")());
    results.append(record);
  }
  return results;
}

// ---------------------------------------------------------------------------
// Test evaluation
// ---------------------------------------------------------------------------

py::dict evaluation_generation_configs(py::object self) {
  py::dict base;
  base["num_samples"] = 50;
  base["prompt_length"] = 10;
  base["seed"] = 52817;
  base["max_length"] = self.attr("model").attr("max_len");
  auto preset = [&](int beam_width, double repeat_penalty, int top_k, double top_p) {
    py::dict cfg(base.attr("copy")());
    cfg["temperature"] = 1.0;
    cfg["beam_width"] = beam_width;
    cfg["repeat_penalty"] = repeat_penalty;
    cfg["top_k"] = top_k;
    cfg["top_p"] = top_p;
    return cfg;
  };
  py::dict configs;
  configs["greedy"] = preset(1, 1.0, 0, 0.0);
  configs["beam"] = preset(10, 1.2, 0, 0.0);
  configs["sample"] = preset(1, 1.0, 10, 0.95);
  return configs;
}

// Batch item 0 of the first entry of an attention map.
py::object first_attention(py::handle attn) {
  py::list keys(attn.attr("keys")());
  return attn[keys[0]][py::int_(0)];
}

py::tuple evaluate(py::object self, py::object test_dataloader) {
  auto [test_metrics, test_attn] = two(self.attr("_validate_epoch")(test_dataloader));
  py::dict metrics;
  metrics["test"] = test_metrics;
  self.attr("_log_metrics")(metrics, self.attr("current_epoch"));
  self.attr("_save_attention_plot")(first_attention(test_attn), self.attr("current_epoch"), "test_self");

  py::dict generation_results;
  py::object configs = self.attr("_get_evaluation_generation_configs")();
  for (py::handle item : configs.attr("items")()) {
    auto [name, config] = two(item);
    catch_ordinary(
        [&] {
          py::object results = self.attr("generate")(test_dataloader, py::arg("generation_config") = config);
          generation_results[name] = results;
          std::string suffix = "test_epoch_" + str(py::object(self.attr("current_epoch"))) + "_" + str(name);
          self.attr("_save_generated_text")(results, suffix);
        },
        [&](const std::string &message) {
          print("Could not generate results for " + str(name) + ": " + message);
        });
  }
  return py::make_tuple(test_metrics, generation_results);
}

// ---------------------------------------------------------------------------
// Epoch loop
// ---------------------------------------------------------------------------

void train(py::object self, py::object train_dataloader, py::object val_dataloader, py::object epochs) {
  if (self.attr("scheduler").is_none())
    value_error("Scheduler is not initialized, initialize it first!");
  if (self.attr("optimizer").is_none())
    value_error("Optimizer is not initialized, initialize it first!");

  const int64_t count = *count_argument(epochs, "epochs");  // 2.0 trains two epochs
  check_accumulation_for(self, epochs, py::handle(g_own_train_epoch));
  const int64_t first = as_index(self.attr("current_epoch"));
  for (int64_t e = first; e < first + count; ++e) {
    py::int_ epoch(e);
    auto [train_metrics, train_attn] = two(self.attr("_train_epoch")(train_dataloader));
    auto [val_metrics, val_attn] = two(self.attr("_validate_epoch")(val_dataloader));
    py::object gen_results = self.attr("generate")(val_dataloader);

    py::object scheduler = self.attr("scheduler");
    if (py::isinstance(scheduler, plateau_class()))
      scheduler.attr("step")(val_metrics[py::str("ce_loss_char")]);

    py::dict metrics;
    metrics["train"] = train_metrics;
    metrics["val"] = val_metrics;
    self.attr("_log_metrics")(metrics, epoch);

    py::object train_plot = first_attention(train_attn);
    py::object val_plot = first_attention(val_attn);
    self.attr("_save_attention_plot")(train_plot, epoch, "train_self");
    self.attr("_save_attention_plot")(val_plot, epoch, "val_self");
    self.attr("_save_generated_text")(gen_results, "val_epoch_" + std::to_string(e));

    save_epoch_checkpoints(self, val_metrics[py::str("ce_loss_char")], "ce_loss_char",
                           std::to_string(e));

    self.attr("current_epoch") = add(self.attr("current_epoch"), py::int_(1));
  }
}

void init(py::object self, py::object model, py::object tokenizer, py::object config, py::object run_name,
          py::object config_file, py::object device) {
  // Checked before the core builds anything (device, folders, summary).
  require_mapping(config, "config");
  // torch takes a smoothing below 0 as none at all and fails on one above 1
  // only at the first batch.
  if (auto training = lookup(config, "training"))
    check_section(*training, "config['training']",
                  {{"label_smoothing", Need::Number, at_least(0), at_most(1)}});
  py::object super = builtin("super");
  super(py::handle(g_trainer_class), self)
      .attr("__init__")(model, tokenizer, config, run_name, config_file, device);
  py::object smoothing =
      cfg_get(training_section(self.attr("config")), "label_smoothing", py::float_(0.0));
  self.attr("criterion") = mod("nn").attr("CrossEntropyLoss")(
      py::arg("ignore_index") = self.attr("tokenizer").attr("pad_id"),
      py::arg("label_smoothing") = torch_number(smoothing));
}

}  // namespace

CVS_MODULE(textfit, m) {
  py::options options;
  options.disable_function_signatures();

  m.attr("BaseTrainer") = import_sibling(m, "fitcore").attr("BaseTrainer");
  py::module_ torch = py::module_::import("torch");
  m.attr("torch") = torch;
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("tqdm") = py::module_::import("tqdm").attr("tqdm");
  py::module_ typing = py::module_::import("typing");
  for (const char *name : {"Dict", "Tuple", "Any", "Optional", "List"}) m.attr(name) = typing.attr(name);
  m.attr("create_scheduler") = py::module_::import("corvane.utils").attr("create_scheduler");
  m.attr("SequenceGenerator") =
      py::module_::import("corvane.decoding.tokensearch").attr("SequenceGenerator");

  py::object cls = make_class(m, "LMTrainer", m.attr("BaseTrainer"),
                              "Language Model Trainer class that handles the training, validation, and "
                              "generation loops.");
  g_trainer_class = cls.ptr();

  def_method(cls, "__init__", &init, py::arg("self"), py::arg("model"), py::arg("tokenizer"), py::arg("config"),
             py::arg("run_name"), py::arg("config_file"), py::arg("device") = py::none(),
             sig_doc("__init__", "self, model, tokenizer, config, run_name, config_file, device=None").c_str());
  def_method(cls, "_train_epoch", &train_epoch, py::arg("self"), py::arg("dataloader"),
             sig_doc("_train_epoch", "self, dataloader",
                     "Train for one epoch.\n\n"
                     "Args:\n"
                     "    dataloader: DataLoader for training data\n\n"
                     "Returns:\n"
                     "    Tuple[Dict[str, float], Dict[str, torch.Tensor]]: Training metrics and attention "
                     "weights")
                 .c_str());
  def_method(cls, "_validate_epoch", &validate_epoch, py::arg("self"), py::arg("dataloader"),
             sig_doc("_validate_epoch", "self, dataloader", "Validate for one epoch.").c_str());
  def_method(cls, "train", &train, py::arg("self"), py::arg("train_dataloader"), py::arg("val_dataloader"),
             py::arg("epochs"),
             sig_doc("train", "self, train_dataloader, val_dataloader, epochs",
                     "Full training loop for language model training.")
                 .c_str());
  def_method(cls, "evaluate", &evaluate, py::arg("self"), py::arg("test_dataloader"),
             sig_doc("evaluate", "self, test_dataloader", "Evaluate the model on the test set.").c_str());
  def_method(cls, "generate", &generate, py::arg("self"), py::arg("dataloader"),
             py::arg("generation_config") = py::none(),
             sig_doc("generate", "self, dataloader, generation_config=None",
                     "Evaluate the model by generating sequences from prompts.")
                 .c_str());
  def_method(cls, "_get_evaluation_generation_configs", &evaluation_generation_configs, py::arg("self"),
             sig_doc("_get_evaluation_generation_configs", "self",
                     "Get a list of generation configurations for evaluation.")
                 .c_str());
  auto annotate = [&](const char *name, std::initializer_list<std::pair<const char *, const char *>> texts) {
    py::dict annotations;
    for (const auto &[key, text] : texts) annotations[key] = text;
    annotate_method(cls, name, annotations);
  };
  annotate("_train_epoch", {{"return", "Tuple[Dict[str, float], Dict[str, torch.Tensor]]"}});
  annotate("train", {{"epochs", "int"}});
  annotate("generate", {{"generation_config", "Optional[Dict[str, Any]]"}, {"return", "List[Dict[str, Any]]"}});
  annotate("_get_evaluation_generation_configs", {{"return", "Dict[str, Dict[str, Any]]"}});
  // The class was created before its methods: refresh the abstract set.
  py::module_::import("abc").attr("update_abstractmethods")(cls);
  g_own_train_epoch = own_function(cls, "_train_epoch").release().ptr();
}
