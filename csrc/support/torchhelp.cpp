#include "torchhelp.h"

#include <torch/csrc/autograd/python_variable.h>

namespace cvs {

bool is_tensor(py::handle obj) { return THPVariable_Check(obj.ptr()); }

at::Tensor to_tensor(py::handle obj) {
  if (!is_tensor(obj)) type_error("expected a torch.Tensor, got " + py_type_name(obj));
  return THPVariable_Unpack(obj.ptr());
}

at::Tensor to_tensor(py::handle obj, const char *param) {
  if (!is_tensor(obj)) wrong_type(param, "a torch.Tensor", obj);
  return THPVariable_Unpack(obj.ptr());
}

py::object wrap(const at::Tensor &t) { return py::cast(t); }

std::string shape_str(const at::Tensor &t) {
  std::string out = "(";
  for (int64_t i = 0; i < t.dim(); ++i) {
    if (i) out += ", ";
    out += std::to_string(t.size(i));
  }
  if (t.dim() == 1) out += ",";
  return out + ")";
}

py::object nn_module_class(py::module_ &module, const char *name, const char *doc) {
  return make_class(module, name, py::module_::import("torch.nn").attr("Module"), doc);
}

void nn_module_init(py::handle self) {
  py::module_::import("torch.nn").attr("Module").attr("__init__")(self);
}

}  // namespace cvs
