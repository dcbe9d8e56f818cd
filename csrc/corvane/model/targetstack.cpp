// Pre-LN Transformer decoder layers: decoder-only (masked self-attention, then
// feed-forward) and encoder-decoder (masked self-attention, cross-attention to
// the encoder output, then feed-forward).
#include "support/torchlayers.h"

namespace {
using namespace cvs;

// Both constructors below pass this module name to init_layer_blocks.
constexpr const char *kModule = "corvane.model.targetstack";

// Differs from cross_decoder_init only in the false flag given to init_layer_blocks.
void self_decoder_init(py::object self, py::object d_model, py::object num_heads, py::object d_ff,
                       py::object dropout) {
  init_layer_blocks(self, kModule, false, d_model, num_heads, d_ff, dropout);
}

py::tuple self_decoder_forward(py::object self, py::object x, py::object key_padding_mask,
                               py::object attn_mask) {
  // self_attn's result must unpack into exactly two items: the first is fed to ffn, and the second
  // is passed back unchanged.
  auto attn = unpack(self.attr("self_attn")(x, py::arg("key_padding_mask") = key_padding_mask,
                                            py::arg("attn_mask") = attn_mask),
                     2);
  // Returns (ffn output, self-attention's second item), so callers unpack two values.
  return py::make_tuple(self.attr("ffn")(attn[0]), attn[1]);
}

void cross_decoder_init(py::object self, py::object d_model, py::object num_heads, py::object d_ff,
                        py::object dropout) {
  init_layer_blocks(self, kModule, true, d_model, num_heads, d_ff, dropout);
}

py::tuple cross_decoder_forward(py::object self, py::object x, py::object enc_output,
                                py::object dec_key_padding_mask, py::object enc_key_padding_mask,
                                py::object attn_mask) {
  // Both the decoder padding mask and the causal attn_mask apply only to this self-attention step.
  auto sa = unpack(self.attr("self_attn")(x, py::arg("key_padding_mask") = dec_key_padding_mask,
                                          py::arg("attn_mask") = attn_mask),
                   2);
  // The causal mask belongs to the decoder's own positions only.
  auto ca = unpack(self.attr("cross_attn")(sa[0], enc_output,
                                           py::arg("key_padding_mask") = enc_key_padding_mask,
                                           py::arg("attn_mask") = py::none()),
                   2);
  // Returns three items (ffn output, then the second item of self-attention and of
  // cross-attention), one more than the decoder-only layer, so callers must unpack three.
  return py::make_tuple(self.attr("ffn")(ca[0]), sa[1], ca[1]);
}

}  // namespace

CVS_MODULE(targetstack, m) {
  bind_layer_module_names(m, {"SelfAttentionLayer", "CrossAttentionLayer", "FeedForwardLayer"});

  py::object sd = nn_module_class(
      m, "SelfAttentionDecoderLayer",
      "Pre-LN decoder-only Transformer layer: masked self-attention then feed-forward.");
  // dropout defaults to 0.1, and the other sizes have no default.
  def_method(sd, "__init__", &self_decoder_init, py::arg("self"), py::arg("d_model"),
             py::arg("num_heads"), py::arg("d_ff"), py::arg("dropout") = 0.1);
  // Both masks default to None, so forward(x) alone runs self-attention with no masking.
  def_method(sd, "forward", &self_decoder_forward, py::arg("self"), py::arg("x"),
             py::arg("key_padding_mask") = py::none(), py::arg("attn_mask") = py::none());

  py::object cd = nn_module_class(
      m, "CrossAttentionDecoderLayer",
      "Pre-LN encoder-decoder Transformer layer: masked self-attention, cross-attention, feed-forward.");
  def_method(cd, "__init__", &cross_decoder_init, py::arg("self"), py::arg("d_model"),
             py::arg("num_heads"), py::arg("d_ff"), py::arg("dropout") = 0.1);
  // Only x and enc_output are required, and all three masks default to None.
  def_method(cd, "forward", &cross_decoder_forward, py::arg("self"), py::arg("x"),
             py::arg("enc_output"), py::arg("dec_key_padding_mask") = py::none(),
             py::arg("enc_key_padding_mask") = py::none(), py::arg("attn_mask") = py::none());
}
