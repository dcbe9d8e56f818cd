import re

import numpy as np
import pytest
import torch

from flintgrad.nn.activation import Softmax
from flintgrad.nn.focusmix import ScaledDotProductAttention


def torch_attention(Q, K, V, mask, d_out, eps=1e10, mask_in_backward=True):
    q, k, v = (torch.tensor(x, dtype=torch.float64, requires_grad=True) for x in (Q, K, V))
    s = q @ k.transpose(-1, -2) / np.sqrt(K.shape[-1])
    if mask is not None:
        m = torch.tensor(mask, dtype=torch.bool)
        if mask_in_backward:
            s = torch.where(m, torch.tensor(-eps, dtype=torch.float64), s)
        else:  # the fill replaces the value only; the gradient passes as if unmasked
            s = s + (torch.where(m, -eps, s) - s).detach()
    w = torch.softmax(s, -1)
    out = w @ v
    out.backward(torch.tensor(d_out, dtype=torch.float64))
    return out.detach().numpy(), w.detach().numpy(), q.grad.numpy(), k.grad.numpy(), v.grad.numpy()


def causal(L, S):
    return np.triu(np.ones((L, S), dtype=bool), 1)


def padding(B, S, lengths):
    return (np.arange(S)[None, :] >= np.asarray(lengths)[:, None]).reshape(B, 1, 1, S)


# (Q shape, K shape, V shape, mask)
CASES = {
    "2d": ((5, 4), (6, 4), (6, 3), None),
    "3d": ((2, 5, 4), (2, 6, 4), (2, 6, 7), None),
    "4d-causal": ((2, 3, 6, 4), (2, 3, 6, 4), (2, 3, 6, 5), causal(6, 6)),
    "4d-padding": ((3, 2, 5, 8), (3, 2, 7, 8), (3, 2, 7, 8), padding(3, 7, [7, 3, 1])),
    "heads-share-kv": ((2, 4, 5, 8), (2, 1, 6, 8), (2, 1, 6, 3), None),
    "query-shared": ((5, 4), (3, 6, 4), (3, 6, 2), causal(5, 6)),
    "values-shared": ((2, 3, 5, 4), (2, 3, 6, 4), (6, 3), None),
    "mask-adds-batch": ((5, 4), (6, 4), (6, 3), np.random.default_rng(0).random((2, 5, 6)) < 0.3),
    "long-rows": ((2, 37, 19), (2, 41, 19), (2, 41, 9), causal(37, 41)),
}


@pytest.mark.parametrize("case", CASES)
def test_forward_and_gradients_match_autograd(case):
    qs, ks, vs, mask = CASES[case]
    rng = np.random.default_rng(len(case))
    Q, K, V = rng.standard_normal(qs), rng.standard_normal(ks), rng.standard_normal(vs)
    layer = ScaledDotProductAttention()
    out = layer.forward(Q, K, V, mask)
    d_out = rng.standard_normal(out.shape)
    ref_out, ref_w, ref_dq, ref_dk, ref_dv = torch_attention(Q, K, V, mask, d_out)
    np.testing.assert_allclose(out, ref_out, rtol=1e-12, atol=1e-13)
    np.testing.assert_allclose(layer.attention_scores, ref_w, rtol=1e-12, atol=1e-14)
    dQ, dK, dV = layer.backward(d_out)
    assert (dQ.shape, dK.shape, dV.shape) == (Q.shape, K.shape, V.shape)
    np.testing.assert_allclose(dQ, ref_dq, rtol=1e-11, atol=1e-13)
    np.testing.assert_allclose(dK, ref_dk, rtol=1e-11, atol=1e-13)
    np.testing.assert_allclose(dV, ref_dv, rtol=1e-11, atol=1e-13)


def test_worked_example():
    Q, K, V = np.array([[1.0, 0.0]]), np.eye(2), np.array([[1.0, 2.0], [3.0, 4.0]])
    layer = ScaledDotProductAttention()
    out = layer.forward(Q, K, V)
    np.testing.assert_allclose(layer.softmax.Z, [[0.707107, 0]], atol=5e-7)
    np.testing.assert_allclose(layer.attention_scores, [[0.669762, 0.330238]], atol=5e-7)
    np.testing.assert_allclose(out, [[1.660477, 2.660477]], atol=5e-7)
    dQ, dK, dV = layer.backward(np.array([[1.0, 0.0]]))
    np.testing.assert_allclose(dQ, [[-0.312797, 0.312797]], atol=5e-7)
    np.testing.assert_allclose(dK, [[-0.312797, 0], [0.312797, 0]], atol=5e-7)
    np.testing.assert_allclose(dV, [[0.669762, 0], [0.330238, 0]], atol=5e-7)


def test_masked_worked_example():
    Q, K, V = np.array([[1.0, 0.0]]), np.eye(2), np.array([[1.0, 2.0], [3.0, 4.0]])
    layer = ScaledDotProductAttention()
    out = layer.forward(Q, K, V, mask=np.array([[False, True]]))
    np.testing.assert_array_equal(layer.attention_scores, [[1.0, 0.0]])
    np.testing.assert_array_equal(out, [[1.0, 2.0]])
    assert layer.softmax.Z[0, 1] == -1e10
    dQ, dK, dV = layer.backward(np.array([[1.0, 0.0]]))
    dS = layer.softmax.backward(np.array([[1.0, 0.0]]) @ V.T)
    assert dS[0, 1] == 0.0
    np.testing.assert_array_equal(dK[1], [0.0, 0.0])


def test_rows_sum_to_one_and_fully_masked_rows_are_uniform():
    rng = np.random.default_rng(3)
    Q, K, V = rng.standard_normal((2, 4, 3)), rng.standard_normal((2, 5, 3)), rng.standard_normal((2, 5, 2))
    mask = np.zeros((4, 5), dtype=bool)
    mask[2] = True
    layer = ScaledDotProductAttention()
    layer.forward(Q, K, V)
    np.testing.assert_allclose(layer.attention_scores.sum(-1), 1.0, rtol=1e-14)
    out = layer.forward(Q, K, V, mask)
    assert (layer.softmax.Z[:, 2] == -1e10).all()
    np.testing.assert_allclose(layer.attention_scores[:, 2], 0.2, rtol=1e-15)
    d_out = rng.standard_normal(out.shape)
    # The mask takes no part in the backward pass: a fully masked row passes the
    # gradient of its uniform weights on to Q and K like any other row.
    *_, ref_dq, ref_dk, ref_dv = torch_attention(Q, K, V, mask, d_out, mask_in_backward=False)
    assert np.abs(ref_dq[:, 2]).max() > 0.01
    for got, ref in zip(layer.backward(d_out), (ref_dq, ref_dk, ref_dv)):
        np.testing.assert_allclose(got, ref, rtol=1e-11, atol=1e-13)


def test_large_logits_are_stable():
    rng = np.random.default_rng(4)
    Q, K, V = rng.standard_normal((2, 6, 4)) * 1e3, rng.standard_normal((2, 6, 4)) * 1e3, rng.standard_normal((2, 6, 4))
    layer = ScaledDotProductAttention()
    out = layer.forward(Q, K, V, causal(6, 6))
    d_out = rng.standard_normal(out.shape)
    grads = layer.backward(d_out)
    assert np.isfinite(out).all() and all(np.isfinite(g).all() for g in grads)
    ref = torch_attention(Q, K, V, causal(6, 6), d_out)
    np.testing.assert_allclose(out, ref[0], rtol=1e-12, atol=1e-12)
    for got, want in zip(grads, ref[2:]):
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9)


def test_zero_eps_fills_zero():
    layer = ScaledDotProductAttention()
    layer.eps = 0
    layer.forward(np.ones((1, 2)), np.ones((2, 2)), np.ones((2, 2)), mask=np.array([[False, True]]))
    np.testing.assert_allclose(layer.softmax.Z, [[np.sqrt(2), 0.0]])


def test_eps_is_read_only_for_a_mask():
    layer = ScaledDotProductAttention()
    layer.eps = None
    layer.forward(np.eye(2), np.eye(2), np.eye(2))
    with pytest.raises(TypeError, match="unary -"):
        layer.forward(np.eye(2), np.eye(2), np.eye(2), mask=np.eye(2, dtype=bool))


def test_stored_attributes():
    rng = np.random.default_rng(5)
    Q, K, V = rng.standard_normal((3, 2)), rng.standard_normal((4, 2)), rng.standard_normal((4, 2))
    layer = ScaledDotProductAttention()
    assert layer.eps == 1e10 and isinstance(layer.softmax, Softmax) and layer.softmax.dim == -1
    layer.forward(Q, K, V)
    assert layer.Q is Q and layer.K is K and layer.V is V
    assert layer.attention_scores is layer.softmax.A
    assert list(vars(layer)) == ["eps", "softmax", "V", "K", "Q", "attention_scores"]


def test_backward_uses_latest_forward_and_repeats():
    rng = np.random.default_rng(6)
    first = [rng.standard_normal((3, 4)) for _ in range(3)]
    second = [rng.standard_normal((3, 4)) for _ in range(3)]
    d_out = rng.standard_normal((3, 4))
    layer = ScaledDotProductAttention()
    layer.forward(*first)
    layer.forward(*second)
    g1 = layer.backward(d_out)
    A, Z = layer.softmax.A, layer.softmax.Z
    g2 = layer.backward(d_out)
    assert layer.softmax.A is A and layer.softmax.Z is Z
    ref = torch_attention(*second, None, d_out)
    for a, b, want in zip(g1, g2, ref[2:]):
        np.testing.assert_array_equal(a, b)
        np.testing.assert_allclose(a, want, rtol=1e-12, atol=1e-14)


def test_a_replaced_softmax_is_used():
    calls = []

    class Spy(Softmax):
        def forward(self, Z):
            calls.append("forward")
            return super().forward(Z)

        def backward(self, dLdA):
            calls.append("backward")
            return super().backward(dLdA)

    layer = ScaledDotProductAttention()
    layer.softmax = Spy()
    layer.forward(np.eye(2), np.eye(2), np.eye(2))
    layer.backward(np.eye(2))
    assert calls == ["forward", "backward"]


def test_float32_types():
    rng = np.random.default_rng(7)
    Q, K, V = (rng.standard_normal((2, 5, 4)).astype(np.float32) for _ in range(3))
    layer = ScaledDotProductAttention()
    out = layer.forward(Q, K, V, causal(5, 5))
    d_out = rng.standard_normal(out.shape).astype(np.float32)
    grads = layer.backward(d_out)
    assert out.dtype == layer.attention_scores.dtype == layer.softmax.Z.dtype == np.float32
    # The score gradient is divided by NumPy's float64 root, so d_Q and d_K come out as float64.
    assert [g.dtype for g in grads] == [np.float64, np.float64, np.float32]
    ref = torch_attention(Q, K, V, causal(5, 5), d_out)
    np.testing.assert_allclose(out, ref[0], rtol=1e-5, atol=1e-6)
    for got, want in zip(grads, ref[2:]):
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5)


def test_float16_fully_masked_row_stays_finite():
    Q, K, V = (np.ones((3, 2), dtype=np.float16) for _ in range(3))
    mask = np.zeros((3, 3), dtype=bool)
    mask[1] = True
    layer = ScaledDotProductAttention()
    out = layer.forward(Q, K, V, mask)
    assert out.dtype == np.float16 and np.isfinite(out).all()
    np.testing.assert_allclose(layer.attention_scores[1], 1 / 3, rtol=1e-3)


def test_errors():
    layer = ScaledDotProductAttention()
    with pytest.raises(AttributeError):
        layer.backward(np.ones((1, 1)))
    with pytest.raises(TypeError) as numpy_err:
        scores = np.ones(1, dtype=int)
        scores /= np.sqrt(2)
    with pytest.raises(TypeError) as err:
        layer.forward(np.ones((2, 2), dtype=int), np.ones((2, 2), dtype=int), np.ones((2, 2)))
    assert type(err.value) is type(numpy_err.value)
    assert str(err.value) == str(numpy_err.value).replace("int64", str(np.dtype(int)))
    with pytest.raises(ValueError, match=exact("operands could not be broadcast together with shapes (2,) (3,)")):
        # the product fails before the scaling
        layer.forward(np.ones((2, 2, 3), dtype=int), np.ones((3, 2, 3), dtype=int), np.ones((2, 2)))
    with pytest.raises(ValueError, match=exact("Q and K must have the same last axis (E), got shapes (2, 3) and (2, 4)")):
        layer.forward(np.ones((2, 3)), np.ones((2, 4)), np.ones((2, 2)))
    with pytest.raises(ValueError, match=exact(
            "K and V must have the same source length (second-last axis), got shapes (2, 3) and (5, 2)")):
        layer.forward(np.ones((2, 3)), np.ones((2, 3)), np.ones((5, 2)))
    # V enters only in the last product: the weights before it are stored.
    assert layer.attention_scores.shape == (2, 2) and layer.softmax.A is layer.attention_scores
    with pytest.raises(ValueError, match=exact("K must have at least two dimensions, got shape (3,)")):
        layer.forward(np.ones((2, 3)), np.ones(3), np.ones((1, 2)))
    with pytest.raises(ValueError, match=exact("operands could not be broadcast together with shapes (2,) (3,)")):
        layer.forward(np.ones((2, 2, 3)), np.ones((3, 2, 3)), np.ones((2, 2)))  # batches differ
    with pytest.raises(ValueError, match=exact("operands could not be broadcast together with shapes (2, 4) (3, 4)")):
        layer.forward(np.ones((2, 3)), np.ones((4, 3)), np.ones((4, 2)), mask=np.ones((3, 4), dtype=bool))
    assert layer.Q.shape == (2, 3)  # stored before the failing step
    layer.forward(np.ones((2, 3)), np.ones((4, 3)), np.ones((4, 2)))
    with pytest.raises(ValueError, match=exact(
            "d_output has shape (2, 3), but the output of the latest forward pass has shape (2, 2)")):
        layer.backward(np.ones((2, 3)))


def exact(message):
    return f"^{re.escape(message)}$"


@pytest.mark.parametrize("q_shape, mask_shape, scores_shape", [
    ((1, 3), (2, 4), (1, 4)),  # broadcasting alone would stretch the query rows to 2
    ((1, 3), (1, 1, 2, 4), (1, 4)),  # ...also when the mask adds batch axes
    ((2, 1, 3), (2, 3, 4), (2, 1, 4)),
])
def test_mask_must_keep_the_scores_matrix_shape(q_shape, mask_shape, scores_shape):
    layer = ScaledDotProductAttention()
    message = f"mask of shape {mask_shape} does not broadcast to the scores' shape {scores_shape}"
    with pytest.raises(ValueError, match=exact(message)):
        layer.forward(np.ones(q_shape), np.ones((4, 3)), np.ones((4, 2)), mask=np.zeros(mask_shape, dtype=bool))
    assert not hasattr(layer, "attention_scores")
