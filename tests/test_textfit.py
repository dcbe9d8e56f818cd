"""LMTrainer: epochs, accumulation, generation, evaluation, the epoch loop and
its checkpoints, on a tiny decoder-only model and a tiny corpus."""
import abc
import copy
import inspect
import json
import math
import os
import queue
import random
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
import torch
import tqdm as tqdm_pkg
import yaml
from torch.utils.data import DataLoader

from corvane.data.textcorpus import LMDataset
from corvane.data.tokenizer import VellTokenizer
from corvane.decoding.tokensearch import SequenceGenerator
from corvane.model import DecoderOnlyTransformer
from corvane.trainers import textfit
from corvane.trainers.fitcore import BaseTrainer
from corvane.trainers.textfit import LMTrainer
from corvane.utils.paceplan import create_scheduler
from interrupts import interrupt_first_call

SENTENCES = [
    "the cat sat on the mat.",
    "a dog ran in the park today.",
    "birds sing in the early morning light.",
    "we read books at night.",
    "it rains a lot here in the autumn.",
    "she wrote a short letter to her friend.",
    "the river flows past the old mill.",
    "hello there.",
    "red apples fall from the tall tree.",
    "time moves on.",
    "the quick brown fox jumps over the lazy dog.",
    "my little garden grows green beans and peas.",
]
LAST = "checkpoint-last-epoch-model.pth"
BEST = "checkpoint-best-metric-model.pth"

pytestmark = pytest.mark.usefixtures("one_thread")




@pytest.fixture
def corpus(tmp_path):
    root = tmp_path / "corpus"
    splits = {"train": SENTENCES, "val": SENTENCES[:6], "test": SENTENCES[6:]}
    for partition, texts in splits.items():
        (root / partition).mkdir(parents=True)
        for i, text in enumerate(texts):
            np.save(root / partition / f"{i:03d}.npy", np.array([text]))
    return root


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("WANDB_DIR", str(tmp_path))
    (tmp_path / "config.yaml").write_text("training: {}\n")
    return tmp_path


@pytest.fixture
def make(workdir, corpus, capsys):
    """make(...) -> (trainer, loader factory); construction output is discarded."""

    def build(G=1, smoothing=None, run="run", max_len=64, optimizer="adamw", lr=1e-3, cls=LMTrainer,
              training=None):
        torch.manual_seed(0)
        tokenizer = VellTokenizer()
        model = DecoderOnlyTransformer(1, 16, 2, 32, 0.0, max_len, tokenizer.num_classes)
        training = {"gradient_accumulation_steps": G} if training is None else training
        if smoothing is not None:
            training["label_smoothing"] = smoothing
        config = {"training": training, "data": {"batch_size": 2}, "dataset": {"root": str(corpus)}}
        trainer = cls(model, tokenizer, config, run, "config.yaml", "cpu")
        if optimizer in ("sgd", "fused sgd"):
            trainer.optimizer = torch.optim.SGD(trainer.model.parameters(), lr=lr, fused=optimizer == "fused sgd")
        else:
            trainer.optimizer = torch.optim.AdamW(trainer.model.parameters(), lr=lr)
        trainer.scheduler = torch.optim.lr_scheduler.LambdaLR(trainer.optimizer, lambda step: 1.0)
        # A scale of 1 never overflows in float16, so no step is skipped and the
        # optimizer's own step counts are exact.
        trainer.scaler = torch.amp.GradScaler("cpu", init_scale=1.0, growth_interval=10**6)
        datasets = {}

        def loader(partition="train", batches=None, batch_size=2):
            if partition not in datasets:
                datasets[partition] = LMDataset(partition, config, tokenizer)
            ds = datasets[partition]
            sampler = None
            if batches is not None:
                sampler = [i % len(ds) for i in range(batches * batch_size)]
            return DataLoader(ds, batch_size=batch_size, sampler=sampler, collate_fn=ds.collate_fn)

        capsys.readouterr()
        return trainer, loader

    return build


def adam_steps(optimizer):
    states = [s for s in optimizer.state.values() if "step" in s]
    return int(states[0]["step"]) if states else 0


def expt(trainer, *parts):
    return os.path.join(trainer.expt_root, *parts)


# ---------------------------------------------------------------------------
# Module and construction
# ---------------------------------------------------------------------------


def test_class_derives_from_the_trainer_core():
    assert issubclass(LMTrainer, BaseTrainer)
    assert type(LMTrainer) is type(BaseTrainer) and isinstance(LMTrainer, abc.ABCMeta)
    assert not LMTrainer.__abstractmethods__
    assert (LMTrainer.__module__, LMTrainer.__qualname__) == ("corvane.trainers.textfit", "LMTrainer")
    assert LMTrainer.__doc__.strip() == (
        "Language Model Trainer class that handles the training, validation, and generation loops.")
    assert LMTrainer._train_epoch.__doc__.startswith("Train for one epoch.")
    assert LMTrainer._validate_epoch.__doc__.strip() == "Validate for one epoch."
    assert textfit.SequenceGenerator is SequenceGenerator
    assert textfit.nn is torch.nn and textfit.tqdm is tqdm_pkg.tqdm


@pytest.mark.parametrize("name, signature, annotations", [
    ("__init__", "(self, model, tokenizer, config, run_name, config_file, device=None)", None),
    ("_train_epoch", "(self, dataloader)", {"return": "Tuple[Dict[str, float], Dict[str, torch.Tensor]]"}),
    ("_validate_epoch", "(self, dataloader)", None),
    ("train", "(self, train_dataloader, val_dataloader, epochs)", {"epochs": "int"}),
    ("evaluate", "(self, test_dataloader)", None),
    ("generate", "(self, dataloader, generation_config=None)",
     {"generation_config": "Optional[Dict[str, Any]]", "return": "List[Dict[str, Any]]"}),
    ("_get_evaluation_generation_configs", "(self)", {"return": "Dict[str, Dict[str, Any]]"}),
])
def test_operations_signatures_and_annotations(name, signature, annotations):
    method = getattr(LMTrainer, name)
    assert str(inspect.signature(method)) == signature
    assert getattr(method, "__annotations__", None) == annotations
    if annotations:
        assert method.__qualname__ == f"LMTrainer.{name}"


@pytest.mark.parametrize("smoothing, expected", [(None, 0.0), (0.25, 0.25)])
def test_criterion_ignores_padding_with_configured_smoothing(make, smoothing, expected):
    trainer, _ = make(smoothing=smoothing)
    assert isinstance(trainer.criterion, torch.nn.CrossEntropyLoss)
    assert trainer.criterion.ignore_index == trainer.tokenizer.pad_id
    assert trainer.criterion.label_smoothing == expected


# torch takes a smoothing below 0 as none at all and fails on one above 1 only
# at the first batch: both are refused before the trainer makes its folder.
@pytest.mark.parametrize("value, outcome", [
    (-0.1, (ValueError, r"must be between 0 and 1, got -0\.1$")),
    (1.5, (ValueError, r"must be between 0 and 1, got 1\.5$")),
    (float("nan"), (ValueError, r"must be a finite number, got nan$")),
    (yaml.safe_load(".inf"), (ValueError, r"must be a finite number, got inf$")),
    # YAML reads true, yes and on as True: never the smoothing 1.0.
    (yaml.safe_load("true"), (TypeError, r"must be a number, got bool$")),
    (np.bool_(True), (TypeError, r"must be a number, got numpy\.bool")),
    ("0.1", (TypeError, r"must be a number, got str '0\.1'")),
    (None, (TypeError, r"must be a number, got NoneType$")),
    ([0.1], (TypeError, r"must be a number, got list$")),
    (torch.tensor([0.1]).to_sparse(), (TypeError, r"must be a number, got torch\.Tensor \(a tensor only in the strided")),
    (0, 0.0), (0.0, 0.0), (1.0, 1.0), (np.float32(0.5), 0.5), (torch.tensor(0.2), 0.2),
    # A tensor of one value is the number it holds, whatever its shape or gradient: the loss gets that float.
    (torch.tensor([0.1]), 0.1), (torch.tensor(0.1, requires_grad=True), 0.1),
], ids=repr)
def test_label_smoothing_is_checked_at_construction(make, workdir, capsys, value, outcome):
    if isinstance(outcome, tuple):
        with pytest.raises(outcome[0], match=r"^config\['training'\]\['label_smoothing'\] " + outcome[1]):
            make(training={"gradient_accumulation_steps": 1, "label_smoothing": value})
        assert capsys.readouterr().out == "" and not (workdir / "expts").exists()
        return
    trainer, _ = make(training={"gradient_accumulation_steps": 1, "label_smoothing": value})
    assert type(trainer.criterion.label_smoothing) in (int, float)  # never the tensor
    logits, targets = torch.randn(4, 7), torch.tensor([1, 2, 0, 3])
    expected = torch.nn.functional.cross_entropy(logits, targets, ignore_index=0, label_smoothing=outcome)
    assert torch.allclose(trainer.criterion(logits, targets), expected)


def test_config_without_training_section_fails_in_the_core(workdir):
    model = DecoderOnlyTransformer(1, 16, 2, 32, 0.0, 64, VellTokenizer().num_classes)
    with pytest.raises(KeyError, match="training"):
        LMTrainer(model, VellTokenizer(), {}, "run", "config.yaml", "cpu")


# ---------------------------------------------------------------------------
# Training epoch: accumulation, scheduler, figures
# ---------------------------------------------------------------------------


class RecordingBar(tqdm_pkg.tqdm):
    instances = []

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.init_kwargs = kwargs
        self.postfixes = []
        RecordingBar.instances.append(self)

    def set_postfix(self, ordered_dict=None, refresh=True, **kwargs):
        self.postfixes.append(dict(kwargs))
        super().set_postfix(ordered_dict, refresh, **kwargs)


@pytest.fixture
def bars(monkeypatch):
    RecordingBar.instances = []
    monkeypatch.setattr(textfit, "tqdm", RecordingBar)
    return RecordingBar.instances


@pytest.mark.parametrize("batches, G, steps", [(10, 4, 3), (8, 4, 2), (3, 4, 1), (5, 1, 5), (4, 5, 1)])
def test_accumulation_takes_the_optimizer_and_scheduler_steps(make, bars, batches, G, steps):
    trainer, loader = make(G=G)
    metrics, attn = trainer._train_epoch(loader(batches=batches))
    assert adam_steps(trainer.optimizer) == steps
    assert trainer.scheduler.last_epoch == steps
    # No gradient left pending after the epoch.
    assert all(p.grad is None or not p.grad.any() for p in trainer.model.parameters())
    assert trainer.model.training
    (bar,) = bars
    assert bar.init_kwargs == dict(total=batches, dynamic_ncols=True, leave=False, position=0,
                                   desc="[Training LM]")
    assert [p["acc_step"] for p in bar.postfixes] == [f"{i % G + 1}/{G}" for i in range(batches)]
    assert list(bar.postfixes[-1]) == ["ce_loss_token", "perplexity_token", "acc_step"]
    assert bar.postfixes[-1]["ce_loss_token"] == f"{metrics['ce_loss_token']:.4f}"


def test_closing_step_applies_the_remainder_each_divided_by_G(make):
    trainer, loader = make(G=4, optimizer="sgd", lr=1.0)
    reference = copy.deepcopy(trainer.model)
    batches = list(loader(batches=3))
    criterion = torch.nn.CrossEntropyLoss(ignore_index=0)
    for shifted, golden, lengths in batches:
        with torch.autocast("cpu", dtype=torch.float16):
            logits, _ = reference(shifted, target_lengths=lengths)
            loss = criterion(logits.reshape(-1, logits.size(-1)), golden.reshape(-1))
        (loss / 4).backward()
    expected = {n: p - p.grad for n, p in reference.named_parameters()}

    trainer._train_epoch(loader(batches=3))
    for name, p in trainer.model.named_parameters():
        torch.testing.assert_close(p.detach(), expected[name].detach(), msg=name)


@pytest.mark.filterwarnings("ignore:Detected call of:UserWarning")
def test_skipped_step_still_steps_the_scheduler_and_clears_gradients(make):
    trainer, loader = make(G=1)
    trainer.scaler = torch.amp.GradScaler("cpu", init_scale=float("inf"))
    before = [p.detach().clone() for p in trainer.model.parameters()]
    trainer._train_epoch(loader(batches=2))
    assert trainer.scheduler.last_epoch == 2
    assert adam_steps(trainer.optimizer) == 0
    assert all(torch.equal(a, p) for a, p in zip(before, trainer.model.parameters()))
    assert all(p.grad is None or not p.grad.any() for p in trainer.model.parameters())


@pytest.mark.filterwarnings("ignore:Detected call of:UserWarning", "ignore:Seems like `optimizer.step:UserWarning")
@pytest.mark.parametrize("optimizer", ["sgd", "fused sgd"])
@pytest.mark.parametrize("where, autograd", [("optimizer", "kept"), ("optimizer", "left off"), ("scheduler", "kept")])
def test_a_step_cut_short_leaves_the_scaler_ready_for_the_next(make, where, autograd, optimizer):
    # A Ctrl-C inside the scaler's step (gradients unscaled, not yet stepped), or
    # between its step and its update: the next step unscales its own gradients
    # (the scale here is 1024) and is taken, where it used to step with them
    # scaled, or fail with "step() has already been called since the last update()".
    # A fused optimizer, which unscales by itself, used to divide by the scale twice.
    # Autograd left off used to fail every later step ("does not require grad").
    trainer, loader = make(G=1, optimizer=optimizer, lr=1.0)
    trainer.scaler = torch.amp.GradScaler("cpu", init_scale=1024.0, growth_interval=10**6)
    interrupt_first_call(getattr(trainer, where), "step", autograd)
    with torch.enable_grad():  # on again for later tests, whatever happens here
        with pytest.raises(KeyboardInterrupt):
            trainer._train_epoch(loader(batches=1))
        assert torch.is_grad_enabled()
    reference = copy.deepcopy(trainer.model)
    reference.zero_grad(set_to_none=True)
    (shifted, golden, lengths), = loader(batches=1)
    with torch.autocast("cpu", dtype=torch.float16):
        logits, _ = reference(shifted, target_lengths=lengths)
        loss = torch.nn.CrossEntropyLoss(ignore_index=0)(logits.reshape(-1, logits.size(-1)), golden.reshape(-1))
    (loss * 1024.0).backward()  # as the scaler scales it, so float16 rounds alike
    expected = {n: p - p.grad / 1024.0 for n, p in reference.named_parameters()}

    trainer._train_epoch(loader(batches=1))
    for name, p in trainer.model.named_parameters():
        torch.testing.assert_close(p.detach(), expected[name].detach(), msg=name)
    assert trainer.scaler.get_scale() == 1024.0


class RecordingLoss(torch.nn.CrossEntropyLoss):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.calls = []

    def forward(self, logits, targets):
        loss = super().forward(logits, targets)
        self.calls.append((loss.item(), int((targets != self.ignore_index).sum())))
        return loss


@pytest.mark.parametrize("epoch", ["_train_epoch", "_validate_epoch"])
def test_epoch_figures_are_token_weighted(make, epoch):
    trainer, loader = make(G=2)
    trainer.criterion = RecordingLoss(ignore_index=trainer.tokenizer.pad_id)
    dl = loader(batch_size=5)  # 12 transcripts: batches of 5, 5 and 2 with unequal token counts
    metrics, _ = getattr(trainer, epoch)(dl)

    calls = trainer.criterion.calls
    tokens = sum(n for _, n in calls)
    weighted = sum(loss * n for loss, n in calls) / tokens
    assert len({n for _, n in calls}) > 1
    assert abs(weighted - sum(loss for loss, _ in calls) / len(calls)) > 1e-6
    assert list(metrics) == ["ce_loss_token", "ce_loss_char", "perplexity_token", "perplexity_char"]
    assert all(type(v) is float for v in metrics.values())
    assert metrics["ce_loss_token"] == pytest.approx(weighted, rel=1e-12)
    char = weighted / dl.dataset.get_avg_chars_per_token()
    assert metrics["ce_loss_char"] == pytest.approx(char, rel=1e-12)
    assert metrics["perplexity_token"] == torch.tensor(metrics["ce_loss_token"]).exp().item()
    assert metrics["perplexity_char"] == torch.tensor(metrics["ce_loss_char"]).exp().item()


@pytest.mark.parametrize("epoch", ["_train_epoch", "_validate_epoch"])
def test_per_character_figures_divide_by_the_datasets_chars_per_token(make, monkeypatch, epoch):
    # The character tokenizer has exactly one character per token, which hides
    # a per-character figure taken from the per-token loss.
    trainer, loader = make(G=2)
    dl = loader(batches=3)
    monkeypatch.setattr(dl.dataset, "get_avg_chars_per_token", lambda: 2.5)
    metrics, _ = getattr(trainer, epoch)(dl)

    token = metrics["ce_loss_token"]
    assert metrics["ce_loss_char"] == pytest.approx(token / 2.5, rel=1e-12)
    # The perplexities are exponentials in float32.
    assert metrics["perplexity_char"] == pytest.approx(math.exp(token / 2.5), rel=1e-6)
    assert metrics["perplexity_token"] == pytest.approx(math.exp(token), rel=1e-6)


@pytest.mark.parametrize("value", [0, -1, 2.5, True, "2", None])
def test_bad_accumulation_steps_are_refused_before_the_first_batch(make, value):
    trainer, loader = make(training={"gradient_accumulation_steps": value})
    before = [p.detach().clone() for p in trainer.model.parameters()]
    trainer.model.eval()
    needs = "at least 1" if type(value) is int else "an integer of at least 1"
    shown = f"{value!r} (write {value} without quotes)" if isinstance(value, str) else value
    with pytest.raises(ValueError) as err:
        trainer._train_epoch(loader(batches=2))
    assert str(err.value) == f"config['training']['gradient_accumulation_steps'] must be {needs}, got {shown}"
    assert all(torch.equal(a, p) for a, p in zip(before, trainer.model.parameters()))
    assert trainer.scheduler.last_epoch == 0 and not trainer.model.training


@pytest.mark.parametrize("value, shown", [(10**30, "1000000000000000000000000000000"), (1e30, "1e+30")])
def test_accumulation_steps_beyond_64_bits_are_refused(make, value, shown):
    # The loop and the scheduler count in 64 bits: such a count would be clamped.
    trainer, loader = make(training={"gradient_accumulation_steps": value})
    with pytest.raises(ValueError) as err:
        trainer._train_epoch(loader(batches=2))
    assert str(err.value) == ("config['training']['gradient_accumulation_steps'] must be at most "
                              f"9223372036854775807, got {shown}")
    with pytest.raises(ValueError, match=r"^gradient_accumulation_steps must be at most 9223372036854775807"):
        create_scheduler(trainer.optimizer, {"name": "cosine", "cosine": {}}, loader(batches=2), value)


def test_missing_accumulation_steps_is_a_key_error(make):
    trainer, loader = make(training={})
    with pytest.raises(KeyError, match="gradient_accumulation_steps"):
        trainer._train_epoch(loader(batches=2))


@pytest.mark.parametrize("epoch", ["_train_epoch", "_validate_epoch"])
def test_empty_loader_fails_with_zero_division(make, epoch):
    trainer, loader = make(G=1)
    with pytest.raises(ZeroDivisionError):
        getattr(trainer, epoch)(loader(batches=0))
    assert adam_steps(trainer.optimizer) == 0 and trainer.scheduler.last_epoch == 0


# ---------------------------------------------------------------------------
# Validation epoch
# ---------------------------------------------------------------------------


def test_validation_changes_no_state_and_includes_smoothing(make, bars):
    trainer, loader = make(smoothing=0.1)
    trainer.optimizer = trainer.scheduler = None  # not needed
    params = [p.detach().clone() for p in trainer.model.parameters()]
    scale = trainer.scaler.get_scale()
    dl = loader("val", batch_size=6)
    metrics, attn = trainer._validate_epoch(dl)

    assert not trainer.model.training
    assert all(torch.equal(a, p) and p.grad is None for a, p in zip(params, trainer.model.parameters()))
    assert trainer.scaler.get_scale() == scale
    first = next(iter(attn.values()))
    assert first.is_inference() and not first.requires_grad
    (shifted, golden, lengths), = list(dl)
    with torch.no_grad():
        logits, _ = trainer.model(shifted, target_lengths=lengths)
    smoothed = torch.nn.CrossEntropyLoss(ignore_index=0, label_smoothing=0.1)(
        logits.reshape(-1, logits.size(-1)), golden.reshape(-1))
    assert metrics["ce_loss_token"] == pytest.approx(smoothed.item(), rel=1e-5)
    assert bars[0].init_kwargs["desc"] == "[Validating LM]"
    assert list(bars[0].postfixes[-1]) == ["ce_loss_token", "perplexity_token"]


# ---------------------------------------------------------------------------
# Generation
# ---------------------------------------------------------------------------


class SpyGenerator(SequenceGenerator):
    made = []

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.init_kwargs = kwargs
        self.calls = []
        SpyGenerator.made.append(self)

    def generate_greedy(self, x, **kwargs):
        self.calls.append(("greedy", x.shape[1], kwargs))
        return super().generate_greedy(x, **kwargs)

    def generate_sample(self, x, **kwargs):
        self.calls.append(("sample", x.shape[1], kwargs))
        return super().generate_sample(x, **kwargs)

    def generate_beam(self, x, **kwargs):
        self.calls.append(("beam", x.shape[1], kwargs))
        self.beam_result = super().generate_beam(x, **kwargs)
        return self.beam_result


@pytest.fixture
def spy(monkeypatch):
    SpyGenerator.made = []
    monkeypatch.setattr(textfit, "SequenceGenerator", SpyGenerator)
    return SpyGenerator.made


GREEDY = "Generating with greedy search..."
SAMPLING = "Generating with sampling..."
BEAM = "Generating with beam search..."


@pytest.mark.parametrize("config, line, strategy, prompt_length, kwargs", [
    (None, GREEDY, "greedy", 20, dict(temperature=1.0, repeat_penalty=1.0)),
    ({}, GREEDY, "greedy", 10, dict(temperature=1.0, repeat_penalty=1.0)),
    ({"max_length": 5, "repeat_penalty": 1.3}, GREEDY, "greedy", 10, dict(temperature=1.0, repeat_penalty=1.3)),
    ({"top_k": 0, "top_p": 0.9}, SAMPLING, "sample", 10, dict(temperature=1.0, top_k=0, top_p=0.9)),
    ({"top_k": 5}, SAMPLING, "sample", 10, dict(temperature=1.0, top_k=5, top_p=1.0)),
    ({"top_p": 1.0, "temperature": 0.5}, SAMPLING, "sample", 10, dict(temperature=0.5, top_k=0, top_p=1.0)),
    ({"top_k": 5, "beam_width": 4}, SAMPLING, "sample", 10, dict(temperature=1.0, top_k=5, top_p=1.0)),
    ({"beam_width": 4}, BEAM, "beam", 10, dict(beam_width=4, temperature=1.0, repeat_penalty=1.0)),
    # Counts written as floats (as YAML and configuration libraries give 2.0) count as the
    # equal int, which the search and the prompt draw get.
    ({"top_k": 5.0, "num_samples": 10.0, "prompt_length": 12.0}, SAMPLING, "sample", 12,
     dict(temperature=1.0, top_k=5, top_p=1.0)),
    (yaml.safe_load("{beam_width: 4.0, prompt_length: 10.0}"), BEAM, "beam", 10,
     dict(beam_width=4, temperature=1.0, repeat_penalty=1.0)),
    ({"beam_width": np.float32(3), "num_samples": torch.tensor(10.0)}, BEAM, "beam", 10,
     dict(beam_width=3, temperature=1.0, repeat_penalty=1.0)),
])
def test_generate_picks_the_strategy_and_returns_records(make, spy, capsys, config, line, strategy,
                                                         prompt_length, kwargs):
    trainer, loader = make()
    dl = loader("train")
    capsys.readouterr()
    records = trainer.generate(dl, config) if config is not None else trainer.generate(dl)

    assert capsys.readouterr().out == line + "\n"
    (gen,) = spy
    assert gen.init_kwargs == dict(score_fn=gen.score_fn, tokenizer=trainer.tokenizer, max_length=64,
                                   device="cpu")
    assert gen.calls == [(strategy, prompt_length, kwargs)]
    assert all(type(gen.calls[0][2][key]) is int for key in ("top_k", "beam_width") if key in kwargs)
    eligible = [s for s in SENTENCES if len(s) + 1 > prompt_length]
    assert len(records) == min(10, len(eligible))
    for record in records:
        assert list(record) == ["prompt", "original", "generated", "score"]
        assert type(record["score"]) is float
        assert len(record["prompt"]) == prompt_length - 1  # the start id decodes to nothing
        assert record["prompt"] + record["original"] in SENTENCES
    assert not trainer.model.training


def test_generate_keeps_the_best_beam(make, spy):
    trainer, loader = make()
    records = trainer.generate(loader("train"), {"beam_width": 3, "num_samples": 4})
    sequences, scores = spy[0].beam_result
    tok = trainer.tokenizer
    rows = SequenceGenerator.post_process_sequence(sequences[:, 0], tok)
    assert [r["generated"] for r in records] == [tok.decode(row[10:].tolist()) for row in rows]
    assert [r["score"] for r in records] == scores[:, 0].tolist()


def test_generate_same_seed_draws_the_same_prompts(make):
    trainer, loader = make()
    dl = loader("train")
    first = trainer.generate(dl, {"num_samples": 5, "seed": 3})
    second = trainer.generate(dl, {"num_samples": 5, "seed": 3})
    assert first == second  # greedy: also the same continuations


# What the generator refuses, and numbers outside the settings rule (bools, inf,
# NaN), refused by full key before any line is printed or prompt drawn; the
# generator's limits keep its words ("top_p must be > 0 and <= 1.0").
@pytest.mark.parametrize("config, error, message", [
    ({"top_k": 5, "top_p": 0.0}, ValueError, "generation_config['top_p'] must be > 0 and <= 1.0, got 0.0"),
    ({"top_k": 5, "top_p": 1.5}, ValueError, "generation_config['top_p'] must be > 0 and <= 1.0, got 1.5"),
    ({"top_p": 0.5, "top_k": -1}, ValueError, "generation_config['top_k'] must be >= 0, got -1"),
    # Below 64 bits too, the generator's limit comes first.
    ({"top_p": 0.5, "top_k": -10**19}, ValueError, "generation_config['top_k'] must be >= 0, got -10000000000000000000"),
    ({"top_k": 3, "temperature": 0}, ValueError, "generation_config['temperature'] must be > 0, got 0"),
    ({"temperature": 0.0}, ValueError, "generation_config['temperature'] must be > 0, got 0.0"),
    ({"beam_width": 3, "temperature": -1.0}, ValueError, "generation_config['temperature'] must be > 0, got -1.0"),
    ({"repeat_penalty": 0}, ValueError, "generation_config['repeat_penalty'] must be > 0, got 0"),
    ({"beam_width": 3, "repeat_penalty": -1.2}, ValueError,
     "generation_config['repeat_penalty'] must be > 0, got -1.2"),
    (yaml.safe_load("{temperature: yes}"), TypeError, "generation_config['temperature'] must be a real number, got bool"),
    (yaml.safe_load("{repeat_penalty: .inf}"), ValueError,
     "generation_config['repeat_penalty'] must be a finite number, got inf"),
    ({"top_k": 5, "top_p": float("nan")}, ValueError, "generation_config['top_p'] must be a finite number, got nan"),
    # Compared to choose the search: a NaN or infinite one chooses nothing it means.
    ({"top_k": float("nan")}, ValueError, "generation_config['top_k'] must be a finite number, got nan"),
    ({"beam_width": float("-inf")}, ValueError, "generation_config['beam_width'] must be a finite number, got -inf"),
    ({"top_k": True}, TypeError, "generation_config['top_k'] must be an integer, got bool"),
    ({"beam_width": np.bool_(True)}, TypeError, "generation_config['beam_width'] must be an integer, got numpy.bool"),
    ({"num_samples": True}, TypeError, "generation_config['num_samples'] must be an integer, got bool"),
    ({"prompt_length": 10**23}, ValueError,
     "generation_config['prompt_length'] must be at most 9223372036854775807, got 100000000000000000000000"),
    ({"top_k": 5, "seed": float("nan")}, ValueError, "generation_config['seed'] must be a finite number, got nan"),
    ({"seed": yaml.safe_load("-.inf")}, ValueError, "generation_config['seed'] must be a finite number, got -inf"),
], ids=repr)
def test_generate_refuses_by_full_key_before_any_line(make, spy, capsys, config, error, message):
    trainer, loader = make()
    dl = loader("train")
    capsys.readouterr()
    state = random.getstate()
    with pytest.raises(error) as err:
        trainer.generate(dl, config)
    assert str(err.value) == message
    assert spy == [] and random.getstate() == state  # no generator made
    assert capsys.readouterr().out == ""


NOTHING_AT_60 = ("Nothing generated: no transcript of the train split is longer than prompt_length "
                 "(60 token ids); the longest has 45")


@pytest.mark.parametrize("config, line", [
    ({}, NOTHING_AT_60), ({"top_k": 5}, NOTHING_AT_60),
    ({"beam_width": 4, "top_k": 5, "top_p": 0.5}, NOTHING_AT_60),
    # Asked for nothing: nothing to explain.
    ({"num_samples": 0}, None), ({"num_samples": 0, "prompt_length": 10}, None),
])
def test_generate_says_why_nothing_was_generated(make, spy, capsys, config, line):
    trainer, loader = make()
    dl = loader("train")
    assert dl.dataset.text_max_len == max(len(s) for s in SENTENCES) + 1 == 45
    capsys.readouterr()
    assert trainer.generate(dl, {"prompt_length": 60, **config}) == []
    assert spy[0].calls == []
    assert capsys.readouterr().out == ("" if line is None else line + "\n")


class BareDataset:
    """A caller's dataset with sample_prompts only: no partition, no text_max_len."""

    def sample_prompts(self, num_samples, prompt_length, seed):
        return torch.zeros(0, prompt_length, dtype=torch.long), []


def test_generate_says_why_nothing_was_generated_for_a_bare_dataset(make, capsys):
    trainer, _ = make()
    loader = DataLoader(BareDataset())
    assert trainer.generate(loader, {"prompt_length": 7}) == []
    assert capsys.readouterr().out == (
        "Nothing generated: no transcript of the dataset is longer than prompt_length (7 token ids)\n")


@pytest.mark.parametrize("seed, same_as", [
    (None, None), (3, None), (2.5, None), ("abc", None), (b"abc", None),
    (bytearray(b"abc"), None), (np.float64(2.5), None),
    # random.seed refuses NumPy integers: they are taken as the equal int.
    (np.int64(3), 3), (np.uint8(3), 3),
    # Whole floats of every kind seed what the int seeds, as np.float64(3.0) does.
    (np.float32(3), 3), (np.float16(3), 3), (torch.tensor(3.0), 3), (np.float64(3.0), 3),
    # A fraction of any kind is the float it holds.
    (np.float32(2.5), 2.5),
])
def test_generate_takes_every_seed_random_takes(make, seed, same_as):
    trainer, loader = make()
    dl = loader("train")
    records = trainer.generate(dl, {"num_samples": 4, "seed": seed})
    assert len(records) == 4
    if same_as is not None:
        expected = trainer.generate(dl, {"num_samples": 4, "seed": same_as})
        assert [r["prompt"] for r in records] == [r["prompt"] for r in expected]


# A bool is no number: YAML reads yes as True, which would seed the draw of 1.
@pytest.mark.parametrize("seed, kind", [([3], "list"), (torch.tensor([2.0, 3.0]), "torch.Tensor"),
                                        (1 + 2j, "complex"), (np.complex64(7 + 3j), "numpy.complex64"),
                                        (np.clongdouble(7), "numpy.clongdouble"),
                                        (torch.tensor(7 + 0j), r"torch.Tensor \(a tensor of real numbers, not "
                                                               r"torch.complex64\)"),
                                        (np.bool_(True), "numpy.bool"),
                                        (yaml.safe_load("yes"), "bool"), (torch.tensor(True), "torch.Tensor")])
def test_generate_refuses_other_seeds_before_the_draw(make, seed, kind):
    import random

    trainer, loader = make()
    state = random.getstate()
    with pytest.raises(TypeError, match=r"^generation_config\['seed'\] must be None, an integer, a float, "
                                        rf"a str, bytes or a bytearray, got {kind}$"):
        trainer.generate(loader("train"), {"seed": seed})
    assert random.getstate() == state


# A seed written as text that reads as a number or as null would seed another draw
# than the number, or the same draw on every call where null draws afresh. Rows: the
# seed as YAML gives it, and the end of the refusal after "got str <value>".
TEXT_SEEDS = [
    ("'7'", "which seeds other prompts than the number does (write 7 without quotes)"),
    ("' 7 '", "which seeds other prompts than the number does (write 7 without quotes)"),
    ("'1e3'", "which seeds other prompts than the number does (YAML reads 1e3 as text: write 1.0e+3, "
              "with a dot and a signed exponent)"),
    ("'-2.5'", "which seeds other prompts than the number does (write -2.5 without quotes)"),
    ("inf", "which seeds other prompts than the number does (infinity is refused here: give a finite number)"),
    ("None", "which seeds the same prompts on every call where null draws new ones (YAML reads None as text: "
             "write null)"),
    ("'null'", "which seeds the same prompts on every call where null draws new ones (write null without quotes)"),
]


@pytest.mark.parametrize("source, why", TEXT_SEEDS, ids=[row[0] for row in TEXT_SEEDS])
def test_generate_refuses_a_seed_written_as_text_that_reads_as_a_number_or_null(make, source, why):
    import random

    trainer, loader = make()
    seed = yaml.safe_load(f"seed: {source}")["seed"]
    assert type(seed) is str
    kind = "null" if seed.strip().lower() in ("none", "null") else "a number"
    state = random.getstate()
    with pytest.raises(ValueError) as err:
        trainer.generate(loader("train"), {"seed": seed})
    assert str(err.value) == (f"generation_config['seed'] must not be text that reads as {kind}, "
                              f"got str {seed!r}, {why}")
    assert random.getstate() == state


# Bytes are text to random.seed as a str is: b'7' and b'None' are refused as '7' and 'None' are.
@pytest.mark.parametrize("seed, message", [
    (b"7", "must not be text that reads as a number, got bytes b'7', which seeds other prompts than the number "
           "does (write 7 without quotes)"),
    (bytearray(b" None"), "must not be text that reads as null, got bytearray bytearray(b' None'), which seeds "
                          "the same prompts on every call where null draws new ones (YAML reads None as text: "
                          "write null)"),
])
def test_generate_refuses_bytes_that_read_as_a_number_or_null(make, seed, message):
    import random

    trainer, loader = make()
    state = random.getstate()
    with pytest.raises(ValueError) as err:
        trainer.generate(loader("train"), {"seed": seed})
    assert str(err.value) == "generation_config['seed'] " + message
    assert random.getstate() == state


@pytest.mark.parametrize("seed", ["abc", "0x1f", "7a", "nullable", "", b"7a", bytearray(b"Nonesuch")])
def test_generate_takes_other_text_seeds_as_random_does(make, seed):
    trainer, loader = make()
    dl = loader("train")
    first = [r["prompt"] for r in trainer.generate(dl, {"num_samples": 4, "seed": seed})]
    assert len(first) == 4
    assert [r["prompt"] for r in trainer.generate(dl, {"num_samples": 4, "seed": seed})] == first


# Text in a generation setting: the value and the spelling that fits it.
@pytest.mark.parametrize("config, message", [
    ({"top_p": "0.9"}, "generation_config['top_p'] must be a real number, got str '0.9' (write 0.9 without quotes)"),
    ({"top_k": "1e1"}, "generation_config['top_k'] must be an integer, got str '1e1' (YAML reads 1e1 as text: "
                       "write 1.0e+1, with a dot and a signed exponent)"),
    ({"temperature": "None"}, "generation_config['temperature'] must be a real number, got str 'None' (YAML reads "
                              "None as text, and null is refused here too: give a number)"),
    ({"num_samples": "ten"}, "generation_config['num_samples'] must be an integer, got str 'ten'"),
    ({"beam_width": 2.5}, "generation_config['beam_width'] must be an integer, got float"),
    ({"prompt_length": float("inf")}, "generation_config['prompt_length'] must be an integer, got float"),
])
def test_generate_refusals_show_text_with_its_hint(make, config, message):
    trainer, loader = make()
    with pytest.raises(TypeError) as err:
        trainer.generate(loader("train"), config)
    assert str(err.value) == message


# Settings the chosen strategy never reads are not looked at.
@pytest.mark.parametrize("config, strategy, kwargs", [
    ({"top_k": 5, "beam_width": "wide", "repeat_penalty": None}, "sample",
     dict(temperature=1.0, top_k=5, top_p=1.0)),
    ({"top_p": 0.9, "beam_width": 2.5}, "sample", dict(temperature=1.0, top_k=0, top_p=0.9)),
    ({"top_k": 0.0, "top_p": 0}, "greedy", dict(temperature=1.0, repeat_penalty=1.0)),
    ({"beam_width": 1.0}, "greedy", dict(temperature=1.0, repeat_penalty=1.0)),
    ({"beam_width": 0.5, "repeat_penalty": np.float32(1.5)}, "greedy",
     dict(temperature=1.0, repeat_penalty=np.float32(1.5))),
])
def test_generate_checks_only_what_the_strategy_reads(make, spy, config, strategy, kwargs):
    trainer, loader = make()
    records = trainer.generate(loader("train"), {**config, "num_samples": 2})
    assert len(records) == 2
    assert spy[0].calls == [(strategy, 10, kwargs)]


# ---------------------------------------------------------------------------
# Test evaluation
# ---------------------------------------------------------------------------


def test_evaluation_presets():
    class Model:
        max_len = 77

    class Holder:
        model = Model()

    configs = LMTrainer._get_evaluation_generation_configs(Holder())
    base = dict(num_samples=50, prompt_length=10, seed=52817, max_length=77)
    expected = {
        "greedy": dict(base, temperature=1.0, beam_width=1, repeat_penalty=1.0, top_k=0, top_p=0.0),
        "beam": dict(base, temperature=1.0, beam_width=10, repeat_penalty=1.2, top_k=0, top_p=0.0),
        "sample": dict(base, temperature=1.0, beam_width=1, repeat_penalty=1.0, top_k=10, top_p=0.95),
    }
    assert configs == expected
    assert list(configs) == list(expected)
    assert all(list(configs[k]) == list(expected[k]) for k in expected)
    configs["greedy"]["seed"] = 1
    assert configs["beam"]["seed"] == 52817
    assert LMTrainer._get_evaluation_generation_configs(Holder())["greedy"]["seed"] == 52817


def test_evaluate_logs_plots_and_writes_the_three_presets(make, capsys):
    trainer, loader = make()
    trainer.current_epoch = 3
    metrics, results = trainer.evaluate(loader("test"))

    out = capsys.readouterr().out
    assert out.index("📊 Metrics (Epoch 3):") < out.index(GREEDY) < out.index(BEAM) < out.index(SAMPLING)
    assert list(results) == ["greedy", "beam", "sample"]
    assert trainer.training_history[-1]["epoch"] == 3
    assert trainer.training_history[-1]["test"] is metrics
    assert os.path.isfile(expt(trainer, "attn", "test_self_attention_epoch3.png"))
    eligible = sum(len(s) + 1 > 10 for s in SENTENCES[6:])
    for name in results:
        with open(expt(trainer, "text", f"text_test_epoch_3_{name}.json")) as f:
            assert json.load(f) == results[name]
        assert len(results[name]) == eligible
    assert trainer.current_epoch == 3 and not trainer.model.training


class BrokenSamplePreset(LMTrainer):
    def _get_evaluation_generation_configs(self):
        configs = super()._get_evaluation_generation_configs()
        configs["sample"]["top_p"] = 0.0
        return configs


def test_evaluate_reports_a_failing_preset_and_goes_on(make, capsys):
    trainer, loader = make(cls=BrokenSamplePreset)
    metrics, results = trainer.evaluate(loader("test"))
    out = capsys.readouterr().out
    # Refused before its first line, in the generator's words.
    assert out.endswith(BEAM + "\n" "Could not generate results for sample: "
                        "generation_config['top_p'] must be > 0 and <= 1.0, got 0.0\n")
    assert list(results) == ["greedy", "beam"]
    assert sorted(os.listdir(expt(trainer, "text"))) == [
        "text_test_epoch_0_beam.json", "text_test_epoch_0_greedy.json"]


# ---------------------------------------------------------------------------
# Epoch loop
# ---------------------------------------------------------------------------


def test_train_writes_the_epoch_files_history_and_reports(make, capsys):
    trainer, loader = make(G=2)
    trainer.train(loader("train", batch_size=4), loader("val", batch_size=4), 2)

    out = capsys.readouterr().out
    assert out.count(GREEDY) == 2
    assert out.index("📊 Metrics (Epoch 0):") < out.index("📊 Metrics (Epoch 1):")
    assert trainer.current_epoch == 2
    assert [e["epoch"] for e in trainer.training_history] == [0, 1]
    assert all(list(e) == ["epoch", "train", "val", "lr"] for e in trainer.training_history)
    for name in ["config.yaml", "model_arch.txt", "checkpoints/" + LAST, "checkpoints/" + BEST]:
        assert os.path.isfile(expt(trainer, name)), name
    for epoch in (0, 1):
        for kind in ("train_self", "val_self"):
            assert os.path.isfile(expt(trainer, "attn", f"{kind}_attention_epoch{epoch}.png"))
        with open(expt(trainer, "text", f"text_val_epoch_{epoch}.json")) as f:
            records = json.load(f)
        assert len(records) == 6 and list(records[0]) == ["prompt", "original", "generated", "score"]
    last = torch.load(expt(trainer, "checkpoints", LAST), weights_only=True)
    assert last["epoch"] == 1 and len(last["training_history"]) == 2


@pytest.mark.parametrize("optimizer, scheduler, message", [
    (None, None, "Scheduler is not initialized, initialize it first!"),
    (True, None, "Scheduler is not initialized, initialize it first!"),
    (None, True, "Optimizer is not initialized, initialize it first!"),
])
def test_train_refuses_to_start_without_optimizer_and_scheduler(make, optimizer, scheduler, message):
    trainer, loader = make()
    if not optimizer:
        trainer.optimizer = None
    if not scheduler:
        trainer.scheduler = None
    with pytest.raises(ValueError, match=f"^{message}$"):
        trainer.train(loader(), loader("val"), 1)
    assert trainer.training_history == [] and os.listdir(expt(trainer, "checkpoints")) == []


G_MISSING = ("config['training']['gradient_accumulation_steps'] is missing: give the number of batches "
             "per optimizer step (1 for a step after every batch)")


@pytest.mark.parametrize("training, epochs, outcome", [
    ({}, 1, G_MISSING),
    ({"label_smoothing": 0.1}, 2, G_MISSING),
    (None, 1, "config['training'] is missing: the trainer reads its training settings from it"),
    ({}, 0, None),  # no epoch reads it
])
def test_train_names_a_missing_accumulation_setting_before_any_batch(make, capsys, monkeypatch, training,
                                                                     epochs, outcome):
    trainer, loader = make()
    if training is None:
        del trainer.config["training"]
    else:
        trainer.config["training"] = training
    drawn = []
    monkeypatch.setattr(textfit, "tqdm", lambda *a, **k: drawn.append(k) or pytest.fail("a bar was made"))
    train, val = loader(), loader("val")
    capsys.readouterr()
    if outcome is None:
        assert trainer.train(train, val, epochs) is None
    else:
        with pytest.raises(KeyError) as err:
            trainer.train(train, val, epochs)
        assert err.value.args == (outcome,)
    assert capsys.readouterr().out == "" and drawn == [] and trainer.training_history == []


def test_an_epoch_of_a_subclass_may_go_without_the_accumulation_setting(make):
    class Stop(Exception):
        pass

    class OwnEpoch(LMTrainer):
        def _train_epoch(self, dataloader):
            raise Stop

    trainer, loader = make(cls=OwnEpoch, training={})
    with pytest.raises(Stop):
        trainer.train(loader(), loader("val"), 1)


# An epoch count written as a float without a fraction counts as the equal int;
# anything else is refused before the first epoch.
@pytest.mark.parametrize("epochs, outcome", [
    (2.0, 2), (np.float32(1), 1), (torch.tensor(2.0), 2), (np.int64(2), 2),
    (2.5, (TypeError, "epochs must be an integer, got float")),
    (yaml.safe_load("yes"), (TypeError, "epochs must be an integer, got bool")),
    (float("nan"), (TypeError, "epochs must be an integer, got float")),
    (10**23, (ValueError, "epochs must be at most 9223372036854775807, got 100000000000000000000000")),
], ids=repr)
def test_train_counts_epochs_by_the_count_rule(make, capsys, epochs, outcome):
    trainer, loader = make()
    ran = []
    attn = {"layer": torch.zeros(1, 2, 2)}
    trainer._train_epoch = lambda dl: ran.append(trainer.current_epoch) or ({"ce_loss": 1.0}, attn)
    trainer._validate_epoch = lambda dl: ({"ce_loss_char": 1.0}, attn)
    trainer.generate = lambda dl: []
    trainer._save_attention_plot = lambda *args: None
    train, val = loader(), loader("val")
    capsys.readouterr()
    if isinstance(outcome, tuple):
        with pytest.raises(outcome[0]) as err:
            trainer.train(train, val, epochs)
        assert str(err.value) == outcome[1]
        assert ran == [] and capsys.readouterr().out == ""
        return
    trainer.train(train, val, epochs)
    assert ran == list(range(outcome)) and trainer.current_epoch == outcome


def test_train_with_no_epochs_does_nothing(make):
    trainer, loader = make()
    assert trainer.train(loader(), loader("val"), 0) is None
    assert trainer.current_epoch == 0 and trainer.best_metric == math.inf
    assert os.listdir(expt(trainer, "checkpoints")) == [] and os.listdir(expt(trainer, "text")) == []


class RecordingPlateau(torch.optim.lr_scheduler.ReduceLROnPlateau):
    def step(self, *args):
        self.seen.append(args)
        super().step(*args)


def test_plateau_scheduler_is_stepped_once_per_epoch_with_the_val_char_loss(make):
    trainer, loader = make(lr=0.01)
    trainer.scheduler = RecordingPlateau(trainer.optimizer, mode="max", factor=0.5, patience=0)
    seen = trainer.scheduler.seen = []
    trainer._train_epoch(loader(batches=3))
    assert seen == []
    trainer.train(loader(batches=2), loader("val"), 2)
    history = trainer.training_history
    assert seen == [(e["val"]["ce_loss_char"],) for e in history]
    # Stepped before the logging: the epoch-1 entry shows the reduced rate
    # (validation loss falls, which "max" mode counts as no improvement).
    assert history[1]["val"]["ce_loss_char"] < history[0]["val"]["ce_loss_char"]
    assert [e["lr"] for e in history] == [0.01, 0.005]


def test_epoch_history_and_report_give_the_first_groups_rate(make, capsys):
    trainer, loader = make()
    params = list(trainer.model.parameters())
    trainer.optimizer = torch.optim.SGD([{"params": params[:1]}, {"params": params[1:], "lr": 0.002}], lr=0.01)
    trainer.scheduler = torch.optim.lr_scheduler.LambdaLR(trainer.optimizer, lambda step: 1.0)
    trainer.train(loader(batches=1), loader("val"), 1)
    assert [e["lr"] for e in trainer.training_history] == [0.01]
    assert "└── TRAINING:\n    └── learning_rate: 0.010000\n" in capsys.readouterr().out


class ScriptedValidation(LMTrainer):
    """Validation figures taken from `val_losses`, one per call."""

    def _validate_epoch(self, dataloader):
        metrics, attn = super()._validate_epoch(dataloader)
        metrics["ce_loss_char"] = self.val_losses.pop(0)
        return metrics, attn

    def save_checkpoint(self, filename):
        self.saves.append((filename, self.current_epoch, self.best_metric))
        super().save_checkpoint(filename)


def scripted(make, losses, **kw):
    trainer, loader = make(cls=ScriptedValidation, **kw)
    trainer.val_losses, trainer.saves = list(losses), []
    return trainer, loader


@pytest.mark.parametrize("start, losses, best_epochs, final", [
    (math.inf, [3.0, 2.0, 2.0, 2.5, 1.0], [0, 1, 4], 1.0),
    (math.inf, [math.nan, math.inf, 4.0], [2], 4.0),
    (1.5, [3.0, 2.0, 1.0], [2], 1.0),  # a better best held by the trainer is kept
])
def test_best_checkpoint_only_below_the_trainers_best(make, start, losses, best_epochs, final):
    trainer, loader = scripted(make, losses)
    trainer.best_metric = start
    trainer.train(loader(batches=1), loader("val"), len(losses))
    assert [e for f, e, _ in trainer.saves if f == BEST] == best_epochs
    assert trainer.best_metric == final
    # Both files of an improving epoch carry its new best.
    for f, e, best in trainer.saves:
        if e in best_epochs:
            assert best == losses[e]
    saved = torch.load(expt(trainer, "checkpoints", BEST), weights_only=True)
    assert (saved["epoch"], saved["best_metric"]) == (best_epochs[-1], final)


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_a_model_with_non_finite_weights_never_becomes_the_best(make, capsys, bad):
    trainer, loader = scripted(make, [3.0, 2.0])
    validate = trainer._validate_epoch

    def spoiled(dataloader):  # epoch 1 leaves a weight non-finite, and its figure improves
        result = validate(dataloader)
        if trainer.current_epoch == 1:
            with torch.no_grad():
                trainer.model.final_linear.bias[3] = bad
        return result
    trainer._validate_epoch = spoiled
    trainer.train(loader(batches=1), loader("val"), 2)

    assert [(f, e) for f, e, _ in trainer.saves] == [(BEST, 0), (LAST, 0), (LAST, 1)]
    assert trainer.best_metric == 3.0 and trainer.current_epoch == 2
    assert ("Warning: epoch 1 would improve the best val ce_loss_char, but the model has non-finite "
            "parameters (NaN or infinite); the best checkpoint is kept\n") in capsys.readouterr().out
    best = torch.load(expt(trainer, "checkpoints", BEST), weights_only=True)
    last = torch.load(expt(trainer, "checkpoints", LAST), weights_only=True)
    assert (best["epoch"], best["best_metric"], last["epoch"], last["best_metric"]) == (0, 3.0, 1, 3.0)
    assert all(t.isfinite().all() for t in best["model_state_dict"].values() if t.is_floating_point())
    assert not all(t.isfinite().all() for t in last["model_state_dict"].values() if t.is_floating_point())


@pytest.mark.parametrize("weight, finite", [
    (lambda: torch.sparse_coo_tensor([[0, 2]], [1.0, -2.0], (4,)), True),
    (lambda: torch.sparse_coo_tensor([[0, 2]], [1.0, math.nan], (4,)), False),
    (lambda: torch.sparse_coo_tensor([[1, 1]], [3e38, 3e38], (4,)), False),  # duplicates sum to inf
    (lambda: torch.tensor([[0.0, 2.0], [0.0, 0.0]]).to_sparse_csr(), True),
    (lambda: torch.tensor([[0.0, 2.0], [-math.inf, 0.0]]).to_sparse_csr(), False),
    (lambda: torch.empty(3, device="meta"), True),
    (lambda: torch.empty(0, 4), True),
    (lambda: torch.arange(3), True),
    (lambda: torch.tensor([1.0, math.nan]).to(torch.float8_e4m3fn), False),
    (lambda: torch.nested.nested_tensor([torch.ones(2), torch.tensor([1.0, math.inf, 0.0])]), False),
    (lambda: torch.nested.nested_tensor([torch.ones(2), torch.tensor([math.nan])], layout=torch.jagged), False),
], ids=["sparse-finite", "sparse-nan", "sparse-duplicates", "csr-finite", "csr-inf", "meta", "empty",
        "integer", "float8-nan", "nested-inf", "jagged-nan"])
def test_non_finite_check_reads_what_each_kind_of_parameter_holds(make, capsys, weight, finite):
    trainer, loader = scripted(make, [3.0, 2.0])
    trainer.model.extra = torch.nn.Parameter(weight(), requires_grad=False)  # not in the optimizer
    trainer.train(loader(batches=1), loader("val"), 2)
    saves = [(f, e) for f, e, _ in trainer.saves]
    assert saves == ([(BEST, 0), (LAST, 0), (BEST, 1), (LAST, 1)] if finite else [(LAST, 0), (LAST, 1)])
    assert ("non-finite parameters" in capsys.readouterr().out) is not finite


def test_second_train_call_never_overwrites_a_better_best(make):
    trainer, loader = scripted(make, [2.0, 3.0])
    trainer.train(loader(batches=1), loader("val"), 1)
    trainer.train(loader(batches=1), loader("val"), 1)
    best = torch.load(expt(trainer, "checkpoints", BEST), weights_only=True)
    last = torch.load(expt(trainer, "checkpoints", LAST), weights_only=True)
    assert (best["epoch"], best["best_metric"]) == (0, 2.0)
    assert (last["epoch"], last["best_metric"]) == (1, 2.0)


def test_resuming_from_the_last_checkpoint_continues_the_numbering_and_the_best(make):
    trainer, loader = scripted(make, [2.0, 3.0], run="resumed")
    trainer.train(loader(batches=1), loader("val"), 2)

    again, loader = scripted(make, [2.5], run="resumed")
    again.load_checkpoint(LAST)
    assert (again.current_epoch, again.best_metric, len(again.training_history)) == (1, 2.0, 2)
    again.train(loader(batches=1), loader("val"), 1)
    assert [e["epoch"] for e in again.training_history] == [0, 1, 1]
    assert again.current_epoch == 2
    assert [f for f, _, _ in again.saves] == [LAST]  # 2.5 is no improvement on 2.0
    best = torch.load(expt(again, "checkpoints", BEST), weights_only=True)
    assert (best["epoch"], best["best_metric"]) == (0, 2.0)


# ---------------------------------------------------------------------------
# The example corpus
# ---------------------------------------------------------------------------


def test_training_on_the_example_corpus_lowers_validation_loss(workdir, capsys):
    from examples.run_lm import build_corpus

    root = str(workdir / "pydoc")
    assert build_corpus(root, max_chars=48) is True
    assert build_corpus(root, max_chars=48) is False  # reused
    torch.manual_seed(0)
    tokenizer = VellTokenizer()
    train_cfg = {"dataset": {"root": root, "subset_size": 0.3}}
    train = LMDataset("train", train_cfg, tokenizer)
    val = LMDataset("val", {"dataset": {"root": root}}, tokenizer)
    model = DecoderOnlyTransformer(2, 64, 4, 128, 0.0, 64, tokenizer.num_classes, weight_tying=True)
    config = {"training": {"gradient_accumulation_steps": 1}, "data": {"batch_size": 16}}
    trainer = LMTrainer(model, tokenizer, config, "pydoc", "config.yaml", "cpu")
    trainer.optimizer = torch.optim.AdamW(trainer.model.parameters(), lr=3e-3)
    trainer.scheduler = torch.optim.lr_scheduler.LambdaLR(trainer.optimizer, lambda s: 1.0)
    train_dl = DataLoader(train, batch_size=16, shuffle=True, collate_fn=train.collate_fn)
    val_dl = DataLoader(val, batch_size=64, collate_fn=val.collate_fn)
    trainer.train(train_dl, val_dl, 2)
    first, second = (e["val"]["ce_loss_char"] for e in trainer.training_history)
    assert second < first < math.log(tokenizer.num_classes)


# ---------------------------------------------------------------------------
# Ctrl-C
# ---------------------------------------------------------------------------

# Trains round after round until interrupted; says when a round starts and how it
# ended on a pipe of the test's own, each marker one line written whole. The
# trainer's prints go to a file: a Ctrl-C can cut one of them short, and a marker
# printed after it would land on the end of that line.
INTERRUPTED_CHILD = """
import os, signal, sys, traceback
signal.signal(signal.SIGINT, signal.default_int_handler)  # also where the suite ignores SIGINT
import torch
from torch.utils.data import DataLoader
from corvane.data.textcorpus import LMDataset
from corvane.data.tokenizer import VellTokenizer
from corvane.model import DecoderOnlyTransformer
from corvane.trainers.textfit import LMTrainer

markers = int(sys.argv[3])
parent = os.getppid()


def say(*words):
    os.write(markers, (" ".join(words).replace("\\n", " ") + "\\n").encode())


sys.stdout.reconfigure(line_buffering=True)  # as on a terminal: the file shows what was cut short
torch.set_num_threads(1)
torch.manual_seed(0)
tokenizer = VellTokenizer()
model = DecoderOnlyTransformer(1, 16, 2, 32, 0.0, 64, tokenizer.num_classes)
config = {"training": {"gradient_accumulation_steps": 1}, "data": {"batch_size": 2},
          "dataset": {"root": sys.argv[1]}}
trainer = LMTrainer(model, tokenizer, config, "run", "config.yaml", "cpu")
trainer.optimizer = torch.optim.AdamW(trainer.model.parameters(), lr=1e-3)
trainer.scheduler = torch.optim.lr_scheduler.LambdaLR(trainer.optimizer, lambda step: 1.0)
loaders = [DataLoader(ds, batch_size=2, collate_fn=ds.collate_fn)
           for ds in (LMDataset(p, config, tokenizer) for p in ("train", "val"))]
for _ in range(int(sys.argv[2])):
    try:
        say("training")
        # Its output goes to files, so only this ends it once the test is killed outright.
        while os.getppid() == parent:
            trainer.train(*loaders, 1)
    except KeyboardInterrupt:
        say("KeyboardInterrupt")
    except BaseException as e:
        # matplotlib's compiled code turns an interrupt it meets into an error of its own
        # ("Invalid affine transformation matrix", "Invalid bounding box"): no code of
        # ours can pass that on.
        traceback.print_exception(e)
        tb = e.__traceback__
        while tb is not None and tb.tb_next is not None:
            tb = tb.tb_next
        where = tb.tb_frame.f_code.co_filename if tb is not None else ""
        foreign = "matplotlib" in where.split(os.sep)
        say("in matplotlib:" if foreign else "", repr(e))
"""


def test_ctrl_c_at_any_moment_of_training_reaches_the_caller(workdir, corpus):
    # Each epoch writes heat maps, generated text and checkpoints: the signal lands
    # in the middle of any of them. Python itself loses a Ctrl-C that arrives inside
    # a weak-reference callback or finalizer ("Exception ignored in: <function ...>");
    # only such a loss, which it reports, may cost a second signal.
    rounds = 12
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    # Files, kept for a failure: a pipe that nobody reads would fill up with progress bars.
    output, errors = workdir / "stdout.txt", workdir / "stderr.txt"
    read_end, write_end = os.pipe()
    try:
        with open(output, "w") as stdout, open(errors, "w") as stderr:
            child = subprocess.Popen(
                [sys.executable, "-c", INTERRUPTED_CHILD, str(corpus), str(rounds), str(write_end)],
                cwd=workdir, stdout=stdout, stderr=stderr, pass_fds=(write_end,),
                env={**os.environ, "PYTHONPATH": root, "WANDB_MODE": "offline", "MPLBACKEND": "Agg"})
    except BaseException:
        os.close(read_end)
        raise
    finally:
        os.close(write_end)  # the pipe then ends when the child does
    lines = queue.Queue()

    def read_markers():
        with open(read_end, encoding="utf-8") as markers:
            for line in markers:
                lines.put(line)
        lines.put("")

    threading.Thread(target=read_markers, daemon=True).start()

    def told():
        return f"child output: ...{output.read_text()[-1500:]}\nchild errors: ...{errors.read_text()[-3000:]}"

    def said(timeout):
        # Every line of the pipe is one marker.
        try:
            line = lines.get(timeout=timeout)
        except queue.Empty:
            return None
        if not line:
            lines.put(line)  # for any later look
            return f"exit status {child.wait()}"
        return line.strip()

    def lost():
        return errors.read_text().count("Exception ignored in: <")

    # A signal is sent again only once Python has reported losing the last one;
    # a child that is merely slow (a loaded machine) is waited for, up to a
    # minute, and a signal lost without a report fails the test there.
    delays, outcomes, resent = random.Random(0), [], 0
    try:
        for _ in range(rounds):
            started = said(300)
            assert started == "training", (started, outcomes, told())
            wait = delays.uniform(0.0, 0.6)
            time.sleep(wait)
            outcome, attempt, waited, lost_before = None, 0, 0, lost()
            child.send_signal(signal.SIGINT)
            while outcome is None:
                outcome = said(10)
                waited += 10
                if outcome is None and lost() - lost_before > attempt and attempt < 5:
                    child.send_signal(signal.SIGINT)
                    resent, attempt, waited = resent + 1, attempt + 1, 0
                elif outcome is None and waited >= 60:
                    break
            outcomes.append((round(wait, 3), attempt, outcome))
            assert outcome is not None, ("a Ctrl-C was lost without a report", outcomes, told())
        assert child.wait(timeout=60) == 0, "\n".join(map(repr, outcomes)) + "\n" + told()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert all(outcome == "KeyboardInterrupt" or outcome.startswith("in matplotlib:")
               for *_, outcome in outcomes), "\n".join(map(repr, outcomes)) + "\n" + told()
    assert resent <= lost(), (outcomes, told())


def test_the_trainers_load_the_renderer_before_training():
    # An extension module imported lazily by the first heat map turns a Ctrl-C
    # arriving during its import into an ImportError, and later figures in the
    # process fail; the trainers load it when they are imported.
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    code = ("import sys, corvane.trainers.textfit\n"
            "print('matplotlib.backends._backend_agg' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                         env={**os.environ, "PYTHONPATH": root, "MPLBACKEND": "Agg"})
    assert out.stdout.strip() == "True", out.stderr[-3000:]
