"""Bad input, as a careless or hostile caller gives it, to every built module.

Each case runs in a worker process with a time limit, so a hang or a crash fails
that case instead of the run. A case passes only with a sound result (its check
holds) or with an error of the expected type whose text names what was wrong.
The worker is reused from case to case (importing torch once) and replaced
after a case that hangs or kills it.
"""

import json
import os
import pickle
import re
import select
import subprocess
import sys
import textwrap

import pytest

TIMEOUT = 60  # seconds per case; a sound case takes well under one

# Run in the worker before the first case: the modules, small helpers and
# objects that lie about themselves.
PRELUDE = r'''
import math, os, pickle, stat, sys, tempfile
import numpy as np
import torch
from flintgrad.nn.activation import Softmax
from flintgrad.nn.linear import Linear
from flintgrad.nn.focusmix import ScaledDotProductAttention
from corvane.model.masks import PadMask, CausalMask
from corvane.model.placetable import PositionalEncoding
from corvane.model.featstem import StackedBLSTMEmbedding, Conv2DSubsampling, SpeechEmbedding
from corvane.model.blockparts import SelfAttentionLayer, FeedForwardLayer
from corvane.decoding.tokensearch import SequenceGenerator
from corvane.data.textcorpus import LMDataset
from corvane.data.tokenizer import VellTokenizer
from corvane.utils import paceplan
from corvane.utils.paceplan import create_scheduler, _epochs_to_steps, plot_lr_schedule
from corvane.utils.paramforge import paramforge

torch.manual_seed(0)

class Tok:
    pad_id, sos_id, eos_id, num_classes = 0, 1, 2, 5

def gen(score, max_length=4):
    return SequenceGenerator(score, Tok(), max_length)

def uniform(x):
    return torch.zeros(x.shape[0], Tok.num_classes)

class Index:
    """An integer by __index__ whose other arithmetic says 0."""
    def __init__(self, v): self.v = v
    def __index__(self): return self.v
    def __lt__(self, other): return True
    def __eq__(self, other): return False
    def __mod__(self, other): return 0
    def __rtruediv__(self, other): return 0.0

class BadIndex:
    def __index__(self): return 2.5

class Loader:
    """A stand-in data loader with a given __len__ (which may lie)."""
    def __init__(self, n): self.n = n
    def __len__(self): return self.n

def optimizer():
    return torch.optim.SGD([torch.nn.Parameter(torch.zeros(2))], lr=0.1)

COSINE = {"name": "cosine", "cosine": {}}

def corpus(names, kind="file", root_name="corpus", partition="train"):
    """A partition folder holding entries of the given names (str, or bytes
    that are not UTF-8); `kind` makes the first entry a FIFO or a folder."""
    root = os.path.join(tempfile.mkdtemp(), root_name)
    folder = os.path.join(root, partition)
    os.makedirs(folder)
    for i, name in enumerate(names):
        path = os.path.join(folder, os.fsdecode(name))
        if i == 0 and kind == "fifo":
            os.mkfifo(path)
        elif i == 0 and kind == "dir":
            os.mkdir(path)
        else:
            np.save(path, np.array(["ab", "c"]), allow_pickle=False)
            if not path.endswith(".npy"):
                os.rename(path + ".npy", path)
    return {"root": root}

def dataset(names, kind="file", **kw):
    cfg = corpus(names, kind, **kw)
    return LMDataset(kw.get("partition", "train"), cfg, VellTokenizer())

DEFAULT = object()

def tiny_lm(config_text):
    """A tiny language model and its tokenizer, with the configuration file
    written in the worker's folder and the model summary stubbed."""
    from corvane.model import DecoderOnlyTransformer
    from corvane.trainers import fitcore

    fitcore.summary = lambda *a, **k: "summary"
    with open("cfg.yaml", "w") as f:
        f.write(config_text)
    tok = VellTokenizer()
    model = DecoderOnlyTransformer(num_layers=1, d_model=8, num_heads=2, d_ff=16, dropout=0.0, max_len=12,
                                   num_classes=tok.num_classes)
    return model, tok

def trainer(run_name="run", config=DEFAULT, config_file="cfg.yaml", device="cpu"):
    """The smallest concrete BaseTrainer."""
    from corvane.trainers import fitcore

    class Trainer(fitcore.BaseTrainer):
        def _train_epoch(self, dataloader): return {}, {}
        def _validate_epoch(self, dataloader): return {}, {}
        def train(self, train_dataloader, val_dataloader, epochs): pass
        def evaluate(self, dataloader): pass

    model, tok = tiny_lm("training:\n  use_wandb: false\n")
    config = {"training": {}, "data": {"batch_size": 2}} if config is DEFAULT else config
    return Trainer(model, tok, config, run_name, config_file, device=device)

def asr_trainer(run_name="asr", config=None, cls="ASRTrainer"):
    """An ASRTrainer (or subclass `cls` of the speech module) on a tiny speech
    model, the model summary stubbed."""
    from corvane.model import EncoderDecoderTransformer
    from corvane.trainers import fitcore, speechfit

    fitcore.summary = lambda *a, **k: "summary"
    with open("cfg.yaml", "w") as f:
        f.write("loss: {}\n")
    tok = VellTokenizer("abc ")
    model = EncoderDecoderTransformer(
        input_dim=8, time_reduction=2, reduction_method="conv", num_encoder_layers=1, num_encoder_heads=2,
        d_ff_encoder=16, num_decoder_layers=1, num_decoder_heads=2, d_ff_decoder=16, d_model=8, dropout=0.0,
        max_len=100, num_classes=tok.num_classes)
    if config is None:
        config = {"training": {"gradient_accumulation_steps": 1}, "loss": {}, "data": {"batch_size": 2, "num_feats": 8}}
    return getattr(speechfit, cls)(model, tok, config, run_name, "cfg.yaml", "cpu")

def lm_trainer(run_name="lm", config=None):
    """An LMTrainer on a tiny language model."""
    from corvane.trainers.textfit import LMTrainer

    model, tok = tiny_lm("training: {}\n")
    if config is None:
        config = {"training": {"gradient_accumulation_steps": 1}, "data": {"batch_size": 2}}
    return LMTrainer(model, tok, config, run_name, "cfg.yaml", "cpu")

def refused_before_work(build, run_name):
    """build() must fail before the trainer core makes the run's folder."""
    try:
        build()
    finally:
        assert not os.path.exists(os.path.join("expts", run_name)), "the run folder was made"

class Untouchable:
    """A data loader that must not be read: the call is refused first."""
    def __len__(self): return 1
    def __iter__(self): raise AssertionError("the loader was read")
    @property
    def dataset(self): raise AssertionError("the dataset was read")

class FusionLM:
    """What recognition needs of a fusion language model."""
    def eval(self): return self
    def to(self, device): return self
    def score(self, x): return torch.zeros(x.shape[0], 8)

def same(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b, equal_nan=True)

def refused_quietly(call):
    """call() must fail before any work: nothing printed, no warning (NumPy's
    ComplexWarning says a complex value was read as its real part), Python's
    random generator as it was. Its error is raised again."""
    import contextlib, io, random, warnings
    out, state = io.StringIO(), random.getstate()
    with warnings.catch_warnings(record=True) as caught, contextlib.redirect_stdout(out):
        warnings.simplefilter("always")
        try:
            call()
        except Exception as e:
            error = e
        else:
            error = None
    assert out.getvalue() == "", f"printed {out.getvalue()!r}"
    assert not caught, f"warned {[str(w.message) for w in caught]}"
    assert random.getstate() == state, "random was re-seeded"
    if error is not None:
        raise error
'''

# The worker: runs each case sent as one JSON line and answers with one JSON
# line on a descriptor of its own, so output of the code under test (print,
# progress bars) cannot mix with the answers.
WORKER = r'''
import io, json, os, sys, traceback
answers = os.fdopen(os.dup(1), "w")
os.dup2(2, 1)
sys.stdout = sys.stderr
base = {}
exec(compile(sys.argv[1], "<prelude>", "exec"), base)
answers.write(json.dumps({"ready": True}) + "\n"); answers.flush()
for line in sys.stdin:
    code = json.loads(line)
    ns = dict(base)
    try:
        exec(compile(code, "<case>", "exec"), ns)
        reply = {"ok": True, "check": bool(ns.get("ok", True)), "result": repr(ns.get("result"))[:300]}
    except BaseException as e:
        reply = {"ok": False, "type": type(e).__name__, "message": str(e)[:600],
                 "mro": [c.__name__ for c in type(e).__mro__]}
    answers.write(json.dumps(reply) + "\n"); answers.flush()
'''


class Worker:
    def __init__(self, cwd):
        env = dict(os.environ)
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        env["PYTHONPATH"] = root + os.pathsep + env.get("PYTHONPATH", "")
        env.setdefault("MPLBACKEND", "Agg")
        self.proc = subprocess.Popen(
            [sys.executable, "-c", WORKER, PRELUDE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, text=True, env=env, cwd=cwd)
        ready = self.read(120)
        assert ready == {"ready": True}, f"worker did not start: {ready}"

    def read(self, timeout):
        r, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not r:
            return "timeout"
        line = self.proc.stdout.readline()
        return json.loads(line) if line else f"crashed (exit status {self.proc.wait()})"

    def run(self, code):
        self.proc.stdin.write(json.dumps(textwrap.dedent(code)) + "\n")
        self.proc.stdin.flush()
        return self.read(TIMEOUT)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


@pytest.fixture(scope="module")
def worker(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("robust")
    holder = {}

    def run(code):
        if "w" not in holder:
            holder["w"] = Worker(cwd)
        reply = holder["w"].run(code)
        if not isinstance(reply, dict):  # hung or died: the next case gets a fresh worker
            holder.pop("w").close()
        return reply

    yield run
    if "w" in holder:
        holder["w"].close()


def check(reply, exc, pattern):
    assert isinstance(reply, dict), f"the call {reply}"
    if exc is None:
        assert reply["ok"], f"expected a sound result, got {reply.get('type')}: {reply.get('message')}"
        assert reply["check"], f"unsound result: {reply['result']}"
    else:
        assert not reply["ok"], f"expected {exc.__name__}, got the result {reply['result']}"
        assert exc.__name__ in reply["mro"], f"expected {exc.__name__}, got {reply['type']}: {reply['message']}"
        assert re.search(pattern, reply["message"]), f"{reply['type']} text {reply['message']!r} !~ {pattern!r}"


def cases(*rows):
    return pytest.mark.parametrize("code, exc, pattern", [pytest.param(*r[1:], id=r[0]) for r in rows])


# Each row: id, code (sets `ok` for a sound result), expected exception or None,
# pattern its text must match.

# --- flintgrad: array layers ---------------------------------------------------------------
@cases(
    ("linear-zero-in", "r = Linear(0, 2).forward(np.ones((3, 0))); ok = same(r, np.zeros((3, 2)))", None, ""),
    ("linear-zero-in-backward", """
        l = Linear(0, 2); l.forward(np.ones((3, 0))); d = l.backward(np.ones((3, 2)))
        ok = d.shape == (3, 0) and l.dLdW.shape == (2, 0) and l.dLdb.ravel().tolist() == [3.0, 3.0]""", None, ""),
    ("linear-zero-rows", "r = Linear(3, 2).forward(np.ones((0, 3))); ok = r.shape == (0, 2)", None, ""),
    ("linear-zero-out", "r = Linear(3, 0).forward(np.ones((4, 3))); ok = r.shape == (4, 0)", None, ""),
    ("linear-none", "Linear(2, 2).forward(None)", TypeError, r"A must be an array of real numbers, got NoneType"),
    ("linear-text", "Linear(2, 2).forward([['a', 'b']])", TypeError, r"A must be an array of real numbers"),
    ("linear-masked", "Linear(2, 2).forward(np.ma.masked_array(np.ones((1, 2)), [[0, 1]]))",
     TypeError, r"A is a masked array .*float64"),
    ("linear-0d", "Linear(2, 2).forward(np.float64(1.0))", IndexError, r"tuple index out of range"),
    ("linear-width", "Linear(2, 3).forward(np.ones((4, 5)))", ValueError, r"A has 5 features .* W has shape \(3, 2\)"),
    *[(f"linear-follows-numpy-{dt}", f"""
        A = (np.arange(6).reshape(2, 3) * 50).astype(np.{dt}); W = (np.arange(6).reshape(2, 3) * 40).astype(np.{dt})
        b = np.array([1, 2], dtype=np.{dt}); l = Linear(3, 2); l.init_weights(W, b)
        with np.errstate(all="ignore"):
            ref = A @ W.T + np.ones((2, 1)) @ b.reshape(1, -1)
            ok = same(l.forward(A), ref) and same(l.backward(np.ones((2, 2), np.{dt})), np.ones((2, 2), np.{dt}) @ W)
        """, None, "") for dt in ("bool_", "int8", "uint8", "int16", "int32", "float16")],
    ("linear-views", """
        A = np.arange(24.0).reshape(4, 6)[:, ::2]; W = np.broadcast_to(np.arange(3.0), (2, 3)); l = Linear(3, 2)
        l.init_weights(W, np.zeros(2)); ok = same(l.forward(A), A @ W.T + 0.0)""", None, ""),
    ("linear-nonfinite", """
        l = Linear(2, 1); l.init_weights(np.ones((1, 2)), np.zeros(1))
        with np.errstate(all="ignore"):
            ok = same(l.forward(np.array([[np.inf, -np.inf], [np.nan, 1.0]])), np.array([[np.nan], [np.nan]]))""",
     None, ""),
    ("linear-float-size", "Linear(2.0, 3)", TypeError, r"in_features must be an integer, got float"),
    ("linear-negative-size", "Linear(2, -3)", ValueError, r"out_features must be at least 0, got -3"),
    ("linear-lying-index", "l = Linear(Index(2), Index(3)); ok = l.W.shape == (3, 2)", None, ""),
    ("softmax-float-dim", "Softmax(dim=1.0).forward(np.ones((2, 3)))", TypeError, r"dim must be an integer, got float"),
    ("softmax-none", "Softmax().forward(None)", TypeError, r"Z must be an array of real numbers, got NoneType"),
    ("softmax-text", "Softmax().forward(np.array(['a', 'b']))", TypeError, r"Z must be an array of real numbers, got an array of dtype <U1"),
    ("softmax-masked", "Softmax().forward(np.ma.masked_array([1.0, 2.0, 3.0], [0, 1, 0]))",
     TypeError, r"Z is a masked array .*float64.*filled"),
    ("softmax-complex", "Softmax().forward(np.ones(3, complex))", TypeError, r"complex128"),
    ("softmax-dim", "Softmax(dim=4).forward(np.ones((2, 3, 4)))", ValueError, r"Dimension to apply softmax to"),
    ("softmax-empty-axis", "Softmax().forward(np.ones((2, 0)))", ValueError, r"zero-size array"),
    ("softmax-empty-other", "r = Softmax().forward(np.ones((0, 3))); ok = r.shape == (0, 3)", None, ""),
    ("softmax-view", """
        Z = np.arange(12.0).reshape(3, 4).T[::2]; r = Softmax(0).forward(Z)
        e = np.exp(Z - Z.max(0)); ok = np.allclose(r, e / e.sum(0))""", None, ""),
    ("softmax-backward-masked", "s = Softmax(); s.forward(np.ones((2, 3))); s.backward(np.ma.masked_array(np.ones((2, 3))))",
     TypeError, r"dLdA is a masked array"),
    ("softmax-backward-1d", "s = Softmax(); s.forward(np.arange(3.0)); ok = np.allclose(s.backward(np.ones(3)), 0)",
     None, ""),
    ("attention-empty-L", """
        a = ScaledDotProductAttention(); o = a.forward(np.ones((2, 0, 4)), np.ones((1, 3, 4)), np.ones((1, 3, 5)))
        g = a.backward(np.ones((2, 0, 5)))
        ok = o.shape == (2, 0, 5) and [x.shape for x in g] == [(2, 0, 4), (1, 3, 4), (1, 3, 5)] and not g[1].any()""",
     None, ""),
    ("attention-empty-Ev", """
        a = ScaledDotProductAttention(); o = a.forward(np.ones((2, 4)), np.ones((3, 4)), np.ones((3, 0)))
        g = a.backward(np.ones((2, 0))); ok = o.shape == (2, 0) and not g[0].any() and g[2].shape == (3, 0)""", None, ""),
    ("attention-empty-S", "ScaledDotProductAttention().forward(np.ones((2, 4)), np.ones((0, 4)), np.ones((0, 5)))",
     ValueError, r"zero-size array"),
    ("attention-empty-E", "ScaledDotProductAttention().forward(np.ones((2, 0)), np.ones((3, 0)), np.ones((3, 5)))",
     ValueError, r"at least one feature"),
    ("attention-1d", "ScaledDotProductAttention().forward(np.ones(4), np.ones((3, 4)), np.ones((3, 5)))",
     ValueError, r"Q must have at least two dimensions"),
    ("attention-none", "ScaledDotProductAttention().forward(None, np.ones((3, 4)), np.ones((3, 5)))",
     TypeError, r"Q must be an array of real numbers, got NoneType"),
    ("attention-masked", "ScaledDotProductAttention().forward(np.ma.masked_array(np.ones((2, 4))), np.ones((3, 4)), np.ones((3, 5)))",
     TypeError, r"Q is a masked array"),
    *[(f"attention-mask-{name}", f"""
        Q = np.arange(6.0).reshape(2, 3) / 5; K = np.arange(12.0).reshape(4, 3)[::-1] / 7; V = np.arange(8.0).reshape(4, 2)
        b = np.array([[True, False, False, True], [False, True, False, False]])
        ref = ScaledDotProductAttention().forward(Q, K, V, b)
        ok = same(ScaledDotProductAttention().forward(Q, K, V, {mask}), ref)
        ok = ok and not same(ScaledDotProductAttention().forward(Q, K, V), ref)""", None, "")
      for name, mask in [("object-bools", "b.astype(object)"), ("object-ints", "(b * 3).astype(object)"),
                         ("nested-list", "b.tolist()"), ("floats", "b * 0.5")]],
    ("attention-mask-ragged", "ScaledDotProductAttention().forward(np.ones((2, 3)), np.ones((2, 3)), np.ones((2, 2)), [[True, False], [True]])",
     ValueError, r"^mask must be an array of truth values \(booleans or numbers\); .*inhomogeneous"),
    ("attention-broadcast-views", """
        Q = np.broadcast_to(np.arange(4.0), (2, 3, 4)); K = np.arange(20.0).reshape(5, 4)[:, ::-1] / 10; V = np.ones((5, 2))
        a = ScaledDotProductAttention(); o = a.forward(Q, K, V); ok = o.shape == (2, 3, 2) and np.allclose(o, 1.0)""",
     None, ""),
)
def test_flintgrad(worker, code, exc, pattern):
    check(worker(code), exc, pattern)


# --- corvane.model: masks, positional encoding, blocks ----------------------------------------
@cases(
    ("padmask-list-lengths", "PadMask(torch.zeros(2, 3), [1, 2])", TypeError,
     r"PadMask\(\): input_lengths must be a torch.Tensor, got list"),
    ("padmask-array-input", "PadMask(np.zeros((2, 3)), torch.tensor([1, 2]))", TypeError,
     r"padded_input must be a torch.Tensor, got numpy.ndarray"),
    ("padmask-1d-input", "PadMask(torch.zeros(3), torch.tensor([1]))", ValueError, r"not enough values to unpack"),
    ("padmask-2d-lengths", "PadMask(torch.zeros(2, 3), torch.tensor([[1], [2]]))", ValueError,
     r"input_lengths must be 1-dimensional \(N,\), got shape \(2, 1\)"),
    ("padmask-0d-lengths", "PadMask(torch.zeros(2, 3), torch.tensor(1))", ValueError, r"got shape \(\)"),
    ("padmask-empty-time", "r = PadMask(torch.zeros(2, 0), torch.tensor([0, 0])); ok = r.shape == (2, 0)", None, ""),
    ("padmask-expanded", """
        r = PadMask(torch.zeros(2, 3), torch.tensor([1]).expand(2))
        ok = r.tolist() == [[False, True, True]] * 2""", None, ""),
    ("causal-array", "CausalMask(np.zeros((2, 3)))", TypeError,
     r"CausalMask\(\): padded_input must be a torch.Tensor, got numpy.ndarray"),
    ("causal-1d", "CausalMask(torch.zeros(3))", IndexError, r"index"),
    ("pe-float-d_model", "PositionalEncoding(4.0, 10)", TypeError, r"d_model must be an integer, got float"),
    ("pe-nan-max_len", "PositionalEncoding(4, float('nan'))", TypeError, r"max_len must be an integer, got float"),
    ("pe-text", "PositionalEncoding('4', 10)", TypeError, r"d_model must be an integer, got str"),
    ("pe-bool", "PositionalEncoding(True, 10)", TypeError, r"d_model must be an integer, got bool"),
    ("pe-negative", "PositionalEncoding(4, -1)", ValueError, r"max_len must be at least 0, got -1"),
    ("pe-zero", "PositionalEncoding(0, 4)", ZeroDivisionError, r"division"),
    ("pe-lying-index", "p = PositionalEncoding(Index(4), Index(3)); ok = tuple(p.pe.shape) == (1, 3, 4)", None, ""),
    ("pe-bad-index", "PositionalEncoding(BadIndex(), 3)", TypeError, r"d_model must be an integer, got BadIndex"),
    ("pe-forward-list", "PositionalEncoding(4, 10)([[0.0] * 4])", TypeError, r"x must be a torch.Tensor, got list"),
    ("pe-forward-2d", "PositionalEncoding(4, 10)(torch.zeros(1, 4))", ValueError,
     r"x must be 3-dimensional \(batch, time, d_model\), got shape \(1, 4\)"),
    ("pe-forward-long", "PositionalEncoding(4, 5)(torch.zeros(1, 6, 4))", ValueError, r"^Sequence length 6 exceeds the maximum length 5$"),
    ("pe-forward-view", """
        x = torch.zeros(4, 3, 2).permute(2, 1, 0); p = PositionalEncoding(4, 5)
        ok = torch.equal(p(x), p.pe[:, :3].expand(2, 3, 4))""", None, ""),
    ("ffn-list", "FeedForwardLayer(4, 8, 0.0)([[0.0] * 4])", TypeError, r"list"),
)
def test_model_parts(worker, code, exc, pattern):
    check(worker(code), exc, pattern)


# --- corvane.model.featstem ---------------------------------------------------------------------
BLSTM = "StackedBLSTMEmbedding(10, 8, 6, 2, 0.0)"
CONV = "Conv2DSubsampling(10, 8)"


@cases(
    ("blstm-fewer-lengths", f"{BLSTM}(torch.randn(2, 20, 10), torch.tensor([20]))", ValueError,
     r"x_len must hold one length per batch row: x has 2 rows, x_len has shape \(1,\)"),
    ("blstm-more-lengths", f"{BLSTM}(torch.randn(2, 20, 10), torch.tensor([20, 20, 20]))", ValueError,
     r"one length per batch row: x has 2 rows, x_len has shape \(3,\)"),
    ("conv-fewer-lengths", f"{CONV}(torch.randn(2, 20, 10), torch.tensor([20]))", ValueError, r"one length per batch row"),
    ("embedding-2d-lengths", "SpeechEmbedding(10, 8, 2)(torch.randn(2, 20, 10), torch.tensor([[20], [20]]))",
     ValueError, r"one length per batch row"),
    ("blstm-nan-length", f"{BLSTM}(torch.randn(2, 20, 10), torch.tensor([20.0, float('nan')]))", ValueError,
     r"Input lengths must be finite"),
    ("conv-inf-length", f"{CONV}(torch.randn(2, 20, 10), torch.tensor([20.0, float('inf')]))", ValueError,
     r"Input lengths must be finite"),
    ("blstm-nan-calc", f"{BLSTM}.calculate_downsampled_length(torch.tensor([float('nan')]))", ValueError,
     r"Input lengths must be finite"),
    ("conv-nan-calc-number", f"{CONV}.calculate_downsampled_length(float('nan'), 2, 1)", ValueError,
     r"Input lengths must be finite, got nan"),
    ("embedding-inf-calc", "SpeechEmbedding(10, 8, 2, 'both').calculate_downsampled_length(torch.tensor([math.inf]))",
     ValueError, r"Input lengths must be finite"),
    ("calc-list", f"{CONV}.calculate_downsampled_length([20], 2, 1)", TypeError,
     r"lengths must be a torch.Tensor of lengths or a number, got list"),
    ("blstm-4d", f"{BLSTM}(torch.randn(2, 1, 20, 10), torch.tensor([20, 20]))", ValueError,
     r"x must be 3-dimensional \(batch, time, features\), got shape \(2, 1, 20, 10\)"),
    ("embedding-4d-short", "SpeechEmbedding(10, 8, 2, 'conv')(torch.randn(2, 3, 4, 10), torch.tensor([3, 3]))",
     ValueError, r"x must be 3-dimensional"),
    ("conv-2d", f"{CONV}(torch.randn(20, 10), torch.tensor([20]))", ValueError, r"x must be 3-dimensional"),
    ("blstm-longer-than-axis", f"{BLSTM}(torch.randn(2, 20, 10), torch.tensor([30, 20]))", ValueError,
     r"x_len holds a length of 30 frames, longer than the padded time axis of x \(20 frames\)"),
    ("conv-longer-than-axis", f"{CONV}(torch.randn(2, 20, 10), torch.tensor([20.5, 20.0]))", ValueError,
     r"length of 20.5 frames, longer than the padded time axis"),
    ("blstm-empty-batch", f"{BLSTM}(torch.randn(0, 20, 10), torch.tensor([], dtype=torch.long))", ValueError,
     r"x holds an empty batch \(shape \(0, 20, 10\)\)"),
    ("conv-empty-batch", f"{CONV}(torch.randn(0, 20, 10), torch.tensor([], dtype=torch.long))", ValueError,
     r"empty batch"),
    ("blstm-list-lengths", f"{BLSTM}(torch.randn(2, 20, 10), [20, 20])", TypeError,
     r"x_len must be a torch.Tensor of lengths \(batch,\), got list"),
    ("blstm-list-input", f"{BLSTM}([[[0.0] * 10] * 20], torch.tensor([20]))", TypeError,
     r"x must be a torch.Tensor \(batch, time, features\), got list"),
    ("embedding-none-input", "SpeechEmbedding(10, 8, 2)(None, torch.tensor([20]))", TypeError,
     r"x must be a torch.Tensor .*got NoneType"),
    ("blstm-short", f"{BLSTM}(torch.randn(2, 20, 10), torch.tensor([20, 1]))", ValueError,
     r"^Input lengths must be at least 2 frames$"),
    ("calc-empty", f"r = {BLSTM}.calculate_downsampled_length(torch.tensor([], dtype=torch.long)); ok = r.shape == (0,)",
     None, ""),
    ("blstm-views", f"""
        m = {BLSTM}.eval(); x = torch.randn(2, 10, 20).transpose(1, 2); n = torch.tensor([20, 9, 9, 9])[::2]
        out, lens = m(x, n); ref, ref_lens = m(x.contiguous(), n.contiguous())
        ok = torch.equal(out, ref) and lens.tolist() == [10, 4]""", None, ""),
    ("conv-expanded-lengths", f"""
        out, lens = {CONV}(torch.randn(3, 20, 10), torch.tensor([20]).expand(3))
        ok = out.shape == (3, 7, 8) and lens.tolist() == [7] * 3""", None, ""),
    ("blstm-float-dims", "StackedBLSTMEmbedding(10.5, 8, 6)", TypeError, r"^input_dim must be an integer, got float$"),
    ("blstm-text-dropout", "StackedBLSTMEmbedding(10, 8, 6, 2, '0.1')", TypeError, r"^dropout must be a real number, got str$"),
    ("blstm-bool-dropout", "StackedBLSTMEmbedding(10, 8, 6, 2, True)", TypeError, r"^dropout must be a real number, got bool$"),
    ("conv-float-stride", f"{CONV}.calculate_downsampled_length(20, 2.0, 1)", TypeError, r"^stride1 must be an integer, got float$"),
    ("embedding-float-reduction", "SpeechEmbedding(10, 8, 2.5)", TypeError, r"^time_reduction must be an integer, got float$"),
)
def test_featstem(worker, code, exc, pattern):
    check(worker(code), exc, pattern)


# --- corvane.decoding.tokensearch -----------------------------------------------------------------
X = "torch.zeros(2, 1, dtype=torch.long)"


@cases(
    ("greedy-fewer-rows", f"gen(lambda x: torch.randn(1, 5)).generate_greedy({X})", ValueError,
     r"score_fn returned logits for 1 rows, but it was given 2 rows to score"),
    ("sample-more-rows", f"gen(lambda x: torch.randn(3, 5)).generate_sample({X})", ValueError,
     r"logits for 3 rows, but it was given 2 rows"),
    ("greedy-1d-logits", f"gen(lambda x: torch.randn(5)).generate_greedy({X})", ValueError,
     r"score_fn must return 2-dimensional logits \(rows, vocab\), got shape \(5,\)"),
    ("greedy-no-tokens", f"gen(lambda x: torch.zeros(2, 0)).generate_greedy({X})", ValueError, r"over 0 tokens"),
    ("beam-fewer-rows", f"gen(lambda x: torch.randn(2, 5)).generate_beam({X}, 2)", ValueError,
     r"logits for 2 rows, but it was given 4 rows"),
    ("beam-folded-rows", f"gen(lambda x: torch.randn(2, 10)).generate_beam({X}, 2)", ValueError,
     r"logits for 2 rows, but it was given 4 rows"),
    ("beam-width", f"gen(lambda x: torch.randn(x.shape[0], 6)).generate_beam({X}, 2)", ValueError,
     r"logits over 6 tokens, but the tokenizer's num_classes is 5"),
    ("greedy-meta", f"gen(lambda x: torch.randn(2, 5, device='meta')).generate_greedy({X})", ValueError,
     r"meta device"),
    ("beam-meta", f"gen(lambda x: torch.randn(x.shape[0], 5, device='meta')).generate_beam({X}, 2)", ValueError,
     r"meta device"),
    ("greedy-not-tensor", f"gen(lambda x: [[0.0] * 5] * 2).generate_greedy({X})", TypeError,
     r"score_fn must return a torch tensor"),
    ("beam-empty-batch", """
        calls = []
        s, sc = gen(lambda x: calls.append(x) or uniform(x)).generate_beam(torch.zeros(0, 1, dtype=torch.long), 2)
        ok = s.shape == (0, 2, 4) and sc.shape == (0, 2) and not calls""", None, ""),
    ("greedy-empty-batch", """
        x = torch.zeros(0, 1, dtype=torch.long); s, sc = gen(uniform).generate_greedy(x)
        ok = s.shape == (0, 1) and sc.shape == (0,)""", None, ""),
    ("beam-empty-prompt", """
        s, sc = gen(lambda x: torch.arange(5.0).expand(x.shape[0], 5).clone(), 2).generate_beam(
            torch.zeros(2, 0, dtype=torch.long), 2)
        ok = s.shape == (2, 2, 2) and s[:, 0].tolist() == [[4, 4], [4, 4]]""", None, ""),
    ("greedy-empty-prompt", """
        s, sc = gen(lambda x: torch.arange(5.0).expand(x.shape[0], 5).clone(), 2).generate_greedy(
            torch.zeros(2, 0, dtype=torch.long))
        ok = s.tolist() == [[4, 4], [4, 4]]""", None, ""),
    ("beam-no-classes", f"""
        class T0(Tok): num_classes = 0
        SequenceGenerator(uniform, T0(), 3).generate_beam({X}, 2)""", ValueError,
     r"tokenizer.num_classes must be at least 1, got 0"),
    ("beam-text-classes", f"""
        class T0(Tok): num_classes = "5"
        SequenceGenerator(uniform, T0(), 3).generate_beam({X}, 2)""", TypeError,
     r"tokenizer.num_classes must be an integer, got str"),
    ("greedy-3d-x", "gen(uniform).generate_greedy(torch.zeros(1, 2, 1, dtype=torch.long))", ValueError,
     r"^Input x must be 2-dimensional \(batch_size, seq_len\)$"),
    ("greedy-list-x", "gen(uniform).generate_greedy([[0]])", TypeError, r"^Input x must be a torch tensor$"),
    ("beam-text-width", f"gen(uniform).generate_beam({X}, 'two')", TypeError, r"^beam_width must be an integer, got str$"),
    ("beam-float-width", f"gen(uniform).generate_beam({X}, 2.0)", TypeError, r"^beam_width must be an integer, got float$"),
    ("greedy-text-temperature", f"gen(uniform).generate_greedy({X}, temperature='hot')", TypeError,
     r"^temperature must be a real number, got str$"),
    ("greedy-bool-temperature", f"gen(uniform).generate_greedy({X}, temperature=True)", TypeError,
     r"^temperature must be a real number, got bool$"),
    ("sample-none-top_k", f"gen(uniform).generate_sample({X}, top_k=None)", TypeError, r"^top_k must be an integer, got NoneType$"),
    ("generator-float-max_length", "SequenceGenerator(uniform, Tok(), 3.5)", TypeError, r"^max_length must be an integer, got float$"),
    ("generator-int-device", "SequenceGenerator(uniform, Tok(), 3, 0)", TypeError, r"^device must be a str, got int$"),
    ("greedy-float-max_length", f"g = gen(uniform); g.max_length = 3.5; g.generate_greedy({X})", TypeError,
     r"max_length must be an integer, got float"),
    ("greedy-text-eos", f"""
        class T1(Tok): eos_id = "2"
        SequenceGenerator(uniform, T1(), 3).generate_greedy({X})""", TypeError, r"tokenizer.eos_id must be an integer, got str"),
    ("greedy-view-x", """
        x = torch.zeros(2, 4, dtype=torch.long)[:, ::2]; s, _ = gen(lambda t: torch.arange(5.0).expand(2, 5).clone()).generate_greedy(x)
        ok = s.tolist() == [[0, 0, 4, 4]] * 2""", None, ""),
    ("post-array", "SequenceGenerator.post_process_sequence(np.array([3, 2, 4]), Tok())", TypeError,
     r"seq must be a torch.Tensor, got numpy.ndarray"),
    ("post-list", "SequenceGenerator.post_process_sequence([3, 2, 4], Tok())", TypeError, r"seq must be a torch.Tensor, got list"),
    ("post-pickles", """
        f = pickle.loads(pickle.dumps(SequenceGenerator.post_process_sequence))
        g = pickle.loads(pickle.dumps(gen(uniform).post_process_sequence))
        ok = f is SequenceGenerator.post_process_sequence and g is f and f(torch.tensor([3, 2, 4]), Tok()).tolist() == [3, 2]""",
     None, ""),
    ("post-signature", """
        import inspect
        ok = list(inspect.signature(SequenceGenerator.post_process_sequence).parameters) == ['seq', 'tokenizer']""",
     None, ""),
    ("penalty-list", "gen(uniform)._apply_repeat_penalty([[0.0] * 5], torch.zeros(1, 1, dtype=torch.long), 1.2)",
     TypeError, r"logits must be a torch.Tensor, got list"),
    ("filter-list", "gen(uniform)._filter_logits([[0.0] * 5])", TypeError, r"logits must be a torch.Tensor, got list"),
)
def test_tokensearch(worker, code, exc, pattern):
    check(worker(code), exc, pattern)


# --- corvane.utils: schedules and optimizers ----------------------------------------------------------
@cases(
    *[(f"gas-{name}", f"_epochs_to_steps(1, Loader(4), {value})", TypeError,
       rf"gradient_accumulation_steps must be an integer, got {kind}")
      for name, value, kind in [("nan", "float('nan')", "float"), ("float", "2.5", "float"), ("bool", "True", "bool"),
                                ("numpy-bool", "np.bool_(True)", r"numpy.bool"), ("text", "'2'", "str"),
                                ("bad-index", "BadIndex()", "BadIndex")]],
    ("gas-zero", "_epochs_to_steps(1, Loader(4), 0)", ValueError, r"^gradient_accumulation_steps must be at least 1, got 0$"),
    ("gas-numpy-int", "ok = _epochs_to_steps(2, Loader(5), np.int64(2)) == 6", None, ""),
    ("gas-lying-index", "ok = _epochs_to_steps(1, Loader(4), Index(2)) == 2", None, ""),
    ("scheduler-gas-nan", "create_scheduler(optimizer(), COSINE, Loader(4), float('nan'))", TypeError,
     r"gradient_accumulation_steps must be an integer, got float"),
    ("scheduler-lying-len", "create_scheduler(optimizer(), COSINE, Loader(-1))", ValueError, r"__len__\(\) should return >= 0"),
    ("scheduler-float-len", "create_scheduler(optimizer(), COSINE, Loader(2.5))", TypeError, r"float"),
    ("scheduler-name", "create_scheduler(optimizer(), {'name': 3}, Loader(4))", TypeError,
     r"^scheduler_config\['name'\] must be a string, got int$"),
    ("scheduler-odd-name", "create_scheduler(optimizer(), {'name': os.fsdecode(b'co\\xffs')}, Loader(4))", ValueError,
     r"Unsupported scheduler: co\udcffs"),
    ("plot-float-epochs", """
        opt = optimizer(); plot_lr_schedule(torch.optim.lr_scheduler.LambdaLR(opt, lambda s: 1.0), 2.5, Loader(2))""",
     TypeError, r"num_epochs must be an integer, got float"),
    ("plot-bool-groups", """
        opt = optimizer(); plot_lr_schedule(torch.optim.lr_scheduler.LambdaLR(opt, lambda s: 1.0), 1, Loader(2), 1, True)""",
     TypeError, r"max_groups must be an integer, got bool"),
    ("paramforge-odd-name", """
        paramforge(torch.nn.Linear(2, 2), {'name': os.fsdecode(b'ad\\xffam'), 'lr': 0.1, 'weight_decay': 0.0,
                   'param_groups': [], 'layer_decay': {'enabled': False}})""", ValueError, r"ad\udcffam"),
)
def test_utils(worker, code, exc, pattern):
    check(worker(code), exc, pattern)


# --- corvane.data.textcorpus ----------------------------------------------------------------------------
@cases(
    ("corpus-fifo", "dataset(['a.npy', 'b.npy'], 'fifo')", ValueError, r"Corpus file .*a\.npy is not a regular file: it is a FIFO"),
    ("corpus-folder", "dataset(['a.npy'], 'dir')", ValueError, r"a\.npy is not a regular file: it is a directory"),
    ("corpus-device", """
        cfg = corpus(['b.npy']); os.symlink('/dev/zero', os.path.join(cfg['root'], 'train', 'a.npy'))
        LMDataset('train', cfg, VellTokenizer())""", ValueError, r"a\.npy is not a regular file: it is a character device"),
    ("corpus-symlink", """
        cfg = corpus(['b.npy']); folder = os.path.join(cfg['root'], 'train')
        os.symlink(os.path.join(folder, 'b.npy'), os.path.join(folder, 'a.npy'))
        ok = len(LMDataset('train', cfg, VellTokenizer())) == 2""", None, ""),
    ("corpus-dangling-symlink", """
        cfg = corpus(['b.npy']); os.symlink('/nonexistent/x', os.path.join(cfg['root'], 'train', 'a.npy'))
        LMDataset('train', cfg, VellTokenizer())""", FileNotFoundError, r"a\.npy"),
    ("corpus-undecodable-names", """
        d = dataset([b'\\xff\\xfe.npy', 'b.npy'], root_name=os.fsdecode(b'c\\xe9'), partition=os.fsdecode(b'tr\\xffain'))
        ok = len(d) == 2 and d.text_files[1].endswith(os.fsdecode(b'\\xff\\xfe.npy')) and d[1][0].tolist() == [1, 69, 70, 71]""",
     None, ""),
    ("corpus-truncated", """
        cfg = corpus(['a.npy']); open(os.path.join(cfg['root'], 'train', 'a.npy'), 'wb').write(b'\\x93NUMPY')
        LMDataset('train', cfg, VellTokenizer())""", Exception, r"."),
    ("corpus-lying-encode", """
        class LyingList(list):
            def __len__(self): return 100
        class LyingTok(VellTokenizer):
            def encode(self, text): return LyingList([5, 6])
        cfg = corpus(['a.npy']); d = LMDataset('train', cfg, LyingTok())
        ok = d[0][0].tolist() == [1, 5, 6] and d[0][1].tolist() == [5, 6, 2]""", None, ""),
    ("corpus-no-root", "LMDataset('train', {}, VellTokenizer())", KeyError, r"root"),
    ("collate-neg-view", """
        d = dataset(['a.npy']); r = torch.tensor([1, 2, 3])._neg_view()
        s, g, n = d.collate_fn([(r, r), (torch.tensor([4]), torch.tensor([4]))])
        ok = s.tolist() == [[-1, -2, -3], [4, 0, 0]] and n.tolist() == [3, 1]""", None, ""),
    ("collate-views", """
        d = dataset(['a.npy']); r = torch.arange(6)[::2]; e = torch.tensor([7]).expand(2)
        s, g, n = d.collate_fn([(r, r), (e, e)])
        ok = s.tolist() == [[0, 2, 4], [7, 7, 0]] and n.tolist() == [3, 2]""", None, ""),
    ("collate-empty", "dataset(['a.npy']).collate_fn([])", ValueError, r"not enough values to unpack"),
    ("collate-list-rows", "dataset(['a.npy']).collate_fn([([1, 2], [2, 3])])", TypeError, r"expected Tensor as element 0"),
    ("collate-0d", "dataset(['a.npy']).collate_fn([(torch.tensor(1), torch.tensor(1))])", TypeError, r"0-d tensor"),
    ("prompts-none-count", "dataset(['a.npy']).sample_prompts(None, 1)", TypeError,
     r"num_samples must be an integer, got NoneType"),
    ("prompts-float-length", "dataset(['a.npy']).sample_prompts(1, 2.5)", TypeError,
     r"^prompt_length must be an integer, got float$"),
    ("prompts-bool-count", "dataset(['a.npy']).sample_prompts(True, 1)", TypeError,
     r"^num_samples must be an integer, got bool$"),
)
def test_textcorpus(worker, code, exc, pattern):
    check(worker(code), exc, pattern)


# --- corvane.trainers.fitcore: construction and run files --------------------------------------------
@cases(
    ("fit-run-name-parent", "trainer('../outside')", ValueError,
     r"run_name must be a relative path inside expts/ \(no '\.\.' components\)"),
    ("fit-run-name-absolute", "trainer('/tmp/run')", ValueError, r"run_name must be a relative path .*not absolute"),
    ("fit-run-name-int", "trainer(3)", TypeError, r"run_name must be a str or path-like object giving a str, got int"),
    ("fit-device-int", "trainer('dev', device=0)", TypeError, r"device must be a device string .*got int"),
    ("fit-no-training", "trainer('cfg', config={'data': {}})", KeyError, r"training"),
    ("fit-missing-config-file", "trainer('missing', config_file='nope.yaml')", FileNotFoundError, r"nope\.yaml"),
    ("fit-undecodable-run-name", """
        t = trainer(os.fsdecode(b'r\\xff')); t._save_generated_text({'a': 1}, os.fsdecode(b'e\\xfe'))
        t.optimizer = torch.optim.SGD(t.model.parameters(), lr=0.1); t.save_checkpoint(os.fsdecode(b'c\\xfd.pth'))
        root = os.path.join(b'expts', b'r\\xff')
        ok = (os.path.isfile(os.path.join(root, b'config.yaml'))
              and os.path.isfile(os.path.join(root, b'text', b'text_e\\xfe.json'))
              and os.path.isfile(os.path.join(root, b'checkpoints', b'c\\xfd.pth')))""", None, ""),
    ("fit-suffix-separator", "trainer('sep')._save_generated_text({}, 'a/b')", ValueError, r"suffix .*path separator"),
    ("fit-checkpoint-escape", "trainer('esc').save_checkpoint('../x.pth')", ValueError, r"filename must be a relative path"),
    *[(f"fit-config-{name}", f"refused_before_work(lambda: trainer('cfg-{name}', config={config}), 'cfg-{name}')",
       TypeError, rf"^{needs}, got {kind}$") for name, config, needs, kind in [
        ("none", "None", r"config must be a dictionary of settings", "NoneType"),
        ("list", "[('training', {})]", r"config must be a dictionary of settings", "list"),
        ("training-list", "{'training': [], 'data': {}}", r"config\['training'\] must be a dictionary of settings", "list"),
        ("data-text", "{'training': {}, 'data': 'x'}", r"config\['data'\] must be a dictionary of settings", "str"),
        ("batch-text", "{'training': {}, 'data': {'batch_size': '2'}}", r"config\['data'\]\['batch_size'\] must be an integer",
         r"str '2' \(write 2 without quotes\)"),
        ("run-id-true", "{'training': {'use_wandb': True, 'wandb_run_id': True}, 'data': {}}",
         r"config\['training'\]\['wandb_run_id'\] must be a run id .*", "True"),
    ]],
    ("fit-checkpoint-surrogate-bytes", """
        t = trainer('sb'); t.optimizer = torch.optim.SGD(t.model.parameters(), lr=0.1)
        t.save_checkpoint(os.fsdecode(b'c\\xed\\xb3\\xbf.pth')); folder = os.path.join(b'expts', b'sb', b'checkpoints')
        ok = os.listdir(folder) == [b'c\\xed\\xb3\\xbf.pth'] and os.path.getsize(os.path.join(folder, b'c\\xed\\xb3\\xbf.pth')) > 0""",
     None, ""),
    ("fit-checkpoint-longest-name", """
        t = trainer('long'); t.optimizer = torch.optim.SGD(t.model.parameters(), lr=0.1); t.save_checkpoint('c' * 240)
        t._save_generated_text([], 's' * 240); ok = os.path.isfile(os.path.join(t.checkpoint_dir, 'c' * 240))""", None, ""),
    ("fit-numpy-metric", """
        t = trainer('np'); t.optimizer = torch.optim.SGD(t.model.parameters(), lr=0.1)
        t._log_metrics({'val': {'cer': np.float64(0.5)}}, 0); t.save_checkpoint('c.pth'); t.load_checkpoint('c.pth')
        ok = type(t.training_history[0]['val']['cer']) is float""", None, ""),
    ("fit-path-in-config", """
        t = trainer('path'); t.optimizer = torch.optim.SGD(t.model.parameters(), lr=0.1); t.save_checkpoint('c.pth')
        t.config['data']['root'] = __import__('pathlib').Path('/data'); t.save_checkpoint('c.pth')""",
     TypeError, r"the entry \['config'\]\['data'\]\['root'\] \(pathlib\.PosixPath\) cannot be read back"),
    ("fit-config-cycle", """
        c = {'training': {'lr': np.float32(0.5)}, 'data': {'batch_size': 2}}; c['training']['parent'] = c
        t = trainer('cycle', config=c); t.optimizer = torch.optim.SGD(t.model.parameters(), lr=0.1)
        t.save_checkpoint('c.pth'); s = torch.load(os.path.join(t.checkpoint_dir, 'c.pth'), weights_only=True)['config']
        ok = s['training']['parent'] is s and type(s['training']['lr']) is float and c['training']['parent'] is c""",
     None, ""),
    ("fit-config-datetime64", """refused_before_work(lambda: trainer('dt', config={'training': {'at': np.datetime64('2024-05-01')},
        'data': {}}), 'dt')""", TypeError, r"^config\['training'\]\['at'\] \(numpy\.datetime64\) cannot be stored"),
    ("fit-checkpoint-own-paths", """
        t = trainer('own'); t.optimizer = torch.optim.SGD(t.model.parameters(), lr=0.1)
        t.save_checkpoint(t.best_model_path); t.save_checkpoint(str(t.last_model_path))
        ok = sorted(os.listdir(t.checkpoint_dir)) == ['checkpoint-best-metric-model.pth', 'checkpoint-last-epoch-model.pth']""",
     None, ""),
    ("fit-checkpoint-absolute-outside", "trainer('abs').save_checkpoint(os.path.abspath('x.pth'))", ValueError,
     r"filename must be a relative path inside checkpoint_dir or an absolute path inside it"),
    ("fit-history-lambda", """
        t = trainer('lam'); t.optimizer = torch.optim.SGD(t.model.parameters(), lr=0.1)
        t.training_history.append({'epoch': 0, 'hook': lambda: 0}); t.save_checkpoint('c.pth')""",
     pickle.PicklingError, r"^Can't pickle <function <lambda>"),
)
def test_fitcore(worker, code, exc, pattern):
    check(worker(code), exc, pattern)


# --- corvane.trainers: settings shared by both trainers -------------------------------------------------
def accumulation_rows(prefix, build):
    """A training epoch refuses an accumulation count that is no integer of at
    least 1, in one wording for both trainers naming the full key (text shows
    quoted), before it reads a batch."""
    return [(f"{prefix}-accumulation-{name}", f"""
        t = {build}; t.config['training']['gradient_accumulation_steps'] = {value}
        t.optimizer = optimizer(); t._train_epoch(Untouchable())""", ValueError,
             rf"^config\['training'\]\['gradient_accumulation_steps'\] must be {needs}, got {shown}$")
            for name, value, shown, needs in [
                *[(n, v, sh, "an integer of at least 1") for n, v, sh in [
                    ("float", "2.5", r"2\.5"), ("text", "'2'", r"'2' \(write 2 without quotes\)"), ("bool", "True", "True"),
                    ("none", "None", "None"), ("nan", "float('nan')", "nan")]],
                ("zero", "0", "0", "at least 1"), ("negative", "-1", "-1", "at least 1")]]


# --- the settings rule: no complex value is a number -------------------------------------------------------
# Every kind of complex value, whatever its imaginary part, is refused at every
# kind of key by name, with the message Python's complex gets there (a complex
# tensor's says what it is), before any work. Kinds: id, the value holding the
# real part {x}, the type the message names. NumPy's complex64 and clongdouble
# are no subclass of complex; float() takes them, and complex tensors, as their
# real part.
COMPLEX_KINDS = [
    ("complex", "complex({x}, 1)", "complex"),
    ("np.complex64", "np.complex64({x} + 1j)", r"numpy\.complex64"),
    ("np.complex64-real", "np.complex64({x})", r"numpy\.complex64"),
    ("np.complex128", "np.complex128({x} + 1j)", r"numpy\.complex128"),
    ("np.clongdouble", "np.clongdouble({x} + 1j)", r"numpy\.clongdouble"),
    ("np-0d", "np.array({x} + 0j)", r"numpy\.ndarray"),
    ("tensor-0d", "torch.tensor({x} + 0j)", r"torch\.Tensor \(a tensor of real numbers, not torch\.complex64\)"),
    ("tensor-1", "torch.tensor([{x} + 0j])", r"torch\.Tensor \(a tensor of real numbers, not torch\.complex64\)"),
    ("tensor-0d-complex128", "torch.tensor({x} + 1j, dtype=torch.complex128)",
     r"torch\.Tensor \(a tensor of real numbers, not torch\.complex128\)"),
]
ADAMW = "{'betas': [0.9, 0.999], 'eps': 1e-8, 'amsgrad': False}"
STAGE = ("{{'name': 's', 'data_subset': 0.5, 'epochs': {epochs}, 'dropout': {dropout}, 'label_smoothing': 0.1, "
         "'encoder_active_layers': [{layer}], 'decoder_active_layers': [0]}}")
# Places: id, set-up, the call with {v} for the value, the real part, the
# refusal before ": got <type>", and whether a complex tensor is named with
# what it is (a generator's own parameter names its type alone).
COMPLEX_PLACES = [
    ("rate", "", f"paramforge(torch.nn.Linear(2, 2), {{'name': 'adamw', 'lr': {{v}}, 'weight_decay': 0.0, "
                 f"'adamw': {ADAMW}}})", "0.01", r"opt_config\['lr'\] must be a number", True),
    ("decay-rate", "", f"paramforge(torch.nn.Linear(2, 2), {{'name': 'adamw', 'lr': 0.1, 'weight_decay': 0.0, "
                       f"'adamw': {ADAMW}, 'layer_decay': {{'enabled': True, 'decay_rate': {{v}}}}}})", "0.5",
     r"opt_config\['layer_decay'\]\['decay_rate'\] must be a number", True),
    ("count-T_max", "", "create_scheduler(optimizer(), {'name': 'cosine', 'cosine': {'T_max': {v}}}, Loader(4))", "3",
     r"scheduler_config\['cosine'\]\['T_max'\] must be an integer", True),
    ("count-patience", "", "create_scheduler(optimizer(), {'name': 'reduce_lr', 'reduce_lr': {'patience': {v}}}, "
                           "Loader(4))", "3", r"scheduler_config\['reduce_lr'\]\['patience'\] must be an integer", True),
    ("count-plot-num_epochs", "", "plot_lr_schedule(torch.optim.lr_scheduler.LambdaLR(optimizer(), lambda s: 1.0), "
                                  "{v}, Loader(2))", "2", "num_epochs must be an integer", True),
    ("count-sample_prompts", "d = dataset(['a.npy'])", "d.sample_prompts({v}, 1)", "2",
     "num_samples must be an integer", True),
    ("seed-generation_config", "t = lm_trainer()", "t.generate(Untouchable(), {'seed': {v}})", "7",
     r"generation_config\['seed'\] must be None, an integer, a float, a str, bytes or a bytearray", True),
    ("seed-sample_prompts", "d = dataset(['a.npy'])", "d.sample_prompts(2, 1, {v})", "7",
     "seed must be None, an integer, a float, a str, bytes or a bytearray", True),
    ("generator-temperature", "t = lm_trainer()", "t.generate(Untouchable(), {'temperature': {v}})", "1.0",
     r"generation_config\['temperature'\] must be a real number", True),
    ("generator-top_k", "t = lm_trainer()", "t.generate(Untouchable(), {'top_k': {v}})", "3",
     r"generation_config\['top_k'\] must be an integer", True),
    ("generator-beam_width", "t = asr_trainer()",
     "t.recognize(Untouchable(), {'num_batches': None, 'beam_width': {v}}, max_length=4)", "2",
     r"recognition_config\['beam_width'\] must be an integer", True),
    ("SequenceGenerator-temperature", "g = gen(uniform)",
     "g.generate_greedy(torch.zeros(1, 1, dtype=torch.long), temperature={v})", "1.0",
     "temperature must be a real number", False),
    ("stage-epochs", "t = asr_trainer('pg', cls='ProgressiveTrainer')",
     "t.configure_stage(" + STAGE.format(epochs="{v}", dropout="0.1", layer="0") + ")", "1",
     r"stage_config\['epochs'\] must be an integer", True),
    ("stage-dropout", "t = asr_trainer('pg', cls='ProgressiveTrainer')",
     "t.configure_stage(" + STAGE.format(epochs="1", dropout="{v}", layer="0") + ")", "0.1",
     r"stage_config\['dropout'\] must be a real number", True),
    ("stage-layer-position", "t = asr_trainer('pg', cls='ProgressiveTrainer')",
     "t.configure_stage(" + STAGE.format(epochs="1", dropout="0.1", layer="{v}") + ")", "0",
     r"stage_config\['encoder_active_layers'\] must hold integer layer positions", False),
]


def complex_shown(shown, note):
    """The type a refusal names; without the note, a complex tensor's alone."""
    return shown if note else shown.split(" ")[0]


@cases(*[(f"complex-{place}-{kind}", f"{setup}\nrefused_quietly(lambda: {call.replace('{v}', value.format(x=x))})",
          TypeError, rf"^{refusal}, got {complex_shown(shown, note)}$")
         for place, setup, call, x, refusal, note in COMPLEX_PLACES for kind, value, shown in COMPLEX_KINDS])
def test_no_complex_value_is_a_number(worker, code, exc, pattern):
    check(worker(code), exc, pattern)


# --- corvane.trainers.speechfit: construction and recognition settings ------------------------------------
ASR_CONFIG = "{'training': {'gradient_accumulation_steps': 1}, 'data': {'batch_size': 2, 'num_feats': 8}, 'loss': %s}"


@cases(
    ("asr-run-name-parent", "asr_trainer('../asr')", ValueError, r"run_name must be a relative path inside expts/"),
    ("asr-no-loss", "asr_trainer('noloss', {'training': {}, 'data': {'batch_size': 2, 'num_feats': 8}})", KeyError,
     r"loss"),
    ("asr-nan-accumulation", """
        t = asr_trainer('nan', {'training': {'gradient_accumulation_steps': float('nan')}, 'loss': {},
                                'data': {'batch_size': 2, 'num_feats': 8}})
        t.optimizer = torch.optim.SGD(t.model.parameters(), lr=0.1)
        t._train_epoch([])""", ValueError,
     r"^config\['training'\]\['gradient_accumulation_steps'\] must be an integer of at least 1, got nan$"),
    ("asr-undecodable-run-name", """
        t = asr_trainer(os.fsdecode(b'asr\\xff'))
        ok = os.path.isfile(os.path.join(b'expts', b'asr\\xff', b'config.yaml'))""", None, ""),
    ("asr-list-loss", f"refused_before_work(lambda: asr_trainer('lossl', {ASR_CONFIG % [('ctc_weight', 0.5)]}), 'lossl')",
     TypeError, r"^config\['loss'\] must be a dictionary of settings, got list$"),
    *[(f"asr-{key}-{kind}", f"refused_before_work(lambda: asr_trainer('{key}', {ASR_CONFIG % {key: value}}), '{key}')",
       TypeError, rf"^config\['loss'\]\['{key}'\] must be a number, got {kind}( '.*' \(.*\))?$")
      for key, value, kind in [("ctc_weight", "0.3", "str"), ("ctc_weight", None, "NoneType"),
                               ("label_smoothing", "0.1", "str"), ("label_smoothing", [0.1], "list")]],
    *accumulation_rows("asr", "asr_trainer()"),
    ("asr-recognize-text-config", "asr_trainer().recognize(Untouchable(), 'greedy', max_length=4)", TypeError,
     r"^recognition_config must be a dictionary of settings or None, got str$"),
    # A section is no number: nothing says a tensor of real numbers would do.
    ("asr-recognize-complex-tensor-config", "asr_trainer().recognize(Untouchable(), torch.tensor(1 + 0j), max_length=4)",
     TypeError, r"^recognition_config must be a dictionary of settings or None, got torch\.Tensor$"),
    # Each setting is checked where the chosen search reads it: compared values are real
    # numbers, values handed to the generator of the kind it takes; lm_weight only with a model.
    *[(f"asr-recognize-{key}-{kind.rsplit('.', 1)[-1]}" + ("-beam" if width > 1 else ""), f"""
        config = {{'num_batches': 1, 'beam_width': {width}, 'lm_model': FusionLM(), 'lm_weight': 0.5, '{key}': {value}}}
        asr_trainer().recognize(Untouchable(), config, max_length=4)""", TypeError,
       rf"^recognition_config\['{key}'\] must be {needs}, got {kind}( '.*'( \(.*\))?)?$")
      for key, value, width, needs, kind in [
          ("num_batches", "'2'", 1, "a real number or None", "str"),
          ("num_batches", "[2]", 1, "a real number or None", "list"),
          ("beam_width", "'4'", 1, "an integer", "str"), ("beam_width", "2.5", 1, "an integer", "float"),
          ("beam_width", "None", 1, "an integer", "NoneType"),
          ("temperature", "'1'", 1, "a real number", "str"), ("temperature", "None", 2, "a real number", "NoneType"),
          ("repeat_penalty", "None", 2, "a real number", "NoneType"),
          ("repeat_penalty", "'1.2'", 2, "a real number", "str"), ("lm_weight", "'0.3'", 1, "a real number", "str"),
          ("lm_weight", "None", 1, "a real number", "NoneType"),
          ("lm_model", "'lm.pth'", 1, r"a language model \(with eval, to and score methods\) or None", "str"),
          ("lm_model", "torch.nn.Linear(2, 2)", 1,
           r"a language model \(with eval, to and score methods\) or None", r"torch\.nn\.modules\.linear\.Linear")]],
    ("asr-recognize-float-max_length", "asr_trainer().recognize(Untouchable(), max_length=2.5)", TypeError,
     r"^max_length must be an integer or None, got float$"),
    ("asr-evaluate-text-max_length", "asr_trainer().evaluate(Untouchable(), max_length='5')", TypeError,
     r"^max_length must be an integer or None, got str$"),
)
def test_speechfit(worker, code, exc, pattern):
    check(worker(code), exc, pattern)


# --- corvane.trainers.textfit: construction, epoch and generation settings ---------------------------------
@cases(
    *[(f"lm-label_smoothing-{kind}", f"""
        refused_before_work(lambda: lm_trainer('ls', {{'training': {{'label_smoothing': {value}}}, 'data': {{}}}}), 'ls')""",
       TypeError, rf"^config\['training'\]\['label_smoothing'\] must be a number, got {kind}( '.*' \(.*\))?$")
      for value, kind in [("'0.1'", "str"), ("None", "NoneType")]],
    *accumulation_rows("lm", "lm_trainer()"),
    *[(f"lm-train-epochs-{kind}", f"""
        t = lm_trainer(); t.optimizer = optimizer(); t.scheduler = torch.optim.lr_scheduler.LambdaLR(t.optimizer, lambda s: 1.0)
        t.train(Untouchable(), Untouchable(), {value})""", TypeError, rf"^epochs must be an integer, got {kind}$")
      for value, kind in [("'2'", "str"), ("2.5", "float"), ("True", "bool"), ("float('inf')", "float")]],
    ("lm-generate-text-config", "lm_trainer().generate(Untouchable(), 'greedy')", TypeError,
     r"^generation_config must be a dictionary of settings or None, got str$"),
    ("lm-generate-complex-tensor-config", "lm_trainer().generate(Untouchable(), torch.tensor([1 + 0j]))", TypeError,
     r"^generation_config must be a dictionary of settings or None, got torch\.Tensor$"),
    # Each setting is checked where the strategy choice or the chosen strategy reads it:
    # compared values are real numbers, values handed to the generator of the kind it takes.
    *[(f"lm-generate-{key}-{kind}" + (f"-{name}" if name else ""),
       f"lm_trainer().generate(Untouchable(), {{{extra}'{key}': {value}}})", TypeError,
       rf"^generation_config\['{key}'\] must be {needs}, got {kind}( '.*'( \(.*\))?)?$")
      for key, value, extra, name, needs, kind in [
          ("num_samples", "'3'", "", "", "an integer", "str"), ("prompt_length", "2.5", "", "", "an integer", "float"),
          ("temperature", "'1'", "", "", "a real number", "str"),
          ("temperature", "None", "'top_k': 3, ", "sampling", "a real number", "NoneType"),
          ("repeat_penalty", "None", "", "", "a real number", "NoneType"),
          ("repeat_penalty", "'1.2'", "'beam_width': 3, ", "beam", "a real number", "str"),
          ("top_p", "'0.9'", "", "", "a real number", "str"),
          ("top_p", "None", "'top_k': 3, ", "sampling", "a real number", "NoneType"),
          ("top_k", "'5'", "", "", "an integer", "str"), ("top_k", "None", "", "", "an integer", "NoneType"),
          ("top_k", "2.5", "", "", "an integer", "float"),
          ("top_k", "0.5", "'top_p': 0.5, ", "sampling", "an integer", "float"),
          ("beam_width", "'4'", "", "", "an integer", "str"),
          ("beam_width", "None", "", "", "an integer", "NoneType"),
          ("beam_width", "2.5", "", "", "an integer", "float")]],
    *[(f"lm-generate-seed-{kind}", f"lm_trainer().generate(Untouchable(), {{'seed': {value}}})", TypeError,
       rf"^generation_config\['seed'\] must be None, an integer, a float, a str, bytes or a bytearray, got {kind}$")
      for value, kind in [("[1]", "list"), ("np.array([1.0, 2.0])", r"numpy\.ndarray"), ("1j", "complex")]],
    *[(f"lm-generate-{key}={value}", f"lm_trainer().generate(Untouchable(), {{'{key}': {value}}})", ValueError,
       rf"^generation_config\['{key}'\] must be at least {least}, got {value}$")
      for key, value, least in [("prompt_length", 0, 1), ("prompt_length", -2, 1), ("num_samples", -1, 0)]],
)
def test_textfit(worker, code, exc, pattern):
    check(worker(code), exc, pattern)


# --- corvane.trainers.speechfit: ProgressiveTrainer -------------------------------------------------------
@cases(
    ("progressive-stage-pairs", "asr_trainer('pg', cls='ProgressiveTrainer').configure_stage([('name', 's')])",
     TypeError, r"^stage_config must be a dictionary of settings, got list$"),
)
def test_progressive(worker, code, exc, pattern):
    check(worker(code), exc, pattern)


def test_a_hang_or_crash_fails_only_its_own_case(worker, monkeypatch):
    # The harness itself: a case that kills its worker is reported, and the next
    # case runs in a fresh one.
    reply = worker("os._exit(3)")
    assert reply == "crashed (exit status 3)"
    check(worker("ok = True"), None, "")
    monkeypatch.setattr(sys.modules[__name__], "TIMEOUT", 1)
    assert worker("import time; time.sleep(30)") == "timeout"
    monkeypatch.setattr(sys.modules[__name__], "TIMEOUT", 60)
    check(worker("ok = True"), None, "")
