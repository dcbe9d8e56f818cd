// Speech-recognition trainer: joint cross-entropy and CTC training under float16
// autocast with gradient accumulation, recognition by greedy or beam search with
// optional language-model shallow fusion, WER/CER scoring, test evaluation with
// three presets, and the epoch loop with checkpoints.
#include "corvane/trainers/speechfit.h"
#include "corvane/trainers/progressive.h"

#include <c10/core/DefaultDtype.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane_speechfit {
using namespace cvs;

py::object speech_attr(const char *name) { return modattr(kModule, name); }

PyObject *g_own_train_epoch = nullptr;
py::handle own_train_epoch() { return g_own_train_epoch; }
PyObject *g_own_recognize = nullptr;

py::object new_ce_criterion(py::handle self, py::handle label_smoothing) {
  return speech_attr("nn").attr("CrossEntropyLoss")(
      py::arg("ignore_index") = self.attr("tokenizer").attr("pad_id"),
      py::arg("label_smoothing") = torch_number(label_smoothing));
}

cvs::Rule label_smoothing_rule() {
  return {"label_smoothing", cvs::Need::Number, cvs::at_least(0), cvs::at_most(1)};
}

}  // namespace corvane_speechfit

namespace {
using namespace cvs;
using corvane_speechfit::speech_attr;

// training.gradient_accumulation_steps as an integer of at least 1, read from the
// trainer's configuration at the time of the call.
int64_t accumulation_steps(py::handle self) { return accumulation_setting(self.attr("config")); }

bool greater(py::handle a, py::handle b) { return compare(a, b, Py_GT); }
bool greater_equal(py::handle a, py::handle b) { return compare(a, b, Py_GE); }

[[noreturn]] void zero_division() { raise(PyExc_ZeroDivisionError, "float division by zero"); }

double divide(double a, int64_t b) {
  if (b == 0) zero_division();
  return a / static_cast<double>(b);
}

// Autocast takes a device type; a trainer's device may name an index ("cuda:1").
py::object device_type(py::handle self) {
  return speech_attr("torch").attr("device")(self.attr("device")).attr("type");
}

py::object to_device(py::handle item, py::handle device) {
  if (item.is_none()) return py::none();
  return item.attr("to")(device);
}

bool is_plateau(py::handle scheduler) {
  return py::isinstance(
      scheduler, speech_attr("torch").attr("optim").attr("lr_scheduler").attr("ReduceLROnPlateau"));
}

// hasattr that lets errors other than AttributeError through.
bool has_attribute(py::handle obj, const char *name) {
  py::object absent = builtin("object")();
  return !getattr_or(obj, name, absent).is(absent);
}

void empty_cuda_cache() { speech_attr("torch").attr("cuda").attr("empty_cache")(); }

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

py::object loss_section(py::handle config) {
  return required_setting(config, "loss", "config",
                          "the speech trainer builds its criteria from it (an empty section "
                          "gives cross-entropy alone, without label smoothing)");
}

void init(py::object self, py::object model, py::object tokenizer, py::object config,
          py::object run_name, py::object config_file, py::object device) {
  // Checked before the core builds anything (device, folders, summary).
  // torch takes a smoothing below 0 as none at all and fails on one above 1
  // only at the first batch (for ProgressiveTrainer, after every stage).
  check_section(loss_section(config), "config['loss']",
                {corvane_speechfit::label_smoothing_rule(), {"ctc_weight", Need::Number}});
  py::object super = builtin("super");
  super(speech_attr("ASRTrainer"), self)
      .attr("__init__")(model, tokenizer, config, run_name, config_file, device);

  py::object label_smoothing =
      cfg_get(loss_section(self.attr("config")), "label_smoothing", py::float_(0.0));
  self.attr("ce_criterion") = corvane_speechfit::new_ce_criterion(self, label_smoothing);
  self.attr("ctc_criterion") = py::none();
  self.attr("ctc_weight") =
      cfg_get(loss_section(self.attr("config")), "ctc_weight", py::float_(0.0));
  if (greater(self.attr("ctc_weight"), py::int_(0)))
    self.attr("ctc_criterion") = speech_attr("nn").attr("CTCLoss")(
        py::arg("blank") = self.attr("tokenizer").attr("pad_id"), py::arg("zero_infinity") = true);
}

// ---------------------------------------------------------------------------
// Training epoch
// ---------------------------------------------------------------------------

// One optimizer step of the accumulation cycle; a plateau scheduler is stepped
// by the epoch loop with the validation CER.
void optimizer_step(py::handle self) {
  scaled_optimizer_step(
      self, speech_attr("torch").attr("optim").attr("lr_scheduler").attr("ReduceLROnPlateau"),
      "ASRTrainer gradient scaler");
}

py::object train_epoch(py::object self, py::object dataloader) {
  // Refused before any batch runs: a bad value would otherwise only show after
  // a forward pass (or never, for a fraction, which silently stops stepping).
  accumulation_steps(self);

  self.attr("model").attr("train")();
  py::object bar = speech_attr("tqdm")(
      py::arg("total") = py::len(dataloader), py::arg("dynamic_ncols") = true,
      py::arg("leave") = false, py::arg("position") = 0, py::arg("desc") = "[Training ASR]");

  double running_ce = 0.0, running_ctc = 0.0, running_joint = 0.0;
  int64_t total_tokens = 0;
  py::object running_att = py::none();

  self.attr("optimizer").attr("zero_grad")();
  int64_t i = 0;
  for (py::handle batch : py::iter(dataloader)) {
    py::object device = self.attr("device");
    std::vector<py::object> items = unpack(batch, 5);
    for (auto &item : items) item = to_device(item, device);
    py::object feats = items[0], targets_shifted = items[1], targets_golden = items[2],
               feat_lengths = items[3], transcript_lengths = items[4];

    py::object ce_loss, ctc_loss, loss;
    bool weighted;
    py::object torch = speech_attr("torch");
    with_context(torch.attr("autocast")(py::arg("device_type") = device_type(self),
                                        py::arg("dtype") = torch.attr("float16")),
                 [&](py::object) {
      std::vector<py::object> out =
          unpack(self.attr("model")(feats, targets_shifted, feat_lengths, transcript_lengths), 3);
      py::object seq_out = out[0], ctc_inputs = out[2];
      running_att = out[1];

      at::Tensor logits = to_tensor(seq_out);
      py::object flat_logits = wrap(logits.view({-1, logits.size(-1)}));
      py::object flat_golden = wrap(to_tensor(targets_golden).view({-1}));
      ce_loss = self.attr("ce_criterion")(flat_logits, flat_golden);

      weighted = greater(self.attr("ctc_weight"), py::int_(0));
      if (weighted) {
        ctc_loss = self.attr("ctc_criterion")(ctc_inputs[py::str("log_probs")], targets_golden,
                                              ctc_inputs[py::str("lengths")], transcript_lengths);
        loss = add(ce_loss, mul(torch_number(self.attr("ctc_weight")), ctc_loss));
      } else {
        loss = ce_loss;
      }
    });

    const int64_t batch_tokens = to_tensor(transcript_lengths).sum().item<int64_t>();
    total_tokens += batch_tokens;
    running_ce += to_tensor(ce_loss).item<double>() * static_cast<double>(batch_tokens);
    if (greater(self.attr("ctc_weight"), py::int_(0)))
      running_ctc += to_tensor(ctc_loss).item<double>() * static_cast<double>(batch_tokens);
    running_joint += to_tensor(loss).item<double>() * static_cast<double>(batch_tokens);

    const int64_t steps = accumulation_steps(self);
    loss = wrap(to_tensor(loss) / static_cast<double>(steps));
    self.attr("scaler").attr("scale")(loss).attr("backward")();

    if ((i + 1) % steps == 0) optimizer_step(self);

    const double avg_ce = divide(running_ce, total_tokens);
    const double avg_ctc = divide(running_ctc, total_tokens);
    const double avg_joint = divide(running_joint, total_tokens);
    bar.attr("set_postfix")(
        py::arg("ce_loss") = format(avg_ce, ".4f"), py::arg("ctc_loss") = format(avg_ctc, ".4f"),
        py::arg("joint_loss") = format(avg_joint, ".4f"),
        py::arg("perplexity") = format(exp_in_default_dtype(avg_ce), ".4f"),
        py::arg("acc_step") = std::to_string(i % steps + 1) + "/" + std::to_string(steps));
    bar.attr("update")();

    // The attention map stays referenced through running_att.
    items.clear();
    feats = targets_shifted = targets_golden = feat_lengths = transcript_lengths = py::object();
    ce_loss = ctc_loss = loss = py::object();
    empty_cuda_cache();
    ++i;
  }

  // A last, incomplete accumulation cycle still ends in a step.
  if (static_cast<int64_t>(py::len(dataloader)) % accumulation_steps(self) != 0)
    optimizer_step(self);

  const double ce = divide(running_ce, total_tokens);
  const double ctc = divide(running_ctc, total_tokens);
  const double joint = divide(running_joint, total_tokens);
  py::object chars_per_token = dataloader.attr("dataset").attr("get_avg_chars_per_token")();
  py::object ce_per_char = steal(PyNumber_TrueDivide(py::float_(ce).ptr(), chars_per_token.ptr()));

  py::dict metrics;
  metrics["ce_loss"] = ce;
  metrics["ctc_loss"] = ctc;
  metrics["joint_loss"] = joint;
  metrics["perplexity_token"] = exp_in_default_dtype(ce);
  metrics["perplexity_char"] = exp_in_default_dtype(ce_per_char.cast<double>());
  bar.attr("close")();
  return py::make_tuple(metrics, running_att);
}

// ---------------------------------------------------------------------------
// Recognition
// ---------------------------------------------------------------------------

// What every score function of one recognition call reads: the batch's encoder
// output and mask are swapped in per batch and dropped after its search.
struct ScoreState {
  py::object trainer;
  py::object config;
  py::object encoder_output;
  py::object pad_mask_src;
};

py::dict default_recognition_config() {
  py::dict cfg;
  cfg["num_batches"] = 5;
  cfg["beam_width"] = 1;
  cfg["temperature"] = 1.0;
  cfg["repeat_penalty"] = 1.0;
  cfg["lm_weight"] = 0.0;
  cfg["lm_model"] = py::none();
  return cfg;
}

// The recognition settings a loader with batches needs, read where they are used
// and checked before the first batch; a missing one is named in full.
py::object beam_width_setting(py::handle cfg) {
  return required_setting(cfg, "beam_width", "recognition_config",
                          "give 1 for greedy search, or the number of beams to keep");
}
py::object num_batches_setting(py::handle cfg) {
  return required_setting(cfg, "num_batches", "recognition_config",
                          "give the number of batches to recognise, or None for the whole loader");
}
// Read by every score while a fusion language model is set.
py::object lm_weight_setting(py::handle cfg) {
  return required_setting(cfg, "lm_weight", "recognition_config",
                          "recognition_config['lm_model'] is set, so give the weight of its scores "
                          "in shallow fusion");
}

py::cpp_function make_score_fn(const std::shared_ptr<ScoreState> &state) {
  return py::cpp_function(
      [state](py::object x) -> py::object {
        py::object asr_logits = state->trainer.attr("model").attr("score")(
            x, state->encoder_output, state->pad_mask_src);
        py::object lm = cfg_get(state->config, "lm_model");
        if (lm.is_none()) return asr_logits;
        const std::string lm_name = "recognition_config['lm_model']";
        py::object lm_logits;
        try {
          lm_logits = lm.attr("score")(x);
        } catch (py::error_already_set &e) {
          // Its own error (a max_len below the recognition length, say) would
          // read as the speech model's.
          if (!is_ordinary(e)) throw;
          raise_with_text(e, lm_name + " (the fusion language model) failed to score: " +
                                 error_text(e));
        }
        // A model without num_classes is only seen here, at its first scores.
        if (is_tensor(asr_logits) && is_tensor(lm_logits) &&
            to_tensor(asr_logits).sizes() != to_tensor(lm_logits).sizes())
          value_error(lm_name + " returned scores of shape " + shape_str(to_tensor(lm_logits)) +
                      ", but the speech model's have shape " + shape_str(to_tensor(asr_logits)) +
                      ": shallow fusion adds them token by token, so both models must use the "
                      "same vocabulary");
        return add(asr_logits, mul(torch_number(lm_weight_setting(state->config)), lm_logits));
      },
      py::name("get_score"), py::arg("x"));
}

py::list decode_rows(py::handle tokenizer, py::handle rows) {
  py::list texts;
  for (py::handle row : rows)
    texts.append(tokenizer.attr("decode")(row.attr("tolist")(), py::arg("skip_special_tokens") = true));
  return texts;
}

bool has_method(py::handle obj, const char *name) {
  py::object attr = getattr_or(obj, name, py::none());
  return PyCallable_Check(attr.ptr()) == 1;
}

// The search of every batch, chosen once: beam search when beam_width is above
// 1, greedy search otherwise. Unset when the configuration has no beam_width,
// which recognize refuses before the first batch (an empty loader needs none).
struct RecognitionSearch {
  bool beam = false;
  py::object beam_width;
};

// Chooses the search and checks the settings recognize reads, each only where
// it is read, before the fusion model is touched or a batch is encoded: a value
// compared must be a real number, one handed to the generator of the kind it
// takes. recognize refuses an absent beam_width, num_batches or (with a
// language model) lm_weight.
std::optional<RecognitionSearch> choose_search(py::handle cfg) {
  const std::string name = "recognition_config";
  // Compared as i >= num_batches - 1 after every batch: a real number, where
  // null (not infinity) recognises the whole loader.
  if (auto n = lookup(cfg, "num_batches"); n && !n->is_none()) {
    const std::string key = setting_name(name, "num_batches");
    if (!is_real(*n)) check_setting(*n, key, SettingKind::Real, true);
    if (!std::isfinite(real_value(*n)))
      value_error(key + " must be a finite number, got " +
                  (PyLong_Check(n->ptr()) ? std::string("an int too large for a float") : str(*n)) +
                  " (write null to recognise the whole loader)");
  }
  std::optional<RecognitionSearch> search;
  // Read directly, as the search does: a default a __missing__ serves counts.
  if (auto width = served_setting(cfg, "beam_width")) {
    // Compared first, so any finite real number passes here; a width counts,
    // so the refusal asks for an integer.
    check_compared(*width, setting_name(name, "beam_width"), "an integer");
    search = RecognitionSearch{greater(*width, py::int_(1)), *width};
    if (search->beam) {
      check_setting(*width, setting_name(name, "beam_width"), SettingKind::Count);
      search->beam_width = plain_count(*width);  // the search takes no 2.0
      check_setting(cfg, "repeat_penalty", name, SettingKind::Real);  // beam search only
      check_generator_limit(cfg, "repeat_penalty", name, above(0), std::nullopt, "> 0");
    }
  }
  check_setting(cfg, "temperature", name, SettingKind::Real);
  check_generator_limit(cfg, "temperature", name, above(0), std::nullopt, "> 0");
  py::object lm = cfg_get(cfg, "lm_model");
  if (!lm.is_none()) {
    if (!(has_method(lm, "eval") && has_method(lm, "to") && has_method(lm, "score")))
      wrong_type(setting_name(name, "lm_model").c_str(),
                 "a language model (with eval, to and score methods) or None", lm);
    // The score function reads it only while a language model is set.
    check_setting(cfg, "lm_weight", name, SettingKind::Real);
  }
  return search;
}

// Checks the fusion language model against the search, before decoding. Fusion
// adds the two models' logits token by token: a language model over another
// vocabulary would only fail inside the first search step, with a broadcasting
// error that does not say which model is at fault. And it scores every prefix
// the search scores, up to `cap` - 1 ids (the start token included): a shorter
// positional table (max_len) would fail at the first long hypothesis, after
// earlier batches were decoded. `cap_name` says where the cap came from.
void check_fusion_model(py::handle self, py::handle cfg, py::handle cap,
                        const std::string &cap_name) {
  py::object lm = cfg_get(cfg, "lm_model");
  if (lm.is_none()) return;
  const std::string lm_name = "recognition_config['lm_model']";
  std::optional<int64_t> lm_v = integer_value(getattr_or(lm, "num_classes", py::none()));
  std::optional<int64_t> asr_v =
      integer_value(getattr_or(self.attr("model"), "num_classes", py::none()));
  if (lm_v && asr_v && *lm_v != *asr_v)
    value_error(lm_name + " has a vocabulary of " + std::to_string(*lm_v) +
                " tokens (num_classes), but the speech model has " + std::to_string(*asr_v) +
                ": shallow fusion adds their scores token by token, so both must use the same "
                "vocabulary");
  std::optional<int64_t> lm_len = integer_value(getattr_or(lm, "max_len", py::none()));
  std::optional<int64_t> cap_v = integer_value(cap);
  if (lm_len && cap_v && *lm_len < *cap_v - 1)
    value_error(lm_name + " has max_len " + std::to_string(*lm_len) +
                ", but recognition scores hypotheses of up to " + std::to_string(*cap_v - 1) +
                " tokens (" + cap_name + " " + std::to_string(*cap_v) +
                ", start token included) with it: give a language model whose max_len is at "
                "least " + std::to_string(*cap_v - 1) + ", or pass a smaller max_length");
}

// The length cap recognize and evaluate take: None (the trainer's text_max_len)
// or a count of at least 1, the start token (8.0 counts 8); the generator gets
// the plain int.
py::object length_cap(py::handle max_length) {
  std::optional<int64_t> n = count_argument(max_length, "max_length", true, 1);
  if (!n) return py::none();
  if (*n < 1) value_error("max_length must be at least 1 (the start token), got " + str(max_length));
  return py::int_(*n);
}

py::object recognize(py::object self, py::object dataloader, py::object recognition_config,
                     py::object config_name, py::object max_length) {
  max_length = length_cap(max_length);
  check_setting(recognition_config, "recognition_config", SettingKind::Mapping, true);
  const bool given = !recognition_config.is_none();
  py::object config = given ? recognition_config : py::object(default_recognition_config());
  const std::optional<RecognitionSearch> search = choose_search(config);
  if (max_length.is_none() && !has_attribute(self, "text_max_len"))
    value_error("text_max_len is not set. Please run training loop first or provide a max_length");
  if (max_length.is_none())
    check_fusion_model(self, config, self.attr("text_max_len"), "the trainer's text_max_len");
  else
    check_fusion_model(self, config, max_length, "max_length");
  // beam_width is read once a batch is encoded, lm_weight at its first score,
  // num_batches after its search: missing, each would cost the first batch's
  // work. An empty loader reads none of them.
  if (py::len(dataloader) != 0) {
    if (!search) beam_width_setting(config);
    if (!cfg_get(config, "lm_model").is_none()) lm_weight_setting(config);
    num_batches_setting(config);
  }
  if (!given) config_name = py::str("greedy");

  py::object lm = cfg_get(config, "lm_model");
  if (!lm.is_none()) {
    lm.attr("eval")();
    lm.attr("to")(self.attr("device"));
  }

  py::object generator = speech_attr("SequenceGenerator")(
      py::arg("score_fn") = py::none(), py::arg("tokenizer") = self.attr("tokenizer"),
      py::arg("max_length") = max_length.is_none() ? self.attr("text_max_len") : max_length,
      py::arg("device") = self.attr("device"));
  self.attr("model").attr("eval")();

  py::object bar = speech_attr("tqdm")(
      py::arg("total") = py::len(dataloader), py::arg("dynamic_ncols") = true,
      py::arg("leave") = false, py::arg("position") = 0,
      py::arg("desc") = "[Recognizing ASR] : " + str(config_name));
  py::list results;

  auto state = std::make_shared<ScoreState>();
  state->trainer = self;
  state->config = config;
  with_context(speech_attr("torch").attr("inference_mode")(), [&](py::object) {
    int64_t i = 0;
    for (py::handle batch : py::iter(dataloader)) {
      std::vector<py::object> items = unpack(batch, 5);
      py::object device = self.attr("device");
      py::object feats = to_device(items[0], device);
      py::object targets_golden = to_device(items[2], device);
      py::object feat_lengths = to_device(items[3], device);
      items.clear();

      std::vector<py::object> encoded = unpack(self.attr("model").attr("encode")(feats, feat_lengths), 4);
      state->encoder_output = encoded[0];
      state->pad_mask_src = encoded[1];
      encoded.clear();
      generator.attr("score_fn") = make_score_fn(state);

      py::object torch = speech_attr("torch");
      py::object prompts = torch.attr("full")(
          py::make_tuple(feats.attr("size")(0), 1), self.attr("tokenizer").attr("sos_id"),
          py::arg("dtype") = torch.attr("long"), py::arg("device") = device);

      py::object seqs, scores;
      py::object temperature = cfg_get(config, "temperature", py::float_(1.0));
      if (!search) beam_width_setting(config);
      if (search && search->beam) {
        std::vector<py::object> out = unpack(
            generator.attr("generate_beam")(
                prompts, py::arg("beam_width") = search->beam_width, py::arg("temperature") = temperature,
                py::arg("repeat_penalty") = cfg_get(config, "repeat_penalty", py::float_(1.0))),
            2);
        seqs = wrap(to_tensor(out[0]).select(1, 0));
        scores = wrap(to_tensor(out[1]).select(1, 0));
      } else {
        std::vector<py::object> out =
            unpack(generator.attr("generate_greedy")(prompts, py::arg("temperature") = temperature), 2);
        seqs = out[0];
        scores = out[1];
      }

      feats = feat_lengths = prompts = py::object();
      state->encoder_output = py::none();
      state->pad_mask_src = py::none();
      empty_cuda_cache();

      // One host copy per batch; cutting and decoding then read host memory.
      py::object tokenizer = self.attr("tokenizer");
      py::object post_process = speech_attr("SequenceGenerator").attr("post_process_sequence");
      py::list generated = decode_rows(tokenizer, post_process(seqs.attr("cpu")(), tokenizer));
      py::list score_values = scores.attr("tolist")();
      const size_t n = py::len(generated);
      if (!targets_golden.is_none()) {
        py::list targets = decode_rows(tokenizer, post_process(targets_golden.attr("cpu")(), tokenizer));
        for (size_t j = 0; j < n; ++j) {
          py::dict record;
          record["target"] = targets[j];
          record["generated"] = generated[j];
          record["score"] = py::float_(score_values[j]);
          results.append(record);
        }
      } else {
        for (size_t j = 0; j < n; ++j) {
          py::dict record;
          record["generated"] = generated[j];
          record["score"] = py::float_(score_values[j]);
          results.append(record);
        }
      }
      bar.attr("update")(1);

      // On the plain number it holds: np.uint8(0) - 1 would wrap to 255, and an
      // int8 tensor would take i in its own type.
      py::object num_batches = plain_number(num_batches_setting(config));
      if (!num_batches.is_none() && greater_equal(py::int_(i), sub(num_batches, py::int_(1)))) break;
      ++i;
    }
  });
  bar.attr("close")();
  return std::move(results);
}

// ---------------------------------------------------------------------------
// Scoring, validation, evaluation
// ---------------------------------------------------------------------------

py::object calculate_asr_metrics(py::object self, py::object references, py::object hypotheses) {
  py::object tmt = speech_attr("tmt");
  py::object wer_metric = tmt.attr("WordErrorRate")();
  py::object dist_metric = tmt.attr("EditDistance")(py::arg("reduction") = "mean");
  py::object cer_metric = tmt.attr("CharErrorRate")();
  py::object dist = dist_metric(hypotheses, references);
  py::object wer = wer_metric(hypotheses, references);
  py::object cer = cer_metric(hypotheses, references);
  py::dict metrics;
  metrics["word_dist"] = py::float_(dist.attr("item")());
  metrics["wer"] = mul(py::float_(wer.attr("item")()), py::int_(100));
  metrics["cer"] = mul(py::float_(cer.attr("item")()), py::int_(100));
  return std::move(metrics);
}

py::object validate_epoch(py::object self, py::object dataloader) {
  py::object results = self.attr("recognize")(dataloader);
  py::list references, hypotheses;
  for (py::handle record : results) {
    references.append(record[py::str("target")]);
    hypotheses.append(record[py::str("generated")]);
  }
  py::object metrics = self.attr("_calculate_asr_metrics")(references, hypotheses);
  return py::make_tuple(metrics, results);
}

py::object evaluation_configs(py::object self, py::object lm_model, py::object lm_weight) {
  py::dict common;
  common["num_batches"] = py::none();
  common["temperature"] = 1.0;
  common["repeat_penalty"] = 1.0;
  common["lm_weight"] = lm_weight;
  common["lm_model"] = lm_model;
  py::dict presets;
  const std::pair<const char *, int> widths[] = {{"greedy", 1}, {"beam_10", 10}, {"beam_20", 20}};
  for (const auto &[name, width] : widths) {
    py::dict preset = common.attr("copy")();
    preset["beam_width"] = width;
    presets[name] = preset;
  }
  return std::move(presets);
}

py::object evaluate(py::object self, py::object dataloader, py::object max_length) {
  // Every preset would fail on it alike; refused once, before any preset runs.
  // An overriding recognize judges its own max_length.
  if (resolves_to(self, "recognize", corvane_speechfit::g_own_recognize)) length_cap(max_length);
  py::object configs = self.attr("_get_evaluation_recognition_configs")();
  py::dict tables;
  for (py::handle entry : configs.attr("items")()) {
    py::object name = entry[py::int_(0)];
    py::object config = entry[py::int_(1)];
    catch_ordinary(
        [&] {
          print("Evaluating with " + str(name) + " config");
          py::object results = self.attr("recognize")(dataloader, config, name, max_length);
          py::list ids, generated;
          for (py::handle record : results) {
            ids.append(py::int_(py::len(generated)));
            generated.append(record[py::str("generated")]);
          }
          py::dict columns;
          columns["id"] = ids;
          columns["transcription"] = generated;
          tables[name] = speech_attr("pd").attr("DataFrame")(columns);
          self.attr("_save_generated_text")(results, "test_" + str(name) + "_results");
        },
        [&](const std::string &msg) {
          print("Error evaluating with " + str(name) + " config: " + msg);
        });
  }
  return std::move(tables);
}

// ---------------------------------------------------------------------------
// Epoch loop
// ---------------------------------------------------------------------------

// Heat maps of a training epoch's decoder attention: the first self-attention
// entry and the last cross-attention entry, batch item 0 of each.
void save_attention_plots(py::handle self, py::handle attn, py::handle epoch) {
  py::object first_self, last_cross;
  for (py::handle name : attn) {
    std::string key = str(name);
    if (key.find("dec_self") != std::string::npos && !first_self)
      first_self = py::reinterpret_borrow<py::object>(name);
    if (key.find("dec_cross") != std::string::npos)
      last_cross = py::reinterpret_borrow<py::object>(name);
  }
  if (first_self)
    self.attr("_save_attention_plot")(attn[first_self][py::int_(0)], epoch, "decoder_self");
  if (last_cross)
    self.attr("_save_attention_plot")(attn[last_cross][py::int_(0)], epoch, "decoder_cross");
}

void train(py::object self, py::object train_dataloader, py::object val_dataloader,
           py::object epochs) {
  if (self.attr("scheduler").is_none())
    value_error("Scheduler is not initialized, initialize it first!");
  if (self.attr("optimizer").is_none())
    value_error("Optimizer is not initialized, initialize it first!");
  epochs = py::int_(*count_argument(epochs, "epochs"));  // 2.0 trains two epochs
  check_accumulation_for(self, epochs, corvane_speechfit::own_train_epoch());

  py::object train_len = train_dataloader.attr("dataset").attr("text_max_len");
  py::object val_len = val_dataloader.attr("dataset").attr("text_max_len");
  self.attr("text_max_len") = greater(train_len, val_len) ? train_len : val_len;

  const py::object start = self.attr("current_epoch");
  py::object epoch_numbers = builtin("range")(start, add(start, epochs));
  for (py::handle epoch : epoch_numbers) {
    std::vector<py::object> trained = unpack(self.attr("_train_epoch")(train_dataloader), 2);
    py::object train_metrics = trained[0], train_attn = trained[1];
    std::vector<py::object> validated = unpack(self.attr("_validate_epoch")(val_dataloader), 2);
    py::object val_metrics = validated[0], val_results = validated[1];

    py::object scheduler = self.attr("scheduler");
    if (is_plateau(scheduler)) scheduler.attr("step")(val_metrics[py::str("cer")]);

    py::dict by_split;
    by_split["train"] = train_metrics;
    by_split["val"] = val_metrics;
    self.attr("_log_metrics")(by_split, epoch);

    if (!train_attn.is_none()) save_attention_plots(self, train_attn, epoch);
    self.attr("_save_generated_text")(val_results, "val_epoch_" + str(epoch));

    save_epoch_checkpoints(self, val_metrics[py::str("cer")], "cer", str(epoch));

    self.attr("current_epoch") = add(self.attr("current_epoch"), py::int_(1));
  }
}

}  // namespace

CVS_MODULE(speechfit, m) {
  py::options options;
  options.disable_function_signatures();
  m.doc() = "Speech-recognition trainers.";

  m.attr("BaseTrainer") = import_relative(m, ".fitcore").attr("BaseTrainer");
  py::module_ typing = py::module_::import("typing");
  for (const char *name : {"Dict", "Any", "Optional", "List", "Tuple", "Union"})
    m.attr(name) = typing.attr(name);
  m.attr("torch") = py::module_::import("torch");
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("tqdm") = py::module_::import("tqdm").attr("tqdm");
  m.attr("F") = py::module_::import("torch.nn.functional");
  m.attr("SequenceGenerator") =
      import_relative(m, "..decoding.tokensearch").attr("SequenceGenerator");
  py::module_ utils = import_relative(m, "..utils");
  m.attr("create_scheduler") = utils.attr("create_scheduler");
  m.attr("paramforge") = utils.attr("paramforge");
  m.attr("DecoderOnlyTransformer") = import_relative(m, "..model").attr("DecoderOnlyTransformer");
  // Nothing here uses torchaudio; it is bound for callers only when present.
  catch_ordinary([&] { m.attr("aF") = py::module_::import("torchaudio.functional"); },
                 [](const std::string &) {});
  m.attr("json") = py::module_::import("json");
  m.attr("tmt") = py::module_::import("torchmetrics.text");
  m.attr("Subset") = py::module_::import("torch.utils.data").attr("Subset");
  m.attr("pd") = py::module_::import("pandas");

  py::object cls = make_class(m, "ASRTrainer", m.attr("BaseTrainer"),
                              "Trainer for encoder-decoder speech recognition with joint "
                              "cross-entropy and CTC losses.");
  def_method(cls, "__init__", &init, py::arg("self"), py::arg("model"), py::arg("tokenizer"),
             py::arg("config"), py::arg("run_name"), py::arg("config_file"),
             py::arg("device") = py::none(),
             sig_doc("__init__", "self, model, tokenizer, config, run_name, config_file, device=None",
                     "Builds the trainer core, then the cross-entropy criterion and, for a positive "
                     "loss.ctc_weight, the CTC criterion.")
                 .c_str());
  def_method(cls, "_train_epoch", &train_epoch, py::arg("self"), py::arg("dataloader"),
             sig_doc("_train_epoch", "self, dataloader",
                     "One training pass; returns (metrics, attention map of the last batch).")
                 .c_str());
  def_method(cls, "_validate_epoch", &validate_epoch, py::arg("self"), py::arg("dataloader"),
             sig_doc("_validate_epoch", "self, dataloader",
                     "Greedy recognition of the first batches; returns (metrics, records).")
                 .c_str());
  def_method(cls, "train", &train, py::arg("self"), py::arg("train_dataloader"),
             py::arg("val_dataloader"), py::arg("epochs"),
             sig_doc("train", "self, train_dataloader, val_dataloader, epochs",
                     "Runs `epochs` epochs of training and validation with logging and checkpoints.")
                 .c_str());
  def_method(cls, "evaluate", &evaluate, py::arg("self"), py::arg("dataloader"),
             py::arg("max_length") = py::none(),
             sig_doc("evaluate", "self, dataloader, max_length=None",
                     "Recognises the loader with the greedy, beam_10 and beam_20 presets; returns a "
                     "transcription table per preset that succeeded.")
                 .c_str());
  def_method(cls, "recognize", &recognize, py::arg("self"), py::arg("dataloader"),
             py::arg("recognition_config") = py::none(), py::arg("config_name") = py::none(),
             py::arg("max_length") = py::none(),
             sig_doc("recognize", "self, dataloader, recognition_config=None, config_name=None, "
                                  "max_length=None",
                     "Recognises batches by greedy or beam search, optionally fused with a language "
                     "model; returns one record per utterance.")
                 .c_str());
  def_method(cls, "_get_evaluation_recognition_configs", &evaluation_configs, py::arg("self"),
             py::arg("lm_model") = py::none(), py::arg("lm_weight") = 0.0,
             sig_doc("_get_evaluation_recognition_configs", "self, lm_model=None, lm_weight=0.0",
                     "The greedy, beam_10 and beam_20 recognition presets.")
                 .c_str());
  def_method(cls, "_calculate_asr_metrics", &calculate_asr_metrics, py::arg("self"),
             py::arg("references"), py::arg("hypotheses"),
             sig_doc("_calculate_asr_metrics", "self, references, hypotheses",
                     "Mean edit distance, WER and CER (percent).")
                 .c_str());
  py::module_::import("abc").attr("update_abstractmethods")(cls);
  corvane_speechfit::g_own_train_epoch = own_function(cls, "_train_epoch").release().ptr();
  corvane_speechfit::g_own_recognize = own_function(cls, "recognize").release().ptr();
  add_progressive_trainer(m);
}
