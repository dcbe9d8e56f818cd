// Fixed sinusoidal positional encoding added to batches of embeddings.
#include "support/torchhelp.h"

#include <cmath>

namespace {
using namespace cvs;

void pe_init(py::object self, py::object d_model, py::object max_len) {
  nn_module_init(self);  // buffers can only be registered after this
  self.attr("create_pe_table")(d_model, max_len);
}

void create_pe_table(py::object self, py::object d_model, py::object max_len) {
  const int64_t d = as_count(d_model, "d_model");
  const int64_t n = as_count(max_len, "max_len");
  if (d < 0) value_error("d_model must be positive, got " + std::to_string(d));
  if (n < 0) value_error("max_len must be at least 0, got " + std::to_string(n));
  py::int_ dn(d);  // the integer taken, also for an object whose arithmetic says otherwise
  if (truthy(steal(PyNumber_Remainder(dn.ptr(), py::int_(2).ptr())))) {
    print("Warning: d_model=" + str(d_model) + " is odd. Positional Encoding assumes d_model is even.");
  }
  // ln(10000) / d_model in double precision, with the host's division (d_model = 0
  // raises ZeroDivisionError).
  const double scale =
      -steal(PyNumber_TrueDivide(py::float_(std::log(10000.0)).ptr(), dn.ptr())).cast<double>();

  at::Tensor position = at::arange(n, at::kLong).unsqueeze(1);
  at::Tensor div_term = at::exp(at::arange(0, d, 2, at::kLong).to(at::kFloat) * scale);
  at::Tensor angle = position * div_term;
  at::Tensor pe = at::zeros({n, d});
  pe.slice(1, 0, d, 2).copy_(at::sin(angle));
  // An odd width has one sine column more than cosine columns.
  pe.slice(1, 1, d, 2).copy_(at::cos(angle.slice(1, 0, d / 2)));
  pe = pe.unsqueeze(0).to(at::kFloat);

  // Rebuilding a moved module keeps the table where the module lives.
  py::object buffers = self.attr("_buffers");
  py::object old = cfg_get(buffers, "pe");
  if (!old.is_none()) pe = pe.to(to_tensor(old).device());
  self.attr("register_buffer")("pe", wrap(pe));
}

py::object pe_forward(py::object self, py::object x) {
  at::Tensor xt = to_tensor(x, "x");
  // Another rank would broadcast against the table into a result of another shape.
  if (xt.dim() != 3)
    value_error("x must be 3-dimensional (batch, time, d_model), got shape " +
                shape_str(xt));
  at::Tensor pe = to_tensor(self.attr("pe"));
  const int64_t T = xt.size(1);
  if (T > pe.size(1)) {
    value_error("Sequence length " + std::to_string(T) + " exceeds the maximum length " +
                std::to_string(pe.size(1)));
  }
  return wrap(xt + pe.slice(1, 0, T));
}

}  // namespace

CVS_MODULE(placetable, m) {
  m.attr("torch") = py::module_::import("torch");
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("math") = py::module_::import("math");

  py::object cls = nn_module_class(m, "PositionalEncoding",
                                   "Adds fixed sinusoidal position codes to (B, T, d_model) inputs.");
  def_method(cls, "__init__", &pe_init, py::arg("self"), py::arg("d_model"), py::arg("max_len"));
  def_method(cls, "create_pe_table", &create_pe_table, py::arg("self"), py::arg("d_model"),
             py::arg("max_len"));
  def_method(cls, "forward", &pe_forward, py::arg("self"), py::arg("x"));
}
