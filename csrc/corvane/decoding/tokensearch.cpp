// Sequence generation over a caller-supplied score function: greedy, sampled and
// beam-search decoding, repetition penalty, logit filtering and cutting after the
// end-of-sequence token.
//
// The per-step work stays in ATen; the only host read per step is the small
// "are we done" / ended-candidate information, so a CUDA run syncs once a step.
#include "support/torchhelp.h"

#include <ATen/autocast_mode.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {
using namespace cvs;

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// The score function's logits for `rows` rows: a (rows, width) tensor on the
// device of x; `width` < 0 takes any width of at least one token. A result that
// broadcasts, or a view of other rows, would silently score the wrong rows.
py::object score_result(py::object obj, int64_t rows, int64_t width, const at::Device &device) {
  if (!is_tensor(obj)) type_error("score_fn must return a torch tensor");
  const at::Tensor t = to_tensor(obj);
  if (t.is_meta())
    value_error("score_fn returned a tensor on the meta device, which holds no values; the logits must be "
                "on the device of x (" + device.str() + ")");
  if (t.device() != device)
    value_error("score_fn must return logits on the device of x (" + device.str() + "), got a tensor on " +
                t.device().str());
  if (t.dim() != 2)
    value_error("score_fn must return 2-dimensional logits (rows, vocab), got shape " + shape_str(t));
  if (t.size(0) != rows)
    value_error("score_fn returned logits for " + std::to_string(t.size(0)) + " rows, but it was given " +
                std::to_string(rows) + " rows to score");
  if (width >= 0 && t.size(1) != width)
    value_error("score_fn returned logits over " + std::to_string(t.size(1)) +
                " tokens, but the tokenizer's num_classes is " + std::to_string(width));
  if (t.size(1) == 0) value_error("score_fn returned logits over 0 tokens; at least one is needed");
  return obj;
}

// Checks shared by every strategy; returns the generator's max_length. The
// beam-width test, when given, sits between the rank and the length tests.
int64_t check_inputs(py::handle self, py::handle x, const int64_t *beam_width = nullptr) {
  if (!is_tensor(x)) type_error("Input x must be a torch tensor");
  if (to_tensor(x).dim() != 2) value_error("Input x must be 2-dimensional (batch_size, seq_len)");
  if (beam_width && *beam_width < 1) value_error("beam_width must be >= 1");
  int64_t max_length = as_index(self.attr("max_length"), "max_length");
  if (max_length < to_tensor(x).size(1)) value_error("max_length must be >= input sequence length");
  return max_length;
}

void check_temperature(double temperature) {
  if (!(temperature > 0)) value_error("temperature must be > 0");  // NaN included
}

[[noreturn]] void index_error(const std::string &msg) { raise(PyExc_IndexError, msg); }

// A tensor reused across the steps of one call. Fresh large tensors every step
// cost page faults once the allocator hands their memory back to the system.
class Workspace {
 public:
  at::Tensor &get(at::IntArrayRef sizes, const at::TensorOptions &opts) {
    if (!buf_.defined() || buf_.sizes() != sizes || buf_.dtype() != opts.dtype() ||
        buf_.device() != opts.device())
      buf_ = at::empty(sizes, opts);
    return buf_;
  }

 private:
  at::Tensor buf_;
};

// Out= variants refuse inputs that track gradients; those take the plain op.
bool tracked(const at::Tensor &t) { return t.requires_grad() && at::GradMode::is_enabled(); }
// Autocast may compute an op in another dtype than its input's; out= variants
// skip that, so under autocast the plain op runs too.
bool plain_only(const at::Tensor &t) {
  return tracked(t) || at::autocast::is_autocast_enabled(t.device().type());
}

// logits / temperature into `ws`; skipped at 1.0, which changes floating
// logits in nothing (integer logits still become floating point).
at::Tensor scaled(const at::Tensor &logits, double temperature, Workspace &ws) {
  if (temperature == 1.0 && at::isFloatingType(logits.scalar_type())) return logits;
  if (plain_only(logits)) return logits / temperature;
  at::Tensor &out = ws.get(logits.sizes(), logits.options().dtype(
                                               at::result_type(logits, at::Scalar(temperature))));
  return at::div_out(out, logits, temperature);
}

at::Tensor log_softmax_into(const at::Tensor &logits, Workspace &ws) {
  if (plain_only(logits)) return at::log_softmax(logits, -1);
  at::Tensor &out = ws.get(logits.sizes(), logits.options());
  return at::log_softmax_out(out, logits, -1);
}

// ---------------------------------------------------------------------------
// Logit shaping
// ---------------------------------------------------------------------------

// Damps every token already present in a row's (or beam's) history: positive
// logits are divided by the penalty, the others multiplied by it. Each distinct
// id counts once: the new values are computed from one gather of the original
// logits, so a repeated id writes the same value again. All rows at once, in
// place; the same object is returned.
py::object apply_repeat_penalty(py::object self, py::object logits_obj, py::object sequences_obj,
                                double penalty) {
  if (penalty == 1.0) return logits_obj;
  if (!(penalty > 0)) value_error("repeat_penalty must be > 0");
  at::Tensor logits = to_tensor(logits_obj, "logits");
  at::Tensor seq = to_tensor(sequences_obj, "sequences");

  const int64_t lead = logits.dim() == 2 ? 1 : 2;  // row dims: (B) or (B, W)
  if (logits.dim() != lead + 1)
    index_error("logits must be 2-dimensional (batch, vocab) or 3-dimensional (batch, beam, vocab)");
  if (seq.dim() != lead + 1)
    index_error("sequences must have one dimension more than the rows of logits");
  if (at::isFloatingType(seq.scalar_type()) || at::isComplexType(seq.scalar_type()))
    index_error("tensors used as indices must be long, int, byte or bool tensors");

  // Rows are taken from `sequences`; rows of logits beyond them stay untouched.
  at::Tensor target = logits;
  for (int64_t d = 0; d < lead; ++d) {
    if (seq.size(d) > logits.size(d))
      index_error("index " + std::to_string(logits.size(d)) + " is out of bounds for dimension " +
                  std::to_string(d) + " with size " + std::to_string(logits.size(d)));
    target = target.narrow(d, 0, seq.size(d));
  }
  if (target.numel() == 0 || seq.numel() == 0) return logits_obj;

  // Factors rounded to the logits' dtype, as a tensor division sees them.
  at::Tensor up = at::scalar_tensor(penalty, target.options().requires_grad(false));
  at::Tensor down = at::scalar_tensor(1.0 / penalty, target.options().requires_grad(false));
  at::Tensor ids = seq.to(at::kLong);
  // Gather saves its input for the backward pass, which the write below would
  // spoil; with gradients a mask of the ids present keeps them exact.
  const bool grad = tracked(target);
  at::Tensor picked;  // the logits at the ids, or the mask of the ids present
  try {  // ids outside the vocabulary: the index error indexing gives
    picked = grad ? at::zeros(target.sizes(), target.options().dtype(at::kBool).requires_grad(false))
                        .scatter_(lead, ids, true)
                  : target.gather(lead, ids);
  } catch (const c10::Error &e) {
    index_error(e.what_without_backtrace());
  }
  if (grad)
    target.copy_(at::where(picked, target / at::where(target > 0, up, down), target));
  else
    target.scatter_(lead, ids, picked / at::where(picked > 0, up, down));
  return logits_obj;
}

// Positions of a descending order that the nucleus removes: position j >= 1
// goes once the mass before it exceeds top_p, so the most probable token and
// the one that crosses the threshold both stay. `cumulative` runs along the order.
at::Tensor nucleus_removed(const at::Tensor &cumulative, double top_p) {
  at::Tensor over = cumulative > top_p;
  at::Tensor removed = at::zeros_like(over);
  const int64_t n = over.size(-1);
  if (n > 1) removed.narrow(-1, 1, n - 1).copy_(over.narrow(-1, 0, n - 1));
  return removed;
}

// Temperature, then top-k, then nucleus filtering; removed entries become -inf.
// The argument is left alone: the result is a new tensor. The nucleus always
// sorts the whole row, so equally probable tokens are cut in the sort's order.
at::Tensor filter_logits(const at::Tensor &input, double temperature, int64_t top_k, double top_p) {
  at::Tensor logits = input / temperature;
  const int64_t V = logits.dim() > 0 ? logits.size(-1) : 0;
  if (top_k > 0 && V > 0) {
    const int64_t k = std::min<int64_t>(top_k, V);
    at::Tensor threshold = std::get<0>(at::topk(logits, k, -1)).narrow(-1, k - 1, 1);
    // Ties at the k-th value survive.
    logits.masked_fill_(logits < threshold, kNegInf);
  }
  if (top_p < 1.0) {
    at::Tensor log_probs = at::log_softmax(logits, -1);
    auto sorted = at::sort(log_probs, -1, /*descending=*/true);
    at::Tensor removed = nucleus_removed(at::exp(std::get<0>(sorted)).cumsum(-1), top_p);
    logits.masked_fill_(removed.scatter(-1, std::get<1>(sorted), removed), kNegInf);
  }
  return logits;
}

py::object filter_logits_method(py::object self, py::object logits, double temperature, int64_t top_k,
                                double top_p) {
  return wrap(filter_logits(to_tensor(logits, "logits"), temperature, top_k, top_p));
}

// ---------------------------------------------------------------------------
// Greedy and sampled decoding
// ---------------------------------------------------------------------------

// argmax over the last dimension of a (B, V) tensor: the first maximum, NaN
// counting as the largest. On the CPU the indexed reduction is a scalar loop,
// so it runs over little data: the row is cut into chunks whose maxima come
// from the vectorised max, the first chunk holding the row's maximum is found,
// then the first maximum within it. One object serves the steps of one call.
class FirstArgmax {
 public:
  at::Tensor operator()(const at::Tensor &t) {
    const int64_t B = t.size(0), V = t.size(1);
    int64_t c = 0;  // chunk width: a divisor of V that the vectorised max handles well
    if (t.is_cpu() && t.is_contiguous()) {
      for (int64_t w = 128; w >= 64; w -= 4) {
        if (V % w == 0 && V / w >= 2) {
          c = w;
          break;
        }
      }
    }
    if (c == 0) return t.argmax(-1);
    const int64_t n = V / c;
    at::Tensor chunks = t.view({B * n, c});
    at::Tensor first = chunks.amax(-1).view({B, n}).argmax(-1);  // ties, NaN: the lowest chunk
    if (!offsets_.defined() || offsets_.size(0) != B || n_ != n) {
      offsets_ = at::arange(0, B * n, n, first.options());
      n_ = n;
    }
    at::Tensor within = chunks.index_select(0, first.add(offsets_)).argmax(-1);
    return first.mul_(c).add_(within);
  }

 private:
  at::Tensor offsets_;  // first row of each (B) row's chunks
  int64_t n_ = 0;
};

struct StepChoice {
  at::Tensor token_scores;  // (B,) log-probabilities of the chosen tokens
  at::Tensor tokens;        // (B,) int64
};

// One loop for both strategies; `choose` turns the ids so far into the step's
// choice. The only host read of a step is its flags, taken at its end.
template <typename Choose>
py::tuple run_stepwise(py::object self, py::object x, int64_t max_length, Choose &&choose) {
  at::Tensor cur = to_tensor(x);
  const int64_t B = cur.size(0);
  const auto opts = at::TensorOptions().device(cur.device());
  at::Tensor scores = at::zeros({B}, opts);  // default float dtype, as torch.zeros gives
  at::Tensor finished = at::zeros({B}, opts.dtype(at::kBool));
  py::object tokenizer = self.attr("tokenizer");
  const int64_t pad = as_index(getattr_or(tokenizer, "pad_id", py::int_(0)), "tokenizer.pad_id");
  at::Tensor pad_t = at::scalar_tensor(pad, opts.dtype(at::kLong));

  py::object out = x;  // with no step run the caller gets its own tensor back
  const int64_t steps = B == 0 ? 0 : max_length - cur.size(1);  // an empty batch is finished
  for (int64_t s = 0; s < steps; ++s) {
    StepChoice c = choose(out);
    scores = at::where(finished, scores, scores + c.token_scores);
    const int64_t eos = as_index(tokenizer.attr("eos_id"), "tokenizer.eos_id");
    finished = finished.logical_or(c.tokens == eos);
    // A row that ends receives pad, also at the step that produced eos.
    at::Tensor next_tokens = at::where(finished, pad_t, c.tokens);
    cur = at::cat({cur, next_tokens.unsqueeze(1)}, 1);
    out = wrap(cur);
    if (finished.all().item<bool>()) break;  // every row has ended: no further step is scored
  }
  return py::make_tuple(out, wrap(scores));
}

py::tuple generate_greedy(py::object self, py::object x, double temperature, double repeat_penalty) {
  const int64_t max_length = check_inputs(self, x);
  check_temperature(temperature);
  py::object apply_penalty = self.attr("_apply_repeat_penalty");
  Workspace ws_scaled, ws_log_probs;
  FirstArgmax first_argmax;
  const int64_t B = to_tensor(x).size(0);
  const at::Device device = to_tensor(x).device();
  return run_stepwise(self, x, max_length, [&](const py::object &seqs) {
    py::object raw = score_result(self.attr("score_fn")(seqs), B, -1, device);
    at::Tensor logits = to_tensor(apply_penalty(raw, seqs, repeat_penalty));
    // The penalty first, the temperature second.
    at::Tensor log_probs = log_softmax_into(scaled(logits, temperature, ws_scaled), ws_log_probs);
    at::Tensor tokens = first_argmax(log_probs);  // ties go to the lowest id
    return StepChoice{log_probs.gather(-1, tokens.unsqueeze(-1)).squeeze(-1), tokens};
  });
}

py::tuple generate_sample(py::object self, py::object x, double temperature, int64_t top_k,
                          double top_p) {
  const int64_t max_length = check_inputs(self, x);
  check_temperature(temperature);
  if (top_k < 0) value_error("top_k must be >= 0");
  if (!(0 < top_p && top_p <= 1.0)) value_error("top_p must be > 0 and <= 1.0");
  py::object filter = self.attr("_filter_logits");
  Workspace ws_log_probs, ws_probs;
  const int64_t B = to_tensor(x).size(0);
  const at::Device device = to_tensor(x).device();
  return run_stepwise(self, x, max_length, [&](const py::object &seqs) {
    py::object raw = score_result(self.attr("score_fn")(seqs), B, -1, device);
    at::Tensor filtered = to_tensor(filter(raw, temperature, top_k, top_p));
    at::Tensor log_probs = log_softmax_into(filtered, ws_log_probs);
    at::Tensor probs = plain_only(log_probs)
                           ? at::exp(log_probs)
                           : at::exp_out(ws_probs.get(log_probs.sizes(), log_probs.options()), log_probs);
    // One draw per row from the process-wide generator; an invalid row raises here.
    at::Tensor tokens = at::multinomial(probs, 1).squeeze(-1);
    return StepChoice{log_probs.gather(-1, tokens.unsqueeze(-1)).squeeze(-1), tokens};
  });
}

// ---------------------------------------------------------------------------
// Beam search
// ---------------------------------------------------------------------------

// An ended hypothesis: row `row` of the ended-rows tensor `batch` of its step.
struct Candidate {
  double score;
  int64_t batch;  // index into the step batches; -1 for a live beam
  int64_t row;
  int64_t score_pos;  // its score in the concatenated step scores
};

// Descending by score, NaN last; used with stable_sort so equal scores keep
// their order (earlier-appended first).
bool better(const Candidate &a, const Candidate &b) {
  if (std::isnan(b.score)) return !std::isnan(a.score);
  if (std::isnan(a.score)) return false;
  return a.score > b.score;
}

py::tuple generate_beam(py::object self, py::object x, int64_t beam_width, double temperature,
                        double repeat_penalty) {
  const int64_t max_length = check_inputs(self, x, &beam_width);
  check_temperature(temperature);

  py::object tokenizer = self.attr("tokenizer");
  const int64_t V = as_index(tokenizer.attr("num_classes"), "tokenizer.num_classes");
  if (V < 1) value_error("tokenizer.num_classes must be at least 1, got " + std::to_string(V));
  const int64_t eos = as_index(tokenizer.attr("eos_id"), "tokenizer.eos_id");
  const int64_t pad = as_index(getattr_or(tokenizer, "pad_id", py::int_(0)), "tokenizer.pad_id");

  const at::Tensor xt = to_tensor(x);
  const int64_t B = xt.size(0), T = xt.size(1), W = beam_width;
  const auto dev = xt.device();
  const bool on_cpu = xt.is_cpu();

  at::Tensor cur_seq = xt.unsqueeze(1).repeat({1, W, 1});
  at::Tensor cur_scores = at::full({B, W}, kNegInf, at::TensorOptions().device(dev));
  cur_scores.select(1, 0).fill_(0.0);
  // Host mirror of cur_scores, which the final assembly needs.
  std::vector<double> live(B * W, kNegInf);
  for (int64_t b = 0; b < B; ++b) live[b * W] = 0.0;

  std::vector<std::vector<Candidate>> ended(B);
  // The scores as tensors, for the result (it keeps their autograd history):
  // an empty slot's -inf, the start scores, then each step's chosen totals.
  std::vector<at::Tensor> score_src{at::full({1}, kNegInf, cur_scores.options()),
                                    cur_scores.reshape({B * W})};
  int64_t live_score_pos = 1;
  std::vector<at::Tensor> batches;  // per step: the ended rows, (n, t + 1)
  std::vector<int64_t> batch_refs;  // candidates still pointing at each batch

  py::object apply_penalty = self.attr("_apply_repeat_penalty");
  const int64_t steps = B == 0 ? 0 : max_length - T;  // an empty batch is finished, as in greedy decoding
  std::vector<int64_t> ended_rows, dead_rows;
  Workspace ws_scaled, ws_log_probs;
  for (int64_t step = 0; step < steps; ++step) {
    const int64_t t = cur_seq.size(2);
    py::object seqs = wrap(cur_seq);
    // Sizes spelled out: an empty prompt leaves no -1 to infer.
    py::object raw = score_result(self.attr("score_fn")(wrap(cur_seq.reshape({B * W, t}))), B * W, V, dev);
    at::Tensor next_logits = to_tensor(raw).view({B, W, V});
    next_logits = to_tensor(apply_penalty(wrap(next_logits), seqs, repeat_penalty));
    at::Tensor log_probs = log_softmax_into(scaled(next_logits, temperature, ws_scaled), ws_log_probs);
    at::Tensor total;
    if (!tracked(log_probs) && at::result_type(cur_scores, log_probs) == log_probs.scalar_type())
      total = log_probs.add_(cur_scores.unsqueeze(-1));  // the workspace becomes the totals
    else
      total = cur_scores.unsqueeze(-1) + log_probs;
    // A dead beam yields no finite candidate (its -inf score alone would not
    // hide a NaN log-probability). The dead rows are known on the host.
    dead_rows.clear();
    for (int64_t i = 0; i < B * W; ++i)
      if (!(live[i] != kNegInf)) dead_rows.push_back(i);
    if (!dead_rows.empty())
      total.view({B * W, V}).index_fill_(0, at::tensor(dead_rows, at::kLong).to(dev), kNegInf);

    auto top = at::topk(total.reshape({B, W * V}), W, -1);
    at::Tensor top_scores = std::get<0>(top), top_idx = std::get<1>(top);
    at::Tensor prev_beam = top_idx.div(V, "floor");
    at::Tensor tokens = top_idx.remainder(V);
    at::Tensor parents = cur_seq.gather(1, prev_beam.unsqueeze(-1).expand({B, W, t}));
    at::Tensor new_seq = at::cat({parents, tokens.unsqueeze(-1)}, -1);
    at::Tensor is_eos = tokens == eos;
    at::Tensor new_scores = top_scores.masked_fill(is_eos, kNegInf);

    // One host read per step: the chosen totals and tokens.
    at::Tensor host_scores, host_tokens;
    if (on_cpu) {
      host_scores = top_scores.to(at::kDouble).contiguous();
      host_tokens = tokens.contiguous();
    } else {
      at::Tensor packed = at::stack({top_scores.to(at::kDouble), tokens.to(at::kDouble)}).to(at::kCPU);
      host_scores = packed[0].contiguous();
      host_tokens = packed[1].to(at::kLong).contiguous();
    }
    const double *ps = host_scores.data_ptr<double>();
    const int64_t *pt = host_tokens.data_ptr<int64_t>();

    live_score_pos = 1 + B * W * static_cast<int64_t>(score_src.size() - 1);
    score_src.push_back(top_scores.reshape({B * W}));

    ended_rows.clear();
    for (int64_t i = 0; i < B * W; ++i) {
      if (pt[i] == eos) {
        ended_rows.push_back(i);
        live[i] = kNegInf;
      } else {
        live[i] = ps[i];
      }
    }
    if (!ended_rows.empty()) {
      const int64_t batch_id = static_cast<int64_t>(batches.size());
      at::Tensor rows = at::tensor(ended_rows, at::kLong).to(dev);
      batches.push_back(new_seq.reshape({B * W, t + 1}).index_select(0, rows));
      batch_refs.push_back(static_cast<int64_t>(ended_rows.size()));
      for (size_t r = 0; r < ended_rows.size(); ++r) {
        const int64_t i = ended_rows[r];
        ended[i / W].push_back({ps[i], batch_id, static_cast<int64_t>(r), live_score_pos + i});
      }
      for (int64_t b = 0; b < B; ++b) {
        auto &list = ended[b];
        if (static_cast<int64_t>(list.size()) <= W) continue;
        std::stable_sort(list.begin(), list.end(), better);
        for (size_t j = W; j < list.size(); ++j) {
          if (--batch_refs[list[j].batch] == 0) batches[list[j].batch] = at::Tensor();
        }
        list.resize(W);
      }
    }
    cur_seq = new_seq;
    cur_scores = new_scores;

    bool go_on = false;
    for (int64_t b = 0; b < B && !go_on; ++b) {
      for (int64_t w = 0; w < W; ++w) {
        if (live[b * W + w] > kNegInf) {
          go_on = true;
          break;
        }
      }
      if (static_cast<int64_t>(ended[b].size()) < W) go_on = true;
    }
    if (!go_on) break;
  }

  // Final assembly: every chosen candidate is a row of one source tensor,
  // picked out with a single index_select.
  const int64_t t_final = cur_seq.size(2);
  std::vector<at::Tensor> sources;
  sources.push_back(at::zeros({1, max_length}, cur_seq.options()));  // empty slot
  std::vector<int64_t> batch_offset(batches.size(), -1);
  int64_t offset = 1;
  for (size_t i = 0; i < batches.size(); ++i) {
    if (!batches[i].defined()) continue;
    at::Tensor rows = batches[i];
    const int64_t L = rows.size(1);
    if (L < max_length)
      rows = at::cat({rows, at::full({rows.size(0), max_length - L}, pad, rows.options())}, 1);
    batch_offset[i] = offset;
    offset += rows.size(0);
    sources.push_back(rows);
  }
  // Live beams always span max_length: the loop only stops early once none is left.
  const int64_t live_offset = offset;
  if (t_final == max_length) sources.push_back(cur_seq.reshape({B * W, t_final}));

  std::vector<int64_t> pick(B * W, 0);
  std::vector<int64_t> pick_score(B * W, 0);
  for (int64_t b = 0; b < B; ++b) {
    std::vector<Candidate> all = ended[b];
    for (int64_t w = 0; w < W; ++w) {
      if (live[b * W + w] != kNegInf)
        all.push_back({live[b * W + w], -1, b * W + w, live_score_pos + b * W + w});
    }
    std::stable_sort(all.begin(), all.end(), better);
    const int64_t n = std::min<int64_t>(W, static_cast<int64_t>(all.size()));
    for (int64_t w = 0; w < n; ++w) {
      const Candidate &c = all[w];
      pick[b * W + w] = c.batch < 0 ? live_offset + c.row : batch_offset[c.batch] + c.row;
      pick_score[b * W + w] = c.score_pos;
    }
  }
  at::Tensor source = at::cat(sources, 0);
  at::Tensor final_sequences = source.index_select(0, at::tensor(pick, at::kLong).to(dev))
                                   .view({B, W, max_length})
                                   .to(xt.scalar_type());
  at::Tensor scores_t = at::cat(score_src, 0)
                           .index_select(0, at::tensor(pick_score, at::kLong).to(dev))
                           .view({B, W})
                           .to(at::kFloat);
  return py::make_tuple(wrap(final_sequences), wrap(scores_t));
}

// ---------------------------------------------------------------------------
// Post-processing
// ---------------------------------------------------------------------------

// Cuts after the first eos; results are views sharing the input's storage.
py::object post_process_sequence(py::object seq_obj, py::object tokenizer) {
  at::Tensor seq = to_tensor(seq_obj, "seq");
  const int64_t eos = as_index(tokenizer.attr("eos_id"), "tokenizer.eos_id");
  if (seq.dim() == 1) {
    at::Tensor hits = (seq == eos).nonzero();
    if (hits.size(0) == 0) return seq_obj;
    return wrap(seq.narrow(0, 0, hits[0][0].item<int64_t>() + 1));
  }
  if (seq.dim() != 2) value_error("seq must be 1-dimensional or 2-dimensional (batch_size, seq_len)");
  at::Tensor eos_mask = seq == eos;
  eos_mask = eos_mask.to(at::kFloat).cumsum(1).eq(1).logical_and(eos_mask);
  at::Tensor keep = eos_mask.cumsum(1).eq(0).logical_or(eos_mask);
  at::Tensor counts = keep.sum(1).to(at::kLong).to(at::kCPU).contiguous();
  const int64_t *pc = counts.data_ptr<int64_t>();
  py::list out;
  for (int64_t r = 0; r < seq.size(0); ++r) out.append(wrap(seq[r].narrow(0, 0, pc[r])));
  return out;
}

// ---------------------------------------------------------------------------

void init(py::object self, py::object score_fn, py::object tokenizer, int64_t max_length,
          std::string device) {
  self.attr("score_fn") = score_fn;
  self.attr("tokenizer") = tokenizer;
  self.attr("max_length") = py::int_(max_length);
  self.attr("device") = py::str(device);
}

// ---------------------------------------------------------------------------
// Bindings: the numbers and text are converted here, before any other work, so
// a value that is none names its parameter ("temperature must be a real
// number, got str") instead of pybind11's list of signatures.

void init_bound(py::object self, py::object score_fn, py::object tokenizer, py::object max_length,
                py::object device) {
  const int64_t n = as_index(max_length, "max_length");
  init(self, score_fn, tokenizer, n, as_text(device, "device"));
  self.attr("device") = device;  // the caller's str object
}

py::object penalty_bound(py::object self, py::object logits, py::object sequences, py::object penalty) {
  return apply_repeat_penalty(self, logits, sequences, as_real(penalty, "penalty"));
}

py::object filter_bound(py::object self, py::object logits, py::object temperature, py::object top_k,
                        py::object top_p) {
  const double t = as_real(temperature, "temperature");
  const int64_t k = as_index(top_k, "top_k");
  return filter_logits_method(self, logits, t, k, as_real(top_p, "top_p"));
}

py::tuple greedy_bound(py::object self, py::object x, py::object temperature, py::object repeat_penalty) {
  const double t = as_real(temperature, "temperature");
  return generate_greedy(self, x, t, as_real(repeat_penalty, "repeat_penalty"));
}

py::tuple sample_bound(py::object self, py::object x, py::object temperature, py::object top_k,
                       py::object top_p) {
  const double t = as_real(temperature, "temperature");
  const int64_t k = as_index(top_k, "top_k");
  return generate_sample(self, x, t, k, as_real(top_p, "top_p"));
}

py::tuple beam_bound(py::object self, py::object x, py::object beam_width, py::object temperature,
                     py::object repeat_penalty) {
  const int64_t w = as_index(beam_width, "beam_width");
  const double t = as_real(temperature, "temperature");
  return generate_beam(self, x, w, t, as_real(repeat_penalty, "repeat_penalty"));
}

}  // namespace

CVS_MODULE(tokensearch, m) {
  py::options options;
  options.disable_function_signatures();

  py::module_ torch = py::module_::import("torch");
  m.attr("torch") = torch;
  const std::string default_device =
      truthy(torch.attr("cuda").attr("is_available")()) ? "cuda" : "cpu";

  py::object cls = make_class(
      m, "SequenceGenerator", builtin("object"),
      "Greedy, sampled and beam-search decoding over a score function that maps the ids so far "
      "(rows, t) to next-token logits (rows, V).");

  const std::string init_sig =
      "self, score_fn, tokenizer, max_length, device=" + cvs::repr(py::str(default_device));
  def_method(cls, "__init__", &init_bound, py::arg("self"), py::arg("score_fn"), py::arg("tokenizer"),
             py::arg("max_length"), py::arg("device") = default_device,
             sig_doc("__init__", init_sig.c_str(),
                     "Stores the score function, tokenizer, total length cap and device.")
                 .c_str());
  def_method(cls, "_apply_repeat_penalty", &penalty_bound, py::arg("self"), py::arg("logits"),
             py::arg("sequences"), py::arg("penalty") = 1.0,
             sig_doc("_apply_repeat_penalty", "self, logits, sequences, penalty=1.0",
                     "Damps, in place, the logits of ids already present in each row's sequence.")
                 .c_str());
  def_method(cls, "_filter_logits", &filter_bound, py::arg("self"), py::arg("logits"),
             py::arg("temperature") = 1.0, py::arg("top_k") = 0, py::arg("top_p") = 1.0,
             sig_doc("_filter_logits", "self, logits, temperature=1.0, top_k=0, top_p=1.0",
                     "New logits scaled by the temperature with top-k and nucleus filtering applied.")
                 .c_str());
  def_method(cls, "generate_greedy", &greedy_bound, py::arg("self"), py::arg("x"),
             py::arg("temperature") = 1.0, py::arg("repeat_penalty") = 1.0,
             sig_doc("generate_greedy", "self, x, temperature=1.0, repeat_penalty=1.0",
                     "Greedy decoding of the prompts x (B, P); returns (sequences, scores).")
                 .c_str());
  def_method(cls, "generate_beam", &beam_bound, py::arg("self"), py::arg("x"), py::arg("beam_width"),
             py::arg("temperature") = 1.0, py::arg("repeat_penalty") = 1.0,
             sig_doc("generate_beam", "self, x, beam_width, temperature=1.0, repeat_penalty=1.0",
                     "Beam search over the prompts x (B, P); returns (sequences (B, W, max_length), "
                     "scores (B, W)), best beam first.")
                 .c_str());
  def_method(cls, "generate_sample", &sample_bound, py::arg("self"), py::arg("x"),
             py::arg("temperature") = 1.0, py::arg("top_k") = 0, py::arg("top_p") = 1.0,
             sig_doc("generate_sample", "self, x, temperature=1.0, top_k=0, top_p=1.0",
                     "Sampled decoding with temperature, top-k and nucleus filtering; returns "
                     "(sequences, scores).")
                 .c_str());
  def_staticmethod(cls, "post_process_sequence", &post_process_sequence, py::arg("seq"),
                   py::arg("tokenizer"),
                   sig_doc("post_process_sequence", "seq, tokenizer",
                           "Cuts sequences just after their first eos_id: a view for 1-D input, a "
                           "list of row views for 2-D input.")
                       .c_str());
}
