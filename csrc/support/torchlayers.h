// Shared by the Transformer layer modules that stack the Pre-LN blocks.
#pragma once

#include <initializer_list>

#include "support/torchhelp.h"

namespace cvs {

// The names a layer module binds at load: nn, torch, the typing names of its
// annotations, then the requested block classes from the sibling blockparts.
inline void bind_layer_module_names(py::module_ &m, std::initializer_list<const char *> blocks) {
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("torch") = py::module_::import("torch");
  auto typing = py::module_::import("typing");
  m.attr("Tuple") = typing.attr("Tuple");
  m.attr("Optional") = typing.attr("Optional");
  if (blocks.size() == 0) return;
  auto blockparts = import_sibling(m, "blockparts");
  for (const char *name : blocks) m.attr(name) = blockparts.attr(name);
}

// Registers self_attn, then cross_attn when asked, then ffn, each built from the
// class the layer's module binds (looked up now, so a patched name applies).
inline void init_layer_blocks(py::object self, const char *module, bool with_cross,
                              py::object d_model, py::object num_heads, py::object d_ff,
                              py::object dropout) {
  nn_module_init(self);
  auto mod = py::module_::import(module);
  self.attr("self_attn") = mod.attr("SelfAttentionLayer")(d_model, num_heads, dropout);
  if (with_cross)
    self.attr("cross_attn") = mod.attr("CrossAttentionLayer")(d_model, num_heads, dropout);
  self.attr("ffn") = mod.attr("FeedForwardLayer")(d_model, d_ff, dropout);
}

}  // namespace cvs
