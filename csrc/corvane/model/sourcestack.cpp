// Pre-LN Transformer encoder layer: bidirectional self-attention, then feed-forward.
#include "support/torchlayers.h"

namespace {
using namespace cvs;

void encoder_init(py::object self, py::object d_model, py::object num_heads, py::object d_ff,
                  py::object dropout) {
  // All parameters, including the dropout rate, pass through unconverted and unchecked to
  // init_layer_blocks.
  init_layer_blocks(self, "corvane.model.sourcestack", false, d_model, num_heads, d_ff, dropout);
}

py::tuple encoder_forward(py::object self, py::object x, py::object key_padding_mask) {
  // The self_attn call must return exactly two values. The first feeds the feed-forward block, and
  // the second goes back to the caller unchanged, so forward returns a pair of the same shape.
  auto attn = unpack(self.attr("self_attn")(x, py::arg("key_padding_mask") = key_padding_mask), 2);
  return py::make_tuple(self.attr("ffn")(attn[0]), attn[1]);
}

}  // namespace

CVS_MODULE(sourcestack, m) {
  bind_layer_module_names(m, {"SelfAttentionLayer", "FeedForwardLayer"});

  py::object enc = nn_module_class(m, "SelfAttentionEncoderLayer",
                                   "Pre-LN Transformer encoder layer: self-attention then feed-forward.");
  def_method(enc, "__init__", &encoder_init, py::arg("self"), py::arg("d_model"), py::arg("num_heads"),
             py::arg("d_ff"), py::arg("dropout") = 0.1);
  // The mask defaults to None and reaches self_attn as key_padding_mask without being checked
  // here.
  def_method(enc, "forward", &encoder_forward, py::arg("self"), py::arg("x"),
             py::arg("key_padding_mask") = py::none());
}
