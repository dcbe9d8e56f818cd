// Pre-LN Transformer encoder layer: bidirectional self-attention, then feed-forward.
#include "support/torchhelp.h"

namespace {
using namespace cvs;

py::module_ self_module() { return py::module_::import("corvane.model.sourcestack"); }

void encoder_init(py::object self, py::object d_model, py::object num_heads, py::object d_ff,
                  py::object dropout) {
  nn_module_init(self);
  auto mod = self_module();
  self.attr("self_attn") = mod.attr("SelfAttentionLayer")(d_model, num_heads, dropout);
  self.attr("ffn") = mod.attr("FeedForwardLayer")(d_model, d_ff, dropout);
}

py::tuple encoder_forward(py::object self, py::object x, py::object key_padding_mask) {
  auto attn = unpack(self.attr("self_attn")(x, py::arg("key_padding_mask") = key_padding_mask), 2);
  return py::make_tuple(self.attr("ffn")(attn[0]), attn[1]);
}

}  // namespace

PYBIND11_MODULE(sourcestack, m) {
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("torch") = py::module_::import("torch");
  auto typing = py::module_::import("typing");
  m.attr("Tuple") = typing.attr("Tuple");
  m.attr("Optional") = typing.attr("Optional");
  auto blocks = import_sibling(m, "blockparts");
  m.attr("SelfAttentionLayer") = blocks.attr("SelfAttentionLayer");
  m.attr("FeedForwardLayer") = blocks.attr("FeedForwardLayer");

  py::object enc = nn_module_class(m, "SelfAttentionEncoderLayer",
                                   "Pre-LN Transformer encoder layer: self-attention then feed-forward.");
  def_method(enc, "__init__", &encoder_init, py::arg("self"), py::arg("d_model"), py::arg("num_heads"),
             py::arg("d_ff"), py::arg("dropout") = 0.1);
  def_method(enc, "forward", &encoder_forward, py::arg("self"), py::arg("x"),
             py::arg("key_padding_mask") = py::none());
}
