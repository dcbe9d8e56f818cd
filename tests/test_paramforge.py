import copy
import math
import re

import numpy as np
import pytest
import torch
import yaml
from torch import nn

from configlib import HeldDict, HeldList, held, interrupted_at_every_read
from corvane.utils import paramforge
from textsettings import CARRIER_DTYPES, COUNT_HINTS, TEXT, TEXT_HINTS, carriers, held_number, with_text


class TinyTransformer(nn.Module):
    """Parameter names shaped like a decoder model's, at depths 1 to 3."""

    def __init__(self):
        super().__init__()
        self.target_embedding = nn.Embedding(5, 4)
        self.dec_layers = nn.ModuleList(
            nn.ModuleDict({"self_attn": nn.Linear(4, 4), "ffn": nn.Linear(4, 4)}) for _ in range(2)
        )
        self.final_linear = nn.Linear(4, 5)


@pytest.fixture
def model():
    torch.manual_seed(0)
    return TinyTransformer()


def names(model):
    return [n for n, _ in model.named_parameters()]


ADAM = {"betas": [0.9, 0.999], "eps": 1e-08, "amsgrad": False}
SGD = {"momentum": 0.9, "nesterov": True, "dampening": 0}


def cfg(**over):
    base = {"name": "adamw", "lr": 1e-4, "weight_decay": 0.01, "adam": ADAM, "adamw": ADAM, "sgd": SGD}
    base.update(over)
    return base


def run(model, config, capsys):
    opt = paramforge(model, config)
    return opt, capsys.readouterr().out


def group_lrs(opt):
    return {g["name"]: g["lr"] for g in opt.param_groups}


def step_twice(opt, model):
    """Two steps on a loss that reaches every parameter: torch has then used every setting."""
    for _ in range(2):
        opt.zero_grad()
        sum(p.square().sum() for p in model.parameters()).backward()
        opt.step()


# -- whole reports ---------------------------------------------------------------

REPORTS = {
    "single_adam": (
        cfg(name="Adam", lr=0.001),
        "\n🔧 Configuring Optimizer:\n"
        "├── Type: ADAM\n"
        "├── Base LR: 0.001\n"
        "├── Weight Decay: 0.01\n"
        "├── Layer-wise Decay: Disabled\n"
        "└── Adam Specific:\n"
        "    ├── Betas: [0.9, 0.999]\n"
        "    ├── Epsilon: 1e-08\n"
        "    └── AMSGrad: False\n",
    ),
    "patterns_with_default_group": (
        cfg(
            name="AdamW",
            lr=1e-05,
            param_groups=[
                {"name": "decoder", "patterns": ["dec_layers"], "lr": 0.0003},
                {"name": "embeddings", "patterns": ["embedding", "pos"]},
            ],
        ),
        "\n🔧 Configuring Optimizer:\n"
        "├── Type: ADAMW\n"
        "├── Base LR: 1e-05\n"
        "├── Weight Decay: 0.01\n"
        "├── Parameter Groups:\n"
        "│   ├── Group: decoder\n"
        "│   │   ├── LR: 0.0003\n"
        "│   │   └── Patterns: ['dec_layers']\n"
        "│   ├── Group: embeddings\n"
        "│   │   ├── LR: 1e-05\n"
        "│   │   └── Patterns: ['embedding', 'pos']\n"
        "│   └── Default Group (unmatched parameters)\n"
        "└── AdamW Specific:\n"
        "    ├── Betas: [0.9, 0.999]\n"
        "    ├── Epsilon: 1e-08\n"
        "    └── AMSGrad: False\n",
    ),
    "patterns_all_claimed": (
        cfg(name="sgd", lr=0.1, weight_decay=0, param_groups=[{"name": "all", "patterns": [""]}]),
        "\n🔧 Configuring Optimizer:\n"
        "├── Type: SGD\n"
        "├── Base LR: 0.1\n"
        "├── Weight Decay: 0\n"
        "├── Parameter Groups:\n"
        "│   ├── Group: all\n"
        "│   │   ├── LR: 0.1\n"
        "│   │   └── Patterns: ['']\n"
        "└── SGD Specific:\n"
        "    ├── Momentum: 0.9\n"
        "    ├── Nesterov: True\n"
        "    └── Dampening: 0\n",
    ),
    "global_decay": (
        cfg(name="SGD", lr=0.1, layer_decay={"enabled": True, "decay_rate": 0.5}),
        "\n🔧 Configuring Optimizer:\n"
        "├── Type: SGD\n"
        "├── Base LR: 0.1\n"
        "├── Weight Decay: 0.01\n"
        "├── Layer-wise Decay: Enabled\n"
        "│   └── Decay Rate: 0.5\n"
        "├── Layer Learning Rates (sample):\n"
        "│   ├── target_embedding.weight: 0.050000\n"
        "│   ├── dec_layers.0.self_attn.weight: 0.012500\n"
        "│   ├── dec_layers.0.self_attn.bias: 0.012500\n"
        "│   └── ... (8 more layers)\n"
        "└── SGD Specific:\n"
        "    ├── Momentum: 0.9\n"
        "    ├── Nesterov: True\n"
        "    └── Dampening: 0\n",
    ),
}


@pytest.mark.parametrize("key", REPORTS)
def test_report_lines(model, capsys, key):
    config, expected = REPORTS[key]
    _, out = run(model, config, capsys)
    assert out == expected


# -- single group ------------------------------------------------------------------


@pytest.mark.parametrize("param_groups", ["absent", [], None])
def test_single_group_holds_every_parameter(model, capsys, param_groups):
    model.target_embedding.weight.requires_grad_(False)
    config = cfg(name="sgd", lr=0.05)
    if param_groups != "absent":
        config["param_groups"] = param_groups
    opt, _ = run(model, config, capsys)
    assert type(opt) is torch.optim.SGD
    [group] = opt.param_groups
    assert list(group)[:3] == ["params", "lr", "name"]
    assert group["name"] == "model" and group["lr"] == 0.05
    # Frozen parameters stay part of the one group.
    assert [id(p) for p in group["params"]] == [id(p) for p in model.parameters()]
    assert (group["momentum"], group["nesterov"], group["dampening"], group["weight_decay"]) == (
        0.9, True, 0, 0.01)


@pytest.mark.parametrize("enabled", [0, "", None, False])
def test_false_enabled_values_leave_decay_off(model, capsys, enabled):
    opt, out = run(model, cfg(layer_decay={"enabled": enabled}), capsys)
    assert "├── Layer-wise Decay: Disabled\n" in out
    assert len(opt.param_groups) == 1


@pytest.mark.parametrize(
    "kind, cls, section",
    [("adam", torch.optim.Adam, "adam"), ("ADAMW", torch.optim.AdamW, "adamw"), ("Sgd", torch.optim.SGD, "sgd")],
)
def test_kind_selected_in_any_case(model, capsys, kind, cls, section):
    config = cfg(name=kind, adam={"betas": (0.8, 0.9), "eps": 1e-06, "amsgrad": True})
    opt, out = run(model, config, capsys)
    assert type(opt) is cls
    assert f"├── Type: {kind.upper()}\n" in out
    if section == "adam":
        group = opt.param_groups[0]
        assert (group["betas"], group["eps"], group["amsgrad"]) == ((0.8, 0.9), 1e-06, True)


# Each section differs from the others and from torch's defaults, and the weight
# decay is neither Adam's nor AdamW's default, so a dropped or crossed setting shows.
SETTINGS = {
    "adam": {"betas": (0.8, 0.9), "eps": 1e-06, "amsgrad": True},
    "adamw": {"betas": (0.7, 0.95), "eps": 1e-05, "amsgrad": True},
    "sgd": {"momentum": 0.7, "nesterov": False, "dampening": 0.25},
}


@pytest.mark.parametrize("kind, cls", [("adam", torch.optim.Adam), ("adamw", torch.optim.AdamW),
                                       ("sgd", torch.optim.SGD)])
@pytest.mark.parametrize("grouping", [
    {},
    {"param_groups": [{"name": "attn", "patterns": ["self_attn"], "lr": 0.5}]},
    {"layer_decay": {"enabled": True, "decay_rate": 0.5}},
], ids=["single", "patterns", "layer_decay"])
def test_settings_reach_every_group(model, capsys, kind, cls, grouping):
    config = cfg(name=kind, weight_decay=0.123, **copy.deepcopy(SETTINGS), **grouping)
    opt, _ = run(model, config, capsys)
    assert type(opt) is cls
    assert len(opt.param_groups) == (1 if not grouping else len(names(model)))
    expected = dict(SETTINGS[kind], weight_decay=0.123)
    for group in opt.param_groups:
        assert {k: group[k] for k in expected} == expected, group["name"]
    assert opt.defaults["weight_decay"] == 0.123


# -- pattern groups -----------------------------------------------------------------


def test_pattern_groups_first_match_wins_and_default_group(model, capsys):
    model.final_linear.bias.requires_grad_(False)
    config = cfg(
        lr=0.01,
        param_groups=[
            {"name": "attn", "patterns": ["nothing", "self_attn"], "lr": 0.5},
            # Also matches the attention parameters, which the group above already claimed.
            {"name": "decoder", "patterns": ["dec_layers."], "lr": 0.2,
             "layer_decay": {"enabled": True, "decay_rate": 0.5}},
            {"name": "unused", "patterns": [], "lr": 9.0},
        ],
    )
    opt, out = run(model, config, capsys)
    assert [g["name"] for g in opt.param_groups] == [
        "dec_layers.0.self_attn.weight", "dec_layers.0.self_attn.bias",
        "dec_layers.1.self_attn.weight", "dec_layers.1.self_attn.bias",
        "dec_layers.0.ffn.weight", "dec_layers.0.ffn.bias",
        "dec_layers.1.ffn.weight", "dec_layers.1.ffn.bias",
        # default group, in model order; the frozen bias has no entry
        "target_embedding.weight", "final_linear.weight",
    ]
    lrs = group_lrs(opt)
    assert lrs["dec_layers.1.self_attn.bias"] == 0.5
    assert lrs["dec_layers.0.ffn.weight"] == 0.2 * 0.5**3
    assert lrs["target_embedding.weight"] == 0.01 and lrs["final_linear.weight"] == 0.01
    # One group per parameter, each holding that very tensor.
    params = dict(model.named_parameters())
    for g in opt.param_groups:
        [p] = g["params"]
        assert p is params[g["name"]]
        assert list(g)[:3] == ["params", "lr", "name"]
    # A group that claims nothing still prints its lines.
    assert "│   ├── Group: unused\n│   │   ├── LR: 9.0\n│   │   └── Patterns: []\n" in out


@pytest.mark.parametrize("frozen, group", [
    ("dec_layers.0.self_attn.bias", {"name": "attn", "patterns": ["self_attn"]}),
    ("dec_layers.1.ffn.weight", {"name": "dec", "patterns": ["dec_layers"], "lr": 0.2,
                                 "layer_decay": {"enabled": True, "decay_rate": 0.5}}),
    ("target_embedding.weight", {"name": "all", "patterns": [""]}),
])
def test_frozen_parameter_matched_by_a_pattern_is_left_out(model, capsys, frozen, group):
    params = dict(model.named_parameters())
    params[frozen].requires_grad_(False)
    opt, _ = run(model, cfg(param_groups=[group]), capsys)
    held = [p for g in opt.param_groups for p in g["params"]]
    assert all(p is not params[frozen] for p in held)
    assert frozen not in [g["name"] for g in opt.param_groups]
    assert len(held) == len(params) - 1


@pytest.mark.parametrize("name, decay", [("sgd", 1e5), ("adam", 1e5)])
def test_a_frozen_parameter_the_optimizer_never_holds_limits_no_setting(model, capsys, name, decay):
    # A weight decay beyond float16 fits every parameter the groups hold; the
    # frozen float16 layer is in no group, and torch never scales it.
    model.final_linear.half().requires_grad_(False)
    config = cfg(name=name, weight_decay=decay, param_groups=[{"name": "emb", "patterns": ["target"]}])
    opt, _ = run(model, config, capsys)
    assert opt.defaults["weight_decay"] == decay
    with pytest.raises(ValueError, match=r"^opt_config\['weight_decay'\] is 100000.0, beyond the largest value a "
                                         r"float16 parameter holds"):
        paramforge(model, cfg(name=name, weight_decay=decay))  # the single group holds it


def test_pattern_group_defaults(model, capsys):
    # No group lr -> base lr; decay on without a rate -> factor 1.0.
    config = cfg(lr=0.003, param_groups=[{"name": "g", "patterns": ["."], "layer_decay": {"enabled": True}}])
    opt, out = run(model, config, capsys)
    assert set(group_lrs(opt).values()) == {0.003}
    assert len(opt.param_groups) == len(names(model))
    assert "Default Group" not in out
    assert "│   │   ├── LR: 0.003\n" in out


def test_pattern_mode_ignores_top_level_layer_decay(model, capsys):
    config = cfg(param_groups=[{"name": "emb", "patterns": ["embedding"]}], layer_decay={"enabled": True})
    _, out = run(model, config, capsys)
    assert "Layer-wise Decay" not in out and "Default Group" in out


def test_pattern_match_crosses_dots(model, capsys):
    config = cfg(param_groups=[{"name": "g", "patterns": ["0.ffn.b"], "lr": 1.0}])
    opt, _ = run(model, config, capsys)
    assert opt.param_groups[0]["name"] == "dec_layers.0.ffn.bias"
    assert opt.param_groups[0]["lr"] == 1.0


# -- global layer-wise decay ---------------------------------------------------------


def test_global_decay_rates_by_depth(model, capsys):
    model.dec_layers[1].ffn.weight.requires_grad_(False)
    opt, out = run(model, cfg(lr=0.1, layer_decay={"enabled": True, "decay_rate": 0.9}), capsys)
    trainable = [(n, p) for n, p in model.named_parameters() if p.requires_grad]
    assert [g["name"] for g in opt.param_groups] == ["model." + n for n, _ in trainable]
    for g, (n, p) in zip(opt.param_groups, trainable):
        assert g["lr"] == 0.1 * 0.9 ** n.count(".")
        assert g["params"] == [p]
    assert f"│   └── ... ({len(trainable) - 3} more layers)\n" in out


class Params(nn.Module):
    def __init__(self, n, frozen=0):
        super().__init__()
        for i in range(n):
            self.register_parameter(f"p{i}", nn.Parameter(torch.zeros(1), requires_grad=i >= frozen))


@pytest.mark.parametrize(
    "n, frozen, tail",
    [
        (3, 0, "│   ├── p2: 0.200000\n└── Adam"),
        (4, 0, "│   ├── p2: 0.200000\n│   └── ... (1 more layers)\n└── Adam"),
        (5, 1, "│   ├── p3: 0.200000\n│   └── ... (1 more layers)\n└── Adam"),
    ],
)
def test_global_decay_sample_lines(capsys, n, frozen, tail):
    _, out = run(Params(n, frozen), cfg(name="adam", lr=0.2, layer_decay={"enabled": True, "decay_rate": 0.5}), capsys)
    assert tail in out


def test_no_trainable_parameter_fails_in_constructor_after_report(capsys):
    with pytest.raises(ValueError, match="empty parameter list"):
        paramforge(Params(2, frozen=2), cfg(layer_decay={"enabled": True, "decay_rate": 0.5}))
    out = capsys.readouterr().out
    assert out.endswith("├── Layer Learning Rates (sample):\n└── AdamW Specific:\n"
                        "    ├── Betas: [0.9, 0.999]\n    ├── Epsilon: 1e-08\n    └── AMSGrad: False\n")


# -- failures ------------------------------------------------------------------------


def without(d, *path):
    d = copy.deepcopy(d)
    node = d
    for key in path[:-1]:
        node = node[key]
    del node[path[-1]]
    return d


GROUP_KEY = " is missing: every group needs its patterns and a name"


class Interrupting(HeldDict):
    """A section whose lookups are cut short by Ctrl-C."""

    def __contains__(self, key):
        raise KeyboardInterrupt

    def __getitem__(self, key):
        raise KeyboardInterrupt


# Each row: a configuration missing a key the chosen mode and kind read, and the
# key's full name. The KeyError comes before the report's first line.
MISSING = [
    (without(cfg(), "name"), "opt_config['name']"),
    (without(cfg(), "lr"), "opt_config['lr']"),
    (without(cfg(), "weight_decay"), "opt_config['weight_decay']"),
    # A group's key is named with its group: a bare 'name' reads like the optimizer's.
    (cfg(param_groups=[{"name": "g"}]), "opt_config['param_groups'][0]['patterns']"),
    (cfg(param_groups=[{"name": "g", "patterns": ["x"]}, {"patterns": ["dec"]}]),
     "opt_config['param_groups'][1]['name']"),
    (cfg(layer_decay={"enabled": True}), "opt_config['layer_decay']['decay_rate']"),
    (without(cfg(), "adamw"), "opt_config['adamw']"),
    (without(cfg(name="adam"), "adam"), "opt_config['adam']"),
    (without(cfg(name="sgd"), "sgd"), "opt_config['sgd']"),
    (without(cfg(name="sgd"), "sgd", "momentum"), "opt_config['sgd']['momentum']"),
    (without(cfg(name="sgd"), "sgd", "nesterov"), "opt_config['sgd']['nesterov']"),
    (without(cfg(name="SGD"), "sgd", "dampening"), "opt_config['sgd']['dampening']"),
    (without(cfg(name="adam"), "adam", "betas"), "opt_config['adam']['betas']"),
    (without(cfg(name="adam"), "adam", "amsgrad"), "opt_config['adam']['amsgrad']"),
    (without(cfg(), "adamw", "eps"), "opt_config['adamw']['eps']"),
    (without(cfg(name="AdamW"), "adamw", "betas"), "opt_config['adamw']['betas']"),
]


# A missing section or key of the chosen kind says what that very kind reads.
KIND_ADVICE = {
    "opt_config['sgd']": "the 'sgd' optimizer reads momentum, nesterov and dampening from it",
    "opt_config['adam']": "the 'adam' optimizer reads betas, eps and amsgrad from it",
    "opt_config['adamw']": "the 'adamw' optimizer reads betas, eps and amsgrad from it",
    "opt_config['sgd']['dampening']": "the 'sgd' optimizer is built with it",
    "opt_config['adam']['betas']": "the 'adam' optimizer is built with it",
    "opt_config['adamw']['eps']": "the 'adamw' optimizer is built with it",
}


@pytest.mark.parametrize("hold", [lambda c: c, held], ids=["dict", "held"])
@pytest.mark.parametrize("config, key", MISSING, ids=[row[1] for row in MISSING])
def test_missing_keys_are_named_in_full_before_the_report(model, capsys, config, key, hold):
    with pytest.raises(KeyError) as err:
        paramforge(model, hold(config))
    assert err.value.args[0].startswith(key + " is missing: ")
    if "param_groups" in key:
        assert err.value.args[0] == key + GROUP_KEY
    if key in KIND_ADVICE:
        assert err.value.args[0] == f"{key} is missing: {KIND_ADVICE[key]}"
    assert capsys.readouterr().out == ""


# Keys the chosen mode or kind never reads are not required.
NOT_READ = [
    without(without(cfg(name="sgd"), "adam"), "adamw"),
    without(without(cfg(name="adam"), "sgd"), "adamw"),
    {"name": "adamw", "lr": 1e-4, "weight_decay": 0.0, "adamw": ADAM},
    # Pattern mode never reads the top-level decay, a group's decay rate defaults to 1.0.
    cfg(param_groups=[{"name": "g", "patterns": ["dec"], "layer_decay": {"enabled": True}}],
        layer_decay={"enabled": True}),
    cfg(layer_decay={"enabled": False}),
]


@pytest.mark.parametrize("config", NOT_READ, ids=range(len(NOT_READ)))
def test_keys_that_are_not_read_are_not_required(model, capsys, config):
    opt, _ = run(model, config, capsys)
    step_twice(opt, model)


class Defaults(dict):
    """A section that serves a default for a key it lacks, as a defaultdict does."""

    def __init__(self, items, **defaults):
        super().__init__(items)
        self.defaults = defaults

    def __missing__(self, key):
        if key not in self.defaults:
            raise KeyError(key)
        value = self.defaults[key]
        if isinstance(value, type) and issubclass(value, BaseException):
            raise value
        return value


@pytest.mark.parametrize("config", [
    Defaults(without(cfg(name="adam"), "weight_decay"), weight_decay=0.0),
    without(cfg(name="adam"), "adam") | {"adam": Defaults(without(ADAM, "amsgrad"), amsgrad=False)},
    Defaults(without(cfg(name="sgd"), "sgd"), sgd=SGD),
    cfg(name="sgd", sgd=Defaults({"momentum": 0.9}, nesterov=True, dampening=0)),
    cfg(param_groups=[Defaults({"patterns": ["dec"]}, name="decoder")]),
], ids=["weight_decay", "amsgrad", "sgd", "nesterov", "group-name"])
def test_a_section_that_serves_a_default_needs_no_key(model, capsys, config):
    opt, out = run(model, config, capsys)
    step_twice(opt, model)


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError])
def test_ctrl_c_in_a_missing_hook_comes_out_as_itself(model, capsys, error):
    with pytest.raises(error):
        paramforge(model, Defaults(without(cfg(), "weight_decay"), weight_decay=error))
    assert capsys.readouterr().out == ""


class IntInterrupted(int):
    """An int whose conversion to float is interrupted (a Ctrl-C while a rate is read)."""

    def __float__(self):
        raise KeyboardInterrupt


class PlainInterrupted(float):
    """A decay factor whose conversion to the plain float it holds, which a rate
    is scaled with, is interrupted (the checks read a float's value directly)."""

    def __float__(self):
        raise KeyboardInterrupt


# Reading a number that may be too large for a float, and scaling a rate that
# may overflow, take only an overflow for "too large".
@pytest.mark.parametrize("settings", [
    {"lr": IntInterrupted(1)},
    {"adamw": dict(ADAM, eps=IntInterrupted(0))},
    {"layer_decay": {"enabled": True, "decay_rate": PlainInterrupted(0.5)}},
    {"param_groups": [{"name": "g", "patterns": ["dec"], "layer_decay": {"enabled": True, "decay_rate": PlainInterrupted(0.5)}}]},
], ids=["lr", "eps", "decay", "group-decay"])
def test_ctrl_c_while_a_number_is_read_reaches_the_caller(model, capsys, settings):
    with pytest.raises(KeyboardInterrupt):
        paramforge(model, cfg(**settings))
    assert capsys.readouterr().out == ""


# A Ctrl-C at any read of a setting (a lookup, a number's conversion), also in
# the checks of combinations (Nesterov, AdamW's decay times each group's rate)
# and where torch is handed its plain numbers, reaches the caller as itself.
@pytest.mark.parametrize("settings", [
    cfg(name="sgd", lr=1e-3, weight_decay=1e-4, sgd={"momentum": 0.9, "nesterov": True, "dampening": 0.0}),
    cfg(name="adamw", lr=1e-2, weight_decay=0.5, param_groups=[
        {"name": "dec", "patterns": ["dec"], "lr": 1e-3, "layer_decay": {"enabled": True, "decay_rate": 0.5}}]),
    cfg(name="adamw", lr=1e-2, weight_decay=0.5, layer_decay={"enabled": True, "decay_rate": 0.5}),
    cfg(name="adam", lr=1e-2, weight_decay=0.5),
], ids=["sgd-nesterov", "adamw-groups", "adamw-layer-decay", "adam"])
def test_ctrl_c_at_every_read_of_a_setting_reaches_the_caller(model, capsys, settings):
    assert interrupted_at_every_read(lambda c: paramforge(model, c), settings) > 10


def test_unsupported_kind_needs_no_kind_section(model, capsys):
    config = {"name": "rmsprop", "lr": 1e-4, "weight_decay": 0.0}
    with pytest.raises(ValueError, match="^Unsupported optimizer: rmsprop$"):
        paramforge(model, config)
    assert capsys.readouterr().out.endswith("├── Layer-wise Decay: Disabled\n")


@pytest.mark.parametrize("where", ["opt_config", "sgd", "group"])
def test_ctrl_c_in_a_lookup_is_not_taken_for_a_missing_key(model, capsys, where):
    config = cfg(name="sgd")
    if where == "opt_config":
        config = Interrupting(config)
    elif where == "sgd":
        config["sgd"] = Interrupting(SGD)
    else:
        config["param_groups"] = [Interrupting({"name": "g", "patterns": ["dec"]})]
    with pytest.raises(KeyboardInterrupt):
        paramforge(model, config)
    assert capsys.readouterr().out == ""


# YAML 1.1 reads 3e-3 (no dot) as text. Each row: kind, settings over cfg(), and
# the setting's name as the caller wrote it; TEXT marks where the text goes.
TEXT_SETTINGS = [
    ("adamw", {"lr": TEXT}, "opt_config['lr']"),
    ("sgd", {"weight_decay": TEXT}, "opt_config['weight_decay']"),
    ("adamw", {"param_groups": [{"name": "a", "patterns": ["x"]},
                                {"name": "b", "patterns": ["nothing"], "lr": TEXT}]},
     "opt_config['param_groups'][1]['lr']"),
    ("adam", {"param_groups": [{"name": "a", "patterns": ["dec"],
                                "layer_decay": {"enabled": True, "decay_rate": TEXT}}]},
     "opt_config['param_groups'][0]['layer_decay']['decay_rate']"),
    ("sgd", {"layer_decay": {"enabled": True, "decay_rate": TEXT}}, "opt_config['layer_decay']['decay_rate']"),
    ("adam", {"adam": dict(ADAM, betas=[0.9, TEXT])}, "opt_config['adam']['betas'][1]"),
    ("adamw", {"adamw": dict(ADAM, eps=TEXT)}, "opt_config['adamw']['eps']"),
    ("adam", {"adam": dict(ADAM, eps=TEXT)}, "opt_config['adam']['eps']"),
    ("sgd", {"sgd": dict(SGD, momentum=TEXT)}, "opt_config['sgd']['momentum']"),
    ("sgd", {"sgd": dict(SGD, dampening=TEXT)}, "opt_config['sgd']['dampening']"),
]


@pytest.mark.parametrize("text", ["3e-3", b"3e-3"], ids=["str", "bytes"])
@pytest.mark.parametrize("kind, settings, setting", TEXT_SETTINGS, ids=[row[2] for row in TEXT_SETTINGS])
def test_text_in_a_numeric_setting_is_refused_before_the_report(model, capsys, kind, settings, setting, text):
    with pytest.raises(TypeError) as err:
        paramforge(model, cfg(name=kind, **with_text(settings, text)))
    message = str(err.value)
    assert message.startswith(f"{setting} must be a number, got {type(text).__name__} {text!r}")
    assert "YAML" in message and "3.0e-3" in message
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("kind", ["sgd", "adam", "adamw"])
@pytest.mark.parametrize("lr", [torch.tensor(1e-3), np.float64(1e-3), np.float32(1e-3), 1],
                         ids=["tensor", "float64", "float32", "int"])
def test_numbers_of_every_kind_still_build(model, capsys, kind, lr):
    numpy_section = {"betas": (np.float64(0.9), np.float64(0.99)), "eps": np.float32(1e-8), "amsgrad": False}
    config = cfg(name=kind, lr=lr, weight_decay=np.float64(0.0), adam=numpy_section, adamw=numpy_section,
                 sgd={"momentum": np.float32(0.5), "nesterov": False, "dampening": 0})
    opt, _ = run(model, config, capsys)
    # The plain number the NumPy scalar or the tensor holds.
    assert opt.param_groups[0]["lr"] == lr and type(opt.param_groups[0]["lr"]) is type(lr.item() if
                                                                                       hasattr(lr, "item") else lr)
    # Every number torch keeps is a plain one.
    kept = {k: v for k, v in opt.defaults.items() if k in ("weight_decay", "eps", "momentum", "dampening")}
    assert all(type(v) in (int, float) for v in kept.values()), kept
    step_twice(opt, model)



@pytest.mark.parametrize("settings", [
    # Pattern mode never reads the top-level decay; a disabled one has no rate read.
    {"param_groups": [{"name": "g", "patterns": ["dec"]}], "layer_decay": {"enabled": True, "decay_rate": "0.5"}},
    {"layer_decay": {"enabled": False, "decay_rate": "0.5"}},
    {"param_groups": [{"name": "g", "patterns": ["dec"], "layer_decay": {"enabled": False, "decay_rate": "0.9"}}]},
    # Only the chosen kind's section is read.
    {"sgd": {"momentum": "0.9", "nesterov": False, "dampening": "0"}},
    # torch uses dampening only with momentum.
    {"name": "sgd", "sgd": {"momentum": 0.0, "nesterov": False, "dampening": "0"}},
], ids=["pattern-mode", "decay-off", "group-decay-off", "other-kind", "sgd-without-momentum"])
def test_text_in_a_setting_that_is_not_read_is_left_alone(model, capsys, settings):
    opt, _ = run(model, cfg(**settings), capsys)
    assert type(opt).__name__.lower() == settings.get("name", "adamw")


# Each setting the chosen kind and mode read, one wrong value a row: the error
# names the full key and comes before any report line. Rows: settings over
# cfg(), the error type and the start of its text.
GROUP = {"name": "g", "patterns": ["dec"]}
REFUSED = [
    # A string of patterns would be matched letter by letter.
    ({"param_groups": [dict(GROUP, patterns="dec")]}, TypeError,
     "opt_config['param_groups'][0]['patterns'] must be a list of strings, got str 'dec' (write it as a list: ['dec'])"),
    ({"param_groups": [GROUP, dict(GROUP, patterns=None)]}, TypeError,
     "opt_config['param_groups'][1]['patterns'] must be a list of strings, got NoneType"),
    ({"param_groups": [dict(GROUP, patterns=["dec", 3])]}, TypeError,
     "opt_config['param_groups'][0]['patterns'][1] must be a string, got int"),
    # Rates below zero: each group carries its own, so torch never checks them.
    ({"lr": -1e-3}, ValueError, "opt_config['lr'] must be at least 0, got -0.001"),
    ({"param_groups": [dict(GROUP, lr=-0.01)]}, ValueError,
     "opt_config['param_groups'][0]['lr'] must be at least 0, got -0.01"),
    ({"layer_decay": {"enabled": True, "decay_rate": -0.5}}, ValueError,
     "opt_config['layer_decay']['decay_rate'] must be at least 0, got -0.5"),
    ({"param_groups": [dict(GROUP, layer_decay={"enabled": True, "decay_rate": -0.5})]}, ValueError,
     "opt_config['param_groups'][0]['layer_decay']['decay_rate'] must be at least 0, got -0.5"),
    ({"lr": float("nan")}, ValueError, "opt_config['lr'] must be a finite number, got nan"),
    # A bool is never a number (YAML reads yes, on and true as True), nor is an
    # infinite value a rate, weight or factor: each refused by its full key.
    *[(settings, exc, f"opt_config{key} must be {needs}, got {got}")
      for value, exc, needs, got in [(True, TypeError, "a number", "bool"), (np.True_, TypeError, "a number", "numpy.bool"),
                                     (False, TypeError, "a number", "bool"),
                                     (float("inf"), ValueError, "a finite number", "inf"),
                                     (np.float32("inf"), ValueError, "a finite number", "inf"),
                                     (float("-inf"), ValueError, "a finite number", "-inf"),
                                     (10**400, ValueError, "a finite number", "an int too large for a float")]
      for settings, key in [
          ({"lr": value}, "['lr']"),
          ({"param_groups": [dict(GROUP, lr=value)]}, "['param_groups'][0]['lr']"),
          ({"weight_decay": value}, "['weight_decay']"),
          ({"name": "sgd", "sgd": dict(SGD, momentum=value)}, "['sgd']['momentum']"),
          ({"name": "sgd", "sgd": dict(SGD, dampening=value)}, "['sgd']['dampening']"),
          ({"adamw": dict(ADAM, eps=value)}, "['adamw']['eps']"),
          ({"name": "adam", "adam": dict(ADAM, betas=[0.9, value])}, "['adam']['betas'][1]"),
          ({"layer_decay": {"enabled": True, "decay_rate": value}}, "['layer_decay']['decay_rate']"),
          ({"param_groups": [dict(GROUP, layer_decay={"enabled": True, "decay_rate": value})]},
           "['param_groups'][0]['layer_decay']['decay_rate']"),
      ]],
    # Values torch turns into scalars of the parameters' type at the first step
    # (float32 here), where it fails on any beyond that type.
    ({"lr": 1e39}, ValueError, "opt_config['lr'] is 1e+39, beyond the largest value a float32 parameter holds "
                               "(3.4028234663852886e+38)"),
    ({"param_groups": [dict(GROUP, lr=1e39)]}, ValueError,
     "opt_config['param_groups'][0]['lr'] is 1e+39, beyond the largest value a float32 parameter holds"),
    ({"layer_decay": {"enabled": True, "decay_rate": 1e30}}, ValueError,
     "opt_config['layer_decay']['decay_rate'] is 1e+30, which makes the learning rate of 'dec_layers.0.self_attn.weight' "
     "1"),
    ({"param_groups": [dict(GROUP, layer_decay={"enabled": True, "decay_rate": 1e30})]}, ValueError,
     "opt_config['param_groups'][0]['layer_decay']['decay_rate'] is 1e+30, which makes the learning rate of "
     "'dec_layers.0.self_attn.weight' 1"),
    # Beyond a float itself: as a power, or as the product with the rate.
    ({"layer_decay": {"enabled": True, "decay_rate": 1e200}}, ValueError,
     "opt_config['layer_decay']['decay_rate'] is 1e+200, which makes the learning rate of 'dec_layers.0.self_attn.weight' "
     "(depth 3) too large for a float"),
    ({"lr": 1e300, "layer_decay": {"enabled": True, "decay_rate": 1e10}}, ValueError,
     "opt_config['layer_decay']['decay_rate'] is 10000000000.0, which makes the learning rate of "
     "'target_embedding.weight' (depth 1) too large for a float"),
    *[({"name": kind, "weight_decay": 1e39}, ValueError,
       "opt_config['weight_decay'] is 1e+39, beyond the largest value a float32 parameter holds") for kind in ["sgd", "adam"]],
    ({"adamw": dict(ADAM, eps=1e39)}, ValueError, "opt_config['adamw']['eps'] is 1e+39, beyond the largest value"),
    # AdamW scales the weights by 1 - lr * weight_decay: each group's product must fit.
    ({"lr": 1.0, "weight_decay": 1e39}, ValueError,
     "opt_config['weight_decay'] is 1e+39, which times the learning rate 1.0 of 'model' makes 1e+39, beyond the "
     "largest value a float32 parameter holds (3.4028234663852886e+38)"),
    ({"lr": 1.0, "weight_decay": 2e38, "layer_decay": {"enabled": True, "decay_rate": 2.0}}, ValueError,
     "opt_config['weight_decay'] is 2e+38, which times the learning rate 2.0 of 'model.target_embedding.weight' "
     "makes 4e+38, beyond the largest value a float32 parameter holds"),
    ({"param_groups": [dict(GROUP, lr=10.0)], "weight_decay": 1e38}, ValueError,
     "opt_config['weight_decay'] is 1e+38, which times the learning rate 10.0 of 'dec_layers.0.self_attn.weight' "
     "makes 1e+39, beyond the largest value a float32 parameter holds"),
    # Nesterov momentum needs a momentum and no dampening; torch would say so only after the report.
    ({"name": "sgd", "sgd": dict(SGD, dampening=0.5)}, ValueError,
     "opt_config['sgd']['dampening'] must be 0, got 0.5 (Nesterov momentum is on: opt_config['sgd']['nesterov'] "
     "is True)"),
    ({"name": "sgd", "sgd": dict(SGD, dampening=-0.5)}, ValueError,
     "opt_config['sgd']['dampening'] must be 0, got -0.5 (Nesterov momentum is on: opt_config['sgd']['nesterov'] "
     "is True)"),
    ({"name": "sgd", "sgd": dict(SGD, momentum=0)}, ValueError,
     "opt_config['sgd']['momentum'] must be greater than 0, got 0 (Nesterov momentum is on: "
     "opt_config['sgd']['nesterov'] is True)"),
    ({"name": "sgd", "sgd": HeldDict(SGD, nesterov="yes", dampening=np.float32(0.25))}, ValueError,
     "opt_config['sgd']['dampening'] must be 0, got 0.25 (Nesterov momentum is on: opt_config['sgd']['nesterov'] "
     "is yes)"),
    ({"name": "sgd", "sgd": dict(SGD, momentum=-1e39)}, ValueError, "opt_config['sgd']['momentum'] must be at least 0"),
    ({"name": "sgd", "sgd": dict(SGD, dampening=-1e39, nesterov=False)}, ValueError,
     "opt_config['sgd']['dampening'] is -1e+39, beyond the largest value a float32 parameter holds"),
    # Text that reads as false would count as true.
    ({"name": "adam", "adam": dict(ADAM, amsgrad="false")}, TypeError,
     "opt_config['adam']['amsgrad'] must be true or false, got str 'false', which would count as true"),
    ({"adamw": dict(ADAM, amsgrad="False")}, TypeError, "opt_config['adamw']['amsgrad'] must be true or false"),
    ({"name": "sgd", "sgd": dict(SGD, nesterov="false")}, TypeError,
     "opt_config['sgd']['nesterov'] must be true or false, got str 'false'"),
    ({"layer_decay": {"enabled": "No", "decay_rate": 0.5}}, TypeError,
     "opt_config['layer_decay']['enabled'] must be true or false, got str 'No'"),
    ({"param_groups": [dict(GROUP, layer_decay={"enabled": " off "})]}, TypeError,
     "opt_config['param_groups'][0]['layer_decay']['enabled'] must be true or false, got str ' off '"),
    ({"layer_decay": {"enabled": b"0", "decay_rate": 0.5}}, TypeError,
     "opt_config['layer_decay']['enabled'] must be true or false, got bytes b'0'"),
    # YAML reads None, Null and NONE as text (only null and ~ are None).
    ({"adamw": dict(ADAM, amsgrad="None")}, TypeError,
     "opt_config['adamw']['amsgrad'] must be true or false, got str 'None', which would count as true"),
    ({"name": "sgd", "sgd": dict(SGD, nesterov="null")}, TypeError,
     "opt_config['sgd']['nesterov'] must be true or false, got str 'null'"),
    ({"layer_decay": {"enabled": " NONE ", "decay_rate": 0.5}}, TypeError,
     "opt_config['layer_decay']['enabled'] must be true or false, got str ' NONE '"),
    ({"param_groups": [dict(GROUP, layer_decay={"enabled": "Null"})]}, TypeError,
     "opt_config['param_groups'][0]['layer_decay']['enabled'] must be true or false, got str 'Null'"),
    ({"layer_decay": {"enabled": b"none", "decay_rate": 0.5}}, TypeError,
     "opt_config['layer_decay']['enabled'] must be true or false, got bytes b'none'"),
    # A flag is tested for truth, which several values do not have.
    ({"adamw": dict(ADAM, amsgrad=torch.tensor([True, False]))}, TypeError,
     "opt_config['adamw']['amsgrad'] must be true or false, got torch.Tensor, which has no single truth value"),
    ({"layer_decay": {"enabled": np.array([1, 0]), "decay_rate": 0.5}}, TypeError,
     "opt_config['layer_decay']['enabled'] must be true or false, got numpy.ndarray, which has no single truth value"),
    # Values torch keeps until the first step fails on them.
    ({"lr": None}, TypeError, "opt_config['lr'] must be a number, got NoneType"),
    ({"lr": [1e-3]}, TypeError, "opt_config['lr'] must be a number, got list"),
    ({"param_groups": [dict(GROUP, lr=None)]}, TypeError,
     "opt_config['param_groups'][0]['lr'] must be a number, got NoneType"),
    ({"adamw": dict(ADAM, betas=[0.9, 0.99, 0.999])}, ValueError,
     "opt_config['adamw']['betas'] must be a list of 2 numbers, got 3: [0.9, 0.99, 0.999]"),
    ({"name": "sgd", "sgd": dict(SGD, nesterov=False, dampening=None)}, TypeError,
     "opt_config['sgd']['dampening'] must be a number, got NoneType"),
    # Wrong kinds that failed with a message not naming the setting.
    ({"name": None}, TypeError, "opt_config['name'] must be a string, got NoneType"),
    ({"name": 3}, TypeError, "opt_config['name'] must be a string, got int"),
    ({"name": ["adam"]}, TypeError, "opt_config['name'] must be a string, got list"),
    ({"param_groups": "dec"}, TypeError,
     "opt_config['param_groups'] must be a list of group settings (dictionaries), got str"),
    ({"param_groups": GROUP}, TypeError,
     "opt_config['param_groups'] must be a list of group settings (dictionaries), got dict"),
    ({"param_groups": [GROUP, ["dec"]]}, TypeError,
     "opt_config['param_groups'][1] must be a dictionary of settings, got list"),
    ({"param_groups": [dict(GROUP, patterns=[3])]}, TypeError,
     "opt_config['param_groups'][0]['patterns'][0] must be a string, got int"),
    ({"layer_decay": None}, TypeError, "opt_config['layer_decay'] must be a dictionary of settings, got NoneType"),
    ({"layer_decay": "on"}, TypeError, "opt_config['layer_decay'] must be a dictionary of settings, got str"),
    ({"param_groups": [dict(GROUP, layer_decay=[True])]}, TypeError,
     "opt_config['param_groups'][0]['layer_decay'] must be a dictionary of settings, got list"),
    ({"name": "adam", "adam": None}, TypeError, "opt_config['adam'] must be a dictionary of settings, got NoneType"),
    ({"adamw": "default"}, TypeError, "opt_config['adamw'] must be a dictionary of settings, got str"),
    ({"name": "sgd", "sgd": [0.9]}, TypeError, "opt_config['sgd'] must be a dictionary of settings, got list"),
    ({"adamw": dict(ADAM, betas=[0.9])}, ValueError,
     "opt_config['adamw']['betas'] must be a list of 2 numbers, got 1: [0.9]"),
    # Lists as a configuration library or NumPy holds them are checked as lists are.
    ({"param_groups": [dict(GROUP, patterns=HeldList(["dec", 3]))]}, TypeError,
     "opt_config['param_groups'][0]['patterns'][1] must be a string, got int"),
    ({"param_groups": HeldList([GROUP, HeldList(["dec"])])}, TypeError,
     "opt_config['param_groups'][1] must be a dictionary of settings, got configlib.HeldList"),
    ({"param_groups": b"dec"}, TypeError,
     "opt_config['param_groups'] must be a list of group settings (dictionaries), got bytes"),
    ({"param_groups": [dict(GROUP, patterns=b"dec")]}, TypeError,
     "opt_config['param_groups'][0]['patterns'] must be a list of strings, got bytes"),
    ({"param_groups": [dict(GROUP, patterns=np.array(["dec"]))]}, TypeError,
     "opt_config['param_groups'][0]['patterns'] must be a list of strings, got numpy.ndarray"),
    ({"adamw": HeldDict(ADAM, betas=HeldList([0.9, "0.99"]))}, TypeError,
     "opt_config['adamw']['betas'][1] must be a number, got str '0.99'"),
    ({"adamw": dict(ADAM, betas=HeldList([0.9]))}, ValueError,
     "opt_config['adamw']['betas'] must be a list of 2 numbers, got 1: [0.9]"),
    ({"adamw": dict(ADAM, betas=np.array([0.9, 0.99, 0.999]))}, ValueError,
     "opt_config['adamw']['betas'] must be a list of 2 numbers, got 3: array([0.9  , 0.99 , 0.999])"),
    ({"adamw": dict(ADAM, betas=np.array([[0.9, 0.99]]))}, TypeError,
     "opt_config['adamw']['betas'] must be a list of 2 numbers, got numpy.ndarray"),
    ({"adamw": dict(ADAM, betas=np.array([0.9, 1.0]))}, ValueError,
     "opt_config['adamw']['betas'][1] must be at least 0 and less than 1, got 1.0"),
    ({"adamw": dict(ADAM, betas=torch.tensor([0.9, 0.99]))}, TypeError,
     "opt_config['adamw']['betas'] must be a list of 2 numbers, got torch.Tensor"),
    ({"adamw": dict(ADAM, betas=0.9)}, TypeError, "opt_config['adamw']['betas'] must be a list of 2 numbers, got float"),
    ({"adamw": dict(ADAM, betas={"b1": 0.9, "b2": 0.999})}, TypeError,
     "opt_config['adamw']['betas'] must be a list of 2 numbers, got dict"),
    ({"adamw": dict(ADAM, betas="0.9, 0.999")}, TypeError,
     "opt_config['adamw']['betas'] must be a list of 2 numbers, got str '0.9, 0.999'"),
    ({"adamw": dict(ADAM, eps=None)}, TypeError, "opt_config['adamw']['eps'] must be a number, got NoneType"),
    ({"name": "adam", "adam": dict(ADAM, eps=[1e-8])}, TypeError, "opt_config['adam']['eps'] must be a number, got list"),
    ({"weight_decay": [0.01]}, TypeError, "opt_config['weight_decay'] must be a number, got list"),
    ({"name": "sgd", "sgd": dict(SGD, momentum=None)}, TypeError,
     "opt_config['sgd']['momentum'] must be a number, got NoneType"),
    ({"param_groups": [dict(GROUP, layer_decay={"enabled": True, "decay_rate": None})]}, TypeError,
     "opt_config['param_groups'][0]['layer_decay']['decay_rate'] must be a number, got NoneType"),
    # torch's own ranges, now before the report and named.
    ({"adamw": dict(ADAM, betas=[0.9, 1.0])}, ValueError,
     "opt_config['adamw']['betas'][1] must be at least 0 and less than 1, got 1.0"),
    ({"adamw": dict(ADAM, eps=-1e-8)}, ValueError, "opt_config['adamw']['eps'] must be at least 0, got -1e-08"),
    ({"name": "AdamW", "adamw": dict(ADAM, eps=-1e-8)}, ValueError,  # the kind is read in any case
     "opt_config['adamw']['eps'] must be at least 0, got -1e-08"),
    ({"name": "sgd", "sgd": dict(SGD, momentum=-0.9)}, ValueError,
     "opt_config['sgd']['momentum'] must be at least 0, got -0.9"),
    ({"weight_decay": -0.01}, ValueError, "opt_config['weight_decay'] must be at least 0, got -0.01"),
    # A sparse tensor converts to a number, but torch's step cannot compute with it.
    ({"lr": torch.tensor([1e-3]).to_sparse()}, TypeError, "opt_config['lr'] must be a number, got torch.Tensor"),
    ({"adamw": dict(ADAM, eps=torch.tensor([1e-8]).to_sparse())}, TypeError,
     "opt_config['adamw']['eps'] must be a number, got torch.Tensor"),
    # float() reads a complex tensor whose imaginary part is 0; a complex number is no rate.
    ({"lr": torch.tensor(1e-3, dtype=torch.complex64)}, TypeError,
     "opt_config['lr'] must be a number, got torch.Tensor (a tensor of real numbers, not torch.complex64)"),
    ({"weight_decay": torch.tensor([0.01 + 0j])}, TypeError,
     "opt_config['weight_decay'] must be a number, got torch.Tensor (a tensor of real numbers, not torch.complex64)"),
]


@pytest.mark.parametrize("settings, exc, message", REFUSED, ids=[row[2].split(" must")[0] + "-" + repr(i)
                                                                 for i, row in enumerate(REFUSED)])
def test_wrong_settings_are_refused_by_name_before_the_report(model, capsys, settings, exc, message):
    with pytest.raises(exc) as err:
        paramforge(model, cfg(**settings))
    assert str(err.value).startswith(message)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("config, name", [(None, "NoneType"), ("adam", "str"), ([("name", "adam")], "list")])
def test_whole_section_must_be_a_dictionary(model, capsys, config, name):
    with pytest.raises(TypeError, match=rf"^opt_config must be a dictionary of settings, got {name}$"):
        paramforge(model, config)
    assert capsys.readouterr().out == ""


def all_at(rate):
    return lambda opt, model: [g["lr"] for g in opt.param_groups] == [rate] * len(opt.param_groups)


def decayed(opt, model):
    return float(group_lrs(opt)["model.dec_layers.0.ffn.weight"]) == pytest.approx(1e-4 * 0.5**3)


def betas_are(*betas):
    """torch got the pair as two Python floats."""
    return lambda opt, model: (opt.defaults["betas"] == betas
                               and all(type(b) is float for b in opt.defaults["betas"]))


def single_group(opt, model):
    return [g["name"] for g in opt.param_groups] == ["model"]


def pattern_groups(opt, model):
    # One group a parameter, the claimed ones first.
    got = [g["name"] for g in opt.param_groups]
    return sorted(got) == sorted(names(model)) and got[0].startswith(("dec", "target"))


# What the rule leaves accepted, each with the meaning it has: settings over
# cfg() and a check of the optimizer built.
ACCEPTED = [
    ({"lr": 0}, all_at(0)),  # torch allows a zero rate
    # Numbers torch cannot hold as ints reach it as the equal float.
    ({"lr": 10**30, "name": "adam"}, lambda opt, model: all(type(g["lr"]) is float for g in opt.param_groups)),
    *[({"name": kind, "weight_decay": 10**30}, lambda opt, model: opt.defaults["weight_decay"] == 1e30)
      for kind in ["sgd", "adam", "adamw"]],
    ({"adamw": dict(ADAM, eps=10**30)}, lambda opt, model: opt.defaults["eps"] == 1e30),
    ({"name": "sgd", "sgd": dict(SGD, momentum=10**20, dampening=-(10**20), nesterov=False)},
     lambda opt, model: (opt.defaults["momentum"], opt.defaults["dampening"]) == (1e20, -1e20)),
    ({"layer_decay": {"enabled": True, "decay_rate": 10**5}}, lambda opt, model: all(
        type(g["lr"]) is float for g in opt.param_groups)),
    # AdamW multiplies its weight decay by the rate before torch uses it.
    ({"weight_decay": 1e39}, lambda opt, model: opt.defaults["weight_decay"] == 1e39),
    ({"lr": 0, "weight_decay": 1e39}, all_at(0)),
    ({"name": "sgd", "sgd": dict(SGD, dampening=-0.0)}, lambda opt, model: opt.defaults["nesterov"]),
    ({"param_groups": None}, single_group),
    ({"param_groups": ""}, single_group),  # a false value counts as absent
    ({"param_groups": {}}, single_group),
    ({"param_groups": ({"name": 7, "patterns": ("dec", "final")},)}, pattern_groups),
    ({"param_groups": [dict(GROUP, patterns=[])]}, pattern_groups),
    ({"param_groups": [GROUP], "layer_decay": None}, pattern_groups),  # not read in pattern mode
    ({"param_groups": [dict(GROUP, layer_decay={"enabled": "", "decay_rate": None})]}, pattern_groups),
    ({"layer_decay": {"enabled": None, "decay_rate": -1}}, single_group),
    ({"layer_decay": {"enabled": np.bool_(False)}}, single_group),
    ({"layer_decay": {"enabled": np.bool_(True), "decay_rate": np.float32(0.5)}}, decayed),
    ({"layer_decay": {"enabled": "yes", "decay_rate": 0.5}}, decayed),  # any true value
    ({"layer_decay": {"enabled": " Y ", "decay_rate": 0.5}}, decayed),  # text that reads as true
    ({"layer_decay": {"enabled": 1, "decay_rate": 0}},
     lambda opt, model: group_lrs(opt)["model.final_linear.bias"] == 0),
    ({"adamw": dict(ADAM, amsgrad=None)}, lambda opt, model: not opt.defaults["amsgrad"]),
    ({"adamw": dict(ADAM, amsgrad=np.bool_(True))}, lambda opt, model: opt.defaults["amsgrad"]),
    ({"adamw": dict(ADAM, amsgrad="")}, lambda opt, model: not opt.defaults["amsgrad"]),
    ({"adamw": dict(ADAM, betas=(0.0, torch.tensor(0.5).item()), eps=0)},
     lambda opt, model: opt.defaults["betas"] == (0.0, 0.5)),
    ({"weight_decay": 0}, lambda opt, model: opt.defaults["weight_decay"] == 0),
    ({"name": "sgd", "sgd": {"momentum": 0, "nesterov": 0, "dampening": None}},
     lambda opt, model: opt.defaults["momentum"] == 0),  # torch reads dampening only with momentum
    ({"name": "sgd", "sgd": {"momentum": 0.9, "nesterov": np.bool_(True), "dampening": 0}},
     lambda opt, model: opt.defaults["nesterov"]),
    ({"name": "sgd", "sgd": {"momentum": 0.9, "nesterov": False, "dampening": torch.tensor(0.1, requires_grad=True)}},
     lambda opt, model: float(opt.defaults["dampening"]) == pytest.approx(0.1)),
    ({"name": "sgd", "adam": None, "adamw": "unused"}, lambda opt, model: type(opt) is torch.optim.SGD),
    # Lists and sections as a configuration library holds them.
    ({"param_groups": HeldList([HeldDict(GROUP)])}, pattern_groups),
    ({"param_groups": [dict(GROUP, patterns=HeldList(["dec", "final"]))]}, pattern_groups),
    ({"layer_decay": HeldDict(enabled=True, decay_rate=0.5)}, decayed),
    ({"name": "sgd", "sgd": HeldDict(SGD)}, lambda opt, model: opt.defaults["nesterov"]),
    # betas reach torch as two floats, whatever numbers the list holds.
    ({"adamw": HeldDict(ADAM, betas=HeldList([0.5, 0.25]))}, betas_are(0.5, 0.25)),
    ({"adamw": dict(ADAM, betas=np.array([0.5, 0.25]))}, betas_are(0.5, 0.25)),
    ({"adamw": dict(ADAM, betas=yaml.safe_load("[0, 0.99]"))}, betas_are(0.0, 0.99)),
    ({"name": "adam", "adam": dict(ADAM, betas=[np.float32(0.5), np.float32(0.25)])}, betas_are(0.5, 0.25)),
    ({"adamw": dict(ADAM, betas=(torch.tensor(0.5), 0.25))}, betas_are(0.5, 0.25)),
    ({"adamw": dict(ADAM, betas=[torch.tensor([0.5]), torch.tensor(0.25)])}, betas_are(0.5, 0.25)),
    # Tensors torch's step uses as scalars: without dimensions, or where torch takes any.
    *[({"name": kind, "weight_decay": torch.tensor(0.01)}, lambda opt, model: float(opt.defaults["weight_decay"]) == pytest.approx(0.01))
      for kind in ["sgd", "adam", "adamw"]],
    ({"name": "sgd", "sgd": dict(SGD, momentum=torch.tensor(0.5))}, lambda opt, model: opt.defaults["nesterov"]),
    ({"name": "sgd", "sgd": dict(SGD, momentum=torch.tensor([0.5]), nesterov=False)},
     lambda opt, model: not opt.defaults["nesterov"]),
    ({"layer_decay": {"enabled": True, "decay_rate": torch.tensor(0.5)}}, decayed),
    ({"param_groups": [dict(GROUP, layer_decay={"enabled": True, "decay_rate": torch.tensor([0.5])})]},
     pattern_groups),
]


@pytest.mark.parametrize("settings, means", ACCEPTED, ids=[repr(row[0])[:60] for row in ACCEPTED])
def test_accepted_settings_work_as_meant(model, capsys, settings, means):
    opt, out = run(model, cfg(**settings), capsys)
    assert out.startswith("\n🔧 Configuring Optimizer:")
    assert means(opt, model)
    step_twice(opt, model)


# One rule for a number given as a tensor: a tensor of one value, whatever its
# shape or gradient, is the number it holds, and torch gets that plain number
# (a tensor rate would stay a tensor in the optimizer and its checkpoints).
TENSORS = [torch.tensor(0.5), torch.tensor([0.5]), torch.tensor([[0.5]], dtype=torch.float64),
           torch.tensor(0.5, requires_grad=True)]


def held_by_groups(key):
    return lambda opt: [value for g in opt.param_groups for value in
                        (g[key] if isinstance(g[key], (tuple, list)) else [g[key]])]


TENSOR_SETTINGS = {
    "lr": (lambda t: {"lr": t}, "lr"),
    "group-lr": (lambda t: {"param_groups": [dict(GROUP, lr=t)]}, "lr"),
    "lr-global-decay": (lambda t: {"lr": t, "layer_decay": {"enabled": True, "decay_rate": 0.5}}, "lr"),
    "decay_rate": (lambda t: {"layer_decay": {"enabled": True, "decay_rate": t}}, "lr"),
    "group-decay_rate": (lambda t: {"param_groups": [dict(GROUP, layer_decay={"enabled": True, "decay_rate": t})]},
                         "lr"),
    "weight_decay-sgd": (lambda t: {"name": "sgd", "weight_decay": t}, "weight_decay"),
    "weight_decay-adam": (lambda t: {"name": "adam", "weight_decay": t}, "weight_decay"),
    "eps": (lambda t: {"adamw": dict(ADAM, eps=t)}, "eps"),
    "momentum": (lambda t: {"name": "sgd", "sgd": dict(SGD, momentum=t)}, "momentum"),
    "dampening": (lambda t: {"name": "sgd", "sgd": dict(SGD, nesterov=False, dampening=t)}, "dampening"),
    "betas": (lambda t: {"adamw": dict(ADAM, betas=[t, t])}, "betas"),
}


@pytest.mark.parametrize("tensor", TENSORS, ids=["0-dim", "1-dim", "2-dim-float64", "gradient"])
@pytest.mark.parametrize("key", TENSOR_SETTINGS)
def test_a_tensor_number_reaches_torch_as_the_plain_number(model, capsys, key, tensor):
    settings, held_key = TENSOR_SETTINGS[key]
    opt, out = run(model, cfg(**settings(tensor)), capsys)
    assert out.startswith("\n🔧 Configuring Optimizer:")
    values = held_by_groups(held_key)(opt)
    assert values and all(type(v) is float for v in values), values
    if held_key != "lr" or key.endswith("lr"):
        assert 0.5 in values
    step_twice(opt, model)


# An int too large for torch's integers is the float it equals: a decay factor
# of 10**200 meets the refusal 1e200 meets, before the report.
@pytest.mark.parametrize("lr", [1, 1e-4])
@pytest.mark.parametrize("where", ["global", "group"])
def test_a_huge_int_decay_factor_is_refused_as_the_float_it_equals(model, capsys, lr, where):
    def config(factor):
        decay = {"enabled": True, "decay_rate": factor}
        return cfg(lr=lr, **({"layer_decay": decay} if where == "global"
                             else {"param_groups": [dict(GROUP, layer_decay=decay)]}))
    with pytest.raises(ValueError) as as_float:
        paramforge(model, config(1e200))
    with pytest.raises(ValueError) as as_int:
        paramforge(model, config(10**200))
    assert str(as_int.value) == str(as_float.value)
    assert str(as_int.value).endswith("['decay_rate'] is 1e+200, which makes the learning rate of "
                                      "'dec_layers.0.self_attn.weight' (depth 3) too large for a float")
    assert capsys.readouterr().out == ""


# An int factor stays an exact int through the power: one whose product no
# float holds is the rule's refusal by key, never an OverflowError of its own.
def test_an_int_rate_no_float_holds_is_refused_by_key(capsys):
    deep = nn.Module()
    level = deep
    for _ in range(17):
        level.inner = nn.Module()
        level = level.inner
    level.w = nn.Parameter(torch.zeros(1))
    (name,) = names(deep)
    assert name.count(".") == 17
    with pytest.raises(ValueError) as err:
        paramforge(deep, cfg(lr=10**18, weight_decay=0.0, layer_decay={"enabled": True, "decay_rate": 10**18}))
    assert type(err.value) is ValueError
    assert str(err.value) == (f"opt_config['layer_decay']['decay_rate'] is {10**18}, which makes the learning rate "
                              f"of {name!r} (depth 17) too large for a float")
    assert capsys.readouterr().out == ""


# Layer-wise rates are computed on the numbers the settings hold, never in the
# type that carried them (np.int8(100) * 2 wraps to -56, a float16 product keeps
# 11 bits and goes to 0 deep enough): each group's rate is the one the same setting gives
# as plain Python numbers. Rows: the setting carried, its dtype, the value it
# holds, the other setting (plain).
CARRIED_DECAY = [
    ("lr", "int8", 100, 2), ("decay_rate", "int8", 2, 100),
    ("lr", "uint8", 100, 3), ("decay_rate", "uint8", 7, 2),
    ("lr", "float16", 1e-4, 0.1), ("decay_rate", "float16", 0.1, 1e-5),
    ("lr", "bfloat16", 1e-4, 0.1), ("decay_rate", "bfloat16", 0.1, 1e-5),
]


def decay_config(where, lr, decay_rate):
    decay = {"enabled": True, "decay_rate": decay_rate}
    if where == "global":
        return cfg(lr=lr, weight_decay=0.0, layer_decay=decay)
    return cfg(lr=0.5, weight_decay=0.0, param_groups=[dict(GROUP, patterns=[""], lr=lr, layer_decay=decay)])


@pytest.mark.parametrize("where", ["global", "group"])
@pytest.mark.parametrize("carried, dtype, value, other, carrier", [
    pytest.param(carried, dtype, value, other, carrier, id=f"{carried}-{name}")
    for carried, dtype, value, other in CARRIED_DECAY for name, carrier in carriers(value, dtype)])
def test_layer_wise_rates_are_computed_on_the_numbers_the_settings_hold(model, capsys, where, carried, dtype, value,
                                                                        other, carrier):
    def rates(lr, decay_rate):
        opt = paramforge(model, decay_config(where, lr, decay_rate))
        return [(g["name"], g["lr"]) for g in opt.param_groups]

    plain = held_number(carrier)
    expected = rates(plain, other) if carried == "lr" else rates(other, plain)
    got = rates(carrier, other) if carried == "lr" else rates(other, carrier)
    assert got == expected
    assert all(type(lr) in (int, float) for _, lr in got)
    # The plain numbers' own arithmetic: the deepest group gets rate * factor ** 3.
    lr, factor = (plain, other) if carried == "lr" else (other, plain)
    assert dict(expected)[("model." if where == "global" else "") + "dec_layers.0.self_attn.weight"] == lr * factor**3


# AdamW's check of the weight decay times each group's rate runs on the plain
# numbers too: a float16 or int8 decay would make the product in its own type.
@pytest.mark.parametrize("carrier", [
    pytest.param(carrier, id=name) for dtype in CARRIER_DTYPES for name, carrier in carriers(2, dtype)])
def test_adamw_checks_the_decay_times_each_rate_as_the_numbers_they_hold(model, capsys, carrier):
    with pytest.raises(ValueError) as err:
        paramforge(model, cfg(lr=2e38, weight_decay=carrier))
    assert str(err.value) == (f"opt_config['weight_decay'] is {str(carrier)}, which times the learning rate 2e+38 of "
                              "'model' makes 4e+38, beyond the largest value a float32 parameter holds "
                              "(3.4028234663852886e+38)")
    assert capsys.readouterr().out == ""


def plain_betas(defaults):
    return {k: tuple(v) if k == "betas" else v for k, v in defaults.items()}


@pytest.mark.parametrize("kind", ["sgd", "adam", "adamw"])
@pytest.mark.parametrize("grouping", [
    {},
    {"layer_decay": {"enabled": True, "decay_rate": 0.5}},
    {"param_groups": [GROUP, {"name": "h", "patterns": ["final", "emb"], "lr": 1e-3,
                              "layer_decay": {"enabled": True, "decay_rate": 0.5}}]},
], ids=["single", "global-decay", "pattern-groups"])
def test_a_section_as_a_library_holds_it_builds_what_plain_data_builds(model, capsys, kind, grouping):
    plain = cfg(name=kind, **grouping)
    opt_plain, report = run(model, plain, capsys)
    opt_held, held_report = run(model, held(plain), capsys)
    assert held_report == report
    assert [(g["name"], g["lr"]) for g in opt_held.param_groups] == [(g["name"], g["lr"]) for g in opt_plain.param_groups]
    assert plain_betas(opt_held.defaults) == plain_betas(opt_plain.defaults)
    step_twice(opt_held, model)


@pytest.mark.parametrize("settings", [
    {},
    {"param_groups": [GROUP]},  # the group's parameters at its rate, the others at the base rate
    {"lr": 1e-3, "param_groups": [dict(GROUP, lr=torch.tensor(2e-3))]},
], ids=["single", "default-group", "group"])
def test_a_tensor_rate_a_scheduler_sets_leaves_the_configuration_alone(model, capsys, settings):
    config = cfg(**{"lr": torch.tensor(1e-3), **settings})
    before = repr(config)
    opt, _ = run(model, config, capsys)
    rates = [float(g["lr"]) for g in opt.param_groups]
    sched = torch.optim.lr_scheduler.LambdaLR(opt, lambda step: 0.5 ** (step + 1))
    step_twice(opt, model)
    sched.step()
    assert repr(config) == before
    assert [float(g["lr"]) for g in opt.param_groups] == pytest.approx([r / 4 for r in rates])


def test_betas_converted_for_torch_leave_the_configuration_as_it_was(model, capsys):
    betas = [0, np.float32(0.5)]
    opt, out = run(model, cfg(adamw=dict(ADAM, betas=betas)), capsys)
    assert opt.defaults["betas"] == (0.0, 0.5)
    assert betas == [0, np.float32(0.5)] and type(betas[0]) is int and type(betas[1]) is np.float32
    assert "├── Weight Decay: 0.01\n" in out and "    ├── Betas: [0, np.float32(0.5)]\n" in out


# Whole sections as YAML loads them, each taken as loaded and as a configuration
# library holds it: None, none and NONE are text there (refused in a flag), null,
# Null and ~ are None; [0, 0.99] holds an int. Rows: the YAML text and the refusal, or None
# when it builds and steps.
YAML_SECTIONS = [
    ("{name: adam, lr: 0.001, weight_decay: 0, adam: {betas: [0, 0.99], eps: 0.0, amsgrad: ~}}", None),
    ("{name: adamw, lr: 0.001, weight_decay: 0.01, adamw: {betas: [0.9, 0.999], eps: 1.0e-8, amsgrad: null},"
     " param_groups: [{name: g, patterns: [dec], layer_decay: {enabled: yes, decay_rate: 0.5}}]}", None),
    ("{name: sgd, lr: 0.1, weight_decay: 0, sgd: {momentum: 0.9, nesterov: true, dampening: 0},"
     " layer_decay: {enabled: Null, decay_rate: 0.5}}", None),
    ("{name: adam, lr: 0.001, weight_decay: 0, adam: {betas: [0.9, 0.99], eps: 1.0e-8, amsgrad: None}}",
     "opt_config['adam']['amsgrad'] must be true or false, got str 'None'"),
    ("{name: sgd, lr: 0.1, weight_decay: 0, sgd: {momentum: 0.9, nesterov: NONE, dampening: 0}}",
     "opt_config['sgd']['nesterov'] must be true or false, got str 'NONE'"),
    ("{name: adamw, lr: 0.001, weight_decay: 0.01, adamw: {betas: [0.9, 0.999], eps: 1.0e-8, amsgrad: false},"
     " layer_decay: {enabled: none, decay_rate: 0.5}}",
     "opt_config['layer_decay']['enabled'] must be true or false, got str 'none'"),
    ("{name: adamw, lr: 0.001, weight_decay: 0.01, adamw: {betas: 0.9, eps: 1.0e-8, amsgrad: false}}",
     "opt_config['adamw']['betas'] must be a list of 2 numbers, got float"),
    ("{name: adamw, lr: 0.001, weight_decay: 0.01, adamw: {betas: [0.9, 0.999], eps: 1e-8, amsgrad: false}}",
     "opt_config['adamw']['eps'] must be a number, got str '1e-8'"),
    # PyYAML keeps n, f, N and disabled as text, which would count as true; y is text
    # that reads as true, and is taken.
    ("{name: adam, lr: 0.001, weight_decay: 0, adam: {betas: [0.9, 0.99], eps: 1.0e-8, amsgrad: n}}",
     "opt_config['adam']['amsgrad'] must be true or false, got str 'n', which would count as true (any text "
     "that is not empty does); write false without quotes"),
    ("{name: sgd, lr: 0.1, weight_decay: 0, sgd: {momentum: 0.9, nesterov: f, dampening: 0}}",
     "opt_config['sgd']['nesterov'] must be true or false, got str 'f', which would count as true"),
    ("{name: adamw, lr: 0.001, weight_decay: 0.01, adamw: {betas: [0.9, 0.999], eps: 1.0e-8, amsgrad: false},"
     " layer_decay: {enabled: disabled, decay_rate: 0.5}}",
     "opt_config['layer_decay']['enabled'] must be true or false, got str 'disabled', which would count as true "
     "(any text that is not empty does); write true or false without quotes"),
    ("{name: adamw, lr: 0.001, weight_decay: 0.01, adamw: {betas: [0.9, 0.999], eps: 1.0e-8, amsgrad: false},"
     " param_groups: [{name: g, patterns: [dec], layer_decay: {enabled: N, decay_rate: 0.5}}]}",
     "opt_config['param_groups'][0]['layer_decay']['enabled'] must be true or false, got str 'N'"),
    ("{name: adam, lr: 0.001, weight_decay: 0, adam: {betas: [0.9, 0.99], eps: 1.0e-8, amsgrad: Y},"
     " layer_decay: {enabled: ' On ', decay_rate: 0.5}}", None),
    # Each text refusal shows the value and the spelling that fits that very text.
    ("{name: adam, lr: 1e-3, weight_decay: 0, adam: {betas: [0.9, 0.99], eps: 1.0e-8, amsgrad: false}}",
     "opt_config['lr'] must be a number, got str '1e-3' (YAML reads 1e-3 as text: write 1.0e-3, with a dot and "
     "a signed exponent)"),
    ("{name: adam, lr: 1.0e3, weight_decay: 0, adam: {betas: [0.9, 0.99], eps: 1.0e-8, amsgrad: false}}",
     "opt_config['lr'] must be a number, got str '1.0e3' (YAML reads 1.0e3 as text: write 1.0e+3, with a dot "
     "and a signed exponent)"),
    ("{name: adam, lr: 0.001, weight_decay: None, adam: {betas: [0.9, 0.99], eps: 1.0e-8, amsgrad: false}}",
     "opt_config['weight_decay'] must be a number, got str 'None' (YAML reads None as text, and null is refused here "
     "too: give a number)"),
    ("{name: adam, lr: 0.001, weight_decay: '0.5', adam: {betas: [0.9, 1E-3], eps: 1.0e-8, amsgrad: false}}",
     "opt_config['weight_decay'] must be a number, got str '0.5' (write 0.5 without quotes)"),
    ("{name: adam, lr: 0.001, weight_decay: 0, adam: {betas: [0.9, 1E-3], eps: 1.0e-8, amsgrad: false}}",
     "opt_config['adam']['betas'][1] must be a number, got str '1E-3' (YAML reads 1E-3 as text: write 1.0e-3, "
     "with a dot and a signed exponent)"),
    ("{name: adam, lr: 0.001, weight_decay: 0, adam: {betas: [0.9, 0.99], eps: inf, amsgrad: false}}",
     "opt_config['adam']['eps'] must be a number, got str 'inf' (infinity is refused here: give a finite number)"),
    ("{name: adam, lr: small, weight_decay: 0, adam: {betas: [0.9, 0.99], eps: 1.0e-8, amsgrad: false}}",
     "opt_config['lr'] must be a number, got str 'small'"),
]


@pytest.mark.parametrize("hold", [lambda c: c, held], ids=["loaded", "held"])
@pytest.mark.parametrize("text, refusal", YAML_SECTIONS, ids=range(len(YAML_SECTIONS)))
def test_sections_as_yaml_loads_them(model, capsys, text, refusal, hold):
    config = hold(yaml.safe_load(text))
    if refusal is None:
        opt, _ = run(model, config, capsys)
        step_twice(opt, model)
        return
    with pytest.raises(TypeError) as err:
        paramforge(model, config)
    assert str(err.value).startswith(refusal)
    if "(" in refusal:  # the hint ends the message
        assert str(err.value) == refusal
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("text, hint", TEXT_HINTS, ids=[repr(row[0])[:20] for row in TEXT_HINTS])
def test_text_refusals_give_the_hint_that_fits_the_text(model, capsys, text, hint):
    with pytest.raises(TypeError) as err:
        paramforge(model, cfg(lr=text))
    assert str(err.value) == f"opt_config['lr'] must be a number, got {type(text).__name__} {text!r}{hint}"
    assert capsys.readouterr().out == ""


HINT_FORMS = [
    (re.compile(r" \(write (?P<write>\S+) without quotes\)"), False),
    (re.compile(r" \(YAML reads (?P<text>.+) as text: write (?P<write>\S+?)(, with a dot and a signed exponent)?\)"), True),
]
# Hints that name no spelling: what the key needs instead.
REFUSING_HINTS = re.compile(r" \((YAML reads (?P<text>.+) as text, and null is refused here too|null is refused here"
                            r"|infinity is refused here|NaN is refused here|too large for a float, which makes it "
                            r"infinite): give (a|a whole|a finite) number\)| \(this key takes (a whole number|at least 0)\)")


@pytest.mark.parametrize("text, hint, whole", [(*row, False) for row in TEXT_HINTS if row[1]]
                         + [(*row, True) for row in COUNT_HINTS if row[1]],
                         ids=[repr(row[0])[:20] for row in TEXT_HINTS if row[1]]
                         + ["count-" + repr(row[0]) for row in COUNT_HINTS if row[1]])
def test_every_hint_is_what_yaml_reads(text, hint, whole):
    # The spelling a hint suggests loads as the number the text spells, one the
    # key takes (finite; whole for a count; never null, which none of these keys
    # takes), and text a hint says YAML keeps as text really stays text when
    # written bare. A hint that suggests no spelling says what the key needs.
    for form, kept_as_text in HINT_FORMS:
        if m := form.fullmatch(hint):
            break
    else:
        m = REFUSING_HINTS.fullmatch(hint)
        assert m, f"hint of unknown form: {hint!r}"
        if m["text"]:
            assert isinstance(yaml.safe_load(m["text"]), str)
        return
    written = yaml.safe_load(m["write"])
    if kept_as_text:
        assert isinstance(yaml.safe_load(m["text"]), str)
    text = text.decode() if isinstance(text, bytes) else text
    assert isinstance(written, (int, float)) and not isinstance(written, bool)
    assert math.isfinite(written) and written == float(text)
    if whole:
        assert written == int(written)

# Text in a flag is taken only when it reads as true (any case, blanks around).
@pytest.mark.parametrize("text", ["true", "YES", " on ", "y", "1", b"Yes"])
def test_text_that_reads_as_true_turns_a_flag_on(model, capsys, text):
    opt, out = run(model, cfg(name="adam", adam=dict(ADAM, amsgrad=text), layer_decay={"enabled": text, "decay_rate": 0.5}),
                   capsys)
    assert opt.defaults["amsgrad"] and "├── Layer-wise Decay: Enabled\n" in out
    step_twice(opt, model)


def test_unsupported_optimizer(model, capsys):
    with pytest.raises(ValueError) as err:
        paramforge(model, cfg(name="RMSProp"))
    assert str(err.value) == "Unsupported optimizer: rmsprop"
    out = capsys.readouterr().out
    assert "├── Type: RMSPROP\n" in out
    assert out.endswith("├── Layer-wise Decay: Disabled\n")


def test_config_not_modified(model, capsys):
    config = cfg(param_groups=[{"name": "g", "patterns": ["dec"], "layer_decay": {"enabled": True, "decay_rate": 0.5}}])
    before = copy.deepcopy(config)
    run(model, config, capsys)
    assert config == before
