import contextlib
import importlib.util
import inspect
import itertools
import math
from pathlib import Path

import pytest
import torch

from corvane.decoding import tokensearch
from corvane.decoding.tokensearch import SequenceGenerator

NEG_INF = float("-inf")
PAD, SOS, EOS = 0, 1, 2


def _load_reference():
    path = Path(__file__).resolve().parents[1] / "benchmarks" / "bench_tokensearch.py"
    loader_spec = importlib.util.spec_from_file_location("bench_tokensearch", path)
    module = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(module)
    return module.ReferenceGenerator


ReferenceGenerator = _load_reference()


class Tok:
    pad_id, sos_id, eos_id = PAD, SOS, EOS

    def __init__(self, num_classes=5):
        self.num_classes = num_classes


class NoPadTok:
    sos_id, eos_id, num_classes = SOS, EOS, 5


class NoEosTok:
    pad_id, sos_id, num_classes = PAD, SOS, 5


class Recorder:
    """Score function over a table of logits looked up by each row's last token."""

    def __init__(self, table):
        self.table = table
        self.calls = []
        self.returned = []

    def __call__(self, x):
        self.calls.append(x.clone())
        out = self.table[x[:, -1]].clone()
        self.returned.append(out)
        return out


def logp(*probs):
    """Logits whose log-softmax is log(probs) (unnormalised parts become -inf)."""
    return [math.log(p) if p > 0 else NEG_INF for p in probs]


def table_of(rows):
    return torch.tensor(rows, dtype=torch.float32)


def lsm(row, i):
    return torch.log_softmax(torch.tensor(row, dtype=torch.float32), -1)[i].item()


# ---------------------------------------------------------------------------
# Class and constructor
# ---------------------------------------------------------------------------


def test_constructor_stores_attributes_in_order():
    fn = Recorder(torch.zeros(5, 5))
    tok = Tok()
    gen = SequenceGenerator(fn, tok, 7, "cpu")
    assert list(vars(gen)) == ["score_fn", "tokenizer", "max_length", "device"]
    assert gen.score_fn is fn and gen.tokenizer is tok and gen.max_length == 7 and gen.device == "cpu"
    by_keyword = SequenceGenerator(score_fn=None, tokenizer=tok, max_length=3)
    assert by_keyword.score_fn is None


def test_device_default_is_fixed_at_load_and_introspectable():
    expected = "cuda" if torch.cuda.is_available() else "cpu"
    assert SequenceGenerator(None, Tok(), 3).device == expected
    params = inspect.signature(SequenceGenerator.__init__).parameters
    assert list(params) == ["self", "score_fn", "tokenizer", "max_length", "device"]
    assert params["device"].default == expected
    sig = inspect.signature(SequenceGenerator.generate_beam)
    assert sig.parameters["temperature"].default == 1.0


def test_plain_class_in_its_module():
    assert SequenceGenerator.__mro__ == (SequenceGenerator, object)
    assert SequenceGenerator.__module__ == "corvane.decoding.tokensearch"
    assert tokensearch.SequenceGenerator is SequenceGenerator


@pytest.mark.parametrize("kwargs", [{"max_length": 3.5}, {"max_length": "3"}, {"device": 0}])
def test_constructor_refuses_unbindable_arguments(kwargs):
    args = {"score_fn": None, "tokenizer": Tok(), "max_length": 3, **kwargs}
    with pytest.raises(TypeError):
        SequenceGenerator(**args)


def test_score_fn_assigned_later_is_used():
    gen = SequenceGenerator(None, Tok(), 2)
    gen.score_fn = Recorder(table_of([logp(0.1, 0.1, 0.1, 0.6, 0.1)] * 5))
    seqs, _ = gen.generate_greedy(torch.tensor([[SOS]]))
    assert seqs.tolist() == [[SOS, 3]]
    gen.score_fn = None
    with pytest.raises(TypeError):
        gen.generate_greedy(torch.tensor([[SOS]]))


# ---------------------------------------------------------------------------
# Input checks, shared and per strategy
# ---------------------------------------------------------------------------

STRATEGIES = {
    "greedy": lambda g, x, **kw: g.generate_greedy(x, **kw),
    "sample": lambda g, x, **kw: g.generate_sample(x, **kw),
    "beam": lambda g, x, **kw: g.generate_beam(x, kw.pop("beam_width", 2), **kw),
}


@pytest.mark.parametrize("strategy", STRATEGIES)
@pytest.mark.parametrize(
    "x, kwargs, error, message",
    [
        ([[1, 2]], {}, TypeError, "Input x must be a torch tensor"),
        ([[1, 2]], {"temperature": 0.0}, TypeError, "Input x must be a torch tensor"),
        (torch.tensor([1, 2]), {}, ValueError, "Input x must be 2-dimensional (batch_size, seq_len)"),
        (torch.ones(1, 1, 2, dtype=torch.long), {"beam_width": 0}, ValueError,
         "Input x must be 2-dimensional (batch_size, seq_len)"),
        (torch.ones(1, 5, dtype=torch.long), {}, ValueError, "max_length must be >= input sequence length"),
        (torch.ones(1, 5, dtype=torch.long), {"temperature": 0.0}, ValueError,
         "max_length must be >= input sequence length"),
        (torch.ones(1, 2, dtype=torch.long), {"temperature": 0.0}, ValueError, "temperature must be > 0"),
        (torch.ones(1, 2, dtype=torch.long), {"temperature": -1.0}, ValueError, "temperature must be > 0"),
        (torch.ones(1, 2, dtype=torch.long), {"temperature": float("nan")}, ValueError, "temperature must be > 0"),
    ],
)
def test_input_checks(strategy, x, kwargs, error, message):
    fn = Recorder(torch.zeros(5, 5))
    gen = SequenceGenerator(fn, Tok(), 4)
    if strategy != "beam":
        kwargs = {k: v for k, v in kwargs.items() if k != "beam_width"}
    with pytest.raises(error) as info:
        STRATEGIES[strategy](gen, x, **kwargs)
    assert str(info.value) == message
    assert fn.calls == []


@pytest.mark.parametrize(
    "x_width, beam_width, message",
    [
        (2, 0, "beam_width must be >= 1"),
        (5, 0, "beam_width must be >= 1"),  # the width test comes before the length test
        (5, 1, "max_length must be >= input sequence length"),
    ],
)
def test_beam_width_check_order(x_width, beam_width, message):
    gen = SequenceGenerator(Recorder(torch.zeros(5, 5)), Tok(), 4)
    with pytest.raises(ValueError) as info:
        gen.generate_beam(torch.ones(1, x_width, dtype=torch.long), beam_width)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"temperature": 0.0, "top_k": -1}, "temperature must be > 0"),
        ({"top_k": -1, "top_p": 0.0}, "top_k must be >= 0"),
        ({"top_p": 0.0}, "top_p must be > 0 and <= 1.0"),
        ({"top_p": 1.5}, "top_p must be > 0 and <= 1.0"),
        ({"top_p": float("nan")}, "top_p must be > 0 and <= 1.0"),
    ],
)
def test_sampling_checks_in_order(kwargs, message):
    fn = Recorder(torch.zeros(5, 5))
    gen = SequenceGenerator(fn, Tok(), 4)
    with pytest.raises(ValueError) as info:
        gen.generate_sample(torch.ones(1, 1, dtype=torch.long), **kwargs)
    assert str(info.value) == message
    assert fn.calls == []


@pytest.mark.parametrize("strategy", ["greedy", "sample"])
def test_bounds_of_sampling_arguments_are_accepted(strategy):
    gen = SequenceGenerator(Recorder(torch.zeros(5, 5)), Tok(), 2)
    kwargs = {"top_k": 0, "top_p": 1.0} if strategy == "sample" else {}
    seqs, _ = STRATEGIES[strategy](gen, torch.ones(1, 1, dtype=torch.long), **kwargs)
    assert seqs.shape == (1, 2)


# ---------------------------------------------------------------------------
# Greedy decoding
# ---------------------------------------------------------------------------


def test_greedy_picks_argmax_lowest_id_on_ties_and_scores_its_log_prob():
    row = [0.5, 3.0, 3.0, 1.0, -2.0]
    gen = SequenceGenerator(Recorder(table_of([row] * 5)), Tok(), 3)
    seqs, scores = gen.generate_greedy(torch.tensor([[SOS], [4]]))
    assert seqs.tolist() == [[SOS, 1, 1], [4, 1, 1]]
    assert scores.dtype == torch.get_default_dtype()
    assert scores.tolist() == pytest.approx([2 * lsm(row, 1)] * 2)


def test_greedy_finishing_row_gets_pad_and_keeps_its_score():
    # Row 0 goes 1 -> 3 -> eos; row 1 goes 4 -> 4 -> ... and never ends.
    table = table_of(
        [
            logp(0.1, 0.1, 0.1, 0.1, 0.6),  # after pad
            logp(0.05, 0.05, 0.1, 0.7, 0.1),  # after sos
            logp(0.1, 0.1, 0.1, 0.6, 0.1),  # after eos
            logp(0.1, 0.1, 0.5, 0.2, 0.1),  # after 3
            logp(0.1, 0.1, 0.1, 0.1, 0.6),  # after 4
        ]
    )
    fn = Recorder(table)
    gen = SequenceGenerator(fn, Tok(), 6)
    x = torch.tensor([[SOS], [4]])
    x_before = x.clone()
    seqs, scores = gen.generate_greedy(x)
    assert seqs.tolist() == [[SOS, 3, PAD, PAD, PAD, PAD], [4, 4, 4, 4, 4, 4]]
    assert scores.tolist() == pytest.approx([math.log(0.7) + math.log(0.5), 5 * math.log(0.6)], rel=1e-6)
    assert torch.equal(x, x_before)
    # Finished rows are still scored, with the pad they received.
    assert len(fn.calls) == 5 and fn.calls[-1][0].tolist() == [SOS, 3, PAD, PAD, PAD]


def test_greedy_stops_when_every_row_has_finished():
    table = table_of([logp(0.1, 0.1, 0.6, 0.1, 0.1)] * 5)
    fn = Recorder(table)
    seqs, scores = SequenceGenerator(fn, Tok(), 10).generate_greedy(torch.tensor([[SOS, 3], [SOS, 4]]))
    assert seqs.tolist() == [[SOS, 3, PAD], [SOS, 4, PAD]]
    assert len(fn.calls) == 1
    assert scores.tolist() == pytest.approx([math.log(0.6)] * 2, rel=1e-6)


def test_eos_in_prompt_does_not_finish_a_row():
    table = table_of([logp(0.1, 0.1, 0.1, 0.6, 0.1)] * 5)
    seqs, _ = SequenceGenerator(Recorder(table), Tok(), 3).generate_greedy(torch.tensor([[EOS]]))
    assert seqs.tolist() == [[EOS, 3, 3]]


@pytest.mark.parametrize("strategy", ["greedy", "sample"])
@pytest.mark.parametrize("x", [torch.ones(2, 3, dtype=torch.long), torch.ones(0, 1, dtype=torch.long)])
def test_no_step_returns_the_input_itself(strategy, x):
    fn = Recorder(torch.zeros(5, 5))
    seqs, scores = STRATEGIES[strategy](SequenceGenerator(fn, NoEosTok(), 3), x)
    assert seqs is x
    assert scores.tolist() == [0.0] * x.size(0)
    assert fn.calls == []


def test_tokenizer_without_pad_fills_zero_and_without_eos_fails_after_scoring():
    to_4 = logp(0.1, 0.1, 0.1, 0.1, 0.6)
    table = table_of([to_4, logp(0.1, 0.1, 0.6, 0.1, 0.1), [0.0] * 5, [0.0] * 5, to_4])
    seqs, _ = SequenceGenerator(Recorder(table), NoPadTok(), 4).generate_greedy(torch.tensor([[SOS], [0]]))
    assert seqs.tolist() == [[SOS, 0, 0, 0], [0, 4, 4, 4]]
    fn = Recorder(table)
    with pytest.raises(AttributeError):
        SequenceGenerator(fn, NoEosTok(), 4).generate_greedy(torch.tensor([[SOS]]))
    assert len(fn.calls) == 1


def test_greedy_penalty_then_temperature_changes_score_fn_logits_in_place():
    row = [1.0, 2.0, -1.0, 1.5, 0.5]
    fn = Recorder(table_of([row] * 5))
    seqs, scores = SequenceGenerator(fn, Tok(), 3).generate_greedy(
        torch.tensor([[1, 3]]), temperature=0.5, repeat_penalty=2.0
    )
    penalised = [1.0, 1.0, -1.0, 0.75, 0.5]  # ids 1 and 3 are in the row
    assert fn.returned[0].tolist() == [penalised]
    assert seqs.tolist() == [[1, 3, 0]]  # 1.0 ties 1.0: the lower id wins
    assert scores.item() == pytest.approx(lsm([v / 0.5 for v in penalised], 0), rel=1e-6)


def test_greedy_matches_plain_python_decoding():
    torch.manual_seed(3)
    V = 7
    table = torch.randn(V, V) * 2
    for temperature, penalty in [(1.0, 1.0), (0.7, 1.3), (1.5, 0.8)]:
        x = torch.randint(0, V, (6, 2))
        got = SequenceGenerator(Recorder(table), Tok(V), 9).generate_greedy(x, temperature, penalty)
        want = ReferenceGenerator(Recorder(table), Tok(V), 9).generate_greedy(x, temperature, penalty)
        assert torch.equal(got[0], want[0])
        assert torch.allclose(got[1], want[1])


@pytest.mark.parametrize("V", [1000, 1024, 997])
def test_greedy_ties_and_nan_on_a_wide_vocabulary(V):
    # Few distinct values spread over the whole row, so the first maximum can lie
    # anywhere; one row is all NaN and one has a NaN late in the row.
    torch.manual_seed(V)
    table = torch.randint(-4, 4, (V, V)).float()
    table[torch.rand(V, V) < 0.2] = NEG_INF
    table[1, [450, 700]] = 9.0  # tied maxima in different parts of the row
    table[3, V - 1] = 9.0
    table[5] = float("nan")
    table[6, V - 3] = float("nan")
    x = torch.tensor([[1], [3], [5], [6], [V - 1]])
    got = SequenceGenerator(Recorder(table), Tok(V), 5).generate_greedy(x)
    want = ReferenceGenerator(Recorder(table), Tok(V), 5).generate_greedy(x)
    assert got[0][:2, 1].tolist() == [450, V - 1]
    assert torch.equal(got[0], want[0])
    assert torch.equal(got[1].isnan(), want[1].isnan())
    assert torch.equal(got[1].nan_to_num(), want[1].nan_to_num())


# ---------------------------------------------------------------------------
# Repetition penalty
# ---------------------------------------------------------------------------


@pytest.fixture
def gen():
    return SequenceGenerator(None, Tok(), 8)


def test_penalty_example_row(gen):
    logits = torch.zeros(1, 8)
    logits[0, [5, 7, 2, 3]] = torch.tensor([4.0, -1.0, 0.0, 6.0])
    out = gen._apply_repeat_penalty(logits, torch.tensor([[5, 5, 7, 2]]), 2.0)
    assert out is logits
    assert logits[0, [5, 7, 2, 3]].tolist() == [2.0, -2.0, 0.0, 6.0]
    assert logits[0, [0, 1, 4, 6]].tolist() == [0.0] * 4


def test_penalty_below_one_encourages(gen):
    logits = torch.tensor([[2.0, -2.0, 3.0]])
    gen._apply_repeat_penalty(logits, torch.tensor([[0, 1]]), penalty=0.5)
    assert logits.tolist() == [[4.0, -1.0, 3.0]]


def test_penalty_one_returns_logits_untouched_without_looking_at_sequences(gen):
    logits = torch.randn(2, 4)
    before = logits.clone()
    assert gen._apply_repeat_penalty(logits, None, 1.0) is logits
    assert gen._apply_repeat_penalty(logits, "ignored") is logits
    assert torch.equal(logits, before)


def test_penalty_per_beam_history(gen):
    logits = torch.ones(1, 2, 10)
    out = gen._apply_repeat_penalty(logits, torch.tensor([[[4, 9], [4, 4]]]), 4.0)
    assert out is logits
    assert logits[0, 0].nonzero().flatten().tolist() == list(range(10))
    assert (logits[0, 0] == 0.25).nonzero().flatten().tolist() == [4, 9]
    assert (logits[0, 1] == 0.25).nonzero().flatten().tolist() == [4]


def test_penalty_leaves_rows_beyond_sequences_untouched(gen):
    logits = torch.ones(3, 4)
    gen._apply_repeat_penalty(logits, torch.tensor([[0], [1]]), 2.0)
    assert logits.tolist() == [[0.5, 1, 1, 1], [1, 0.5, 1, 1], [1, 1, 1, 1]]


@pytest.mark.parametrize("penalty", [0.0, -1.5, float("nan")])
def test_penalty_not_above_zero_is_refused(gen, penalty):
    logits = torch.randn(2, 4)
    before = logits.clone()
    with pytest.raises(ValueError, match="^repeat_penalty must be > 0$"):
        gen._apply_repeat_penalty(logits, torch.tensor([[0], [1]]), penalty)
    with pytest.raises(ValueError, match="^repeat_penalty must be > 0$"):
        gen._apply_repeat_penalty(logits, torch.zeros(0, 1, dtype=torch.long), penalty)
    assert torch.equal(logits, before)


@pytest.mark.parametrize("bad", [torch.tensor([[4]]), torch.tensor([[-1]])])
def test_penalty_refuses_ids_outside_the_vocabulary(gen, bad):
    with pytest.raises(IndexError):
        gen._apply_repeat_penalty(torch.randn(1, 4), bad, 2.0)


@pytest.mark.parametrize("shape", [(5, 12), (3, 4, 12)])
def test_penalty_matches_row_by_row_python(gen, shape):
    torch.manual_seed(0)
    logits = torch.randn(*shape) * 3
    logits[..., 0] = 0.0
    logits[..., 1] = NEG_INF
    sequences = torch.randint(0, 12, shape[:-1] + (9,))
    want = ReferenceGenerator(None, Tok(), 8)._apply_repeat_penalty(logits.clone(), sequences, 1.7)
    assert torch.equal(gen._apply_repeat_penalty(logits, sequences, 1.7), want)


# ---------------------------------------------------------------------------
# Logit filtering
# ---------------------------------------------------------------------------


def kept(filtered):
    return torch.isfinite(filtered).nonzero().flatten().tolist()


def test_temperature_only_makes_a_new_tensor(gen):
    logits = torch.tensor([[2.0, -4.0, 1.0]])
    before = logits.clone()
    out = gen._filter_logits(logits, 2.0)
    assert out is not logits and torch.equal(logits, before)
    assert out.tolist() == [[1.0, -2.0, 0.5]]
    assert gen._filter_logits(logits) is not logits


@pytest.mark.parametrize(
    "row, top_k, expected",
    [
        ([3.0, 2.0, 2.0, 1.0], 2, [3.0, 2.0, 2.0, NEG_INF]),  # ties at the k-th value stay
        ([3.0, 2.0, 2.0, 1.0], 9, [3.0, 2.0, 2.0, 1.0]),
        ([3.0, 2.0, 2.0, 1.0], 0, [3.0, 2.0, 2.0, 1.0]),
        ([3.0, 2.0, 2.0, 1.0], 1, [3.0, NEG_INF, NEG_INF, NEG_INF]),
    ],
)
def test_top_k(gen, row, top_k, expected):
    assert gen._filter_logits(torch.tensor([row]), top_k=top_k).tolist() == [expected]


@pytest.mark.parametrize("top_k", [0, 3])
@pytest.mark.parametrize(
    "probs, top_p, expected",
    [
        ([0.2, 0.5, 0.3], 0.7, [1, 2]),  # running sums 0.5, 0.8, 1.0
        ([0.2, 0.5, 0.3], 0.45, [1]),  # below the largest probability: only it stays
        ([0.2, 0.5, 0.3], 1.0, [0, 1, 2]),
    ],
)
def test_nucleus(gen, probs, top_p, top_k, expected):
    logits = torch.tensor([logp(*probs)], dtype=torch.float64)
    assert kept(gen._filter_logits(logits, top_k=top_k, top_p=top_p)[0]) == expected


def test_nucleus_running_sum_equal_to_top_p_does_not_exceed_it(gen):
    logits = torch.tensor([logp(0.2, 0.5, 0.3)], dtype=torch.float64)
    first = torch.exp(torch.log_softmax(logits, -1)).max().item()
    assert kept(gen._filter_logits(logits, top_p=first)[0]) == [1, 2]
    assert kept(gen._filter_logits(logits, top_p=math.nextafter(first, 0))[0]) == [1]


def test_nucleus_sees_top_k_survivors_renormalised(gen):
    # Survivors 0.45 and 0.35 renormalise to 0.5625 and 0.4375.
    logits = torch.tensor([logp(0.45, 0.35, 0.2)])
    assert kept(gen._filter_logits(logits, top_k=2, top_p=0.9)[0]) == [0, 1]
    assert kept(gen._filter_logits(logits, top_k=2, top_p=0.6)[0]) == [0, 1]
    assert kept(gen._filter_logits(logits, top_k=2, top_p=0.5)[0]) == [0]
    assert kept(gen._filter_logits(logits, top_k=0, top_p=0.5)[0]) == [0, 1]


@pytest.mark.parametrize("top_k", [0, 1, 2, 3, 5])
@pytest.mark.parametrize("top_p, count", [(0.3, 1), (0.5, 2), (0.65, 3), (0.8, 4), (0.9, 5)])
def test_nucleus_among_equal_probabilities_keeps_the_right_count(gen, top_k, top_p, count):
    # 0.4 then four ties of 0.15: running sums 0.4, 0.55, 0.7, 0.85, 1.0. With
    # top_k 2 or 3 the ties reach past the k-th place and all survive top-k.
    logits = torch.tensor([logp(0.15, 0.15, 0.4, 0.15, 0.15)], dtype=torch.float64)
    if top_k == 1:
        assert kept(gen._filter_logits(logits, top_k=1, top_p=top_p)[0]) == [2]
        return
    out = kept(gen._filter_logits(logits, top_k=top_k, top_p=top_p)[0])
    assert 2 in out and len(out) == count


@pytest.mark.parametrize("top_k", [0, 4, 20])
@pytest.mark.parametrize("top_p", [0.3, 0.8, 0.95, 1.0])
def test_filter_matches_sorting_python(gen, top_k, top_p):
    torch.manual_seed(top_k)
    logits = torch.randn(16, 40) * 2
    want = ReferenceGenerator(None, Tok(), 8)._filter_logits(logits.clone(), 0.8, top_k, top_p)
    assert torch.equal(gen._filter_logits(logits, 0.8, top_k, top_p), want)


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("top_k", [0, 1, 3, 17, 60])
@pytest.mark.parametrize("top_p", [0.05, 0.5, 0.9])
def test_filter_cuts_ties_like_sorting_python(gen, seed, top_k, top_p):
    # Few distinct values and removed entries: the nucleus boundary falls among
    # equal probabilities, where the sort's order decides which ones stay.
    torch.manual_seed(seed)
    logits = torch.randint(-3, 3, (8, 50)).float()
    logits[torch.rand(8, 50) < 0.3] = NEG_INF
    want = ReferenceGenerator(None, Tok(), 8)._filter_logits(logits.clone(), 1.0, top_k, top_p)
    assert torch.equal(gen._filter_logits(logits, 1.0, top_k, top_p), want)


# ---------------------------------------------------------------------------
# Sampled decoding
# ---------------------------------------------------------------------------


def test_sampling_is_reproducible_with_the_global_seed():
    torch.manual_seed(0)
    fn = Recorder(torch.randn(6, 6))
    gen = SequenceGenerator(fn, Tok(6), 12)
    x = torch.full((8, 1), SOS)
    torch.manual_seed(7)
    a = gen.generate_sample(x, temperature=1.3, top_k=4, top_p=0.9)
    torch.manual_seed(7)
    b = gen.generate_sample(x, temperature=1.3, top_k=4, top_p=0.9)
    assert torch.equal(a[0], b[0]) and torch.equal(a[1], b[1])
    c = gen.generate_sample(x, temperature=1.3, top_k=4, top_p=0.9)
    assert not torch.equal(a[0], c[0])


@pytest.mark.parametrize("kwargs", [{}, {"temperature": 0.7}, {"top_k": 4}, {"top_p": 0.8}])
def test_sampling_draws_what_plain_multinomial_draws_for_the_same_seed(kwargs):
    torch.manual_seed(3)
    table = torch.randn(9, 9)
    x = torch.full((16, 1), SOS)
    torch.manual_seed(21)
    ours = SequenceGenerator(Recorder(table), Tok(9), 10).generate_sample(x, **kwargs)
    torch.manual_seed(21)
    ref = ReferenceGenerator(Recorder(table), Tok(9), 10).generate_sample(x, **kwargs)
    assert torch.equal(ours[0], ref[0])
    assert torch.allclose(ours[1], ref[1])


def test_sampling_follows_the_filtered_distribution():
    probs = [0.1, 0.15, 0.0, 0.5, 0.25]  # eos has probability 0: one step per row
    fn = Recorder(table_of([logp(*probs)] * 5))
    gen = SequenceGenerator(fn, Tok(), 2)
    torch.manual_seed(11)
    seqs, scores = gen.generate_sample(torch.full((40000, 1), SOS), top_k=3)
    drawn = seqs[:, 1]
    counts = torch.bincount(drawn, minlength=5).double() / drawn.numel()
    # top_k 3 keeps 0.5, 0.25 and 0.15, renormalised over 0.9.
    assert counts.tolist() == pytest.approx([0.0, 0.15 / 0.9, 0.0, 0.5 / 0.9, 0.25 / 0.9], abs=0.01)
    expected = torch.log(torch.tensor([1.0, 0.15, 1.0, 0.5, 0.25]) / 0.9)[drawn]
    assert torch.allclose(scores, expected.float())


def test_sampling_top_k_one_draws_the_argmax():
    torch.manual_seed(5)
    table = torch.randn(7, 7)
    table[:, EOS] = -10
    seqs, _ = SequenceGenerator(Recorder(table), Tok(7), 8).generate_sample(torch.arange(7).view(7, 1), top_k=1)
    greedy, _ = SequenceGenerator(Recorder(table), Tok(7), 8).generate_greedy(torch.arange(7).view(7, 1))
    assert torch.equal(seqs, greedy)


def test_sampling_finishing_row_gets_pad():
    table = table_of([logp(0, 0, 0, 1, 0), logp(0, 0, 0, 1, 0), [0.0] * 5, logp(0, 0, 1, 0, 0), [0.0] * 5])
    seqs, scores = SequenceGenerator(Recorder(table), Tok(), 6).generate_sample(torch.tensor([[SOS], [SOS]]))
    assert seqs.tolist() == [[SOS, 3, PAD]] * 2
    assert scores.tolist() == [0.0, 0.0]


def test_sampling_refuses_an_invalid_distribution():
    fn = Recorder(torch.full((5, 5), float("nan")))
    with pytest.raises(RuntimeError):
        SequenceGenerator(fn, Tok(), 6).generate_sample(torch.tensor([[SOS]]))
    assert len(fn.calls) == 1


# ---------------------------------------------------------------------------
# Beam search
# ---------------------------------------------------------------------------


def test_beam_with_no_step():
    fn = Recorder(torch.zeros(5, 5))
    x = torch.tensor([[SOS, 3], [SOS, 4]])
    seqs, scores = SequenceGenerator(fn, Tok(), 2).generate_beam(x, 3)
    assert fn.calls == []
    assert seqs.shape == (2, 3, 2) and seqs.dtype == x.dtype
    assert seqs[:, 0].tolist() == x.tolist() and seqs[:, 1:].eq(0).all()
    assert scores.dtype == torch.float32
    assert scores.tolist() == [[0.0, NEG_INF, NEG_INF]] * 2


def beam_table():
    # ids: 0 pad, 1 sos, 2 eos, 3 and 4 ordinary tokens.
    return table_of(
        [
            [0.0] * 5,
            logp(0.0, 0.1, 0.5, 0.3, 0.1),  # after sos: eos best, then 3
            [0.0] * 5,
            logp(0.0, 0.0, 0.6, 0.4, 0.0),  # after 3
            logp(0.0, 0.0, 0.0, 0.0, 1.0),  # after 4
        ]
    )


def test_beam_finished_candidates_by_hand():
    fn = Recorder(beam_table())
    x = torch.tensor([[SOS]])
    seqs, scores = SequenceGenerator(fn, Tok(), 3).generate_beam(x, 2)
    # Step 1: [sos, eos] ends (0.5) and [sos, 3] lives (0.3). Step 2: the dead
    # beam offers nothing; [sos, 3, eos] ends (0.18), [sos, 3, 3] lives (0.12).
    # No length normalisation: the short ended candidate ranks first.
    assert seqs.tolist() == [[[SOS, EOS, PAD], [SOS, 3, EOS]]]
    assert scores[0].tolist() == pytest.approx([math.log(0.5), math.log(0.18)], rel=1e-6)
    assert [c.shape for c in fn.calls] == [(2, 1), (2, 2)]  # batch-major rows, dead beams included


def test_beam_width_one_by_hand():
    fn = Recorder(beam_table())
    x = torch.tensor([[SOS], [4]])
    seqs, scores = SequenceGenerator(fn, Tok(), 5).generate_beam(x, 1)
    assert seqs.shape == (2, 1, 5)
    assert seqs[:, 0].tolist() == [[SOS, EOS, PAD, PAD, PAD], [4, 4, 4, 4, 4]]
    assert scores[:, 0].tolist() == pytest.approx([math.log(0.5), 0.0], abs=1e-6)
    assert len(fn.calls) == 4  # item 1 keeps the batch searching


def test_beam_equal_scores_put_the_ended_candidate_first():
    table = table_of([[0.0] * 5, logp(0.0, 0.0, 0.4, 0.4, 0.2), [0.0] * 5, [0.0] * 5, [0.0] * 5])
    seqs, scores = SequenceGenerator(Recorder(table), Tok(), 2).generate_beam(torch.tensor([[SOS]]), 2)
    assert seqs.tolist() == [[[SOS, EOS], [SOS, 3]]]
    assert scores[0, 0].item() == scores[0, 1].item() == pytest.approx(math.log(0.4), rel=1e-6)


def test_beam_stops_once_every_item_has_its_candidates():
    table = table_of([[0.0] * 5, logp(0.0, 0.0, 0.9, 0.1, 0.0), [0.0] * 5, logp(0.0, 0.0, 1.0, 0.0, 0.0), [0.0] * 5])
    fn = Recorder(table)
    seqs, scores = SequenceGenerator(fn, Tok(), 8).generate_beam(torch.tensor([[SOS]]), 2)
    assert len(fn.calls) == 2
    assert seqs.tolist() == [[[SOS, EOS] + [PAD] * 6, [SOS, 3, EOS] + [PAD] * 5]]
    assert scores[0].tolist() == pytest.approx([math.log(0.9), math.log(0.1)], rel=1e-5)


def test_beam_penalty_changes_score_fn_logits_in_place():
    torch.manual_seed(0)
    fn = Recorder(torch.randn(5, 5).abs() + 0.5)
    SequenceGenerator(fn, Tok(), 3).generate_beam(torch.tensor([[3]]), 2, repeat_penalty=2.0)
    first = fn.returned[0]  # rows are beams of the prompt [3]: id 3 is halved
    assert torch.allclose(first[:, 3], fn.table[3, 3] / 2)
    fn = Recorder(torch.randn(5, 5))
    SequenceGenerator(fn, Tok(), 3).generate_beam(torch.tensor([[3]]), 2)
    assert torch.equal(fn.returned[0], fn.table[[3, 3]])


@pytest.mark.parametrize(
    "V, B, P, W, max_length, temperature, penalty",
    [
        (6, 3, 2, 3, 9, 1.0, 1.0),
        (6, 2, 1, 4, 8, 0.7, 1.4),
        (4, 2, 1, 6, 7, 1.0, 1.0),  # more beams than ids at the first step
        (9, 4, 3, 1, 10, 1.3, 0.9),
    ],
)
def test_beam_matches_plain_python_search(V, B, P, W, max_length, temperature, penalty):
    torch.manual_seed(V * 100 + W)
    table = torch.randn(V, V) * 2
    x = torch.randint(0, V, (B, P))
    got = SequenceGenerator(Recorder(table), Tok(V), max_length).generate_beam(x, W, temperature, penalty)
    want = ReferenceGenerator(Recorder(table), Tok(V), max_length).generate_beam(x, W, temperature, penalty)
    finite = torch.isfinite(want[1])
    assert torch.equal(torch.isfinite(got[1]), finite)
    assert torch.allclose(got[1][finite], want[1][finite])
    # Slots filled from -inf entries depend on the top-k order of equal totals.
    assert torch.equal(got[0][finite], want[0][finite])


def enumerate_candidates(prompt, table, eos, steps, temperature=1.0, penalty=1.0):
    """Every sequence the search could return: ended ones (first eos last) and full-length ones."""
    V = table.size(1)
    found = []

    def log_probs(seq):
        logits = table[seq[-1]].double().clone()
        if penalty != 1.0:
            for t in set(seq):
                logits[t] = logits[t] / penalty if logits[t] > 0 else logits[t] * penalty
        return torch.log_softmax(logits / temperature, -1)

    def walk(seq, score, left):
        if left == 0:
            found.append((seq, score))
            return
        lp = log_probs(seq)
        for t in range(V):
            if t == eos:
                found.append((seq + [t], score + lp[t].item()))
            else:
                walk(seq + [t], score + lp[t].item(), left - 1)

    walk(list(prompt), 0.0, steps)
    return sorted(found, key=lambda c: -c[1])


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("temperature, penalty", [(1.0, 1.0), (0.8, 1.5)])
def test_beam_search_is_exhaustive_when_wide_enough(seed, temperature, penalty):
    # Three ids, eos among them; after 4 steps there are 16 open and 15 ended
    # sequences, and never more than 24 totals compete in a step, so a width of
    # 24 keeps every hypothesis and must find the true best ones.
    torch.manual_seed(seed)
    V, eos, steps, W = 3, 2, 4, 24
    table = torch.randn(V, V) * 1.5
    tok = Tok(V)
    tok.eos_id = eos
    P = 2
    x = torch.tensor([[0, 1], [1, 0]])  # different prompts: rows of the two items cannot be mixed up
    gen = SequenceGenerator(Recorder(table), tok, P + steps)
    seqs, scores = gen.generate_beam(x, W, temperature=temperature, repeat_penalty=penalty)
    for b in range(2):
        expected = enumerate_candidates(x[b].tolist(), table, eos, steps, temperature, penalty)[:W]
        best_seq, best_score = expected[0]
        assert scores[b, 0].item() == pytest.approx(best_score, abs=1e-4)
        assert seqs[b, 0, : len(best_seq)].tolist() == best_seq
        assert seqs[b, 0, len(best_seq) :].eq(PAD).all()
        assert scores[b].tolist() == pytest.approx([s for _, s in expected], abs=1e-4)


def test_integer_logits_are_scaled_to_floating_point_at_temperature_one():
    fn = lambda x: (x[:, -1:] * 7 + torch.arange(5)) % 5  # int64 logits
    x = torch.tensor([[1], [3]])
    for run in (lambda g: g.generate_greedy(x), lambda g: g.generate_beam(x, 2)):
        got = run(SequenceGenerator(fn, Tok(), 4))
        want = run(ReferenceGenerator(fn, Tok(), 4))
        assert torch.equal(got[0], want[0]) and torch.allclose(got[1], want[1])


@pytest.mark.parametrize("mode", ["grad", "inference"])
def test_decoding_a_module_with_or_without_gradient_tracking(mode):
    torch.manual_seed(0)
    emb = torch.nn.Embedding(6, 6)
    gen = SequenceGenerator(lambda x: emb(x[:, -1]) * 3, Tok(6), 6)
    ref = ReferenceGenerator(gen.score_fn, Tok(6), 6)
    x = torch.tensor([[1], [3], [4]])
    with torch.inference_mode() if mode == "inference" else contextlib.nullcontext():
        for run in (
            lambda g: g.generate_greedy(x, temperature=0.9, repeat_penalty=1.2),
            lambda g: g.generate_beam(x, 3, temperature=0.9, repeat_penalty=1.2),
        ):
            got, want = run(gen), run(ref)
            assert torch.equal(got[0], want[0]) and torch.allclose(got[1], want[1])
            assert got[1].requires_grad == want[1].requires_grad == (mode == "grad")
            if mode == "grad":  # the scores carry the gradient of the logits, penalty included
                grads = []
                for scores in (got[1], want[1]):
                    emb.zero_grad()
                    scores[torch.isfinite(scores)].sum().backward()
                    grads.append(emb.weight.grad.clone())
                assert torch.allclose(grads[0], grads[1])
        seqs, scores = gen.generate_sample(x, temperature=0.9, top_k=3, top_p=0.9)
        assert seqs.shape[0] == 3 and torch.isfinite(scores).all()


# ---------------------------------------------------------------------------
# Post-processing
# ---------------------------------------------------------------------------


def test_post_process_one_dimension():
    seq = torch.tensor([5, 7, EOS, 9, EOS])
    out = SequenceGenerator.post_process_sequence(seq, Tok())
    assert out.tolist() == [5, 7, EOS]
    out[0] = 42
    assert seq[0].item() == 42  # a view, not a copy
    whole = torch.tensor([5, 7, 9])
    assert SequenceGenerator.post_process_sequence(whole, Tok()) is whole


def test_post_process_rows_share_storage():
    seq = torch.tensor([[5, EOS, 3, EOS], [4, 6, 8, 9], [EOS, 1, 1, 1]])
    gen = SequenceGenerator(None, Tok(), 4)
    rows = gen.post_process_sequence(seq, Tok())  # also callable on an instance
    assert isinstance(rows, list)
    assert [r.tolist() for r in rows] == [[5, EOS], [4, 6, 8, 9], [EOS]]
    rows[1][3] = 0
    assert seq[1, 3].item() == 0
    assert SequenceGenerator.post_process_sequence(torch.zeros(0, 3, dtype=torch.long), Tok()) == []


def test_post_process_keeps_greedy_pad_columns():
    seqs, _ = SequenceGenerator(Recorder(beam_table()), Tok(), 4).generate_greedy(torch.tensor([[SOS], [4]]))
    rows = SequenceGenerator.post_process_sequence(seqs, Tok())
    assert [r.tolist() for r in rows] == [[SOS, PAD, PAD, PAD], [4, 4, 4, 4]]


@pytest.mark.parametrize("seq", [torch.tensor(3), torch.zeros(2, 2, 2, dtype=torch.long)])
def test_post_process_refuses_other_ranks(seq):
    message = r"^seq must be 1-dimensional or 2-dimensional \(batch_size, seq_len\)$"
    with pytest.raises(ValueError, match=message):
        SequenceGenerator.post_process_sequence(seq, Tok())


def test_post_process_needs_eos():
    with pytest.raises(AttributeError):
        SequenceGenerator.post_process_sequence(torch.tensor([1, 2]), NoEosTok())
