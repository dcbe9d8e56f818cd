// Padding and causal attention masks: True marks a position that must not be attended to.
#include "support/torchhelp.h"

namespace {
using namespace cvs;

py::object PadMask(py::object padded_input, py::object input_lengths) {
  at::Tensor x = to_tensor(padded_input, "PadMask(): padded_input");
  // Python's unpacking of the two leading sizes: a 1-D input fails here.
  auto sizes = unpack(padded_input.attr("shape")[py::slice(0, 2, 1)], 2);
  int64_t T = sizes[1].cast<int64_t>();
  at::Tensor lengths = to_tensor(input_lengths, "PadMask(): input_lengths");
  // Other ranks would broadcast into a mask of another shape.
  if (lengths.dim() != 1)
    value_error("PadMask(): input_lengths must be 1-dimensional (N,), got shape " + shape_str(lengths));
  at::Tensor pos = at::arange(T, at::TensorOptions().dtype(at::kLong).device(x.device())).unsqueeze(0);
  return wrap(pos >= lengths.unsqueeze(1));
}

py::object CausalMask(py::object padded_input) {
  at::Tensor x = to_tensor(padded_input, "CausalMask(): padded_input");
  int64_t T = padded_input.attr("shape")[py::int_(1)].cast<int64_t>();
  at::Tensor ones = at::ones({T, T}, at::TensorOptions().dtype(at::kBool).device(x.device()));
  return wrap(at::triu(ones, 1));
}

}  // namespace

CVS_MODULE(masks, m) {
  m.attr("torch") = py::module_::import("torch");
  m.attr("np") = py::module_::import("numpy");
  m.def("PadMask", &PadMask, py::arg("padded_input"), py::arg("input_lengths"),
        "Boolean (N, T) mask, True at positions at or beyond each sequence's length.");
  m.def("CausalMask", &CausalMask, py::arg("padded_input"),
        "Boolean (T, T) mask, True strictly above the diagonal.");
}
