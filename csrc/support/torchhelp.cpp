#include "torchhelp.h"

#include <torch/csrc/autograd/python_variable.h>

namespace cvs {

bool is_tensor(py::handle obj) { return THPVariable_Check(obj.ptr()); }

at::Tensor to_tensor(py::handle obj) { return py::cast<at::Tensor>(obj); }

py::object wrap(const at::Tensor &t) { return py::cast(t); }

py::object nn_module_class(py::module_ &module, const char *name, const char *doc) {
  return make_class(module, name, py::module_::import("torch.nn").attr("Module"), doc);
}

void nn_module_init(py::handle self) {
  py::module_::import("torch.nn").attr("Module").attr("__init__")(self);
}

}  // namespace cvs
