// Affine layer Z = A·Wᵀ + b over NumPy arrays with any number of batch axes,
// with an explicit backward pass that keeps the parameter gradients.
#include "support/arraymath.h"
#include "support/pyhelp.h"

namespace {
using namespace cvs;
using nd::ssize;
using nd::Shape;

// W must be a matrix whose rows are the output features.
Shape weight_shape(const py::array &W) {
  // Shared by forward and backward, so both give the same error for a W that is not a matrix.
  if (W.ndim() != 2)
    value_error("W must be a two-dimensional array (out_features, in_features), got shape " +
                nd::shape_str(nd::shape_of(W)));
  return nd::shape_of(W);
}

// Both sizes are checked before anything is built. W holds out_features rows of in_features zeros,
// and b holds one zero per output feature.
void init(py::object self, py::object in_features, py::object out_features) {
  // Named here; NumPy's own errors would not say which size was wrong.
  for (auto [value, name] : {std::pair{in_features, "in_features"}, std::pair{out_features, "out_features"}}) {
    int64_t n = as_index(value, name);
    if (n < 0) value_error(std::string(name) + " must be at least 0, got " + std::to_string(n));
  }
  py::module_ np = nd::numpy();
  self.attr("W") = np.attr("zeros")(py::make_tuple(out_features, in_features));
  self.attr("b") = np.attr("zeros")(py::make_tuple(out_features));
}

void init_weights(py::object self, py::object W, py::object b) {
  self.attr("W") = W;
  self.attr("b") = b;
}

// Must run before backward, which reads the A, N and ones stored here.
py::object forward(py::object self, py::object A_in) {
  py::module_ np = nd::numpy();
  nd::refuse_masked(A_in, "A");
  py::array A = nd::asarray(np.attr("array")(A_in));  // a copy, as the backward pass needs it unchanged
  nd::need_numbers(A, A_in, "A");
  self.attr("A") = A;
  Shape shape = nd::shape_of(A);
  if (shape.empty()) raise(PyExc_IndexError, "tuple index out of range");  // no last axis to read
  const ssize in = shape.back();
  // N is the product of all leading axes. For A of shape (2, 3, 4), in is 4 and N is 6. For shape
  // (4,) the product is empty, so N is 1.
  const ssize N = nd::prod(shape, 0, shape.size() - 1);
  self.attr("N") = py::int_(N);
  // This column of N ones lets backward get dLdb as dLdZᵀ·ones.
  py::array_t<double> ones({N, ssize(1)});
  std::fill(ones.mutable_data(), ones.mutable_data() + N, 1.0);
  self.attr("ones") = ones;

  py::array W = nd::number_array(self.attr("W"), "W");
  py::array b = nd::number_array(self.attr("b"), "b");
  Shape ws = weight_shape(W);
  const ssize out = ws[0];
  if (ws[1] != in)
    value_error("A has " + std::to_string(in) + " features in its last axis, but W has shape " +
                nd::shape_str(ws));
  // Only the element count is compared, so b of shape (1, out) also passes and is read flat as one
  // bias per feature.
  if (b.size() != out)
    value_error("b must hold " + std::to_string(out) + " values (one per output feature), got shape " +
                nd::shape_str(nd::shape_of(b)));

  // For A of shape (2, 3, 4) and out = 5, Z has shape (2, 3, 5).
  Shape zshape(shape.begin(), shape.end() - 1);
  zshape.push_back(out);
  // The product keeps the inputs' type; the bias enters through float64 ones,
  // so the output is at least float64.
  py::dtype prod_t = nd::result_type({A, W});
  // For float32 A and W, prod_t is float32 but out_t is float64, so the two kinds differ and the
  // else branch is taken.
  py::dtype out_t = nd::result_type({A, W, b, py::dtype::of<double>()});
  nd::Kind pk = nd::kind_of(prod_t), ok = nd::kind_of(out_t);
  return nd::dispatch(ok, [&](auto ot) -> py::object {
    using O = typename decltype(ot)::type;
    auto bc = nd::contiguous<O>(b);
    py::array_t<O> Z(zshape);
    O *z = Z.mutable_data();
    const O *bias = bc.data();
    // When both kinds match, each row of Z is first filled with the bias. gemm with beta 1 then
    // adds the product on top, so no temporary array is needed.
    if (pk == ok) {
      auto ac = nd::contiguous<O>(A);
      auto wc = nd::contiguous<O>(W);
      // Every buffer was made above while the GIL was held; the released section only reads and
      // writes raw memory.
      py::gil_scoped_release nogil;
      for (ssize r = 0; r < N; ++r) std::copy(bias, bias + out, z + r * out);
      // tb transposes W, which is stored out × in, so its leading dimension is in.
      nd::gemm<O>(false, true, N, out, in, O(1), ac.data(), in, wc.data(), in, O(1), z, out);
    } else {
      // The product in NumPy's type for it: narrow integers wrap and booleans
      // become truth values before the bias is added, as in A @ W.T + b.
      py::array prod = nd::dispatch(pk, [&](auto pt) -> py::array {
        using P = typename decltype(pt)::type;
        auto ac = nd::contiguous<P>(A);
        auto wc = nd::contiguous<P>(W);
        py::array_t<P> tmp({N, out});
        {
          py::gil_scoped_release nogil;
          nd::gemm<P>(false, true, N, out, in, P(1), ac.data(), in, wc.data(), in, P(0), tmp.mutable_data(), out);
        }
        // The int64 or float32 working buffer is cast back to prod_t; int8 inputs wrap here, as
        // NumPy does.
        return nd::finish(std::move(tmp), prod_t);
      });
      auto pc = nd::contiguous<O>(prod);
      const O *p = pc.data();
      // This loop runs with the GIL held, adding the bias row by row to the product converted to
      // O.
      for (ssize r = 0; r < N; ++r)
        for (ssize j = 0; j < out; ++j) z[r * out + j] = p[r * out + j] + bias[j];
    }
    // With float16 inputs, out_t is float64 because of the double in the promotion.
    return nd::finish(std::move(Z), out_t);
  });
}

// Each check compares dLdZ and W with the A and ones stored by the latest forward.
py::object backward(py::object self, py::object dLdZ_in) {
  py::array A = nd::asarray(self.attr("A"));
  py::array ones = nd::asarray(self.attr("ones"));
  py::array W = nd::number_array(self.attr("W"), "W");
  py::array d = nd::number_array(dLdZ_in, "dLdZ");
  Shape ashape = nd::shape_of(A), dshape = nd::shape_of(d), ws = weight_shape(W);
  if (ashape.empty() || dshape.empty()) value_error("dLdZ must have at least one dimension");
  const ssize in = ashape.back(), out = dshape.back();
  const ssize N = nd::prod(ashape, 0, ashape.size() - 1);
  // Only the total row count must agree. A of shape (2, 3, 4) with dLdZ of shape (6, 5) passes,
  // because both are read flat as N rows.
  if (nd::prod(dshape, 0, dshape.size() - 1) != N)
    value_error("dLdZ has shape " + nd::shape_str(dshape) + ", but the latest forward input has " +
                std::to_string(N) + " rows (shape " + nd::shape_str(ashape) + ")");
  if (ws[0] != out || ws[1] != in)
    value_error("dLdZ has " + std::to_string(out) + " features and the input " + std::to_string(in) +
                ", but W has shape " + nd::shape_str(ws));
  if (nd::shape_of(ones) != Shape{N, 1})
    value_error("ones must have shape " + nd::shape_str({N, 1}) + ", got " + nd::shape_str(nd::shape_of(ones)));

  // dLdA = dLdZ·W, dLdW = dLdZᵀ·A, dLdb = dLdZᵀ·ones (column sums, as a column).
  auto product = [&](const py::array &x, bool tx, const py::array &y, Shape rshape, ssize m, ssize n,
                     ssize k) -> py::object {
    // Unlike forward, float64 is not added to the promotion, so integer inputs give integer
    // gradients.
    py::dtype rt = nd::result_type({x, y});
    return nd::dispatch(nd::kind_of(rt), [&](auto t) -> py::object {
      using T = typename decltype(t)::type;
      auto xc = nd::contiguous<T>(x);
      auto yc = nd::contiguous<T>(y);
      py::array_t<T> r(rshape);
      {
        py::gil_scoped_release nogil;
        // A transposed x is stored k × m. For dLdW, x is dLdZ stored N × out, with m = out and k =
        // N, so lda is out.
        nd::gemm<T>(tx, false, m, n, k, T(1), xc.data(), tx ? m : k, yc.data(), n, T(0), r.mutable_data(), n);
      }
      return nd::finish(std::move(r), rt);
    });
  };
  // dLdA takes A's full shape, filled as N × in rows in C order.
  py::object dLdA = product(d, false, W, ashape, N, in, out);
  self.attr("dLdA") = dLdA;
  self.attr("dLdW") = product(d, true, A, {out, in}, out, in, N);
  // dLdb is a column of shape (out, 1), not a vector of shape (out,).
  self.attr("dLdb") = product(d, true, ones, {out, 1}, out, 1, N);
  return dLdA;
}

}  // namespace

CVS_MODULE(linear, m) {
  // The module exposes NumPy as its np attribute.
  m.attr("np") = nd::numpy();
  py::object cls = make_class(m, "Linear", builtin("object"),
                              "Affine layer Z = A·Wᵀ + b over arrays of shape (*, in_features).");
  def_method(cls, "__init__", &init, py::arg("self"), py::arg("in_features"), py::arg("out_features"));
  def_method(cls, "init_weights", &init_weights, py::arg("self"), py::arg("W"), py::arg("b"),
             "Uses the given arrays as W and b (no copy).");
  def_method(cls, "forward", &forward, py::arg("self"), py::arg("A"),
             "A·Wᵀ + b for A of shape (*, in_features); stores a copy of A.");
  def_method(cls, "backward", &backward, py::arg("self"), py::arg("dLdZ"),
             "Returns dLdA and stores dLdA, dLdW and dLdb.");
}
