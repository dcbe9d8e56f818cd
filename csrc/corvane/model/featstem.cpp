// Speech feature front end: shortens padded batches of acoustic feature frames
// in time (strided convolutions, stacked BLSTMs with max-pooling, or both) and
// computes the matching reduced lengths.
#include "support/torchhelp.h"

#include <cmath>
#include <string>

namespace {
using namespace cvs;
using namespace pybind11::literals;

// The module's own name, set at load; module-level names (summary, the packing
// functions, the classes) are looked up through it at call time.
std::string g_module_name;

py::object modname(const char *name) { return modattr(g_module_name.c_str(), name); }

py::module_ torch_nn() { return py::module_::import("torch.nn"); }

// --- Python number protocol: lengths may be ints, floats or tensors ---------

// --- shortest usable input ----------------------------------------------------

[[noreturn]] void too_short(int64_t min_len) {
  value_error("Input lengths must be at least " + std::to_string(min_len) + " frames");
}

// NaN or an infinity counts no frames; comparisons would let either through.
void check_finite(py::handle lengths) {
  if (!is_tensor(lengths) && !PyNumber_Check(lengths.ptr()))
    wrong_type("lengths", "a torch.Tensor of lengths or a number", lengths);
  if (is_tensor(lengths)) {
    at::Tensor t = to_tensor(lengths);
    if ((t.is_floating_point() || t.is_complex()) && t.numel() > 0 && !at::isfinite(t).all().item<bool>())
      value_error("Input lengths must be finite, got " + str(lengths));
  } else if (PyFloat_Check(lengths.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(lengths.ptr()))) {
    value_error("Input lengths must be finite, got " + str(lengths));
  }
}

// Refuses lengths (a tensor or a number) below `min_len`, or not finite, before
// any arithmetic turns them into empty, negative or meaningless lengths.
void check_lengths(py::handle lengths, int64_t min_len) {
  check_finite(lengths);
  if (is_tensor(lengths)) {
    at::Tensor t = to_tensor(lengths);
    if (t.numel() > 0 && t.lt(min_len).any().item<bool>()) too_short(min_len);
  } else if (less_than(lengths, py::int_(min_len))) {
    too_short(min_len);
  }
}

// x must be a (B, T, features) batch of at least one row and x_len one length per
// row, none longer than the padded time axis; then the lengths checks. The rank
// comes first, so a misshapen input is not reported as too short. Where
// `lengths_tensor` is false (the convolution stage comes first) a non-tensor x
// is left to the layers, where it fails as in a plain layer, and x_len may be a
// plain number, which the convolution's arithmetic takes.
void check_input(py::handle x, py::handle x_len, int64_t min_len, bool lengths_tensor) {
  // The BLSTM stage packs x first: a non-tensor would fail deep inside the packing.
  if (lengths_tensor && !is_tensor(x)) wrong_type("x", "a torch.Tensor (batch, time, features)", x);
  if (lengths_tensor && !is_tensor(x_len)) wrong_type("x_len", "a torch.Tensor of lengths (batch,)", x_len);
  if (!is_tensor(x)) {
    check_lengths(x_len, min_len);
    return;
  }
  at::Tensor t = to_tensor(x);
  if (t.dim() != 3)
    value_error("x must be 3-dimensional (batch, time, features), got shape " + shape_str(t));
  const int64_t B = t.size(0), T = t.size(1);
  if (B == 0) value_error("x holds an empty batch (shape " + shape_str(t) + "); at least one sequence is needed");
  if (is_tensor(x_len)) {
    at::Tensor l = to_tensor(x_len);
    if (l.dim() != 1 || l.size(0) != B)
      value_error("x_len must hold one length per batch row: x has " + std::to_string(B) +
                  " rows, x_len has shape " + shape_str(l));
  }
  check_finite(x_len);
  if (T < min_len) too_short(min_len);
  check_lengths(x_len, min_len);
  py::object longest = is_tensor(x_len) ? wrap(to_tensor(x_len).max()) : py::reinterpret_borrow<py::object>(x_len);
  if (less_than(py::int_(T), longest))
    value_error("x_len holds a length of " + str(is_tensor(x_len) ? longest.attr("item")() : longest) +
                " frames, longer than the padded time axis of x (" + std::to_string(T) + " frames)");
}

// A stage's integer attribute (strides, kernel size), named if it is not one.
int64_t as_int(py::handle owner, const char *name) { return as_index(owner.attr(name), name); }

// Fewest input frames for which a convolution stage leaves at least `frames`
// frames: both convolutions are unpadded with stride only along time.
int64_t conv_min_length(py::handle cnn, int64_t frames) {
  int64_t k = as_int(cnn, "kernel_size");
  int64_t s1 = as_int(cnn, "time_stride1");
  int64_t s2 = as_int(cnn, "time_stride2");
  return k + s1 * (k + s2 * (frames - 1) - 1);
}

// The same for a BLSTM stage: non-overlapping pools of stride1, then stride2.
int64_t blstm_min_length(py::handle blstm, int64_t frames) {
  return as_int(blstm, "stride1") * as_int(blstm, "stride2") * frames;
}

// --- shared by the three classes ------------------------------------------------

// Divisor pair of n whose smaller member is the largest divisor not above
// sqrt(n); returned larger first. Python arithmetic throughout, so 0 and
// negative values fail the way the host reports them.
py::tuple closest_factors(py::object self, py::object n) {
  py::object root = steal(PyNumber_Power(n.ptr(), py::float_(0.5).ptr(), Py_None));
  py::object factor = steal(PyNumber_Long(root.ptr()));
  py::int_ one(1);
  while (truthy(mod(n, factor))) factor = sub(factor, one);
  py::object other = floordiv(n, factor);
  if (less_than(factor, other)) return py::make_tuple(other, factor);
  return py::make_tuple(factor, other);
}

void check_dropout(double dropout) {
  if (!(dropout >= 0.0 && dropout < 1.0)) value_error("Dropout rate must be between 0 and 1");
}

// --- StackedBLSTMEmbedding --------------------------------------------------------

void blstm_init(py::object self, int64_t input_dim, int64_t hidden_dim, int64_t output_dim,
                int64_t time_reduction, double dropout) {
  nn_module_init(self);
  for (int64_t d : {input_dim, hidden_dim, output_dim, time_reduction})
    if (d <= 0) value_error("All dimension values must be positive");
  check_dropout(dropout);
  // Each direction gets hidden_dim // 2 units; the second LSTM and the
  // projection expect the full hidden_dim, so both directions must fill it.
  if (hidden_dim % 2 != 0) value_error("hidden_dim must be even");

  auto factors = unpack(self.attr("closest_factors")(time_reduction), 2);
  self.attr("stride1") = factors[0];
  self.attr("stride2") = factors[1];
  auto pool_params = [](py::object stride) {
    py::dict params;
    params["kernel_size"] = stride;
    params["stride"] = stride;
    params["padding"] = 0;
    params["dilation"] = 1;
    return params;
  };
  self.attr("pool1_params") = pool_params(self.attr("stride1"));
  self.attr("pool2_params") = pool_params(self.attr("stride2"));

  auto nn = torch_nn();
  self.attr("blstm1") = nn.attr("LSTM")(input_dim, hidden_dim / 2, "num_layers"_a = 1,
                                        "batch_first"_a = true, "bidirectional"_a = true);
  self.attr("blstm2") = nn.attr("LSTM")(hidden_dim, hidden_dim / 2, "num_layers"_a = 1,
                                        "batch_first"_a = true, "bidirectional"_a = true);
  self.attr("pool1") = nn.attr("MaxPool1d")(**self.attr("pool1_params"));
  self.attr("pool2") = nn.attr("MaxPool1d")(**self.attr("pool2_params"));
  self.attr("linear_embed") = nn.attr("Linear")(hidden_dim, output_dim);
  self.attr("dropout") = nn.attr("Dropout")(py::float_(dropout));
}

py::object blstm_pool_output_length(py::object self, py::object L_in, py::object pool_params) {
  py::object padding = pool_params["padding"];
  py::object dilation = pool_params["dilation"];
  py::object kernel_size = pool_params["kernel_size"];
  py::object stride = pool_params["stride"];
  py::int_ one(1), two(2);
  py::object span = mul(dilation, sub(kernel_size, one));
  py::object out = add(floordiv(sub(sub(add(L_in, mul(two, padding)), span), one), stride), one);
  if (is_tensor(out)) return wrap(to_tensor(out).to(at::kLong));
  return steal(PyNumber_Long(out.ptr()));
}

py::object blstm_downsampled_length(py::object self, py::object lengths) {
  check_lengths(lengths, blstm_min_length(self, 1));
  py::object f = self.attr("calculate_pool_output_length");
  return f(f(lengths, self.attr("pool1_params")), self.attr("pool2_params"));
}

// Packed BLSTM over the valid frames, unpacked back to the padded time
// extent, then max-pooled over time.
py::object blstm_pass(py::handle self, py::object x, py::object x_len, const char *lstm,
                      const char *pool) {
  py::object packed = modname("pack_padded_sequence")(x, x_len.attr("cpu")(), "batch_first"_a = true,
                                                      "enforce_sorted"_a = false);
  py::object out = unpack(self.attr(lstm)(packed), 2)[0];
  py::object padded = unpack(modname("pad_packed_sequence")(out, "batch_first"_a = true,
                                                            "total_length"_a = to_tensor(x).size(1)),
                             2)[0];
  py::object pooled = self.attr(pool)(wrap(to_tensor(padded).transpose(1, 2)));
  return wrap(to_tensor(pooled).transpose(1, 2));
}

py::tuple blstm_forward(py::object self, py::object x, py::object x_len) {
  check_input(x, x_len, blstm_min_length(self, 1), true);
  py::object pooled_length = self.attr("calculate_pool_output_length");
  py::object h = blstm_pass(self, x, x_len, "blstm1", "pool1");
  x_len = pooled_length(x_len, self.attr("pool1_params"));
  h = blstm_pass(self, h, x_len, "blstm2", "pool2");
  x_len = pooled_length(x_len, self.attr("pool2_params"));
  h = self.attr("linear_embed")(h);
  h = self.attr("dropout")(h);
  return py::make_tuple(h, x_len);
}

// --- Conv2DSubsampling --------------------------------------------------------------

void conv_init(py::object self, int64_t input_dim, int64_t output_dim, py::object dropout,
               int64_t time_reduction, int64_t kernel_size) {
  nn_module_init(self);
  self.attr("kernel_size") = kernel_size;
  auto factors = unpack(self.attr("closest_factors")(time_reduction), 2);
  self.attr("time_stride1") = factors[0];
  self.attr("time_stride2") = factors[1];
  // Two unpadded kernels along the feature axis must leave at least one column.
  if (kernel_size <= 0) value_error("kernel_size must be positive");
  int64_t min_dim = 2 * kernel_size - 1;
  if (input_dim < min_dim) value_error("input_dim must be at least " + std::to_string(min_dim));

  auto nn = torch_nn();
  py::object k = self.attr("kernel_size");
  self.attr("conv") = nn.attr("Sequential")(
      nn.attr("Conv2d")(1, output_dim, "kernel_size"_a = k,
                        "stride"_a = py::make_tuple(self.attr("time_stride1"), 1)),
      nn.attr("GELU")(),
      nn.attr("Conv2d")(output_dim, output_dim, "kernel_size"_a = k,
                        "stride"_a = py::make_tuple(self.attr("time_stride2"), 1)),
      nn.attr("GELU")());
  py::object feat = self.attr("calculate_downsampled_length")(input_dim, 1, 1);
  py::object linear_in_dim = mul(feat, py::int_(output_dim));
  self.attr("linear_out") = nn.attr("Linear")(linear_in_dim, output_dim);
  // The rate goes to the layer as given; it validates it.
  self.attr("dropout") = nn.attr("Dropout")(dropout);
}

py::tuple conv_forward(py::object self, py::object x, py::object x_len) {
  // Lengths first: the check guards the convolutions, and the arithmetic is cheap.
  check_input(x, x_len, conv_min_length(self, 1), false);
  py::object lengths =
      self.attr("calculate_downsampled_length")(x_len, self.attr("time_stride1"), self.attr("time_stride2"));

  // Through Python, so a non-tensor input fails as it would in a plain layer.
  at::Tensor h = to_tensor(self.attr("conv")(x.attr("unsqueeze")(1)));
  int64_t B = h.size(0), T2 = h.size(2);
  // (B, C, T2, F2) -> (B, T2, C * F2): channel-major feature index.
  h = h.transpose(1, 2).contiguous().view({B, T2, -1});
  py::object out = self.attr("linear_out")(wrap(h));
  out = self.attr("dropout")(out);
  return py::make_tuple(out, lengths);
}

py::object conv_downsampled_length(py::object self, py::object lengths, int64_t stride1,
                                   int64_t stride2) {
  int64_t k = as_int(self, "kernel_size");
  check_lengths(lengths, k + stride1 * (k - 1));
  py::int_ edge(k - 1), one(1);
  for (int64_t s : {stride1, stride2})
    lengths = add(floordiv(sub(sub(lengths, edge), one), py::int_(s)), one);
  return lengths;
}

// --- SpeechEmbedding ------------------------------------------------------------------

// Fewest input frames for which the configured stages leave one output frame.
int64_t embedding_min_length(py::handle self) {
  int64_t frames = 1;
  py::object blstm = self.attr("blstm"), cnn = self.attr("cnn");
  if (!blstm.is_none()) frames = blstm_min_length(blstm, frames);
  if (!cnn.is_none()) frames = conv_min_length(cnn, frames);
  return frames;
}

void embedding_init(py::object self, int64_t input_dim, int64_t output_dim, int64_t time_reduction,
                    py::object reduction_method, double dropout) {
  nn_module_init(self);
  for (int64_t d : {input_dim, output_dim, time_reduction})
    if (d <= 0) value_error("All dimension values must be positive");
  check_dropout(dropout);
  std::string method;
  if (py::isinstance<py::str>(reduction_method)) method = utf8(reduction_method);
  if (method != "conv" && method != "lstm" && method != "both")
    value_error("reduction_method must be 'conv', 'lstm', or 'both'");
  // The BLSTM stage splits output_dim between its two directions.
  if (method != "conv" && output_dim % 2 != 0)
    value_error("output_dim must be even when reduction_method is 'lstm' or 'both'");

  self.attr("embedding_dim") = output_dim;
  self.attr("reduction_method") = reduction_method;

  py::object conv_reduction, lstm_reduction;
  if (method == "conv") {
    conv_reduction = py::int_(time_reduction);
    lstm_reduction = py::int_(1);
  } else if (method == "lstm") {
    conv_reduction = py::int_(1);
    lstm_reduction = py::int_(time_reduction);
  } else {
    auto factors = unpack(self.attr("closest_factors")(time_reduction), 2);
    conv_reduction = factors[1];
    lstm_reduction = factors[0];
  }

  self.attr("cnn") = py::none();
  self.attr("blstm") = py::none();
  py::float_ rate(dropout);
  if (method == "conv" || method == "both")
    self.attr("cnn") = modname("Conv2DSubsampling")(input_dim, self.attr("embedding_dim"),
                                                    "dropout"_a = rate, "time_reduction"_a = conv_reduction);
  if (method == "lstm" || method == "both") {
    py::object lstm_input_dim =
        self.attr("cnn").is_none() ? py::object(py::int_(input_dim)) : self.attr("embedding_dim");
    self.attr("blstm") = modname("StackedBLSTMEmbedding")(
        "input_dim"_a = lstm_input_dim, "hidden_dim"_a = self.attr("embedding_dim"),
        "output_dim"_a = self.attr("embedding_dim"), "time_reduction"_a = lstm_reduction,
        "dropout"_a = rate);
  }
}

py::tuple embedding_forward(py::object self, py::object x, py::object x_len) {
  // Checked against the whole chain, so the message names the caller's minimum
  // rather than an intermediate stage's.
  check_input(x, x_len, embedding_min_length(self), self.attr("cnn").is_none());
  py::object cnn = self.attr("cnn");
  if (!cnn.is_none()) {
    auto r = unpack(cnn(x, x_len), 2);
    x = r[0];
    x_len = r[1];
  }
  py::object blstm = self.attr("blstm");
  if (!blstm.is_none()) {
    auto r = unpack(blstm(x, x_len), 2);
    x = r[0];
    x_len = r[1];
  }
  return py::make_tuple(x, x_len);
}

py::object embedding_downsampled_length(py::object self, py::object lengths) {
  check_lengths(lengths, embedding_min_length(self));
  py::object cnn = self.attr("cnn");
  if (!cnn.is_none())
    lengths = cnn.attr("calculate_downsampled_length")(lengths, cnn.attr("time_stride1"),
                                                       cnn.attr("time_stride2"));
  py::object blstm = self.attr("blstm");
  if (!blstm.is_none()) lengths = blstm.attr("calculate_downsampled_length")(lengths);
  return lengths;
}

// --- self-checks ---------------------------------------------------------------------------

py::tuple get_inputs(py::object input_dim, py::object max_length, py::object batch_size) {
  py::module_ torch = py::module_::import("torch");
  py::object input_tensor = torch.attr("randn")(batch_size, max_length, input_dim);
  py::object input_lengths = mul(torch.attr("ones")(batch_size), max_length);
  return py::make_tuple(input_tensor, input_lengths);
}

void self_check(int64_t time_reduction, const char *method) {
  auto inputs = unpack(modname("get_inputs")(80, 1000, 10), 2);
  py::object model = modname("SpeechEmbedding")(80, 256, "time_reduction"_a = time_reduction,
                                                "reduction_method"_a = method, "dropout"_a = 0.1);
  py::list input_data;
  input_data.append(inputs[0]);
  input_data.append(inputs[1]);
  modname("summary")(model, "input_data"_a = input_data);
  auto out = unpack(model(inputs[0], inputs[1]), 2);
  print(str(out[1]));
}

// --- bindings ----------------------------------------------------------------------------
// Numbers are converted here, in parameter order and before any other work, so a
// value that is none names its parameter ("input_dim must be an integer, got
// float") instead of pybind11's list of signatures.

void blstm_init_bound(py::object self, py::object input_dim, py::object hidden_dim, py::object output_dim,
                      py::object time_reduction, py::object dropout) {
  const int64_t i = as_index(input_dim, "input_dim"), h = as_index(hidden_dim, "hidden_dim"),
                o = as_index(output_dim, "output_dim"), t = as_index(time_reduction, "time_reduction");
  blstm_init(self, i, h, o, t, as_real(dropout, "dropout"));
}

void conv_init_bound(py::object self, py::object input_dim, py::object output_dim, py::object dropout,
                     py::object time_reduction, py::object kernel_size) {
  const int64_t i = as_index(input_dim, "input_dim"), o = as_index(output_dim, "output_dim"),
                t = as_index(time_reduction, "time_reduction"), k = as_index(kernel_size, "kernel_size");
  conv_init(self, i, o, dropout, t, k);
}

py::object conv_downsampled_length_bound(py::object self, py::object lengths, py::object stride1,
                                         py::object stride2) {
  const int64_t s1 = as_index(stride1, "stride1");
  return conv_downsampled_length(self, lengths, s1, as_index(stride2, "stride2"));
}

void embedding_init_bound(py::object self, py::object input_dim, py::object output_dim,
                          py::object time_reduction, py::object reduction_method, py::object dropout) {
  const int64_t i = as_index(input_dim, "input_dim"), o = as_index(output_dim, "output_dim"),
                t = as_index(time_reduction, "time_reduction");
  embedding_init(self, i, o, t, reduction_method, as_real(dropout, "dropout"));
}

}  // namespace

CVS_MODULE(featstem, m) {
  g_module_name = py::str(m.attr("__name__"));
  m.attr("torch") = py::module_::import("torch");
  m.attr("nn") = py::module_::import("torch.nn");
  py::module_ rnn = py::module_::import("torch.nn.utils.rnn");
  m.attr("pack_padded_sequence") = rnn.attr("pack_padded_sequence");
  m.attr("pad_packed_sequence") = rnn.attr("pad_packed_sequence");
  m.attr("summary") = py::module_::import("torchinfo").attr("summary");

  py::object blstm = nn_module_class(
      m, "StackedBLSTMEmbedding",
      "Two bidirectional LSTMs over packed sequences, each followed by max-pooling over time, "
      "then a linear projection and dropout.");
  def_method(blstm, "__init__", &blstm_init_bound, py::arg("self"), py::arg("input_dim"),
             py::arg("hidden_dim"), py::arg("output_dim"), py::arg("time_reduction") = 2,
             py::arg("dropout") = 0.1);
  def_method(blstm, "closest_factors", &closest_factors, py::arg("self"), py::arg("n"),
             "Split n into two factors (larger, smaller), the smaller as close to sqrt(n) as possible.");
  def_method(blstm, "calculate_pool_output_length", &blstm_pool_output_length, py::arg("self"),
             py::arg("L_in"), py::arg("pool_params"),
             "Length after one max-pooling with the given parameters, as int64.");
  def_method(blstm, "calculate_downsampled_length", &blstm_downsampled_length, py::arg("self"),
             py::arg("lengths"), "Lengths after both poolings: the lengths forward returns.");
  def_method(blstm, "forward", &blstm_forward, py::arg("self"), py::arg("x"), py::arg("x_len"),
             "(B, T, input_dim) features and (B,) lengths -> (B, T', output_dim) and int64 lengths.");

  py::object conv = nn_module_class(
      m, "Conv2DSubsampling",
      "Two time-strided 2-D convolutions with GELU, then a linear projection to the model width "
      "and dropout.");
  def_method(conv, "__init__", &conv_init_bound, py::arg("self"), py::arg("input_dim"),
             py::arg("output_dim"), py::arg("dropout") = 0.0, py::arg("time_reduction") = 2,
             py::arg("kernel_size") = 3);
  def_method(conv, "forward", &conv_forward, py::arg("self"), py::arg("x"), py::arg("x_len"),
             "(B, T, input_dim) features and (B,) lengths -> (B, T', output_dim) and lengths of "
             "the same dtype.");
  def_method(conv, "closest_factors", &closest_factors, py::arg("self"), py::arg("n"),
             "Split n into two factors (larger, smaller), the smaller as close to sqrt(n) as possible.");
  def_method(conv, "calculate_downsampled_length", &conv_downsampled_length_bound, py::arg("self"),
             py::arg("lengths"), py::arg("stride1"), py::arg("stride2"),
             "Lengths after both convolutions with the given time strides; a tensor stays a tensor "
             "of its dtype, an int stays an int.");

  py::object emb = nn_module_class(
      m, "SpeechEmbedding",
      "Speech front end: time reduction by convolution ('conv'), stacked BLSTMs ('lstm') or "
      "both, the convolution first.");
  def_method(emb, "__init__", &embedding_init_bound, py::arg("self"), py::arg("input_dim"),
             py::arg("output_dim"), py::arg("time_reduction") = 6,
             py::arg("reduction_method") = "lstm", py::arg("dropout") = 0.0);
  def_method(emb, "closest_factors", &closest_factors, py::arg("self"), py::arg("n"),
             "Split n into two factors (larger, smaller), the smaller as close to sqrt(n) as possible.");
  def_method(emb, "forward", &embedding_forward, py::arg("self"), py::arg("x"), py::arg("x_len"),
             "(B, T, input_dim) features and (B,) lengths -> (B, T', output_dim) and reduced lengths.");
  def_method(emb, "calculate_downsampled_length", &embedding_downsampled_length, py::arg("self"),
             py::arg("lengths"), "The lengths forward would return for inputs of these lengths.");

  m.def("get_inputs", &get_inputs, py::arg("input_dim"), py::arg("max_length"),
        py::arg("batch_size"),
        "Random (batch_size, max_length, input_dim) features and full-length float lengths.");
  m.def("test_featstem_lstm", [](py::object t) { self_check(as_index(t, "time_reduction"), "lstm"); },
        py::arg("time_reduction") = 2,
        "Build a BLSTM-reducing SpeechEmbedding, print its summary and the reduced lengths.");
  m.def("test_featstem_conv", [](py::object t) { self_check(as_index(t, "time_reduction"), "conv"); },
        py::arg("time_reduction") = 2,
        "Build a convolution-reducing SpeechEmbedding, print its summary and the reduced lengths.");
  m.def("test_featstem_both", [](py::object t) { self_check(as_index(t, "time_reduction"), "both"); },
        py::arg("time_reduction") = 2,
        "Build a SpeechEmbedding reducing by convolution then BLSTMs, print its summary and the "
        "reduced lengths.");
}
