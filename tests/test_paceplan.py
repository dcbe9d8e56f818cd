import math
import re

import matplotlib.pyplot as plt
import numpy as np
import pytest
import torch
import yaml
from torch import nn
from torch.optim import lr_scheduler as L
from torch.utils.data import DataLoader

from corvane.utils import create_scheduler
from corvane.utils import paceplan
from corvane.utils.paceplan import _epochs_to_steps, create_warmup_scheduler, plot_lr_schedule
from configlib import HeldDict, HeldList, held, interrupted_at_every_read
from textsettings import COUNT_HINTS, TEXT, TEXT_HINTS, carriers, held_number, with_text


def loader(batches):
    return DataLoader(list(range(batches)), batch_size=1)


def optimizer(n_groups=1, base=0.1, momentum=0.0, cls=torch.optim.SGD):
    groups = [{"params": [nn.Parameter(torch.ones(3))], "lr": base / 10**i} for i in range(n_groups)]
    return cls(groups, lr=base, momentum=momentum)


def lrs(opt):
    return [g["lr"] for g in opt.param_groups]


def run_trainer(opt, sched, epochs, batches, gas):
    """The trainers' stepping rule: one optimizer step per accumulation cycle,
    plus one after a trailing partial cycle. Returns the rate of every step and
    the rate left after the last one."""
    used = []
    for _ in range(epochs):
        for i in range(batches):
            if (i + 1) % gas == 0 or i + 1 == batches:
                used.append(opt.param_groups[0]["lr"])
                opt.step()
                sched.step()
    return used, opt.param_groups[0]["lr"]


# -- step counts -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "epochs, batches, gas, steps",
    [(2, 100, 3, 68), (3, 20, 1, 60), (1, 5, 2, 3), (2, 3, 4, 2), (0, 10, 1, 0), (4, 0, 1, 0)],
)
def test_epochs_to_steps_counts_the_steps_a_trainer_takes(epochs, batches, gas, steps):
    assert _epochs_to_steps(epochs, loader(batches), gas) == steps
    if batches:
        opt = optimizer()
        sched = L.LambdaLR(opt, lambda s: 1.0)
        assert len(run_trainer(opt, sched, epochs, batches, gas)[0]) == steps


def test_epochs_to_steps_takes_a_length_as_a_count():
    assert _epochs_to_steps(2.0, loader(4)) == 8 and type(_epochs_to_steps(np.float32(2), loader(4))) is int
    for epochs, got in [(2.5, "float"), (float("inf"), "float"), (True, "bool")]:
        with pytest.raises(TypeError, match=f"^epochs must be an integer, got {got}$"):
            _epochs_to_steps(epochs, loader(4))


# A length's steps are computed on the count it holds, never in the type that
# carried it: np.int8(100) epochs of 3 steps would wrap to 44, a float16 3002
# would round to 9008. Each length gives the steps the plain number gives.
CARRIED_LENGTHS = [("int8", 100), ("uint8", 100), ("float16", 3002.0), ("bfloat16", 1000.0)]


@pytest.mark.parametrize("setting, config, steps", [
    ("T_max", lambda n: {"name": "cosine", "cosine": {"T_max": n}}, lambda s: s.T_max),
    ("T_0", lambda n: {"name": "cosine_warm", "cosine_warm": {"T_0": n}}, lambda s: s.T_0),
    ("warmup-epochs", lambda n: {"name": "cosine", "cosine": {}, "warmup": {"enabled": True, "epochs": n}},
     lambda s: (s._milestones[0], s._schedulers[0].total_iters)),
    ("_epochs_to_steps", None, None),
])
@pytest.mark.parametrize("carrier", [pytest.param(carrier, id=name) for dtype, value in CARRIED_LENGTHS
                                     for name, carrier in carriers(value, dtype)])
def test_a_length_counts_steps_as_the_number_it_holds(capsys, setting, config, steps, carrier):
    plain = int(held_number(carrier))
    if config is None:
        got, expected = _epochs_to_steps(carrier, loader(3)), _epochs_to_steps(plain, loader(3))
    else:
        got = steps(create_scheduler(optimizer(), config(carrier), loader(3)))
        expected = steps(create_scheduler(optimizer(), config(plain), loader(3)))
    assert got == expected and plain * 3 in (expected if isinstance(expected, tuple) else (expected,))
    assert all(type(n) is int for n in (got if isinstance(got, tuple) else (got,)))


@pytest.mark.parametrize("gas", [0, -1, -10**19])  # the value given, also below 64 bits
def test_epochs_to_steps_refuses_bad_accumulation(gas):
    with pytest.raises(ValueError, match=f"gradient_accumulation_steps must be at least 1, got {gas}"):
        _epochs_to_steps(1, loader(4), gas)


# -- reports and the objects built ---------------------------------------------------------

HEAD = "\n📈 Configuring Learning Rate Scheduler:\n"


def check_plateau(s, opt):
    assert type(s) is L.ReduceLROnPlateau
    assert (s.mode, s.factor, s.patience, s.threshold, s.threshold_mode, s.cooldown) == (
        "min", 0.1, 10, 0.0001, "rel", 0)
    assert s.min_lrs == [1e-05] and s.eps == 1e-08


def check_cosine(s, opt):
    assert type(s) is L.CosineAnnealingLR
    assert (s.T_max, s.eta_min, s.last_epoch) == (300, 0.0001, 0)


def check_cosine_warmup(s, opt):
    assert type(s) is L.SequentialLR and s._milestones == [25]
    warm, base = s._schedulers
    assert type(warm) is L.LinearLR and type(base) is L.CosineAnnealingLR
    assert (warm.start_factor, warm.end_factor, warm.total_iters) == (0.1, 1.0, 25)
    assert base.T_max == 300
    assert lrs(opt) == pytest.approx([0.01])


def check_warm_restarts(s, opt):
    assert type(s) is L.CosineAnnealingWarmRestarts
    assert (s.T_0, s.T_mult, s.eta_min) == (200, 2, 0.0001)


def check_rounded_up(s, opt):
    assert s._milestones == [34] and s._schedulers[1].T_max == 68


REPORTS = {
    "reduce_lr_defaults": (
        {"name": "reduce_lr", "reduce_lr": {}, "warmup": {"enabled": False}}, 20, 1,
        HEAD + "├── Type: REDUCE_LR\n"
        "├── ReduceLROnPlateau Settings:\n"
        "│   ├── Mode: min\n"
        "│   ├── Factor: 0.1\n"
        "│   ├── Patience: 10 epochs\n"
        "│   ├── Threshold: 0.0001\n"
        "│   ├── Threshold Mode: rel\n"
        "│   ├── Cooldown: 0 epochs\n"
        "│   └── Min LR: 1e-05\n",
        check_plateau,
    ),
    "cosine_defaults": (
        {"name": "Cosine", "cosine": {}}, 20, 4,
        HEAD + "├── Type: COSINE\n"
        "├── Cosine Annealing Settings:\n"
        "│   ├── T_max: 60 epochs (300 steps)\n"
        "│   └── Min LR: 0.0001\n"
        "└── Warmup: Disabled\n",
        check_cosine,
    ),
    "cosine_warmup_defaults": (
        {"name": "COSINE", "cosine": {}, "warmup": {"enabled": True}}, 20, 4,
        HEAD + "├── Type: COSINE\n"
        "├── Cosine Annealing Settings:\n"
        "│   ├── T_max: 60 epochs (300 steps)\n"
        "│   └── Min LR: 0.0001\n"
        "├── Warmup Settings:\n"
        "│   ├── Duration: 5 epochs (25 steps)\n"
        "│   ├── Start Factor: 0.1\n"
        "│   └── End Factor: 1.0\n",
        check_cosine_warmup,
    ),
    "cosine_warm_defaults": (
        {"name": "cosine_warm", "cosine_warm": {}}, 20, 1,
        HEAD + "├── Type: COSINE_WARM\n"
        "├── Cosine Annealing Warm Restarts Settings:\n"
        "│   ├── T_0: 10 epochs (200 steps)\n"
        "│   ├── T_mult: 2\n"
        "│   └── Min LR: 0.0001\n"
        "└── Warmup: Disabled\n",
        check_warm_restarts,
    ),
    "partial_cycle_counts_as_a_step": (
        {"name": "cosine", "cosine": {"T_max": 2, "eta_min": 1e-06},
         "warmup": {"enabled": 1, "epochs": 1, "start_factor": 0.5, "end_factor": 1}}, 100, 3,
        HEAD + "├── Type: COSINE\n"
        "├── Cosine Annealing Settings:\n"
        "│   ├── T_max: 2 epochs (68 steps)\n"
        "│   └── Min LR: 1e-06\n"
        "├── Warmup Settings:\n"
        "│   ├── Duration: 1 epochs (34 steps)\n"
        "│   ├── Start Factor: 0.5\n"
        "│   └── End Factor: 1\n",
        check_rounded_up,
    ),
}


@pytest.mark.parametrize("key", REPORTS)
def test_reports_and_schedulers(capsys, key):
    config, batches, gas, expected, check = REPORTS[key]
    opt = optimizer()
    sched = create_scheduler(opt, config, loader(batches), gas)
    assert capsys.readouterr().out == expected
    assert sched.optimizer is opt
    check(sched, opt)


def test_create_warmup_scheduler_alone_counts_batches():
    opt = optimizer()
    base = L.CosineAnnealingLR(opt, T_max=10)
    seq = create_warmup_scheduler(opt, base, {"epochs": 2}, loader(7))
    warm = seq._schedulers[0]
    assert seq._schedulers[1] is base and seq._milestones == [14]
    assert (warm.start_factor, warm.end_factor, warm.total_iters) == (0.1, 1.0, 14)


# -- failures ----------------------------------------------------------------------------

def missing_section(kind):
    return repr(f"scheduler_config['{kind}'] is missing: the '{kind}' scheduler reads its settings from it "
                "(an empty section takes every default)")


PLATEAU_WARMUP = (
    "ReduceLROnPlateau scheduler cannot be combined with warmup. Please either disable warmup "
    "or use a different scheduler (cosine, cosine_warm)."
)
TWO_LINES = 2


@pytest.mark.parametrize(
    "config, batches, gas, exc, message, lines",
    [
        ({"cosine": {}}, 10, 1, KeyError,
         repr("scheduler_config['name'] is missing: give the scheduler kind: 'reduce_lr', 'cosine' or "
              "'cosine_warm'"), 0),
        ({"name": "cosine", "cosine": {}}, 10, 0, ValueError,
         "gradient_accumulation_steps must be at least 1, got 0", 0),
        ({"name": "reduce_lr", "reduce_lr": {}}, 10, -3, ValueError,
         "gradient_accumulation_steps must be at least 1, got -3", 0),
        ({"name": "reduce_lr", "reduce_lr": {}}, 0, 1, ValueError,
         "train_loader has no batches, so no schedule length can be derived from it", 0),
        ({"name": "reduce_lr", "warmup": {"enabled": True}}, 10, 1, ValueError, PLATEAU_WARMUP, TWO_LINES),
        ({"name": "reduce_lr", "reduce_lr": {"factor": "0.5"}, "warmup": {"enabled": True}}, 10, 1, ValueError,
         PLATEAU_WARMUP, TWO_LINES),
        ({"name": "Step", "warmup": {"enabled": True, "epochs": "5"}, "cosine": {"T_max": "60"}}, 10, 1, ValueError,
         "Unsupported scheduler: step. Supported: ['reduce_lr', 'cosine', 'cosine_warm']", TWO_LINES),
        ({"name": "Step", "warmup": None}, 10, 1, ValueError,
         "Unsupported scheduler: step. Supported: ['reduce_lr', 'cosine', 'cosine_warm']", TWO_LINES),
        ({"name": "cosine_warm"}, 10, 1, KeyError, missing_section("cosine_warm"), 0),
        ({"name": "Cosine", "warmup": {"enabled": True}}, 10, 1, KeyError, missing_section("cosine"), 0),
        ({"name": "reduce_lr", "warmup": {"enabled": False}}, 10, 1, KeyError, missing_section("reduce_lr"), 0),
        ({"name": "reduce_lr", "reduce_lr": {}, "warmup": None}, 10, 1, TypeError,
         "scheduler_config['warmup'] must be a dictionary of settings, got NoneType", 0),
        ({"name": "cosine", "cosine": {}, "warmup": None}, 10, 1, TypeError,
         "scheduler_config['warmup'] must be a dictionary of settings, got NoneType", 0),
        # A length beyond 64 bits passes every lower bound; torch fails on it after the report.
        ({"name": "cosine_warm", "cosine_warm": {"T_0": 10**400}}, 10, 1, ValueError,
         f"scheduler_config['cosine_warm']['T_0'] must be at most 922337203685477580, got {10**400} "
         f"(that is {10**401} steps at 10 per epoch, beyond what a 64-bit integer holds)", 0),
        ({"name": "cosine", "cosine": {"T_max": 10**23}}, 10, 1, ValueError,
         "scheduler_config['cosine']['T_max'] must be at most 922337203685477580, got 100000000000000000000000 "
         "(that is 1000000000000000000000000 steps at 10 per epoch, beyond what a 64-bit integer holds)", 0),
        # A negative length beyond the step limit breaks the key's own range first.
        *[(config, batches, 1, ValueError, f"scheduler_config{key} must be {needs}, got -10000000000000000000", 0)
          for config, key, needs in [
              ({"name": "cosine", "cosine": {"T_max": -10**19}}, "['cosine']['T_max']", "greater than 0"),
              ({"name": "cosine_warm", "cosine_warm": {"T_0": -10**19}}, "['cosine_warm']['T_0']", "at least 1"),
              ({"name": "cosine", "cosine": {}, "warmup": {"enabled": True, "epochs": -10**19}},
               "['warmup']['epochs']", "at least 0")]
          for batches in [4, 10]],
        ({"name": "reduce_lr", "reduce_lr": {"patience": 2**64}}, 10, 1, ValueError,
         "scheduler_config['reduce_lr']['patience'] must be at most 9223372036854775807, got 18446744073709551616", 0),
        ({"name": "cosine", "cosine": {"T_max": 2}, "warmup": {"enabled": True, "epochs": 1e30}}, 10, 1, ValueError,
         f"scheduler_config['warmup']['epochs'] must be at most 922337203685477580, got 1e+30 "
         f"(that is {int(1e30) * 10} steps at 10 per epoch, beyond what a 64-bit integer holds)", 0),
    ],
)
def test_create_scheduler_refusals(capsys, config, batches, gas, exc, message, lines):
    with pytest.raises(exc) as err:
        create_scheduler(optimizer(), config, loader(batches), gas)
    if message is not None:
        assert str(err.value) == message
    out = capsys.readouterr().out
    assert len(out.splitlines()) == (lines + 1 if lines else 0)  # + the empty line


# The 64-bit limit is judged on the count a value holds: compared in its own
# type, np.float64(2.0**63) would round the limit 2**63 - 1 up to itself and
# pass, where the Python float 2.0**63 is refused.
@pytest.mark.parametrize("carrier", [np.float64(2.0**63), np.float32(2.0**63),
                                     torch.tensor(2.0**63, dtype=torch.float64), torch.tensor([2.0**63])],
                         ids=["np.float64", "np.float32", "tensor-0d-float64", "tensor-1-float32"])
@pytest.mark.parametrize("setting, call", [
    ("scheduler_config['reduce_lr']['patience']",
     lambda v: create_scheduler(optimizer(), {"name": "reduce_lr", "reduce_lr": {"patience": v}}, loader(1))),
    ("scheduler_config['cosine']['T_max']",
     lambda v: create_scheduler(optimizer(), {"name": "cosine", "cosine": {"T_max": v}}, loader(1))),
    ("gradient_accumulation_steps", lambda v: _epochs_to_steps(1, loader(1), v)),
    ("epochs", lambda v: _epochs_to_steps(v, loader(1))),
], ids=["patience", "T_max", "gas", "epochs"])
def test_the_64_bit_limit_is_judged_on_the_count_a_value_holds(capsys, setting, call, carrier):
    for value in (2.0**63, carrier):
        with pytest.raises(ValueError) as err:
            call(value)
        assert str(err.value) == f"{setting} must be at most 9223372036854775807, got {str(value)}"
    assert capsys.readouterr().out == ""


class Interrupting(HeldDict):
    """A section whose lookups are cut short by Ctrl-C."""

    def __contains__(self, key):
        raise KeyboardInterrupt

    def __getitem__(self, key):
        raise KeyboardInterrupt


# torch gets a length in epochs as steps: one whose steps no 64-bit integer
# holds is refused by its key before the report, as a length beyond 64 bits is.
@pytest.mark.parametrize("config, setting, length", [
    ({"name": "cosine", "cosine": {"T_max": 2**63 - 1}}, "scheduler_config['cosine']['T_max']", 2**63 - 1),
    ({"name": "cosine_warm", "cosine_warm": {"T_0": 2**62}}, "scheduler_config['cosine_warm']['T_0']", 2**62),
    ({"name": "cosine", "cosine": {}, "warmup": {"enabled": True, "epochs": np.int64(2**61)}},
     "scheduler_config['warmup']['epochs']", 2**61),
], ids=["T_max", "T_0", "warmup-epochs"])
def test_a_length_whose_steps_no_64_bit_integer_holds_is_refused_by_key(capsys, config, setting, length):
    with pytest.raises(ValueError) as err:
        create_scheduler(optimizer(), config, loader(10))
    assert str(err.value) == (f"{setting} must be at most 922337203685477580, got {length} (that is {length * 10} "
                              "steps at 10 per epoch, beyond what a 64-bit integer holds)")
    assert capsys.readouterr().out == ""
    # The longest length whose steps fit is taken.
    longest = create_scheduler(optimizer(), {"name": "cosine", "cosine": {"T_max": 922337203685477580}}, loader(10))
    assert longest.T_max == 9223372036854775800


# The limit counts the optimizer steps a trainer takes: with 4 batches and an
# accumulation of 4 an epoch is one step, so a length of 2**62 epochs is 2**62
# steps; one step a batch makes it four times that, beyond 64 bits.
@pytest.mark.parametrize("config, setting, steps", [
    ({"name": "cosine", "cosine": {"T_max": 2**62}}, "scheduler_config['cosine']['T_max']", lambda s: s.T_max),
    ({"name": "cosine_warm", "cosine_warm": {"T_0": 2**62}}, "scheduler_config['cosine_warm']['T_0']",
     lambda s: s.T_0),
    ({"name": "cosine", "cosine": {}, "warmup": {"enabled": True, "epochs": 2**62}},
     "scheduler_config['warmup']['epochs']", lambda s: s._milestones[0]),
], ids=["T_max", "T_0", "warmup-epochs"])
def test_the_step_limit_counts_steps_with_gradient_accumulation(capsys, config, setting, steps):
    assert steps(create_scheduler(optimizer(), config, loader(4), 4)) == 2**62
    capsys.readouterr()
    with pytest.raises(ValueError) as err:
        create_scheduler(optimizer(), config, loader(4), 1)
    assert str(err.value) == (f"{setting} must be at most 2305843009213693951, got {2**62} (that is {2**64} steps "
                              "at 4 per epoch, beyond what a 64-bit integer holds)")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("config, key", [
    ({"cosine": {}}, "scheduler_config['name']"),
    ({"name": "COSINE_WARM", "cosine": {}}, "scheduler_config['cosine_warm']"),
    ({"name": "reduce_lr", "cosine": {}}, "scheduler_config['reduce_lr']"),
])
def test_missing_keys_are_named_in_full_as_a_library_holds_them(capsys, config, key):
    with pytest.raises(KeyError) as err:
        create_scheduler(optimizer(), held(config), loader(10), 1)
    assert err.value.args[0].startswith(key + " is missing: ")
    assert capsys.readouterr().out == ""


# A Ctrl-C at any read of a setting, also while a list of minimum rates is
# matched to the groups and while torch is handed its plain numbers, reaches the
# caller as itself.
@pytest.mark.parametrize("config", [
    {"name": "reduce_lr", "reduce_lr": {"factor": 0.5, "min_lr": [0.0, 1e-6], "eps": 1e-8}},
    {"name": "cosine", "cosine": {"T_max": 2.0, "eta_min": 1e-6},
     "warmup": {"enabled": True, "epochs": 1.0, "start_factor": 0.5, "end_factor": 1.0}},
], ids=["reduce_lr", "cosine-warmup"])
def test_ctrl_c_at_every_read_of_a_setting_reaches_the_caller(capsys, config):
    assert interrupted_at_every_read(lambda c: create_scheduler(optimizer(2), c, loader(10), 1), config) > 5


@pytest.mark.parametrize("section", ["scheduler_config", "cosine"])
def test_ctrl_c_in_a_lookup_is_not_taken_for_a_missing_key(capsys, section):
    config = {"name": "cosine", "cosine": {}}
    if section == "cosine":
        config["cosine"] = Interrupting()
    else:
        config = Interrupting(config)
    with pytest.raises(KeyboardInterrupt):
        create_scheduler(optimizer(), config, loader(10), 1)
    assert capsys.readouterr().out == ""


def test_loader_without_length_is_a_type_error(capsys):
    with pytest.raises(TypeError):
        create_scheduler(optimizer(), {"name": "cosine", "cosine": {}}, iter(range(3)))
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("batches, gas, message", [
    (0, 1, "^train_loader has no batches, so no schedule length can be derived from it$"),
    (5, 0, "^gradient_accumulation_steps must be at least 1, got 0$"),
])
def test_create_warmup_scheduler_refuses_zero_length(batches, gas, message):
    opt = optimizer()
    with pytest.raises(ValueError, match=message):
        create_warmup_scheduler(opt, L.CosineAnnealingLR(opt, T_max=4), {}, loader(batches), gas)


# YAML 1.1 reads 3e-3 (no dot) as text. Each row: the section with one text
# value (TEXT) and that setting's name as the caller wrote it.
ON = {"enabled": True}
TEXT_SETTINGS = [
    ({"name": "reduce_lr", "reduce_lr": {key: TEXT}}, f"scheduler_config['reduce_lr']['{key}']")
    for key in ["factor", "patience", "threshold", "cooldown", "min_lr", "eps"]
] + [
    ({"name": "reduce_lr", "reduce_lr": {"min_lr": [TEXT]}}, "scheduler_config['reduce_lr']['min_lr'][0]"),
] + [
    ({"name": "cosine", "cosine": {key: TEXT}}, f"scheduler_config['cosine']['{key}']")
    for key in ["T_max", "eta_min", "last_epoch"]
] + [
    ({"name": "cosine_warm", "cosine_warm": {key: TEXT}}, f"scheduler_config['cosine_warm']['{key}']")
    for key in ["T_0", "T_mult", "eta_min", "last_epoch"]
] + [
    ({"name": "cosine", "cosine": {}, "warmup": dict(ON, **{key: TEXT})}, f"scheduler_config['warmup']['{key}']")
    for key in ["epochs", "start_factor", "end_factor"]
]


# The counts among them: lengths in epochs, patience, cooldown, restart factor, last_epoch.
COUNT_KEYS = ("['patience']", "['cooldown']", "['T_max']", "['T_0']", "['T_mult']", "['last_epoch']", "['epochs']")


@pytest.mark.parametrize("text", ["3e-3", b"3e-3"], ids=["str", "bytes"])
@pytest.mark.parametrize("config, setting", TEXT_SETTINGS, ids=[row[1] for row in TEXT_SETTINGS])
def test_text_in_a_numeric_setting_is_refused_before_the_report(capsys, config, setting, text):
    with pytest.raises(TypeError) as err:
        create_scheduler(optimizer(), with_text(config, text), loader(4))
    message = str(err.value)
    if setting.endswith(COUNT_KEYS):  # 0.003 is no count: no spelling of it is suggested
        assert message == f"{setting} must be an integer, got {type(text).__name__} {text!r} (this key takes a whole number)"
    else:
        assert message.startswith(f"{setting} must be a number, got {type(text).__name__} {text!r}")
        assert "YAML" in message and "3.0e-3" in message
    assert capsys.readouterr().out == ""


# Keys that take any finite number of at least 0, as the rates of the table.
UNBOUNDED_ABOVE = [row for row in TEXT_SETTINGS if row[1].endswith(("['reduce_lr']['threshold']", "['cosine']['eta_min']"))]


@pytest.mark.parametrize("text, hint", TEXT_HINTS, ids=[repr(row[0])[:20] for row in TEXT_HINTS])
@pytest.mark.parametrize("config, setting", UNBOUNDED_ABOVE, ids=["threshold", "eta_min"])
def test_text_refusals_give_the_hint_that_fits_the_text(capsys, config, setting, text, hint):
    with pytest.raises(TypeError) as err:
        create_scheduler(optimizer(), with_text(config, text), loader(4))
    assert str(err.value) == f"{setting} must be a number, got {type(text).__name__} {text!r}{hint}"
    assert capsys.readouterr().out == ""


# A key with a range suggests no spelling of a number outside it.
@pytest.mark.parametrize("config, setting, text, hint", [
    (TEXT_SETTINGS[0][0], TEXT_SETTINGS[0][1], "5", " (this key takes at least 0 and less than 1)"),
    (TEXT_SETTINGS[0][0], TEXT_SETTINGS[0][1], "0.5", " (write 0.5 without quotes)"),
    (TEXT_SETTINGS[-1][0], TEXT_SETTINGS[-1][1], "1e3", " (this key takes between 0 and 1)"),
    (TEXT_SETTINGS[-2][0], TEXT_SETTINGS[-2][1], "0", " (this key takes greater than 0 and at most 1)"),
], ids=["factor-5", "factor-0.5", "end_factor-1e3", "start_factor-0"])
def test_a_hint_names_no_number_outside_the_keys_range(capsys, config, setting, text, hint):
    with pytest.raises(TypeError) as err:
        create_scheduler(optimizer(), with_text(config, text), loader(4))
    assert str(err.value) == f"{setting} must be a number, got str {text!r}{hint}"
    assert capsys.readouterr().out == ""


# Whatever a hint tells the user to write, loaded as YAML and given back, is taken.
@pytest.mark.parametrize("text", ["5", "-.5", "0", "-0", "2.0", "1e3", "1e-3", "0.5", " 7 ", "-1", "1.5E+3", "10e-1",
                                  "1e19", "9223372036854775807", "9223372036854775808"])
@pytest.mark.parametrize("config, setting", TEXT_SETTINGS, ids=[row[1] for row in TEXT_SETTINGS])
def test_the_spelling_a_hint_suggests_is_taken(capsys, config, setting, text):
    with pytest.raises(TypeError) as err:
        create_scheduler(optimizer(), with_text(config, text), loader(4))
    suggested = re.search(r"write (\S+?)(?: without quotes|\)|,)", str(err.value))
    if suggested:
        opt = optimizer()
        if setting.endswith("['last_epoch']"):  # resuming needs the saved state
            for g in opt.param_groups:
                g["initial_lr"] = g["lr"]
        create_scheduler(opt, with_text(config, yaml.safe_load(suggested[1])), loader(4))


# A count's hint suggests only a whole number.
@pytest.mark.parametrize("text, hint", COUNT_HINTS, ids=[repr(row[0]) for row in COUNT_HINTS])
@pytest.mark.parametrize("config, setting", [row for row in TEXT_SETTINGS if row[1].endswith(("['T_max']", "['epochs']"))],
                         ids=["T_max", "warmup-epochs"])
def test_count_refusals_give_a_hint_that_fits_a_count(capsys, config, setting, text, hint):
    with pytest.raises(TypeError) as err:
        create_scheduler(optimizer(), with_text(config, text), loader(4))
    assert str(err.value) == f"{setting} must be an integer, got str {text!r}{hint}"
    assert capsys.readouterr().out == ""


# The longest count a key takes is suggested as it is, and the next one is not.
@pytest.mark.parametrize("key", ["patience", "cooldown"])
@pytest.mark.parametrize("text, hint", [("9223372036854775807", " (write 9223372036854775807 without quotes)"),
                                        ("9223372036854775808", " (this key takes at most 9223372036854775807)")])
def test_a_count_hint_reaches_the_end_of_64_bits(capsys, key, text, hint):
    with pytest.raises(TypeError) as err:
        create_scheduler(optimizer(), {"name": "reduce_lr", "reduce_lr": {key: text}}, loader(4))
    assert str(err.value) == f"scheduler_config['reduce_lr']['{key}'] must be an integer, got str {text!r}{hint}"
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("key, needs", [("epochs", "an integer"), ("start_factor", "a number"), ("end_factor", "a number")])
def test_create_warmup_scheduler_refuses_text(key, needs):
    opt = optimizer()
    with pytest.raises(TypeError, match=rf"^warmup_config\['{key}'\] must be {needs}, got str '1e-1' \(YAML reads 1e-1 as "
                                        r"text: write 1.0e-1, with a dot and a signed exponent\)$" if key != "epochs"
                       else r"^warmup_config\['epochs'\] must be an integer, got str '1e-1' \(this key takes a whole number\)$"):
        create_warmup_scheduler(opt, L.CosineAnnealingLR(opt, T_max=4), {key: "1e-1"}, loader(4))


@pytest.mark.parametrize("config", [
    {"name": "reduce_lr", "reduce_lr": {"factor": np.float32(0.5), "patience": np.int64(2), "min_lr": [np.float64(0)],
                                        "eps": 0}},
    {"name": "cosine", "cosine": {"T_max": np.int64(2), "eta_min": np.float32(1e-4)},
     "warmup": dict(ON, epochs=np.int64(1), start_factor=np.float64(0.5), end_factor=1)},
    {"name": "cosine_warm", "cosine_warm": {"T_0": 2, "eta_min": 0}},
    # Settings that are not read may hold anything.
    {"name": "cosine", "cosine": {}, "reduce_lr": {"factor": "0.5"}, "warmup": {"epochs": "2"}},
], ids=["reduce_lr", "cosine-warmup", "cosine_warm", "unread"])
def test_numbers_of_every_kind_still_build(capsys, config):
    create_scheduler(optimizer(), config, loader(4))
    assert "Min LR" in capsys.readouterr().out


# Each setting the chosen kind reads, one wrong value a row: the error names the
# full key and comes before any report line. Rows: the section, the error type
# and the start of its text.
SC = "scheduler_config"
WARM = {"name": "cosine", "cosine": {}, "warmup": dict(ON)}
REFUSED = [
    # Minimum rates below zero drive the rate below zero.
    ({"name": "cosine", "cosine": {"eta_min": -1e-4}}, ValueError,
     f"{SC}['cosine']['eta_min'] must be at least 0, got -0.0001"),
    ({"name": "cosine_warm", "cosine_warm": {"eta_min": -1}}, ValueError,
     f"{SC}['cosine_warm']['eta_min'] must be at least 0, got -1"),
    # Text that reads as false would count as true.
    ({"name": "cosine", "cosine": {}, "warmup": {"enabled": "false"}}, TypeError,
     f"{SC}['warmup']['enabled'] must be true or false, got str 'false', which would count as true"),
    ({"name": "reduce_lr", "reduce_lr": {}, "warmup": {"enabled": "FALSE"}}, TypeError,
     f"{SC}['warmup']['enabled'] must be true or false, got str 'FALSE'"),
    # Values torch keeps until a step fails on them.
    *[({"name": "reduce_lr", "reduce_lr": {key: None}}, TypeError,
       f"{SC}['reduce_lr']['{key}'] must be {needs}, got NoneType")
      for key, needs in [("eps", "a number"), ("cooldown", "an integer"), ("patience", "an integer"),
                         ("threshold", "a number")]],
    ({"name": "reduce_lr", "reduce_lr": {"min_lr": None}}, TypeError,
     f"{SC}['reduce_lr']['min_lr'] must be a number or a list of numbers, got NoneType"),
    ({"name": "reduce_lr", "reduce_lr": {"min_lr": [None]}}, TypeError,
     f"{SC}['reduce_lr']['min_lr'][0] must be a number, got NoneType"),
    ({"name": "cosine", "cosine": {"eta_min": None}}, TypeError, f"{SC}['cosine']['eta_min'] must be a number, got NoneType"),
    ({"name": "cosine", "cosine": {"T_max": 0}}, ValueError, f"{SC}['cosine']['T_max'] must be greater than 0, got 0"),
    ({"name": "cosine", "cosine": {"T_max": [2]}}, TypeError, f"{SC}['cosine']['T_max'] must be an integer, got list"),
    ({"name": "cosine", "cosine": {"T_max": -5}}, ValueError, f"{SC}['cosine']['T_max'] must be greater than 0, got -5"),
    # Wrong kinds that failed with a message not naming the setting.
    ({"name": None}, TypeError, f"{SC}['name'] must be a string, got NoneType"),
    ({"name": 3}, TypeError, f"{SC}['name'] must be a string, got int"),
    ({"name": ["cosine"]}, TypeError, f"{SC}['name'] must be a string, got list"),
    ({"name": "cosine", "cosine": None}, TypeError, f"{SC}['cosine'] must be a dictionary of settings, got NoneType"),
    ({"name": "cosine_warm", "cosine_warm": "T_0: 10"}, TypeError,
     f"{SC}['cosine_warm'] must be a dictionary of settings, got str"),
    ({"name": "reduce_lr", "reduce_lr": []}, TypeError, f"{SC}['reduce_lr'] must be a dictionary of settings, got list"),
    ({"name": "cosine", "cosine": {}, "warmup": "on"}, TypeError,
     f"{SC}['warmup'] must be a dictionary of settings, got str"),
    ({"name": "reduce_lr", "reduce_lr": {}, "warmup": [True]}, TypeError,
     f"{SC}['warmup'] must be a dictionary of settings, got list"),
    ({"name": "cosine_warm", "cosine_warm": {"T_0": None}}, TypeError,
     f"{SC}['cosine_warm']['T_0'] must be an integer, got NoneType"),
    ({"name": "cosine_warm", "cosine_warm": {"T_mult": None}}, TypeError,
     f"{SC}['cosine_warm']['T_mult'] must be an integer, got NoneType"),
    ({**WARM, "warmup": dict(ON, start_factor=None)}, TypeError,
     f"{SC}['warmup']['start_factor'] must be a number, got NoneType"),
    ({**WARM, "warmup": dict(ON, end_factor=None)}, TypeError,
     f"{SC}['warmup']['end_factor'] must be a number, got NoneType"),
    ({"name": "reduce_lr", "reduce_lr": {"factor": None}}, TypeError,
     f"{SC}['reduce_lr']['factor'] must be a number, got NoneType"),
    ({"name": "reduce_lr", "reduce_lr": {"mode": None}}, TypeError,
     f"{SC}['reduce_lr']['mode'] must be a string, got NoneType"),
    ({"name": "reduce_lr", "reduce_lr": {"threshold_mode": None}}, TypeError,
     f"{SC}['reduce_lr']['threshold_mode'] must be a string, got NoneType"),
    ({"name": "cosine", "cosine": {"last_epoch": None}}, TypeError,
     f"{SC}['cosine']['last_epoch'] must be an integer, got NoneType"),
    ({"name": "cosine", "cosine": {"last_epoch": -2}}, ValueError,
     f"{SC}['cosine']['last_epoch'] must be at least -1, got -2"),
    ({"name": "cosine_warm", "cosine_warm": {"last_epoch": 1.5}}, TypeError,
     f"{SC}['cosine_warm']['last_epoch'] must be an integer, got float"),
    ({"name": "cosine", "cosine": {"last_epoch": 3}}, ValueError,
     f"{SC}['cosine']['last_epoch'] is 3, which resumes a schedule, but the optimizer's param_groups[0] has no "
     "'initial_lr'"),
    ({"name": "cosine", "cosine": {"last_epoch": 0}}, ValueError,
     f"{SC}['cosine']['last_epoch'] is 0, which resumes a schedule, but the optimizer's param_groups[0] has no "
     "'initial_lr'"),
    ({"name": "cosine_warm", "cosine_warm": {"last_epoch": 2}}, ValueError,
     f"{SC}['cosine_warm']['last_epoch'] is 2, which resumes a schedule, but the optimizer's param_groups[0] has "
     "no 'initial_lr'"),
    # The kind is read in any case, its settings too.
    ({"name": "Cosine", "cosine": {"T_max": 0}}, ValueError, f"{SC}['cosine']['T_max'] must be greater than 0, got 0"),
    # torch's own ranges and choices, now before the report and named.
    ({"name": "reduce_lr", "reduce_lr": {"mode": "MIN"}}, ValueError,
     f"{SC}['reduce_lr']['mode'] must be 'min' or 'max', got 'MIN'"),
    ({"name": "reduce_lr", "reduce_lr": {"threshold_mode": "relative"}}, ValueError,
     f"{SC}['reduce_lr']['threshold_mode'] must be 'rel' or 'abs', got 'relative'"),
    ({"name": "reduce_lr", "reduce_lr": {"factor": 1.0}}, ValueError,
     f"{SC}['reduce_lr']['factor'] must be at least 0 and less than 1, got 1.0"),
    ({"name": "reduce_lr", "reduce_lr": {"factor": -0.5}}, ValueError,
     f"{SC}['reduce_lr']['factor'] must be at least 0 and less than 1, got -0.5"),
    ({"name": "reduce_lr", "reduce_lr": {"patience": -1}}, ValueError,
     f"{SC}['reduce_lr']['patience'] must be at least 0, got -1"),
    ({"name": "reduce_lr", "reduce_lr": {"threshold": -1e-4}}, ValueError,
     f"{SC}['reduce_lr']['threshold'] must be at least 0, got -0.0001"),
    ({"name": "cosine_warm", "cosine_warm": {"T_0": 2.5}}, TypeError,
     f"{SC}['cosine_warm']['T_0'] must be an integer, got float"),
    ({"name": "cosine_warm", "cosine_warm": {"T_0": 0}}, ValueError,
     f"{SC}['cosine_warm']['T_0'] must be at least 1, got 0"),
    ({"name": "cosine_warm", "cosine_warm": {"T_mult": 0}}, ValueError,
     f"{SC}['cosine_warm']['T_mult'] must be at least 1, got 0"),
    ({**WARM, "warmup": dict(ON, start_factor=0)}, ValueError,
     f"{SC}['warmup']['start_factor'] must be greater than 0 and at most 1, got 0"),
    ({**WARM, "warmup": dict(ON, end_factor=1.5)}, ValueError,
     f"{SC}['warmup']['end_factor'] must be between 0 and 1, got 1.5"),
    ({**WARM, "warmup": dict(ON, epochs=-1)}, ValueError, f"{SC}['warmup']['epochs'] must be at least 0, got -1"),
    # A sparse tensor converts to a number, but the scheduler's step cannot compute with it.
    ({"name": "cosine", "cosine": {"eta_min": torch.tensor([0.0]).to_sparse()}}, TypeError,
     f"{SC}['cosine']['eta_min'] must be a number, got torch.Tensor"),
    ({"name": "reduce_lr", "reduce_lr": {"min_lr": [torch.tensor([0.0]).to_sparse()]}}, TypeError,
     f"{SC}['reduce_lr']['min_lr'][0] must be a number, got torch.Tensor"),
    # YAML reads None, none and NONE as text, which would count as true.
    ({"name": "cosine", "cosine": {}, "warmup": {"enabled": "None"}}, TypeError,
     f"{SC}['warmup']['enabled'] must be true or false, got str 'None', which would count as true"),
    ({"name": "reduce_lr", "reduce_lr": {}, "warmup": {"enabled": " null "}}, TypeError,
     f"{SC}['warmup']['enabled'] must be true or false, got str ' null '"),
    # Lists and sections as a configuration library or NumPy holds them are checked as lists are.
    ({"name": "reduce_lr", "reduce_lr": {"min_lr": HeldList([0.0, None])}}, TypeError,
     f"{SC}['reduce_lr']['min_lr'][1] must be a number, got NoneType"),
    ({"name": "reduce_lr", "reduce_lr": {"min_lr": np.array([[0.0]])}}, TypeError,
     f"{SC}['reduce_lr']['min_lr'] must be a number or a list of numbers, got numpy.ndarray"),
    ({"name": "reduce_lr", "reduce_lr": {"min_lr": np.array([0.0, -1e-3])}}, ValueError,
     f"{SC}['reduce_lr']['min_lr'][1] must be at least 0, got -0.001"),
    ({"name": "cosine", "cosine": {}, "warmup": HeldList([True])}, TypeError,
     f"{SC}['warmup'] must be a dictionary of settings, got configlib.HeldList"),
    ({"name": "cosine_warm", "cosine_warm": HeldDict(T_0=torch.tensor(2.5))}, TypeError,
     f"{SC}['cosine_warm']['T_0'] must be an integer, got torch.Tensor"),
    # A meta tensor has no value to give: refused by name, not with torch's own error.
    ({"name": "cosine_warm", "cosine_warm": {"T_0": torch.tensor(2, device="meta")}}, TypeError,
     f"{SC}['cosine_warm']['T_0'] must be an integer, got torch.Tensor"),
    ({"name": "cosine", "cosine": {"last_epoch": torch.tensor(-1, device="meta")}}, TypeError,
     f"{SC}['cosine']['last_epoch'] must be an integer, got torch.Tensor"),
    # A bool is never a number or a count (YAML reads yes, on and true as True).
    *[(config, TypeError, f"{SC}{key} must be {needs}, got {kind}")
      for flag, kind in [(True, "bool"), (np.True_, "numpy.bool"), (False, "bool")]
      for config, key, needs in [
          ({"name": "reduce_lr", "reduce_lr": {"factor": flag}}, "['reduce_lr']['factor']", "a number"),
          ({"name": "reduce_lr", "reduce_lr": {"patience": flag}}, "['reduce_lr']['patience']", "an integer"),
          ({"name": "reduce_lr", "reduce_lr": {"threshold": flag}}, "['reduce_lr']['threshold']", "a number"),
          ({"name": "reduce_lr", "reduce_lr": {"cooldown": flag}}, "['reduce_lr']['cooldown']", "an integer"),
          ({"name": "reduce_lr", "reduce_lr": {"min_lr": flag}}, "['reduce_lr']['min_lr']", "a number or a list of numbers"),
          ({"name": "reduce_lr", "reduce_lr": {"min_lr": [0.0, flag]}}, "['reduce_lr']['min_lr'][1]", "a number"),
          ({"name": "reduce_lr", "reduce_lr": {"eps": flag}}, "['reduce_lr']['eps']", "a number"),
          ({"name": "cosine", "cosine": {"T_max": flag}}, "['cosine']['T_max']", "an integer"),
          ({"name": "cosine", "cosine": {"eta_min": flag}}, "['cosine']['eta_min']", "a number"),
          ({"name": "cosine", "cosine": {"last_epoch": flag}}, "['cosine']['last_epoch']", "an integer"),
          ({"name": "cosine_warm", "cosine_warm": {"T_0": flag}}, "['cosine_warm']['T_0']", "an integer"),
          ({"name": "cosine_warm", "cosine_warm": {"T_mult": flag}}, "['cosine_warm']['T_mult']", "an integer"),
          ({"name": "cosine_warm", "cosine_warm": {"eta_min": flag}}, "['cosine_warm']['eta_min']", "a number"),
          ({**WARM, "warmup": dict(ON, epochs=flag)}, "['warmup']['epochs']", "an integer"),
          ({**WARM, "warmup": dict(ON, start_factor=flag)}, "['warmup']['start_factor']", "a number"),
          ({**WARM, "warmup": dict(ON, end_factor=flag)}, "['warmup']['end_factor']", "a number"),
      ]],
    # Nothing infinite or NaN: the rate would never decay, or every step would poison it.
    *[(config, ValueError, f"{SC}{key} must be a finite number, got {value}")
      for value in [float("inf"), float("-inf"), float("nan"), np.float32("nan")]
      for config, key in [
          ({"name": "reduce_lr", "reduce_lr": {"factor": value}}, "['reduce_lr']['factor']"),
          ({"name": "reduce_lr", "reduce_lr": {"threshold": value}}, "['reduce_lr']['threshold']"),
          ({"name": "reduce_lr", "reduce_lr": {"min_lr": value}}, "['reduce_lr']['min_lr']"),
          ({"name": "reduce_lr", "reduce_lr": {"min_lr": [value]}}, "['reduce_lr']['min_lr'][0]"),
          ({"name": "reduce_lr", "reduce_lr": {"eps": value}}, "['reduce_lr']['eps']"),
          ({"name": "cosine", "cosine": {"eta_min": value}}, "['cosine']['eta_min']"),
          ({"name": "cosine_warm", "cosine_warm": {"eta_min": value}}, "['cosine_warm']['eta_min']"),
          ({**WARM, "warmup": dict(ON, start_factor=value)}, "['warmup']['start_factor']"),
          ({**WARM, "warmup": dict(ON, end_factor=value)}, "['warmup']['end_factor']"),
      ]],
    ({"name": "reduce_lr", "reduce_lr": {"eps": 10**400}}, ValueError,
     f"{SC}['reduce_lr']['eps'] must be a finite number, got an int too large for a float"),
    # Lengths in epochs, patience and cooldown are counts: 2.0 counts 2, a fraction or
    # a value without end is no count (T_max: .inf would never decay).
    *[(config, TypeError, f"{SC}{key} must be an integer, got {kind}")
      for value, kind in [(2.5, "float"), (float("inf"), "float"), (float("nan"), "float"), (np.float32(0.5), "numpy.float32"),
                          (torch.tensor(1.5), "torch.Tensor")]
      for config, key in [
          ({"name": "cosine", "cosine": {"T_max": value}}, "['cosine']['T_max']"),
          ({**WARM, "warmup": dict(ON, epochs=value)}, "['warmup']['epochs']"),
          ({"name": "reduce_lr", "reduce_lr": {"patience": value}}, "['reduce_lr']['patience']"),
          ({"name": "reduce_lr", "reduce_lr": {"cooldown": value}}, "['reduce_lr']['cooldown']"),
          ({"name": "cosine_warm", "cosine_warm": {"T_0": value}}, "['cosine_warm']['T_0']"),
      ]],
    ({"name": "reduce_lr", "reduce_lr": {"cooldown": -1.0}}, ValueError,
     f"{SC}['reduce_lr']['cooldown'] must be at least 0, got -1.0"),
    # A list of minimum rates holds one per parameter group (one here).
    *[({"name": "reduce_lr", "reduce_lr": {"min_lr": value}}, ValueError,
       f"{SC}['reduce_lr']['min_lr'] must be one number or a list of 1 (one per parameter group of the optimizer), "
       f"got a list of {n}: {value!r}")
      for value, n in [([0.0, 1e-3], 2), (HeldList([0.0, 0.0, 0.0]), 3), (np.array([1e-4, 1e-4]), 2), ([], 0)]],
]


@pytest.mark.parametrize("gas", [torch.tensor(2, device="meta"), torch.tensor(2.0, device="meta")])
def test_a_meta_tensor_is_no_accumulation_count(capsys, gas):
    with pytest.raises(TypeError, match=r"^gradient_accumulation_steps must be an integer, got torch.Tensor$"):
        create_scheduler(optimizer(), {"name": "cosine", "cosine": {}}, loader(4), gas)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("flag", [torch.tensor(True), np.array(True), np.array([1], dtype=bool)])
def test_a_bool_tensor_or_array_is_no_restart_length(capsys, flag):
    # Its __index__ gives 1; it holds a truth value all the same, as a bool does.
    with pytest.raises(TypeError, match=r"^scheduler_config\['cosine_warm'\]\['T_0'\] must be an integer, got "):
        create_scheduler(optimizer(), {"name": "cosine_warm", "cosine_warm": {"T_0": flag}}, loader(4))
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("config, exc, message", REFUSED, ids=[row[2].split(" must")[0].split(" is ")[0] + "-" + repr(i)
                                                               for i, row in enumerate(REFUSED)])
def test_wrong_settings_are_refused_by_name_before_the_report(capsys, config, exc, message):
    with pytest.raises(exc) as err:
        create_scheduler(optimizer(), config, loader(4))
    assert str(err.value).startswith(message)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("config, name", [(None, "NoneType"), ("cosine", "str"), ([("name", "cosine")], "list")])
def test_whole_section_must_be_a_dictionary(capsys, config, name):
    with pytest.raises(TypeError, match=rf"^scheduler_config must be a dictionary of settings, got {name}$"):
        create_scheduler(optimizer(), config, loader(4))
    assert capsys.readouterr().out == ""


def resumable():
    """An optimizer whose groups hold the 'initial_lr' an earlier scheduler left."""
    opt = optimizer()
    L.LambdaLR(opt, lambda s: 1.0)
    return opt


# What the rule leaves accepted, each with the meaning it has: the section, a
# function making the optimizer, and a check of the scheduler built (4 batches).
ACCEPTED = [
    ({"name": "cosine", "cosine": {"eta_min": 0, "last_epoch": np.int64(-1)}}, optimizer,
     lambda s: (s.eta_min, s.last_epoch) == (0, 0)),
    ({"name": "cosine", "cosine": {"last_epoch": 3}}, resumable, lambda s: s.last_epoch == 4),
    ({"name": "cosine_warm", "cosine_warm": {"last_epoch": 0, "T_mult": 1}}, resumable,
     lambda s: (s.last_epoch, s.T_mult) == (1, 1)),
    ({"name": "cosine", "cosine": {}, "warmup": {"enabled": ""}}, optimizer, lambda s: type(s) is L.CosineAnnealingLR),
    ({"name": "cosine", "cosine": {}, "warmup": {"enabled": None, "epochs": None}}, optimizer,
     lambda s: type(s) is L.CosineAnnealingLR),
    ({"name": "cosine", "cosine": {}, "warmup": {"enabled": np.bool_(False)}}, optimizer,
     lambda s: type(s) is L.CosineAnnealingLR),
    ({"name": "cosine", "cosine": {}, "warmup": {"enabled": "yes"}}, optimizer,  # any true value
     lambda s: type(s) is L.SequentialLR),
    ({"name": "cosine", "cosine": {}, "warmup": {"enabled": np.bool_(True), "epochs": 1.0, "start_factor": 1,
                                                 "end_factor": 0}}, optimizer,
     lambda s: s._milestones == [4] and type(s._milestones[0]) is int),
    ({"name": "reduce_lr", "reduce_lr": {}, "warmup": {"enabled": 0}}, optimizer,
     lambda s: type(s) is L.ReduceLROnPlateau),
    ({"name": "reduce_lr", "reduce_lr": {"factor": 0, "patience": 1, "mode": "max", "threshold_mode": "abs",
                                         "min_lr": (0.0,), "threshold": 0, "cooldown": np.int64(1), "eps": 0}},
     optimizer, lambda s: (s.factor, s.patience, s.mode, s.min_lrs) == (0, 1, "max", [0.0])),
    ({"name": "reduce_lr", "reduce_lr": {"cooldown": 0}}, optimizer, lambda s: s.cooldown == 0),  # the default
    # Settings that are not read: the other kinds', and the warmup of a name that is not supported.
    ({"name": "cosine", "cosine": {}, "reduce_lr": None, "cosine_warm": {"T_0": -1}}, optimizer,
     lambda s: type(s) is L.CosineAnnealingLR),
    ({"name": "reduce_lr", "reduce_lr": {}, "cosine": {"eta_min": -1}}, optimizer,
     lambda s: type(s) is L.ReduceLROnPlateau),
    # Numbers torch insists on as Python ints or floats get there as the numbers they hold.
    ({"name": "cosine_warm", "cosine_warm": {"T_0": np.int64(2), "T_mult": np.int64(3), "eta_min": np.float32(0.5)}},
     optimizer, lambda s: (s.T_0, type(s.T_0), s.T_mult, type(s.T_mult), s.eta_min) == (8, int, 3, int, 0.5)),
    ({"name": "cosine_warm", "cosine_warm": {"T_0": torch.tensor(1), "T_mult": torch.tensor(1),
                                             "eta_min": torch.tensor(0.5)}},
     optimizer, lambda s: (s.T_0, type(s.T_0), s.T_mult, s.eta_min, type(s.eta_min)) == (4, int, 1, 0.5, float)),
    ({"name": "cosine_warm", "cosine_warm": {"eta_min": torch.tensor([0.25])}}, optimizer,
     lambda s: (s.eta_min, type(s.eta_min)) == (0.25, float)),
    ({"name": "cosine_warm", "cosine_warm": {"eta_min": 0}}, optimizer, lambda s: s.eta_min == 0),
    # Lists and sections as a configuration library or NumPy holds them.
    (held({"name": "cosine", "cosine": {"T_max": 2}, "warmup": {"enabled": True, "epochs": 1}}), optimizer,
     lambda s: type(s) is L.SequentialLR and s._milestones == [4]),
    ({"name": "reduce_lr", "reduce_lr": {"min_lr": HeldList([0.0, 1e-3])}}, lambda: optimizer(2),
     lambda s: s.min_lrs == [0.0, 1e-3]),
    ({"name": "reduce_lr", "reduce_lr": {"min_lr": np.array([1e-4])}}, optimizer, lambda s: s.min_lrs == [1e-4]),
    ({"name": "reduce_lr", "reduce_lr": {"min_lr": np.array([0.0, 1e-3])}}, lambda: optimizer(2),
     lambda s: s.min_lrs == [0.0, 1e-3] and [type(v) for v in s.min_lrs] == [float, float]),
    ({"name": "reduce_lr", "reduce_lr": HeldDict(min_lr=np.float32(0.0))}, lambda: optimizer(2),
     lambda s: s.min_lrs == [0.0, 0.0]),
]


def step_a_few(sched, opt):
    for _ in range(3):
        opt.step()
        sched.step(1.0) if isinstance(sched, L.ReduceLROnPlateau) else sched.step()


@pytest.mark.parametrize("config, make, means", ACCEPTED, ids=[repr(row[0])[:60] for row in ACCEPTED])
def test_accepted_settings_work_as_meant(capsys, config, make, means):
    opt = make()
    sched = create_scheduler(opt, config, loader(4))
    assert capsys.readouterr().out.startswith(HEAD)
    assert means(sched)
    step_a_few(sched, opt)


def test_numbers_converted_for_torch_leave_the_configuration_as_it_was(capsys):
    section = {"T_0": np.int64(2), "T_mult": torch.tensor(2), "eta_min": np.float32(0.5)}
    create_scheduler(optimizer(), {"name": "cosine_warm", "cosine_warm": section}, loader(4))
    assert [type(v) for v in section.values()] == [np.int64, torch.Tensor, np.float32]
    assert capsys.readouterr().out.endswith(
        "│   ├── T_0: 2 epochs (8 steps)\n│   ├── T_mult: tensor(2)\n│   └── Min LR: 0.5\n└── Warmup: Disabled\n")


# Tensors and NumPy numbers where torch keeps the setting and counts it in place
# (cosine's last_epoch, the plateau's cooldown) or computes the rates from it:
# torch gets the plain numbers, so the configuration keeps its values and every
# rate stays a number the trainers' report formats.
KEPT_BY_TORCH = [  # the section, and the first group's rate after 8 epochs of one figure (plateau)
    ({"name": "cosine", "cosine": {"T_max": 2, "last_epoch": torch.tensor(-1), "eta_min": torch.tensor([1e-5])}},
     None),
    ({"name": "cosine", "cosine": {"T_max": 2, "last_epoch": np.int64(-1)},
      "warmup": {"enabled": True, "epochs": torch.tensor([1]), "start_factor": torch.tensor([0.5]),
                 "end_factor": torch.tensor(1.0)}}, None),
    ({"name": "cosine_warm", "cosine_warm": {"T_0": 1, "last_epoch": torch.tensor(-1), "eta_min": torch.tensor(0)}},
     None),
    # Halved on the second epoch, then on every second one after its cooldown epoch.
    ({"name": "reduce_lr", "reduce_lr": {"patience": 0, "cooldown": torch.tensor(1), "factor": torch.tensor([0.5]),
                                         "min_lr": torch.tensor([1e-4]), "eps": torch.tensor(0.0)}}, 0.1 * 0.5**4),
    ({"name": "reduce_lr", "reduce_lr": {"patience": torch.tensor(0), "cooldown": torch.tensor(1.0),
                                         "factor": 0.5, "threshold": np.float32(1e-4),
                                         "min_lr": [torch.tensor([1e-4]), np.float32(1e-4)]}}, 0.1 * 0.5**4),
]


@pytest.mark.parametrize("config, rate", KEPT_BY_TORCH, ids=range(len(KEPT_BY_TORCH)))
def test_settings_torch_keeps_reach_it_as_numbers(capsys, config, rate):
    before = repr(config)
    opt = optimizer(2)
    sched = create_scheduler(opt, config, loader(4))
    for _ in range(8):
        opt.step()
        sched.step(1.0) if isinstance(sched, L.ReduceLROnPlateau) else sched.step()
        assert all(type(lr) in (float, int) for lr in lrs(opt)), lrs(opt)
    assert repr(config) == before
    if rate is not None:
        assert lrs(opt)[0] == pytest.approx(rate)


# Whole sections as YAML loads them, each taken as loaded and as a configuration
# library holds it (two parameter groups): None, none and NONE are text there
# (refused in a flag), null, Null and ~ are None. Rows: the YAML text and the
# refusal, or None when it builds and steps.
YAML_SECTIONS = [
    ("{name: cosine_warm, cosine_warm: {T_0: 2, T_mult: 1, eta_min: 0}, warmup: {enabled: ~}}", None),
    ("{name: cosine, cosine: {T_max: 2, eta_min: 0}, warmup: {enabled: yes, epochs: 1, start_factor: 0.5}}", None),
    ("{name: reduce_lr, reduce_lr: {min_lr: [0, 0.001], factor: 0.5}, warmup: {enabled: Null}}", None),
    ("{name: cosine, cosine: {T_max: 2}, warmup: {enabled: None}}",
     f"{SC}['warmup']['enabled'] must be true or false, got str 'None'"),
    ("{name: reduce_lr, reduce_lr: {min_lr: [0, 0.001]}, warmup: {enabled: NONE}}",
     f"{SC}['warmup']['enabled'] must be true or false, got str 'NONE'"),
    ("{name: reduce_lr, reduce_lr: {min_lr: 0.001, eps: 1e-8}}",
     f"{SC}['reduce_lr']['eps'] must be a number, got str '1e-8'"),
    # PyYAML keeps f and disabled as text, which would count as true; Y reads as true.
    ("{name: cosine, cosine: {T_max: 2}, warmup: {enabled: f}}",
     f"{SC}['warmup']['enabled'] must be true or false, got str 'f', which would count as true (any text "
     "that is not empty does); write false without quotes"),
    ("{name: cosine, cosine: {T_max: 2}, warmup: {enabled: disabled}}",
     f"{SC}['warmup']['enabled'] must be true or false, got str 'disabled', which would count as true (any "
     "text that is not empty does); write true or false without quotes"),
    ("{name: cosine, cosine: {T_max: 2}, warmup: {enabled: Y, epochs: 1.0, start_factor: 0.5}}", None),
    # Counts written as floats count as the equal integer.
    ("{name: cosine_warm, cosine_warm: {T_0: 2.0, T_mult: 1.0, eta_min: 0, last_epoch: -1.0}}", None),
    ("{name: reduce_lr, reduce_lr: {patience: 2.0, cooldown: 1.0}}", None),
    # Each text refusal shows the value and the spelling that fits that very text.
    ("{name: cosine, cosine: {T_max: 2, eta_min: 1.0e3}}",
     f"{SC}['cosine']['eta_min'] must be a number, got str '1.0e3' (YAML reads 1.0e3 as text: write 1.0e+3, "
     "with a dot and a signed exponent)"),
    ("{name: cosine_warm, cosine_warm: {T_0: '5'}}",
     f"{SC}['cosine_warm']['T_0'] must be an integer, got str '5' (write 5 without quotes)"),
    ("{name: cosine, cosine: {T_max: 2, last_epoch: None}}",
     f"{SC}['cosine']['last_epoch'] must be an integer, got str 'None' (YAML reads None as text, and null is refused "
     "here too: give a whole number)"),
    ("{name: cosine, cosine: {T_max: '2.5'}}",
     f"{SC}['cosine']['T_max'] must be an integer, got str '2.5' (this key takes a whole number)"),
    ("{name: reduce_lr, reduce_lr: {min_lr: [0, -inf]}}",
     f"{SC}['reduce_lr']['min_lr'][1] must be a number, got str '-inf' (infinity is refused here: give a finite number)"),
    ("{name: cosine, cosine: {T_max: 2, eta_min: 'null'}}",
     f"{SC}['cosine']['eta_min'] must be a number, got str 'null' (null is refused here: give a number)"),
    # Values YAML reads as numbers the rule refuses.
    ("{name: cosine, cosine: {T_max: .inf}}", f"{SC}['cosine']['T_max'] must be an integer, got float"),
    ("{name: cosine, cosine: {T_max: 2}, warmup: {enabled: true, epochs: 2.5}}",
     f"{SC}['warmup']['epochs'] must be an integer, got float"),
    ("{name: reduce_lr, reduce_lr: {patience: yes}}", f"{SC}['reduce_lr']['patience'] must be an integer, got bool"),
    ("{name: reduce_lr, reduce_lr: {cooldown: on}}", f"{SC}['reduce_lr']['cooldown'] must be an integer, got bool"),
    ("{name: cosine, cosine: {T_max: true}}", f"{SC}['cosine']['T_max'] must be an integer, got bool"),
]


@pytest.mark.parametrize("hold", [lambda c: c, held], ids=["loaded", "held"])
@pytest.mark.parametrize("text, refusal", YAML_SECTIONS, ids=range(len(YAML_SECTIONS)))
def test_sections_as_yaml_loads_them(capsys, text, refusal, hold):
    config, opt = hold(yaml.safe_load(text)), optimizer(2)
    if refusal is None:
        step_a_few(create_scheduler(opt, config, loader(4)), opt)
        return
    with pytest.raises(TypeError) as err:
        create_scheduler(opt, config, loader(4))
    assert str(err.value).startswith(refusal)
    if "(" in refusal:  # the hint ends the message
        assert str(err.value) == refusal
    assert capsys.readouterr().out == ""


# A count written as a float without a fraction (as YAML and configuration
# libraries give 2.0, a NumPy float, a float tensor) counts as the equal int, and
# torch gets that int. Rows: the configuration, and what the scheduler built holds
# (4 batches an epoch).
FLOAT_COUNTS = [
    ({"name": "cosine_warm", "cosine_warm": {"T_0": 2.0, "T_mult": np.float32(3), "last_epoch": -1.0}},
     lambda s: (s.T_0, s.T_mult, s.last_epoch) == (8, 3, 0)),
    ({"name": "cosine_warm", "cosine_warm": {"T_0": torch.tensor(1.0), "T_mult": torch.tensor(2.0)}},
     lambda s: (s.T_0, s.T_mult) == (4, 2)),
    ({"name": "cosine", "cosine": {"T_max": 2.0}}, lambda s: s.T_max == 8),
    ({"name": "cosine", "cosine": {"T_max": 2}, "warmup": {"enabled": True, "epochs": np.float64(1)}},
     lambda s: s._milestones == [4] and s._schedulers[0].total_iters == 4),
    # The warm-up's length reaches torch as int steps (8, not 8.0), as milestone and LinearLR length.
    ({"name": "cosine", "cosine": {"T_max": 2}, "warmup": {"enabled": True, "epochs": 2.0}},
     lambda s: (s._milestones, s._schedulers[0].total_iters) == ([8], 8)
     and type(s._milestones[0]) is int and type(s._schedulers[0].total_iters) is int),
    ({"name": "cosine_warm", "cosine_warm": {"T_0": 1}, "warmup": {"enabled": True, "epochs": torch.tensor(2.0)}},
     lambda s: type(s._milestones[0]) is int and type(s._schedulers[0].total_iters) is int),
    ({"name": "reduce_lr", "reduce_lr": {"patience": 2.0, "cooldown": np.float32(1)}},
     lambda s: (s.patience, s.cooldown) == (2, 1)),
]


@pytest.mark.parametrize("config, holds", FLOAT_COUNTS, ids=range(len(FLOAT_COUNTS)))
def test_counts_written_as_floats_reach_torch_as_ints(capsys, config, holds):
    opt = optimizer()
    sched = create_scheduler(opt, config, loader(4))
    assert holds(sched)
    for name in ["T_0", "T_mult", "T_max", "patience", "cooldown", "last_epoch"]:
        if hasattr(sched, name):
            assert type(getattr(sched, name)) is int, name
    step_a_few(sched, opt)


def test_warmup_length_written_as_a_float_counts_as_the_int(capsys):
    opt = optimizer()
    config = {"name": "cosine", "cosine": {"T_max": 2.0}, "warmup": {"enabled": True, "epochs": 2.0}}
    sched = create_scheduler(opt, config, loader(4))
    # Epochs print as the section gives them, the steps as the int torch gets.
    assert capsys.readouterr().out.endswith(
        "│   ├── T_max: 2.0 epochs (8 steps)\n│   └── Min LR: 0.0001\n├── Warmup Settings:\n"
        "│   ├── Duration: 2.0 epochs (8 steps)\n│   ├── Start Factor: 0.1\n│   └── End Factor: 1.0\n")
    alone = create_warmup_scheduler(opt, L.CosineAnnealingLR(opt, T_max=4), {"epochs": 2.0}, loader(4))
    for s in (sched, alone):
        assert type(s._milestones[0]) is int and type(s._schedulers[0].total_iters) is int
        assert s._milestones == [8]


def test_accumulation_steps_written_as_a_float_count_as_the_int(capsys):
    sched = create_scheduler(optimizer(), {"name": "cosine", "cosine": {"T_max": 1}}, loader(4), 2.0)
    assert sched.T_max == 2 and type(sched.T_max) is int
    with pytest.raises(TypeError, match=r"^gradient_accumulation_steps must be an integer, got float$"):
        create_scheduler(optimizer(), {"name": "cosine", "cosine": {}}, loader(4), 2.5)


@pytest.mark.parametrize("warmup", [None, {"enabled": "false"}, "on"])
def test_unsupported_name_leaves_warmup_unread(capsys, warmup):
    with pytest.raises(ValueError, match="^Unsupported scheduler: step"):
        create_scheduler(optimizer(), {"name": "step", "warmup": warmup}, loader(4))


@pytest.mark.parametrize("warmup_config, exc, message", [
    (None, TypeError, "warmup_config must be a dictionary of settings, got NoneType"),
    ({"start_factor": 0}, ValueError, "warmup_config['start_factor'] must be greater than 0 and at most 1, got 0"),
    ({"end_factor": None}, TypeError, "warmup_config['end_factor'] must be a number, got NoneType"),
    ({"epochs": [1]}, TypeError, "warmup_config['epochs'] must be an integer, got list"),
    ({"epochs": 2.5}, TypeError, "warmup_config['epochs'] must be an integer, got float"),
    ({"epochs": True}, TypeError, "warmup_config['epochs'] must be an integer, got bool"),
    ({"epochs": float("inf")}, TypeError, "warmup_config['epochs'] must be an integer, got float"),
    ({"start_factor": float("nan")}, ValueError, "warmup_config['start_factor'] must be a finite number, got nan"),
    ({"epochs": 2**62}, ValueError, "warmup_config['epochs'] must be at most 2305843009213693951, got "
     "4611686018427387904 (that is 18446744073709551616 steps at 4 per epoch, beyond what a 64-bit integer holds)"),
])
def test_create_warmup_scheduler_refuses_wrong_settings_by_name(warmup_config, exc, message):
    opt = optimizer()
    base = L.CosineAnnealingLR(opt, T_max=4)
    with pytest.raises(exc) as err:
        create_warmup_scheduler(opt, base, warmup_config, loader(4))
    assert str(err.value) == message


# -- schedules over a run -------------------------------------------------------------------


def expected_rate(t, kind, base, spe, length, eta_min, warmup, t_mult=2):
    """Rate in force at optimizer step t (from 0)."""
    w_steps = warmup["epochs"] * spe if warmup else 0
    if t < w_steps:
        sf, ef = warmup["start_factor"], warmup["end_factor"]
        return base * (sf + (ef - sf) * t / w_steps)
    u, period = t - w_steps, length * spe
    if kind == "cosine_warm":
        while u >= period:
            u -= period
            period *= t_mult
    return eta_min + (base - eta_min) * (1 + math.cos(math.pi * u / period)) / 2


WARMUP = {"enabled": True, "epochs": 1, "start_factor": 0.2, "end_factor": 1.0}


@pytest.mark.parametrize("warmup", [None, WARMUP], ids=["plain", "warmup"])
@pytest.mark.parametrize("kind", ["cosine", "cosine_warm"])
def test_rates_over_a_training_run_follow_the_schedule(capsys, kind, warmup):
    batches, gas, length, eta_min = 10, 3, 3, 1e-3  # 4 optimizer steps per epoch, 3 of them full cycles
    section = {"eta_min": eta_min, **({"T_max": length} if kind == "cosine" else {"T_0": length, "T_mult": 2})}
    config = {"name": kind, kind: section, **({"warmup": warmup} if warmup else {})}
    opt = optimizer(base=0.1)
    sched = create_scheduler(opt, config, loader(batches), gas)
    epochs = length * (3 if kind == "cosine_warm" else 1) + (1 if warmup else 0)
    used, final = run_trainer(opt, sched, epochs, batches, gas)
    assert used == pytest.approx([expected_rate(t, kind, 0.1, 4, length, eta_min, warmup) for t in range(len(used))])
    if kind == "cosine":
        # Decay ends exactly at the trainer's last step and never climbs back.
        after = used[(4 if warmup else 0):]
        assert all(a >= b for a, b in zip(after, after[1:]))
        assert final == pytest.approx(eta_min) and min(used) >= eta_min
    else:
        # Restarts land on epoch boundaries: 3 epochs, then 6.
        w = 4 if warmup else 0
        assert used[w + 12] == pytest.approx(0.1) and used[w + 11] < 0.01
        assert final == pytest.approx(0.1)


# -- the schedule plot -------------------------------------------------------------------------


@pytest.fixture
def shown(monkeypatch):
    calls = []
    monkeypatch.setattr(paceplan.plt, "show", lambda *a, **k: calls.append(plt.gcf()))
    yield calls
    plt.close("all")


def main_axes(fig):
    return fig.axes[0], fig.axes[1]


def test_plot_cosine_points_and_restored_state(capsys, shown):
    opt = optimizer(2)
    sched = create_scheduler(opt, {"name": "cosine", "cosine": {"T_max": 1, "eta_min": 1e-4}}, loader(3))
    capsys.readouterr()
    before = (sched.state_dict(), lrs(opt), opt.state_dict())
    group_list, groups = opt.param_groups, list(opt.param_groups)
    keys = [list(g) for g in groups]
    assert plot_lr_schedule(sched, 2, loader(3)) is None
    assert capsys.readouterr().out == ""
    [fig] = shown
    ax, steps_ax = main_axes(fig)
    lines = ax.get_lines()
    assert [l.get_label() for l in lines] == ["Group 0", "Group 1"]
    np.testing.assert_allclose(lines[0].get_xdata(), [0, 0.4, 0.8, 1.2, 1.6, 2.0])
    assert lines[0].get_ydata()[0] == 0.1 and lines[1].get_ydata()[0] == 0.01
    assert steps_ax.get_xlim() == (0, 6) and steps_ax.get_xlabel() == "Steps"
    assert (sched.state_dict(), lrs(opt), opt.state_dict()) == before
    assert "_opt_called" not in vars(opt)
    # The caller's group objects are still the optimizer's.
    assert opt.param_groups is group_list and all(a is b for a, b in zip(opt.param_groups, groups))
    assert [list(g) for g in opt.param_groups] == keys


def test_plot_drawing_settings_and_group_styles(capsys, shown):
    opt = optimizer(7, base=1.0)
    sched = L.CosineAnnealingLR(opt, T_max=4)
    plot_lr_schedule(sched, 1, loader(4), max_groups=7)
    assert capsys.readouterr().out == ""
    [fig] = shown
    ax, steps_ax = main_axes(fig)
    assert tuple(fig.get_size_inches()) == (12, 4)
    assert (ax.get_xlabel(), ax.get_ylabel(), ax.get_title()) == ("Epoch", "Learning Rate", "Learning Rate Schedule")
    assert ax.get_yscale() == "log"
    assert [t.get_text() for t in ax.get_legend().get_texts()] == [f"Group {i}" for i in range(7)]
    lines = ax.get_lines()
    colours = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#1f77b4", "#ff7f0e"]
    assert [l.get_color() for l in lines] == colours
    assert [l.get_linestyle() for l in lines] == ["-", "--", "-.", ":", "-", "-", "--"]
    assert {l.get_linewidth() for l in lines} == {2}


@pytest.mark.parametrize("n_groups, max_groups, warning, drawn", [
    (7, 5, "Warning: Only showing 5 out of 7 parameter groups for clarity\n", 5),
    (5, 5, "", 5),
    (3, 1, "Warning: Only showing 1 out of 3 parameter groups for clarity\n", 1),
])
def test_plot_group_limit(capsys, shown, n_groups, max_groups, warning, drawn):
    sched = L.CosineAnnealingLR(optimizer(n_groups), T_max=4)
    plot_lr_schedule(sched, 1, loader(2), max_groups=max_groups)
    assert capsys.readouterr().out == warning
    assert len(main_axes(shown[0])[0].get_lines()) == drawn


def test_plot_takes_counts_written_as_floats(capsys, shown):
    opt = optimizer(3)
    sched = create_scheduler(opt, {"name": "cosine", "cosine": {"T_max": 1}}, loader(3))
    capsys.readouterr()
    plot_lr_schedule(sched, 2.0, loader(3), max_groups=np.float64(2))
    assert capsys.readouterr().out == "Warning: Only showing 2 out of 3 parameter groups for clarity\n"
    ax, steps_ax = main_axes(shown[0])
    assert len(ax.get_lines()) == 2 and steps_ax.get_xlim() == (0, 6)
    np.testing.assert_allclose(ax.get_lines()[0].get_xdata(), [0, 0.4, 0.8, 1.2, 1.6, 2.0])


@pytest.mark.parametrize("args, error, message", [
    ((2.5,), TypeError, "num_epochs must be an integer, got float"),
    ((float("inf"),), TypeError, "num_epochs must be an integer, got float"),
    ((float("nan"),), TypeError, "num_epochs must be an integer, got float"),
    ((True,), TypeError, "num_epochs must be an integer, got bool"),
    ((np.True_,), TypeError, "num_epochs must be an integer, got numpy.bool"),
    (("2",), TypeError, "num_epochs must be an integer, got str '2' (write 2 without quotes)"),
    # A number of epochs counts from 0.
    ((-1,), ValueError, "num_epochs must be at least 0, got -1"),
    ((np.float64(-2.0),), ValueError, "num_epochs must be at least 0, got -2.0"),
    ((2, 1, 1.5), TypeError, "max_groups must be an integer, got float"),
    ((2, 1, True), TypeError, "max_groups must be an integer, got bool"),
    # Beyond 64 bits a count is refused as every count setting is, not as an OverflowError;
    # for the epochs, with the limit their steps (2 an epoch here) set.
    ((1e30,), ValueError, f"num_epochs must be at most 4611686018427387903, got 1e+30 (that is {int(1e30) * 2} "
                          "steps at 2 per epoch, beyond what a 64-bit integer holds)"),
    ((1, 1, 2**64), ValueError, "max_groups must be at most 9223372036854775807, got 18446744073709551616"),
    # Below 64 bits, its own range comes first, naming the value given.
    ((1, 1, -10**19), ValueError, "max_groups must be at least 1, got -10000000000000000000"),
    ((1, 1, -1e19), ValueError, "max_groups must be at least 1, got -1e+19"),
])
def test_plot_refuses_what_is_no_count_by_name(capsys, shown, args, error, message):
    sched = L.CosineAnnealingLR(optimizer(), T_max=4)
    num_epochs, *rest = args
    with pytest.raises(error) as err:
        plot_lr_schedule(sched, num_epochs, loader(2), *rest)
    assert str(err.value) == message
    assert shown == [] and capsys.readouterr().out == ""


# Every point of the plot is a step (for a plateau scheduler, a batch): a number
# of epochs whose steps no 64-bit integer holds is refused by name before the
# simulation starts.
# The limit named is the one the steps set, also for a length beyond 64 bits itself.
@pytest.mark.parametrize("make", [lambda opt: L.CosineAnnealingLR(opt, T_max=4), L.ReduceLROnPlateau],
                         ids=["cosine", "plateau"])
@pytest.mark.parametrize("num_epochs, steps", [(2**62, 2**63), (2**63, 2**64), (1e19, 2 * 10**19)],
                         ids=["2**62", "2**63", "1e19"])
def test_plot_refuses_epochs_whose_steps_no_64_bit_integer_holds(capsys, shown, make, num_epochs, steps):
    sched = make(optimizer())
    with pytest.raises(ValueError) as err:
        plot_lr_schedule(sched, num_epochs, loader(2))
    assert str(err.value) == (f"num_epochs must be at most 4611686018427387903, got {num_epochs} (that is "
                              f"{steps} steps at 2 per epoch, beyond what a 64-bit integer holds)")
    assert shown == [] and capsys.readouterr().out == ""


def test_plot_refuses_max_groups_below_one(capsys, shown):
    with pytest.raises(ValueError, match="max_groups must be at least 1, got 0"):
        plot_lr_schedule(L.CosineAnnealingLR(optimizer(), T_max=4), 1, loader(2), max_groups=0)
    assert shown == [] and capsys.readouterr().out == ""


def test_plot_warmup_chain_matches_training_and_is_restored(capsys, shown):
    opt = optimizer()
    config = {"name": "cosine", "cosine": {"T_max": 2, "eta_min": 1e-3}, "warmup": WARMUP}
    sched = create_scheduler(opt, config, loader(5), 2)
    before = sched.state_dict()
    plot_lr_schedule(sched, 3, loader(5), 2)
    ax, steps_ax = main_axes(shown[0])
    plotted = list(ax.get_lines()[0].get_ydata())
    assert len(plotted) == 9 and steps_ax.get_xlim() == (0, 9)
    assert sched.state_dict() == before
    assert [s.last_epoch for s in sched._schedulers] == [0, -1]
    # Restored objects then give the trainer exactly the plotted rates.
    used, final = run_trainer(opt, sched, 3, 5, 2)
    assert used == plotted
    assert final == pytest.approx(1e-3)


class RecordingPlateau(L.ReduceLROnPlateau):
    metrics = []

    def step(self, metrics):
        RecordingPlateau.metrics.append(metrics)
        super().step(metrics)


class CountingSGD(torch.optim.SGD):
    steps = 0

    def step(self, closure=None):
        CountingSGD.steps += 1
        return super().step(closure)


@pytest.mark.parametrize("gas", [1, 4, 0])
def test_plot_plateau_holds_each_epoch_for_every_batch(capsys, shown, gas):
    RecordingPlateau.metrics, CountingSGD.steps = [], 0
    opt = optimizer(cls=CountingSGD)
    sched = RecordingPlateau(opt, patience=2, factor=0.5)
    fields = ("best", "num_bad_epochs", "cooldown_counter", "last_epoch", "_last_lr")
    before = {k: getattr(sched, k) for k in fields}
    plot_lr_schedule(sched, 6, loader(4), gas)
    assert RecordingPlateau.metrics == [0.0, 1.0, 1.0, 0.0, 1.0, 1.0]
    assert CountingSGD.steps == 0
    line = main_axes(shown[0])[0].get_lines()[0]
    assert len(line.get_xdata()) == 24 and line.get_xdata()[-1] == 6
    # The fourth epoch's step reduced the rate; each epoch's rate holds for all 4 batches.
    assert list(line.get_ydata()) == [0.1] * 16 + [0.05] * 8
    assert {k: getattr(sched, k) for k in fields} == before
    assert sched.optimizer is opt and lrs(opt) == [0.1]
    for _ in range(4):
        sched.step(1.0)
    assert lrs(opt) == [0.05]


@pytest.mark.filterwarnings("ignore:Attempting to set identical")
@pytest.mark.parametrize("epochs, batches, gas", [(0, 4, 1), (3, 0, 1)])
def test_plot_without_points_still_draws(capsys, shown, epochs, batches, gas):
    sched = L.CosineAnnealingLR(optimizer(), T_max=4)
    plot_lr_schedule(sched, epochs, loader(batches), gas)
    assert capsys.readouterr().out == ""
    [fig] = shown
    assert len(main_axes(fig)[0].get_lines()[0].get_xdata()) == 0


def test_plot_leaves_parameters_gradients_and_optimizer_state_alone(shown):
    opt = optimizer(2, momentum=0.9)
    params = [g["params"][0] for g in opt.param_groups]
    for p in params:
        p.grad = torch.full_like(p, 0.5)
    opt.step()  # momentum buffers exist now
    grads = [torch.full_like(p, 2.0) for p in params]
    for p, g in zip(params, grads):
        p.grad = g  # pending gradients at plot time
    weights = [p.detach().clone() for p in params]
    buffers = [opt.state[p]["momentum_buffer"].clone() for p in params]
    sched = L.CosineAnnealingLR(opt, T_max=3)

    plot_lr_schedule(sched, 2, loader(3))

    assert all(torch.equal(p, w) for p, w in zip(params, weights))
    assert all(p.grad is g for p, g in zip(params, grads))
    assert all(torch.equal(opt.state[p]["momentum_buffer"], b) for p, b in zip(params, buffers))


class FailingCosine(L.CosineAnnealingLR):
    calls = 0
    fail_at = None

    def step(self, *args, **kwargs):
        FailingCosine.calls += 1
        if FailingCosine.calls == FailingCosine.fail_at:
            raise RuntimeError("simulated failure")
        super().step(*args, **kwargs)


def test_plot_restores_state_when_simulation_fails(shown):
    opt = optimizer(2, momentum=0.9)
    params = [g["params"][0] for g in opt.param_groups]
    sched = FailingCosine(opt, T_max=5)
    grads = [torch.ones_like(p) for p in params]
    for p, g in zip(params, grads):
        p.grad = g
    before = (sched.state_dict(), lrs(opt))
    FailingCosine.calls, FailingCosine.fail_at = 0, 4
    with pytest.raises(RuntimeError, match="simulated failure"):
        plot_lr_schedule(sched, 2, loader(3))
    FailingCosine.fail_at = None
    assert (sched.state_dict(), lrs(opt)) == before
    assert all(p.grad is g for p, g in zip(params, grads))
    assert all(torch.equal(p, torch.ones(3)) for p in params)
    assert shown == []


def test_plot_refuses_bad_accumulation_for_step_schedules_and_restores(shown):
    opt = optimizer()
    sched = L.CosineAnnealingLR(opt, T_max=3)
    before = sched.state_dict()
    with pytest.raises(ValueError, match="gradient_accumulation_steps must be at least 1"):
        plot_lr_schedule(sched, 2, loader(3), 0)
    assert sched.state_dict() == before and shown == []


def test_plot_reads_every_groups_rate_while_counting(capsys, shown):
    # A group beyond the shown ones is still read before anything is printed.
    opt = optimizer(2)
    sched = L.LambdaLR(opt, lambda step: 1.0)
    del opt.param_groups[1]["lr"]
    with pytest.raises(KeyError, match="'lr'"):
        plot_lr_schedule(sched, 0, loader(2), max_groups=1)
    assert capsys.readouterr().out == "" and shown == []


class RaisingNumber:
    """A number whose conversion to float raises `error` (a Ctrl-C while a count is read)."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


# Reading a count as a float without a fraction takes only ordinary failures for "no count".
@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, MemoryError])
@pytest.mark.parametrize("config", [
    {"name": "cosine_warm", "cosine_warm": {"T_0": TEXT}},
    {"name": "reduce_lr", "reduce_lr": {"patience": 2, "cooldown": TEXT}},
], ids=["T_0", "cooldown"])
def test_an_interrupt_while_reading_a_count_reaches_the_caller(capsys, config, error):
    with pytest.raises(error):
        create_scheduler(optimizer(), with_text(config, RaisingNumber(error)), loader(4))


def test_a_count_whose_float_conversion_fails_is_refused_by_name(capsys):
    with pytest.raises(TypeError, match=r"^scheduler_config\['cosine_warm'\]\['T_0'\] must be an integer, got "):
        create_scheduler(optimizer(), {"name": "cosine_warm", "cosine_warm": {"T_0": RaisingNumber(ValueError)}},
                         loader(4))
