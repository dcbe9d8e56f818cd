import numpy as np
import pytest
import torch

from flintgrad.nn.activation import Softmax

DIM_ERROR = "Dimension to apply softmax to is greater than the number of dimensions in Z"


def torch_softmax_and_grad(Z, dim, dLdA):
    z = torch.tensor(Z, dtype=torch.float64, requires_grad=True)
    a = torch.softmax(z, dim)
    (g,) = torch.autograd.grad(a, z, torch.tensor(dLdA, dtype=torch.float64))
    return a.detach().numpy(), g.numpy()


CASES = [((7,), d) for d in (0, -1)] + [((3, 5), d) for d in (0, 1, -1, -2)] + \
        [((2, 3, 4), d) for d in (0, 1, 2, -1, -3)] + [((2, 3, 4, 5), d) for d in (0, 1, 2, 3, -2)] + \
        [((4, 37), -1), ((3, 37, 5), 1)]  # lengths that are not a multiple of the vector width


@pytest.mark.parametrize("shape,dim", CASES)
def test_forward_and_backward_match_autograd(shape, dim):
    rng = np.random.default_rng(sum(shape) + dim)
    Z = rng.standard_normal(shape) * 3
    dLdA = rng.standard_normal(shape)
    layer = Softmax(dim)
    A = layer.forward(Z)
    ref_A, ref_g = torch_softmax_and_grad(Z, dim, dLdA)
    np.testing.assert_allclose(A, ref_A, rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(layer.backward(dLdA), ref_g, rtol=1e-11, atol=1e-14)


@pytest.mark.parametrize("layout", ["fortran", "transposed", "strided"])
def test_non_contiguous_inputs(layout):
    rng = np.random.default_rng(1)
    base = rng.standard_normal((6, 8, 10))
    Z = {"fortran": np.asfortranarray(base), "transposed": base.transpose(2, 0, 1),
         "strided": base[::2, :, ::3]}[layout]
    dLdA = np.asfortranarray(rng.standard_normal(Z.shape))
    layer = Softmax(1)
    ref_A, ref_g = torch_softmax_and_grad(np.ascontiguousarray(Z), 1, dLdA)
    np.testing.assert_allclose(layer.forward(Z), ref_A, rtol=1e-13)
    np.testing.assert_allclose(layer.backward(dLdA), ref_g, rtol=1e-11, atol=1e-14)


@pytest.mark.parametrize("scale", [1e3, 1e6, 1e300])
def test_large_logits_are_stable(scale):
    rng = np.random.default_rng(2)
    Z = rng.standard_normal((4, 16)) * scale
    dLdA = rng.standard_normal(Z.shape)
    layer = Softmax()
    A = layer.forward(Z)
    g = layer.backward(dLdA)
    assert np.isfinite(A).all() and np.isfinite(g).all()
    ref_A, ref_g = torch_softmax_and_grad(Z, -1, dLdA)
    np.testing.assert_allclose(A, ref_A, atol=1e-15)
    np.testing.assert_allclose(g, ref_g, atol=1e-14)


def test_worked_example_without_overflow():
    A = Softmax().forward(np.array([1000.0, 1001.0]))
    np.testing.assert_allclose(A, [0.268941, 0.731059], atol=5e-7)


@pytest.mark.parametrize("dim,slices", [(-1, 6), (0, 12)])
def test_slices_sum_to_one(dim, slices):
    A = Softmax(dim).forward(np.random.default_rng(3).standard_normal((2, 3, 4)))
    sums = A.sum(axis=dim)
    assert sums.size == slices
    np.testing.assert_allclose(sums, 1.0, rtol=1e-14)


def test_special_values_follow_the_formula():
    Z = np.array([[-np.inf, 0.0, 1.0], [np.nan, 0.0, 1.0], [-np.inf, -np.inf, -np.inf]])
    A = Softmax().forward(Z)
    np.testing.assert_allclose(A[0], torch.softmax(torch.tensor(Z[0]), 0).numpy())
    assert A[0, 0] == 0.0
    assert np.isnan(A[1]).all() and np.isnan(A[2]).all()


@pytest.mark.parametrize("dtype,expected", [(np.float64, np.float64), (np.float32, np.float32),
                                            (np.float16, np.float16), (np.int64, np.float64),
                                            (np.int16, np.float32)])
def test_output_type_is_that_of_exp(dtype, expected):
    Z = np.array([[1, 2, 3], [0, 0, 5]], dtype=dtype)
    layer = Softmax()
    A = layer.forward(Z)
    assert A.dtype == expected == np.exp(Z).dtype
    rtol = {np.float16: 2e-3, np.float32: 1e-6}.get(expected, 1e-14)
    np.testing.assert_allclose(A, torch.softmax(torch.tensor(Z, dtype=torch.float64), -1).numpy(), rtol=rtol)
    assert layer.backward(np.ones_like(A)).dtype == expected


def test_float32_backward_matches_autograd():
    rng = np.random.default_rng(4)
    Z = rng.standard_normal((5, 33)).astype(np.float32)
    dLdA = rng.standard_normal(Z.shape).astype(np.float32)
    layer = Softmax()
    ref_A, ref_g = torch_softmax_and_grad(Z, -1, dLdA)
    np.testing.assert_allclose(layer.forward(Z), ref_A, rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(layer.backward(dLdA), ref_g, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("dim", [3, 4, -4, 10])
def test_dim_out_of_range_is_refused_and_leaves_state(dim):
    layer = Softmax(dim)
    first = np.zeros((1, 2))
    layer.dim = -1
    A = layer.forward(first)
    layer.dim = dim
    with pytest.raises(ValueError, match=DIM_ERROR):
        layer.forward(np.zeros((2, 3, 4)))
    assert layer.A is A and layer.Z is first


def test_dim_minus_n_names_the_first_axis():
    Z = np.random.default_rng(5).standard_normal((2, 3, 4))
    np.testing.assert_allclose(Softmax(-3).forward(Z), Softmax(0).forward(Z))


def test_dim_is_stored_unchecked_and_must_be_an_integer():
    layer = Softmax(1.5)
    assert layer.dim == 1.5 and Softmax().dim == -1
    with pytest.raises(TypeError):
        layer.forward(np.zeros((2, 2)))


def test_stored_attributes_are_the_callers_and_the_returned_objects():
    Z = np.random.default_rng(6).standard_normal((3, 4))
    layer = Softmax()
    A = layer.forward(Z)
    assert layer.Z is Z and layer.A is A
    g1 = layer.backward(np.eye(3, 4))
    A[:] = 0.25  # the returned array is the one backward uses
    np.testing.assert_allclose(layer.backward(np.eye(3, 4)), 0.25 * (np.eye(3, 4) - 0.25))
    assert not np.allclose(g1, layer.backward(np.eye(3, 4)))


def test_backward_repeats_and_keeps_forward_layout():
    rng = np.random.default_rng(7)
    Z = rng.standard_normal((3, 5))
    dLdA = rng.standard_normal((3, 5))
    layer = Softmax(0)
    A = layer.forward(Z)
    g1 = layer.backward(dLdA)
    assert layer.A is A and layer.Z is Z and A.shape == (3, 5)
    np.testing.assert_array_equal(layer.backward(dLdA), g1)
    for j in range(5):  # column j is the softmax gradient of column j
        a = A[:, j]
        np.testing.assert_allclose(g1[:, j], a * (dLdA[:, j] - a @ dLdA[:, j]), rtol=1e-12)


def test_backward_of_flattened_rows_equals_3d():
    rng = np.random.default_rng(8)
    Z = rng.standard_normal((2, 3, 6))
    dLdA = rng.standard_normal((2, 3, 6))
    layer = Softmax()
    layer.forward(Z)
    flat = Softmax()
    flat.forward(Z.reshape(6, 6))
    np.testing.assert_allclose(layer.backward(dLdA), flat.backward(dLdA.reshape(6, 6)).reshape(2, 3, 6))


def test_constant_gradient_gives_zero():
    layer = Softmax(1)
    layer.forward(np.random.default_rng(9).standard_normal((2, 5, 3)))
    np.testing.assert_allclose(layer.backward(np.full((2, 5, 3), 7.0)), 0.0, atol=1e-14)


def test_one_dimensional_backward():
    Z = np.array([0.5, -1.0, 2.0])
    layer = Softmax()
    layer.forward(Z)
    _, ref = torch_softmax_and_grad(Z, 0, np.array([1.0, 0.0, -1.0]))
    np.testing.assert_allclose(layer.backward(np.array([1.0, 0.0, -1.0])), ref, rtol=1e-13)


def test_errors():
    layer = Softmax()
    with pytest.raises(AttributeError):
        layer.backward(np.zeros(3))
    with pytest.raises(ValueError, match=DIM_ERROR):
        layer.forward(np.float64(3.0))  # no axis to apply it to
    with pytest.raises(ValueError, match="zero-size"):
        layer.forward(np.zeros((3, 0)))
    assert layer.forward(np.zeros((0, 3))).shape == (0, 3)
    layer.forward(np.zeros((4, 3)))
    with pytest.raises(ValueError, match="shape"):
        layer.backward(np.zeros((1, 3)))
    with pytest.raises(TypeError):
        layer.forward(np.array([1 + 1j, 2]))


@pytest.mark.parametrize("dim", [-1, 0])
@pytest.mark.parametrize("dtype,lowest,tiny,zero_below", [(np.float64, -760.0, -323, -746.0),
                                                          (np.float32, -110.0, -45, -104.0)])
def test_exponential_matches_numpy_over_the_range(dtype, lowest, tiny, zero_below, dim):
    # Rows [0, x]: the weight of x is exp(x) / (1 + exp(x)), which is exp(x) itself once
    # exp(x) is below the rounding of 1; the grid covers subnormal results and inputs.
    # (NumPy's own float32 exp is up to 2 units in the last place off, so the reference is wider.)
    x = np.concatenate([np.linspace(lowest, 0.0, 400001), -np.logspace(tiny, 2, 20001), [0.0, -0.0]])
    x = x.astype(dtype)
    Z = np.stack([np.zeros_like(x), x], axis=1)
    if dim == 0:
        Z = np.ascontiguousarray(Z.T)
    A = Softmax(dim).forward(Z)
    got = A[:, 1] if dim == -1 else A[1]
    wide = np.longdouble if dtype == np.float64 else np.float64
    e = np.exp(x.astype(wide))
    want = (e / (1 + e)).astype(dtype)  # rounded once from a wider type
    assert got.dtype == dtype and (got[x < zero_below] == 0).all()
    np.testing.assert_array_max_ulp(got, want, maxulp=2)
