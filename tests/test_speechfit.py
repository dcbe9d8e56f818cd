"""ASRTrainer: construction, training epoch, recognition (with LM fusion), scoring,
evaluation and the epoch loop, on tiny synthetic features and a tiny model."""

import copy
import json
import math
import os

import numpy as np
import pytest
import torch
import yaml
from torch.utils.data import DataLoader

from corvane.data.tokenizer import VellTokenizer
from corvane.decoding.tokensearch import SequenceGenerator
from corvane.model import DecoderOnlyTransformer, EncoderDecoderTransformer
from corvane.trainers import fitcore, speechfit
from corvane.trainers.fitcore import BaseTrainer
from corvane.trainers.speechfit import ASRTrainer, ProgressiveTrainer
from corvane.trainers.textfit import LMTrainer
from examples.speech_data import SpeechDataset
from interrupts import interrupt_first_call

NUM_FEATS = 8
TEXTS = ["ab", "c", "abcab", "cc a", "b a", "ca"]
# ids: pad 0, sos 1, eos 2, unk 3, then the characters in order
A, B, EOS = 4, 5, 2

pytestmark = pytest.mark.usefixtures("one_thread")




@pytest.fixture
def tok():
    return VellTokenizer("abc ")


def tiny_model(tok, seed=0):
    torch.manual_seed(seed)
    return EncoderDecoderTransformer(
        input_dim=NUM_FEATS, time_reduction=2, reduction_method="conv", num_encoder_layers=1,
        num_encoder_heads=2, d_ff_encoder=32, num_decoder_layers=2, num_decoder_heads=2,
        d_ff_decoder=32, d_model=16, dropout=0.0, max_len=600, num_classes=tok.num_classes)


def speech_loader(tok, n, batch_size=2, targets=True, partition="train", seed=1):
    g = torch.Generator().manual_seed(seed)
    feats = [torch.randn(24 + (i % 3) * 4, NUM_FEATS, generator=g) for i in range(n)]
    texts = [TEXTS[i % len(TEXTS)] for i in range(n)] if targets else None
    ds = SpeechDataset(feats, texts, tok, partition)
    return DataLoader(ds, batch_size=batch_size, collate_fn=ds.collate_fn)


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("WANDB_DIR", str(tmp_path))
    (tmp_path / "config.yaml").write_text("loss: {}\n")
    return tmp_path


def make_config(loss=None, steps=1):
    return {"training": {"gradient_accumulation_steps": steps, "use_wandb": False},
            "loss": {} if loss is None else loss,
            "data": {"batch_size": 2, "num_feats": NUM_FEATS}}


@pytest.fixture
def make_trainer(workdir, tok):
    def make(loss=None, steps=1, optimizer=True, model=None, cls=ASRTrainer):
        model = tiny_model(tok) if model is None else model
        trainer = cls(model, tok, make_config(loss, steps), "run", "config.yaml", "cpu")
        if optimizer:
            if optimizer in ("sgd", "fused sgd"):  # plain steps show the gradient's scale, which Adam hides
                trainer.optimizer = torch.optim.SGD(trainer.model.parameters(), lr=1.0,
                                                    fused=optimizer == "fused sgd")
            else:
                trainer.optimizer = torch.optim.Adam(trainer.model.parameters(), lr=1e-3)
            trainer.scheduler = torch.optim.lr_scheduler.StepLR(trainer.optimizer, 1, gamma=0.5)
            # A unit scale keeps float16 gradients finite, so every step is taken.
            trainer.scaler = torch.amp.GradScaler("cpu", init_scale=1.0)
        return trainer
    return make


class RecordingBar:
    """Stands in for tqdm and records what the trainer shows."""

    def __init__(self, *args, **kwargs):
        self.kwargs = kwargs
        self.postfixes = []
        self.n = 0
        self.closed = False
        RecordingBar.bars.append(self)

    def set_postfix(self, **fields):
        self.postfixes.append(fields)

    def update(self, n=1):
        self.n += n

    def close(self):
        self.closed = True


@pytest.fixture
def bars(monkeypatch):
    RecordingBar.bars = []
    monkeypatch.setattr(speechfit, "tqdm", RecordingBar)
    return RecordingBar.bars


class Scripted:
    """A loss criterion returning given values, still connected to the graph."""

    def __init__(self, values):
        self.values = list(values)
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)
        return args[0].float().sum() * 0 + self.values.pop(0)


# ---------------------------------------------------------------------------
# Module and construction
# ---------------------------------------------------------------------------

def test_module_binds_its_names_and_loads_without_torchaudio():
    assert issubclass(ASRTrainer, BaseTrainer)
    assert ASRTrainer.__module__ == "corvane.trainers.speechfit"
    assert not getattr(ASRTrainer, "__abstractmethods__", frozenset())
    assert speechfit.SequenceGenerator is SequenceGenerator
    assert speechfit.DecoderOnlyTransformer is DecoderOnlyTransformer
    for name in ("torch", "nn", "tqdm", "F", "tmt", "pd", "Subset", "json",
                 "create_scheduler", "paramforge", "Dict", "Optional"):
        assert hasattr(speechfit, name), name
    try:
        import torchaudio  # noqa: F401
    except ImportError:
        assert not hasattr(speechfit, "aF")


@pytest.mark.parametrize("loss, weight, has_ctc, smoothing", [
    ({}, 0.0, False, 0.0),
    ({"ctc_weight": 0}, 0, False, 0.0),
    ({"ctc_weight": -0.5}, -0.5, False, 0.0),
    ({"ctc_weight": 0.3, "label_smoothing": 0.1}, 0.3, True, 0.1),
])
def test_construction_sets_criteria(make_trainer, tok, loss, weight, has_ctc, smoothing):
    trainer = make_trainer(loss=loss, optimizer=False)
    assert trainer.ctc_weight == weight and type(trainer.ctc_weight) is type(weight)
    assert isinstance(trainer.ce_criterion, torch.nn.CrossEntropyLoss)
    assert trainer.ce_criterion.ignore_index == tok.pad_id
    assert trainer.ce_criterion.label_smoothing == smoothing
    if has_ctc:
        assert isinstance(trainer.ctc_criterion, torch.nn.CTCLoss)
        assert trainer.ctc_criterion.blank == tok.pad_id
        assert trainer.ctc_criterion.zero_infinity is True
    else:
        assert trainer.ctc_criterion is None
    assert not hasattr(trainer, "text_max_len")
    assert trainer.optimizer is None and trainer.current_epoch == 0


# The loss section is checked before the trainer makes its folder; for a
# ProgressiveTrainer a bad label_smoothing would otherwise fail only when train
# moves to full training, after every stage has trained.
@pytest.mark.parametrize("cls", ["ASRTrainer", "ProgressiveTrainer"])
@pytest.mark.parametrize("key, value, outcome", [
    ("label_smoothing", -0.1, (ValueError, r"must be between 0 and 1, got -0\.1$")),
    ("label_smoothing", 1.5, (ValueError, r"must be between 0 and 1, got 1\.5$")),
    ("label_smoothing", "0.1", (TypeError, r"must be a number, got str '0\.1'")),
    ("label_smoothing", None, (TypeError, r"must be a number, got NoneType$")),
    ("ctc_weight", "0.3", (TypeError, r"must be a number, got str '0\.3'")),
    ("ctc_weight", [0.3], (TypeError, r"must be a number, got list$")),
    # A bool is no number (YAML reads yes, on and true as True), and nothing infinite or NaN is a weight.
    ("ctc_weight", yaml.safe_load("on"), (TypeError, r"must be a number, got bool$")),
    ("ctc_weight", yaml.safe_load(".inf"), (ValueError, r"must be a finite number, got inf$")),
    ("ctc_weight", float("nan"), (ValueError, r"must be a finite number, got nan$")),
    ("label_smoothing", yaml.safe_load("true"), (TypeError, r"must be a number, got bool$")),
    ("label_smoothing", np.bool_(True), (TypeError, r"must be a number, got numpy\.bool$")),
    ("label_smoothing", float("nan"), (ValueError, r"must be a finite number, got nan$")),
    ("label_smoothing", torch.tensor([0.1]).to_sparse(),
     (TypeError, r"must be a number, got torch\.Tensor \(a tensor only in the strided")),
    ("label_smoothing", 0, 0.0), ("label_smoothing", 1.0, 1.0), ("label_smoothing", np.float64(0.25), 0.25),
    ("label_smoothing", torch.tensor(0.5), 0.5),
    # A tensor of one value is the number it holds, whatever its shape or gradient: the loss gets that float.
    ("label_smoothing", torch.tensor([0.1]), 0.1), ("label_smoothing", torch.tensor(0.1, requires_grad=True), 0.1),
    ("ctc_weight", -1.0, -1.0), ("ctc_weight", np.float32(0.5), 0.5),
], ids=repr)
def test_loss_settings_are_checked_at_construction(make_trainer, workdir, capsys, cls, key, value, outcome):
    cls = getattr(speechfit, cls)
    if isinstance(outcome, tuple):
        with pytest.raises(outcome[0], match=rf"^config\['loss'\]\['{key}'\] " + outcome[1]):
            make_trainer(loss={key: value}, optimizer=False, cls=cls)
        assert capsys.readouterr().out == "" and not (workdir / "expts").exists()
        return
    trainer = make_trainer(loss={key: value}, optimizer=False, cls=cls)
    if key == "ctc_weight":
        assert (trainer.ctc_criterion is not None) == (outcome > 0)
        return
    assert type(trainer.ce_criterion.label_smoothing) in (int, float)  # never the tensor
    logits, targets = torch.randn(4, 8), torch.tensor([1, 2, 0, 3])
    expected = torch.nn.functional.cross_entropy(logits, targets, ignore_index=0, label_smoothing=outcome)
    assert torch.allclose(trainer.ce_criterion(logits, targets), expected)
    if cls is speechfit.ProgressiveTrainer:
        trainer.transition_to_full_training()
        assert torch.allclose(trainer.ce_criterion(logits, targets), expected)


@pytest.mark.parametrize("cls", [ASRTrainer, ProgressiveTrainer])
def test_construction_without_loss_section_fails_before_the_base(workdir, tok, capsys, cls):
    config = make_config()
    del config["loss"]
    with pytest.raises(KeyError) as err:
        cls(tiny_model(tok), tok, config, "run", "config.yaml", "cpu")
    assert err.value.args[0] == ("config['loss'] is missing: the speech trainer builds its criteria from "
                                 "it (an empty section gives cross-entropy alone, without label smoothing)")
    assert capsys.readouterr().out == "" and not (workdir / "expts").exists()


# ---------------------------------------------------------------------------
# Training epoch
# ---------------------------------------------------------------------------

def batch_tokens(loader):
    return [int(batch[4].sum()) for batch in loader]


@pytest.mark.parametrize("weight, steps, chars", [
    (0.5, 1, None),
    (2, 1, None),
    (0.5, 2, None),  # the running figures are taken before the loss is divided by G
    (0.5, 1, 2.5),  # the character tokenizer's one character per token hides the per-character figure
])
def test_epoch_losses_are_token_weighted_and_joint(make_trainer, tok, bars, monkeypatch, weight, steps,
                                                   chars):
    trainer = make_trainer(loss={"ctc_weight": weight}, steps=steps)
    loader = speech_loader(tok, 4)
    if chars is not None:
        monkeypatch.setattr(loader.dataset, "get_avg_chars_per_token", lambda: chars)
    counts = batch_tokens(loader)
    ce, ctc = [2.0, 1.0], [4.0, 0.5]
    trainer.ce_criterion = Scripted(ce)
    trainer.ctc_criterion = Scripted(ctc)

    metrics, attn = trainer._train_epoch(loader)

    total = sum(counts)
    exp_ce = sum(v * n for v, n in zip(ce, counts)) / total
    exp_ctc = sum(v * n for v, n in zip(ctc, counts)) / total
    exp_joint = sum((a + weight * b) * n for a, b, n in zip(ce, ctc, counts)) / total
    assert list(metrics) == ["ce_loss", "ctc_loss", "joint_loss", "perplexity_token",
                             "perplexity_char"]
    assert metrics["ce_loss"] == pytest.approx(exp_ce)
    assert metrics["ctc_loss"] == pytest.approx(exp_ctc)
    assert metrics["joint_loss"] == pytest.approx(exp_joint)
    assert metrics["perplexity_token"] == pytest.approx(math.exp(exp_ce), rel=1e-6)
    chars_per_token = loader.dataset.get_avg_chars_per_token()
    assert chars_per_token == (1.0 if chars is None else chars)
    assert metrics["perplexity_char"] == pytest.approx(math.exp(exp_ce / chars_per_token), rel=1e-6)
    assert all(type(v) is float for v in metrics.values())

    # criteria see flattened logits / golden ids, and CTC its four inputs in order
    batch = next(iter(loader))
    logits, golden = trainer.ce_criterion.calls[0]
    assert logits.shape == (golden.numel(), tok.num_classes) and golden.dim() == 1
    assert torch.equal(golden, batch[2].reshape(-1))
    log_probs, targets, in_lens, tgt_lens = trainer.ctc_criterion.calls[0]
    assert log_probs.dim() == 3 and log_probs.size(1) == 2
    assert torch.equal(targets, batch[2]) and torch.equal(tgt_lens, batch[4])
    assert in_lens.shape == (2,)

    # live fields are running averages over the batches so far
    bar = bars[0]
    assert bar.kwargs == {"total": 2, "dynamic_ncols": True, "leave": False, "position": 0,
                          "desc": "[Training ASR]"}
    assert bar.postfixes[0]["ce_loss"] == "2.0000"
    assert bar.postfixes[1]["ce_loss"] == format(exp_ce, ".4f")
    assert bar.postfixes[1]["joint_loss"] == format(exp_joint, ".4f")
    assert list(bar.postfixes[1]) == ["ce_loss", "ctc_loss", "joint_loss", "perplexity", "acc_step"]
    assert bar.n == 2 and bar.closed
    assert any("dec_cross" in k for k in attn)
    assert trainer.model.training


# The weight is the number it holds: torch gets an int beyond its integers as the
# float it equals, and a one-value tensor as its plain number, so the joint loss
# stays the one-value loss the scaler steps with.
@pytest.mark.parametrize("weight, equal", [(10**30, 1e30), (torch.tensor([0.5]), 0.5)], ids=["10**30", "tensor"])
def test_ctc_weight_weighs_the_loss_as_the_number_it_holds(make_trainer, tok, bars, weight, equal):
    trainer = make_trainer(loss={"ctc_weight": weight})
    loader = speech_loader(tok, 4)
    counts = batch_tokens(loader)
    ce, ctc = [2.0, 1.0], [4.0, 0.5]
    trainer.ce_criterion = Scripted(ce)
    trainer.ctc_criterion = Scripted(ctc)
    metrics, _ = trainer._train_epoch(loader)
    exp_joint = sum((a + equal * b) * n for a, b, n in zip(ce, ctc, counts)) / sum(counts)
    assert metrics["joint_loss"] == pytest.approx(exp_joint)
    assert trainer.ctc_weight is weight  # the configuration value as found


@pytest.mark.parametrize("weight", [0.0, -1.0])
def test_epoch_without_ctc_weight_never_calls_ctc(make_trainer, tok, bars, weight):
    trainer = make_trainer(loss={"ctc_weight": 0.5})
    trainer.ctc_weight = weight
    trainer.ctc_criterion = Scripted([])  # would fail when called
    trainer.ce_criterion = Scripted([1.5, 0.5])
    metrics, _ = trainer._train_epoch(speech_loader(tok, 4))
    assert metrics["ctc_loss"] == 0.0
    assert metrics["joint_loss"] == metrics["ce_loss"]
    assert bars[0].postfixes[0]["ctc_loss"] == "0.0000"


def test_epoch_with_real_criteria_learns(make_trainer, tok, bars):
    trainer = make_trainer(loss={"ctc_weight": 0.5})
    trainer.optimizer.param_groups[0]["lr"] = 1e-2
    loader = speech_loader(tok, 4)
    first, _ = trainer._train_epoch(loader)
    for _ in range(8):
        last, _ = trainer._train_epoch(loader)
    for m in (first, last):
        assert m["joint_loss"] == pytest.approx(m["ce_loss"] + 0.5 * m["ctc_loss"], rel=1e-5)
        assert m["ctc_loss"] > 0
    assert last["ce_loss"] < first["ce_loss"]


@pytest.mark.parametrize("batches, steps, expected_steps, acc", [
    (10, 4, 3, ["1/4", "2/4", "3/4", "4/4", "1/4", "2/4", "3/4", "4/4", "1/4", "2/4"]),
    (8, 4, 2, ["1/4", "2/4", "3/4", "4/4"] * 2),
    (3, 4, 1, ["1/4", "2/4", "3/4"]),
    (3, 1, 3, ["1/1"] * 3),
])
def test_accumulation_steps_on_real_optimizer(make_trainer, tok, bars, batches, steps,
                                              expected_steps, acc):
    trainer = make_trainer(steps=steps)
    trainer._train_epoch(speech_loader(tok, batches, batch_size=1))
    weight = trainer.model.final_linear.weight
    assert int(trainer.optimizer.state[weight]["step"]) == expected_steps
    assert trainer.scheduler.last_epoch == expected_steps
    assert trainer.optimizer.param_groups[0]["lr"] == pytest.approx(1e-3 * 0.5 ** expected_steps)
    assert [p["acc_step"] for p in bars[0].postfixes] == acc
    assert all(p.grad is None for p in trainer.model.parameters())


@pytest.mark.parametrize("batches, steps", [(2, 2), (3, 4)])
def test_accumulated_step_applies_each_joint_loss_divided_by_G(make_trainer, tok, bars, batches, steps):
    trainer = make_trainer(loss={"ctc_weight": 0.5}, steps=steps, optimizer="sgd")
    loader = speech_loader(tok, batches, batch_size=1)
    reference = copy.deepcopy(trainer.model).train()
    for feats, shifted, golden, feat_lengths, lengths in loader:
        with torch.autocast("cpu", dtype=torch.float16):
            logits, _, ctc_inputs = reference(feats, shifted, feat_lengths, lengths)
            ce = trainer.ce_criterion(logits.reshape(-1, logits.size(-1)), golden.reshape(-1))
            ctc = trainer.ctc_criterion(ctc_inputs["log_probs"], golden, ctc_inputs["lengths"], lengths)
        ((ce + 0.5 * ctc) / steps).backward()
    # One SGD step at rate 1 over the whole (possibly partial) cycle.
    expected = {n: p if p.grad is None else p - p.grad for n, p in reference.named_parameters()}

    trainer._train_epoch(loader)
    assert trainer.scheduler.last_epoch == 1
    for name, p in trainer.model.named_parameters():
        torch.testing.assert_close(p.detach(), expected[name].detach(), msg=name)


@pytest.mark.filterwarnings("ignore:Detected call of:UserWarning", "ignore:Seems like `optimizer.step:UserWarning")
@pytest.mark.parametrize("optimizer", ["sgd", "fused sgd"])
@pytest.mark.parametrize("where, autograd", [("optimizer", "kept"), ("optimizer", "left off"), ("scheduler", "kept")])
def test_a_step_cut_short_leaves_the_scaler_ready_for_the_next(make_trainer, tok, bars, where, autograd, optimizer):
    # A Ctrl-C inside the scaler's step (gradients unscaled, not yet stepped), or
    # between its step and its update: the next step unscales its own gradients
    # (the scale here is 1024) and is taken, where it used to step with them
    # scaled, or fail with "step() has already been called since the last update()".
    # A fused optimizer, which unscales by itself, used to divide by the scale twice.
    # Autograd left off (a Ctrl-C inside torch's own no_grad blocks) used to fail
    # every later step ("does not require grad").
    trainer = make_trainer(loss={"ctc_weight": 0.5}, optimizer=optimizer)
    trainer.scaler = torch.amp.GradScaler("cpu", init_scale=1024.0, growth_interval=10**6)
    interrupt_first_call(getattr(trainer, where), "step", autograd)
    loader = speech_loader(tok, 1, batch_size=1)
    with torch.enable_grad():  # on again for later tests, whatever happens here
        with pytest.raises(KeyboardInterrupt):
            trainer._train_epoch(loader)
        assert torch.is_grad_enabled()
    reference = copy.deepcopy(trainer.model).train()
    reference.zero_grad(set_to_none=True)
    (feats, shifted, golden, feat_lengths, lengths), = loader
    with torch.autocast("cpu", dtype=torch.float16):
        logits, _, ctc_inputs = reference(feats, shifted, feat_lengths, lengths)
        ce = trainer.ce_criterion(logits.reshape(-1, logits.size(-1)), golden.reshape(-1))
        ctc = trainer.ctc_criterion(ctc_inputs["log_probs"], golden, ctc_inputs["lengths"], lengths)
    ((ce + 0.5 * ctc) * 1024.0).backward()  # as the scaler scales it, so float16 rounds alike
    expected = {n: p if p.grad is None else p - p.grad / 1024.0 for n, p in reference.named_parameters()}

    trainer._train_epoch(loader)
    for name, p in trainer.model.named_parameters():
        torch.testing.assert_close(p.detach(), expected[name].detach(), msg=name)
    assert trainer.scaler.get_scale() == 1024.0


def test_plateau_scheduler_is_not_stepped_by_the_epoch(make_trainer, tok, bars):
    trainer = make_trainer(steps=2)
    trainer.scheduler = torch.optim.lr_scheduler.ReduceLROnPlateau(trainer.optimizer)
    trainer._train_epoch(speech_loader(tok, 6, batch_size=2))
    assert trainer.scheduler.last_epoch == 0
    weight = trainer.model.final_linear.weight
    assert int(trainer.optimizer.state[weight]["step"]) == 2


@pytest.mark.parametrize("value, message", [
    (0, "must be at least 1, got 0"),
    (-2, "must be at least 1, got -2"),
    (2.5, "must be an integer of at least 1, got 2.5"),
    ("2", "must be an integer of at least 1, got '2' (write 2 without quotes)"),
    ("1e1", "must be an integer of at least 1, got '1e1' (YAML reads 1e1 as text: write 1.0e+1, with a dot "
            "and a signed exponent)"),
    (True, "must be an integer of at least 1, got True"),
])
def test_bad_accumulation_steps_refused_before_first_batch(make_trainer, tok, bars, value,
                                                           message):
    trainer = make_trainer(steps=value)
    calls = []
    trainer.model.register_forward_hook(lambda *a: calls.append(1))
    with pytest.raises(ValueError) as info:
        trainer._train_epoch(speech_loader(tok, 2))
    assert str(info.value) == "config['training']['gradient_accumulation_steps'] " + message
    assert calls == [] and bars == []


def test_empty_loader_fails_with_zero_division(make_trainer, tok, bars):
    trainer = make_trainer()
    ds = speech_loader(tok, 2).dataset
    with pytest.raises(ZeroDivisionError):
        trainer._train_epoch(DataLoader(torch.utils.data.Subset(ds, []), batch_size=2))


def test_bad_batch_and_model_results_fail_with_unpack_errors(make_trainer, tok, bars):
    trainer = make_trainer()
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 5, got 2\)"):
        trainer._train_epoch([(torch.zeros(1), torch.zeros(1))])
    trainer.model.forward = lambda *a: (a[0], {})
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 3, got 2\)"):
        trainer._train_epoch(speech_loader(tok, 2))


# ---------------------------------------------------------------------------
# Recognition
# ---------------------------------------------------------------------------

def oracle_records(trainer, tok, loader, beam_width, max_length):
    """What recognition must return, decoded here with the generator directly."""
    model = trainer.model
    records = []
    with torch.inference_mode():
        for feats, _, golden, feat_lengths, _ in loader:
            enc, mask, _, _ = model.encode(feats, feat_lengths)
            gen = SequenceGenerator(lambda x: model.score(x, enc, mask), tok, max_length, "cpu")
            prompts = torch.full((feats.size(0), 1), tok.sos_id, dtype=torch.long)
            if beam_width > 1:
                seqs, scores = gen.generate_beam(prompts, beam_width)
                seqs, scores = seqs[:, 0], scores[:, 0]
            else:
                seqs, scores = gen.generate_greedy(prompts)
            hyps = SequenceGenerator.post_process_sequence(seqs, tok)
            for j, hyp in enumerate(hyps):
                rec = {}
                if golden is not None:
                    target = SequenceGenerator.post_process_sequence(golden[j], tok)
                    rec["target"] = tok.decode(target.tolist(), skip_special_tokens=True)
                rec["generated"] = tok.decode(hyp.tolist(), skip_special_tokens=True)
                rec["score"] = float(scores[j])
                records.append(rec)
    return records


@pytest.mark.parametrize("beam_width", [1, 3])
@pytest.mark.parametrize("targets", [True, False])
def test_recognize_records(make_trainer, tok, bars, beam_width, targets):
    trainer = make_trainer()
    loader = speech_loader(tok, 5, targets=targets)
    config = {"num_batches": None, "beam_width": beam_width}
    records = trainer.recognize(loader, config, "mine", max_length=7)
    expected = oracle_records(trainer, tok, loader, beam_width, 7)
    assert [list(r) for r in records] == [list(r) for r in expected]
    assert [r.get("target") for r in records] == [r.get("target") for r in expected]
    assert [r["generated"] for r in records] == [r["generated"] for r in expected]
    assert [r["score"] for r in records] == pytest.approx([r["score"] for r in expected], abs=1e-5)
    if targets:
        assert [r["target"] for r in records] == [TEXTS[i % len(TEXTS)] for i in range(5)]
    assert all(type(r["score"]) is float for r in records)
    assert not trainer.model.training
    assert bars[0].kwargs["desc"] == "[Recognizing ASR] : mine" and bars[0].closed


@pytest.mark.parametrize("num_batches, processed", [(1, 1), (0, 1), (-3, 1), (2, 2), (None, 4),
                                                    (100, 4), (2.0, 2), (2.5, 3), (np.int8(1), 1),
                                                    # Compared as the number it holds: in its own type
                                                    # 0 - 1 would wrap to 255, and -128 - 1 to 127.
                                                    (np.uint8(0), 1), (torch.tensor(0, dtype=torch.uint8), 1),
                                                    (np.int8(-128), 1), (torch.tensor([-128], dtype=torch.int8), 1)])
def test_recognize_batch_limit(make_trainer, tok, bars, num_batches, processed):
    trainer = make_trainer()
    records = trainer.recognize(speech_loader(tok, 7), {"num_batches": num_batches,
                                                        "beam_width": 1}, max_length=4)
    assert len(records) == min(2 * processed, 7)
    assert bars[0].n == processed and bars[0].kwargs["total"] == 4 and bars[0].closed


def test_recognize_default_config(make_trainer, tok, bars):
    trainer = make_trainer()
    trainer.text_max_len = 4
    loader = speech_loader(tok, 14)  # 7 batches
    records = trainer.recognize(loader, config_name="ignored")
    assert len(records) == 10
    assert [r["target"] for r in records] == [TEXTS[i % len(TEXTS)] for i in range(10)]
    assert bars[0].kwargs["desc"] == "[Recognizing ASR] : greedy"
    assert (bars[0].n, bars[0].kwargs["total"]) == (5, 7)
    trainer.recognize(loader, {"num_batches": 1, "beam_width": 1})
    assert bars[1].kwargs["desc"] == "[Recognizing ASR] : None"


class SpyGenerator(SequenceGenerator):
    calls = []

    def generate_greedy(self, x, **kwargs):
        SpyGenerator.calls.append(("greedy", self.max_length, kwargs))
        return super().generate_greedy(x, **kwargs)

    def generate_beam(self, x, **kwargs):
        SpyGenerator.calls.append(("beam", self.max_length, kwargs))
        return super().generate_beam(x, **kwargs)


@pytest.mark.parametrize("config, call", [
    ({"beam_width": 1, "repeat_penalty": 1.5}, ("greedy", {"temperature": 1.0})),
    ({"beam_width": 0, "temperature": 0.7}, ("greedy", {"temperature": 0.7})),
    ({"beam_width": 2, "repeat_penalty": 1.5},
     ("beam", {"beam_width": 2, "temperature": 1.0, "repeat_penalty": 1.5})),
    # Settings the chosen search never reads are not looked at.
    ({"beam_width": 1, "repeat_penalty": None}, ("greedy", {"temperature": 1.0})),
    ({"beam_width": 1.0, "repeat_penalty": "strong"}, ("greedy", {"temperature": 1.0})),
    ({"beam_width": 0.5, "lm_weight": None, "lm_model": None}, ("greedy", {"temperature": 1.0})),
    ({"beam_width": 1, "lm_weight": "heavy"}, ("greedy", {"temperature": 1.0})),
    # A width written as a float without a fraction counts as the equal int, which the search gets.
    ({"beam_width": 2.0}, ("beam", {"beam_width": 2, "temperature": 1.0, "repeat_penalty": 1.0})),
    (yaml.safe_load("{beam_width: 3.0}"), ("beam", {"beam_width": 3, "temperature": 1.0, "repeat_penalty": 1.0})),
    ({"beam_width": np.float32(2)}, ("beam", {"beam_width": 2, "temperature": 1.0, "repeat_penalty": 1.0})),
])
def test_recognize_search_choice(make_trainer, tok, bars, monkeypatch, config, call):
    SpyGenerator.calls = []
    monkeypatch.setattr(speechfit, "SequenceGenerator", SpyGenerator)
    trainer = make_trainer()
    trainer.recognize(speech_loader(tok, 2), dict(config, num_batches=None), max_length=5)
    assert SpyGenerator.calls == [(call[0], 5, call[1])]
    assert all(type(v) is int for k, v in SpyGenerator.calls[0][2].items() if k == "beam_width")


class Served(dict):
    """Settings with a default for every key they lack, as a defaultdict gives."""

    def __init__(self, items, **defaults):
        super().__init__(items)
        self.defaults = defaults

    def __missing__(self, key):
        return self.defaults[key]


def test_recognize_reads_a_width_a_missing_hook_serves(make_trainer, tok, bars, monkeypatch):
    SpyGenerator.calls = []
    monkeypatch.setattr(speechfit, "SequenceGenerator", SpyGenerator)
    trainer = make_trainer()
    trainer.recognize(speech_loader(tok, 2), Served({"num_batches": None}, beam_width=2), max_length=5)
    assert SpyGenerator.calls == [("beam", 5, {"beam_width": 2, "temperature": 1.0, "repeat_penalty": 1.0})]


# Text in a recognition setting: refused before decoding, showing the value and the
# spelling that fits it. Rows: the settings as YAML gives them, and the refusal.
@pytest.mark.parametrize("source, message", [
    ("{num_batches: None, beam_width: 1}",
     "recognition_config['num_batches'] must be a real number or None, got str 'None' (YAML reads None as text: "
     "write null)"),
    ("{num_batches: '5', beam_width: 1}",
     "recognition_config['num_batches'] must be a real number or None, got str '5' (write 5 without quotes)"),
    ("{num_batches: null, beam_width: 1e1}",
     "recognition_config['beam_width'] must be an integer, got str '1e1' (YAML reads 1e1 as text: write 1.0e+1, "
     "with a dot and a signed exponent)"),
    ("{num_batches: null, beam_width: 2, repeat_penalty: 1.5e0}",
     "recognition_config['repeat_penalty'] must be a real number, got str '1.5e0' (YAML reads 1.5e0 as text: "
     "write 1.5e+0, with a dot and a signed exponent)"),
    ("{num_batches: null, beam_width: 1, temperature: warm}",
     "recognition_config['temperature'] must be a real number, got str 'warm'"),
    ("{num_batches: null, beam_width: 2.5}", "recognition_config['beam_width'] must be an integer, got float"),
])
def test_recognize_text_refusals_show_the_value_and_its_hint(make_trainer, tok, bars, source, message):
    trainer = make_trainer()
    encoded = counting_encoder(trainer)
    with pytest.raises(TypeError) as err:
        trainer.recognize(speech_loader(tok, 2), yaml.safe_load(source), max_length=5)
    assert str(err.value) == message
    assert encoded == [] and bars == []


# Numbers outside the settings rule (bools, inf, NaN) and values beyond the
# generator's limits, refused by full key before the first batch is encoded;
# the limits keep the generator's words ("temperature must be > 0").
@pytest.mark.parametrize("source, error, message", [
    ("{num_batches: .inf, beam_width: 1}", ValueError,
     "recognition_config['num_batches'] must be a finite number, got inf (write null to recognise the whole loader)"),
    ("{num_batches: .nan, beam_width: 1}", ValueError,
     "recognition_config['num_batches'] must be a finite number, got nan (write null to recognise the whole loader)"),
    ("{num_batches: yes, beam_width: 1}", TypeError,
     "recognition_config['num_batches'] must be a real number or None, got bool"),
    ("{num_batches: null, beam_width: on}", TypeError, "recognition_config['beam_width'] must be an integer, got bool"),
    ("{num_batches: null, beam_width: .nan}", ValueError,
     "recognition_config['beam_width'] must be a finite number, got nan"),
    ("{num_batches: null, beam_width: .inf}", ValueError,
     "recognition_config['beam_width'] must be a finite number, got inf"),
    ("{num_batches: null, beam_width: 1, temperature: 0}", ValueError,
     "recognition_config['temperature'] must be > 0, got 0"),
    ("{num_batches: null, beam_width: 3, temperature: -0.5}", ValueError,
     "recognition_config['temperature'] must be > 0, got -0.5"),
    ("{num_batches: null, beam_width: 1, temperature: true}", TypeError,
     "recognition_config['temperature'] must be a real number, got bool"),
    ("{num_batches: null, beam_width: 3, repeat_penalty: 0.0}", ValueError,
     "recognition_config['repeat_penalty'] must be > 0, got 0.0"),
    ("{num_batches: null, beam_width: 3, repeat_penalty: .inf}", ValueError,
     "recognition_config['repeat_penalty'] must be a finite number, got inf"),
    ("{num_batches: null, beam_width: 1, lm_model: LM, lm_weight: .inf}", ValueError,
     "recognition_config['lm_weight'] must be a finite number, got inf"),
    ("{num_batches: null, beam_width: 1, lm_model: LM, lm_weight: .nan}", ValueError,
     "recognition_config['lm_weight'] must be a finite number, got nan"),
    ("{num_batches: null, beam_width: 1, lm_model: LM, lm_weight: yes}", TypeError,
     "recognition_config['lm_weight'] must be a real number, got bool"),
    # An int beyond a float is infinite to the rule (it once left an error pending).
    (f"{{num_batches: {10**400}, beam_width: 1}}", ValueError,
     "recognition_config['num_batches'] must be a finite number, got an int too large for a float "
     "(write null to recognise the whole loader)"),
    # float() reads a sparse tensor, but the comparisons after the first batch fail on it.
    ({"num_batches": torch.tensor([1.0]).to_sparse(), "beam_width": 1}, TypeError,
     "recognition_config['num_batches'] must be a real number or None, got torch.Tensor"),
    ({"num_batches": None, "beam_width": torch.tensor([3.0]).to_sparse()}, TypeError,
     "recognition_config['beam_width'] must be an integer, got torch.Tensor"),
])
def test_recognize_refuses_numbers_outside_the_rule_before_decoding(make_trainer, tok, bars, source, error,
                                                                    message):
    trainer = make_trainer()
    encoded = counting_encoder(trainer)
    config = yaml.safe_load(source) if isinstance(source, str) else dict(source)
    if config.get("lm_model") == "LM":
        config["lm_model"] = real_lm(tok, max_len=16)
    with pytest.raises(error) as err:
        trainer.recognize(speech_loader(tok, 2), config, max_length=5)
    assert str(err.value) == message
    assert encoded == [] and bars == []


# The length cap counts: 8.0 is 8, handed to the generator as the int; other
# values are refused by name before any work, on recognize and evaluate alike.
@pytest.mark.parametrize("max_length, outcome", [
    (8.0, 8), (np.float32(6), 6), (torch.tensor(5.0), 5), (np.int64(7), 7),
    (2.5, (TypeError, "max_length must be an integer or None, got float")),
    (True, (TypeError, "max_length must be an integer or None, got bool")),
    (math.nan, (TypeError, "max_length must be an integer or None, got float")),
    (0, (ValueError, "max_length must be at least 1 (the start token), got 0")),
    (10**23, (ValueError, "max_length must be at most 9223372036854775807, got 100000000000000000000000")),
    # Below 64 bits too, its own range comes first.
    (-10**19, (ValueError, "max_length must be at least 1 (the start token), got -10000000000000000000")),
], ids=repr)
@pytest.mark.parametrize("call", ["recognize", "evaluate"])
def test_recognize_and_evaluate_count_max_length(make_trainer, tok, bars, capsys, monkeypatch, call,
                                                 max_length, outcome):
    trainer = make_trainer()
    SpyGenerator.calls = []
    monkeypatch.setattr(speechfit, "SequenceGenerator", SpyGenerator)
    encoded = counting_encoder(trainer)
    loader = speech_loader(tok, 2)
    run = ((lambda: trainer.recognize(loader, {"num_batches": None, "beam_width": 1}, max_length=max_length))
           if call == "recognize" else (lambda: trainer.evaluate(loader, max_length=max_length)))
    if isinstance(outcome, tuple):
        capsys.readouterr()
        with pytest.raises(outcome[0]) as err:
            run()
        assert str(err.value) == outcome[1]
        assert encoded == [] and bars == [] and capsys.readouterr().out == ""
        return
    run()
    assert SpyGenerator.calls and all(c[1] == outcome and type(c[1]) is int for c in SpyGenerator.calls)


def test_evaluate_leaves_max_length_to_an_overriding_recognize(make_trainer, tok, bars, capsys):
    # A recognize of a subclass may take a length the class's own refuses.
    seen = []

    class OwnLength(ASRTrainer):
        def recognize(self, dataloader, recognition_config=None, config_name=None, max_length=None):
            seen.append((config_name, max_length))
            return [{"generated": "a"}]

    trainer = make_trainer(cls=OwnLength)
    tables = trainer.evaluate(speech_loader(tok, 2), max_length="auto")
    assert [m for _, m in seen] == ["auto"] * 3 and len(tables) == 3
    assert "Error" not in capsys.readouterr().out


def test_recognize_needs_a_length_cap(make_trainer, tok, bars):
    trainer = make_trainer()
    with pytest.raises(ValueError, match="^text_max_len is not set. Please run training loop "
                                         "first or provide a max_length$"):
        trainer.recognize(speech_loader(tok, 2))
    assert trainer.model.training and bars == []


def test_recognize_empty_loader(make_trainer, tok, bars):
    trainer = make_trainer()
    ds = speech_loader(tok, 2).dataset
    empty = DataLoader(torch.utils.data.Subset(ds, []), batch_size=2)
    assert trainer.recognize(empty, max_length=3) == []
    assert bars[0].closed and bars[0].n == 0


# Shallow fusion with known scores. The speech model prefers "a" by 2; the fusion
# model prefers "b" by 3 and the end token by 10 once three ids are present.
def known_asr(x, enc, mask):
    logits = torch.zeros(x.size(0), 8)
    logits[:, A] = 2.0
    return logits


def known_lm(x):
    logits = torch.zeros(x.size(0), 8)
    logits[:, B] = 3.0
    if x.size(1) >= 3:
        logits[:, EOS] = 10.0
    return logits


def expected_fused(weight, max_length):
    ids, score = [1], 0.0
    while len(ids) < max_length:
        x = torch.tensor([ids])
        logp = torch.log_softmax(known_asr(x, None, None) + weight * known_lm(x), -1)[0]
        pick = int(logp.argmax())
        score += float(logp[pick])
        if pick == EOS:
            break
        ids.append(pick)
    text = "".join("abc "[i - 4] for i in ids[1:])
    return text, score


@pytest.fixture
def fusion_lm(tok):
    lm = DecoderOnlyTransformer(num_layers=1, d_model=16, num_heads=2, d_ff=32, dropout=0.0,
                                max_len=16, num_classes=tok.num_classes)
    lm.calls = 0

    def score(x):
        lm.calls += 1
        return known_lm(x)
    lm.score = score
    return lm


@pytest.mark.parametrize("weight, beam_width, text", [
    (1.0, 1, "bb"), (1.0, 3, "bb"), (0.5, 1, "aa"), (0.0, 1, "aaaaa"), (-1.0, 1, "aaaaa"),
])
def test_recognize_fuses_lm_scores(make_trainer, tok, bars, fusion_lm, weight, beam_width, text):
    trainer = make_trainer()
    trainer.model.score = known_asr
    fusion_lm.train()
    config = {"num_batches": 1, "beam_width": beam_width, "lm_model": fusion_lm,
              "lm_weight": weight}
    records = trainer.recognize(speech_loader(tok, 2), config, max_length=6)
    exp_text, exp_score = expected_fused(weight, 6)
    assert exp_text == text
    assert [r["generated"] for r in records] == [text, text]
    assert records[0]["score"] == pytest.approx(exp_score, abs=1e-5)
    assert fusion_lm.calls > 0 and not fusion_lm.training
    assert config["lm_model"] is fusion_lm and len(config) == 4


# An int beyond torch's integers weighs the language model's scores as the float it equals.
def test_recognize_fuses_with_the_float_a_huge_int_weight_equals(make_trainer, tok, bars, fusion_lm):
    trainer = make_trainer()
    trainer.model.score = known_asr
    config = {"num_batches": 1, "beam_width": 1, "lm_model": fusion_lm, "lm_weight": 10**30}
    records = trainer.recognize(speech_loader(tok, 2), config, max_length=6)
    exp_text, exp_score = expected_fused(1e30, 6)
    assert [r["generated"] for r in records] == [exp_text, exp_text]
    assert records[0]["score"] == pytest.approx(exp_score, abs=1e-5)


def test_recognize_runs_the_presets_built_without_a_language_model(make_trainer, tok, bars):
    trainer = make_trainer()
    presets = trainer._get_evaluation_recognition_configs(None, None)
    loader = speech_loader(tok, 2)
    for name, config in presets.items():
        assert config["lm_weight"] is None
        records = trainer.recognize(loader, config, name, max_length=4)
        assert len(records) == 2


def test_recognize_lm_without_weight_fails_before_the_first_score(make_trainer, tok, bars, fusion_lm):
    trainer = make_trainer()
    with pytest.raises(KeyError, match=r"^\"recognition_config\['lm_weight'\] is missing: "):
        trainer.recognize(speech_loader(tok, 2),
                          {"num_batches": 1, "beam_width": 1, "lm_model": fusion_lm}, max_length=4)
    assert fusion_lm.calls == 0 and bars == []


class BareLM:
    """A fusion model with the methods recognition calls and nothing else."""

    def __init__(self, width):
        self.width = width

    def eval(self):
        return self

    def to(self, device):
        return self

    def score(self, x):
        return torch.zeros(x.size(0), self.width)


def real_lm(tok, max_len=16, extra_classes=0):
    torch.manual_seed(0)
    return DecoderOnlyTransformer(num_layers=1, d_model=16, num_heads=2, d_ff=32, dropout=0.0,
                                  max_len=max_len, num_classes=tok.num_classes + extra_classes)


# A fusion model over another vocabulary is refused before decoding when its
# num_classes says so, at its first scores otherwise; one whose max_len is below
# the longest prefix the search scores (max_length - 1 ids), before decoding too.
# Greedy (1) and beam (3) search alike.
LM = r"^recognition_config\['lm_model'\] "


@pytest.mark.parametrize("beam_width", [1, 3])
@pytest.mark.parametrize("lm, outcome", [
    (lambda tok: real_lm(tok, extra_classes=7),
     (LM + r"has a vocabulary of 15 tokens \(num_classes\), but the speech model has 8: ", "before")),
    (lambda tok: BareLM(15),
     (LM + r"returned scores of shape \(\d+, 15\), but the speech model's have shape \(\d+, 8\): ", "scoring")),
    (lambda tok: real_lm(tok, max_len=4),
     (LM + r"has max_len 4, but recognition scores hypotheses of up to 5 tokens \(max_length 6, "
      r"start token included\) with it: give a language model whose max_len is at least 5, or "
      r"pass a smaller max_length$", "before")),
    (lambda tok: real_lm(tok), "works"),
    (lambda tok: real_lm(tok, max_len=5), "works"),  # the longest scored prefix: 5 of 6 ids
    (lambda tok: BareLM(8), "works"),
], ids=["other-vocabulary", "other-width-unannounced", "short-max_len", "fits", "max_len-just-enough", "bare-fits"])
def test_recognize_checks_the_fusion_model(make_trainer, tok, bars, lm, outcome, beam_width):
    trainer = make_trainer()
    trainer.model.score = known_asr  # never ends: every row runs to max_length
    lm = lm(tok)
    config = {"num_batches": 1, "beam_width": beam_width, "lm_model": lm, "lm_weight": 0.5}
    if outcome == "works":
        records = trainer.recognize(speech_loader(tok, 2), config, max_length=6)
        assert len(records) == 2 and all(len(r["generated"]) == 5 for r in records)
        return
    pattern, when = outcome
    if isinstance(lm, torch.nn.Module):
        lm.train()
    with pytest.raises(ValueError, match=pattern):
        trainer.recognize(speech_loader(tok, 2), config, max_length=6)
    if when == "before":  # neither the fusion model nor the loader was touched
        assert lm.training and bars == []


def counting_encoder(trainer):
    """Records the batches the speech model encodes."""
    encoded = []
    real = trainer.model.encode

    def encode(feats, lengths):
        encoded.append(feats.size(0))
        return real(feats, lengths)
    trainer.model.encode = encode
    return encoded


# What recognize reads only once a batch is encoded (beam_width), after its search
# (num_batches) or at a late
# search step (the fusion model's positional table) is refused before the first
# batch is encoded. Where the Parts never read it, it is still taken.
@pytest.mark.parametrize("config, batches, cap, outcome", [
    ({"beam_width": 1}, 2, 4,
     (KeyError, r"recognition_config\['num_batches'\] is missing: give the number of batches to "
                r"recognise, or None for the whole loader")),
    ({"beam_width": 3, "temperature": 0.5}, 2, 4, (KeyError, "num_batches")),
    ({"beam_width": 1}, 0, 4, 0),  # an empty loader never reads it
    ({"num_batches": 1}, 2, 4,
     (KeyError, r"recognition_config\['beam_width'\] is missing: give 1 for greedy search")),
    ({}, 0, 4, 0),
    ({"num_batches": None, "beam_width": 1, "lm_model": lambda tok: real_lm(tok, max_len=5), "lm_weight": 0.5}, 2,
     "text_max_len 7",
     (ValueError, LM + r"has max_len 5, but recognition scores hypotheses of up to 6 tokens \(the "
                       r"trainer's text_max_len 7, start token included\) with it")),
    ({"num_batches": None, "beam_width": 1, "lm_model": lambda tok: real_lm(tok, max_len=6), "lm_weight": 0.5}, 2,
     "text_max_len 7", 2),
    ({"num_batches": None, "beam_width": 1, "lm_model": lambda tok: real_lm(tok, max_len=1), "lm_weight": 0.5}, 2, 2, 2),
    # lm_weight is read by every score while a fusion model is set, and only then.
    ({"num_batches": None, "beam_width": 1, "lm_model": lambda tok: real_lm(tok, max_len=16)}, 2, 4,
     (KeyError, r"recognition_config\['lm_weight'\] is missing: recognition_config\['lm_model'\] is set, "
                r"so give the weight of its scores in shallow fusion")),
    ({"num_batches": 1, "beam_width": 3, "lm_model": lambda tok: real_lm(tok, max_len=16)}, 2, 4,
     (KeyError, r"recognition_config\['lm_weight'\] is missing")),
    ({"num_batches": None, "beam_width": 1, "lm_model": lambda tok: real_lm(tok, max_len=16)}, 0, 4, 0),
    ({"num_batches": None, "beam_width": 1, "lm_model": None}, 2, 4, 2),
], ids=["no-num_batches", "no-num_batches-beam", "no-num_batches-empty-loader", "no-beam_width",
         "no-settings-empty-loader", "lm-below-text_max_len",
        "lm-fits-text_max_len", "lm-fits-one-step", "no-lm_weight", "no-lm_weight-beam",
        "no-lm_weight-empty-loader", "no-lm_weight-without-lm"])
def test_recognize_refuses_before_decoding(make_trainer, tok, bars, config, batches, cap, outcome):
    trainer = make_trainer()
    trainer.model.score = known_asr  # never ends: every row runs to the cap
    encoded = counting_encoder(trainer)
    config = {k: v(tok) if callable(v) else v for k, v in config.items()}
    if isinstance(cap, str):
        trainer.text_max_len, max_length = int(cap.split()[1]), None
    else:
        max_length = cap
    ds = speech_loader(tok, 4).dataset
    loader = DataLoader(torch.utils.data.Subset(ds, range(2 * batches)), batch_size=2,
                        collate_fn=ds.collate_fn)
    if isinstance(outcome, int):
        records = trainer.recognize(loader, config, max_length=max_length)
        assert len(encoded) == outcome and len(records) == 2 * outcome
        return
    lm = config.get("lm_model")
    if lm is not None:
        lm.train()
    with pytest.raises(outcome[0], match=outcome[1]):
        trainer.recognize(loader, config, max_length=max_length)
    assert encoded == [] and bars == []
    assert lm is None or lm.training


# ---------------------------------------------------------------------------
# Metrics, validation, evaluation
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("refs, hyps, dist, wer, cer", [
    (["a b", "c"], ["a b", "c"], 0.0, 0.0, 0.0),
    ("a b", "a c", 1.0, 50.0, 100 / 3),
    (["hello world", "foo"], ["hello word", "fo"], 1.0, 200 / 3, 200 / 14),
    (["ab"], ["abc d"], 3.0, 200.0, 150.0),
])
def test_asr_metrics_match_hand_counts(make_trainer, refs, hyps, dist, wer, cer):
    trainer = make_trainer(optimizer=False)
    metrics = trainer._calculate_asr_metrics(refs, hyps)
    assert list(metrics) == ["word_dist", "wer", "cer"]
    assert metrics["word_dist"] == pytest.approx(dist)
    assert metrics["wer"] == pytest.approx(wer, rel=1e-6)
    assert metrics["cer"] == pytest.approx(cer, rel=1e-6)
    assert all(type(v) is float for v in metrics.values())


def test_validate_epoch_scores_first_five_batches(make_trainer, tok, bars):
    trainer = make_trainer()
    trainer.text_max_len = 6
    loader = speech_loader(tok, 14)
    metrics, records = trainer._validate_epoch(loader)
    assert len(records) == 10
    expected = trainer._calculate_asr_metrics([r["target"] for r in records],
                                              [r["generated"] for r in records])
    assert metrics == expected


def test_validate_epoch_needs_targets(make_trainer, tok, bars):
    trainer = make_trainer()
    trainer.text_max_len = 4
    with pytest.raises(KeyError, match="target"):
        trainer._validate_epoch(speech_loader(tok, 2, targets=False))


def test_evaluation_presets(make_trainer, fusion_lm):
    trainer = make_trainer(optimizer=False)
    presets = trainer._get_evaluation_recognition_configs()
    assert list(presets) == ["greedy", "beam_10", "beam_20"]
    for name, width in zip(presets, (1, 10, 20)):
        assert presets[name] == {"num_batches": None, "temperature": 1.0, "repeat_penalty": 1.0,
                                 "lm_weight": 0.0, "lm_model": None, "beam_width": width}
        assert list(presets[name])[-1] == "beam_width"
    presets["greedy"]["temperature"] = 3.0
    assert presets["beam_10"]["temperature"] == 1.0
    fused = trainer._get_evaluation_recognition_configs(fusion_lm, 0.3)
    assert all(p["lm_model"] is fusion_lm and p["lm_weight"] == 0.3 for p in fused.values())


def test_evaluate_tables_and_files(make_trainer, tok, bars, capsys):
    trainer = make_trainer()
    loader = speech_loader(tok, 3, targets=False, partition="test")
    tables = trainer.evaluate(loader, max_length=5)
    assert list(tables) == ["greedy", "beam_10", "beam_20"]
    out = capsys.readouterr().out
    assert out.index("Evaluating with greedy config") < out.index("Evaluating with beam_10 config")
    for name, table in tables.items():
        assert list(table.columns) == ["id", "transcription"]
        assert table["id"].tolist() == [0, 1, 2]
        path = os.path.join(trainer.text_dir, f"text_test_{name}_results.json")
        with open(path) as f:
            saved = json.load(f)
        assert [r["generated"] for r in saved] == table["transcription"].tolist()
        assert all(list(r) == ["generated", "score"] for r in saved)
    assert [b.kwargs["desc"] for b in bars] == ["[Recognizing ASR] : greedy",
                                                "[Recognizing ASR] : beam_10",
                                                "[Recognizing ASR] : beam_20"]


@pytest.mark.parametrize("error, text", [(RuntimeError("boom"), "boom"), (KeyError("k"), "'k'")])
def test_evaluate_reports_a_failing_preset_and_goes_on(make_trainer, tok, bars, capsys, error,
                                                       text):
    trainer = make_trainer()
    real = trainer.recognize

    def recognize(loader, config, name, max_length):
        if name == "beam_10":
            raise error
        return real(loader, config, name, max_length)
    trainer.recognize = recognize
    tables = trainer.evaluate(speech_loader(tok, 2), max_length=4)
    assert list(tables) == ["greedy", "beam_20"]
    assert f"Error evaluating with beam_10 config: {text}\n" in capsys.readouterr().out
    assert not os.path.exists(os.path.join(trainer.text_dir, "text_test_beam_10_results.json"))


def test_evaluate_untrained_without_max_length(make_trainer, tok, bars, capsys):
    trainer = make_trainer()
    assert trainer.evaluate(speech_loader(tok, 2)) == {}
    lines = capsys.readouterr().out.splitlines()
    msg = "text_max_len is not set. Please run training loop first or provide a max_length"
    for name in ("greedy", "beam_10", "beam_20"):
        assert f"Error evaluating with {name} config: {msg}" in lines


def test_evaluate_lets_interrupts_through(make_trainer, tok, bars):
    trainer = make_trainer()

    def interrupted(*args):
        raise KeyboardInterrupt
    trainer.recognize = interrupted
    with pytest.raises(KeyboardInterrupt):
        trainer.evaluate(speech_loader(tok, 2), max_length=4)


# ---------------------------------------------------------------------------
# Epoch loop
# ---------------------------------------------------------------------------

class Dataset:
    def __init__(self, text_max_len):
        self.text_max_len = text_max_len


class Loader:
    def __init__(self, text_max_len):
        self.dataset = Dataset(text_max_len)


@pytest.mark.parametrize("scheduler, optimizer, message", [
    (False, False, "Scheduler is not initialized, initialize it first!"),
    (False, True, "Scheduler is not initialized, initialize it first!"),
    (True, False, "Optimizer is not initialized, initialize it first!"),
])
def test_train_needs_scheduler_and_optimizer(make_trainer, scheduler, optimizer, message):
    trainer = make_trainer()
    if not scheduler:
        trainer.scheduler = None
    if not optimizer:
        trainer.optimizer = None
    with pytest.raises(ValueError, match=f"^{message}$"):
        trainer.train(Loader(5), Loader(6), 1)
    assert not hasattr(trainer, "text_max_len")


@pytest.mark.parametrize("train_len, val_len, expected", [(180, 200, 200), (200, 180, 200),
                                                          (150, 150, 150)])
def test_train_sets_text_max_len_even_without_epochs(make_trainer, train_len, val_len, expected):
    trainer = make_trainer()
    trainer.train(Loader(train_len), Loader(val_len), epochs=0)
    assert trainer.text_max_len == expected
    assert trainer.current_epoch == 0 and trainer.training_history == []
    assert os.listdir(trainer.checkpoint_dir) == [] and os.listdir(trainer.text_dir) == []


# An epoch count written as a float without a fraction counts as the equal int,
# on both speech trainers; other values are refused before anything happens.
@pytest.mark.parametrize("cls", [ASRTrainer, ProgressiveTrainer])
@pytest.mark.parametrize("epochs, outcome", [
    (2.0, 2), (np.float64(2), 2), (torch.tensor(2.0), 2), (np.int64(1), 1),
    (2.5, (TypeError, "epochs must be an integer, got float")),
    (True, (TypeError, "epochs must be an integer, got bool")),
    (math.inf, (TypeError, "epochs must be an integer, got float")),
    ("2", (TypeError, "epochs must be an integer, got str")),
    (10**23, (ValueError, "epochs must be at most 9223372036854775807, got 100000000000000000000000")),
], ids=repr)
def test_train_counts_epochs_by_the_count_rule(make_trainer, capsys, cls, epochs, outcome):
    trainer = make_trainer(loss={"label_smoothing": 0.0}, cls=cls)
    log = scripted_loop(trainer, [30.0, 25.0])
    capsys.readouterr()
    if isinstance(outcome, tuple):
        with pytest.raises(outcome[0]) as err:
            trainer.train(Loader(5), Loader(5), epochs)
        assert str(err.value) == outcome[1]
        assert capsys.readouterr().out == "" and log == [] and trainer.current_epoch == 0
        return
    trainer.train(Loader(5), Loader(5), epochs)
    assert trainer.current_epoch == outcome and type(trainer.current_epoch) is int
    assert [e[1] for e in log if e[0] == LAST] == list(range(outcome))


G_KEY = "config['training']['gradient_accumulation_steps']"
G_MISSING = G_KEY + " is missing: give the number of batches per optimizer step (1 for a step after every batch)"
TRAINING_MISSING = "config['training'] is missing: the trainer reads its training settings from it"


@pytest.mark.parametrize("cls", [ASRTrainer, ProgressiveTrainer])
@pytest.mark.parametrize("drop, message", [("key", G_MISSING), ("section", TRAINING_MISSING)])
def test_train_names_a_missing_accumulation_setting_before_anything(make_trainer, capsys, bars, cls, drop,
                                                                    message):
    trainer = make_trainer(cls=cls)
    if drop == "key":
        del trainer.config["training"]["gradient_accumulation_steps"]
    else:
        del trainer.config["training"]
    capsys.readouterr()
    with pytest.raises(KeyError) as err:
        trainer.train(Loader(5), Loader(6), 1)
    assert err.value.args == (message,)
    # Not even the progressive trainer's move to full training has begun.
    assert capsys.readouterr().out == "" and bars == [] and not hasattr(trainer, "text_max_len")


def test_train_needs_no_accumulation_setting_it_never_reads(make_trainer):
    trainer = make_trainer()
    del trainer.config["training"]["gradient_accumulation_steps"]
    trainer.train(Loader(5), Loader(6), 0)  # no epoch, no batch
    assert trainer.text_max_len == 6

    class Stop(Exception):
        pass

    class OwnEpoch(ASRTrainer):
        def _train_epoch(self, dataloader):
            raise Stop  # an epoch of its own, which may read other settings

    trainer = make_trainer(cls=OwnEpoch)
    del trainer.config["training"]["gradient_accumulation_steps"]
    with pytest.raises(Stop):
        trainer.train(Loader(5), Loader(6), 1)


def test_train_writes_each_epochs_files(make_trainer, tok, bars):
    trainer = make_trainer(loss={"ctc_weight": 0.3})
    train_loader = speech_loader(tok, 4)
    val_loader = speech_loader(tok, 3, partition="val")
    trainer.train(train_loader, val_loader, 2)
    assert trainer.current_epoch == 2
    assert trainer.text_max_len == 6  # "abcab" + sos
    assert [list(h) for h in trainer.training_history] == [["epoch", "train", "val", "lr"]] * 2
    assert [h["epoch"] for h in trainer.training_history] == [0, 1]
    assert set(os.listdir(trainer.text_dir)) == {"text_val_epoch_0.json", "text_val_epoch_1.json"}
    with open(os.path.join(trainer.text_dir, "text_val_epoch_1.json")) as f:
        assert [r["target"] for r in json.load(f)] == TEXTS[:3]
    assert set(os.listdir(trainer.attn_dir)) == {
        f"decoder_{kind}_attention_epoch{e}.png" for kind in ("self", "cross") for e in (0, 1)}
    assert set(os.listdir(trainer.checkpoint_dir)) == {"checkpoint-last-epoch-model.pth",
                                                       "checkpoint-best-metric-model.pth"}
    last = torch.load(trainer.last_model_path, weights_only=False)
    assert last["epoch"] == 1 and last["best_metric"] == trainer.best_metric


def scripted_loop(trainer, cers, attn=None):
    """Replaces the two epochs with scripted results and records plots and saves."""
    cers = list(cers)
    attn = {"dec_self": torch.zeros(2, 3, 3)} if attn is None else attn
    log = []
    trainer._train_epoch = lambda loader: ({"ce_loss": 1.0}, attn)
    trainer._validate_epoch = lambda loader: ({"cer": cers.pop(0)}, [{"generated": ""}])
    trainer._save_attention_plot = lambda w, epoch, kind: log.append(("plot", kind, epoch, w))
    real_save = trainer.save_checkpoint

    def save(name):
        log.append((name, trainer.current_epoch, trainer.best_metric))
        real_save(name)
    trainer.save_checkpoint = save
    return log


LAST, BEST = "checkpoint-last-epoch-model.pth", "checkpoint-best-metric-model.pth"


def test_best_checkpoint_rule_across_calls(make_trainer):
    trainer = make_trainer()
    log = scripted_loop(trainer, [30.0, 25.0, 25.0, 27.0, 40.0, float("nan"), 20.0])
    trainer.train(Loader(5), Loader(5), 4)
    saves = [e for e in log if e[0] != "plot"]
    assert saves == [(BEST, 0, 30.0), (LAST, 0, 30.0), (BEST, 1, 25.0), (LAST, 1, 25.0),
                     (LAST, 2, 25.0), (LAST, 3, 25.0)]
    assert trainer.best_metric == 25.0 and trainer.current_epoch == 4
    # a later call keeps the better best checkpoint; NaN never counts
    del log[:]
    trainer.train(Loader(5), Loader(5), 3)
    saves = [e for e in log if e[0] != "plot"]
    assert saves == [(LAST, 4, 25.0), (LAST, 5, 25.0), (BEST, 6, 20.0), (LAST, 6, 20.0)]
    assert torch.load(trainer.best_model_path, weights_only=False)["best_metric"] == 20.0


@pytest.mark.parametrize("bad", [math.nan, math.inf])
def test_a_model_with_non_finite_weights_never_becomes_the_best(make_trainer, capsys, bad):
    trainer = make_trainer()
    log = scripted_loop(trainer, [141.0, 100.0])
    scripted_validation = trainer._validate_epoch

    def spoiled(loader):  # epoch 1 leaves a weight non-finite, and its CER improves
        if trainer.current_epoch == 1:
            with torch.no_grad():
                next(trainer.model.parameters()).view(-1)[0] = bad
        return scripted_validation(loader)
    trainer._validate_epoch = spoiled
    trainer.train(Loader(5), Loader(5), 2)

    assert [e for e in log if e[0] != "plot"] == [(BEST, 0, 141.0), (LAST, 0, 141.0), (LAST, 1, 141.0)]
    assert trainer.best_metric == 141.0 and trainer.current_epoch == 2
    assert ("Warning: epoch 1 would improve the best val cer, but the model has non-finite "
            "parameters (NaN or infinite); the best checkpoint is kept\n") in capsys.readouterr().out
    best = torch.load(trainer.best_model_path, weights_only=False)
    last = torch.load(trainer.last_model_path, weights_only=False)
    assert (best["epoch"], last["epoch"], last["best_metric"]) == (0, 1, 141.0)
    assert all(t.isfinite().all() for t in best["model_state_dict"].values() if t.is_floating_point())
    assert not all(t.isfinite().all() for t in last["model_state_dict"].values() if t.is_floating_point())


def test_resumed_run_keeps_the_better_best_checkpoint(make_trainer):
    trainer = make_trainer()
    scripted_loop(trainer, [10.0])
    trainer.train(Loader(5), Loader(5), 1)
    resumed = make_trainer()
    resumed.load_checkpoint(LAST)
    assert resumed.best_metric == 10.0 and resumed.current_epoch == 0
    log = scripted_loop(resumed, [12.0])
    resumed.train(Loader(5), Loader(5), 1)
    assert [e[0] for e in log if e[0] != "plot"] == [LAST]
    assert torch.load(resumed.best_model_path, weights_only=False)["best_metric"] == 10.0


def scripted_run(make_trainer, tok, kind, figures, kill_epoch=None, kill_at="inside best"):
    """A speech or language-model trainer whose epochs report `figures`; in
    `kill_epoch` the run is stopped once, at `kill_at`: inside the best save
    (before its file is replaced), right after it, or inside the last save."""
    if kind == "speech":
        trainer, key = make_trainer(), "cer"
    else:
        torch.manual_seed(0)
        model = DecoderOnlyTransformer(1, 16, 2, 32, 0.0, 64, tok.num_classes)
        trainer, key = make_trainer(model=model, cls=LMTrainer), "ce_loss_char"
    figures = list(figures)
    attn = {"dec_self": torch.zeros(2, 3, 3)}
    trainer._train_epoch = lambda loader: ({"ce_loss": 1.0}, attn)
    trainer._validate_epoch = lambda loader: ({key: figures.pop(0)}, attn)
    trainer.generate = lambda loader: []
    trainer._save_attention_plot = lambda *args: None
    trainer._save_generated_text = lambda *args: None
    real_save = trainer.save_checkpoint
    pending = [kill_epoch]

    def save(name):
        stop = trainer.current_epoch in pending
        if stop and (kill_at, name) in {("inside best", BEST), ("inside last", LAST)}:
            pending.clear()
            raise KeyboardInterrupt  # the old file stays, as after a kill mid-write
        real_save(name)
        if stop and (kill_at, name) == ("after best", BEST):
            pending.clear()
            raise KeyboardInterrupt  # as a failing tracking upload or Ctrl-C there
    trainer.save_checkpoint = save
    return trainer


def assert_last_claims_no_lost_best(trainer):
    last = torch.load(trainer.last_model_path, weights_only=False)["best_metric"]
    if os.path.exists(trainer.best_model_path):
        assert last >= torch.load(trainer.best_model_path, weights_only=False)["best_metric"]
    else:
        assert last == math.inf


@pytest.mark.parametrize("kind", ["speech", "text"])
@pytest.mark.parametrize("figures, resumed_figure", [
    ([30.0, 25.0], 27.0),  # killed at the second improvement
    ([30.0, 35.0, 25.0], 28.0),  # after an epoch that did not improve
])
def test_a_kill_inside_the_best_save_strands_no_best(make_trainer, tok, kind, figures,
                                                     resumed_figure):
    trainer = scripted_run(make_trainer, tok, kind, figures, kill_epoch=len(figures) - 1)
    with pytest.raises(KeyboardInterrupt):
        trainer.train(Loader(5), Loader(5), len(figures))
    assert_last_claims_no_lost_best(trainer)
    # A driver that saves on Ctrl-C must not store the best that was never written.
    trainer.save_checkpoint(LAST)
    assert_last_claims_no_lost_best(trainer)

    # Resumed from the last checkpoint, a figure better than the best file's is a new best.
    resumed = scripted_run(make_trainer, tok, kind, [resumed_figure])
    resumed.load_checkpoint(LAST)
    resumed.train(Loader(5), Loader(5), 1)
    assert_last_claims_no_lost_best(resumed)
    assert torch.load(resumed.best_model_path, weights_only=False)["best_metric"] == resumed_figure


class FailingUpload:
    """Tracking whose upload of the best checkpoint of epoch `epoch` fails."""

    def __init__(self, trainer, epoch):
        self.trainer, self.epoch = trainer, epoch

    def log(self, *args, **kwargs):
        pass

    def save(self, path):
        if path.endswith(BEST) and self.trainer.current_epoch == self.epoch:
            raise RuntimeError("upload failed")


@pytest.mark.parametrize("kind", ["speech", "text"])
@pytest.mark.parametrize("kill_at", ["inside last", "after best", "tracking upload"])
def test_a_resume_after_an_interrupted_epoch_keeps_the_better_best(make_trainer, tok, monkeypatch,
                                                                   kind, kill_at):
    # Epoch 1 improves 5.0 to 3.0 and is stopped once the best file holds 3.0.
    trainer = scripted_run(make_trainer, tok, kind, [5.0, 3.0], kill_epoch=1, kill_at=kill_at)
    error = KeyboardInterrupt
    if kill_at == "tracking upload":
        trainer.use_wandb, error = True, RuntimeError
        monkeypatch.setattr(fitcore, "wandb", FailingUpload(trainer, 1))
    with pytest.raises(error):
        trainer.train(Loader(5), Loader(5), 2)
    best = torch.load(trainer.best_model_path, weights_only=True)
    assert (best["epoch"], best["best_metric"]) == (1, 3.0)
    if kill_at != "inside last":
        assert trainer.best_metric == 3.0
        trainer.save_checkpoint(LAST)  # a driver saving on Ctrl-C
        last = torch.load(trainer.last_model_path, weights_only=True)
        assert (last["epoch"], last["best_metric"]) == (1, 3.0)
    else:  # killed: the last checkpoint is an epoch behind, with the figure before 3.0
        last = torch.load(trainer.last_model_path, weights_only=True)
        assert (last["epoch"], last["best_metric"]) == (0, 5.0)

    resumed = scripted_run(make_trainer, tok, kind, [4.0, 3.5])
    resumed.load_checkpoint(LAST)
    assert resumed.best_metric == 3.0
    resumed.train(Loader(5), Loader(5), 2)
    best = torch.load(resumed.best_model_path, weights_only=True)
    assert (best["epoch"], best["best_metric"]) == (1, 3.0)  # neither 4.0 nor 3.5 replaced it
    last = torch.load(resumed.last_model_path, weights_only=True)
    assert (last["epoch"], last["best_metric"]) == (resumed.current_epoch - 1, 3.0)


@pytest.mark.parametrize("kind", ["speech", "text"])
def test_a_resume_keeps_the_better_best_when_the_figures_are_tensors(make_trainer, tok, kind):
    # A validation step may report its figure as a tensor, which best_metric
    # and both checkpoints then hold; the best file's figure still counts.
    trainer = scripted_run(make_trainer, tok, kind, map(torch.tensor, [5.0, 3.0]), kill_epoch=1,
                           kill_at="inside last")
    with pytest.raises(KeyboardInterrupt):
        trainer.train(Loader(5), Loader(5), 2)
    resumed = scripted_run(make_trainer, tok, kind, map(torch.tensor, [4.0, 3.5]))
    resumed.load_checkpoint(LAST)
    assert resumed.best_metric == 3.0
    resumed.train(Loader(5), Loader(5), 2)
    best = torch.load(resumed.best_model_path, weights_only=True)
    assert (best["epoch"], best["best_metric"]) == (1, 3.0)


@pytest.mark.parametrize("names, expected", [
    (["enc_self_1", "enc_self_2"], []),
    (["layer1_dec_self", "layer2_dec_self", "layer1_dec_cross", "layer2_dec_cross"],
     [("decoder_self", "layer1_dec_self"), ("decoder_cross", "layer2_dec_cross")]),
    (["layer1_dec_cross"], [("decoder_cross", "layer1_dec_cross")]),
    ([], []),
])
def test_heat_map_selection(make_trainer, names, expected):
    trainer = make_trainer()
    attn = {name: torch.full((2, 3, 4), float(i)) for i, name in enumerate(names)}
    attn_copy = dict(attn)
    log = scripted_loop(trainer, [5.0], attn=attn)
    trainer.train(Loader(5), Loader(5), 1)
    plots = [e for e in log if e[0] == "plot"]
    assert [(kind, epoch) for _, kind, epoch, _ in plots] == [(k, 0) for k, _ in expected]
    for (_, _, _, weights), (_, name) in zip(plots, expected):
        assert torch.equal(weights, attn_copy[name][0])


def test_plateau_scheduler_steps_with_val_cer_before_logging(make_trainer):
    trainer = make_trainer()
    trainer.scheduler = torch.optim.lr_scheduler.ReduceLROnPlateau(trainer.optimizer, patience=0)
    scripted_loop(trainer, [5.0, 6.0, 7.0])
    trainer.train(Loader(5), Loader(5), 3)
    assert trainer.scheduler.best == 5.0 and trainer.scheduler.last_epoch == 3
    assert [h["lr"] for h in trainer.training_history] == pytest.approx([1e-3, 1e-4, 1e-5])


def test_other_scheduler_not_stepped_by_the_loop(make_trainer):
    trainer = make_trainer()
    scripted_loop(trainer, [5.0, 6.0])
    trainer.train(Loader(5), Loader(5), 2)
    assert trainer.scheduler.last_epoch == 0


def test_epoch_results_must_be_pairs(make_trainer):
    trainer = make_trainer()
    trainer._train_epoch = lambda loader: ({}, {}, {})
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        trainer.train(Loader(5), Loader(5), 1)
    assert trainer.current_epoch == 0
