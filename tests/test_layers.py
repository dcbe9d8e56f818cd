import copy
import io
import pickle

import pytest
import torch
from torch import nn

from corvane.model.blockparts import CrossAttentionLayer, FeedForwardLayer, SelfAttentionLayer
from corvane.model.masks import CausalMask, PadMask
from corvane.model.sourcestack import SelfAttentionEncoderLayer
from corvane.model.targetstack import CrossAttentionDecoderLayer, SelfAttentionDecoderLayer

D, H, FF = 16, 4, 32
MHA_KEYS = ["mha.in_proj_weight", "mha.in_proj_bias", "mha.out_proj.weight", "mha.out_proj.bias"]
ATTN_KEYS = MHA_KEYS + ["norm.weight", "norm.bias"]
FFN_KEYS = ["ffn.0.weight", "ffn.0.bias", "ffn.3.weight", "ffn.3.bias", "norm.weight", "norm.bias"]


def prefixed(prefix, keys):
    return [prefix + k for k in keys]


@pytest.fixture(autouse=True)
def _seed():
    torch.manual_seed(0)


# --- structure -----------------------------------------------------------------

@pytest.mark.parametrize(
    "make, keys",
    [
        (lambda: SelfAttentionLayer(D, H), ATTN_KEYS),
        (lambda: CrossAttentionLayer(D, H), ATTN_KEYS),
        (lambda: FeedForwardLayer(D, FF), FFN_KEYS),
        (lambda: SelfAttentionEncoderLayer(D, H, FF), prefixed("self_attn.", ATTN_KEYS) + prefixed("ffn.", FFN_KEYS)),
        (lambda: SelfAttentionDecoderLayer(D, H, FF), prefixed("self_attn.", ATTN_KEYS) + prefixed("ffn.", FFN_KEYS)),
        (
            lambda: CrossAttentionDecoderLayer(D, H, FF),
            prefixed("self_attn.", ATTN_KEYS) + prefixed("cross_attn.", ATTN_KEYS) + prefixed("ffn.", FFN_KEYS),
        ),
    ],
)
def test_state_dict_keys_and_module_behaviour(make, keys):
    layer = make()
    assert isinstance(layer, nn.Module)
    assert list(layer.state_dict()) == keys
    assert [n for n, _ in layer.named_parameters()] == keys
    # a real module: deep copy, pickling and strict loading round-trip
    clone = copy.deepcopy(layer)
    clone.load_state_dict(layer.state_dict())
    buf = io.BytesIO()
    torch.save(layer, buf)
    buf.seek(0)
    loaded = torch.load(buf, weights_only=False)
    assert type(loaded) is type(layer)
    assert pickle.loads(pickle.dumps(layer)).__class__ is type(layer)


def test_attention_block_parameter_shapes():
    mha = SelfAttentionLayer(D, H).mha
    assert mha.in_proj_weight.shape == (3 * D, D) and mha.batch_first
    assert FeedForwardLayer(D, FF).ffn[0].weight.shape == (FF, D)
    assert isinstance(FeedForwardLayer(D, FF).ffn[1], nn.GELU)


def dropout_rates(layer):
    rates = [m.p for m in layer.modules() if isinstance(m, nn.Dropout)]
    rates += [m.dropout for m in layer.modules() if isinstance(m, nn.MultiheadAttention)]
    return rates


@pytest.mark.parametrize(
    "make, default",
    [
        (lambda **kw: SelfAttentionLayer(D, H, **kw), 0.0),
        (lambda **kw: CrossAttentionLayer(D, H, **kw), 0.0),
        (lambda **kw: FeedForwardLayer(D, FF, **kw), 0.0),
        (lambda **kw: SelfAttentionEncoderLayer(D, H, FF, **kw), 0.1),
        (lambda **kw: SelfAttentionDecoderLayer(D, H, FF, **kw), 0.1),
        (lambda **kw: CrossAttentionDecoderLayer(D, H, FF, **kw), 0.1),
    ],
)
def test_one_dropout_rate_everywhere(make, default):
    assert set(dropout_rates(make())) == {default}
    assert set(dropout_rates(make(dropout=0.3))) == {0.3}


def test_keyword_construction_and_argument_errors():
    layer = CrossAttentionDecoderLayer(d_model=D, num_heads=H, d_ff=FF, dropout=0.2)
    assert set(dropout_rates(layer)) == {0.2}
    with pytest.raises(TypeError):
        SelfAttentionLayer(D)
    with pytest.raises(TypeError):
        FeedForwardLayer(D, FF, bogus=1)
    with pytest.raises(AssertionError):  # the attention module refuses widths the heads do not divide
        SelfAttentionEncoderLayer(10, 3, FF)


# --- outside oracle: PyTorch's own Pre-LN layers ---------------------------------------

def encoder_to_torch_keys(sd):
    mapping = {"self_attn.mha.": "self_attn.", "self_attn.norm.": "norm1.", "ffn.ffn.0.": "linear1.",
               "ffn.ffn.3.": "linear2.", "ffn.norm.": "norm2."}
    return remap(sd, mapping)


def decoder_to_torch_keys(sd):
    mapping = {"self_attn.mha.": "self_attn.", "self_attn.norm.": "norm1.", "cross_attn.mha.": "multihead_attn.",
               "cross_attn.norm.": "norm2.", "ffn.ffn.0.": "linear1.", "ffn.ffn.3.": "linear2.", "ffn.norm.": "norm3."}
    return remap(sd, mapping)


def remap(sd, mapping):
    out = {}
    for k, v in sd.items():
        for src, dst in mapping.items():
            if k.startswith(src):
                out[dst + k[len(src):]] = v
                break
        else:
            raise KeyError(k)
    return out


def lengths_and_masks(B, T):
    lengths = torch.randint(1, T + 1, (B,))
    lengths[0] = T
    x = torch.randn(B, T, D)
    return x, PadMask(x, lengths)


@pytest.mark.parametrize("masked", [False, True])
def test_encoder_layer_matches_torch(masked):
    ours = SelfAttentionEncoderLayer(D, H, FF, dropout=0.0)
    ref = nn.TransformerEncoderLayer(D, H, FF, dropout=0.0, activation="gelu", batch_first=True, norm_first=True)
    ref.load_state_dict(encoder_to_torch_keys(ours.state_dict()))
    ours.train(), ref.train()
    x, pad = lengths_and_masks(3, 7)
    pad = pad if masked else None
    out, weights = ours(x, key_padding_mask=pad)
    expected = ref(x, src_key_padding_mask=pad)
    assert torch.allclose(out, expected, atol=1e-5)
    assert weights.shape == (3, 7, 7)


@pytest.mark.parametrize("masked", [False, True])
def test_cross_decoder_layer_matches_torch(masked):
    ours = CrossAttentionDecoderLayer(D, H, FF, dropout=0.0)
    ref = nn.TransformerDecoderLayer(D, H, FF, dropout=0.0, activation="gelu", batch_first=True, norm_first=True)
    ref.load_state_dict(decoder_to_torch_keys(ours.state_dict()))
    ours.train(), ref.train()
    x, dec_pad = lengths_and_masks(3, 6)
    enc, enc_pad = lengths_and_masks(3, 9)
    causal = CausalMask(x)
    kw = dict(dec_key_padding_mask=dec_pad, enc_key_padding_mask=enc_pad) if masked else {}
    out, sw, cw = ours(x, enc, attn_mask=causal, **kw)
    expected = ref(x, enc, tgt_mask=causal, tgt_key_padding_mask=kw.get("dec_key_padding_mask"),
                   memory_key_padding_mask=kw.get("enc_key_padding_mask"))
    assert torch.allclose(out, expected, atol=1e-5)
    assert sw.shape == (3, 6, 6) and cw.shape == (3, 6, 9)


def test_self_decoder_layer_matches_torch_encoder_with_causal_mask():
    ours = SelfAttentionDecoderLayer(D, H, FF, dropout=0.0)
    ref = nn.TransformerEncoderLayer(D, H, FF, dropout=0.0, activation="gelu", batch_first=True, norm_first=True)
    ref.load_state_dict(encoder_to_torch_keys(ours.state_dict()))
    x, pad = lengths_and_masks(2, 5)
    causal = CausalMask(x)
    out, w = ours(x, key_padding_mask=pad, attn_mask=causal)
    assert torch.allclose(out, ref(x, src_mask=causal, src_key_padding_mask=pad), atol=1e-5)
    assert torch.all(w.triu(1) == 0)


# --- masks reach the right attention ------------------------------------------------------

def test_block_masks_zero_weights_and_rows_sum_to_one():
    block = SelfAttentionLayer(D, H).eval()
    x, pad = lengths_and_masks(4, 6)
    _, w = block(x)
    assert torch.allclose(w.sum(-1), torch.ones(4, 6))
    _, w = block(x, key_padding_mask=pad)
    assert torch.all(w.masked_select(pad.unsqueeze(1).expand_as(w)) == 0)
    _, w = block(x, attn_mask=CausalMask(x))
    assert torch.all(w.triu(1) == 0)


def test_cross_attention_sees_only_encoder_mask_and_not_causal():
    layer = CrossAttentionDecoderLayer(D, H, FF).eval()
    x, dec_pad = lengths_and_masks(3, 5)
    enc, enc_pad = lengths_and_masks(3, 8)
    _, sw, cw = layer(x, enc, dec_pad, enc_pad, CausalMask(x))  # masks by position
    assert torch.all(sw.masked_select(dec_pad.unsqueeze(1).expand_as(sw)) == 0)
    assert torch.all(sw.triu(1) == 0)
    open_enc = ~enc_pad.unsqueeze(1).expand_as(cw)
    assert torch.all(cw[open_enc] > 0)
    assert torch.all(cw[~open_enc] == 0)


def test_cross_block_uses_y_unnormalised_and_leaves_inputs():
    block = CrossAttentionLayer(D, H).eval()
    x, y = torch.randn(2, 3, D), torch.randn(2, 4, D)
    xc, yc = x.clone(), y.clone()
    out, w = block(x, y)
    expected, ew = block.mha(block.norm(x), y, y, need_weights=True)
    assert torch.allclose(out, x + expected, atol=1e-6) and torch.allclose(w, ew)
    assert torch.equal(x, xc) and torch.equal(y, yc)


def test_feed_forward_returns_tensor_and_single_step_weights_are_one():
    out = FeedForwardLayer(D, FF)(torch.randn(2, 3, D))
    assert isinstance(out, torch.Tensor) and out.shape == (2, 3, D)
    _, w = SelfAttentionLayer(D, H).eval()(torch.randn(2, 1, D))
    assert torch.equal(w, torch.ones(2, 1, 1))


def test_decoder_only_layer_equals_encoder_layer_without_causal_mask():
    enc = SelfAttentionEncoderLayer(D, H, FF).eval()
    dec = SelfAttentionDecoderLayer(D, H, FF).eval()
    dec.load_state_dict(enc.state_dict())
    x, pad = lengths_and_masks(2, 4)
    a, b = enc(x, key_padding_mask=pad), dec(x, key_padding_mask=pad)
    assert torch.allclose(a[0], b[0]) and torch.allclose(a[1], b[1])


def test_weights_are_the_blocks_tensors_and_hooks_run():
    layer = SelfAttentionEncoderLayer(D, H, FF)
    seen = {}
    layer.self_attn.register_forward_hook(lambda m, i, o: seen.setdefault("attn", o))
    layer.ffn.register_forward_hook(lambda m, i, o: seen.setdefault("ffn", o))
    out, w = layer(torch.randn(2, 3, D))
    assert w is seen["attn"][1] and out is seen["ffn"]


def test_training_dropout_is_applied():
    block = FeedForwardLayer(D, FF, dropout=0.5).train()
    x = torch.randn(4, 8, D)
    assert not torch.allclose(block(x), block(x))
    block.eval()
    assert torch.equal(block(x), block(x))


def only_residual_dropout(block):
    # Inner dropouts off, so any exact zero in out - x comes from the residual branch's own dropout.
    for m in block.modules():
        if isinstance(m, nn.MultiheadAttention):
            m.dropout = 0.0
    if isinstance(block, FeedForwardLayer):
        block.ffn[2].p = 0.0
    block.dropout.p = 0.5
    return block


@pytest.mark.parametrize(
    "make, call",
    [
        (lambda: SelfAttentionLayer(D, H), lambda b, x, y: b(x)[0]),
        (lambda: CrossAttentionLayer(D, H), lambda b, x, y: b(x, y)[0]),
        (lambda: FeedForwardLayer(D, FF), lambda b, x, y: b(x)),
    ],
    ids=["self", "cross", "ffn"],
)
def test_dropout_acts_on_the_residual_branch(make, call):
    block = only_residual_dropout(make()).train()
    x, y = torch.randn(4, 16, D), torch.randn(4, 12, D)
    branch = call(block, x, y) - x
    dropped = (branch == 0).float().mean().item()
    assert 0.4 < dropped < 0.6
    block.eval()
    assert (call(block, x, y) - x != 0).all()


# --- autograd and mixed precision ---------------------------------------------------------

def all_layers():
    return [SelfAttentionEncoderLayer(D, H, FF), SelfAttentionDecoderLayer(D, H, FF), CrossAttentionDecoderLayer(D, H, FF)]


def run(layer, x, enc):
    if isinstance(layer, CrossAttentionDecoderLayer):
        return layer(x, enc, attn_mask=CausalMask(x))[0]
    return layer(x)[0]


@pytest.mark.parametrize("layer", all_layers(), ids=lambda l: type(l).__name__)
def test_gradients_reach_every_parameter(layer):
    x = torch.randn(2, 5, D, requires_grad=True)
    enc = torch.randn(2, 6, D, requires_grad=True)
    run(layer, x, enc).pow(2).sum().backward()
    assert x.grad is not None
    for name, p in layer.named_parameters():
        assert p.grad is not None and torch.any(p.grad != 0), name


@pytest.mark.parametrize("layer", all_layers(), ids=lambda l: type(l).__name__)
def test_float16_autocast_on_cpu(layer):
    x = torch.randn(2, 5, D)
    enc = torch.randn(2, 6, D)
    with torch.autocast("cpu", dtype=torch.float16):
        out = run(layer, x, enc)
    out.float().sum().backward()
    assert torch.isfinite(out).all()
    assert all(p.grad is not None for p in layer.parameters())


def test_torchinfo_summary_and_dtype_moves():
    from torchinfo import summary

    layer = CrossAttentionDecoderLayer(D, H, FF)
    stats = summary(layer, input_data=[torch.randn(2, 5, D), torch.randn(2, 7, D)], verbose=0)
    assert stats.total_params == sum(p.numel() for p in layer.parameters())
    assert "SelfAttentionLayer" in str(stats) and "FeedForwardLayer" in str(stats)

    layer = layer.to(torch.float64)
    out, _, _ = layer(torch.randn(2, 5, D, dtype=torch.float64), torch.randn(2, 7, D, dtype=torch.float64))
    assert out.dtype == torch.float64


def test_subclass_can_override_forward_and_reach_the_base():
    class Scaled(SelfAttentionEncoderLayer):
        def forward(self, x, key_padding_mask=None):
            out, w = super().forward(x, key_padding_mask)
            return out * 2, w

    layer = Scaled(D, H, FF).eval()
    x = torch.randn(1, 3, D)
    base = SelfAttentionEncoderLayer.forward(layer, x)[0]
    assert torch.allclose(layer(x)[0], base * 2)
