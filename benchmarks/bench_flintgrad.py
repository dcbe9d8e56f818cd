"""Forward + backward of the flintgrad layers against plain NumPy versions of
the same formulas, at sizes a user would try. One timed run each (after one
warm-up call); prints the time of both and the speed-up ratio.

Both sides run their matrix products on OpenBLAS (NumPy's and flintgrad's own
copy). On a busy machine threaded BLAS timings swing widely; for stable numbers
run with OPENBLAS_NUM_THREADS=1, which limits both."""
import time

import numpy as np

from flintgrad.nn.activation import Softmax
from flintgrad.nn.focusmix import ScaledDotProductAttention
from flintgrad.nn.linear import Linear


def np_softmax(Z, dim=-1):
    A = np.exp(Z - np.max(Z, axis=dim, keepdims=True))
    A /= np.sum(A, axis=dim, keepdims=True)
    return A


def np_softmax_backward(A, dLdA, dim=-1):
    return A * (dLdA - np.sum(dLdA * A, axis=dim, keepdims=True))


def numpy_softmax(Z, dLdA):
    A = np_softmax(Z)
    return A, np_softmax_backward(A, dLdA)


def numpy_linear(A, W, b, dLdZ):
    A = np.array(A)
    A2 = A.reshape(-1, A.shape[-1])
    ones = np.ones((A2.shape[0], 1))
    Z = (A2 @ W.T + ones @ b.reshape(1, -1)).reshape(*A.shape[:-1], -1)
    d2 = dLdZ.reshape(-1, dLdZ.shape[-1])
    dLdA = np.dot(d2, W).reshape(A.shape)
    return Z, dLdA, d2.T @ A2, d2.T @ ones


def numpy_attention(Q, K, V, mask, d_out):
    s = Q @ np.swapaxes(K, -1, -2)
    s /= np.sqrt(K.shape[-1])
    s = np.where(mask, -1e10, s)
    A = np_softmax(s)
    out = A @ V
    dV = np.swapaxes(A, -1, -2) @ d_out
    dA = d_out @ np.swapaxes(V, -1, -2)
    dS = np_softmax_backward(A, dA) / np.sqrt(K.shape[-1])
    return out, dS @ K, np.swapaxes(dS, -1, -2) @ Q, dV


def flint_softmax(layer, Z, dLdA):
    return layer.forward(Z), layer.backward(dLdA)


def flint_linear(layer, A, dLdZ):
    return layer.forward(A), layer.backward(dLdZ)


def flint_attention(layer, Q, K, V, mask, d_out):
    return (layer.forward(Q, K, V, mask),) + layer.backward(d_out)


def timed(fn, *args):
    for _ in range(2):  # warm-up to the steady state: allocations, BLAS thread start
        fn(*args)
    # NumPy and flintgrad each have their own BLAS thread pool; let the other
    # one's spinning workers go to sleep before timing.
    time.sleep(0.2)
    t = time.perf_counter()
    fn(*args)
    return time.perf_counter() - t


def main():
    rng = np.random.default_rng(0)
    rows = []
    for dtype in (np.float64, np.float32):
        Z = rng.standard_normal((64, 128, 128)).astype(dtype)
        g = rng.standard_normal(Z.shape).astype(dtype)
        rows.append((f"softmax (64, 128, 128) {np.dtype(dtype).name}", 1.5,
                     timed(numpy_softmax, Z, g), timed(flint_softmax, Softmax(), Z, g)))

        A = rng.standard_normal((64, 128, 256)).astype(dtype)
        W = rng.standard_normal((256, 256)).astype(dtype)
        b = rng.standard_normal(256).astype(dtype)
        dZ = rng.standard_normal((64, 128, 256)).astype(dtype)
        lin = Linear(256, 256)
        lin.init_weights(W, b)
        rows.append((f"linear (64*128, 256) -> 256 {np.dtype(dtype).name}", 1.0,
                     timed(numpy_linear, A, W, b, dZ), timed(flint_linear, lin, A, dZ)))

        Q, K, V = (rng.standard_normal((16, 4, 128, 64)).astype(dtype) for _ in range(3))
        mask = np.triu(np.ones((128, 128), dtype=bool), 1)
        dO = rng.standard_normal((16, 4, 128, 64)).astype(dtype)
        rows.append((f"attention 16x4, L=S=128, d=64 {np.dtype(dtype).name}", 1.0,
                     timed(numpy_attention, Q, K, V, mask, dO),
                     timed(flint_attention, ScaledDotProductAttention(), Q, K, V, mask, dO)))

    print(f"{'forward + backward':44s} {'numpy ms':>9s} {'flintgrad ms':>12s} {'ratio':>6s} {'goal':>5s}")
    for name, goal, t_np, t_fg in rows:
        ratio = t_np / t_fg
        flag = "" if ratio >= goal else "  below goal"
        print(f"{name:44s} {t_np * 1e3:9.2f} {t_fg * 1e3:12.2f} {ratio:6.2f} {goal:5.1f}{flag}")


if __name__ == "__main__":
    main()
