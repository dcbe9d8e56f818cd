import re

import numpy as np
import pytest
import torch

from flintgrad.nn.linear import Linear


def make_layer(in_f, out_f, seed=0):
    rng = np.random.default_rng(seed)
    layer = Linear(in_f, out_f)
    layer.init_weights(rng.standard_normal((out_f, in_f)), rng.standard_normal(out_f))
    return layer


@pytest.mark.parametrize("shape", [(4,), (5, 4), (2, 3, 4), (2, 1, 3, 4), (0, 4)])
def test_forward_and_gradients_match_autograd(shape):
    rng = np.random.default_rng(len(shape))
    layer = make_layer(4, 3)
    A = rng.standard_normal(shape)
    dLdZ = rng.standard_normal(shape[:-1] + (3,))
    a = torch.tensor(A, requires_grad=True)
    W = torch.tensor(layer.W, requires_grad=True)
    b = torch.tensor(layer.b, requires_grad=True)
    z = torch.nn.functional.linear(a, W, b)
    z.backward(torch.tensor(dLdZ))

    Z = layer.forward(A)
    assert Z.shape == shape[:-1] + (3,)
    np.testing.assert_allclose(Z, z.detach().numpy(), rtol=1e-13, atol=1e-14)
    dLdA = layer.backward(dLdZ)
    assert dLdA is layer.dLdA
    np.testing.assert_allclose(dLdA, a.grad.numpy(), rtol=1e-13, atol=1e-14)
    np.testing.assert_allclose(layer.dLdW, W.grad.numpy(), rtol=1e-13, atol=1e-14)
    assert layer.dLdb.shape == (3, 1)
    np.testing.assert_allclose(layer.dLdb[:, 0], b.grad.numpy(), rtol=1e-13, atol=1e-14)


def test_large_layer_matches_autograd():
    # Big enough for the BLAS's blocked, threaded paths.
    rng = np.random.default_rng(1)
    layer = make_layer(300, 130, seed=2)
    A = rng.standard_normal((7, 90, 300))
    dLdZ = rng.standard_normal((7, 90, 130))
    a = torch.tensor(A, requires_grad=True)
    W = torch.tensor(layer.W, requires_grad=True)
    z = torch.nn.functional.linear(a, W, torch.tensor(layer.b))
    z.backward(torch.tensor(dLdZ))
    np.testing.assert_allclose(layer.forward(A), z.detach().numpy(), rtol=1e-11, atol=1e-11)
    np.testing.assert_allclose(layer.backward(dLdZ), a.grad.numpy(), rtol=1e-11, atol=1e-11)
    np.testing.assert_allclose(layer.dLdW, W.grad.numpy(), rtol=1e-11, atol=1e-10)


def test_worked_example():
    layer = Linear(2, 2)
    layer.init_weights(np.array([[1.0, 2.0], [3.0, 4.0]]), np.array([10.0, 20.0]))
    np.testing.assert_array_equal(layer.forward(np.array([[1.0, 1.0], [2.0, 0.0]])), [[13, 27], [12, 26]])
    dLdA = layer.backward(np.array([[1.0, 0.0], [0.0, 1.0]]))
    np.testing.assert_array_equal(dLdA, [[1, 2], [3, 4]])
    assert layer.dLdA is dLdA
    np.testing.assert_array_equal(layer.dLdW, [[1, 1], [2, 0]])
    np.testing.assert_array_equal(layer.dLdb, [[1], [1]])


@pytest.mark.parametrize("shape", [(3,), (2, 5, 3)])
def test_new_layer_maps_to_zeros(shape):
    layer = Linear(3, 4)
    assert layer.W.shape == (4, 3) and layer.b.shape == (4,) and layer.W.dtype == np.float64
    Z = layer.forward(np.ones(shape))
    assert Z.shape == shape[:-1] + (4,)
    assert not Z.any()


@pytest.mark.parametrize("shape,N", [((3,), 1), ((2, 5, 3), 10), ((4, 3), 4)])
def test_rows_and_ones(shape, N):
    layer = Linear(3, 2)
    layer.forward(np.ones(shape))
    assert layer.N == N and type(layer.N) is int
    assert layer.ones.shape == (N, 1) and layer.ones.dtype == np.float64 and (layer.ones == 1).all()
    assert layer.A.shape == shape


def test_column_bias_gives_the_same_output():
    layer = make_layer(3, 2)
    A = np.random.default_rng(3).standard_normal((4, 3))
    Z = layer.forward(A)
    layer.init_weights(layer.W, layer.b.reshape(2, 1))
    np.testing.assert_array_equal(layer.forward(A), Z)


def test_stored_objects():
    W, b = np.ones((2, 3)), np.zeros(2)
    layer = Linear(3, 2)
    layer.init_weights(W, b)
    assert layer.W is W and layer.b is b
    A = np.ones((1, 3))
    np.testing.assert_array_equal(layer.forward(A), [[3, 3]])
    A[:] = 5  # the layer keeps its own copy of the input
    assert (layer.A == 1).all() and layer.A is not A
    W[0] = 2  # ...but the caller's weights
    np.testing.assert_array_equal(layer.forward(np.ones((1, 3))), [[6, 3]])


def test_nested_lists_are_accepted():
    layer = make_layer(2, 2)
    np.testing.assert_allclose(layer.forward([[1.0, 2.0]]), layer.forward(np.array([[1.0, 2.0]])))
    assert isinstance(layer.A, np.ndarray)


def test_output_types():
    layer = Linear(2, 2)
    layer.init_weights(np.eye(2, dtype=np.float32), np.ones(2, dtype=np.float32))
    Z = layer.forward(np.ones((3, 2), dtype=np.float32))
    assert Z.dtype == np.float64  # the bias enters through float64 ones
    layer.backward(np.ones((3, 2), dtype=np.float32))
    assert layer.dLdA.dtype == np.float32 and layer.dLdW.dtype == np.float32
    assert layer.dLdb.dtype == np.float64
    np.testing.assert_array_equal(Z, 2.0)


def test_errors_and_partial_state():
    layer = make_layer(3, 2)
    with pytest.raises(AttributeError):
        layer.backward(np.ones((1, 2)))
    with pytest.raises(ValueError, match=exact("A has 5 features in its last axis, but W has shape (2, 3)")):
        layer.forward(np.ones((4, 5)))
    assert layer.A.shape == (4, 5)  # stored before the failing step
    layer.forward(np.ones((4, 3)))
    with pytest.raises(ValueError, match=exact(
            "dLdZ has shape (3, 2), but the latest forward input has 4 rows (shape (4, 3))")):
        layer.backward(np.ones((3, 2)))
    with pytest.raises(ValueError, match=exact("dLdZ has 3 features and the input 3, but W has shape (2, 3)")):
        layer.backward(np.ones((4, 3)))
    with pytest.raises(TypeError):
        Linear(2.5, 3)
    with pytest.raises(IndexError):  # no last axis to read the features from
        layer.forward(np.float64(1.0))
    assert layer.A.shape == ()


def exact(message):
    return f"^{re.escape(message)}$"
