// Torch-side helpers: tensor conversion between Python and ATen and the
// torch.nn.Module class factory. Everything Python-generic is in pyhelp.h.
#pragma once

#include <ATen/ATen.h>
#include <torch/python.h>

#include "pyhelp.h"

namespace cvs {

bool is_tensor(py::handle obj);
// Python tensor -> ATen tensor (shares storage and autograd history). Anything
// else fails with a TypeError saying what it got; with `param` it also names
// the parameter: "input_lengths must be a torch.Tensor, got list".
at::Tensor to_tensor(py::handle obj);
at::Tensor to_tensor(py::handle obj, const char *param);
// Python's text of a tensor's shape as a tuple: "(2, 3)", "(3,)", "()".
std::string shape_str(const at::Tensor &t);

// ATen tensor -> Python tensor.
py::object wrap(const at::Tensor &t);

// A subclass of torch.nn.Module created in `module` (see make_class).
py::object nn_module_class(py::module_ &module, const char *name, const char *doc = nullptr);

// torch.nn.Module.__init__(self): the base initialiser a layer runs first.
void nn_module_init(py::handle self);

}  // namespace cvs
