import copy

import pytest
import torch
from torch import nn
from torchinfo import summary

from corvane.model import DecoderOnlyTransformer, EncoderDecoderTransformer

V, D, FEATS = 11, 16, 12


@pytest.fixture(autouse=True)
def _seed(one_thread):
    torch.manual_seed(0)


def make_lm(num_layers=2, max_len=32, weight_tying=False, dropout=0.0):
    model = DecoderOnlyTransformer(num_layers=num_layers, d_model=D, num_heads=2, d_ff=32,
                                   dropout=dropout, max_len=max_len, num_classes=V,
                                   weight_tying=weight_tying)
    return model.eval()


def make_asr(reduction_method="conv", enc=2, dec=2, max_len=64, weight_tying=False, dropout=0.0,
             input_dim=FEATS, d_model=D):
    model = EncoderDecoderTransformer(
        input_dim=input_dim, time_reduction=2, reduction_method=reduction_method,
        num_encoder_layers=enc, num_encoder_heads=2, d_ff_encoder=32, num_decoder_layers=dec,
        num_decoder_heads=2, d_ff_decoder=32, d_model=d_model, dropout=dropout, max_len=max_len,
        num_classes=V, weight_tying=weight_tying)
    return model.eval()


def lm_batch(B=3, T=9, lengths=(9, 5, 1)):
    return torch.randint(0, V, (B, T)), torch.tensor(lengths)


def asr_batch(B=3, frames=40, L=7, feat_lengths=(40, 28, 17), target_lengths=(7, 4, 1)):
    return (torch.randn(B, frames, FEATS), torch.randint(0, V, (B, L)),
            torch.tensor(feat_lengths), torch.tensor(target_lengths))


METHODS = ["conv", "lstm", "both"]


# --- results: arity, shapes, attention maps ----------------------------------------

@pytest.mark.parametrize("num_layers", [1, 3])
def test_lm_result_and_attention_map(num_layers):
    model = make_lm(num_layers=num_layers)
    ids, lengths = lm_batch()
    result = model(ids, target_lengths=lengths)
    assert isinstance(result, tuple) and len(result) == 2
    logits, attn = result
    assert logits.shape == (3, 9, V)
    assert list(attn) == [f"layer{i}_dec_self" for i in range(1, num_layers + 1)]
    for w in attn.values():
        assert w.shape == (3, 9, 9)
        torch.testing.assert_close(w.sum(-1), torch.ones(3, 9))
        assert (w.triu(1) == 0).all()  # no weight on future positions
    # positional lengths give the same result
    torch.testing.assert_close(model(ids, lengths)[0], logits)


@pytest.mark.parametrize("method", METHODS)
def test_asr_result_attention_map_and_ctc_inputs(method):
    model = make_asr(method, enc=2, dec=3)
    feats, targets, feat_lengths, target_lengths = asr_batch()
    result = model(feats, targets, feat_lengths, target_lengths)
    assert isinstance(result, tuple) and len(result) == 3
    logits, attn, ctc = result
    assert logits.shape == (3, 7, V)

    enc_len = model.source_embedding.calculate_downsampled_length(feat_lengths)
    T = ctc["log_probs"].shape[0]
    assert list(attn) == ["layer1_enc_self", "layer2_enc_self",
                          "layer1_dec_self", "layer1_dec_cross",
                          "layer2_dec_self", "layer2_dec_cross",
                          "layer3_dec_self", "layer3_dec_cross"]
    shapes = {"enc_self": (3, T, T), "dec_self": (3, 7, 7), "dec_cross": (3, 7, T)}
    for name, w in attn.items():
        assert w.shape == shapes[name.split("_", 1)[1]], name
        torch.testing.assert_close(w.sum(-1), torch.ones(w.shape[:2]))

    # CTC inputs: time first, normalised log-probabilities, the encoder's lengths
    log_probs, lengths = ctc["log_probs"], ctc["lengths"]
    assert log_probs.shape == (T, 3, V) and log_probs.dtype == torch.float32
    torch.testing.assert_close(log_probs.exp().sum(-1), torch.ones(T, 3))
    assert lengths.dtype == torch.int64 and lengths.tolist() == enc_len.tolist()
    assert lengths.max().item() == T


def test_asr_encode_four_items_reused_by_forward():
    model = make_asr()
    feats, targets, feat_lengths, target_lengths = asr_batch()
    result = model.encode(feats, feat_lengths)
    assert isinstance(result, tuple) and len(result) == 4
    enc_out, pad_mask, enc_attn, ctc = result
    lengths = ctc["lengths"]
    assert enc_out.shape == (3, lengths.max().item(), D)
    assert pad_mask.dtype == torch.bool
    assert pad_mask.tolist() == [[t >= n for t in range(enc_out.shape[1])] for n in lengths.tolist()]
    assert list(enc_attn) == ["layer1_enc_self", "layer2_enc_self"]
    # cross-attention never looks at padded frames
    attn = model(feats, targets, feat_lengths, target_lengths)[1]
    assert (attn["layer2_dec_cross"].masked_select(pad_mask[:, None, :]) == 0).all()


# --- masking -----------------------------------------------------------------------

def lm_logits(model, ids, lengths):
    return model(ids, lengths)[0]


def asr_logits(model, ids, lengths):
    feats = torch.randn(ids.size(0), 40, FEATS, generator=torch.Generator().manual_seed(1))
    return model(feats, ids, torch.full((ids.size(0),), 40), lengths)[0]


@pytest.mark.parametrize("make, run", [(make_lm, lm_logits), (make_asr, asr_logits)], ids=["lm", "asr"])
@pytest.mark.parametrize("j", [0, 3, 6])
def test_later_token_does_not_change_earlier_logits(make, run, j):
    model = make()
    ids = torch.randint(0, V, (2, 7))
    lengths = torch.tensor([7, 7])
    changed = ids.clone()
    changed[:, j] = (ids[:, j] + 1) % V
    before, after = run(model, ids, lengths), run(model, changed, lengths)
    torch.testing.assert_close(after[:, :j], before[:, :j])
    assert not torch.allclose(after[:, j:], before[:, j:])


def test_lm_padding_content_is_ignored():
    model = make_lm()
    ids, lengths = lm_batch(lengths=(9, 5, 1))
    other = ids.clone()
    pad = torch.arange(9)[None, :] >= lengths[:, None]
    other[pad] = (ids[pad] + 3) % V
    a, b = model(ids, lengths)[0], model(other, lengths)[0]
    valid = ~pad
    torch.testing.assert_close(a[valid], b[valid])
    # no query, padded ones included, puts weight on a padded key
    for w in model(ids, lengths)[1].values():
        assert (w.masked_select(pad[:, None, :]) == 0).all()


@pytest.mark.parametrize("method", METHODS)
def test_asr_padding_content_is_ignored(method):
    model = make_asr(method)
    feats, targets, feat_lengths, target_lengths = asr_batch()
    frame_pad = torch.arange(feats.size(1))[None, :] >= feat_lengths[:, None]
    tok_pad = torch.arange(targets.size(1))[None, :] >= target_lengths[:, None]
    feats2, targets2 = feats.clone(), targets.clone()
    feats2[frame_pad] = torch.randn(int(frame_pad.sum()), FEATS) * 5
    targets2[tok_pad] = (targets[tok_pad] + 2) % V

    logits, attn, ctc = model(feats, targets, feat_lengths, target_lengths)
    logits2, _, ctc2 = model(feats2, targets2, feat_lengths, target_lengths)
    torch.testing.assert_close(logits[~tok_pad], logits2[~tok_pad])
    assert (attn["layer1_dec_self"].masked_select(tok_pad[:, None, :]) == 0).all()
    for b, n in enumerate(ctc["lengths"].tolist()):
        torch.testing.assert_close(ctc["log_probs"][:n, b], ctc2["log_probs"][:n, b])


@pytest.mark.parametrize("train", [False, True])
def test_zero_lengths_give_finite_outputs(train):
    lm = make_lm().train(train)
    logits, attn = lm(torch.zeros(4, 32, dtype=torch.long), torch.zeros(4, dtype=torch.long))
    assert logits.isfinite().all() and all(w.isfinite().all() for w in attn.values())

    asr = make_asr().train(train)
    feats, targets, feat_lengths, _ = asr_batch()
    logits, attn, ctc = asr(feats, targets, feat_lengths, torch.zeros(3, dtype=torch.long))
    assert logits.isfinite().all() and ctc["log_probs"].isfinite().all()
    assert all(w.isfinite().all() for w in attn.values())


# --- score ---------------------------------------------------------------------------

def test_lm_score_is_last_position_logits():
    model = make_lm()
    ids = torch.randint(0, V, (4, 6))
    scores = model.score(ids)
    assert scores.shape == (4, V)
    torch.testing.assert_close(scores, model(ids, torch.full((4,), 6))[0][:, -1])


def test_asr_score_is_last_position_logits():
    model = make_asr()
    feats, targets, feat_lengths, _ = asr_batch()
    enc_out, pad_mask, _, _ = model.encode(feats, feat_lengths)
    full = model(feats, targets, feat_lengths, torch.full((3,), 7))[0]
    torch.testing.assert_close(model.score(targets, enc_out, pad_mask), full[:, -1])


@pytest.mark.parametrize("k", [1, 3])
def test_asr_score_pairs_beam_rows_with_encoder_rows(k):
    model = make_asr()
    feats, _, feat_lengths, _ = asr_batch()
    enc_out, pad_mask, _, _ = model.encode(feats, feat_lengths)
    x = torch.randint(0, V, (3 * k, 5))
    scores = model.score(x, enc_out, pad_mask)
    assert scores.shape == (3 * k, V)
    for r in range(3 * k):
        u = r // k
        alone = model.score(x[r:r + 1], enc_out[u:u + 1], pad_mask[u:u + 1])
        torch.testing.assert_close(scores[r:r + 1], alone)
    # each utterance's beams really see different encoder rows
    if k > 1:
        swapped = model.score(x, enc_out.flip(0), pad_mask.flip(0))
        assert not torch.allclose(swapped, scores)


def test_asr_score_refuses_rows_not_a_multiple_of_the_batch():
    model = make_asr()
    enc_out, pad_mask, _, _ = model.encode(*asr_batch()[::2])
    with pytest.raises(ValueError, match="x has 4 rows.*3 rows of encoder_output"):
        model.score(torch.zeros(4, 2, dtype=torch.long), enc_out, pad_mask)


# --- replaceable stacks, shared dropout, tying -----------------------------------------

def count_calls(layers):
    calls = [0] * len(layers)
    for i, layer in enumerate(layers):
        layer.register_forward_hook(lambda *_, i=i: calls.__setitem__(i, calls[i] + 1))
    return calls


@pytest.mark.parametrize("stack", ["enc_layers", "dec_layers"])
def test_asr_runs_the_current_stacks(stack):
    model = make_asr(enc=3, dec=3)
    batch = asr_batch()
    full_logits, full_attn, _ = model(*batch)
    layers = list(getattr(model, stack))
    calls = count_calls(layers)

    setattr(model, stack, nn.ModuleList([layers[2], layers[0]]))
    logits, attn, _ = model(*batch)
    assert calls == [1, 0, 1]
    assert not torch.allclose(logits, full_logits)
    kind = "enc" if stack == "enc_layers" else "dec"
    assert sum(1 for n in attn if n.endswith(f"{kind}_self")) == 2
    assert not any(k.startswith(f"{stack}.2.") for k in model.state_dict())

    setattr(model, stack, nn.ModuleList(layers))
    torch.testing.assert_close(model(*batch)[0], full_logits)
    assert list(model(*batch)[1]) == list(full_attn)


def test_asr_stack_sizes_and_dropout_module():
    model = make_asr(enc=3, dec=2, dropout=0.2)
    assert (model.num_sourcestack, model.num_targetstack) == (3, 2)
    assert isinstance(model.enc_layers, nn.ModuleList) and isinstance(model.dec_layers, nn.ModuleList)
    assert isinstance(model.dropout, nn.Dropout) and model.dropout.p == 0.2
    assert model.num_classes == V and model.max_len == 64


def test_shared_dropout_rate_reaches_encoder_and_decoder():
    model = make_asr(dropout=0.0).train()
    feats, targets, feat_lengths, _ = asr_batch()

    def encoder_then_decoder():
        enc_out, mask, _, ctc = model.encode(feats, feat_lengths)
        return ctc["log_probs"], model.score(targets, enc_out, mask), model.score(targets, enc_out, mask)

    ctc1, dec1, dec1_again = encoder_then_decoder()
    ctc2, _, _ = encoder_then_decoder()
    torch.testing.assert_close(ctc1, ctc2)
    torch.testing.assert_close(dec1, dec1_again)
    model.dropout.p = 0.5
    ctc1, dec1, dec1_again = encoder_then_decoder()
    ctc2, _, _ = encoder_then_decoder()
    assert not torch.allclose(ctc1, ctc2)
    assert not torch.allclose(dec1, dec1_again)


def test_lm_runs_the_current_stack():
    model = make_lm(num_layers=2)
    ids, lengths = lm_batch()
    calls = count_calls(model.dec_layers)
    model.dec_layers = nn.ModuleList([model.dec_layers[1]])
    assert list(model(ids, lengths)[1]) == ["layer1_dec_self"]
    assert calls == [0, 1]


@pytest.mark.parametrize("make", [make_lm, make_asr], ids=["lm", "asr"])
def test_weight_tying_shares_one_tensor(make):
    tied, untied = make(weight_tying=True), make(weight_tying=False)
    assert tied.final_linear.weight is tied.target_embedding.weight
    assert untied.final_linear.weight is not untied.target_embedding.weight
    n = V * D
    assert sum(p.numel() for p in untied.parameters()) - sum(p.numel() for p in tied.parameters()) == n
    # a strict reload keeps the two names on one tensor
    clone = make(weight_tying=True)
    clone.load_state_dict(tied.state_dict())
    assert clone.final_linear.weight is clone.target_embedding.weight
    torch.testing.assert_close(clone.target_embedding.weight, tied.target_embedding.weight)


@pytest.mark.parametrize("make, batch", [(make_lm, lm_batch), (make_asr, asr_batch)], ids=["lm", "asr"])
def test_state_dict_round_trip_and_deepcopy(make, batch):
    model = make()
    args = batch()
    clone = make()
    clone.load_state_dict(model.state_dict())
    torch.testing.assert_close(clone(*args)[0], model(*args)[0])
    torch.testing.assert_close(copy.deepcopy(model)(*args)[0], model(*args)[0])


# --- construction ------------------------------------------------------------------------

LM_ARGS = dict(num_layers=1, d_model=8, num_heads=2, d_ff=16, dropout=0.1, max_len=10, num_classes=5)
ASR_ARGS = dict(input_dim=12, time_reduction=2, reduction_method="conv", num_encoder_layers=1,
                num_encoder_heads=2, d_ff_encoder=16, num_decoder_layers=1, num_decoder_heads=2,
                d_ff_decoder=16, d_model=8, dropout=0.1, max_len=50, num_classes=5)


def test_positional_construction_matches_keywords():
    lm = DecoderOnlyTransformer(*LM_ARGS.values(), True)
    assert lm.max_len == 10 and lm.final_linear.weight is lm.target_embedding.weight
    asr = EncoderDecoderTransformer(*ASR_ARGS.values(), True)
    assert asr.num_classes == 5 and asr.final_linear.weight is asr.target_embedding.weight
    assert len(asr.enc_layers) == 1 and asr.source_embedding.reduction_method == "conv"


@pytest.mark.parametrize(
    "cls, base, change, message",
    [
        (DecoderOnlyTransformer, LM_ARGS, {"num_layers": 0}, "num_layers must be a positive integer"),
        (DecoderOnlyTransformer, LM_ARGS, {"max_len": 2.5}, "max_len must be a positive integer"),
        (DecoderOnlyTransformer, LM_ARGS, {"num_heads": 3}, r"d_model \(8\) must be divisible by num_heads"),
        (DecoderOnlyTransformer, LM_ARGS, {"dropout": 1.0}, "dropout must be a number in"),
        (EncoderDecoderTransformer, ASR_ARGS, {"num_classes": -1}, "num_classes must be a positive integer"),
        (EncoderDecoderTransformer, ASR_ARGS, {"num_decoder_heads": 3},
         "must be divisible by num_decoder_heads"),
        (EncoderDecoderTransformer, ASR_ARGS, {"reduction_method": "pool"}, "reduction_method must be"),
    ],
)
def test_bad_constructor_arguments_are_refused(cls, base, change, message):
    with pytest.raises(ValueError, match=message):
        cls(**{**base, **change})


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda lm, asr: lm(torch.zeros(3, dtype=torch.long), torch.zeros(3)), "padded_targets must be a 2-D"),
        (lambda lm, asr: lm(torch.zeros(2, 3, dtype=torch.long), torch.zeros(3)), "target_lengths must be a 1-D"),
        (lambda lm, asr: lm(torch.zeros(1, 11, dtype=torch.long), torch.ones(1)), "exceeds the maximum length"),
        (lambda lm, asr: asr.encode(torch.zeros(2, 30), torch.ones(2)), "padded_sources must be a 3-D"),
        (lambda lm, asr: asr(torch.zeros(2, 30, 12), torch.zeros(3, 4, dtype=torch.long),
                             torch.full((2,), 30), torch.ones(3)), "as many rows as padded_sources"),
    ],
)
def test_bad_inputs_are_refused(call, message):
    lm = DecoderOnlyTransformer(**LM_ARGS)
    asr = EncoderDecoderTransformer(**ASR_ARGS)
    with pytest.raises(ValueError, match=message):
        call(lm, asr)


# --- summary dummies -------------------------------------------------------------------------

def test_lm_accepts_the_summary_dummy_inputs():
    model = make_lm(max_len=24)
    text = str(summary(model, input_size=[(8, 24), (8,)], dtypes=[torch.int64, torch.int64], verbose=0))
    assert "DecoderOnlyTransformer" in text and "[8, 24, 11]" in text


@pytest.mark.parametrize("method", METHODS)
def test_asr_accepts_the_summary_dummy_inputs(method):
    model = make_asr(method, enc=1, dec=1, max_len=1000, input_dim=80, d_model=8)
    data = [torch.randn(8, 1000, 80), torch.randint(0, V, (8, 100)),
            torch.randint(500, 1000, (8,)), torch.randint(50, 100, (8,))]
    text = str(summary(model, input_data=data,
                       dtypes=[torch.float32, torch.int64, torch.int64, torch.int64], verbose=0))
    assert "EncoderDecoderTransformer" in text and "[8, 100, 11]" in text


def test_asr_forward_under_float16_autocast():
    model = make_asr("both").train()
    with torch.autocast("cpu", dtype=torch.float16):
        logits, _, ctc = model(*asr_batch())
    assert logits.isfinite().all()
    assert ctc["log_probs"].dtype == torch.float32


# --- training --------------------------------------------------------------------------------

def shifted_golden(B, T, lengths):
    """sos (1) + tokens and tokens, padded with 0 (the ignore index and CTC blank)."""
    lengths = torch.tensor(lengths)
    pad = torch.arange(T)[None] >= lengths[:, None]
    golden = torch.randint(2, V, (B, T)).masked_fill(pad, 0)
    shifted = torch.cat([torch.ones(B, 1, dtype=torch.long), golden[:, :-1]], 1).masked_fill(pad, 0)
    return shifted, golden, lengths


def train_steps(model, loss_fn, steps):
    opt = torch.optim.Adam(model.parameters(), lr=1e-2)
    model.train()
    losses = []
    for _ in range(steps):
        opt.zero_grad()
        loss = loss_fn()
        loss.backward()
        opt.step()
        losses.append(loss.item())
    return losses


@pytest.mark.parametrize("weight_tying", [False, True])
def test_lm_memorises_a_small_batch(weight_tying):
    model = make_lm(weight_tying=weight_tying, dropout=0.1)
    shifted, golden, lengths = shifted_golden(4, 8, [8, 8, 6, 4])
    ce = nn.CrossEntropyLoss(ignore_index=0)
    losses = train_steps(model, lambda: ce(model(shifted, target_lengths=lengths)[0].reshape(-1, V),
                                           golden.reshape(-1)), 60)
    assert losses[-1] < 0.3 * losses[0]


def test_asr_memorises_a_small_batch_with_ctc():
    model = make_asr("conv", dropout=0.1)
    feats, _, feat_lengths, _ = asr_batch()
    shifted, golden, target_lengths = shifted_golden(3, 7, [7, 4, 2])
    ce = nn.CrossEntropyLoss(ignore_index=0)
    ctc_loss = nn.CTCLoss(blank=0, zero_infinity=True)

    def loss():
        logits, _, ctc = model(feats, shifted, feat_lengths, target_lengths)
        return (ce(logits.reshape(-1, V), golden.reshape(-1))
                + 0.3 * ctc_loss(ctc["log_probs"], golden, ctc["lengths"], target_lengths))

    losses = train_steps(model, loss, 60)
    assert losses[-1] < 0.3 * losses[0]


@pytest.mark.parametrize("method", ["lstm", "conv", "both"])
def test_front_end_runs_in_float32_under_cpu_float16_autocast(method):
    model = EncoderDecoderTransformer(20, 2, method, 1, 2, 16, 1, 2, 16, 8, 0.0, 200, 24)
    seen = []
    model.source_embedding.register_forward_hook(lambda m, i, out: seen.append(out[0].dtype))
    x, xl = torch.randn(2, 30, 20), torch.tensor([30, 21])
    y, yl = torch.randint(4, 10, (2, 5)), torch.tensor([5, 3])
    with torch.autocast(device_type="cpu", dtype=torch.float16):
        logits, _, ctc = model(x, y, xl, yl)
    (logits.float().mean() + ctc["log_probs"].mean()).backward()
    assert seen == [torch.float32]
    assert all(p.grad is not None for p in model.source_embedding.parameters())
    assert torch.isfinite(logits.float()).all()
