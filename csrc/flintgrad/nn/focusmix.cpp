// Scaled dot-product attention over NumPy arrays, softmax(Q·Kᵀ/√d_k)·V with an
// optional mask, with an explicit backward pass. Leading axes broadcast.
#include "support/arraymath.h"
#include "support/pyhelp.h"

#include <cmath>
#include <limits>

namespace {
using namespace cvs;
using nd::ssize;
using nd::Shape;

// Keeps every axis except the last two. Callers check ndim >= 2 with need_matrix first.
Shape batch_of(const Shape &s) { return Shape(s.begin(), s.end() - 2); }

Shape with_matrix(Shape batch, ssize rows, ssize cols) {
  batch.push_back(rows);
  batch.push_back(cols);
  return batch;
}

void need_matrix(const py::array &x, const char *name) {
  if (x.ndim() < 2)
    value_error(std::string(name) + " must have at least two dimensions, got shape " +
                nd::shape_str(nd::shape_of(x)));
}

// For every batch index of `full`: out[i] = alpha · op(X[xi]) op(Y[yi]), summed into
// an array of batch shape `out_batch` (the shape of the operand the gradient is for).
py::object product(const py::array &x, bool tx, const py::array &y, bool ty, const Shape &full,
                   const Shape &out_batch, ssize m, ssize n, ssize k, double alpha, py::dtype rt) {
  // batch_index maps each batch position of full to the matching matrix in x, y or the output, so
  // broadcast operands reuse one matrix for many positions.
  Shape xb = batch_of(nd::shape_of(x)), yb = batch_of(nd::shape_of(y));
  std::vector<ssize> xi = nd::batch_index(full, xb), yi = nd::batch_index(full, yb),
                     oi = nd::batch_index(full, out_batch);
  return nd::dispatch(nd::kind_of(rt), [&](auto t) -> py::object {
    using T = typename decltype(t)::type;
    auto xc = nd::contiguous<T>(x);
    auto yc = nd::contiguous<T>(y);
    py::array_t<T> r(with_matrix(out_batch, m, n));
    {
      py::gil_scoped_release nogil;
      // op(X) is m×k and op(Y) is k×n; r holds prod(out_batch) matrices, each m×n.
      nd::batched_gemm<T>(tx, ty, m, n, k, T(alpha), xc.data(), xi, yc.data(), yi, r.mutable_data(), oi,
                          nd::prod(out_batch));
    }
    return nd::finish(std::move(r), rt);
  });
}

// eps is the size of the mask fill. softmax is a Softmax over the last axis, taken from this
// module's Softmax attribute.
void init(py::object self) {
  self.attr("eps") = py::float_(1e10);
  self.attr("softmax") = modattr("flintgrad.nn.focusmix", "Softmax")(py::arg("dim") = -1);
}

py::object forward(py::object self, py::object Q_in, py::object K_in, py::object V_in, py::object mask_in) {
  // Q, K and V are stored before any check, so even a call that raises replaces them.
  self.attr("V") = V_in;
  self.attr("K") = K_in;
  self.attr("Q") = Q_in;
  py::array Q = nd::number_array(Q_in, "Q"), K = nd::number_array(K_in, "K");
  need_matrix(Q, "Q");
  need_matrix(K, "K");
  Shape qs = nd::shape_of(Q), ks = nd::shape_of(K);
  const ssize L = qs[qs.size() - 2], E = qs.back(), S = ks[ks.size() - 2];
  if (ks.back() != E)
    value_error("Q and K must have the same last axis (E), got shapes " + nd::shape_str(qs) + " and " +
                nd::shape_str(ks));
  // The score batch broadcasts the batch axes of Q and K; for example, (2,1) and (3,) give (2,3).
  Shape sb = nd::broadcast(batch_of(qs), batch_of(ks));
  Shape full = with_matrix(sb, L, S);

  py::dtype st = nd::result_type({Q, K});
  // For non-float scores, a zero-length array of that type is divided in place by sqrt(E) so that
  // NumPy raises its own casting error.
  if (st.kind() != 'f') {
    // Integer scores cannot take the scaling in place: NumPy's own casting error.
    py::array probe(st, Shape{0});
    probe.attr("__itruediv__")(nd::numpy().attr("sqrt")(py::int_(E)));
  }
  // This check comes after the dtype probe, so a type error takes precedence.
  if (E == 0) value_error("Q and K need at least one feature in their last axis");
  const bool has_mask = !mask_in.is_none();
  py::array mask;
  if (has_mask) {
    mask = nd::truth_array(mask_in, "mask");
    Shape ms = nd::shape_of(mask);
    // A mask may add batch axes but must leave the last two at L and S. For example, full (2,4,5)
    // with mask (3,1,1,5) gives (3,2,4,5), and the batch becomes (3,2).
    Shape grown = nd::broadcast(full, ms);
    if (grown.size() >= 2 && (grown[grown.size() - 2] != L || grown.back() != S))
      value_error("mask of shape " + nd::shape_str(ms) + " does not broadcast to the scores' shape " +
                  nd::shape_str(full));
    full = grown;  // a mask may add batch axes
    sb = batch_of(full);
  }
  double fill = 0.0;
  if (has_mask) {  // eps is read only for a mask, as -eps
    // Negation goes through Python's unary minus, so eps may be any number-like object.
    py::object neg = py::reinterpret_steal<py::object>(PyNumber_Negative(self.attr("eps").ptr()));
    if (!neg) throw py::error_already_set();
    fill = py::float_(neg).cast<double>();
  }

  py::array scores = nd::dispatch(nd::kind_of(st), [&](auto t) -> py::array {
    using T = typename decltype(t)::type;
    if constexpr (std::is_integral_v<T>) {
      return py::array();  // unreachable: the scores are floating-point
    } else {
      auto qc = nd::contiguous<T>(Q);
      auto kc = nd::contiguous<T>(K);
      // si is the identity, so the scores are stored one L×S matrix per batch position in full
      // order. qi and ki pick each position's Q and K matrix.
      std::vector<ssize> qi = nd::batch_index(sb, batch_of(qs)), ki = nd::batch_index(sb, batch_of(ks)),
                         si(static_cast<size_t>(nd::prod(sb)));
      for (size_t i = 0; i < si.size(); ++i) si[i] = ssize(i);
      py::array_t<T> s(full);
      T *sp = s.mutable_data();
      // The fill stays finite in the scores' own type (float16 would make -1e10
      // an infinity, and a fully masked row NaN).
      double lowest = -double(py::cast<py::float_>(nd::numpy().attr("finfo")(st).attr("max")));
      // For float16, a fill of -1e10 is clamped to -65504, the most negative finite value.
      T f = T(std::max(fill, lowest));
      const bool *mp = nullptr;
      std::vector<ssize> mi;
      ssize mrs = 0, mcs = 0;
      nd::carray<bool> mc;
      if (has_mask) {
        mc = nd::contiguous<bool>(mask);
        Shape ms = nd::shape_of(mc);
        Shape mb = ms.size() > 2 ? batch_of(ms) : Shape{};
        // A one-axis mask counts as a single row, and a 0-d mask as a single row and column.
        ssize mr = ms.size() >= 2 ? ms[ms.size() - 2] : 1, mcol = ms.empty() ? 1 : ms.back();
        mi = nd::batch_index(sb, mb);
        // A stride of 0 broadcasts. A mask of shape (1, S) has mr = 1, so mrs = 0 and every query
        // row reads the same mask row; mcol = 1 repeats one value across all S columns.
        mrs = mr == 1 ? 0 : mcol;
        mcs = mcol == 1 ? 0 : 1;
        // Multiplying the mapped batch positions by the mask matrix size mr·mcol turns them into
        // element offsets in mc.
        for (ssize &v : mi) v *= mr * mcol;
        mp = mc.data();
      }
      {
        py::gil_scoped_release nogil;
        // Each score matrix is Q·Kᵀ scaled by 1/√E. Masked entries are overwritten afterwards, so
        // the fill itself is not divided by √E.
        nd::batched_gemm<T>(false, true, L, S, E, T(1) / std::sqrt(T(E)), qc.data(), qi, kc.data(), ki, sp, si,
                            ssize(si.size()));
        if (mp) {
          for (size_t b = 0; b < si.size(); ++b) {
            T *sm = sp + ssize(b) * L * S;
            const bool *mm = mp + mi[b];
            for (ssize l = 0; l < L; ++l)
              for (ssize j = 0; j < S; ++j)
                if (mm[l * mrs + j * mcs]) sm[l * S + j] = f;
          }
        }
      }
      return nd::finish(std::move(s), st);
    }
  });

  // softmax keeps the scores and weights of this call for its own backward.
  py::object attn = self.attr("softmax").attr("forward")(scores);
  self.attr("attention_scores") = attn;
  // V enters only now: a V that does not fit leaves the new weights stored.
  py::array V = nd::number_array(V_in, "V");
  need_matrix(V, "V");
  Shape vs = nd::shape_of(V);
  const ssize Ev = vs.back();
  if (vs[vs.size() - 2] != S)
    value_error("K and V must have the same source length (second-last axis), got shapes " +
                nd::shape_str(ks) + " and " + nd::shape_str(vs));
  // The weights are checked again, since self.softmax may return any array.
  py::array A = nd::asarray(attn);
  Shape as = nd::shape_of(A);
  if (as.size() < 2 || as.back() != S)
    value_error("the attention weights must have S = " + std::to_string(S) + " columns, got shape " +
                nd::shape_str(as));
  Shape ob = nd::broadcast(batch_of(as), batch_of(vs));
  ssize La = as[as.size() - 2];
  // Weights (La×S) times V (S×Ev), over the broadcast batch of the weights and V.
  return product(A, false, V, false, ob, ob, La, Ev, S, 1.0, nd::result_type({A, V}));
}

py::object backward(py::object self, py::object d_output) {
  // All four stored attributes come from earlier calls and may have been replaced since, so their
  // shapes are checked against each other again.
  py::array A = nd::asarray(self.attr("attention_scores"));
  py::array V = nd::asarray(self.attr("V")), K = nd::asarray(self.attr("K")), Q = nd::asarray(self.attr("Q"));
  py::array d = nd::number_array(d_output, "d_output");
  need_matrix(A, "attention_scores");
  need_matrix(Q, "Q");
  need_matrix(K, "K");
  need_matrix(V, "V");
  Shape as = nd::shape_of(A), vs = nd::shape_of(V), ks = nd::shape_of(K), qs = nd::shape_of(Q);
  const ssize L = as[as.size() - 2], S = as.back(), Ev = vs.back(), E = qs.back();
  if (qs[qs.size() - 2] != L || ks[ks.size() - 2] != S || ks.back() != E || vs[vs.size() - 2] != S)
    value_error("Q, K and V (shapes " + nd::shape_str(qs) + ", " + nd::shape_str(ks) + ", " + nd::shape_str(vs) +
                ") do not match the attention weights of shape " + nd::shape_str(as));
  Shape ob = nd::broadcast(batch_of(as), batch_of(vs));
  // d_output must have exactly the shape that the latest forward returned.
  Shape expected = with_matrix(ob, L, Ev);
  if (nd::shape_of(d) != expected)
    value_error("d_output has shape " + nd::shape_str(nd::shape_of(d)) +
                ", but the output of the latest forward pass has shape " + nd::shape_str(expected));

  // d_V = Aᵀ·d_output and d_A = d_output·Vᵀ, each summed back to its operand's shape.
  py::object dV = product(A, true, d, false, ob, batch_of(vs), S, Ev, L, 1.0, nd::result_type({A, d}));
  py::object dA = product(d, false, V, true, ob, batch_of(as), L, S, Ev, 1.0, nd::result_type({d, V}));
  // softmax's backward uses the weights from its own latest forward, which is this module's
  // forward unless self.softmax was called in between.
  py::array dS = nd::asarray(self.attr("softmax").attr("backward")(dA));
  Shape ss = nd::shape_of(dS);
  if (ss != as)
    value_error("the softmax gradient has shape " + nd::shape_str(ss) + ", expected " + nd::shape_str(as));
  // The scaling by 1/√d_k rides on the products.
  const double scale = 1.0 / std::sqrt(double(ks.back()));
  Shape sb = batch_of(as);
  // Dividing by the float64 root promotes the score gradient (and so d_Q and d_K) to at least float64.
  const py::dtype f64 = py::dtype::of<double>();
  // dQ = dS·K (L×S by S×E) and dK = dSᵀ·Q (S×L by L×E), each summed to its operand's batch shape.
  // The tuple is returned in the order (dQ, dK, dV).
  py::object dQ = product(dS, false, K, false, sb, batch_of(qs), L, E, S, scale, nd::result_type({dS, K, f64}));
  py::object dK = product(dS, true, Q, false, sb, batch_of(ks), S, E, L, scale, nd::result_type({dS, Q, f64}));
  return py::make_tuple(dQ, dK, dV);
}

}  // namespace

CVS_MODULE(focusmix, m) {
  m.attr("np") = nd::numpy();
  // Softmax is re-exported from the sibling activation module, and init looks it up here.
  m.attr("Softmax") = import_sibling(m, "activation").attr("Softmax");
  py::object cls = make_class(m, "ScaledDotProductAttention", builtin("object"),
                              "Scaled Dot Product Attention");
  def_method(cls, "__init__", &init, py::arg("self"));
  def_method(cls, "forward", &forward, py::arg("self"), py::arg("Q"), py::arg("K"), py::arg("V"),
             py::arg("mask") = py::none(),
             "Attention output (N, ..., H, L, Ev) for Q (N, ..., H, L, E), K (N, ..., H, S, E), "
             "V (N, ..., H, S, Ev) and an optional boolean mask, True where attention is not allowed.");
  def_method(cls, "backward", &backward, py::arg("self"), py::arg("d_output"),
             "Returns (d_Q, d_K, d_V) for the gradient of the latest forward output.");
}
