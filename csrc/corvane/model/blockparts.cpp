// Pre-LN residual blocks: self-attention, cross-attention and feed-forward.
// Each block normalises its input, transforms it, applies dropout and adds the
// unnormalised input back; nothing is normalised after the addition.
#include "support/torchlayers.h"

namespace {
using namespace cvs;

py::module_ nn() { return py::module_::import("torch.nn"); }

// mha, norm, dropout: this order fixes the state-dict keys.
void init_attention(py::object self, py::object d_model, py::object num_heads, py::object dropout) {
  // Module initialisation has to come before the attribute assignments below, because
  // torch.nn.Module keeps registered submodules in state that its constructor sets up.
  nn_module_init(self);
  auto torch_nn = nn();
  // With batch_first set, x, y and the masks are laid out batch first, e.g. x of shape (batch,
  // seq, d_model); d_model must divide evenly by num_heads.
  self.attr("mha") = torch_nn.attr("MultiheadAttention")(
      py::arg("embed_dim") = d_model, py::arg("num_heads") = num_heads,
      py::arg("dropout") = dropout, py::arg("batch_first") = true);
  self.attr("norm") = torch_nn.attr("LayerNorm")(d_model);
  self.attr("dropout") = torch_nn.attr("Dropout")(dropout);
}

// Shared by both attention blocks: queries from the normalised stream, keys
// and values from `kv` (the same normalised stream for self-attention, the
// caller's sequence untouched for cross-attention).
py::tuple attend(py::object self, py::object x, py::object x_norm, py::object kv,
                 py::object key_padding_mask, py::object attn_mask) {
  // With average_attn_weights the returned weights are averaged over heads, giving shape (batch,
  // query length, key length) rather than one map per head.
  py::object out = self.attr("mha")(
      py::arg("query") = x_norm, py::arg("key") = kv, py::arg("value") = kv,
      py::arg("key_padding_mask") = key_padding_mask, py::arg("attn_mask") = attn_mask,
      py::arg("need_weights") = true, py::arg("average_attn_weights") = true);
  // MultiheadAttention returns an (output, weights) pair; parts[0] is the attended sequence and
  // parts[1] the averaged weights.
  auto parts = unpack(out, 2);
  at::Tensor branch = to_tensor(self.attr("dropout")(parts[0]));
  // The residual adds the raw x, not x_norm, so the caller gets the updated stream together with
  // the attention weights.
  return py::make_tuple(wrap(to_tensor(x) + branch), parts[1]);
}

py::tuple self_attention_forward(py::object self, py::object x, py::object key_padding_mask,
                                 py::object attn_mask) {
  py::object x_norm = self.attr("norm")(x);
  // Self-attention passes x_norm as the key and value too, so one LayerNorm feeds all three
  // projections.
  return attend(self, x, x_norm, x_norm, key_padding_mask, attn_mask);
}

py::tuple cross_attention_forward(py::object self, py::object x, py::object y,
                                  py::object key_padding_mask, py::object attn_mask) {
  py::object x_norm = self.attr("norm")(x);
  // y is used unnormalised, and any key_padding_mask must index y's positions, not x's.
  return attend(self, x, x_norm, y, key_padding_mask, attn_mask);
}

void feed_forward_init(py::object self, py::object d_model, py::object d_ff, py::object dropout) {
  nn_module_init(self);
  auto torch_nn = nn();
  // Dropout is applied twice at the same rate: once between the two Linear layers and once more by
  // self.dropout on the block's output.
  self.attr("ffn") = torch_nn.attr("Sequential")(
      torch_nn.attr("Linear")(d_model, d_ff), torch_nn.attr("GELU")(),
      torch_nn.attr("Dropout")(dropout), torch_nn.attr("Linear")(d_ff, d_model));
  self.attr("norm") = torch_nn.attr("LayerNorm")(d_model);
  self.attr("dropout") = torch_nn.attr("Dropout")(dropout);
}

py::object feed_forward_forward(py::object self, py::object x) {
  py::object x_ffn = self.attr("ffn")(self.attr("norm")(x));
  at::Tensor branch = to_tensor(self.attr("dropout")(x_ffn));
  // Adding x back works only because the last Linear maps d_ff back to d_model.
  return wrap(to_tensor(x) + branch);
}

}  // namespace

CVS_MODULE(blockparts, m) {
  bind_layer_module_names(m, {});

  py::object sa = nn_module_class(m, "SelfAttentionLayer",
                                  "Pre-LN multi-head self-attention block with a residual connection.");
  // The default dropout of 0.0 turns both the attention and residual dropout into identity maps.
  def_method(sa, "__init__", &init_attention, py::arg("self"), py::arg("d_model"),
             py::arg("num_heads"), py::arg("dropout") = 0.0);
  def_method(sa, "forward", &self_attention_forward, py::arg("self"), py::arg("x"),
             py::arg("key_padding_mask") = py::none(), py::arg("attn_mask") = py::none());

  py::object ff = nn_module_class(m, "FeedForwardLayer",
                                  "Pre-LN position-wise feed-forward block with a residual connection.");
  def_method(ff, "__init__", &feed_forward_init, py::arg("self"), py::arg("d_model"),
             py::arg("d_ff"), py::arg("dropout") = 0.0);
  def_method(ff, "forward", &feed_forward_forward, py::arg("self"), py::arg("x"));

  py::object ca = nn_module_class(
      m, "CrossAttentionLayer",
      "Pre-LN multi-head cross-attention block: queries from x, keys and values from y.");
  // Both attention classes share one initialiser, so their submodules and state-dict keys match.
  def_method(ca, "__init__", &init_attention, py::arg("self"), py::arg("d_model"),
             py::arg("num_heads"), py::arg("dropout") = 0.0);
  def_method(ca, "forward", &cross_attention_forward, py::arg("self"), py::arg("x"), py::arg("y"),
             py::arg("key_padding_mask") = py::none(), py::arg("attn_mask") = py::none());
}
