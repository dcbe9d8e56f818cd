import copy
import math

import pytest
import torch

from corvane.model import featstem as fs
from corvane.model.featstem import Conv2DSubsampling, SpeechEmbedding, StackedBLSTMEmbedding

FEATS = 80
T = 1000


@pytest.fixture(autouse=True)
def _seed():
    torch.manual_seed(0)


def batch(lengths, feats=FEATS, total=None):
    lengths = torch.tensor(lengths)
    total = int(lengths.max()) if total is None else total
    return torch.randn(len(lengths), total, feats), lengths


# ---------------------------------------------------------------------------
# module


def test_module_names_in_order():
    public = [k for k in vars(fs) if not k.startswith("_")]
    assert public == ["torch", "nn", "pack_padded_sequence", "pad_packed_sequence", "summary",
                      "StackedBLSTMEmbedding", "Conv2DSubsampling", "SpeechEmbedding", "get_inputs",
                      "test_featstem_lstm", "test_featstem_conv", "test_featstem_both"]
    for cls in (StackedBLSTMEmbedding, Conv2DSubsampling, SpeechEmbedding):
        assert issubclass(cls, torch.nn.Module)
        assert cls.__module__ == "corvane.model.featstem"


@pytest.mark.parametrize("n, expected", [(1, (1, 1)), (2, (2, 1)), (3, (3, 1)), (4, (2, 2)),
                                         (6, (3, 2)), (7, (7, 1)), (8, (4, 2)), (9, (3, 3)),
                                         (10, (5, 2)), (12, (4, 3))])
def test_closest_factors(n, expected):
    for module in (Conv2DSubsampling(8, 4), StackedBLSTMEmbedding(8, 4, 4), SpeechEmbedding(8, 4)):
        assert module.closest_factors(n) == expected


@pytest.mark.parametrize("time_reduction, error", [(0, ZeroDivisionError), (-4, TypeError)])
def test_conv_bad_time_reduction_propagates_host_error(time_reduction, error):
    with pytest.raises(error):
        Conv2DSubsampling(FEATS, 8, time_reduction=time_reduction)


# ---------------------------------------------------------------------------
# Conv2DSubsampling


def test_conv_layers_and_state_dict():
    m = Conv2DSubsampling(FEATS, 8)
    assert (m.kernel_size, m.time_stride1, m.time_stride2) == (3, 2, 1)
    assert list(m._modules) == ["conv", "linear_out", "dropout"]
    shapes = {k: tuple(v.shape) for k, v in m.state_dict().items()}
    assert shapes == {"conv.0.weight": (8, 1, 3, 3), "conv.0.bias": (8,),
                      "conv.2.weight": (8, 8, 3, 3), "conv.2.bias": (8,),
                      "linear_out.weight": (8, 8 * 76), "linear_out.bias": (8,)}
    assert [type(l).__name__ for l in m.conv] == ["Conv2d", "GELU", "Conv2d", "GELU"]
    assert m.conv[0].stride == (2, 1) and m.conv[2].stride == (1, 1)
    assert m.conv[1].approximate == "none"


# Lengths for inputs of 1000, 700 and 513 frames: each kernel-3 convolution
# maps L to (L - 3) // stride + 1.
@pytest.mark.parametrize("time_reduction, strides, frames, lengths", [
    (1, (1, 1), 996, [996, 696, 509]),
    (2, (2, 1), 497, [497, 347, 254]),
    (4, (2, 2), 249, [249, 174, 127]),
    (6, (3, 2), 166, [166, 116, 85]),
    (7, (7, 1), 141, [141, 98, 71])])
def test_conv_reduction_table(time_reduction, strides, frames, lengths):
    m = Conv2DSubsampling(FEATS, 8, time_reduction=time_reduction)
    assert (m.time_stride1, m.time_stride2) == strides
    x, x_len = batch([T, 700, 513])
    out, out_len = m(x, x_len)
    assert out.shape == (3, frames, 8)
    assert out_len[0] == frames
    assert out_len.tolist() == lengths
    assert torch.equal(out_len, m.calculate_downsampled_length(x_len, *strides))
    assert m.calculate_downsampled_length(T, *strides) == frames


def test_conv_forward_matches_channel_major_flattening():
    m = Conv2DSubsampling(9, 4, dropout=0.5).eval()
    x, x_len = batch([20, 15], feats=9)
    out, _ = m(x, x_len)
    h = m.conv(x.unsqueeze(1))  # (B, C, T2, F2)
    ref = m.linear_out(h.permute(0, 2, 1, 3).reshape(2, h.size(2), -1))
    torch.testing.assert_close(out, ref)


@pytest.mark.parametrize("lengths, expected", [
    (torch.tensor([1000, 7]), torch.tensor([497, 1])),
    (torch.tensor([1000, 7], dtype=torch.int32), torch.tensor([497, 1], dtype=torch.int32)),
    (torch.tensor([1000.0, 7.5]), torch.tensor([497.0, 1.0])),
])
def test_conv_lengths_keep_dtype_and_are_not_modified(lengths, expected):
    m = Conv2DSubsampling(FEATS, 4)
    before = lengths.clone()
    for result in (m.calculate_downsampled_length(lengths, 2, 1), m(torch.randn(2, T, FEATS), lengths)[1]):
        assert result.dtype == expected.dtype
        assert torch.equal(result, expected)
    assert torch.equal(lengths, before)


def test_conv_plain_int_length_stays_int():
    out = Conv2DSubsampling(FEATS, 4).calculate_downsampled_length(1000, 2, 1)
    assert out == 497 and type(out) is int


def test_conv_kernel_size_reaches_both_convolutions():
    m = Conv2DSubsampling(12, 4, time_reduction=4, kernel_size=5)
    assert m.conv[0].kernel_size == (5, 5) and m.conv[2].kernel_size == (5, 5)
    assert m.linear_out.in_features == 4 * (12 - 8)
    x, x_len = batch([60, 13], feats=12)
    out, out_len = m(x, x_len)
    # (60 - 5) // 2 + 1 = 28, (28 - 5) // 2 + 1 = 12; 13 frames leave exactly one.
    assert out.shape == (2, 12, 4) and out_len.tolist() == [12, 1]


@pytest.mark.parametrize("build, message", [
    (lambda: Conv2DSubsampling(4, 8), "input_dim must be at least 5"),
    (lambda: Conv2DSubsampling(8, 8, kernel_size=5), "input_dim must be at least 9"),
    (lambda: Conv2DSubsampling(8, 8, kernel_size=0), "kernel_size must be positive"),
])
def test_conv_construction_errors(build, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        build()


def test_conv_dropout_rate_reaches_layer_as_given():
    assert repr(Conv2DSubsampling(FEATS, 4, dropout=0).dropout) == "Dropout(p=0, inplace=False)"
    assert Conv2DSubsampling(FEATS, 4).dropout.p == 0.0
    with pytest.raises(ValueError, match="dropout probability"):  # the layer's own check
        Conv2DSubsampling(FEATS, 4, dropout=1.5)


def test_conv_non_tensor_input_fails_like_a_python_layer():
    with pytest.raises(AttributeError, match="unsqueeze"):
        Conv2DSubsampling(FEATS, 4)([[0.0] * FEATS] * 20, torch.tensor([20]))


@pytest.mark.parametrize("time_reduction, minimum", [(1, 5), (2, 7), (4, 7), (6, 9), (7, 17)])
def test_conv_refuses_lengths_that_leave_no_frame(time_reduction, minimum):
    m = Conv2DSubsampling(FEATS, 4, time_reduction=time_reduction)
    s1, s2 = m.time_stride1, m.time_stride2
    message = f"^Input lengths must be at least {minimum} frames$"
    assert m.calculate_downsampled_length(minimum, s1, s2) == 1
    assert m(*batch([minimum, minimum]))[1].tolist() == [1, 1]
    with pytest.raises(ValueError, match=message):
        m.calculate_downsampled_length(minimum - 1, s1, s2)
    with pytest.raises(ValueError, match=message):
        m.calculate_downsampled_length(torch.tensor([T, minimum - 1]), s1, s2)
    with pytest.raises(ValueError, match=message):  # one short item in a long batch
        m(*batch([T, minimum - 1]))
    with pytest.raises(ValueError, match=message):  # padded time axis itself too short
        m(torch.randn(2, minimum - 1, FEATS), torch.tensor([minimum - 1, minimum - 1]))


# ---------------------------------------------------------------------------
# StackedBLSTMEmbedding


def test_blstm_layers_and_state_dict():
    m = StackedBLSTMEmbedding(FEATS, 16, 8, time_reduction=6, dropout=0.2)
    assert (m.stride1, m.stride2) == (3, 2)
    assert list(m.pool1_params.items()) == [("kernel_size", 3), ("stride", 3), ("padding", 0), ("dilation", 1)]
    assert list(m.pool2_params.items()) == [("kernel_size", 2), ("stride", 2), ("padding", 0), ("dilation", 1)]
    assert list(m._modules) == ["blstm1", "blstm2", "pool1", "pool2", "linear_embed", "dropout"]
    assert {k.split(".")[0] for k in m.state_dict()} == {"blstm1", "blstm2", "linear_embed"}
    for lstm, width in ((m.blstm1, FEATS), (m.blstm2, 16)):
        assert (lstm.input_size, lstm.hidden_size, lstm.num_layers) == (width, 8, 1)
        assert lstm.batch_first and lstm.bidirectional and lstm.dropout == 0
    assert (m.pool1.kernel_size, m.pool1.stride, m.pool2.kernel_size) == (3, 3, 2)
    assert (m.linear_embed.in_features, m.linear_embed.out_features) == (16, 8)
    assert m.dropout.p == 0.2


@pytest.mark.parametrize("time_reduction, frames, lengths", [
    (1, 1000, [1000, 999, 7]), (2, 500, [500, 499, 3]), (4, 250, [250, 249, 1]),
    (6, 166, [166, 166, 1]), (7, 142, [142, 142, 1])])
def test_blstm_reduction_table(time_reduction, frames, lengths):
    m = StackedBLSTMEmbedding(FEATS, 8, 4, time_reduction=time_reduction)
    x, x_len = batch([T, 999, 7])
    out, out_len = m(x, x_len)
    assert out.shape == (3, frames, 4)
    assert out_len.dtype == torch.int64 and out_len.tolist() == lengths
    assert torch.equal(m.calculate_downsampled_length(x_len), out_len)


@pytest.mark.parametrize("lengths", [torch.tensor([1000.0, 7.0]), torch.tensor([1000, 7], dtype=torch.int32)])
def test_blstm_lengths_come_back_int64(lengths):
    m = StackedBLSTMEmbedding(FEATS, 8, 4)
    out_len = m(torch.randn(2, T, FEATS), lengths)[1]
    assert out_len.dtype == torch.int64 and out_len.tolist() == [500, 3]
    assert m.calculate_downsampled_length(lengths).dtype == torch.int64
    out = m.calculate_downsampled_length(1000)
    assert out == 500 and type(out) is int


def test_blstm_output_keeps_padded_extent_when_longest_is_shorter():
    m = StackedBLSTMEmbedding(FEATS, 8, 4, time_reduction=6)
    out, out_len = m(*batch([40, 25], total=100))
    assert out.shape == (2, 16, 4) and out_len.tolist() == [6, 4]


def test_blstm_unsorted_batch_equals_sorted_and_padding_is_ignored():
    m = StackedBLSTMEmbedding(FEATS, 8, 4, time_reduction=4).eval()
    x, x_len = batch([30, 57, 12, 44], total=60)
    out, out_len = m(x, x_len)
    order = torch.argsort(x_len, descending=True)
    out_s, len_s = m(x[order], x_len[order])
    torch.testing.assert_close(out_s, out[order])
    assert torch.equal(len_s, out_len[order])
    # An item's valid frames do not depend on what pads the batch.
    alone, alone_len = m(x[2:3, :12], x_len[2:3])
    assert alone_len.item() == out_len[2].item() == 3
    torch.testing.assert_close(alone[0], out[2, :3])


def test_blstm_pool_output_length_formula():
    m = StackedBLSTMEmbedding(FEATS, 8, 4)
    params = {"kernel_size": 3, "stride": 2, "padding": 1, "dilation": 2}
    out = m.calculate_pool_output_length(torch.tensor([10.0, 2.0]), params)
    # (L + 2 - 4 - 1) // 2 + 1, floor division: 2 -> -1 // 2 + 1 = 0
    assert out.dtype == torch.int64 and out.tolist() == [4, 0]
    with pytest.raises(KeyError, match="dilation"):
        m.calculate_pool_output_length(torch.tensor([10]), {"padding": 0, "kernel_size": 2, "stride": 2})


@pytest.mark.parametrize("args, message", [
    ((80, 256, 0), "All dimension values must be positive"),
    ((0, 256, 256, 2, 5.0), "All dimension values must be positive"),  # dimensions checked first
    ((80, 256, 256, -1), "All dimension values must be positive"),
    ((80, 256, 256, 2, 1.0), "Dropout rate must be between 0 and 1"),
    ((80, 256, 256, 2, -0.1), "Dropout rate must be between 0 and 1"),
    ((80, 256, 256, 2, math.nan), "Dropout rate must be between 0 and 1"),
    ((80, 255, 256), "hidden_dim must be even"),
    ((80, 255, 256, 2, 1.0), "Dropout rate must be between 0 and 1"),
])
def test_blstm_construction_errors(args, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        StackedBLSTMEmbedding(*args)


@pytest.mark.parametrize("make", [
    lambda: StackedBLSTMEmbedding(FEATS, 8, 8, time_reduction=2, dropout=0.5),
    lambda: Conv2DSubsampling(FEATS, 8, dropout=0.5, time_reduction=2),
    lambda: SpeechEmbedding(FEATS, 8, time_reduction=2, reduction_method="lstm", dropout=0.5),
    lambda: SpeechEmbedding(FEATS, 8, time_reduction=4, reduction_method="both", dropout=0.5),
], ids=["blstm", "conv", "embedding-lstm", "embedding-both"])
def test_dropout_acts_after_the_projection(make):
    # Dropout on the projected output zeroes about half of it; dropout anywhere
    # before the projection leaves no exact zeros.
    m = make().train()
    x, x_len = batch([64, 64, 64])
    out = m(x, x_len)[0]
    assert 0.4 < (out == 0).float().mean().item() < 0.6
    assert (m.eval()(x, x_len)[0] != 0).all()


def test_blstm_accepts_zero_dropout():
    assert StackedBLSTMEmbedding(80, 256, 256, 2, 0.0).dropout.p == 0.0


@pytest.mark.parametrize("time_reduction, minimum", [(2, 2), (6, 6), (7, 7)])
def test_blstm_refuses_lengths_that_leave_no_frame(time_reduction, minimum):
    m = StackedBLSTMEmbedding(FEATS, 8, 4, time_reduction=time_reduction)
    assert m(*batch([minimum, minimum]))[1].tolist() == [1, 1]
    message = f"^Input lengths must be at least {minimum} frames$"
    for call in (lambda: m(*batch([50, minimum - 1])),
                 lambda: m(torch.randn(1, minimum - 1, FEATS), torch.tensor([minimum - 1])),
                 lambda: m.calculate_downsampled_length(torch.tensor([50, minimum - 1])),
                 lambda: m.calculate_downsampled_length(minimum - 1)):
        with pytest.raises(ValueError, match=message):
            call()


# ---------------------------------------------------------------------------
# SpeechEmbedding


# Lengths for inputs of 1000, 999 and 321 frames. "both" convolves by the
# smaller factor of the reduction, then pools by the larger.
@pytest.mark.parametrize("method, time_reduction, frames, lengths", [
    ("lstm", 1, 1000, [1000, 999, 321]),
    ("lstm", 2, 500, [500, 499, 160]),
    ("lstm", 6, 166, [166, 166, 53]),
    ("conv", 1, 996, [996, 995, 317]),
    ("conv", 2, 497, [497, 497, 158]),
    ("conv", 4, 249, [249, 249, 79]),
    ("conv", 6, 166, [166, 166, 53]),
    ("both", 1, 996, [996, 995, 317]),
    ("both", 2, 498, [498, 497, 158]),
    ("both", 4, 248, [248, 248, 79]),
    ("both", 6, 165, [165, 165, 52])])
def test_embedding_reduction_table(method, time_reduction, frames, lengths):
    m = SpeechEmbedding(FEATS, 8, time_reduction=time_reduction, reduction_method=method)
    x, x_len = batch([T, 999, 321])
    out, out_len = m(x, x_len)
    assert out.shape == (3, frames, 8)
    assert out_len[0] == frames
    assert out_len.tolist() == lengths
    assert torch.equal(m.calculate_downsampled_length(x_len), out_len)
    assert m.calculate_downsampled_length(T) == frames


def test_embedding_defaults():
    m = SpeechEmbedding(FEATS, 8)
    assert (m.embedding_dim, m.reduction_method, m.cnn) == (8, "lstm", None)
    assert (m.blstm.stride1, m.blstm.stride2, m.blstm.dropout.p) == (3, 2, 0.0)
    assert m.calculate_downsampled_length(torch.tensor([1000])).tolist() == [166]


@pytest.mark.parametrize("method, prefixes, modules", [
    ("conv", {"cnn"}, ["cnn"]), ("lstm", {"blstm"}, ["blstm"]), ("both", {"cnn", "blstm"}, ["cnn", "blstm"])])
def test_embedding_state_dict_and_unused_stage(method, prefixes, modules):
    m = SpeechEmbedding(FEATS, 8, reduction_method=method)
    assert {k.split(".")[0] for k in m.state_dict()} == prefixes
    assert list(m._modules) == modules
    for stage in {"cnn", "blstm"} - prefixes:
        assert getattr(m, stage) is None
    # Keys survive a strict round trip into a fresh instance and a deep copy.
    fresh = SpeechEmbedding(FEATS, 8, reduction_method=method)
    fresh.load_state_dict(copy.deepcopy(m).state_dict())


def test_embedding_both_splits_reduction_between_stages():
    m = SpeechEmbedding(FEATS, 8, time_reduction=6, reduction_method="both", dropout=0.3)
    assert (m.cnn.time_stride1, m.cnn.time_stride2, m.cnn.kernel_size) == (2, 1, 3)
    assert (m.blstm.stride1, m.blstm.stride2) == (3, 1)
    assert m.blstm.blstm1.input_size == 8 and m.blstm.blstm2.input_size == 8
    assert m.cnn.dropout.p == m.blstm.dropout.p == 0.3
    assert "cnn.conv.0.weight" in m.state_dict() and "blstm.linear_embed.weight" in m.state_dict()


@pytest.mark.parametrize("method, dtype", [("conv", torch.float32), ("lstm", torch.int64), ("both", torch.int64)])
def test_embedding_length_dtype(method, dtype):
    m = SpeechEmbedding(FEATS, 8, time_reduction=2, reduction_method=method)
    out_len = m(torch.randn(2, 100, FEATS), torch.tensor([100.0, 60.0]))[1]
    assert out_len.dtype == dtype


@pytest.mark.parametrize("kwargs, message", [
    (dict(input_dim=0), "All dimension values must be positive"),
    (dict(output_dim=-8), "All dimension values must be positive"),
    (dict(time_reduction=0), "All dimension values must be positive"),
    (dict(time_reduction=0, dropout=1.0, reduction_method="cnn"), "All dimension values must be positive"),
    (dict(dropout=1.0), "Dropout rate must be between 0 and 1"),
    (dict(dropout=-0.1), "Dropout rate must be between 0 and 1"),
    (dict(dropout=math.nan), "Dropout rate must be between 0 and 1"),
    (dict(dropout=1.0, reduction_method="Conv"), "Dropout rate must be between 0 and 1"),
    (dict(reduction_method="Conv"), "reduction_method must be 'conv', 'lstm', or 'both'"),
    (dict(reduction_method="cnn"), "reduction_method must be 'conv', 'lstm', or 'both'"),
    (dict(reduction_method=None), "reduction_method must be 'conv', 'lstm', or 'both'"),
    (dict(output_dim=9), "output_dim must be even when reduction_method is 'lstm' or 'both'"),
    (dict(output_dim=9, reduction_method="both"), "output_dim must be even when reduction_method is 'lstm' or 'both'"),
    (dict(input_dim=4, reduction_method="both"), "input_dim must be at least 5"),
])
def test_embedding_construction_errors(kwargs, message):
    args = dict(input_dim=FEATS, output_dim=8) | kwargs
    with pytest.raises(ValueError, match=f"^{message}$"):
        SpeechEmbedding(**args)


def test_embedding_accepts_odd_width_for_conv_and_zero_dropout():
    m = SpeechEmbedding(FEATS, 9, time_reduction=2, reduction_method="conv", dropout=0.0)
    assert m(*batch([50]))[0].shape == (1, 22, 9)


@pytest.mark.parametrize("method, time_reduction, minimum", [
    ("conv", 2, 7), ("lstm", 6, 6), ("both", 2, 6), ("both", 6, 11), ("both", 1, 5)])
def test_embedding_refuses_lengths_naming_the_overall_minimum(method, time_reduction, minimum):
    m = SpeechEmbedding(FEATS, 8, time_reduction=time_reduction, reduction_method=method)
    assert m(*batch([minimum]))[1].tolist() == [1]
    assert m.calculate_downsampled_length(minimum) == 1
    message = f"^Input lengths must be at least {minimum} frames$"
    for call in (lambda: m(*batch([40, minimum - 1])),
                 lambda: m.calculate_downsampled_length(torch.tensor([minimum - 1])),
                 lambda: m.calculate_downsampled_length(minimum - 1)):
        with pytest.raises(ValueError, match=message):
            call()


@pytest.mark.parametrize("method", ["conv", "lstm", "both"])
def test_embedding_float16_autocast_forward_backward(method):
    m = SpeechEmbedding(20, 8, time_reduction=4, reduction_method=method, dropout=0.1)
    x, x_len = batch([50, 31, 44], feats=20)
    x.requires_grad_(True)
    with torch.autocast("cpu", dtype=torch.float16):
        out, out_len = m(x, x_len)
    assert out.dtype == torch.float16
    assert torch.equal(out_len, m.calculate_downsampled_length(x_len))
    out.float().sum().backward()
    assert x.grad is not None and torch.isfinite(x.grad).all()
    assert all(p.grad is not None for p in m.parameters())


# ---------------------------------------------------------------------------
# self-checks


def test_get_inputs():
    x, x_len = fs.get_inputs(80, 1000, 10)
    assert x.shape == (10, 1000, 80) and x.dtype == torch.get_default_dtype()
    assert x_len.shape == (10,) and x_len.dtype == torch.get_default_dtype()
    assert (x_len == 1000.0).all()


@pytest.mark.parametrize("check, lengths", [
    (fs.test_featstem_lstm, "tensor([500, 500, 500, 500, 500, 500, 500, 500, 500, 500])"),
    (fs.test_featstem_conv, "tensor([497., 497., 497., 497., 497., 497., 497., 497., 497., 497.])"),
])
def test_self_check_prints_summary_and_lengths(check, lengths, capsys):
    assert check() is None
    out = capsys.readouterr().out.splitlines()
    assert out[-1] == lengths
    text = "\n".join(out)
    assert "SpeechEmbedding" in text and "Total params" in text


def test_self_check_both_looks_up_names_at_call_time(monkeypatch, capsys):
    # The full-size "both" check convolves 10 x 1000 frames at 256 channels;
    # one item and a large reduction keep the test quick.
    seen = {}
    real_get_inputs = fs.get_inputs

    def one_item(input_dim, max_length, batch_size):
        seen["args"] = (input_dim, max_length, batch_size)
        return real_get_inputs(input_dim, max_length, 1)

    def fake_summary(model, **kwargs):
        seen["model"], seen["kwargs"] = model, kwargs
        print("SUMMARY")

    monkeypatch.setattr(fs, "get_inputs", one_item)
    monkeypatch.setattr(fs, "summary", fake_summary)
    fs.test_featstem_both(36)
    assert seen["args"] == (80, 1000, 10)
    model = seen["model"]
    assert (model.reduction_method, model.embedding_dim, model.cnn.dropout.p) == ("both", 256, 0.1)
    assert model.training
    assert list(seen["kwargs"]) == ["input_data"] and len(seen["kwargs"]["input_data"]) == 2
    assert capsys.readouterr().out.splitlines() == ["SUMMARY", "tensor([27])"]


def test_self_check_errors_before_printing(capsys):
    with pytest.raises(ValueError, match="All dimension values must be positive"):
        fs.test_featstem_conv(0)
    with pytest.raises(TypeError):
        fs.test_featstem_lstm("2")
    assert capsys.readouterr().out == ""
