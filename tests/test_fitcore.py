import datetime
import errno
import fcntl
import json
import math
import os
import pickle
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import matplotlib.image as mpimg
import matplotlib.pyplot as plt
import numpy as np
import pytest
import torch
import wandb
import yaml
from torch import nn

from configlib import HeldDict
from corvane.data.tokenizer import VellTokenizer
from corvane.model import DecoderOnlyTransformer, EncoderDecoderTransformer
from corvane.trainers import fitcore
from corvane.trainers.fitcore import BaseTrainer

CONFIG_TEXT = "training:\n  use_wandb: false\n"


class Trainer(BaseTrainer):
    """The smallest concrete trainer: the four loop operations do nothing."""

    def _train_epoch(self, dataloader):
        return {}, {}

    def _validate_epoch(self, dataloader):
        return {}, {}

    def train(self, train_dataloader, val_dataloader, epochs):
        pass

    def evaluate(self, dataloader):
        pass


TOKENIZER = VellTokenizer()


def lm_model(d_model=8):
    return DecoderOnlyTransformer(num_layers=1, d_model=d_model, num_heads=2, d_ff=16, dropout=0.0,
                                  max_len=12, num_classes=TOKENIZER.num_classes)


def asr_model():
    return EncoderDecoderTransformer(
        input_dim=8, time_reduction=2, reduction_method="conv", num_encoder_layers=1,
        num_encoder_heads=2, d_ff_encoder=16, num_decoder_layers=1, num_decoder_heads=2,
        d_ff_decoder=16, d_model=8, dropout=0.0, max_len=1000, num_classes=TOKENIZER.num_classes)


def make_config(data=None, **training):
    return {"training": dict(training), "data": {"batch_size": 2, "num_feats": 8} if data is None else data}


def cyclic(config):
    """The configuration, reachable again from its training section."""
    config["training"]["parent"] = config
    return config


def shared_chain(levels, leaf):
    """Nested dictionaries, each held twice by the next (as YAML aliases give)."""
    d = {"leaf": leaf}
    for _ in range(levels):
        d = {"a": d, "b": d}
    return d


@pytest.fixture
def work(tmp_path, monkeypatch):
    """Working directory with a configuration file; tracking files go to tmp too."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("WANDB_DIR", str(tmp_path / "wb"))
    (tmp_path / "wb").mkdir()
    (tmp_path / "cfg.yaml").write_text(CONFIG_TEXT)
    yield tmp_path
    if wandb.run is not None:
        wandb.finish()


def make(config=None, model=None, run_name="run", config_file="cfg.yaml", **kw):
    return Trainer(model if model is not None else lm_model(), TOKENIZER,
                   make_config() if config is None else config, run_name, config_file, **kw)


@pytest.fixture
def quick(monkeypatch):
    """The summary tool runs the model once; tests that are not about it skip that."""
    monkeypatch.setattr(fitcore, "summary", lambda *a, **k: "summary")


@pytest.fixture
def trainer(work, quick, capsys):
    t = make()
    t.optimizer = torch.optim.SGD(t.model.parameters(), lr=1e-4)
    capsys.readouterr()
    return t


class Recorder:
    """Stands in for a module (wandb, summary, ...): records calls, then passes
    them to the real object, or to `fake` when one is given."""

    def __init__(self, real=None, fake=None):
        self.real, self.fake, self.calls = real, fake or {}, []

    def __getattr__(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if name in self.fake:
                return self.fake[name](*args, **kwargs)
            return getattr(self.real, name)(*args, **kwargs)
        return call

    def names(self):
        return [c[0] for c in self.calls]


def listing(root):
    return sorted(str(p.relative_to(root)) for p in Path(root).rglob("*"))


# -- construction --------------------------------------------------------------------------

ATTRS = ["device", "model", "tokenizer", "config", "optimizer", "scheduler", "scaler", "use_wandb",
         "expt_root", "checkpoint_dir", "attn_dir", "text_dir", "best_model_path",
         "last_model_path", "current_epoch", "best_metric", "training_history"]


@pytest.mark.parametrize("build", [lm_model, asr_model], ids=["lm", "asr"])
def test_construction_sets_state_in_order_and_prepares_the_run_folder(work, capsys, build):
    model, config = build(), make_config()
    os.utime(work / "cfg.yaml", (1_000_000, 1_000_000))
    t = make(config, model, device="cpu")
    out = capsys.readouterr().out

    root = work / "expts" / "run"
    arch = (root / "model_arch.txt").read_text()
    assert type(model).__name__ in arch and "Total params" in arch
    # The device line comes first; the rest is the summary tool's own output.
    assert out == "Using device: cpu\n" + arch + "\n"
    assert list(vars(t)) == ATTRS
    assert t.device == "cpu" and t.model is model and t.tokenizer is TOKENIZER and t.config is config
    assert t.optimizer is None and t.scheduler is None
    assert isinstance(t.scaler, torch.amp.GradScaler) and t.scaler._device == "cpu"
    assert t.use_wandb is False and not hasattr(t, "wandb_run")
    assert (t.expt_root, t.checkpoint_dir, t.attn_dir, t.text_dir) == (
        root, root / "checkpoints", root / "attn", root / "text")
    assert t.best_model_path == root / "checkpoints" / "checkpoint-best-metric-model.pth"
    assert t.last_model_path == root / "checkpoints" / "checkpoint-last-epoch-model.pth"
    assert t.expt_root.is_absolute()
    assert type(t.current_epoch) is int and t.current_epoch == 0
    assert t.best_metric == math.inf and t.training_history == []
    assert listing(work / "expts") == ["run", "run/attn", "run/checkpoints", "run/config.yaml",
                                       "run/model_arch.txt", "run/text"]
    assert (root / "config.yaml").read_text() == CONFIG_TEXT
    assert os.stat(root / "config.yaml").st_mtime == 1_000_000  # metadata kept


@pytest.mark.parametrize("kind, data, shapes", [
    ("lm", {"batch_size": 3}, None),
    ("lm", {}, None),
    ("asr", {"batch_size": 4, "num_feats": 8}, [(4, 1000, 8), (4, 100), (4,), (4,)]),
    # Counts written as floats (as YAML gives 3.0) count as the equal int.
    ("lm", {"batch_size": 3.0}, None),
    ("asr", {"batch_size": np.float32(4), "num_feats": 8.0}, [(4, 1000, 8), (4, 100), (4,), (4,)]),
])
def test_summary_gets_the_dummy_inputs_and_its_text_is_the_file(work, monkeypatch, kind, data, shapes):
    rec = Recorder(fake={"summary": lambda *a, **k: "SUMMARY TEXT"})
    monkeypatch.setattr(fitcore, "summary", rec.summary)
    model = lm_model() if kind == "lm" else asr_model()
    make(make_config(data), model)
    assert (work / "expts/run/model_arch.txt").read_text() == "SUMMARY TEXT"
    [(_, args, kwargs)] = rec.calls
    assert args == (model,)
    if kind == "lm":
        bs = data.get("batch_size", 8)
        assert kwargs == {"input_size": [(bs, 12), (bs,)], "dtypes": [torch.int64, torch.int64],
                          "device": "cpu"}
        assert type(kwargs["input_size"][1][0]) is int
    else:
        assert set(kwargs) == {"input_data", "dtypes", "device"} and kwargs["device"] == "cpu"
        assert kwargs["dtypes"] == [torch.float32, torch.int64, torch.int64, torch.int64]
        feats, targets, feat_lengths, target_lengths = kwargs["input_data"]
        assert [tuple(x.shape) for x in kwargs["input_data"]] == shapes
        assert [x.dtype for x in kwargs["input_data"]] == kwargs["dtypes"]
        assert 0 <= targets.min() and targets.max() < TOKENIZER.num_classes
        assert 500 <= feat_lengths.min() and feat_lengths.max() <= 999
        assert 50 <= target_lengths.min() and target_lengths.max() <= 99


def test_automatic_device_is_printed_before_the_model_moves(work, capsys, monkeypatch):
    monkeypatch.setattr(fitcore.torch.cuda, "is_available", lambda: True)

    class Stop(Exception):
        pass

    class Model:
        def to(self, device):
            print("moving to", device)
            raise Stop

    with pytest.raises(Stop):
        make(model=Model())
    assert capsys.readouterr().out == "Using device: cuda\nmoving to cuda\n"
    assert not (work / "expts").exists()


@pytest.mark.parametrize("model, config, error, match", [
    (nn.Linear(2, 2), make_config(), NotImplementedError, "Model architecture summary not implemented"),
])
def test_summary_failures_keep_the_previous_architecture_file(work, model, config, error, match):
    # Written through a temporary file: a failed summary never replaces a good one with
    # an empty or partial file, and on a new run leaves none.
    with pytest.raises(error, match=match):
        make(config, model)
    assert listing(work / "expts") == ["run", "run/config.yaml"]
    (work / "expts/run/model_arch.txt").write_text("previous summary")
    with pytest.raises(error, match=match):
        make(config, model)
    assert listing(work / "expts") == ["run", "run/config.yaml", "run/model_arch.txt"]
    assert (work / "expts/run/model_arch.txt").read_text() == "previous summary"


def test_failing_summary_says_what_it_ran_and_why(work):
    # 1000 dummy frames become about 500 positions after time reduction 2.
    model = EncoderDecoderTransformer(
        input_dim=8, time_reduction=2, reduction_method="conv", num_encoder_layers=1,
        num_encoder_heads=2, d_ff_encoder=16, num_decoder_layers=1, num_decoder_heads=2,
        d_ff_decoder=16, d_model=8, dropout=0.0, max_len=400, num_classes=TOKENIZER.num_classes)
    with pytest.raises(RuntimeError) as info:
        make(model=model)
    text = str(info.value)
    assert text.startswith("Failed to run torchinfo.")
    assert "Caused by ValueError: Sequence length 497 exceeds the maximum length 400" in text
    assert "dummy inputs of shapes (2, 1000, 8), (2, 100), (2,) and (2,)" in text
    assert "max_len must cover the 1000 dummy frames after time reduction" in text
    assert "Sequence length 497" in str(info.value.__cause__.__cause__)  # the chain stays


class ForwardRaising(DecoderOnlyTransformer):
    """A language model whose forward pass raises a given error instance."""

    def __init__(self, error):
        super().__init__(num_layers=1, d_model=8, num_heads=2, d_ff=16, dropout=0.0, max_len=12,
                         num_classes=TOKENIZER.num_classes)
        self.error = error

    def forward(self, *args, **kwargs):
        raise self.error


@pytest.mark.parametrize("error", [MemoryError, KeyboardInterrupt, SystemExit])
def test_an_interrupted_summary_reaches_the_caller_as_itself(work, error):
    # The summary tool wraps every Exception, a MemoryError included, in its own
    # RuntimeError; the trainer's rewording must not turn that into an ordinary error.
    raised = error()
    with pytest.raises(error) as info:
        make(model=ForwardRaising(raised))
    assert info.value is raised
    assert any(entry.name == "forward" for entry in info.traceback)  # its own traceback
    assert not (work / "expts/run/model_arch.txt").exists()


class HandledError(DecoderOnlyTransformer):
    """A language model whose forward pass meets an error it handles, then fails
    with its own ordinary one, `from None` hiding the handled one."""

    def __init__(self, handled):
        super().__init__(num_layers=1, d_model=8, num_heads=2, d_ff=16, dropout=0.0, max_len=12,
                         num_classes=TOKENIZER.num_classes)
        self.handled = handled

    def forward(self, *args, **kwargs):
        try:
            raise self.handled
        except BaseException:
            raise ValueError("the model's own refusal") from None


@pytest.mark.parametrize("handled", [MemoryError, KeyboardInterrupt])
def test_an_error_the_model_handled_is_not_raised_by_the_summary(work, handled):
    with pytest.raises(BaseException) as info:  # a KeyboardInterrupt must not end the session
        make(model=HandledError(handled()))
    assert type(info.value) is RuntimeError and str(info.value).startswith("Failed to run torchinfo.")
    assert "Caused by ValueError: the model's own refusal" in str(info.value)


TRAINING_WHY = "the trainer reads its training settings from it"
DATA_WHY = "the model summary reads batch_size from it (8 when the section has none)"
FEATS_WHY = "the model summary runs the speech model on dummy frames of this many features"


# Each row: a model, a configuration missing a key construction reads, the key's
# full name and why it is needed.
MISSING = [
    (lm_model, {"data": {}}, "config['training']", TRAINING_WHY),
    (asr_model, {"data": {"num_feats": 8}}, "config['training']", TRAINING_WHY),
    (lm_model, {"training": {}}, "config['data']", DATA_WHY),
    (asr_model, {"training": {}}, "config['data']", DATA_WHY),
    (asr_model, make_config({"batch_size": 2}), "config['data']['num_feats']", FEATS_WHY),
]


@pytest.mark.parametrize("build, config, key, why", MISSING, ids=[f"{r[0].__name__}-{r[2]}" for r in MISSING])
def test_missing_keys_are_named_in_full_before_anything_is_made(work, capsys, build, config, key, why):
    with pytest.raises(KeyError) as err:
        make(config, build())
    assert err.value.args[0] == f"{key} is missing: {why}"
    assert capsys.readouterr().out == ""
    assert not (work / "expts").exists()


def test_data_is_not_required_of_a_model_without_a_summary(work, capsys):
    # Neither an unknown model kind nor an overriding _init_experiment makes the summary.
    with pytest.raises(NotImplementedError):
        make({"training": {}}, nn.Linear(2, 2))

    class Custom(Trainer):
        def _init_experiment(self, run_name, config_file):
            return tuple(Path("p%d" % i) for i in range(6))

    for build in (lm_model, asr_model):
        assert Custom(build(), TOKENIZER, {"training": {}}, "run", "cfg.yaml").config == {"training": {}}


def test_ctrl_c_in_a_lookup_is_not_taken_for_a_missing_key(work, capsys):
    class Interrupting(HeldDict):
        def __contains__(self, key):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        make(Interrupting(make_config()), asr_model())
    assert capsys.readouterr().out == "" and not (work / "expts").exists()


def test_missing_config_file_fails_with_the_copy_error(work, quick):
    with pytest.raises(FileNotFoundError):
        make(config_file="absent.yaml")
    assert listing(work / "expts") == ["run"]


def test_other_config_file_name_copied_as_config_yaml_and_same_file_copy_skipped(work, quick):
    (work / "my settings.yml").write_text("x: 1\n")
    t = make(config_file="my settings.yml")
    copy = t.expt_root / "config.yaml"
    assert copy.read_text() == "x: 1\n"
    # Re-running from the run's own copy, by relative and by absolute path.
    make(config_file="expts/run/config.yaml")
    make(config_file=str(copy))
    assert copy.read_text() == "x: 1\n"


def test_existing_run_folder_is_reused_and_its_files_stay(work, quick):
    t = make()
    (t.checkpoint_dir / "old.pth").write_text("keep")
    (t.text_dir / "text_x.json").write_text("[]")
    (work / "cfg.yaml").write_text("changed: true\n")
    make()
    assert (t.checkpoint_dir / "old.pth").read_text() == "keep"
    assert (t.text_dir / "text_x.json").read_text() == "[]"
    assert (t.expt_root / "config.yaml").read_text() == "changed: true\n"


@pytest.mark.parametrize("run_name, error", [
    ("", ValueError), (".", ValueError), ("a/.", None), ("/tmp/elsewhere", ValueError),
    ("..", ValueError), ("../outside", ValueError), ("a/../../outside", ValueError),
    ("a/..", ValueError), ("nested/run", None), (Path("p/q"), None), (7, TypeError),
])
def test_run_name_must_stay_inside_expts(work, quick, run_name, error):
    if error is None:
        t = make(run_name=run_name)
        assert t.expt_root == work / "expts" / run_name
        assert t.expt_root.is_dir() and (t.expt_root / "checkpoints").is_dir()
        return
    with pytest.raises(error, match="run_name"):
        make(run_name=run_name)
    assert listing(work) == ["cfg.yaml", "wb"]


def test_given_device_string_is_used_unchanged_and_others_are_refused(work, capsys):
    with pytest.raises(TypeError, match="device must be a device string"):
        make(device=torch.device("cpu"))
    assert capsys.readouterr().out == ""


# -- class shape ---------------------------------------------------------------------------

ABSTRACT = ["_train_epoch", "_validate_epoch", "train", "evaluate"]


@pytest.mark.parametrize("missing", [None] + ABSTRACT)
def test_abstract_classes_cannot_be_instantiated(work, capsys, missing):
    if missing is None:
        cls = BaseTrainer
    else:
        cls = type("Partial", (BaseTrainer,), {n: (lambda self, *a: None) for n in ABSTRACT if n != missing})
    with pytest.raises(TypeError, match="abstract"):
        cls(lm_model(), TOKENIZER, make_config(), "run", "cfg.yaml")
    assert capsys.readouterr().out == ""
    assert not (work / "expts").exists()


def test_class_layout_signatures_and_docs():
    import abc
    import inspect

    assert isinstance(BaseTrainer, abc.ABCMeta) and BaseTrainer.__bases__ == (abc.ABC,)
    assert BaseTrainer.__module__ == "corvane.trainers.fitcore"
    assert BaseTrainer.__abstractmethods__ == frozenset(ABSTRACT)
    own = [n for n in vars(BaseTrainer) if n != "_abc_impl" and (not n.startswith("__") or n == "__init__")]
    assert own == ["__init__", "_train_epoch", "_validate_epoch", "train", "evaluate",
                   "_init_experiment", "_log_metrics", "_save_attention_plot",
                   "_save_generated_text", "save_checkpoint", "load_checkpoint", "cleanup"]
    sig = {n: str(inspect.signature(getattr(BaseTrainer, n))) for n in own}
    assert sig["__init__"] == "(self, model, tokenizer, config, run_name, config_file, device=None)"
    assert sig["_train_epoch"] == "(self, dataloader) -> 'Tuple[Dict[str, float], Dict[str, torch.Tensor]]'"
    assert sig["train"] == "(self, train_dataloader, val_dataloader)"
    assert sig["_save_attention_plot"] == "(self, attn_weights, epoch, attn_type='self')"
    docs = {n: getattr(BaseTrainer, n).__doc__ for n in own}
    assert docs["__init__"] is None
    assert docs["_train_epoch"] == "Train for one epoch." and docs["evaluate"] == "Evaluation loop."
    assert docs["cleanup"] == "Cleanup resources."
    assert docs["load_checkpoint"].startswith("Load a checkpoint.\n\n")
    # The abstract bodies do nothing, so a subclass may still call them.
    assert BaseTrainer._train_epoch(None, None) is None and BaseTrainer.train(None, 1, 2) is None
    order = ["wandb", "json", "Path", "torch", "plt", "sns", "nn", "VellTokenizer", "paramforge",
             "DecoderOnlyTransformer", "EncoderDecoderTransformer", "os", "shutil", "ABC",
             "abstractmethod", "Dict", "Any", "Optional", "Tuple", "summary"]
    names = [n for n in vars(fitcore) if n in order]
    assert names == order


def test_methods_are_reached_through_the_instance(work, quick):
    """Construction calls _init_experiment through the instance, and must get six paths."""
    class Custom(Trainer):
        def _init_experiment(self, run_name, config_file):
            return tuple(Path("p%d" % i) for i in range(6))

    t = Custom(lm_model(), TOKENIZER, make_config(), "run", "cfg.yaml")
    assert t.last_model_path == Path("p5") and not (work / "expts").exists()

    class Short(Trainer):
        def _init_experiment(self, run_name, config_file):
            return (1, 2)

    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 6, got 2\)"):
        Short(lm_model(), TOKENIZER, make_config(), "run", "cfg.yaml")


@pytest.mark.parametrize("build", [lm_model, asr_model], ids=["lm", "asr"])
def test_summary_never_moves_the_model_off_the_trainers_device(work, monkeypatch, build):
    # Left to choose, the summary tool moves the model to "cuda" whenever a GPU
    # is reported; the trainer's device must hold.
    moves = []
    real_to = nn.Module.to

    def recording_to(self, *args, **kwargs):
        moves.append(str(args[0] if args else kwargs.get("device")))
        if "cuda" in moves[-1]:
            return self  # no GPU here: only record the move
        return real_to(self, *args, **kwargs)

    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    monkeypatch.setattr(nn.Module, "to", recording_to)
    t = make(model=build(), device="cpu")
    assert moves and all(m == "cpu" for m in moves), moves
    assert next(t.model.parameters()).device.type == "cpu"


class ClosingFails:
    """A file whose close fails, as a flush to a full disk does."""

    def __init__(self):
        self.exit_args = None

    def __enter__(self):
        return self

    def write(self, text):
        pass

    def __exit__(self, *exc):
        self.exit_args = exc
        raise OSError(28, "No space left on device")


def test_close_error_of_the_summary_file_fails_construction(work, monkeypatch):
    import builtins

    handle = ClosingFails()
    real_open = builtins.open

    def opening(file, *a, **k):
        return handle if "model_arch.txt" in str(file) else real_open(file, *a, **k)

    (work / "expts/run").mkdir(parents=True)
    (work / "expts/run/model_arch.txt").write_text("previous summary")
    monkeypatch.setattr(builtins, "open", opening)
    monkeypatch.setattr(fitcore, "summary", lambda *a, **k: "summary")
    with pytest.raises(OSError, match="No space left"):
        make()
    assert handle.exit_args == (None, None, None)
    assert listing(work / "expts/run") == ["config.yaml", "model_arch.txt"]
    assert (work / "expts/run/model_arch.txt").read_text() == "previous summary"


@pytest.mark.parametrize("config, error, match", [
    (None, TypeError, r"^config must be a dictionary of settings, got NoneType$"),
    ([("training", {})], TypeError, r"^config must be a dictionary of settings, got list$"),
    ({"training": [], "data": {}}, TypeError, r"^config\['training'\] must be a dictionary of settings, got list$"),
    ({"training": {}, "data": "batch_size=2"}, TypeError, r"^config\['data'\] must be a dictionary of settings, got str$"),
    (make_config({"batch_size": "2"}), TypeError,
     r"^config\['data'\]\['batch_size'\] must be an integer, got str '2' \(write 2 without quotes\)$"),
    (make_config({"batch_size": 0}), ValueError, r"^config\['data'\]\['batch_size'\] must be at least 1, got 0$"),
    (make_config({"batch_size": 2.5}), TypeError, r"^config\['data'\]\['batch_size'\] must be an integer, got float$"),
    (make_config({"batch_size": 0.0}), ValueError, r"^config\['data'\]\['batch_size'\] must be at least 1, got 0\.0$"),
    (make_config({"batch_size": "1e1"}), TypeError,
     r"^config\['data'\]\['batch_size'\] must be an integer, got str '1e1' \(YAML reads 1e1 as text: write "
     r"1\.0e\+1, with a dot and a signed exponent\)$"),
    (make_config(use_wandb="n"), TypeError,
     r"^config\['training'\]\['use_wandb'\] must be true or false, got str 'n', which would count as true "
     r"\(any text that is not empty does\); write false without quotes$"),
    (make_config(use_wandb="disabled"), TypeError,
     r"^config\['training'\]\['use_wandb'\] must be true or false, got str 'disabled'"),
    (make_config({"batch_size": 2, "num_feats": 8.5}), TypeError,
     r"^config\['data'\]\['num_feats'\] must be an integer, got float$"),
    (make_config(use_wandb=True, wandb_run_id=True), TypeError,
     r"^config\['training'\]\['wandb_run_id'\] must be a run id .*, got True$"),
    (make_config(use_wandb=True, wandb_run_id=["abc"]), TypeError,
     r"^config\['training'\]\['wandb_run_id'\] must be a run id .*, got list$"),
    # Text that reads as none but is not the word none itself would resume a run of that id.
    (make_config(use_wandb=True, wandb_run_id="NONE "), ValueError,
     r"^config\['training'\]\['wandb_run_id'\] must be a run id .*, got str 'NONE ', which reads as none but "
     r"would resume a run of that id \(YAML reads NONE as text: write null\)$"),
    (make_config(use_wandb=True, wandb_run_id=yaml.safe_load("'null'")), ValueError,
     r"^config\['training'\]\['wandb_run_id'\] must be a run id .*, got str 'null', which reads as none but "
     r"would resume a run of that id \(write null without quotes\)$"),
    (make_config(use_wandb=True, wandb_run_id=" Null\t"), ValueError,
     r"^config\['training'\]\['wandb_run_id'\] must be a run id .*, got str ' Null\\t', which reads as none"),
    (make_config(use_wandb=True, wandb_run_id=" \t"), ValueError,
     r"^config\['training'\]\['wandb_run_id'\] must be a run id .*, got str ' \\t', which is blank but would "
     r"resume a run of that id \(write null for a new run\)$"),
    # A true NumPy bool or bool tensor is no id, as True is none.
    (make_config(use_wandb=True, wandb_run_id=np.bool_(True)), TypeError,
     r"^config\['training'\]\['wandb_run_id'\] must be a run id .*, got True$"),
    (make_config(use_wandb=True, wandb_run_id=torch.tensor(True)), TypeError,
     r"^config\['training'\]\['wandb_run_id'\] must be a run id .*, got tensor\(True\)$"),
    (make_config(use_wandb=True, wandb_run_id=float("nan")), ValueError,
     r"^config\['training'\]\['wandb_run_id'\] must be a run id .*, got nan$"),
    (make_config(use_wandb=True, wandb_run_id=yaml.safe_load(".inf")), ValueError,
     r"^config\['training'\]\['wandb_run_id'\] must be a run id .*, got inf$"),
    # Counts: a bool is none, and the summary's dummy batch cannot hold more rows than 64 bits count.
    (make_config({"batch_size": yaml.safe_load("yes")}), TypeError,
     r"^config\['data'\]\['batch_size'\] must be an integer, got bool$"),
    (make_config({"batch_size": 2, "num_feats": np.bool_(True)}), TypeError,
     r"^config\['data'\]\['num_feats'\] must be an integer, got numpy.bool$"),
    (make_config({"batch_size": 10**23}), ValueError,
     r"^config\['data'\]\['batch_size'\] must be at most 9223372036854775807, got 100000000000000000000000$"),
    (make_config({"batch_size": 2, "num_feats": 1e30}), ValueError,
     r"^config\['data'\]\['num_feats'\] must be at most 9223372036854775807, got 1e\+30$"),
    # Values no checkpoint can hold: refused here, not at the first save after an epoch.
    (make_config(started=datetime.date(2024, 5, 1)), TypeError,
     r"^config\['training'\]\['started'\] \(datetime\.date\) cannot be stored: the configuration is "
     r"stored in every checkpoint, so it must be plain data"),
    ({**make_config(), "dataset": {"root": Path("/data")}}, TypeError,
     r"^config\['dataset'\]\['root'\] \(pathlib\.PosixPath\) cannot be stored"),
    ({**make_config(), "runs": [1, {"hook": object()}]}, TypeError,
     r"^config\['runs'\]\[1\]\['hook'\] \(object\) cannot be stored"),
    ({**make_config(), "scale": np.array([0.5, 2.0])}, TypeError,
     r"^config\['scale'\] \(numpy\.ndarray\) cannot be stored"),
    # NumPy values without an equal plain value keep their own type.
    (make_config(started=np.datetime64("2024-05-01")), TypeError,
     r"^config\['training'\]\['started'\] \(numpy\.datetime64\) cannot be stored"),
    (make_config(started=np.datetime64("2024-05-01T00:00:00.000000001")), TypeError,
     r"^config\['training'\]\['started'\] \(numpy\.datetime64\) cannot be stored"),
    (make_config(every=np.timedelta64(2, "h")), TypeError,
     r"^config\['training'\]\['every'\] \(numpy\.timedelta64\) cannot be stored"),
    # Found in shared and cyclic data too, each part looked at once.
    (cyclic(make_config(root=Path("/data"))), TypeError,
     r"^config\['training'\]\['root'\] \(pathlib\.PosixPath\) cannot be stored"),
    ({**make_config(), "deep": shared_chain(40, object())}, TypeError,
     r"^config\['deep'\]" + r"\['a'\]" * 40 + r"\['leaf'\] \(object\) cannot be stored"),
    # A configuration library's own mapping (an OmegaConf DictConfig) is told how to convert.
    (HeldDict(make_config()), TypeError,
     r"^config \(configlib\.HeldDict\) cannot be stored: .*plain data \(.*\); convert a configuration "
     r"library's object first, e\.g\. OmegaConf\.to_container\(cfg, resolve=True\)$"),
])
def test_settings_of_the_wrong_kind_are_refused_before_any_work(work, capsys, monkeypatch, config, error, match):
    rec = Recorder(fake={"init": lambda **k: "RUN"})
    monkeypatch.setattr(fitcore, "wandb", rec)
    with pytest.raises(error, match=match):
        Trainer(asr_model(), TOKENIZER, config, "run", "cfg.yaml")
    assert capsys.readouterr().out == "" and not (work / "expts").exists() and rec.calls == []


# -- tracking -------------------------------------------------------------------------------

@pytest.mark.parametrize("run_id", [None, "", "None", "nOnE", "NONE", "absent", False, yaml.safe_load("no"),
                                    np.bool_(False), torch.tensor(False)])
def test_new_tracking_run_is_named_after_the_run(work, quick, monkeypatch, run_id):
    rec = Recorder(fake={"init": lambda **k: "RUN", "finish": lambda: None})
    monkeypatch.setattr(fitcore, "wandb", rec)
    training = {"use_wandb": True}
    if run_id != "absent":
        training["wandb_run_id"] = run_id
    config = make_config(**training)
    t = make(config, run_name="nested/run")
    assert rec.calls == [("init", (), {"project": "default-project", "config": config,
                                       "name": "nested/run"})]
    assert t.wandb_run == "RUN" and list(vars(t)).index("wandb_run") == ATTRS.index("use_wandb") + 1


@pytest.mark.parametrize("run_id, passed", [("AbC123", "AbC123"), (12345, "12345"), (np.int64(7), "7"),
                                             (torch.tensor(5), "5")])
def test_configured_run_id_resumes_that_run(work, quick, monkeypatch, run_id, passed):
    rec = Recorder(fake={"init": lambda **k: "RUN"})
    monkeypatch.setattr(fitcore, "wandb", rec)
    config = make_config(use_wandb=True, wandb_run_id=run_id, wandb_project="proj")
    make(config)
    assert rec.calls == [("init", (), {"project": "proj", "id": passed, "resume": "must",
                                       "config": config})]


def test_tracking_off_makes_no_tracking_call(work, quick, monkeypatch):
    rec = Recorder(fake={})
    monkeypatch.setattr(fitcore, "wandb", rec)
    t = make(make_config(use_wandb=False, wandb_run_id="x"))
    t.optimizer = torch.optim.SGD(t.model.parameters(), lr=0.1)
    t._log_metrics({"train": {"a": 1.0}}, 0)
    t._save_attention_plot(torch.rand(3, 3), 0)
    t._save_generated_text([], "s")
    t.save_checkpoint("c.pth")
    t.cleanup()
    assert rec.calls == []


# A flag is tested for truth; text that reads as false, or as YAML's None
# written in a form YAML keeps as text, is refused rather than taken as true
# (which would start a tracking run).
@pytest.mark.parametrize("value, outcome", [
    *[(text, "refused") for text in ["false", "False", "NO", "off", "0", " Off ", "None", "NONE", " null"]],
    (False, "off"), (0, "off"), ("", "off"), (None, "off"), (np.bool_(False), "off"),
    (True, "on"), (1, "on"), ("true", "on"), ("yes", "on"), (np.bool_(True), "on"), (torch.tensor(True), "on"),
], ids=repr)
def test_use_wandb_flag(work, quick, capsys, monkeypatch, value, outcome):
    rec = Recorder(fake={"init": lambda **k: "RUN"})
    monkeypatch.setattr(fitcore, "wandb", rec)
    config = make_config(use_wandb=value)
    if outcome == "refused":
        with pytest.raises(TypeError, match=r"^config\['training'\]\['use_wandb'\] must be true or false, "
                                            r"got str '.*', which would count as true"):
            make(config)
        assert capsys.readouterr().out == "" and not (work / "expts").exists()
        assert rec.calls == []
    else:
        t = make(config)
        assert t.use_wandb is value
        assert rec.names() == (["init"] if outcome == "on" else [])


def test_offline_run_start_records_and_resume(work, monkeypatch, capsys):
    """The real client, offline: start, metric/image/file records, finish, resume."""
    rec = Recorder(real=wandb)
    monkeypatch.setattr(fitcore, "wandb", rec)
    config = make_config(use_wandb=True, wandb_project="proj")
    t = make(config)
    run = t.wandb_run
    assert isinstance(run, wandb.sdk.wandb_run.Run) and wandb.run is run
    assert (run.name, run.project, dict(run.config)) == ("run", "proj", config)
    run_dir = Path(run.dir).parent
    assert run_dir.is_relative_to(work / "wb") and run_dir.name.endswith(run.id)

    t.optimizer = torch.optim.SGD(t.model.parameters(), lr=0.25)
    t._log_metrics({"val": {"cer": 0.5}, "train": {"loss": 2.0, "ppl": 7.0}}, 1)
    t._save_attention_plot(torch.rand(3, 4), 2, "decoder_cross")
    t._save_generated_text([{"generated": "hi"}], "val_epoch_2")
    t.save_checkpoint("checkpoint-last-epoch-model.pth")
    assert run.step == 2  # the logged steps reached the run
    t.cleanup()
    t.cleanup()

    calls = rec.calls
    assert calls[0][0] == "init" and calls[1] == (
        "log", ({"val/cer": 0.5, "train/loss": 2.0, "train/ppl": 7.0, "learning_rate": 0.25},),
        {"step": 1})
    assert calls[2] == ("Image", (str(t.attn_dir / "decoder_cross_attention_epoch2.png"),), {})
    (name, (record,), kwargs) = calls[3]
    assert name == "log" and list(record) == ["decoder_cross_attention"] and kwargs == {"step": 2}
    assert isinstance(record["decoder_cross_attention"], wandb.Image)
    assert calls[4] == ("save", (t.text_dir / "text_val_epoch_2.json",), {})
    assert calls[5] == ("save", (str(t.checkpoint_dir / "checkpoint-last-epoch-model.pth"),), {})
    assert rec.names()[6:] == ["finish", "finish"]
    # The client put the uploaded files into the run's folder.
    saved = {p.name for p in (run_dir / "files").rglob("*")}
    assert {"text_val_epoch_2.json", "checkpoint-last-epoch-model.pth"} <= saved

    # Resume the same run by its id, with the letter case kept.
    rec.calls.clear()
    t2 = make(make_config(use_wandb=True, wandb_project="proj", wandb_run_id=run.id))
    assert rec.calls[0][2]["id"] == run.id and t2.wandb_run.id == run.id
    assert wandb.run is t2.wandb_run
    t2.cleanup()
    assert wandb.run is None


# -- metric logging ------------------------------------------------------------------------

LM = {"ce_loss_token": 2.0, "ce_loss_char": 0.5, "perplexity_token": 7.389056, "perplexity_char": 1.648721}


@pytest.mark.parametrize("metrics, step, lines", [
    ({"train": dict(LM), "val": dict(LM)}, 3, [
        "", "📊 Metrics (Epoch 3):",
        "├── TRAIN:",
        "│   ├── ce_loss_char: 0.5000", "│   ├── ce_loss_token: 2.0000",
        "│   ├── perplexity_char: 1.6487", "│   └── perplexity_token: 7.3891",
        "└── VAL:",
        "    ├── ce_loss_char: 0.5000", "    ├── ce_loss_token: 2.0000",
        "    ├── perplexity_char: 1.6487", "    └── perplexity_token: 7.3891",
        "└── TRAINING:", "    └── learning_rate: 0.000100"]),
    ({"val": {"wer": 12.5, "word_dist": 3, "cer": 2.71828}, "train": {"Z": math.inf}}, 0, [
        "", "📊 Metrics (Epoch 0):",
        "├── TRAIN:", "│   └── Z: inf",
        "└── VAL:", "    ├── cer: 2.7183", "    ├── wer: 12.5000", "    └── word_dist: 3.0000",
        "└── TRAINING:", "    └── learning_rate: 0.000100"]),
    ({}, 5, ["", "📊 Metrics (Epoch 5):", "└── TRAINING:", "    └── learning_rate: 0.000100"]),
    ({"test": {}, "b": {"x": 1.0}}, 1, [
        "", "📊 Metrics (Epoch 1):", "├── B:", "│   └── x: 1.0000", "└── TEST:",
        "└── TRAINING:", "    └── learning_rate: 0.000100"]),
    ({"test": {"a": 0.5, "b": 1}}, 2, [
        "", "📊 Metrics (Epoch 2):", "└── TEST:", "    ├── a: 0.5000", "    └── b: 1.0000",
        "└── TRAINING:", "    └── learning_rate: 0.000100"]),
])
def test_metric_report_and_history_entry(trainer, capsys, metrics, step, lines):
    trainer._log_metrics(metrics, step)
    assert capsys.readouterr().out == "\n".join(lines) + "\n"
    [entry] = trainer.training_history
    assert list(entry) == ["epoch", *metrics, "lr"]
    assert entry["epoch"] == step and entry["lr"] == 1e-4
    for split in metrics:
        assert entry[split] is metrics[split]


@pytest.mark.parametrize("value, plain", [
    (np.float64(0.25), 0.25), (np.float32(0.5), 0.5), (np.int64(3), 3), (torch.tensor(1.5), 1.5),
    (torch.tensor(4), 4),
], ids=["float64", "float32", "int64", "tensor", "int-tensor"])
def test_recorded_metrics_are_plain_numbers_a_checkpoint_can_hold(work, capsys, trainer, value, plain):
    metrics = {"val": {"cer": value}, "train": {"loss": 1.0}}
    trainer._log_metrics(metrics, 0)
    [entry] = trainer.training_history
    assert type(entry["val"]["cer"]) is type(plain) and entry["val"]["cer"] == plain
    assert entry["train"] is metrics["train"]  # already plain: the caller's own mapping
    assert metrics["val"]["cer"] is value  # the caller's mapping is not changed
    trainer.save_checkpoint("c.pth")
    dst = fresh(work, capsys)
    same_checkpoint_dir(trainer, dst)
    dst.load_checkpoint("c.pth")
    assert dst.training_history == trainer.training_history


@pytest.mark.parametrize("lr, text", [(1e-07, "0.000000"), (0.00123456789, "0.001235"), (3, "3.000000"),
                                      (torch.tensor([0.25]), "0.250000"), (torch.tensor(0.5), "0.500000")])
def test_learning_rate_is_read_from_the_first_group_each_call(trainer, capsys, lr, text):
    trainer.optimizer.param_groups[0]["lr"] = lr
    trainer._log_metrics({"val": {"a": 1.0}}, 4)
    trainer._log_metrics({"val": {"a": 1.0}}, 4)  # same step twice: two entries
    out = capsys.readouterr().out
    assert out.count("    └── learning_rate: " + text + "\n") == 2
    assert [e["lr"] for e in trainer.training_history] == [lr, lr]


def test_learning_rate_of_several_groups_is_the_first_groups(trainer, capsys, monkeypatch):
    # Pattern groups and layer-wise decay give each group its own rate.
    params = list(trainer.model.parameters())
    trainer.optimizer = torch.optim.SGD([{"params": params[:1]}, {"params": params[1:], "lr": 0.5}], lr=1e-4)
    rec = Recorder(fake={"log": lambda *a, **k: None})
    monkeypatch.setattr(fitcore, "wandb", rec)
    trainer.use_wandb = True
    trainer._log_metrics({"val": {"a": 1.0}}, 2)
    assert trainer.training_history[-1]["lr"] == 1e-4
    assert capsys.readouterr().out.endswith("└── TRAINING:\n    └── learning_rate: 0.000100\n")
    assert rec.calls == [("log", ({"val/a": 1.0, "learning_rate": 1e-4},), {"step": 2})]


@pytest.mark.parametrize("metrics, step, error, match", [
    ({"train": {}, "epoch": {"a": 1.0}}, 1, ValueError, "split name 'epoch' is reserved"),
    ({"lr": {"a": 1.0}}, 1, ValueError, "split name 'lr' is reserved"),
    ({"train": [1.0]}, 1, TypeError, r"metrics\['train'\] must be a dictionary"),
    ({"train": {"a": None}}, 1, TypeError, r"metrics\['train'\]\['a'\] must be a real number"),
    ({"train": {"a": "x"}}, 1, TypeError, "must be a real number"),
    ({1: {"a": 1.0}}, 1, TypeError, "split names must be strings"),
    ({"train": {1: 1.0}}, 1, TypeError, "metric names .* must be strings"),
    ([("train", {})], 1, TypeError, "metrics must be a dictionary"),
    ({"train": {"a": 1.0}}, 1.5, TypeError, "step must be an integer"),
])
def test_bad_metrics_are_refused_before_anything_is_recorded(trainer, capsys, monkeypatch, metrics,
                                                             step, error, match):
    rec = Recorder(fake={"log": lambda *a, **k: None})
    monkeypatch.setattr(fitcore, "wandb", rec)
    trainer.use_wandb = True
    with pytest.raises(error, match=match):
        trainer._log_metrics(metrics, step)
    assert trainer.training_history == [] and rec.calls == []
    assert capsys.readouterr().out == ""


def test_metric_logging_without_optimizer_records_nothing(trainer, capsys):
    trainer.optimizer = None
    with pytest.raises(AttributeError, match="param_groups"):
        trainer._log_metrics({"train": {"a": 1.0}}, 0)
    assert trainer.training_history == [] and capsys.readouterr().out == ""


def test_failing_tracking_call_keeps_the_entry_and_prints_nothing(trainer, capsys, monkeypatch):
    def boom(*a, **k):
        raise ConnectionError("tracking down")

    monkeypatch.setattr(fitcore, "wandb", Recorder(fake={"log": boom}))
    trainer.use_wandb = True
    with pytest.raises(ConnectionError):
        trainer._log_metrics({"train": {"a": 1.0}}, 0)
    assert len(trainer.training_history) == 1 and capsys.readouterr().out == ""


# -- attention heat maps -------------------------------------------------------------------


def test_heat_map_is_a_valid_png_of_10_by_8_inches(trainer, monkeypatch):
    seen = []

    def heatmap(data, **kwargs):
        seen.append((data, kwargs))
        return real_heatmap(data, **kwargs)

    real_heatmap = fitcore.sns.heatmap
    monkeypatch.setattr(fitcore.sns, "heatmap", heatmap)
    figures = plt.get_fignums()
    weights = torch.rand(5, 7, requires_grad=True).half()
    trainer._save_attention_plot(weights, 3, "val_self")
    path = trainer.attn_dir / "val_self_attention_epoch3.png"
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    image = mpimg.imread(path)
    dpi = plt.rcParams["figure.dpi"]
    assert image.shape[:2] == (round(8 * dpi), round(10 * dpi))
    assert plt.get_fignums() == figures  # closed again
    [(data, kwargs)] = seen
    assert isinstance(data, np.ndarray) and data.dtype == np.float16
    np.testing.assert_array_equal(data, weights.detach().numpy())
    assert kwargs == {"cmap": "viridis", "cbar": True}


def test_heat_map_title_labels_and_replacing_an_earlier_file(trainer, monkeypatch):
    axes = []
    real = fitcore.sns.heatmap

    def heatmap(data, **kwargs):
        ax = real(data, **kwargs)
        axes.append(ax)
        return ax

    monkeypatch.setattr(fitcore.sns, "heatmap", heatmap)
    array = np.eye(3)
    trainer._save_attention_plot(array, 0, "decoder_cross")
    first = (trainer.attn_dir / "decoder_cross_attention_epoch0.png").read_bytes()
    trainer._save_attention_plot(np.zeros((2, 6)), 0, "decoder_cross")
    assert os.listdir(trainer.attn_dir) == ["decoder_cross_attention_epoch0.png"]
    assert (trainer.attn_dir / "decoder_cross_attention_epoch0.png").read_bytes() != first
    ax = axes[0]
    assert ax.get_title() == "Attention Weights - Epoch 0"
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("Source Sequence", "Target Sequence")
    assert len(ax.figure.axes) == 2  # heat map and colour bar
    assert tuple(ax.figure.get_size_inches()) == (10.0, 8.0)


def test_heat_map_default_type_is_self(trainer):
    trainer._save_attention_plot(np.ones((2, 2)), 1)
    assert os.listdir(trainer.attn_dir) == ["self_attention_epoch1.png"]


@pytest.mark.parametrize("weights, attn_type, epoch, error", [
    (np.ones((2, 2, 2)), "self", 0, ValueError),  # three axes: the heat map refuses
    (np.ones((2, 2)), "../escape", 0, ValueError),
    (np.ones((2, 2)), "a/b", 0, ValueError),
    (np.ones((2, 2)), "self", 1.5, TypeError),
])
def test_heat_map_failures_close_the_figure_and_stay_in_the_folder(trainer, weights, attn_type, epoch, error):
    figures = plt.get_fignums()
    with pytest.raises(error):
        trainer._save_attention_plot(weights, epoch, attn_type)
    assert plt.get_fignums() == figures
    assert os.listdir(trainer.attn_dir) == []
    assert not (trainer.expt_root / "escape_attention_epoch0.png").exists()


def test_heat_map_save_failure_closes_the_figure(trainer):
    figures = plt.get_fignums()
    trainer.attn_dir.rmdir()
    with pytest.raises(FileNotFoundError):
        trainer._save_attention_plot(np.ones((2, 2)), 0)
    assert plt.get_fignums() == figures


# -- generated-text files ------------------------------------------------------------------

RECORDS = [
    {"prompt": "Tr\u00e9s", "original": "line\nbreak\t\"q\" \\", "generated": "\U0001F600", "score": -1.5e-05},
    {"target": "", "generated": "x", "score": 2.0, "n": 3, "ok": True, "none": None, "empty": [],
     "obj": {}, "nan": float("nan"), "inf": float("inf"), "ctl": "\x01\x7f\b\f\r"},
]


@pytest.mark.parametrize("text, suffix, expected", [
    (RECORDS, "val_epoch_2", None),
    ([], "test_greedy_results", "[]"),
    ({"b": 1, "a": "\u00e9"}, "single", '{\n    "b": 1,\n    "a": "\\u00e9"\n}'),
])
def test_generated_text_file(trainer, text, suffix, expected):
    trainer._save_generated_text(text, suffix)
    path = trainer.text_dir / ("text_" + suffix + ".json")
    assert os.listdir(trainer.text_dir) == [path.name]
    raw = path.read_bytes()
    assert raw.decode("ascii") == json.dumps(text, indent=4)
    if expected is not None:
        assert raw.decode() == expected
    assert not raw.endswith(b"\n")
    assert all(32 <= b < 127 or b == 10 for b in raw)
    back = json.loads(raw)
    if text is RECORDS:
        assert '"generated": "\\ud83d\\ude00"' in raw.decode()
        assert '"prompt": "Tr\\u00e9s"' in raw.decode()
        assert '"original": "line\\nbreak\\t\\"q\\" \\\\"' in raw.decode()
        assert '"nan": NaN' in raw.decode() and '"inf": Infinity' in raw.decode()
        assert '"ctl": "\\u0001\\u007f\\b\\f\\r"' in raw.decode()
        assert math.isnan(back[1].pop("nan")) and back[0] == RECORDS[0]
        assert back[1] == {k: v for k, v in RECORDS[1].items() if k != "nan"}
        assert raw.decode().startswith('[\n    {\n        "prompt": ')
    else:
        assert back == text


def test_unserialisable_text_leaves_the_previous_file(trainer):
    trainer._save_generated_text([{"a": 1}], "s")
    path = trainer.text_dir / "text_s.json"
    before = path.read_bytes()
    with pytest.raises(TypeError, match="not JSON serializable"):
        trainer._save_generated_text([{"a": 2}, {"t": torch.ones(1)}], "s")
    assert path.read_bytes() == before
    assert os.listdir(trainer.text_dir) == ["text_s.json"]


@pytest.mark.parametrize("suffix, error", [("../escape", ValueError), ("a/b", ValueError),
                                           ("nul\0", ValueError), (3, TypeError)])
def test_text_suffix_cannot_leave_the_text_folder(trainer, suffix, error):
    with pytest.raises(error, match="suffix"):
        trainer._save_generated_text([], suffix)
    assert os.listdir(trainer.text_dir) == []
    assert not (trainer.expt_root / "escape.json").exists()


def test_text_folder_removed_gives_file_not_found(trainer):
    trainer.text_dir.rmdir()
    with pytest.raises(FileNotFoundError):
        trainer._save_generated_text([], "s")


# -- checkpoints ---------------------------------------------------------------------------


def trained(trainer, scheduler=True):
    """Optimizer with per-parameter state, a stepped scheduler, a changed scaler."""
    model = trainer.model
    trainer.optimizer = torch.optim.Adam(model.parameters(), lr=0.01)
    if scheduler:
        trainer.scheduler = torch.optim.lr_scheduler.StepLR(trainer.optimizer, step_size=1, gamma=0.5)
    ids = torch.randint(4, TOKENIZER.num_classes, (2, 5))
    logits, _ = model(ids, torch.tensor([5, 3]))
    logits.float().mean().backward()
    trainer.optimizer.step()
    if scheduler:
        trainer.scheduler.step()
    trainer.scaler.load_state_dict({**trainer.scaler.state_dict(), "scale": 512.0, "_growth_tracker": 7})
    trainer.current_epoch = 4
    trainer.best_metric = 1.25
    trainer.training_history = [{"epoch": 4, "train": {"a": 1.0}, "lr": 0.01}]
    return trainer


def fresh(work, capsys, run_name="other"):
    t = make(run_name=run_name)
    t.optimizer = torch.optim.Adam(t.model.parameters(), lr=0.5)
    t.scheduler = torch.optim.lr_scheduler.StepLR(t.optimizer, step_size=3, gamma=0.1)
    capsys.readouterr()
    return t


def same_checkpoint_dir(a, b):
    b.checkpoint_dir = a.checkpoint_dir


def states_equal(a, b):
    if isinstance(a, torch.Tensor):
        return torch.equal(a, b)
    if isinstance(a, dict):
        return list(a) == list(b) and all(states_equal(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(states_equal(x, y) for x, y in zip(a, b))
    return a == b


def test_checkpoint_record_keys_and_values(trainer):
    trained(trainer, scheduler=False)
    trainer.save_checkpoint("c.pth")
    record = torch.load(trainer.checkpoint_dir / "c.pth", weights_only=True)
    assert list(record) == ["epoch", "model_state_dict", "optimizer_state_dict",
                            "scheduler_state_dict", "scaler_state_dict", "best_metric",
                            "training_history", "config"]
    assert record["epoch"] == 4 and record["scheduler_state_dict"] is None
    assert record["best_metric"] == 1.25 and record["config"] == trainer.config
    assert record["training_history"] == trainer.training_history
    assert states_equal(record["model_state_dict"], trainer.model.state_dict())
    assert os.listdir(trainer.checkpoint_dir) == ["c.pth"]


def test_save_and_load_round_trip_restores_everything(work, capsys, trainer):
    src = trained(trainer)
    src.save_checkpoint("checkpoint-last-epoch-model.pth")
    assert capsys.readouterr().out == ""
    dst = fresh(work, capsys)
    same_checkpoint_dir(src, dst)
    assert not states_equal(src.model.state_dict(), dst.model.state_dict())
    dst.load_checkpoint("checkpoint-last-epoch-model.pth")
    assert capsys.readouterr().out == (
        "Checkpoint loaded from epoch 4\n"
        "Successfully loaded: model, optimizer, scheduler, scaler, training_state\n")
    assert states_equal(src.model.state_dict(), dst.model.state_dict())
    assert states_equal(src.optimizer.state_dict(), dst.optimizer.state_dict())
    assert dst.scheduler.state_dict() == src.scheduler.state_dict()
    assert dst.scaler.state_dict() == src.scaler.state_dict()
    assert (dst.current_epoch, dst.best_metric, dst.training_history) == (4, 1.25, src.training_history)
    assert dst.optimizer.param_groups[0]["lr"] == 0.005


def test_saving_twice_keeps_the_second_record(trainer):
    trainer.save_checkpoint("c.pth")
    trainer.current_epoch = 9
    trainer.save_checkpoint("c.pth")
    assert torch.load(trainer.checkpoint_dir / "c.pth", weights_only=True)["epoch"] == 9
    assert os.listdir(trainer.checkpoint_dir) == ["c.pth"]


def test_saving_without_optimizer_writes_nothing(trainer):
    trainer.optimizer = None
    with pytest.raises(AttributeError, match="state_dict"):
        trainer.save_checkpoint("c.pth")
    assert os.listdir(trainer.checkpoint_dir) == []


@pytest.mark.parametrize("crash", [OSError("disk full"), KeyboardInterrupt()])
def test_crash_during_save_keeps_the_old_checkpoint(work, capsys, trainer, monkeypatch, crash):
    trained(trainer)
    trainer.save_checkpoint("c.pth")
    before = (trainer.checkpoint_dir / "c.pth").read_bytes()
    real_save = torch.save

    def crashing(obj, f, *a, **k):
        with open(f, "wb") as fh:
            fh.write(b"PK\x03\x04 half a zip")
        raise crash

    monkeypatch.setattr(fitcore.torch, "save", crashing)
    trainer.current_epoch = 99
    with pytest.raises(type(crash)):
        trainer.save_checkpoint("c.pth")
    monkeypatch.setattr(fitcore.torch, "save", real_save)
    assert os.listdir(trainer.checkpoint_dir) == ["c.pth"]  # no stray temporary file
    assert (trainer.checkpoint_dir / "c.pth").read_bytes() == before
    dst = fresh(work, capsys)
    same_checkpoint_dir(trainer, dst)
    dst.load_checkpoint("c.pth")
    assert dst.current_epoch == 4


@pytest.mark.parametrize("change, entry", [
    (lambda t: t.config["data"].update(root=Path("/data")), r"\['config'\]\['data'\]\['root'\] \(pathlib\.PosixPath\)"),
    (lambda t: setattr(t, "best_metric", datetime.date(2024, 5, 1)), r"\['best_metric'\] \(datetime\.date\)"),
    (lambda t: t.training_history.append({"epoch": 0, "val": {"cer": np.array([1.0])}}),
     r"\['training_history'\]\[1\]\['val'\]\['cer'\] \(numpy\.ndarray\)"),
    (lambda t: t.training_history.append(cyclic({"training": {"root": Path("/data")}})),
     r"\['training_history'\]\[1\]\['training'\]\['root'\] \(pathlib\.PosixPath\)"),
    (lambda t: t.training_history.append(shared_chain(40, np.datetime64("2024-05-01"))),
     r"\['training_history'\]\[1\]" + r"\['a'\]" * 40 + r"\['leaf'\] \(numpy\.datetime64\)"),
], ids=["path in config", "date as best", "array in history", "path in a cycle", "date in shared parts"])
def test_record_the_weights_only_loader_would_refuse_never_replaces_a_checkpoint(work, capsys, trainer,
                                                                                 change, entry):
    trained(trainer)
    trainer.save_checkpoint("c.pth")
    before = (trainer.checkpoint_dir / "c.pth").read_bytes()
    change(trainer)
    with pytest.raises(TypeError, match=r"save_checkpoint\('c\.pth'\): the entry " + entry +
                       r" cannot be read back by torch\.load\(weights_only=True\)"):
        trainer.save_checkpoint("c.pth")
    assert os.listdir(trainer.checkpoint_dir) == ["c.pth"]
    assert (trainer.checkpoint_dir / "c.pth").read_bytes() == before


def local_function():
    def hook():
        pass
    return hook


@pytest.mark.parametrize("value", [local_function(), lambda: 1, threading.Lock()],
                         ids=["local function", "lambda", "lock"])
def test_a_value_that_cannot_be_pickled_is_raised_as_itself(trainer, value):
    trainer.save_checkpoint("c.pth")
    before = (trainer.checkpoint_dir / "c.pth").read_bytes()
    trainer.training_history.append({"epoch": 0, "hook": value})
    with pytest.raises(Exception) as expected:
        pickle.dumps(value, protocol=2)
    with pytest.raises(type(expected.value)) as info:
        trainer.save_checkpoint("c.pth")
    assert type(info.value) is type(expected.value) and str(info.value) == str(expected.value)
    assert os.listdir(trainer.checkpoint_dir) == ["c.pth"]
    assert (trainer.checkpoint_dir / "c.pth").read_bytes() == before


def test_numpy_numbers_are_stored_as_python_numbers_and_the_config_is_left_alone(work, capsys, quick):
    # A sweep: the rate is a NumPy number, and so it is in the optimizer's and the
    # scheduler's state and in every history entry.
    lr = np.logspace(-4, -2, 3)[1]
    config = make_config({"batch_size": np.int64(2)}, label_smoothing=np.float64(0.1), tags={"a", "b"})
    config["optimizer"] = {"lr": lr, "betas": [np.float32(0.9), 0.999]}
    t = make(config)
    t.optimizer = torch.optim.SGD(t.model.parameters(), lr=lr)
    t.scheduler = torch.optim.lr_scheduler.CosineAnnealingLR(t.optimizer, T_max=3)
    t._log_metrics({"val": {"cer": 1.0}}, 0)
    t.best_metric = np.float64(0.5)
    t.save_checkpoint("c.pth")
    record = torch.load(t.checkpoint_dir / "c.pth", weights_only=True)
    assert record["config"]["optimizer"] == {"lr": lr, "betas": [np.float32(0.9), 0.999]}
    assert type(record["config"]["optimizer"]["lr"]) is float and type(record["best_metric"]) is float
    assert type(record["config"]["data"]["batch_size"]) is int and record["config"]["training"]["tags"] == {"a", "b"}
    assert type(record["training_history"][0]["lr"]) is float
    assert type(record["optimizer_state_dict"]["param_groups"][0]["lr"]) is float
    # Nothing in the caller's dictionary was changed.
    assert type(config["optimizer"]["lr"]) is np.float64 and type(config["data"]["batch_size"]) is np.int64
    assert t.config is config
    t.load_checkpoint("c.pth")
    assert "Failed" not in capsys.readouterr().out


def chain_levels(d):
    """The levels of a shared_chain, outermost first, checking each is held twice."""
    levels = []
    while "leaf" not in d:
        assert d["a"] is d["b"]
        levels.append(d)
        d = d["a"]
    return levels, d["leaf"]


@pytest.mark.parametrize("lr, leaf", [(0.5, 1), (np.float64(0.5), np.int64(1))], ids=["plain", "numpy"])
def test_configuration_with_cycles_and_shared_parts_is_stored_as_it_is(work, capsys, quick, lr, leaf):
    config = cyclic(make_config(lr=lr))
    config["deep"] = shared_chain(40, leaf)
    t = make(config)
    t.optimizer = torch.optim.SGD(t.model.parameters(), lr=0.1)
    t.save_checkpoint("c.pth")
    stored = torch.load(t.checkpoint_dir / "c.pth", weights_only=True)["config"]
    assert stored["training"]["parent"] is stored
    assert type(stored["training"]["lr"]) is float and stored["training"]["lr"] == 0.5
    levels, stored_leaf = chain_levels(stored["deep"])
    assert len(levels) == 40 and type(stored_leaf) is int and stored_leaf == 1
    # The caller's configuration is left as it was.
    assert config["training"]["parent"] is config and config["training"]["lr"] is lr
    assert chain_levels(config["deep"])[1] is leaf
    t.load_checkpoint("c.pth")
    assert "Failed" not in capsys.readouterr().out


@pytest.mark.parametrize("error", [OSError(5, "Input/output error"), MemoryError()], ids=["io", "memory"])
def test_read_back_failure_that_is_not_a_refused_value_is_raised_as_itself(trainer, monkeypatch, error):
    trainer.save_checkpoint("c.pth")
    before = (trainer.checkpoint_dir / "c.pth").read_bytes()

    def failing_load(*args, **kwargs):
        raise error

    monkeypatch.setattr(fitcore.torch, "load", failing_load)
    with pytest.raises(type(error)) as info:
        trainer.save_checkpoint("c.pth")
    if isinstance(error, OSError):  # told about the checkpoint, not its temporary file
        assert type(info.value) is OSError and info.value.__cause__ is error
        assert (info.value.errno, info.value.strerror) == (5, "Input/output error")
        assert info.value.filename == str(trainer.checkpoint_dir / "c.pth")
    else:
        assert info.value is error
    assert os.listdir(trainer.checkpoint_dir) == ["c.pth"]
    assert (trainer.checkpoint_dir / "c.pth").read_bytes() == before


@pytest.mark.parametrize("name, form", [
    ("c.pth", r"\.c\.pth\.[0-9a-f]{16}\.tmp"),
    ("c" * 251 + ".pth", r"\.[0-9a-f]{16}\.tmp"),  # the named form would pass the name limit
])
def test_temporary_file_is_named_after_its_target(trainer, monkeypatch, name, form):
    seen = []
    real_save = torch.save

    def recording_save(obj, f, *args, **kwargs):
        seen.append(os.path.basename(f))
        return real_save(obj, f, *args, **kwargs)

    monkeypatch.setattr(fitcore.torch, "save", recording_save)
    trainer.save_checkpoint(name)
    assert len(seen) == 1 and re.fullmatch(form, seen[0]), seen


ROOT = Path(__file__).resolve().parents[1]

# A trainer of run "run" in the working directory, as test_fitcore makes one. The
# signals the tests send act as by default, also where the suite was started with
# them ignored (a child inherits that).
CHILD_PRELUDE = textwrap.dedent("""
    import os, resource, signal, sys
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    import torch
    from corvane.data.tokenizer import VellTokenizer
    from corvane.model import DecoderOnlyTransformer
    from corvane.trainers import fitcore

    class Trainer(fitcore.BaseTrainer):
        def _train_epoch(self, dataloader): return {}, {}
        def _validate_epoch(self, dataloader): return {}, {}
        def train(self, train_dataloader, val_dataloader, epochs): pass
        def evaluate(self, dataloader): pass

    fitcore.summary = lambda *a, **k: "summary"
    tok = VellTokenizer()
    model = DecoderOnlyTransformer(num_layers=1, d_model=32, num_heads=2, d_ff=64, dropout=0.0,
                                   max_len=12, num_classes=tok.num_classes)
    t = Trainer(model, tok, {"training": {}, "data": {"batch_size": 2}}, "run", "cfg.yaml", device="cpu")
    t.optimizer = torch.optim.SGD(t.model.parameters(), lr=0.1)
""")


def child_command(code, *args, env=None):
    return dict(args=[sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(code), *args],
                env={**os.environ, "PYTHONPATH": str(ROOT), "WANDB_MODE": "offline", "MPLBACKEND": "Agg",
                     **(env or {})})


def run_child(work, code, *args, env=None):
    return subprocess.run(**child_command(code, *args, env=env), cwd=work, capture_output=True, text=True,
                          timeout=300)


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM], ids=["SIGKILL", "SIGTERM"])
def test_files_left_by_a_killed_save_are_removed_by_the_next_trainer(work, capsys, trainer, sig):
    trained(trainer)
    trainer.save_checkpoint("c.pth")
    before = (trainer.checkpoint_dir / "c.pth").read_bytes()
    child = run_child(work, """
        real_save = torch.save
        def save_then_die(obj, f, *args, **kwargs):
            real_save(obj, f, *args, **kwargs)
            os.kill(os.getpid(), int(sys.argv[1]))
        torch.save = save_then_die
        t.save_checkpoint("c.pth")
    """, str(int(sig)))
    assert child.returncode == -sig, child.stderr
    [left] = [n for n in os.listdir(trainer.checkpoint_dir) if n != "c.pth"]
    assert re.fullmatch(r"\.c\.pth\.[0-9a-f]{16}\.tmp", left)
    # Leftovers of the same form elsewhere in the run, and files of other forms that stay.
    tag = "0123456789abcdef"
    (trainer.checkpoint_dir / "sub").mkdir()
    stale = [trainer.checkpoint_dir / "sub" / f".c.pth.{tag}.tmp", trainer.checkpoint_dir / f".{tag}.tmp",
             trainer.text_dir / f".text_val_epoch_0.json.{tag}.tmp",
             trainer.attn_dir / f".val_self_attention_epoch0.png.{tag}.tmp",
             trainer.expt_root / f".model_arch.txt.{tag}.tmp"]
    kept = [trainer.checkpoint_dir / "notes.tmp", trainer.checkpoint_dir / f".c.pth.{tag.upper()}.tmp",
            trainer.text_dir / f"..{tag}.tmp", trainer.text_dir / f".x.{tag}.tmp.json"]
    for path in stale + kept:
        path.write_text("x")
    (trainer.checkpoint_dir / f".d.{tag}.tmp").mkdir()  # a folder is never removed
    make()
    assert sorted(os.listdir(trainer.checkpoint_dir)) == sorted(
        ["c.pth", "sub", "notes.tmp", f".c.pth.{tag.upper()}.tmp", f".d.{tag}.tmp"])
    assert os.listdir(trainer.checkpoint_dir / "sub") == []
    assert all(p.exists() for p in kept) and not any(p.exists() for p in stale)
    assert (trainer.checkpoint_dir / "c.pth").read_bytes() == before


def test_the_sweep_never_enters_a_linked_folder(work, trainer):
    # A link inside checkpoints/ may lead to any folder; what lies there is not the run's.
    (work / "outside").mkdir()
    foreign = work / "outside" / f".c.pth.{TAG}.tmp"
    foreign.write_bytes(b"x")
    (trainer.checkpoint_dir / "link").symlink_to(work / "outside", target_is_directory=True)
    own = trainer.checkpoint_dir / f".c.pth.{TAG}.tmp"
    own.write_bytes(b"x")
    make()
    assert foreign.exists() and not own.exists()


class PausingTorch:
    """Stands in for torch in fitcore: `save` to a file writes it, then calls `pause` with its path."""

    def __init__(self, pause):
        self.pause = pause

    def __getattr__(self, name):
        return getattr(torch, name)

    def save(self, obj, f, *args, **kwargs):
        torch.save(obj, f, *args, **kwargs)
        if isinstance(f, str):  # not the in-memory trial of the configuration
            self.pause(f)


def pause_a_save(work, monkeypatch, how):
    """Starts saving checkpoints/c.pth of run "run" in a child process or in a thread; returns once
    the save has written its temporary file and waits inside its write. Gives that file's path and
    a function that lets the save go on and returns its error text (None when it succeeded)."""
    if how == "process":
        child = subprocess.Popen(**child_command("""
            class PausingTorch:
                def __getattr__(self, name):
                    return getattr(torch, name)
                def save(self, obj, f, *args, **kwargs):
                    torch.save(obj, f, *args, **kwargs)
                    print("paused", f, flush=True)
                    sys.stdin.readline()
            fitcore.torch = PausingTorch()
            t.save_checkpoint("c.pth")
        """), cwd=work, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for line in child.stdout:
            if line.startswith("paused "):
                break
        else:
            pytest.fail(child.communicate(timeout=300)[1])

        def finish():
            _, err = child.communicate("go\n", timeout=300)
            return (err or f"exit code {child.returncode}") if child.returncode else None
        return Path(line[len("paused "):].rstrip("\n")), finish

    t = make()
    t.optimizer = torch.optim.SGD(t.model.parameters(), lr=0.1)
    paused, go, seen, raised = threading.Event(), threading.Event(), [], []

    def pause(path):
        seen.append(path)
        paused.set()
        go.wait(300)

    def save():
        try:
            t.save_checkpoint("c.pth")
        except BaseException as e:
            raised.append(repr(e))

    monkeypatch.setattr(fitcore, "torch", PausingTorch(pause))
    writer = threading.Thread(target=save, daemon=True)
    writer.start()
    assert paused.wait(300), raised

    def finish():
        go.set()
        writer.join(300)
        return raised[0] if raised else None
    return Path(seen[0]), finish


@pytest.mark.parametrize("linked", [False, True], ids=["own-folder", "linked-folder"])
@pytest.mark.parametrize("how", ["process", "thread"])
def test_opening_the_run_during_a_save_keeps_that_saves_file(work, quick, capsys, monkeypatch, how, linked):
    checkpoint_dir = work / "expts/run/checkpoints"
    if linked:  # checkpoints/ is a symbolic link to a folder that runs share
        checkpoint_dir.parent.mkdir(parents=True)
        (work / "shared").mkdir()
        checkpoint_dir.symlink_to(work / "shared", target_is_directory=True)
    held, finish = pause_a_save(work, monkeypatch, how)
    assert held.parent == checkpoint_dir and held.exists()
    abandoned = checkpoint_dir / ".c.pth.0123456789abcdef.tmp"  # as a killed writer leaves it
    abandoned.write_bytes(b"x")
    make()  # a second trainer of the run, as an evaluation script opens it
    assert held.exists() and not abandoned.exists()
    assert finish() is None
    assert os.listdir(checkpoint_dir) == ["c.pth"]
    assert torch.load(checkpoint_dir / "c.pth", weights_only=True)["epoch"] == 0
    assert checkpoint_dir.is_symlink() == linked


def hold_folder_locks(folders):
    """Another program holding flock(LOCK_EX) on `folders`, as `flock dir rsync ...` does;
    returns it, to be ended with communicate()."""
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import fcntl, os, sys
        held = [os.open(p, os.O_RDONLY) for p in sys.argv[1:]]
        for fd in held:
            fcntl.flock(fd, fcntl.LOCK_EX)
        print("held", flush=True)
        sys.stdin.readline()
    """), *map(str, folders)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline() == "held\n"
    return holder


def test_another_programs_lock_on_the_run_folders_delays_no_write(work, quick, capsys):
    t = make()
    folders = [t.expt_root, t.checkpoint_dir, t.attn_dir, t.text_dir]
    left = [folder / f".x.{TAG}.tmp" for folder in folders]  # as killed writers leave them
    for path in left:
        path.write_bytes(b"x")
    holder = hold_folder_locks(folders)
    try:
        start = time.monotonic()
        t = make()
        t.optimizer = torch.optim.SGD(t.model.parameters(), lr=0.1)
        t.save_checkpoint("c.pth")
        t._save_generated_text(["a"], "s")
        t._save_attention_plot(torch.rand(2, 2), 0, "val_self")
        took = time.monotonic() - start
    finally:
        holder.communicate("go\n", timeout=60)
    # Not a speed goal: waiting for the lock cost 10 s per file written.
    assert took < 5, took
    assert not any(path.exists() for path in left)
    assert torch.load(t.checkpoint_dir / "c.pth", weights_only=True)["epoch"] == 0
    assert listing(t.expt_root) == ["attn", "attn/val_self_attention_epoch0.png", "checkpoints",
                                    "checkpoints/c.pth", "config.yaml", "model_arch.txt", "text",
                                    "text/text_s.json"]


# Stands in for a file system without unnamed files: open() with O_TMPFILE is refused.
NO_UNNAMED_FILES = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>

#define WRAP(name, ...)                                                         \
  int name(__VA_ARGS__, int flags, ...) {                                       \
    static int (*real)();                                                       \
    mode_t mode = 0;                                                            \
    if (flags & (O_CREAT | __O_TMPFILE)) {                                      \
      va_list ap;                                                               \
      va_start(ap, flags);                                                      \
      mode = va_arg(ap, mode_t);                                                \
      va_end(ap);                                                               \
    }                                                                           \
    if ((flags & __O_TMPFILE) == __O_TMPFILE) {                                 \
      errno = EOPNOTSUPP;                                                       \
      return -1;                                                                \
    }                                                                           \
    if (!real) real = (int (*)())dlsym(RTLD_NEXT, #name);                       \
    return ARGS_##name;                                                         \
  }
#define ARGS_open real(path, flags, mode)
#define ARGS_open64 real(path, flags, mode)
#define ARGS_openat real(dir, path, flags, mode)
#define ARGS_openat64 real(dir, path, flags, mode)
WRAP(open, const char *path)
WRAP(open64, const char *path)
WRAP(openat, int dir, const char *path)
WRAP(openat64, int dir, const char *path)
"""


@pytest.fixture(scope="module")
def without_unnamed_files(tmp_path_factory):
    """Environment for a child process on whose file systems O_TMPFILE is refused."""
    folder = tmp_path_factory.mktemp("shim")
    (folder / "shim.c").write_text(NO_UNNAMED_FILES)
    try:
        subprocess.run(["cc", "-shared", "-fPIC", "-o", str(folder / "shim.so"), str(folder / "shim.c"),
                        "-ldl"], check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError) as e:
        pytest.skip(f"no C compiler for the O_TMPFILE stand-in: {e}")
    return {"LD_PRELOAD": str(folder / "shim.so")}


def test_without_unnamed_files_a_file_being_created_is_kept(work, without_unnamed_files):
    # There a writer holds its folder's shared lock from creating its temporary
    # file until it has locked that file; a trainer opened meanwhile does not
    # sweep that folder, and its own writes still go through.
    child = run_child(work, """
        made = os.path.join(t.checkpoint_dir, ".c.pth.0123456789abcdef.tmp")
        open(made, "wb").close()
        import fcntl
        folder = os.open(t.checkpoint_dir, os.O_RDONLY)
        fcntl.flock(folder, fcntl.LOCK_SH)
        u = Trainer(model, tok, t.config, "run", "cfg.yaml", device="cpu")
        u.optimizer = t.optimizer
        u.save_checkpoint("c.pth")
        assert os.path.exists(made)
        with open("/proc/self/maps") as maps:
            assert "shim.so" in maps.read()
        os.close(folder)
        Trainer(model, tok, t.config, "run", "cfg.yaml", device="cpu")
        print(sorted(os.listdir(t.checkpoint_dir)))
    """, env=without_unnamed_files)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines()[-1] == "['c.pth']"


def test_without_unnamed_files_other_threads_run_during_the_wait_for_a_held_folder(work, without_unnamed_files):
    # The save opens the folder only to lock it, so a thread that sees it open
    # runs during that wait; it then ends the wait by letting go of the folder.
    child = run_child(work, """
        import fcntl, threading
        held = os.open(t.checkpoint_dir, os.O_RDONLY)
        fcntl.flock(held, fcntl.LOCK_EX)
        folder = os.path.realpath(t.checkpoint_dir)
        seen, done = [], threading.Event()

        def opened_by_the_save():
            for fd in os.listdir("/proc/self/fd"):
                try:
                    if int(fd) != held and os.readlink(f"/proc/self/fd/{fd}") == folder:
                        return True
                except OSError:
                    pass  # closed meanwhile
            return False

        def let_go_once_waited_for():
            while not done.is_set():
                if opened_by_the_save():
                    seen.append(sorted(os.listdir(folder)))
                    os.close(held)
                    return
                done.wait(0.001)

        helper = threading.Thread(target=let_go_once_waited_for)
        helper.start()
        t.save_checkpoint("c.pth")
        done.set()
        helper.join()
        print(seen, sorted(os.listdir(folder)))
    """, env=without_unnamed_files)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines()[-1] == "[[]] ['c.pth']"


def test_without_unnamed_files_ctrl_c_ends_the_wait_for_a_held_folder(work, quick, without_unnamed_files):
    t = make()
    holder = hold_folder_locks([t.checkpoint_dir])
    try:
        child = subprocess.Popen(**child_command("""
            print("saving", flush=True)
            try:
                t.save_checkpoint("c.pth")
            except KeyboardInterrupt:
                print("interrupted", flush=True)
        """, env=without_unnamed_files), cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for line in child.stdout:
            if line == "saving\n":
                break
        else:
            pytest.fail(child.communicate(timeout=300)[1])
        time.sleep(0.5)  # into the wait for the folder's lock (it lasts up to 10 s)
        child.send_signal(signal.SIGINT)
        start = time.monotonic()
        out, err = child.communicate(timeout=60)
        took = time.monotonic() - start
    finally:
        holder.communicate("go\n", timeout=60)
    assert out == "interrupted\n", (child.returncode, err)
    assert took < 5, took  # not a speed goal: the interrupt used to wait for the whole 10 s
    assert os.listdir(t.checkpoint_dir) == []


def test_writes_under_a_file_size_limit_keep_the_previous_files(work):
    # Every file is first written in full beside its target: a write that fails
    # part-way (here at the file-size limit, as on a full disk) keeps the old file.
    (work / "big.yaml").write_text("x: 1\n" * 4000)
    child = run_child(work, """
        import json
        results = {}
        t._save_attention_plot(torch.rand(4, 4), 0, "val_self")
        t._save_generated_text(["first"], "s")
        t.save_checkpoint("c.pth")
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))

        def attempt(name, call):
            try:
                call()
                results[name] = "written"
            except Exception as e:
                results[name] = [type(e).__name__, str(e), getattr(e, "errno", None),
                                 getattr(e, "filename", None), getattr(e, "filename2", None)]

        attempt("plot", lambda: t._save_attention_plot(torch.rand(40, 40), 0, "val_self"))
        attempt("text", lambda: t._save_generated_text(["x" * 100] * 200, "s"))
        attempt("checkpoint at the limit", lambda: t.save_checkpoint("c.pth"))
        # As if the file system had no free space left when the write failed.
        fitcore.os.statvfs = lambda path: os.statvfs_result((4096,) * 3 + (0,) * 7)
        attempt("checkpoint", lambda: t.save_checkpoint("c.pth"))
        attempt("config", lambda: Trainer(model, tok, t.config, "run", "big.yaml", device="cpu"))
        fitcore.summary = lambda *a, **k: "s" * 20000
        attempt("summary", lambda: Trainer(model, tok, t.config, "run", "cfg.yaml", device="cpu"))
        print(json.dumps(results))
    """)
    assert child.returncode == 0, child.stderr
    results = json.loads(child.stdout.splitlines()[-1])
    root = work / "expts/run"
    # Each error names the file being written, never its temporary file (a copy's
    # error names its source first).
    for name, target, source in [("plot", "attn/val_self_attention_epoch0.png", None),
                                 ("text", "text/text_s.json", None),
                                 ("config", "config.yaml", "big.yaml"),
                                 ("summary", "model_arch.txt", None)]:
        kind, text, code, *names = results[name]
        assert kind == "OSError" and code == errno.EFBIG and "File too large" in text, results
        target = str(root / target)
        assert names == ([target, None] if source is None else [source, target]), results
    kind, text = results["checkpoint"][:2]
    path = re.escape(str(root / "checkpoints/c.pth"))
    assert kind == "RuntimeError" and re.match(
        r"save_checkpoint\('c\.pth'\): writing " + path + r" failed: the file system reports no free "
        r"space, the disk may be full \(.+\)$", text, re.S), text
    kind, text = results["checkpoint at the limit"][:2]
    assert kind == "RuntimeError" and re.match(
        r"save_checkpoint\('c\.pth'\): writing " + path + r" failed: the file reached the "
        r"file-size limit of this process \(RLIMIT_FSIZE, 8192 bytes\) \(.+\)$", text, re.S), text
    assert (root / "config.yaml").read_text() == CONFIG_TEXT
    assert (root / "model_arch.txt").read_text() == "summary"
    assert mpimg.imread(root / "attn/val_self_attention_epoch0.png").shape[:2] == (800, 1000)
    assert json.loads((root / "text/text_s.json").read_text()) == ["first"]
    assert torch.load(root / "checkpoints/c.pth", weights_only=True)["epoch"] == 0
    assert listing(root) == ["attn", "attn/val_self_attention_epoch0.png", "checkpoints",
                             "checkpoints/c.pth", "config.yaml", "model_arch.txt", "text",
                             "text/text_s.json"]


def test_running_out_of_file_descriptors_names_the_checkpoint(work):
    # With one more descriptor free each time, the save fails at its write, then
    # at its read-back (torch's reader names the file it opens), then succeeds.
    child = run_child(work, """
        import json
        t.save_checkpoint("c.pth")
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

        def fill():
            held = []
            while True:
                try:
                    held.append(os.open(os.devnull, os.O_RDONLY))
                except OSError:
                    return held

        held, errors = fill(), []
        for free in range(1, 7):
            for fd in held[:free]:
                os.close(fd)
            del held[:free]
            try:
                t.save_checkpoint("c.pth")
            except Exception as e:
                errors.append(f"{type(e).__name__}: {e}")
            held += fill()
        print(json.dumps(errors))
    """)
    assert child.returncode == 0, child.stderr
    errors = json.loads(child.stdout.splitlines()[-1])
    target = str(work / "expts/run/checkpoints/c.pth")
    assert errors and all(target in e and ".tmp" not in e and "Too many open files" in e for e in errors), errors
    assert os.listdir(work / "expts/run/checkpoints") == ["c.pth"]
    assert torch.load(work / "expts/run/checkpoints/c.pth", weights_only=True)["epoch"] == 0


@pytest.mark.parametrize("name", [
    b"c\xed\xb3\xbf.pth",  # bytes that read as an encoded surrogate
    b"c\xff.pth",
    "c" * 251 + ".pth",  # the longest name a folder takes
    "d/" + "c" * 251 + ".pth",
], ids=["surrogate-bytes", "invalid-utf8", "255 bytes", "nested 255 bytes"])
def test_any_legal_file_name_is_saved_under_that_name(work, capsys, trainer, name):
    name = os.fsdecode(name)
    if "/" in name:
        (trainer.checkpoint_dir / "d").mkdir()
    trained(trainer)
    trainer.save_checkpoint(name)
    saved = trainer.checkpoint_dir / name
    assert torch.load(saved, weights_only=True)["epoch"] == 4
    assert [p.name for p in saved.parent.iterdir()] == [saved.name]  # no stray temporary file
    dst = fresh(work, capsys)
    same_checkpoint_dir(trainer, dst)
    dst.load_checkpoint(name)
    assert dst.current_epoch == 4


@pytest.mark.parametrize("raw", [b"r\xed\xb3\xbf", b"r\xff"], ids=["surrogate-bytes", "invalid-utf8"])
def test_run_folder_with_a_name_that_is_not_utf8_gets_every_file(work, quick, raw):
    t = make(run_name=os.fsdecode(raw))
    t.optimizer = torch.optim.SGD(t.model.parameters(), lr=0.1)
    t.save_checkpoint(os.fsdecode(b"c\xed\xb3\xbf.pth"))
    t._save_generated_text([{"a": 1}], os.fsdecode(b"s\xed\xb3\xbf"))
    t._save_attention_plot(torch.rand(3, 3), 0, os.fsdecode(b"t\xed\xb3\xbf"))
    root = os.path.join(os.fsencode(work), b"expts", raw)
    assert sorted(os.listdir(os.path.join(root, b"checkpoints"))) == [b"c\xed\xb3\xbf.pth"]
    assert os.listdir(os.path.join(root, b"text")) == [b"text_s\xed\xb3\xbf.json"]
    assert os.listdir(os.path.join(root, b"attn")) == [b"t\xed\xb3\xbf_attention_epoch0.png"]
    saved = os.fsdecode(os.path.join(root, b"checkpoints", b"c\xed\xb3\xbf.pth"))
    assert torch.load(saved, weights_only=True)["epoch"] == 0
    # The best file's figure kept as a tensor is read from there too (not memory-mapped).
    t.current_epoch, t.best_metric = 4, torch.tensor(0.5)
    t.save_checkpoint(BEST)
    t.best_metric = 1.25
    t.save_checkpoint(LAST)
    t.load_checkpoint(LAST)
    assert t.best_metric == 0.5


def test_longest_legal_text_and_plot_names_are_written(trainer):
    trainer._save_generated_text([], "s" * 245)  # text_ + 245 + .json = 255 bytes
    plot_type = "p" * (255 - len("_attention_epoch0.png"))
    trainer._save_attention_plot(torch.rand(2, 2), 0, plot_type)
    assert os.listdir(trainer.text_dir) == ["text_" + "s" * 245 + ".json"]
    assert os.listdir(trainer.attn_dir) == [plot_type + "_attention_epoch0.png"]


def test_saving_into_a_removed_folder_names_the_checkpoint(trainer):
    trainer.checkpoint_dir.rmdir()
    with pytest.raises(FileNotFoundError) as info:
        trainer.save_checkpoint("c.pth")
    assert info.value.filename == str(trainer.checkpoint_dir / "c.pth")


def test_saved_file_gets_ordinary_permissions(trainer):
    mask = os.umask(0o022)
    os.umask(mask)
    trainer.save_checkpoint("c.pth")
    assert os.stat(trainer.checkpoint_dir / "c.pth").st_mode & 0o777 == 0o666 & ~mask


TAG = "0123456789abcdef"  # the random part of a temporary file's name


@pytest.mark.parametrize("name, error", [
    ("", ValueError), ("../c.pth", ValueError), ("a/../../c.pth", ValueError),
    ("/tmp/c.pth", ValueError), (None, TypeError), (".", ValueError), ("sub/..", ValueError),
    (lambda t: t.checkpoint_dir, ValueError), (lambda t: str(t.expt_root / "c.pth"), ValueError),
    (lambda t: str(t.checkpoint_dir) + "/../c.pth", ValueError),
    (lambda t: t.checkpoint_dir / "sub/../../c.pth", ValueError),
    # the form of a temporary file, which the next trainer of the run removes
    (f".user.{TAG}.tmp", ValueError), (f"sub/.x.{TAG}.tmp", ValueError), (f".{TAG}.tmp", ValueError),
    (lambda t: t.checkpoint_dir / f".c.pth.{TAG}.tmp", ValueError),
    # names of folders
    ("..", ValueError), ("sub/", ValueError), ("x.pth/", ValueError), ("sub/.", ValueError),
    ("./", ValueError), (lambda t: str(t.checkpoint_dir) + "/", ValueError), ("sub", ValueError),
    (lambda t: t.checkpoint_dir / "sub", ValueError),
    # through a link inside the folder to a folder outside it
    ("link/c.pth", ValueError), ("sub/../link/c.pth", ValueError),
    (lambda t: str(t.checkpoint_dir / "link/c.pth"), ValueError),
])
def test_checkpoint_names_stay_inside_the_folder(work, trainer, name, error):
    (trainer.checkpoint_dir / "sub").mkdir()
    (work / "outside").mkdir()
    (trainer.checkpoint_dir / "link").symlink_to(work / "outside", target_is_directory=True)
    if callable(name):
        name = name(trainer)
    with pytest.raises(error, match="filename"):
        trainer.save_checkpoint(name)
    # Refused before anything is written.
    assert sorted(os.listdir(trainer.checkpoint_dir)) == ["link", "sub"]
    assert os.listdir(trainer.checkpoint_dir / "sub") == [] and os.listdir(work / "outside") == []
    assert not (trainer.expt_root / "c.pth").exists()


@pytest.mark.parametrize("name, written", [
    (lambda t: t.best_model_path, "checkpoint-best-metric-model.pth"),
    (lambda t: str(t.last_model_path), "checkpoint-last-epoch-model.pth"),
    (lambda t: "a.pth", "a.pth"),
    (lambda t: "sub/a.pth", "sub/a.pth"),
    (lambda t: "sub/../a.pth", "a.pth"),
    (lambda t: "./sub//a.pth", "sub/a.pth"),
    (lambda t: t.checkpoint_dir / "sub/../a.pth", "a.pth"),
    (lambda t: "alias/a.pth", "sub/a.pth"),
    (lambda t: t.checkpoint_dir / "alias/a.pth", "sub/a.pth"),
    (lambda t: f".a.{TAG.upper()}.tmp", f".a.{TAG.upper()}.tmp"),
    (lambda t: f".a.{TAG}.tmp.pth", f".a.{TAG}.tmp.pth"),
], ids=["best_model_path", "last_model_path text", "relative", "nested", "nested and back",
        "dot and double slash", "absolute nested and back", "link to a sub-folder",
        "absolute through a link to a sub-folder", "upper-case hex tag", "temporary form and more"])
def test_any_path_inside_the_checkpoint_folder_is_saved_there(work, capsys, trainer, name, written):
    (trainer.checkpoint_dir / "sub").mkdir()
    (work / "outside/deep").mkdir(parents=True)
    (trainer.checkpoint_dir / "link").symlink_to(work / "outside/deep")
    (trainer.checkpoint_dir / "alias").symlink_to("sub")
    trained(trainer)
    trainer.save_checkpoint(name(trainer))
    files = sorted(os.path.relpath(os.path.join(d, f), trainer.checkpoint_dir)
                   for d, _, names in os.walk(trainer.checkpoint_dir) for f in names)
    assert files == [written] and listing(work / "outside") == ["deep"]
    dst = fresh(work, capsys)
    same_checkpoint_dir(trainer, dst)
    dst.load_checkpoint(name(trainer))  # the name that saved a file loads that file
    assert dst.current_epoch == 4


def test_a_name_climbing_out_of_a_linked_folder_is_refused(work, trainer):
    # The system resolves "link/.." to the link target's parent, outside the
    # folder; that is where load_checkpoint would read the same name from.
    (work / "outside/deep").mkdir(parents=True)
    (trainer.checkpoint_dir / "link").symlink_to(work / "outside/deep")
    trained(trainer)
    for name in ["link/../a.pth", trainer.checkpoint_dir / "link/../a.pth"]:
        with pytest.raises(ValueError, match="filename"):
            trainer.save_checkpoint(name)
    assert listing(work / "outside") == ["deep"] and listing(trainer.checkpoint_dir) == ["link"]


def test_absolute_path_to_a_linked_checkpoint_folder_is_saved_there(work, trainer):
    # checkpoints/ is a link to a shared folder, which the name may reach directly;
    # its sub-folders lie inside it there; a ".." still may not lead out of it.
    shared = work / "shared"
    (shared / "sub").mkdir(parents=True)
    trainer.checkpoint_dir.rmdir()
    trainer.checkpoint_dir.symlink_to(shared)
    (work / "alias").symlink_to(trainer.expt_root)
    trainer.save_checkpoint(shared / "a.pth")
    trainer.save_checkpoint(str(work / "alias/checkpoints/b.pth"))
    trainer.save_checkpoint("sub/c.pth")
    for name in [shared / "../c.pth", work / "alias/c.pth"]:
        with pytest.raises(ValueError, match="filename"):
            trainer.save_checkpoint(name)
    assert sorted(os.listdir(shared)) == ["a.pth", "b.pth", "sub"] and os.listdir(shared / "sub") == ["c.pth"]
    assert not (work / "c.pth").exists() and not (trainer.expt_root / "c.pth").exists()


def test_loading_takes_any_path(work, capsys, trainer):
    trained(trainer)
    trainer.save_checkpoint("checkpoint-best-metric-model.pth")
    other = fresh(work, capsys)
    with pytest.raises(TypeError, match="filename"):
        other.load_checkpoint(None)
    for name in [trainer.best_model_path, str(trainer.best_model_path),
                 "../../run/checkpoints/checkpoint-best-metric-model.pth"]:
        other.current_epoch = 0
        other.load_checkpoint(name)
        assert other.current_epoch == 4
        assert capsys.readouterr().out.startswith("Checkpoint loaded from epoch 4\n")
    trainer.load_checkpoint(trainer.best_model_path)  # the trainer's own best, by its full path


def test_nested_checkpoint_name_inside_the_folder(trainer, capsys):
    (trainer.checkpoint_dir / "sub").mkdir()
    trainer.save_checkpoint("sub/c.pth")
    trainer.load_checkpoint("sub/c.pth")
    assert "Successfully loaded" in capsys.readouterr().out


def test_missing_checkpoint_file(trainer, capsys):
    path = trainer.checkpoint_dir / "nope.pth"
    with pytest.raises(FileNotFoundError) as info:
        trainer.load_checkpoint("nope.pth")
    assert str(info.value) == "No checkpoint found at " + str(path)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("content, reason", [("not a checkpoint", None), ("", "EOFError")],
                         ids=["plain text", "empty"])
def test_unreadable_file_keeps_the_readers_error_as_context(trainer, capsys, content, reason):
    (trainer.checkpoint_dir / "plain.pth").write_text(content)
    with pytest.raises(RuntimeError, match="^Failed to load checkpoint file: ") as info:
        trainer.load_checkpoint("plain.pth")
    err = info.value
    assert err.__cause__ is None and err.__context__ is not None
    # An error without a text (the empty file's EOFError()) is named by its type.
    assert str(err) == "Failed to load checkpoint file: " + (reason or str(err.__context__))
    assert not err.__suppress_context__
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("record", [[1, 2], "text", None])
def test_record_that_is_not_a_dictionary_is_unreadable(trainer, capsys, record):
    torch.save(record, trainer.checkpoint_dir / "odd.pth")
    before = {k: v.clone() for k, v in trainer.model.state_dict().items()}
    with pytest.raises(RuntimeError, match="^Failed to load checkpoint file: expected a dictionary"):
        trainer.load_checkpoint("odd.pth")
    assert capsys.readouterr().out == ""
    assert states_equal(before, trainer.model.state_dict())


class Opaque:
    pass


def test_weights_only_mode_refuses_pickled_objects(trainer, capsys):
    torch.save({"epoch": Opaque()}, trainer.checkpoint_dir / "obj.pth")
    with pytest.raises(RuntimeError, match="Failed to load checkpoint file: .*[Ww]eights only"):
        trainer.load_checkpoint("obj.pth")


def test_everything_missing_fails_after_four_warnings(trainer, capsys):
    torch.save({}, trainer.checkpoint_dir / "empty.pth")
    with pytest.raises(RuntimeError, match="^Failed to load any checkpoint components$"):
        trainer.load_checkpoint("empty.pth")
    assert capsys.readouterr().out == (
        "Warning: Failed to load model state: 'model_state_dict'\n"
        "Warning: Failed to load optimizer state: 'optimizer_state_dict'\n"
        "Warning: Failed to load scaler state: 'scaler_state_dict'\n"
        "Warning: Failed to load training state: 'epoch'\n")


def edit_record(path, **changes):
    record = torch.load(path, weights_only=True)
    for key, value in changes.items():
        if value is KeyError:
            del record[key]
        else:
            record[key] = value
    torch.save(record, path)


@pytest.mark.parametrize("changes, warning, failed, first_line", [
    ({"best_metric": KeyError}, "Warning: Failed to load training state: 'best_metric'",
     "training_state", "Checkpoint loaded from epoch 4"),
    ({"epoch": KeyError}, "Warning: Failed to load training state: 'epoch'",
     "training_state", "Checkpoint loaded from epoch unknown"),
    ({"scaler_state_dict": {"scale": "big"}}, None, "scaler", "Checkpoint loaded from epoch 4"),
    ({"optimizer_state_dict": {"state": {}, "param_groups": []}},
     "Warning: Failed to load optimizer state: loaded state dict has a different number of parameter groups",
     "optimizer", "Checkpoint loaded from epoch 4"),
])
def test_one_failing_component_is_reported_and_skipped(work, capsys, trainer, changes, warning,
                                                       failed, first_line):
    src = trained(trainer)
    src.save_checkpoint("c.pth")
    edit_record(src.checkpoint_dir / "c.pth", **changes)
    dst = fresh(work, capsys)
    same_checkpoint_dir(src, dst)
    old_epoch, old_history = dst.current_epoch, dst.training_history
    dst.load_checkpoint("c.pth")
    lines = capsys.readouterr().out.splitlines()
    if warning is not None:
        assert lines[0] == warning
    else:
        assert lines[0].startswith("Warning: Failed to load " + failed + " state: ")
    ok = [n for n in ["model", "optimizer", "scheduler", "scaler", "training_state"] if n != failed]
    assert lines[1:] == [first_line, "Successfully loaded: " + ", ".join(ok), "Failed to load: " + failed]
    assert states_equal(src.model.state_dict(), dst.model.state_dict())
    if failed == "training_state":
        # Restored as a whole or not at all.
        assert (dst.current_epoch, dst.best_metric, dst.training_history) == (old_epoch, math.inf, old_history)


LAST, BEST = "checkpoint-last-epoch-model.pth", "checkpoint-best-metric-model.pth"


def write_best(trainer, best):
    """The run's best checkpoint: (epoch, figure) as the epoch loop saves it, or
    any other content as it is."""
    path = trainer.checkpoint_dir / BEST
    if isinstance(best, tuple):
        epoch, metric = trainer.current_epoch, trainer.best_metric
        trainer.current_epoch, trainer.best_metric = best
        trainer.save_checkpoint(BEST)
        trainer.current_epoch, trainer.best_metric = epoch, metric
    elif isinstance(best, bytes):
        path.write_bytes(best)
    elif best is not None:
        torch.save(best, path)
    return path


def resume_beside_best(work, capsys, trainer, best, claimed=1.25):
    """A fresh trainer loads the last checkpoint of epoch 4, which claims
    `claimed`, beside the best file `best` (see write_best); returns it, the best
    file's path and what loading printed."""
    src = trained(trainer)  # epoch 4
    src.best_metric = claimed
    src.save_checkpoint(LAST)
    path = write_best(src, best)
    dst = fresh(work, capsys)
    same_checkpoint_dir(src, dst)
    dst.load_checkpoint(LAST)
    return dst, path, capsys.readouterr().out


@pytest.mark.parametrize("best, expected, note", [
    (None, 1.25, None),
    ((4, 1.0), 1.0, "taken"),  # as recent as the loaded state and better
    ((6, 1.0), 1.0, "taken"),
    ((3, 1.0), 1.25, None),  # older: the best of earlier training, not of this state's
    ((4, 2.0), 1.25, None),
    ((4, math.nan), 1.25, None),
    (b"not a checkpoint", 1.25, "Weights only load failed"),
    ({"epoch": 4}, 1.25, "'best_metric'"),
    ([4, 1.0], 1.25, "expected a dictionary of checkpoint entries, got list"),
    ({"epoch": 4, "best_metric": "1.0"}, 1.25, "'<' not supported between instances of 'str' and 'float'"),
], ids=["missing", "same-epoch", "later", "earlier", "worse", "nan", "garbage", "no-figure", "not-a-dict",
        "text-figure"])
def test_loading_a_state_counts_the_better_figure_of_the_runs_best_file(work, capsys, trainer, best,
                                                                        expected, note):
    dst, path, out = resume_beside_best(work, capsys, trainer, best)
    assert (dst.current_epoch, dst.best_metric) == (4, expected)
    loaded = ("Checkpoint loaded from epoch 4\n"
              "Successfully loaded: model, optimizer, scheduler, scaler, training_state\n")
    if note is None:
        assert out == loaded
    elif note == "taken":
        assert out == (f"Best metric 1.0 taken from {path} (epoch {best[0]}), which holds a better model "
                       "than this checkpoint records\n" + loaded)
    else:  # left out, saying so
        assert out.startswith(f"Warning: Failed to read the best metric of {path}: ")
        assert out.endswith("; best_metric is the loaded checkpoint's\n" + loaded) and note in out


# A loaded best_metric that is NaN is beaten by no figure, so it would keep every
# later best from being saved: a finite figure of the run's best file replaces
# it, whatever that file's epoch; without one it stays as loaded.
@pytest.mark.parametrize("claimed, best, expected", [
    (math.nan, (4, 1.0), 1.0),
    (math.nan, (2, 3.0), 3.0),  # older and worse than any real figure: still better than none
    (torch.tensor(math.nan), (4, 1.0), 1.0),
    (math.nan, (4, torch.tensor(0.5)), torch.tensor(0.5)),
    (math.nan, (4, math.nan), math.nan),
    (math.nan, (4, math.inf), math.nan),
    (math.nan, None, math.nan),
], ids=["same-epoch", "older", "tensor-nan", "tensor-figure", "nan-figure", "inf-figure", "no-best-file"])
def test_a_loaded_nan_best_takes_the_finite_figure_of_the_runs_best_file(work, capsys, trainer, claimed,
                                                                        best, expected):
    dst, path, out = resume_beside_best(work, capsys, trainer, best, claimed)
    if isinstance(expected, float) and math.isnan(expected):
        assert math.isnan(dst.best_metric) and "Best metric" not in out
        return
    assert dst.best_metric == expected and type(dst.best_metric) is type(expected)
    assert out.startswith(f"Best metric {best[1]!s} taken from {path} (epoch {best[0]}), since this "
                          f"checkpoint records {claimed!s}, which no figure would beat\n")


def test_a_best_file_that_is_a_pipe_never_stalls_loading(work):
    # Reading a named pipe waits for a writer that may never come.
    child = subprocess.run(**child_command("""
        t.current_epoch = 4
        t.save_checkpoint("checkpoint-last-epoch-model.pth")
        os.mkfifo(t.best_model_path)
        t.load_checkpoint("checkpoint-last-epoch-model.pth")
    """), cwd=work, capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    path = work / "expts/run/checkpoints" / BEST
    assert child.stdout.endswith(
        f"Warning: Failed to read the best metric of {path}: not a regular file; best_metric is the "
        "loaded checkpoint's\nCheckpoint loaded from epoch 4\n"
        "Successfully loaded: model, optimizer, scaler, training_state\n")


def test_only_the_runs_own_best_file_counts(work, capsys, trainer):
    src = trained(trainer)  # epoch 4, best_metric 1.25
    src.save_checkpoint(LAST)
    write_best(src, (5, 0.5))  # the best of the run the checkpoint comes from
    dst = fresh(work, capsys)
    dst.load_checkpoint(str(src.checkpoint_dir / LAST))
    assert dst.best_metric == 1.25
    write_best(dst, (4, 1.0))
    dst.load_checkpoint(str(src.checkpoint_dir / LAST))
    assert dst.best_metric == 1.0
    # Resumed from the best file itself: its own figure, nothing to take.
    capsys.readouterr()
    dst.load_checkpoint(BEST)
    assert dst.best_metric == 1.0 and "Best metric" not in capsys.readouterr().out


def test_loading_without_optimizer_reports_it(work, capsys, trainer):
    trained(trainer).save_checkpoint("c.pth")
    dst = fresh(work, capsys)
    dst.optimizer = None
    same_checkpoint_dir(trainer, dst)
    dst.load_checkpoint("c.pth")
    assert capsys.readouterr().out.splitlines() == [
        "Warning: Failed to load optimizer state: 'NoneType' object has no attribute 'load_state_dict'",
        "Checkpoint loaded from epoch 4",
        "Successfully loaded: model, scheduler, scaler, training_state",
        "Failed to load: optimizer"]


def test_saved_without_scheduler_skips_the_scheduler_silently(work, capsys, trainer):
    trained(trainer, scheduler=False).save_checkpoint("c.pth")
    dst = fresh(work, capsys)
    same_checkpoint_dir(trainer, dst)
    sched_state = dst.scheduler.state_dict()
    dst.load_checkpoint("c.pth")
    assert capsys.readouterr().out == (
        "Checkpoint loaded from epoch 4\nSuccessfully loaded: model, optimizer, scaler, training_state\n")
    assert dst.scheduler.state_dict() == sched_state


@pytest.mark.parametrize("other", [
    lambda: lm_model(d_model=16),  # every shape differs
    "extra_key", "missing_key", "one_shape",
])
def test_model_state_that_does_not_fit_leaves_every_weight_untouched(work, capsys, trainer, other):
    src = trained(trainer)
    if callable(other):
        state = other().state_dict()
    else:
        state = {k: v.clone() + 1 for k, v in src.model.state_dict().items()}
        key = next(iter(state))
        if other == "extra_key":
            state["surplus.weight"] = torch.zeros(1)
        elif other == "missing_key":
            del state[key]
        else:
            state[key] = torch.zeros(1, 1)
    src.save_checkpoint("c.pth")
    edit_record(src.checkpoint_dir / "c.pth", model_state_dict=state)
    dst = fresh(work, capsys)
    same_checkpoint_dir(src, dst)
    before = {k: v.clone() for k, v in dst.model.state_dict().items()}
    dst.load_checkpoint("c.pth")
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Warning: Failed to load model state: Error(s) in loading state_dict for DecoderOnlyTransformer:"
    assert lines[-2:] == ["Successfully loaded: optimizer, scheduler, scaler, training_state",
                          "Failed to load: model"]
    assert states_equal(before, dst.model.state_dict())
    assert dst.current_epoch == 4
    text = "\n".join(lines)
    if other == "extra_key":
        assert 'Unexpected key(s) in state_dict: "surplus.weight". ' in text
    elif other == "missing_key":
        assert "Missing key(s) in state_dict: " in text
    else:
        assert "size mismatch for " in text


def test_model_errors_match_torchs_own_wording(trainer, capsys):
    state = {k: v.clone() for k, v in trainer.model.state_dict().items()}
    first, second = list(state)[:2]
    del state[first]
    state["extra"] = torch.zeros(1)
    state[second] = torch.zeros(1, 1)
    torch.save({"model_state_dict": state}, trainer.checkpoint_dir / "m.pth")
    with pytest.raises(RuntimeError, match="^Failed to load any checkpoint components$"):
        trainer.load_checkpoint("m.pth")
    with pytest.raises(RuntimeError) as theirs:
        lm_model().load_state_dict(state)
    # The text torch gives, only found before anything was copied.
    out = capsys.readouterr().out
    assert out.startswith("Warning: Failed to load model state: " + str(theirs.value) + "\n")


# -- errors that are not the trainer's to translate ----------------------------------------

# Ctrl-C, an exit and running out of memory reach the caller as they are, wherever
# they arrive: a driver's `except Exception` must never swallow them.
PASSING = [KeyboardInterrupt, SystemExit, MemoryError]


class FlakyPath(type(Path())):
    """A path whose os.fspath raises `error` once, as a Ctrl-C arriving there would."""
    error = None

    def __fspath__(self):
        error, FlakyPath.error = FlakyPath.error, None
        if error is not None:
            raise error
        return super().__fspath__()


class FlakyRun(Trainer):
    def _init_experiment(self, run_name, config_file):
        paths = super()._init_experiment(run_name, config_file)
        return tuple(FlakyPath(p) for p in paths)


def flaky_folder(trainer, name):
    setattr(trainer, name, FlakyPath(getattr(trainer, name)))
    return trainer


# Each place a trainer reads a path; `call` runs once with the error armed, then again.
PATH_READS = {
    "save: file name": lambda t: t.save_checkpoint(FlakyPath("c.pth")),
    "save: checkpoint_dir": lambda t: flaky_folder(t, "checkpoint_dir").save_checkpoint("c.pth"),
    "load: file name": lambda t: t.load_checkpoint(FlakyPath("c.pth")),
    "load: checkpoint_dir": lambda t: flaky_folder(t, "checkpoint_dir").load_checkpoint("c.pth"),
    "construction: run_name": lambda t: make(run_name=FlakyPath("run")),
    "construction: config_file": lambda t: make(config_file=FlakyPath("cfg.yaml")),
    "construction: sweep of the run's folders": lambda t: FlakyRun(lm_model(), TOKENIZER, make_config(),
                                                                 "run", "cfg.yaml"),
    "text file": lambda t: flaky_folder(t, "text_dir")._save_generated_text(["x"], "s"),
    "heat map": lambda t: flaky_folder(t, "attn_dir")._save_attention_plot(np.ones((2, 2)), 0),
}


@pytest.mark.parametrize("error", PASSING)
@pytest.mark.parametrize("place", PATH_READS)
def test_an_error_while_a_path_is_read_reaches_the_caller(work, capsys, trainer, place, error):
    trainer.save_checkpoint("c.pth")
    FlakyPath.error = error()
    with pytest.raises(error):
        PATH_READS[place](trainer)
    assert FlakyPath.error is None
    PATH_READS[place](trainer)  # the path itself was fine


def raising(error):
    def fail(*args, **kwargs):
        raise error()
    return fail


class RaisingScaler:
    def __init__(self, error):
        self.load_state_dict = raising(error)


class RaisingValue:
    """A metric value whose formatting raises `error`."""

    def __init__(self, error):
        self.error = error

    def __format__(self, fmt):
        raise self.error()


def close_raising(trainer, monkeypatch, error):
    # The heat map itself fails; closing its figure is then interrupted.
    monkeypatch.setattr(fitcore, "sns", Recorder(fake={"heatmap": raising(ValueError)}))
    monkeypatch.setattr(fitcore, "plt", Recorder(plt, fake={"close": raising(error)}))
    trainer._save_attention_plot(np.ones((2, 2)), 0)


# Places that turn an ordinary error into their own, or carry on after one.
TRANSLATING = {
    "metric value": lambda t, mp, error: t._log_metrics({"val": {"loss": RaisingValue(error)}}, 1),
    "checkpoint file": lambda t, mp, error: (mp.setattr(fitcore.torch, "load", raising(error)),
                                             t.load_checkpoint("c.pth")),
    "checkpoint component": lambda t, mp, error: (setattr(t, "scaler", RaisingScaler(error)),
                                                  t.load_checkpoint("c.pth")),
    "model summary": lambda t, mp, error: (mp.setattr(fitcore, "summary", raising(error)), make()),
    "closing a failed heat map": close_raising,
}


@pytest.mark.parametrize("error", PASSING)
@pytest.mark.parametrize("place", TRANSLATING)
def test_an_error_that_is_not_ordinary_is_never_translated(work, capsys, trainer, monkeypatch, place, error):
    trained(trainer).save_checkpoint("c.pth")
    with pytest.raises(error) as info:
        TRANSLATING[place](trainer, monkeypatch, error)
    assert type(info.value) is error and info.value.__cause__ is None
    assert "Failed to load" not in capsys.readouterr().out


def test_loaded_tensors_are_on_the_trainer_device(work, capsys, trainer, monkeypatch):
    seen = {}
    real = torch.load

    def load(*a, **k):
        seen.update(k)
        return real(*a, **k)

    trainer.save_checkpoint("c.pth")
    monkeypatch.setattr(fitcore.torch, "load", load)
    trainer.load_checkpoint("c.pth")
    assert seen == {"map_location": "cpu", "weights_only": True}


def test_cleanup_finishes_only_an_existing_run(trainer, monkeypatch):
    rec = Recorder(fake={"finish": lambda: None})
    monkeypatch.setattr(fitcore, "wandb", rec)
    assert trainer.cleanup() is None and rec.calls == []
    trainer.use_wandb = True
    trainer.wandb_run = None
    trainer.cleanup()
    assert rec.calls == []
    trainer.wandb_run = "RUN"
    trainer.cleanup()
    trainer.cleanup()
    assert rec.names() == ["finish", "finish"]
