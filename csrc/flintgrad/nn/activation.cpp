// Softmax over one axis of an N-d NumPy array, with an explicit backward pass.
#include "support/arraymath.h"
#include "support/pyhelp.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

// The 64-byte vector types never cross a call boundary (all helpers inline).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {
using namespace cvs;
using nd::ssize;
using nd::Shape;

// ---------------------------------------------------------------------------
// Vector kernels. The arithmetic is written on GCC vector types and compiled
// for AVX-512, AVX2 and baseline x86-64, picked at load time, so the exp of the
// forward pass runs eight doubles (sixteen floats) at a time.
// ---------------------------------------------------------------------------
#define FG_INLINE inline __attribute__((always_inline))
#if defined(__x86_64__) || defined(__i386__)
#define FG_SIMD __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define FG_SIMD  // other architectures: the compiler's baseline vector code
#endif

// GCC vector types of 64 bytes each, holding eight doubles or int64s, or sixteen floats or int32s.
// A cast between two of these same-size types reinterprets the bits, and exp uses that to read
// integers out of doubles and to build powers of two.
typedef double vd __attribute__((vector_size(64)));
typedef int64_t vl __attribute__((vector_size(64)));
typedef float vf __attribute__((vector_size(64)));
typedef int32_t vi __attribute__((vector_size(64)));

// Vec<T> supplies the vector type V, its lane count L and an exp. Only double and float are
// specialized, so the vector paths exist for those two types alone.
template <class T> struct Vec;

// exp for the arguments softmax makes (x - max <= 0): Cody-Waite reduction to
// r in [-ln2/2, ln2/2], Taylor polynomial, and 2^n applied in two halves so
// that subnormal results come out right; below the subnormal range the result
// is exactly 0, NaN stays NaN.
template <> struct Vec<double> {
  using V = vd;
  static constexpr int L = 8;
  static FG_INLINE V exp(const V &in) {
    // Clamping at -746 sends -inf and very negative inputs to a point where the result rounds to
    // exactly 0. A NaN fails the comparison, so it passes through unchanged.
    const V lowest = V{} - 746.0;
    const V x = in < lowest ? lowest : in;
    const double shift = 0x1.8p52;
    // Adding 1.5·2^52 forces the scaled x to round to the nearest integer k, which then sits in
    // the low mantissa bits. Subtracting the shift again gives k back as a double.
    V kd = x * 0x1.71547652b82fep0 + shift;
    vl ki = (vl)kd;
    kd -= shift;
    // k times the reduction constant is subtracted in two parts, so r stays accurate even when k
    // is large.
    V r = x - kd * 6.93147180369123816490e-01 - kd * 1.90821492927058770002e-10;
    // Horner evaluation of the Taylor series of e^r up to r^13, starting from the highest term.
    V p = V{} + 1.0 / 6227020800.0;  // 1/13!
    p = p * r + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    int64_t shift_bits;
    std::memcpy(&shift_bits, &shift, sizeof shift_bits);
    // Subtracting the shift's own bit pattern from the reinterpreted sum leaves the integer k as
    // n.
    vl n = ki - shift_bits;
    // Splitting n keeps each factor a normal power of two. For n = -1061 this gives n1 = -531 and
    // n2 = -530, and both biased exponents are positive, whereas 2^-1061 alone has no normal
    // encoding.
    vl n1 = n >> 1, n2 = n - n1;
    // (n + 1023) << 52 puts a biased exponent over a zero mantissa, so each reinterpreted lane is
    // exactly 2^n1 or 2^n2.
    return p * (V)((n1 + 1023) << 52) * (V)((n2 + 1023) << 52);
  }
};

// Follows the same steps as the double version, with a clamp at -104, a rounding shift of
// 1.5·2^23, a polynomial through r^7, and exponent bias 127 at bit 23.
template <> struct Vec<float> {
  using V = vf;
  static constexpr int L = 16;
  static FG_INLINE V exp(const V &in) {
    const V lowest = V{} - 104.0f;
    const V x = in < lowest ? lowest : in;
    const float shift = 0x1.8p23f;
    V kd = x * 0x1.715476p0f + shift;
    vi ki = (vi)kd;
    kd -= shift;
    V r = x - kd * 0.693359375f + kd * 2.12194440e-4f;
    V p = V{} + 1.0f / 5040.0f;
    p = p * r + 1.0f / 720.0f;
    p = p * r + 1.0f / 120.0f;
    p = p * r + 1.0f / 24.0f;
    p = p * r + 1.0f / 6.0f;
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    int32_t shift_bits;
    std::memcpy(&shift_bits, &shift, sizeof shift_bits);
    vi n = ki - shift_bits;
    vi n1 = n >> 1, n2 = n - n1;
    return p * (V)((n1 + 127) << 23) * (V)((n2 + 127) << 23);
  }
};

// memcpy makes the load valid for any alignment of p; load and store always move a whole vector of
// L lanes.
template <class V, class T> FG_INLINE V load(const T *p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V, class T> FG_INLINE void store(T *p, const V &v) { std::memcpy(p, &v, sizeof v); }
// The last n < L elements, the other lanes set to `pad`.
template <class V, class T> FG_INLINE V load_part(const T *p, ssize n, T pad) {
  // Lanes past n take pad, which callers pick so that those lanes cannot change the result (-inf
  // for a maximum, 0 for a sum).
  V v = V{} + pad;
  for (ssize i = 0; i < n; ++i) v[i] = p[i];
  return v;
}
template <class V, class T> FG_INLINE void store_part(T *p, const V &v, ssize n) {
  for (ssize i = 0; i < n; ++i) p[i] = v[i];
}
// A lane takes b only where b > a, so a NaN in b leaves a's lane unchanged.
template <class V> FG_INLINE V vmax(const V &a, const V &b) { return b > a ? b : a; }

// One row along the last axis: a = exp(z - max z) / sum.
template <class T> FG_INLINE void softmax_row(const T *z, T *a, ssize C) {
  using W = Vec<T>;
  using V = typename W::V;
  constexpr int L = W::L;
  const T ninf = -std::numeric_limits<T>::infinity();
  // Example: C = 20 with L = 8 gives full = 16, which is two whole vectors plus a tail of 4.
  ssize full = C - C % L;
  V m = V{} + ninf;
  for (ssize i = 0; i < full; i += L) m = vmax(m, load<V>(z + i));
  // The tail is padded with -inf so that its unused lanes never win the maximum.
  if (full < C) m = vmax(m, load_part<V>(z + full, C - full, ninf));
  T mx = ninf;
  // The lanes are reduced to one scalar maximum, which is then subtracted from every lane.
  for (int l = 0; l < L; ++l) mx = m[l] > mx ? m[l] : mx;
  V s = V{};
  for (ssize i = 0; i < full; i += L) {
    V e = W::exp(load<V>(z + i) - mx);
    store(a + i, e);
    s += e;
  }
  if (full < C) {
    // The -inf padding becomes exp(-inf) = 0 after the clamp, so the unused lanes add nothing to
    // s. store_part writes only the C - full real values.
    V e = W::exp(load_part<V>(z + full, C - full, ninf) - mx);
    store_part(a + full, e, C - full);
    s += e;
  }
  T sum = 0;
  for (int l = 0; l < L; ++l) sum += s[l];
  T inv = T(1) / sum;  // sum >= 1 (the maximum contributes 1) unless NaN
  // A second pass scales the stored exponentials in place by the single reciprocal, as a vector
  // body followed by a scalar tail.
  for (ssize i = 0; i < full; i += L) store(a + i, load<V>(a + i) * inv);
  for (ssize i = full; i < C; ++i) a[i] *= inv;
}

// Elementwise over n contiguous values: the vector body, then a padded tail.
template <class T, class F> FG_INLINE void each(ssize n, F &&f) {
  constexpr int L = Vec<T>::L;
  ssize full = n - n % L;
  for (ssize i = 0; i < full; i += L) f(i, ssize(L));
  if (full < n) f(full, n - full);
}

// Softmax along an inner axis: columns of `inner` values are reduced together.
template <class T> FG_INLINE void softmax_cols(const T *z, T *a, ssize C, ssize inner, T *m, T *s) {
  using W = Vec<T>;
  using V = typename W::V;
  constexpr int L = W::L;
  // ld and st choose a whole-vector or lane-by-lane access from n. Padded lanes are 0 and are
  // never stored.
  auto ld = [](const T *p, ssize n) { return n == L ? load<V>(p) : load_part<V>(p, n, T(0)); };
  auto st = [](T *p, const V &v, ssize n) { n == L ? store(p, v) : store_part(p, v, n); };
  // Value (c, i) sits at c·inner + i, so the inner positions are contiguous and one vector covers
  // L separate softmaxes. m starts as row c = 0 and keeps a running maximum over the other rows.
  std::memcpy(m, z, sizeof(T) * inner);
  for (ssize c = 1; c < C; ++c) {
    const T *zc = z + c * inner;
    each<T>(inner, [&](ssize i, ssize n) { st(m + i, vmax(ld(m + i, n), ld(zc + i, n)), n); });
  }
  std::memset(s, 0, sizeof(T) * inner);
  for (ssize c = 0; c < C; ++c) {
    const T *zc = z + c * inner;
    T *ac = a + c * inner;
    each<T>(inner, [&](ssize i, ssize n) {
      V e = W::exp(ld(zc + i, n) - ld(m + i, n));
      st(ac + i, e, n);
      st(s + i, ld(s + i, n) + e, n);
    });
  }
  // Each column's sum is turned into a reciprocal once, so the last pass only multiplies.
  for (ssize i = 0; i < inner; ++i) s[i] = T(1) / s[i];
  for (ssize c = 0; c < C; ++c) {
    T *ac = a + c * inner;
    each<T>(inner, [&](ssize i, ssize n) { st(ac + i, ld(ac + i, n) * ld(s + i, n), n); });
  }
}

// Backward along the last axis: g = a * (d - sum(d * a)).
template <class T> FG_INLINE void grad_row(const T *a, const T *d, T *g, ssize C) {
  using V = typename Vec<T>::V;
  constexpr int L = Vec<T>::L;
  ssize full = C - C % L;
  V acc = V{};
  // The vector dot product of a and d, followed at 195 by the scalar tail.
  for (ssize i = 0; i < full; i += L) acc += load<V>(a + i) * load<V>(d + i);
  T s = 0;
  for (int l = 0; l < L; ++l) s += acc[l];
  for (ssize i = full; i < C; ++i) s += a[i] * d[i];
  // Each g = a·(d - s), where s is that row's sum of a·d.
  for (ssize i = 0; i < full; i += L) store(g + i, load<V>(a + i) * (load<V>(d + i) - s));
  for (ssize i = full; i < C; ++i) g[i] = a[i] * (d[i] - s);
}

// The same gradient along an inner axis. s collects, per column position, the sum over c of a·d,
// and a second pass writes g.
template <class T> FG_INLINE void grad_cols(const T *a, const T *d, T *g, ssize C, ssize inner, T *s) {
  using V = typename Vec<T>::V;
  constexpr int L = Vec<T>::L;
  auto ld = [](const T *p, ssize n) { return n == L ? load<V>(p) : load_part<V>(p, n, T(0)); };
  auto st = [](T *p, const V &v, ssize n) { n == L ? store(p, v) : store_part(p, v, n); };
  std::memset(s, 0, sizeof(T) * inner);
  for (ssize c = 0; c < C; ++c) {
    const T *ac = a + c * inner, *dc = d + c * inner;
    each<T>(inner, [&](ssize i, ssize n) { st(s + i, ld(s + i, n) + ld(ac + i, n) * ld(dc + i, n), n); });
  }
  for (ssize c = 0; c < C; ++c) {
    const T *ac = a + c * inner, *dc = d + c * inner;
    T *gc = g + c * inner;
    each<T>(inner, [&](ssize i, ssize n) { st(gc + i, ld(ac + i, n) * (ld(dc + i, n) - ld(s + i, n)), n); });
  }
}

// The array is viewed as (outer, C, inner) with the softmax axis in the middle.
template <class T> FG_INLINE void forward_simd(const T *z, T *a, ssize outer, ssize C, ssize inner) {
  // inner == 1 means the softmax axis is the last one, so each row is contiguous. For example,
  // shape (2,3,4) along axis 1 gives outer 2, C 3, inner 4 and takes the column path.
  if (inner == 1) {
    for (ssize o = 0; o < outer; ++o) softmax_row(z + o * C, a + o * C, C);
    return;
  }
  // The scratch arrays m and s hold inner values each and are reused by every outer block.
  std::vector<T> m(inner), s(inner);
  for (ssize o = 0; o < outer; ++o)
    softmax_cols(z + o * C * inner, a + o * C * inner, C, inner, m.data(), s.data());
}

template <class T> FG_INLINE void backward_simd(const T *a, const T *d, T *g, ssize outer, ssize C, ssize inner) {
  if (inner == 1) {
    for (ssize o = 0; o < outer; ++o) grad_row(a + o * C, d + o * C, g + o * C, C);
    return;
  }
  std::vector<T> s(inner);
  for (ssize o = 0; o < outer; ++o) {
    ssize off = o * C * inner;
    grad_cols(a + off, d + off, g + off, C, inner, s.data());
  }
}

// FG_SIMD clones these four entry points per target. The always_inline templates are compiled into
// each clone, so the whole kernel runs with that clone's instruction set.
FG_SIMD void forward_f64(const double *z, double *a, ssize o, ssize c, ssize i) { forward_simd(z, a, o, c, i); }
FG_SIMD void forward_f32(const float *z, float *a, ssize o, ssize c, ssize i) { forward_simd(z, a, o, c, i); }
FG_SIMD void backward_f64(const double *a, const double *d, double *g, ssize o, ssize c, ssize i) {
  backward_simd(a, d, g, o, c, i);
}
FG_SIMD void backward_f32(const float *a, const float *d, float *g, ssize o, ssize c, ssize i) {
  backward_simd(a, d, g, o, c, i);
}

// Plain loops for long double (and the integer gradients of the backward pass).
template <class T> void forward_kernel(const T *z, T *a, ssize outer, ssize C, ssize inner) {
  for (ssize o = 0; o < outer; ++o)
    for (ssize i = 0; i < inner; ++i) {
      const T *zr = z + o * C * inner + i;
      T *ar = a + o * C * inner + i;
      T m = zr[0];
      for (ssize c = 1; c < C; ++c) m = zr[c * inner] > m ? zr[c * inner] : m;
      T s = 0;
      // Each exponential is stored to a and added to s in one step; the next loop divides by the
      // sum.
      for (ssize c = 0; c < C; ++c) s += ar[c * inner] = T(std::exp(zr[c * inner] - m));
      for (ssize c = 0; c < C; ++c) ar[c * inner] /= s;
    }
}
// double and float go to the cloned vector kernels; every other type uses the plain loops.
template <> void forward_kernel<double>(const double *z, double *a, ssize o, ssize c, ssize i) {
  forward_f64(z, a, o, c, i);
}
template <> void forward_kernel<float>(const float *z, float *a, ssize o, ssize c, ssize i) {
  forward_f32(z, a, o, c, i);
}

// The plain backward loops also serve integer types, where products and differences use integer
// arithmetic.
template <class T> void backward_kernel(const T *a, const T *d, T *g, ssize outer, ssize C, ssize inner) {
  for (ssize o = 0; o < outer; ++o)
    for (ssize i = 0; i < inner; ++i) {
      ssize base = o * C * inner + i;
      T s = 0;
      for (ssize c = 0; c < C; ++c) s += d[base + c * inner] * a[base + c * inner];
      for (ssize c = 0; c < C; ++c) g[base + c * inner] = a[base + c * inner] * (d[base + c * inner] - s);
    }
}
template <> void backward_kernel<double>(const double *a, const double *d, double *g, ssize o, ssize c, ssize i) {
  backward_f64(a, d, g, o, c, i);
}
template <> void backward_kernel<float>(const float *a, const float *d, float *g, ssize o, ssize c, ssize i) {
  backward_f32(a, d, g, o, c, i);
}

// ---------------------------------------------------------------------------
// Python class
// ---------------------------------------------------------------------------

const char *const kDimError = "Dimension to apply softmax to is greater than the number of dimensions in Z";

// The axis `dim` names in an n-dimensional array, counted from 0.
ssize axis_of(py::handle dim, ssize n) {
  // PyNumber_Index accepts any integer-like object. For anything else, the pending TypeError is
  // dropped and replaced by one naming dim.
  PyObject *idx = PyNumber_Index(dim.ptr());
  if (!idx) {
    clear_only(PyExc_TypeError);
    wrong_type("dim", "an integer", dim);
  }
  int overflow = 0;
  // A value outside long long sets overflow and counts as out of range. With n = 3, d = -1 gives
  // axis 2, while d = 3 or d = -4 raises kDimError. With n = 0, every dim raises.
  long long d = PyLong_AsLongLongAndOverflow(idx, &overflow);
  Py_DECREF(idx);
  if (overflow || d >= n || d < -n) value_error(kDimError);
  return d < 0 ? d + n : d;
}

py::object forward(py::object self, py::object Z) {
  py::array z = nd::number_array(Z, "Z");
  Shape shape = nd::shape_of(z);
  ssize n = static_cast<ssize>(shape.size());
  // dim is read on every call, so changing self.dim changes the axis.
  ssize axis = axis_of(self.attr("dim"), n);
  if (!nd::is_real(z.dtype()))
    type_error("Softmax needs real numbers, got an array of data type " + str(z.dtype()));
  ssize C = shape[axis];
  // A zero-length softmax axis has no maximum, so this raises NumPy's own message for that case.
  if (C == 0) value_error("zero-size array to reduction operation maximum which has no identity");
  // outer multiplies the sizes before the axis and inner those after it. If either is 0, no kernel
  // iteration runs and the result is empty with the right shape.
  ssize outer = nd::prod(shape, 0, axis), inner = nd::prod(shape, axis + 1);
  // The output type is the one exp gives: float64 for integers, float16 stays.
  py::dtype out = nd::result_type({z.dtype(), nd::numpy().attr("float16")});
  py::array A = nd::dispatch(nd::kind_of(out), [&](auto t) -> py::array {
    using T = typename decltype(t)::type;
    if constexpr (std::is_integral_v<T>) {
      return py::array();  // unreachable: the output is floating-point
    } else {
      // z is given as T in contiguous order, so the kernels can use flat offsets.
      auto zc = nd::contiguous<T>(z);
      py::array_t<T> a(shape);
      {
        // The GIL is released only around the kernel, which touches raw buffers and no Python
        // objects.
        py::gil_scoped_release nogil;
        forward_kernel<T>(zc.data(), a.mutable_data(), outer, C, inner);
      }
      return nd::finish(std::move(a), out);
    }
  });
  // A and Z are stored for backward. A call that raised earlier leaves the previous values in
  // place.
  self.attr("A") = A;
  self.attr("Z") = Z;
  return A;
}

py::object backward(py::object self, py::object dLdA) {
  // backward works on the A of the latest forward; without one, reading the attribute fails.
  py::array a = nd::asarray(self.attr("A"));
  Shape shape = nd::shape_of(a);
  ssize axis = axis_of(self.attr("dim"), static_cast<ssize>(shape.size()));
  py::array d = nd::number_array(dLdA, "dLdA");
  if (nd::shape_of(d) != shape)
    value_error("dLdA has shape " + nd::shape_str(nd::shape_of(d)) +
                ", but the output of the latest forward pass has shape " + nd::shape_str(shape));
  py::dtype out = nd::result_type({d, a});
  // A boolean result type becomes int64, so the gradient is computed with integer arithmetic
  // rather than booleans.
  if (out.kind() == 'b') out = py::dtype::of<int64_t>();
  ssize C = shape[axis];
  ssize outer = nd::prod(shape, 0, axis), inner = nd::prod(shape, axis + 1);
  // Unlike forward, this dispatch keeps integer types, so the plain loops may run on integers.
  return nd::dispatch(nd::kind_of(out), [&](auto t) -> py::object {
    using T = typename decltype(t)::type;
    auto ac = nd::contiguous<T>(a);
    auto dc = nd::contiguous<T>(d);
    py::array_t<T> g(shape);
    {
      py::gil_scoped_release nogil;
      backward_kernel<T>(ac.data(), dc.data(), g.mutable_data(), outer, C, inner);
    }
    return nd::finish(std::move(g), out);
  });
}

}  // namespace

// __init__ stores dim, with a default of -1 (the last axis); forward and backward read it at each
// call.
CVS_MODULE(activation, m) {
  m.attr("np") = nd::numpy();
  py::object cls = make_class(m, "Softmax", builtin("object"),
                              "A generic Softmax activation function that can be used for any dimension.");
  def_method(
      cls, "__init__", [](py::object self, py::object dim) { self.attr("dim") = dim; },
      py::arg("self"), py::arg("dim") = -1);
  def_method(cls, "forward", &forward, py::arg("self"), py::arg("Z"),
             "Softmax of Z along `dim`; stores Z and the result A.");
  def_method(cls, "backward", &backward, py::arg("self"), py::arg("dLdA"),
             "Gradient of the loss with respect to the latest forward input, given dLdA.");
}
