// NumPy-array helpers for the array-only layers: dtype promotion, C-contiguous
// buffers, broadcasting of leading (batch) axes and BLAS matrix products.
// Header-only on purpose: it calls the scipy-openblas32 BLAS (symbols prefixed
// scipy_), which only the flintgrad targets link and have on their include path.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "support/pyhelp.h"

#include <cblas.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

namespace cvs::nd {
namespace py = pybind11;
using ssize = py::ssize_t;
using Shape = std::vector<ssize>;

inline py::module_ numpy() { return py::module_::import("numpy"); }

// np.asarray(obj), with NumPy's own error for what it cannot convert.
inline py::array asarray(py::handle obj) {
  return py::reinterpret_steal<py::array>(numpy().attr("asarray")(obj).release());
}

// A masked array would lose its mask on the way to a plain buffer, and with it
// the meaning of its values: refused rather than computed on the hidden entries.
inline void refuse_masked(py::handle obj, const std::string &param) {
  if (py::isinstance(obj, numpy().attr("ma").attr("MaskedArray")))
    throw py::type_error(param + " is a masked array (numpy.ma.MaskedArray of dtype " +
                         std::string(py::str(obj.attr("dtype"))) +
                         "); masks are not supported: pass a plain array, e.g. " + param +
                         ".filled(fill_value)");
}

// `a`, made from the caller's `obj`, must hold numbers: an array of objects,
// text or the like (from None, say) is a TypeError naming the parameter and
// what it got. Complex numbers are left to the caller.
inline void need_numbers(const py::array &a, py::handle obj, const std::string &param) {
  char k = a.dtype().kind();
  if (k == 'f' || k == 'i' || k == 'u' || k == 'b' || k == 'c') return;
  std::string got = py::isinstance<py::array>(obj)
                        ? "an array of dtype " + std::string(py::str(a.dtype()))
                        : cvs::py_type_name(obj);
  throw py::type_error(param + " must be an array of real numbers, got " + got);
}

// np.asarray(obj) for a parameter that must hold numbers (see refuse_masked
// and need_numbers).
inline py::array number_array(py::handle obj, const std::string &param) {
  refuse_masked(obj, param);
  py::array a = asarray(obj);
  need_numbers(a, obj, param);
  return a;
}

// np.asarray(obj).astype(bool) for a parameter read as truth values (a mask):
// anything NumPy can read that way, objects included. What it cannot is
// NumPy's own error type, with a text that names the parameter.
inline py::array truth_array(py::handle obj, const std::string &param) {
  refuse_masked(obj, param);
  try {
    py::array a = asarray(obj);
    if (a.dtype().kind() == 'b') return a;
    return py::reinterpret_steal<py::array>(a.attr("astype")(py::dtype::of<bool>()).release());
  } catch (py::error_already_set &e) {
    const bool value = e.matches(PyExc_ValueError);
    if (!value && !e.matches(PyExc_TypeError)) throw;
    std::string msg = param + " must be an array of truth values (booleans or numbers); NumPy cannot read it as "
                      "one: " + std::string(py::str(e.value()));
    py::raise_from(e, value ? PyExc_ValueError : PyExc_TypeError, msg.c_str());
    throw py::error_already_set();
  }
}

inline Shape shape_of(const py::array &a) { return Shape(a.shape(), a.shape() + a.ndim()); }

inline ssize prod(const Shape &s, size_t from = 0, size_t to = SIZE_MAX) {
  ssize p = 1;
  for (size_t i = from; i < std::min(to, s.size()); ++i) p *= s[i];
  return p;
}

// Python's text of a shape tuple: (2, 3), (3,), ().
inline std::string shape_str(const Shape &s) {
  std::string out = "(";
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(s[i]);
  }
  if (s.size() == 1) out += ",";
  return out + ")";
}

// np.result_type(*xs) over arrays and dtypes.
inline py::dtype result_type(std::initializer_list<py::handle> xs) {
  py::tuple t(xs.size());
  size_t i = 0;
  for (py::handle x : xs) t[i++] = py::reinterpret_borrow<py::object>(x);
  return numpy().attr("result_type")(*t).cast<py::dtype>();
}

inline bool is_real(const py::dtype &dt) {
  char k = dt.kind();
  return k == 'f' || k == 'i' || k == 'u' || k == 'b';
}

// The C++ type a result of dtype `dt` is computed in: float16 works in float32,
// every integer and boolean type in int64 (then cast back, as NumPy wraps).
enum class Kind { F32, F64, FLD, I64 };

inline Kind kind_of(const py::dtype &dt) {
  if (!is_real(dt))
    throw py::type_error("arrays of data type " + std::string(py::str(dt)) +
                         " are not supported; use real numbers");
  if (dt.kind() != 'f') return Kind::I64;
  if (dt.itemsize() <= 4) return Kind::F32;
  return dt.itemsize() == 8 ? Kind::F64 : Kind::FLD;
}

template <class T> struct tag { using type = T; };

template <class F> decltype(auto) dispatch(Kind k, F &&f) {
  switch (k) {
    case Kind::F32: return f(tag<float>{});
    case Kind::F64: return f(tag<double>{});
    case Kind::FLD: return f(tag<long double>{});
    default: return f(tag<int64_t>{});
  }
}

template <class T> using carray = py::array_t<T, py::array::c_style | py::array::forcecast>;

// A C-contiguous array of T with obj's values: obj itself when it already is one.
template <class T> carray<T> contiguous(py::handle obj) {
  return carray<T>(py::reinterpret_borrow<py::object>(obj));
}

// `a` as dtype `want` (a no-op when it already has it).
template <class T> py::array finish(py::array_t<T> a, const py::dtype &want) {
  if (py::dtype::of<T>().equal(want)) return std::move(a);
  return py::reinterpret_steal<py::array>(a.attr("astype")(want).release());
}

// ---------------------------------------------------------------------------
// Broadcasting of leading axes
// ---------------------------------------------------------------------------

inline Shape broadcast(const Shape &a, const Shape &b) {
  size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (size_t i = 0; i < n; ++i) {
    ssize x = i < n - a.size() ? 1 : a[i - (n - a.size())];
    ssize y = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (x != y && x != 1 && y != 1)
      throw py::value_error("operands could not be broadcast together with shapes " +
                            shape_str(a) + " " + shape_str(b));
    out[i] = x == 1 ? y : x;
  }
  return out;
}

// For every index of the batch shape `full` (C order), the flat index of the
// matrix of an operand whose batch shape `part` broadcasts to `full`.
inline std::vector<ssize> batch_index(const Shape &full, const Shape &part) {
  if (broadcast(full, part) != full)
    throw py::value_error("leading axes " + shape_str(part) + " do not broadcast to " + shape_str(full));
  size_t n = full.size(), off = n - part.size();
  std::vector<ssize> stride(n, 0);
  ssize s = 1;
  for (size_t i = n; i-- > off;) {
    ssize len = part[i - off];
    stride[i] = len == 1 ? 0 : s;
    s *= len;
  }
  std::vector<ssize> out(static_cast<size_t>(prod(full)));
  std::vector<ssize> idx(n, 0);
  ssize cur = 0;
  for (size_t k = 0; k < out.size(); ++k) {
    out[k] = cur;
    for (size_t i = n; i-- > 0;) {  // odometer step
      cur += stride[i];
      if (++idx[i] < full[i]) break;
      cur -= stride[i] * idx[i];
      idx[i] = 0;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Matrix products
// ---------------------------------------------------------------------------

// C = alpha * op(A) op(B) + beta * C on row-major matrices; op transposes when
// the flag is set. C is not read when beta is 0. Plain loops, for the types
// BLAS lacks (long double, integers) and for sizes beyond its 32-bit range.
template <class T>
void gemm_loop(bool ta, bool tb, ssize m, ssize n, ssize k, T alpha, const T *a, ssize lda,
               const T *b, ssize ldb, T beta, T *c, ssize ldc) {
  for (ssize i = 0; i < m; ++i) {
    T *ci = c + i * ldc;
    if (beta == T(0))
      std::fill(ci, ci + n, T(0));
    else if (beta != T(1))
      for (ssize j = 0; j < n; ++j) ci[j] *= beta;
    for (ssize p = 0; p < k; ++p) {
      T av = alpha * (ta ? a[p * lda + i] : a[i * lda + p]);
      if (!tb) {
        const T *bp = b + p * ldb;
        for (ssize j = 0; j < n; ++j) ci[j] += av * bp[j];
      } else {
        for (ssize j = 0; j < n; ++j) ci[j] += av * b[j * ldb + p];
      }
    }
  }
}

template <class T>
void gemm(bool ta, bool tb, ssize m, ssize n, ssize k, T alpha, const T *a, ssize lda,
          const T *b, ssize ldb, T beta, T *c, ssize ldc) {
  gemm_loop<T>(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

namespace detail {
inline bool blas_fits(std::initializer_list<ssize> xs) {
  for (ssize x : xs)
    if (x > INT_MAX) return false;
  return true;
}

// The BLAS handles only 32-bit sizes: a larger product is cut into blocks of
// rows (of C), columns (of C) and of the inner dimension that each fit, and the
// blocks' products are summed into C. A leading dimension beyond the range
// (one row longer than INT_MAX) leaves only the plain loop.
template <class T, class Blas>
void gemm_blocked(bool ta, bool tb, ssize m, ssize n, ssize k, T alpha, const T *a, ssize lda,
                  const T *b, ssize ldb, T beta, T *c, ssize ldc, Blas &&blas) {
  if (m == 0 || n == 0) return;
  // An empty sum (C = beta * C, as NumPy gives zeros) or a row beyond the
  // BLAS's range: the plain loop.
  if (k == 0 || !blas_fits({lda, ldb, ldc})) {
    gemm_loop<T>(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    return;
  }
  const ssize step = INT_MAX;
  for (ssize i0 = 0; i0 < m; i0 += step)
    for (ssize j0 = 0; j0 < n; j0 += step)
      for (ssize p0 = 0; p0 < k; p0 += step) {
        ssize mi = std::min(step, m - i0), nj = std::min(step, n - j0), kp = std::min(step, k - p0);
        const T *ab = ta ? a + p0 * lda + i0 : a + i0 * lda + p0;
        const T *bb = tb ? b + j0 * ldb + p0 : b + p0 * ldb + j0;
        blas(mi, nj, kp, ab, bb, p0 == 0 ? beta : T(1), c + i0 * ldc + j0);
      }
}
}  // namespace detail

template <>
inline void gemm<double>(bool ta, bool tb, ssize m, ssize n, ssize k, double alpha,
                         const double *a, ssize lda, const double *b, ssize ldb, double beta,
                         double *c, ssize ldc) {
  detail::gemm_blocked<double>(
      ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc,
      [&](ssize mi, ssize nj, ssize kp, const double *ab, const double *bb, double be, double *cc) {
        if (nj == 1)  // a matrix-vector product: gemv streams A once
          scipy_cblas_dgemv(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, ta ? int(kp) : int(mi),
                            ta ? int(mi) : int(kp), alpha, ab, int(lda), bb, tb ? 1 : int(ldb), be, cc,
                            int(ldc));
        else
          scipy_cblas_dgemm(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans,
                            int(mi), int(nj), int(kp), alpha, ab, int(lda), bb, int(ldb), be, cc, int(ldc));
      });
}

template <>
inline void gemm<float>(bool ta, bool tb, ssize m, ssize n, ssize k, float alpha, const float *a,
                        ssize lda, const float *b, ssize ldb, float beta, float *c, ssize ldc) {
  detail::gemm_blocked<float>(
      ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc,
      [&](ssize mi, ssize nj, ssize kp, const float *ab, const float *bb, float be, float *cc) {
        if (nj == 1)
          scipy_cblas_sgemv(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, ta ? int(kp) : int(mi),
                            ta ? int(mi) : int(kp), alpha, ab, int(lda), bb, tb ? 1 : int(ldb), be, cc,
                            int(ldc));
        else
          scipy_cblas_sgemm(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans,
                            int(mi), int(nj), int(kp), alpha, ab, int(lda), bb, int(ldb), be, cc, int(ldc));
      });
}

// Batched products over broadcast leading axes: for every batch index i,
// C[ci[i]] = alpha * op(A[ai[i]]) op(B[bi[i]]), summed when several batch indices
// share one C matrix (the gradient of a broadcast operand). op(A) is m x k,
// op(B) is k x n, C matrices are m x n; each operand's matrices are contiguous and
// packed one after another. All `c_count` C matrices are written.
template <class T>
void batched_gemm(bool ta, bool tb, ssize m, ssize n, ssize k, T alpha,
                  const T *a, const std::vector<ssize> &ai, const T *b,
                  const std::vector<ssize> &bi, T *c, const std::vector<ssize> &ci,
                  ssize c_count) {
  const ssize lda = ta ? m : k, ldb = tb ? k : n;
  const ssize asz = m * k, bsz = k * n, csz = m * n;
  std::vector<char> seen(static_cast<size_t>(c_count), 0);
  for (size_t i = 0; i < ci.size(); ++i) {
    char &s = seen[static_cast<size_t>(ci[i])];
    gemm<T>(ta, tb, m, n, k, alpha, a + ai[i] * asz, lda, b + bi[i] * bsz, ldb,
            s ? T(1) : T(0), c + ci[i] * csz, n);
    s = 1;
  }
  for (ssize j = 0; j < c_count; ++j)  // only when the batch is empty
    if (!seen[static_cast<size_t>(j)]) std::fill(c + j * csz, c + (j + 1) * csz, T(0));
}

}  // namespace cvs::nd
