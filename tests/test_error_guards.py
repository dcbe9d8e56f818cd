"""Places that clear or catch an error they expect (a TypeError from a hook, an
ordinary failure of a step) let every other error through as it is: Ctrl-C, an
exit and running out of memory reach the caller unchanged, never turned into the
place's own refusal, a printed warning or the error that was being handled.

The trainer core's own places (checkpoint reads, metric formatting, the model
summary, the heat map's close) have their table in test_fitcore.py.
"""

import os
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest
import torch
from torch.utils.data import DataLoader

from corvane.data.tokenizer import VellTokenizer
from corvane.decoding.tokensearch import SequenceGenerator
from corvane.model import DecoderOnlyTransformer, EncoderDecoderTransformer
from corvane.trainers import fitcore, textfit
from corvane.trainers.speechfit import ProgressiveTrainer
from corvane.trainers.textfit import LMTrainer
from corvane.utils.paceplan import create_scheduler, plot_lr_schedule
from examples.speech_data import SpeechDataset
from flintgrad.nn.activation import Softmax

pytestmark = pytest.mark.usefixtures("one_thread", "workdir")

PASSING = [KeyboardInterrupt, SystemExit, MemoryError]
NUM_FEATS = 8


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("WANDB_DIR", str(tmp_path))
    (tmp_path / "config.yaml").write_text("training: {}\n")
    monkeypatch.setattr(fitcore, "summary", lambda *args, **kwargs: "summary")
    return tmp_path


class Raises:
    """A value whose every hook a check may call (truth, __index__, __float__,
    iteration) raises `error`, as a Ctrl-C arriving there would."""

    def __init__(self, error):
        self.error = error

    def _raise(self, *args):
        raise self.error()

    __bool__ = __index__ = __float__ = __iter__ = _raise


class AttrRaises:
    """A value whose attribute lookups (a check asks for its dtype) raise `error`."""

    def __init__(self, error):
        self.error = error

    def __getattr__(self, name):
        raise self.error()


def raising(error):
    def fail(*args, **kwargs):
        raise error()
    return fail


class Loader:
    """A loader of `n` batches whose iteration fails with an ordinary error."""

    def __init__(self, n=2):
        self.n = n
        self.dataset = list(range(4))

    def __len__(self):
        return self.n

    def __iter__(self):
        raise ValueError("the loader broke")


def lm_trainer():
    tok = VellTokenizer()
    model = DecoderOnlyTransformer(1, 16, 2, 32, 0.0, 32, tok.num_classes)
    config = {"training": {"gradient_accumulation_steps": 1}, "data": {"batch_size": 2}}
    trainer = LMTrainer(model, tok, config, "lm", "config.yaml", "cpu")
    trainer.optimizer = torch.optim.SGD(trainer.model.parameters(), lr=0.1)
    trainer.scheduler = torch.optim.lr_scheduler.LambdaLR(trainer.optimizer, lambda step: 1.0)
    return trainer


def speech_trainer():
    tok = VellTokenizer("abc ")
    torch.manual_seed(0)
    model = EncoderDecoderTransformer(
        input_dim=NUM_FEATS, time_reduction=2, reduction_method="conv", num_encoder_layers=2,
        num_encoder_heads=2, d_ff_encoder=16, num_decoder_layers=2, num_decoder_heads=2,
        d_ff_decoder=16, d_model=8, dropout=0.0, max_len=100, num_classes=tok.num_classes)
    config = {"training": {"gradient_accumulation_steps": 1, "use_wandb": False},
              "loss": {"label_smoothing": 0.0},
              "data": {"batch_size": 2, "NUM_WORKERS": 0, "num_feats": NUM_FEATS}}
    return ProgressiveTrainer(model, tok, config, "asr", "config.yaml", "cpu")


def speech_loader(tok):
    feats = [torch.randn(12, NUM_FEATS) for _ in range(2)]
    ds = SpeechDataset(feats, ["ab", "c"], tok, "test")
    return DataLoader(ds, batch_size=2, collate_fn=ds.collate_fn)


def stage(**over):
    return {"name": "s", "data_subset": 0.5, "epochs": 1, "dropout": 0.1, "label_smoothing": 0.1,
            "encoder_active_layers": [0], "decoder_active_layers": [0], **over}


def optimizer():
    return torch.optim.SGD([torch.nn.Parameter(torch.zeros(2))], lr=0.1)


class PadTokenizer:
    """A tokenizer whose pad_id (read with a default when absent) raises `error`."""
    sos_id, eos_id, num_classes = 1, 2, 5

    def __init__(self, error):
        self.error = error

    @property
    def pad_id(self):
        raise self.error()


def generate_greedy(error):
    gen = SequenceGenerator(lambda x: torch.zeros(x.shape[0], 5), PadTokenizer(error), 4)
    gen.generate_greedy(torch.zeros(2, 1, dtype=torch.long))


def fusion_score(error):
    trainer = speech_trainer()
    lm = types.SimpleNamespace(eval=lambda: None, to=lambda device: None, score=raising(error))
    config = {"num_batches": 1, "beam_width": 1, "lm_model": lm, "lm_weight": 0.5}
    trainer.recognize(speech_loader(trainer.tokenizer), config, max_length=4)


def bar_close(error, monkeypatch):
    # The epoch fails; closing its progress bar is then interrupted.
    class Bar:
        def __init__(self, *args, **kwargs):
            pass
        close = raising(error)
    monkeypatch.setattr(textfit, "tqdm", Bar)
    lm_trainer()._train_epoch(Loader())


def schedule_restore(error):
    # The simulation fails; putting the scheduler's state back is then interrupted.
    opt = optimizer()
    scheduler = torch.optim.lr_scheduler.LambdaLR(opt, lambda step: 1.0)
    scheduler.step = raising(ValueError)
    opt.load_state_dict = raising(error)
    plot_lr_schedule(scheduler, 1, Loader(2))


# Each place, and a call whose hook raises `error` there.
PLACES = {
    "truth-value test (dtype lookup)": lambda error, mp: create_scheduler(
        optimizer(), {"name": "cosine", "cosine": {"T_max": AttrRaises(error)}}, Loader(4)),
    "complex check (dtype attribute)": lambda error, mp: create_scheduler(
        optimizer(), {"name": "cosine", "cosine": {"T_max": types.SimpleNamespace(dtype=AttrRaises(error))}},
        Loader(4)),
    "flag truth value": lambda error, mp: create_scheduler(
        optimizer(), {"name": "cosine", "cosine": {}, "warmup": {"enabled": Raises(error)}}, Loader(4)),
    "getattr_or: tokenizer.pad_id": lambda error, mp: generate_greedy(error),
    "is_iterable: stages": lambda error, mp: speech_trainer().progressive_train(None, None, Raises(error)),
    "generation seed": lambda error, mp: lm_trainer().generate(None, {"seed": Raises(error)}),
    "stage rate (check_rate)": lambda error, mp: speech_trainer().configure_stage(stage(dropout=Raises(error))),
    "stage data_subset": lambda error, mp: speech_trainer().configure_stage(stage(data_subset=Raises(error))),
    "subset fraction": lambda error, mp: speech_trainer().get_subset_dataloader(Loader(), Raises(error)),
    "softmax dim": lambda error, mp: Softmax(dim=Raises(error)).forward(np.ones((2, 3))),
    "fusion language model score": lambda error, mp: fusion_score(error),
    "LM progress bar close": bar_close,
    "plot_lr_schedule restore": lambda error, mp: schedule_restore(error),
}


@pytest.mark.parametrize("error", PASSING)
@pytest.mark.parametrize("place", PLACES)
def test_an_error_that_is_not_ordinary_reaches_the_caller(capsys, monkeypatch, place, error):
    with pytest.raises(error) as info:
        PLACES[place](error, monkeypatch)
    assert type(info.value) is error and info.value.__cause__ is None


# A C++ allocation that fails (std::bad_alloc) inside a step that reports an
# ordinary failure and goes on is no ordinary failure: it reaches the caller as
# MemoryError. The process's address space is capped so that a key name the
# loaded checkpoint lacks can be made in Python but not copied into the report.
BAD_ALLOC = r'''
import resource, sys
import torch
from corvane.data.tokenizer import VellTokenizer
from corvane.model import DecoderOnlyTransformer
from corvane.trainers import fitcore
from corvane.trainers.textfit import LMTrainer

fitcore.summary = lambda *a, **k: "summary"
open("config.yaml", "w").write("training: {}\n")
tok = VellTokenizer()
model = DecoderOnlyTransformer(1, 8, 2, 16, 0.0, 12, tok.num_classes)
t = LMTrainer(model, tok, {"training": {}, "data": {"batch_size": 2}}, "run", "config.yaml", "cpu")
t.optimizer = torch.optim.SGD(t.model.parameters(), lr=0.1)
t.save_checkpoint("c.pth")
N = 256 << 20
key = "k" * N
t.model.state_dict = lambda *a, **k: {key: torch.zeros(1)}
pages = int(open("/proc/self/statm").read().split()[0])
used = pages * resource.getpagesize()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
# Room for the Python copy of the name, not for the C++ one next to it.
resource.setrlimit(resource.RLIMIT_AS, (used + N + N // 2, hard))
try:
    t.load_checkpoint("c.pth")
    outcome = "loaded"
except BaseException as e:
    outcome = type(e).__name__
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print("OUTCOME", outcome)
'''


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc and caps RLIMIT_AS")
def test_a_failed_cpp_allocation_in_a_checkpoint_step_reaches_the_caller(workdir):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=root + os.pathsep + os.environ.get("PYTHONPATH", ""),
               OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(BAD_ALLOC)], cwd=workdir, env=env,
                         capture_output=True, text=True, timeout=300)
    assert "OUTCOME MemoryError" in run.stdout, run.stdout[-2000:] + run.stderr[-2000:]
    assert "Failed to load model state" not in run.stdout


class MissingRaises(dict):
    """A section whose __missing__ (a default it would serve) raises `error`."""

    def __init__(self, error, **items):
        super().__init__(**items)
        self.error = error

    def __missing__(self, key):
        raise self.error()


@pytest.mark.parametrize("error", PASSING + [ZeroDivisionError])
def test_a_default_that_fails_is_no_missing_key(error):
    # Only a KeyError from section[key] means the key is missing; any other
    # error of a __missing__ default is the caller's own and reaches it as itself.
    with pytest.raises(error) as info:
        create_scheduler(optimizer(), MissingRaises(error), Loader(4))
    assert type(info.value) is error


CYCLIC_CHAIN = r'''
import torch
from corvane.data.tokenizer import VellTokenizer
from corvane.model import DecoderOnlyTransformer
from corvane.trainers.textfit import LMTrainer

class Cyclic(DecoderOnlyTransformer):
    def forward(self, *args, **kwargs):
        a, b = ValueError("a"), ValueError("b")
        a.__cause__, b.__cause__ = b, a
        raise a

open("config.yaml", "w").write("training: {}\n")
tok = VellTokenizer()
model = Cyclic(1, 8, 2, 16, 0.0, 12, tok.num_classes)
try:
    LMTrainer(model, tok, {"training": {}, "data": {"batch_size": 2}}, "run", "config.yaml", "cpu")
    print("OUTCOME constructed")
except BaseException as e:
    print("OUTCOME", type(e).__name__, str(e).splitlines()[0])
'''


def test_a_summary_error_whose_causes_loop_still_ends_construction(workdir):
    # The search for an interrupt along the summary error's causes must stop
    # where the chain comes back on itself; a child process, since a loop that
    # never returns to Python cannot be interrupted from inside.
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=root + os.pathsep + os.environ.get("PYTHONPATH", ""),
               OMP_NUM_THREADS="1", WANDB_MODE="offline", MPLBACKEND="Agg")
    run = subprocess.run([sys.executable, "-c", CYCLIC_CHAIN], cwd=workdir, env=env,
                         capture_output=True, text=True, timeout=120)
    assert "OUTCOME RuntimeError Failed to run torchinfo." in run.stdout, run.stdout[-2000:] + run.stderr[-2000:]
