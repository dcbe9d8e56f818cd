import copy
import math

import numpy as np
import pytest
import torch
import yaml
from torch import nn
from torch.utils.data import DataLoader, RandomSampler, Subset

from corvane.data.tokenizer import VellTokenizer
from corvane.model import EncoderDecoderTransformer
from corvane.trainers import speechfit
from corvane.trainers.speechfit import ASRTrainer, ProgressiveTrainer
from examples.speech_data import SpeechDataset

# Stage loaders pin memory, which warns on a machine without an accelerator.
pytestmark = [pytest.mark.filterwarnings("ignore:.*pin_memory.*:UserWarning"),
              pytest.mark.usefixtures("one_thread")]

NUM_FEATS = 8
ENC_LAYERS = 4
DEC_LAYERS = 3
WORDS = ["ab", "ba", "abc", "cab", "b a", "ca"]


def make_model(tok):
    return EncoderDecoderTransformer(
        input_dim=NUM_FEATS, time_reduction=2, reduction_method="conv",
        num_encoder_layers=ENC_LAYERS, num_encoder_heads=2, d_ff_encoder=32,
        num_decoder_layers=DEC_LAYERS, num_decoder_heads=2, d_ff_decoder=32,
        d_model=16, dropout=0.1, max_len=1024, num_classes=tok.num_classes)


def make_config(**data):
    return {
        "training": {"use_wandb": False, "gradient_accumulation_steps": 1},
        "loss": {"label_smoothing": 0.05, "ctc_weight": 0.0},
        "data": {"batch_size": 2, "NUM_WORKERS": 0, "num_feats": NUM_FEATS, **data},
    }


def make_dataset(tok, n, partition="train", seed=0):
    g = torch.Generator().manual_seed(seed)
    lengths = torch.randint(10, 20, (n,), generator=g).tolist()
    feats = [torch.randn(t, NUM_FEATS, generator=g) for t in lengths]
    texts = [WORDS[(i * 5 + seed) % len(WORDS)] for i in range(n)]
    return SpeechDataset(feats, texts, tok, partition)


def loader(ds, batch_size=2, shuffle=False):
    return DataLoader(ds, batch_size=batch_size, shuffle=shuffle, collate_fn=ds.collate_fn)




@pytest.fixture
def tok():
    return VellTokenizer()


@pytest.fixture
def make_trainer(tmp_path, monkeypatch, tok):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("WANDB_DIR", str(tmp_path))
    cfg_file = tmp_path / "progressive.yaml"
    cfg_file.write_text("data: {}\n")

    def make(config=None, cls=ProgressiveTrainer, run_name="run"):
        torch.manual_seed(0)
        return cls(make_model(tok), tok, config or make_config(), run_name, str(cfg_file),
                   device="cpu")

    return make


@pytest.fixture
def trainer(make_trainer, capsys):
    t = make_trainer()
    capsys.readouterr()
    return t


def stage(name="s", enc=(0, 1), dec=(0, 1), enc_freeze=None, dec_freeze=None, **over):
    s = {"name": name, "data_subset": 0.5, "epochs": 1, "dropout": 0.2, "label_smoothing": 0.1,
         "encoder_active_layers": list(enc), "decoder_active_layers": list(dec)}
    if enc_freeze is not None:
        s["encoder_freeze"] = enc_freeze
    if dec_freeze is not None:
        s["decoder_freeze"] = dec_freeze
    s.update(over)
    return s


def numel(layer):
    return sum(p.numel() for p in layer.parameters())


def flags(layer):
    return {p.requires_grad for p in layer.parameters()}


def weights(layers):
    return [[p.detach().clone() for p in layer.parameters()] for layer in layers]


def same(a, b):
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return torch.equal(a, b)


def trainer_state(t):
    """What a refused stage must leave untouched."""
    m = t.model
    return (m.enc_layers, m.dec_layers, m.num_sourcestack, m.num_targetstack, m.dropout.p,
            t.ce_criterion, [p.requires_grad for p in m.parameters()],
            list(t.all_sourcestack), list(t.all_targetstack), t.best_metric)


# ---------------------------------------------------------------------------
# Construction
# ---------------------------------------------------------------------------


def test_construction_keeps_the_models_own_layers(trainer):
    assert issubclass(ProgressiveTrainer, ASRTrainer)
    assert ProgressiveTrainer.__module__ == "corvane.trainers.speechfit"
    assert trainer.current_stage == 0
    for full, seq, n in [(trainer.all_sourcestack, trainer.model.enc_layers, ENC_LAYERS),
                         (trainer.all_targetstack, trainer.model.dec_layers, DEC_LAYERS)]:
        assert type(full) is list and len(full) == n
        assert all(a is b for a, b in zip(full, seq))
    # A new list: replacing the model's stacks never changes it.
    trainer.model.enc_layers = nn.ModuleList()
    assert len(trainer.all_sourcestack) == ENC_LAYERS


# ---------------------------------------------------------------------------
# Stage configuration
# ---------------------------------------------------------------------------

STAGE_CASES = [
    # enc active, enc freeze, dec active, dec freeze
    pytest.param([0, 1], [True, False], [0, 1], [True, False], id="first-frozen"),
    pytest.param([3, 1], [False, True], [2], [True], id="any-order"),
    pytest.param([-1, 0], [True, False], [-3, -1], [False, True], id="negative"),
    pytest.param([0, 2], None, [1], [], id="no-freeze-list-all-trainable"),
    pytest.param([], None, [0, 1, 2], [False, False, False], id="empty-encoder"),
]


@pytest.mark.parametrize("enc, enc_freeze, dec, dec_freeze", STAGE_CASES)
def test_configure_stage_installs_and_freezes(trainer, capsys, enc, enc_freeze, dec, dec_freeze):
    outside = trainer.all_sourcestack[ENC_LAYERS - 2]  # a layer no case freezes by position
    for p in outside.parameters():
        p.requires_grad_(False)
    old_criterion = trainer.ce_criterion
    trainer.configure_stage(stage(enc=enc, dec=dec, enc_freeze=enc_freeze, dec_freeze=dec_freeze))
    m = trainer.model

    frozen = trainable = 0
    lines = []
    for heading, active, freeze, full, seq, count in [
            ("Encoder", enc, enc_freeze, trainer.all_sourcestack, m.enc_layers, m.num_sourcestack),
            ("Decoder", dec, dec_freeze, trainer.all_targetstack, m.dec_layers, m.num_targetstack)]:
        assert isinstance(seq, nn.ModuleList)
        assert [id(layer) for layer in seq] == [id(full[i]) for i in active]
        assert count == len(active)
        lines.append(f"├── {heading} Layers:")
        for pos, layer, flag in zip(active, seq, freeze or [False] * len(active)):
            assert flags(layer) == {not flag}
            frozen += numel(layer) if flag else 0
            trainable += 0 if flag else numel(layer)
            lines.append(f"│   ├── Layer {pos}: {'Frozen' if flag else 'Trainable'}")
    out = capsys.readouterr().out.split("\n")
    assert out[-4 - len(lines):-1] == [
        "├── Label Smoothing: 0.1", *lines,
        f"├── Frozen Parameters: {frozen:,}", f"└── Trainable Parameters: {trainable:,}"]

    # The state dictionary covers only the stage's layers, numbered in stage order.
    keys = {k.split(".")[1] for k in m.state_dict() if k.startswith("enc_layers.")}
    assert keys == {str(i) for i in range(len(enc))}
    # Layers outside the stage keep their flags.
    if ENC_LAYERS - 2 not in [i % ENC_LAYERS for i in enc]:
        assert flags(outside) == {False}
    assert m.dropout.p == 0.2
    assert trainer.ce_criterion is not old_criterion
    assert trainer.ce_criterion.label_smoothing == 0.1
    assert trainer.ce_criterion.ignore_index == trainer.tokenizer.pad_id
    assert len(trainer.all_sourcestack) == ENC_LAYERS and len(trainer.all_targetstack) == DEC_LAYERS


def test_stage_report_whole(trainer, capsys):
    trainer.configure_stage(stage(name="abc", enc=[0, 1], dec=[0, 1], enc_freeze=[True, False],
                                  dec_freeze=[True, False], data_subset=0.25, epochs=3,
                                  dropout=0.05, label_smoothing=0.0))
    enc, dec = trainer.all_sourcestack, trainer.all_targetstack
    frozen = numel(enc[0]) + numel(dec[0])
    trainable = numel(enc[1]) + numel(dec[1])
    assert frozen >= 1000 and trainable >= 1000  # the separators show
    assert capsys.readouterr().out == (
        "\n" + "=" * 80 + "\n"
        + " " * 30 + "Starting Stage: abc" + " " * 31 + "\n"
        + "=" * 80 + "\n"
        "\n"
        "Configuration Details:\n"
        "├── Data Subset: 25.0% of training data\n"
        "├── Training Epochs: 3\n"
        "├── Dropout: 0.05\n"
        "├── Label Smoothing: 0.0\n"
        "├── Encoder Layers:\n"
        "│   ├── Layer 0: Frozen\n"
        "│   ├── Layer 1: Trainable\n"
        "├── Decoder Layers:\n"
        "│   ├── Layer 0: Frozen\n"
        "│   ├── Layer 1: Trainable\n"
        f"├── Frozen Parameters: {frozen:,}\n"
        f"└── Trainable Parameters: {trainable:,}\n")


@pytest.mark.parametrize("over, line", [
    ({"data_subset": 1}, "├── Data Subset: 100.0% of training data"),
    ({"data_subset": 0.125}, "├── Data Subset: 12.5% of training data"),
    ({"name": "x" * 90}, "Starting Stage: " + "x" * 90),
    ({"name": 7}, " " * 31 + "Starting Stage: 7" + " " * 32),
    ({"epochs": 2, "dropout": 0}, "├── Dropout: 0"),
    # configure_stage reports the epochs as given; a count written as a float counts.
    ({"epochs": 2.0}, "├── Training Epochs: 2.0"),
])
def test_stage_report_lines(trainer, capsys, over, line):
    trainer.configure_stage(stage(enc_freeze=[False, False], dec_freeze=[False, False], **over))
    assert line in capsys.readouterr().out.split("\n")


# Layer positions show as the whole numbers they count as, whatever type gave them.
@pytest.mark.parametrize("enc, dec", [
    ([0.0, 1.0], [torch.tensor(1.0)]),
    ([np.float64(2), torch.tensor([0.0])], [np.int64(0), yaml.safe_load("2.0")]),
], ids=["floats", "numpy-and-tensors"])
def test_stage_report_shows_layer_positions_as_whole_numbers(trainer, capsys, enc, dec):
    trainer.configure_stage(stage(enc=enc, dec=dec))
    out = capsys.readouterr().out.split("\n")
    assert [line for line in out if "── Layer " in line] == [f"│   ├── Layer {int(p)}: Trainable" for p in enc + dec]


# A stage's rates and fraction given as tensors of one value, whatever their
# shape or gradient, are the numbers they hold: the report shows the subset's
# percentage, the subset holds that part of the data, and dropout and the loss
# get plain floats.
@pytest.mark.parametrize("tensor", [lambda v: torch.tensor([v]), lambda v: torch.tensor(v, requires_grad=True)],
                         ids=["1-dim", "gradient"])
def test_stage_numbers_given_as_tensors_are_the_numbers_they_hold(trainer, tok, capsys, recorded_loop, tensor):
    ds = make_dataset(tok, 8)
    given = stage(data_subset=tensor(0.5), dropout=tensor(0.25), label_smoothing=tensor(0.125))
    trainer.progressive_train(loader(ds), loader(ds), [given])
    assert "├── Data Subset: 50.0% of training data" in capsys.readouterr().out.split("\n")
    assert [(c["n"], c["dropout"]) for c in recorded_loop] == [(4, 0.25)]
    assert type(trainer.model.dropout.p) is float
    assert (type(trainer.ce_criterion.label_smoothing), trainer.ce_criterion.label_smoothing) == (float, 0.125)


def test_counts_cover_only_the_stage_layers(trainer, capsys):
    trainer.configure_stage(stage(enc=[0], dec=[0]))
    out = capsys.readouterr().out.split("\n")
    assert "├── Frozen Parameters: 0" in out
    trainable = int(out[-2].rsplit(" ", 1)[1].replace(",", ""))
    assert trainable == numel(trainer.all_sourcestack[0]) + numel(trainer.all_targetstack[0])
    assert trainable < sum(p.numel() for p in trainer.model.parameters())


def test_configure_stage_is_repeatable(trainer, capsys):
    s = stage(enc=[2, 0], dec=[1], enc_freeze=[True, False], dec_freeze=[True])
    trainer.configure_stage(s)
    first = (list(trainer.model.enc_layers), [p.requires_grad for p in trainer.model.parameters()],
             capsys.readouterr().out, trainer.ce_criterion)
    trainer.configure_stage(s)
    assert list(trainer.model.enc_layers) == first[0]
    assert [p.requires_grad for p in trainer.model.parameters()] == first[1]
    assert capsys.readouterr().out == first[2]
    assert trainer.ce_criterion is not first[3]


BAD_STAGES = [
    # (changes to a good stage, error type, text in the message)
    ({"encoder_freeze": [True]}, ValueError,
     "Encoder freeze list length (1) must match number of active encoder layers (2)"),
    ({"decoder_freeze": [True, False, True]}, ValueError,
     "Decoder freeze list length (3) must match number of active decoder layers (2)"),
    ({"encoder_active_layers": [0, ENC_LAYERS]}, IndexError, "encoder_active_layers"),
    ({"decoder_active_layers": [-DEC_LAYERS - 1, 0]}, IndexError, "decoder_active_layers"),
    ({"encoder_active_layers": [2**70, 0]}, IndexError, "encoder_active_layers"),
    ({"decoder_active_layers": [0, 1.5]}, TypeError,
     "stage_config['decoder_active_layers'] must hold integer layer positions, got float"),
    # A bool is no position (YAML reads yes and on as True), nor is inf or NaN.
    ({"decoder_active_layers": [0, True]}, TypeError, "stage_config['decoder_active_layers'] must hold integer layer positions, got bool"),
    ({"encoder_active_layers": [np.bool_(False), 1]}, TypeError,
     "stage_config['encoder_active_layers'] must hold integer layer positions, got numpy.bool"),
    ({"encoder_active_layers": [float("inf"), 1]}, TypeError,
     "stage_config['encoder_active_layers'] must hold integer layer positions, got float"),
    ({"dropout": yaml.safe_load("on")}, TypeError, "stage_config['dropout'] must be a real number, got bool"),
    # Reported only, but a count all the same.
    ({"epochs": "2"}, TypeError, "stage_config['epochs'] must be an integer, got str '2' (write 2 without quotes)"),
    ({"epochs": True}, TypeError, "stage_config['epochs'] must be an integer, got bool"),
    ({"dropout": float("inf")}, ValueError, "stage_config['dropout'] must be between 0 and 1, got inf"),
    ({"label_smoothing": True}, TypeError, "stage_config['label_smoothing'] must be a real number, got bool"),
    ({"label_smoothing": float("nan")}, ValueError, "stage_config['label_smoothing'] must be between 0 and 1, got nan"),
    ({"data_subset": yaml.safe_load("yes")}, TypeError, "stage_config['data_subset'] must be a real number, got bool"),
    ({"data_subset": float("inf")}, ValueError, "stage_config['data_subset'] must be a finite fraction above 0 and at most 1, got inf"),
    # An int beyond a float is out of every range, not an OverflowError naming nothing.
    ({"dropout": 10**400}, ValueError, "stage_config['dropout'] must be between 0 and 1, got 1000"),
    ({"label_smoothing": -10**400}, ValueError, "stage_config['label_smoothing'] must be between 0 and 1, got -1000"),
    ({"data_subset": 10**400}, ValueError, "stage_config['data_subset'] must be a finite fraction above 0 and at most 1, got 1000"),
    ({"decoder_active_layers": [0, "1"]}, TypeError,
     "stage_config['decoder_active_layers'] must hold integer layer positions, got str '1' (write 1 without quotes)"),
    ({"encoder_active_layers": 2}, TypeError, "encoder_active_layers"),
    ({"encoder_freeze": True}, TypeError, "encoder_freeze"),
    # Text that reads as false would freeze the layer.
    ({"encoder_freeze": ["false", False]}, TypeError,
     "stage_config['encoder_freeze'][0] must be true or false, got str 'false', which would count as true"),
    ({"decoder_freeze": [False, "No"]}, TypeError,
     "stage_config['decoder_freeze'][1] must be true or false, got str 'No', which would count as true"),
    ({"encoder_freeze": ["None", False]}, TypeError,  # YAML's None is text
     "stage_config['encoder_freeze'][0] must be true or false, got str 'None', which would count as true"),
    # Named in full, as a missing key is.
    ({"dropout": 1.5}, ValueError, "stage_config['dropout'] must be between 0 and 1, got 1.5"),
    ({"label_smoothing": -0.1}, ValueError, "label_smoothing"),
    ({"dropout": "0.1"}, TypeError, "dropout"),
    ({"data_subset": "all"}, TypeError, "data_subset"),
    # One layer listed twice cannot be both frozen and trainable; -N names layer 0.
    ({"encoder_active_layers": [0, 0], "encoder_freeze": [True, False]}, ValueError,
     "stage_config['encoder_active_layers'] lists encoder layer 0 more than once with different stage_config['encoder_freeze'] flags"),
    ({"decoder_active_layers": [-DEC_LAYERS, 0], "decoder_freeze": [False, True]}, ValueError,
     "stage_config['decoder_active_layers'] lists decoder layer 0 more than once with different stage_config['decoder_freeze'] flags"),
] + [({key: None}, KeyError, key) for key in
     ["name", "data_subset", "epochs", "dropout", "label_smoothing", "encoder_active_layers",
      "decoder_active_layers"]]


@pytest.mark.parametrize("change, error, text", BAD_STAGES)
def test_bad_stage_changes_nothing(trainer, capsys, change, error, text):
    # A first stage puts the trainer in a state the bad one must not disturb.
    trainer.configure_stage(stage(enc=[1], dec=[0], enc_freeze=[True], dec_freeze=[False]))
    before = trainer_state(trainer)
    capsys.readouterr()
    s = stage(enc_freeze=[False, False], dec_freeze=[False, False])
    for key, value in change.items():
        if value is None and error is KeyError:
            del s[key]
        else:
            s[key] = value
    with pytest.raises(error, match=None) as info:
        trainer.configure_stage(s)
    assert text in str(info.value)
    after = trainer_state(trainer)
    assert after[0] is before[0] and after[1] is before[1] and after[5] is before[5]
    assert after[2:5] == before[2:5] and after[6:] == before[6:]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("enc, enc_freeze, dec, dec_freeze", [
    pytest.param([1, -3, 2], [True, True, False], [0], [False], id="same-layer-frozen-twice"),
    pytest.param([0], [False], [2, 2], [False, False], id="same-layer-trainable-twice"),
])
def test_layer_listed_twice_with_one_flag(trainer, capsys, enc, enc_freeze, dec, dec_freeze):
    trainer.configure_stage(stage(enc=enc, dec=dec, enc_freeze=enc_freeze, dec_freeze=dec_freeze))
    out = capsys.readouterr().out.split("\n")
    for active, freeze, full, seq in [(enc, enc_freeze, trainer.all_sourcestack, trainer.model.enc_layers),
                                      (dec, dec_freeze, trainer.all_targetstack, trainer.model.dec_layers)]:
        assert [id(layer) for layer in seq] == [id(full[i]) for i in active]
        for pos, flag in zip(active, freeze):
            assert flags(full[pos]) == {not flag}
            assert f"│   ├── Layer {pos}: {'Frozen' if flag else 'Trainable'}" in out


# ---------------------------------------------------------------------------
# Subset loaders
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("n, fraction, size", [(10, 0.25, 2), (100, 0.29, 28), (7, 1, 7),
                                               (5, 1.0, 5), (3, 0.34, 1)])
def test_subset_loader(trainer, tok, n, fraction, size):
    ds = make_dataset(tok, n)
    sub_loader = trainer.get_subset_dataloader(loader(ds, batch_size=5), fraction)
    sub = sub_loader.dataset
    assert isinstance(sub, Subset) and sub.dataset is ds
    assert len(sub) == size
    assert len(set(sub.indices)) == size and all(0 <= i < n for i in sub.indices)
    # Settings of the stage loader, whatever the given loader used.
    assert sub_loader.batch_size == 2
    assert isinstance(sub_loader.sampler, RandomSampler)
    assert sub_loader.num_workers == 0 and sub_loader.pin_memory
    assert sub_loader.collate_fn == ds.collate_fn
    # The full dataset answers for the subset.
    assert sub.text_max_len == ds.text_max_len and sub.feat_max_len == ds.feat_max_len
    assert sub.get_avg_chars_per_token.__self__ is ds
    assert sub.get_avg_chars_per_token() == ds.get_avg_chars_per_token()
    # Every sample of the subset exactly once per epoch.
    seen = sorted(n for batch in sub_loader for n in batch[3].tolist())
    assert seen == sorted(ds[i][0].shape[0] for i in sub.indices)


def test_subset_loader_full_fraction_reshuffles(trainer, tok):
    ds = make_dataset(tok, 12)
    sub_loader = trainer.get_subset_dataloader(loader(ds), 1)
    orders = set()
    for _ in range(6):
        feats = [f for batch in sub_loader for f in batch[0]]
        assert len(feats) == 12
        orders.add(tuple(int(f.abs().sum() * 1000) for f in feats))
    assert len(orders) > 1


def test_subset_draws_afresh(trainer, tok):
    ds = make_dataset(tok, 50)
    picks = {tuple(trainer.get_subset_dataloader(loader(ds), 0.2).dataset.indices)
             for _ in range(5)}
    assert len(picks) > 1


@pytest.mark.parametrize("batch_size, workers", [(np.int64(3), np.int64(0)), (torch.tensor(3), torch.tensor(0))],
                         ids=["numpy", "tensor"])
def test_subset_loader_takes_the_integers_a_configuration_holds(make_trainer, tok, batch_size, workers):
    config = make_config(batch_size=batch_size, NUM_WORKERS=workers)
    sub_loader = make_trainer(config).get_subset_dataloader(loader(make_dataset(tok, 6)), 1.0)
    assert [len(batch[3]) for batch in sub_loader] == [3, 3]
    assert config["data"]["batch_size"] is batch_size and config["data"]["NUM_WORKERS"] is workers


def test_subset_loader_reads_the_data_section(make_trainer, tok, capsys):
    for missing in ["batch_size", "NUM_WORKERS"]:
        config = make_config()
        t = make_trainer(config)
        del config["data"][missing]
        with pytest.raises(KeyError, match=rf"^\"config\['data'\]\['{missing}'\] is missing: "):
            t.get_subset_dataloader(loader(make_dataset(tok, 4)), 0.5)


# Called by itself too, the loader judges the counts it hands DataLoader (which
# takes a bool for an int) before it draws the subset.
@pytest.mark.parametrize("key, value, error, message", [
    ("batch_size", True, TypeError, r"^config\['data'\]\['batch_size'\] must be an integer, got bool$"),
    ("NUM_WORKERS", yaml.safe_load("no"), TypeError, r"^config\['data'\]\['NUM_WORKERS'\] must be an integer, got bool$"),
    ("batch_size", 2.5, TypeError, r"^config\['data'\]\['batch_size'\] must be an integer, got float$"),
    ("batch_size", 10**23, ValueError, r"^config\['data'\]\['batch_size'\] must be at most 9223372036854775807, "),
])
def test_subset_loader_refuses_counts_outside_the_rule(make_trainer, tok, key, value, error, message):
    config = make_config()
    t = make_trainer(config)
    config["data"][key] = value
    state = torch.random.get_rng_state()
    with pytest.raises(error, match=message):
        t.get_subset_dataloader(loader(make_dataset(tok, 4)), 0.5)
    assert torch.equal(torch.random.get_rng_state(), state)  # nothing drawn


@pytest.mark.parametrize("fraction", [True, np.bool_(True), float("inf"), 10**400])
def test_subset_fraction_is_a_finite_number(trainer, tok, fraction):
    with pytest.raises((TypeError, ValueError), match=r"^subset_fraction must be a (real number, got|finite fraction)"):
        trainer.get_subset_dataloader(loader(make_dataset(tok, 4)), fraction)


@pytest.mark.parametrize("fraction, error", [(0.05, ValueError), (0, ValueError),
                                             (-0.5, ValueError), (float("nan"), ValueError),
                                             ("half", TypeError)])
def test_empty_subset_refused(trainer, tok, capsys, fraction, error):
    ds = make_dataset(tok, 10)
    with pytest.raises(error, match="subset_fraction"):
        trainer.get_subset_dataloader(loader(ds), fraction)

    # A stage with such a subset is refused before it reconfigures anything.
    before = trainer_state(trainer)
    with pytest.raises(error, match="data_subset"):
        trainer.progressive_train(loader(ds), loader(ds), [stage(data_subset=fraction)])
    after = trainer_state(trainer)
    assert after[0] is before[0] and after[5] is before[5] and after[6] == before[6]
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------------------
# Stage sequencing (the epoch loop replaced by a recorder)
# ---------------------------------------------------------------------------


@pytest.fixture
def recorded_loop(monkeypatch):
    calls = []

    def fake_train(self, train_dataloader, val_dataloader, epochs):
        calls.append({"n": len(train_dataloader.dataset), "val": val_dataloader, "epochs": epochs,
                      "batch_size": train_dataloader.batch_size,
                      "best": self.best_metric, "enc": list(self.model.enc_layers),
                      "stage": self.current_stage, "dropout": self.model.dropout.p})
        self.best_metric = 0.25  # as a loop that saw a better CER would leave it

    monkeypatch.setattr(ASRTrainer, "train", fake_train)
    return calls


G_MISSING = ("config['training']['gradient_accumulation_steps'] is missing: give the number of batches "
             "per optimizer step (1 for a step after every batch)")


def test_progressive_train_names_a_missing_accumulation_setting_before_any_stage(trainer, tok, capsys):
    del trainer.config["training"]["gradient_accumulation_steps"]
    before = trainer_state(trainer)
    ds = make_dataset(tok, 20)
    with pytest.raises(KeyError) as err:
        trainer.progressive_train(loader(ds), loader(ds), [stage(epochs=0), stage(name="trains", epochs=1)])
    assert err.value.args == (G_MISSING,)
    assert capsys.readouterr().out == ""
    after = trainer_state(trainer)
    assert after[0] is before[0] and after[1] is before[1] and after[2:5] == before[2:5]


@pytest.mark.parametrize("epochs", [2.0, np.float64(1), torch.tensor(1.0)])
def test_a_missing_accumulation_setting_is_named_for_epochs_written_as_floats(trainer, tok, capsys, epochs):
    # The stage trains as many epochs as the int it counts as: the setting is read then.
    del trainer.config["training"]["gradient_accumulation_steps"]
    ds = make_dataset(tok, 20)
    with pytest.raises(KeyError) as err:
        trainer.progressive_train(loader(ds), loader(ds), [stage(epochs=0), stage(name="trains", epochs=epochs)])
    assert err.value.args == (G_MISSING,)
    assert capsys.readouterr().out == ""


def test_stages_are_compared_by_the_epochs_they_count(trainer, tok, capsys):
    # In the int8 tensor's own type -254 would be 2, more than the first stage's 1
    # epoch, and the stage that trains no epoch would stand for both.
    del trainer.config["training"]["gradient_accumulation_steps"]
    ds = make_dataset(tok, 20)
    with pytest.raises(KeyError) as err:
        trainer.progressive_train(loader(ds), loader(ds), [stage(epochs=torch.tensor(1, dtype=torch.int8)),
                                                           stage(name="none", epochs=-254)])
    assert err.value.args == (G_MISSING,)
    assert capsys.readouterr().out == ""


def test_stages_that_train_no_epoch_need_no_accumulation_setting(trainer, tok, capsys, recorded_loop):
    del trainer.config["training"]["gradient_accumulation_steps"]
    ds = make_dataset(tok, 20)
    trainer.progressive_train(loader(ds), loader(ds), [stage(epochs=0)])
    assert [call["epochs"] for call in recorded_loop] == [0]


def test_a_stage_missing_a_key_is_named_by_place_and_key(trainer, tok, capsys):
    bad = stage(name="bad")
    del bad["epochs"]
    ds = make_dataset(tok, 20)
    with pytest.raises(KeyError) as err:
        trainer.progressive_train(loader(ds), loader(ds), [stage(name="good"), bad])
    assert err.value.args == ("stages[1] ('bad'): stage_config['epochs'] is missing: give the number of "
                              "epochs the stage trains",)
    with pytest.raises(KeyError) as err:
        trainer.configure_stage(bad)
    assert err.value.args == ("stage_config['epochs'] is missing: give the number of epochs the stage trains",)
    assert capsys.readouterr().out == ""


def test_an_overriding_configure_stage_may_fill_in_a_stage(trainer, tok, capsys, recorded_loop, make_trainer):
    class FillsIn(ProgressiveTrainer):
        def configure_stage(self, stage_config):
            stage_config.setdefault("epochs", 3)
            super().configure_stage(stage_config)

    class LeavesOut(ProgressiveTrainer):
        def configure_stage(self, stage_config):
            super().configure_stage({**stage_config, "epochs": 3})

    ds = make_dataset(tok, 20)
    partial = stage()
    del partial["epochs"]
    make_trainer(cls=FillsIn).progressive_train(loader(ds), loader(ds), [dict(partial)])
    assert [call["epochs"] for call in recorded_loop] == [3]
    # Read again from the stage as given, after configure_stage: named by its place.
    with pytest.raises(KeyError) as err:
        make_trainer(cls=LeavesOut).progressive_train(loader(ds), loader(ds), [stage(name="a"), dict(partial)])
    # Named as the checks before the first stage name a missing key.
    assert err.value.args == ("stages[1] ('s'): stage_config['epochs'] is missing: give the number of "
                              "epochs the stage trains",)


@pytest.mark.parametrize("key", ["data_subset", "epochs"])
def test_an_interrupt_while_a_stage_is_read_again_is_not_reworded(make_trainer, tok, recorded_loop, key):
    # The stage's keys are read again after an overriding configure_stage; only
    # ordinary errors there are named by the stage's place.
    class Interrupting(dict):
        def __contains__(self, k):
            if k == key:
                raise KeyboardInterrupt
            return super().__contains__(k)

    class Configures(ProgressiveTrainer):
        def configure_stage(self, stage_config):
            pass

    ds = make_dataset(tok, 8)
    with pytest.raises(KeyboardInterrupt) as err:
        make_trainer(cls=Configures).progressive_train(loader(ds), loader(ds), [Interrupting(stage())])
    assert err.value.args == () and recorded_loop == []


def test_progressive_train_runs_each_stage_through_the_parent_loop(trainer, tok, capsys,
                                                                   recorded_loop):
    ds, val = make_dataset(tok, 20), loader(make_dataset(tok, 4, "val"))
    stages = [stage(name="one", enc=[0], dec=[0], data_subset=0.25, epochs=2),
              stage(name="two", enc=[0, 1], dec=[0, 1], enc_freeze=[True, False],
                    dec_freeze=[True, False], data_subset=0.5, epochs=1),
              stage(name="three", enc=[3], dec=[2], data_subset=1.0, epochs=3)]
    trainer.progressive_train(loader(ds), val, stages)
    full = trainer.all_sourcestack
    assert [(c["n"], c["epochs"], c["stage"]) for c in recorded_loop] == [(5, 2, 0), (10, 1, 1),
                                                                         (20, 3, 2)]
    assert all(c["val"] is val for c in recorded_loop)
    # Every stage starts its own best.
    assert [c["best"] for c in recorded_loop] == [math.inf] * 3
    assert [c["enc"] for c in recorded_loop] == [[full[0]], [full[0], full[1]], [full[3]]]
    assert trainer.current_stage == 2
    # The model stays as the last stage left it.
    assert list(trainer.model.enc_layers) == [full[3]]
    titles = [line.strip() for line in capsys.readouterr().out.split("\n")
              if "Starting Stage" in line]
    assert titles == ["Starting Stage: one", "Starting Stage: two", "Starting Stage: three"]


def test_progressive_train_calls_through_the_instance(make_trainer, tok, capsys, recorded_loop):
    seen = []

    class Recording(ProgressiveTrainer):
        def configure_stage(self, stage_config):
            seen.append(("configure", stage_config["name"]))
            super().configure_stage(stage_config)

        def get_subset_dataloader(self, dataloader, subset_fraction):
            seen.append(("subset", subset_fraction))
            return super().get_subset_dataloader(dataloader, subset_fraction)

        def transition_to_full_training(self):
            seen.append(("transition",))

    t = make_trainer(cls=Recording)
    ds = make_dataset(tok, 8)
    t.progressive_train(loader(ds), loader(ds), [stage(name="a"), stage(name="b", data_subset=1)])
    t.train(loader(ds), loader(ds), 4)
    assert seen == [("configure", "a"), ("subset", 0.5), ("configure", "b"), ("subset", 1),
                    ("transition",)]
    assert recorded_loop[-1]["epochs"] == 4 and recorded_loop[-1]["n"] == 8


def test_no_stages(trainer, tok, capsys, recorded_loop):
    trainer.current_stage = 3
    # Nothing runs, so nothing is read.
    del trainer.config["loss"]["label_smoothing"], trainer.config["data"]["batch_size"]
    ds = make_dataset(tok, 4)
    trainer.progressive_train(loader(ds), loader(ds), [])
    assert trainer.current_stage == 3 and recorded_loop == []
    assert capsys.readouterr().out == ""


# A later stage that is refused: the run must stop before the first stage changes anything.
BAD_LATER_STAGES = [
    pytest.param({"encoder_active_layers": [1, 1], "encoder_freeze": [True, False]}, ValueError,
                 "more than once", id="layer-twice-conflicting-flags"),
    pytest.param({"decoder_active_layers": [0, DEC_LAYERS]}, IndexError, "out of range",
                 id="position-out-of-range"),
    pytest.param({"epochs": "2"}, TypeError, "stage_config['epochs'] must be an integer, got str", id="text-epochs"),
    pytest.param({"epochs": 2.5}, TypeError, "stage_config['epochs'] must be an integer, got float", id="float-epochs"),
    pytest.param({"data_subset": 0.01}, ValueError, "data_subset", id="empty-subset"),
    pytest.param({"dropout": 2}, ValueError, "stage_config['dropout'] must be between 0 and 1, got 2",
                 id="dropout-range"),
    pytest.param({"encoder_freeze": [True]}, ValueError, "Encoder freeze list length", id="freeze-length"),
    pytest.param({"label_smoothing": None}, KeyError, "label_smoothing", id="missing-key"),
    pytest.param({"encoder_freeze": ["false", False]}, TypeError,
                 "stage_config['encoder_freeze'][0] must be true or false, got str 'false'", id="text-flag"),
    # A sparse tensor is no number: torch's arithmetic with it fails at the stage's first batch.
    pytest.param({"label_smoothing": torch.tensor([0.1]).to_sparse()}, TypeError,
                 "stage_config['label_smoothing'] must be a real number, got torch.Tensor", id="sparse-smoothing"),
    pytest.param({"dropout": torch.tensor([0.1]).to_sparse()}, TypeError,
                 "stage_config['dropout'] must be a real number, got torch.Tensor", id="sparse-dropout"),
]


@pytest.mark.parametrize("own_configure", [True, False], ids=["own", "overridden"])
@pytest.mark.parametrize("change, error, text", BAD_LATER_STAGES)
def test_progressive_train_checks_every_stage_first(make_trainer, tok, capsys, recorded_loop,
                                                    own_configure, change, error, text):
    configured = []

    class Overridden(ProgressiveTrainer):
        def configure_stage(self, stage_config):
            configured.append(stage_config["name"])
            super().configure_stage(stage_config)

    trainer = make_trainer(cls=ProgressiveTrainer if own_configure else Overridden)
    before = trainer_state(trainer)
    capsys.readouterr()
    bad = stage(name="bad", enc_freeze=[False, False], dec_freeze=[False, False])
    for key, value in change.items():
        if value is None and error is KeyError:
            del bad[key]
        else:
            bad[key] = value
    ds = make_dataset(tok, 20)
    with pytest.raises(error) as info:
        trainer.progressive_train(loader(ds), loader(ds), [stage(name="good"), bad])
    assert text in str(info.value)
    if not own_configure:
        # The override may fill in what a stage leaves out, so each stage is
        # checked as it is configured: the good one has run.
        assert configured == ["good", "bad"] and len(recorded_loop) == 1
        assert trainer.current_stage == 1
        return
    # The error names the stage and keeps its type, with the original as cause.
    assert info.value.args[0].startswith("stages[1] ('bad'): ")
    assert type(info.value.__cause__) is error
    assert recorded_loop == [] and configured == []
    after = trainer_state(trainer)
    assert after[0] is before[0] and after[1] is before[1] and after[5] is before[5]
    assert after[2:5] == before[2:5] and after[6:] == before[6:]
    assert trainer.current_stage == 0
    assert capsys.readouterr().out == ""


def fill_defaults(stage_config):
    for key, value in [("dropout", 0.0), ("label_smoothing", 0.0), ("epochs", 2),
                       ("data_subset", 0.25)]:
        stage_config.setdefault(key, value)
    for stack in ["encoder", "decoder"]:
        stage_config.setdefault(f"{stack}_freeze",
                                [False] * len(stage_config[f"{stack}_active_layers"]))


def shorten(stage_config):
    stage_config["epochs"], stage_config["data_subset"] = 1, 0.5


def bare(name, **given):
    return {"name": name, "encoder_active_layers": [0], "decoder_active_layers": [0], **given}


@pytest.mark.parametrize("attach", ["subclass", "instance"])
@pytest.mark.parametrize("adjust, stages, runs", [
    pytest.param(fill_defaults, [bare("a"), bare("b", epochs=3, data_subset=1.0, dropout=0.3)],
                 [(5, 2, 0.0), (20, 3, 0.3)], id="fills-in-defaults"),
    pytest.param(shorten, [stage(name="a", epochs=4, data_subset=1.0)], [(10, 1, 0.2)],
                 id="changes-epochs-and-subset"),
])
def test_progressive_train_follows_an_overriding_configure_stage(make_trainer, tok, capsys,
                                                                recorded_loop, attach, adjust,
                                                                stages, runs):
    class Adjusting(ProgressiveTrainer):
        def configure_stage(self, stage_config):
            adjust(stage_config)
            super().configure_stage(stage_config)

    if attach == "subclass":
        trainer = make_trainer(cls=Adjusting)
    else:
        trainer = make_trainer()

        def configure(stage_config):
            adjust(stage_config)
            ProgressiveTrainer.configure_stage(trainer, stage_config)
        trainer.configure_stage = configure

    ds = make_dataset(tok, 20)
    trainer.progressive_train(loader(ds), loader(ds), copy.deepcopy(stages))
    # Subset size, epochs and dropout as the stage stood after configure_stage.
    assert [(c["n"], c["epochs"], c["dropout"]) for c in recorded_loop] == runs
    assert trainer.current_stage == len(runs) - 1


def test_progressive_train_leaves_the_subset_size_to_an_overriding_loader(make_trainer, tok,
                                                                          capsys, recorded_loop):
    class AtLeastOne(ProgressiveTrainer):
        def get_subset_dataloader(self, dataloader, subset_fraction):
            n = len(dataloader.dataset)
            return super().get_subset_dataloader(dataloader, max(subset_fraction, 1 / n))

    trainer = make_trainer(cls=AtLeastOne)
    ds = make_dataset(tok, 20)
    trainer.progressive_train(loader(ds), loader(ds), [stage(data_subset=0.01)])
    assert [c["n"] for c in recorded_loop] == [1]


# A stage's epochs written as a float without a fraction count as the equal int,
# which the epoch loop gets; text shows with the spelling that fits it.
@pytest.mark.parametrize("change, outcome", [
    ({"epochs": 2.0}, 2), ({"epochs": np.float64(1)}, 1), ({"epochs": torch.tensor(3.0)}, 3),
    (yaml.safe_load("{epochs: 2.0, data_subset: 0.5}"), 2),
    # Layer positions too: 1.0 is position 1.
    ({"encoder_active_layers": [0.0, np.float64(1)], "decoder_active_layers": [torch.tensor(1.0)]}, 1),
    ({"epochs": True}, (TypeError, "stage_config['epochs'] must be an integer, got bool")),
    ({"epochs": float("inf")}, (TypeError, "stage_config['epochs'] must be an integer, got float")),
    ({"epochs": "2"}, (TypeError, "stage_config['epochs'] must be an integer, got str '2' (write 2 without quotes)")),
    ({"epochs": 2.5}, (TypeError, "stage_config['epochs'] must be an integer, got float")),
    ({"dropout": "0.1"}, (TypeError, "stage_config['dropout'] must be a real number, got str '0.1' (write 0.1 without quotes)")),
    (yaml.safe_load("{data_subset: None}"),
     (TypeError, "stage_config['data_subset'] must be a real number, got str 'None' (YAML reads None as text, and null is refused "
                 "here too: give a number)")),
    (yaml.safe_load("{label_smoothing: 1e-1}"),
     (TypeError, "stage_config['label_smoothing'] must be a real number, got str '1e-1' (YAML reads 1e-1 as text: write 1.0e-1, "
                 "with a dot and a signed exponent)")),
], ids=repr)
def test_stage_counts_and_text(make_trainer, tok, recorded_loop, change, outcome):
    trainer = make_trainer()
    ds = make_dataset(tok, 8)
    given = [dict(stage(name="s"), **change)]
    if isinstance(outcome, tuple):
        with pytest.raises(outcome[0]) as err:
            trainer.progressive_train(loader(ds), loader(ds), given)
        assert str(err.value) == "stages[0] ('s'): " + outcome[1]
        assert recorded_loop == []
        return
    trainer.progressive_train(loader(ds), loader(ds), given)
    assert [c["epochs"] for c in recorded_loop] == [outcome]
    assert type(recorded_loop[0]["epochs"]) is int


def test_stages_must_be_stage_dictionaries(trainer, tok):
    ds = make_dataset(tok, 4)
    for stages in [stage(), ["name"], "stage"]:
        with pytest.raises(TypeError, match="stages"):
            trainer.progressive_train(loader(ds), loader(ds), stages)


# What progressive_train reads besides the stages' own keys, checked before the
# first stage changes anything; and the flag values a freeze list may hold.
@pytest.mark.parametrize("data, stages, outcome", [
    ({"NUM_WORKERS": None}, None,
     (TypeError, r"^config\['data'\]\['NUM_WORKERS'\] must be an integer, got NoneType$")),
    ({"NUM_WORKERS": "2"}, None, (TypeError, r"^config\['data'\]\['NUM_WORKERS'\] must be an integer, got str '2' \(write 2 without quotes\)$")),
    ({"NUM_WORKERS": 2.5}, None, (TypeError, r"^config\['data'\]\['NUM_WORKERS'\] must be an integer, got float$")),
    ({"NUM_WORKERS": -1}, None, (ValueError, r"^config\['data'\]\['NUM_WORKERS'\] must be at least 0, got -1$")),
    ({}, "none", (TypeError, r"^stages must be a list of stage dictionaries, got NoneType$")),
    ({}, "int", (TypeError, r"^stages must be a list of stage dictionaries, got int$")),
    ({"NUM_WORKERS": np.int64(0)}, None, [[False, False]]),
    # A bool is no count (YAML reads no and off as False), nor is infinity.
    ({"NUM_WORKERS": yaml.safe_load("off")}, None,
     (TypeError, r"^config\['data'\]\['NUM_WORKERS'\] must be an integer, got bool$")),
    ({"NUM_WORKERS": np.bool_(False)}, None,
     (TypeError, r"^config\['data'\]\['NUM_WORKERS'\] must be an integer, got numpy.bool$")),
    ({"NUM_WORKERS": float("inf")}, None,
     (TypeError, r"^config\['data'\]\['NUM_WORKERS'\] must be an integer, got float$")),
    ({"batch_size": True}, None, (TypeError, r"^config\['data'\]\['batch_size'\] must be an integer, got bool$")),
    ({"batch_size": 0}, None, (ValueError, r"^config\['data'\]\['batch_size'\] must be at least 1, got 0$")),
    ({"batch_size": 10**23}, None,
     (ValueError, r"^config\['data'\]\['batch_size'\] must be at most 9223372036854775807, got 10{23}$")),
    ({"NUM_WORKERS": 1e30}, None,
     (ValueError, r"^config\['data'\]\['NUM_WORKERS'\] must be at most 9223372036854775807, got 1e\+30$")),
    ({}, "tuple", [[False, False]]),
    ({}, [[1, 0]], [[True, False]]),
    ({}, [["yes", ""]], [[True, False]]),
    ({}, [[np.bool_(True), None]], [[True, False]]),
    ({}, [[torch.tensor(False), "on"]], [[False, True]]),
    # Text in a flag is taken only when it reads as true: PyYAML keeps n, f and disabled as text.
    ({}, [[yaml.safe_load("n"), False]],
     (TypeError, r"stage_config\['encoder_freeze'\]\[0\] must be true or false, got str 'n', which would count as true \(any text "
                 r"that is not empty does\); write false without quotes$")),
    ({}, [["Y", yaml.safe_load("disabled")]],
     (TypeError, r"stage_config\['encoder_freeze'\]\[1\] must be true or false, got str 'disabled', which would count as true "
                 r"\(any text that is not empty does\); write true or false without quotes$")),
    ({}, [[b"no", True]], (TypeError, r"stage_config\['encoder_freeze'\]\[0\] must be true or false, got bytes b'no'")),
    ({}, [[yaml.safe_load("y"), " TRUE "]], [[True, True]]),
    # Counts written as floats count as the equal int.
    ({"NUM_WORKERS": 0.0, "batch_size": 2.0}, None, [[False, False]]),
    ({"NUM_WORKERS": np.float32(0), "batch_size": torch.tensor(2.0)}, None, [[False, False]]),
], ids=repr)
def test_progressive_train_settings(make_trainer, tok, capsys, recorded_loop, data, stages, outcome):
    trainer = make_trainer()
    trainer.config["data"].update(data)
    capsys.readouterr()
    if stages is None or stages == "tuple":
        given = [stage(name="s", enc_freeze=[False, False])]
        given = tuple(given) if stages == "tuple" else given
    elif stages == "none":
        given = None
    elif stages == "int":
        given = 2
    else:
        given = [stage(name=f"s{i}", enc_freeze=flags_) for i, flags_ in enumerate(stages)]
    ds = make_dataset(tok, 8)
    if isinstance(outcome, tuple):
        before = trainer_state(trainer)
        with pytest.raises(outcome[0], match=outcome[1]):
            trainer.progressive_train(loader(ds), loader(ds), given)
        assert recorded_loop == [] and capsys.readouterr().out == ""
        assert trainer_state(trainer)[2:5] == before[2:5]
        return
    trainer.progressive_train(loader(ds), loader(ds), given)
    assert len(recorded_loop) == len(outcome)
    assert all(type(c["batch_size"]) is int for c in recorded_loop)
    frozen = [not all(flags(layer)) for layer in trainer.model.enc_layers]
    assert frozen == outcome[-1]


DELETE = object()


# What the stages' loaders read after a stage is configured, and what full
# training reads after every stage has trained, refused before the first stage
# changes anything.
@pytest.mark.parametrize("section, key, value, error, message", [
    ("data", "batch_size", DELETE, KeyError,
     r"config\['data'\]\['batch_size'\] is missing: each stage's subset loader takes its batch size from it"),
    ("data", "NUM_WORKERS", DELETE, KeyError,
     r"config\['data'\]\['NUM_WORKERS'\] is missing: each stage's subset loader takes its number of worker "
     r"processes from it"),
    ("data", None, DELETE, KeyError,
     r"config\['data'\] is missing: each stage's subset loader reads batch_size and NUM_WORKERS from it"),
    ("data", None, None, TypeError, r"^config\['data'\] must be a dictionary of settings, got NoneType$"),
    ("loss", "label_smoothing", DELETE, KeyError,
     r"config\['loss'\]\['label_smoothing'\] is missing: full training builds its loss with it"),
    ("loss", None, DELETE, KeyError, r"config\['loss'\] is missing: full training reads label_smoothing from it"),
    ("loss", "label_smoothing", "0.1", TypeError,
     r"^config\['loss'\]\['label_smoothing'\] must be a number, got str '0.1'"),
    ("loss", "label_smoothing", 1.5, ValueError, r"^config\['loss'\]\['label_smoothing'\] must be between 0 and 1, got 1.5$"),
], ids=["no-batch_size", "no-NUM_WORKERS", "no-data", "data-None", "no-label_smoothing", "no-loss",
        "text-label_smoothing", "label_smoothing-above-1"])
def test_progressive_train_refuses_what_it_would_read_late(make_trainer, tok, capsys, recorded_loop,
                                                          section, key, value, error, message):
    config = make_config()
    trainer = make_trainer(config)
    before = trainer_state(trainer)
    capsys.readouterr()
    holder = config if key is None else config[section]
    name = section if key is None else key
    if value is DELETE:
        del holder[name]
    else:
        holder[name] = value
    ds = make_dataset(tok, 8)
    with pytest.raises(error, match=message):
        trainer.progressive_train(loader(ds), loader(ds), [stage(name="a"), stage(name="b")])
    assert recorded_loop == [] and capsys.readouterr().out == ""
    after = trainer_state(trainer)
    assert after[0] is before[0] and after[1] is before[1] and after[5] is before[5]
    assert after[2:5] == before[2:5] and after[6:] == before[6:]


def test_progressive_train_leaves_the_smoothing_to_an_overriding_transition(make_trainer, tok, capsys,
                                                                            recorded_loop):
    class OwnLoss(ProgressiveTrainer):
        def transition_to_full_training(self):
            self.ce_criterion = nn.CrossEntropyLoss()

    config = make_config()
    del config["loss"]["label_smoothing"]
    trainer = make_trainer(config, cls=OwnLoss)
    ds = make_dataset(tok, 8)
    trainer.progressive_train(loader(ds), loader(ds), [stage()])
    trainer.train(loader(ds), loader(ds), 1)
    assert len(recorded_loop) == 2


# ---------------------------------------------------------------------------
# Transition to full training
# ---------------------------------------------------------------------------


def test_transition_report_whole_and_state(trainer, capsys):
    trainer.configure_stage(stage(enc=[2], dec=[1], enc_freeze=[True], dec_freeze=[True],
                                  dropout=0.15, label_smoothing=0.3))
    for p in trainer.all_sourcestack[3].parameters():  # outside the stage, frozen earlier
        p.requires_grad_(False)
    trainer.best_metric = 0.4
    capsys.readouterr()
    trainer.transition_to_full_training()
    m = trainer.model
    total = sum(p.numel() for p in m.parameters())
    assert total >= 1000
    assert capsys.readouterr().out == (
        "\n=== Transitioning to Full Training ===\n"
        f"├── Total Unfrozen Parameters: {total:,}\n")
    assert [id(x) for x in m.enc_layers] == [id(x) for x in trainer.all_sourcestack]
    assert [id(x) for x in m.dec_layers] == [id(x) for x in trainer.all_targetstack]
    assert (m.num_sourcestack, m.num_targetstack) == (ENC_LAYERS, DEC_LAYERS)
    assert all(p.requires_grad for p in m.parameters())
    assert trainer.ce_criterion.label_smoothing == 0.05  # the configuration's, not the stage's
    assert m.dropout.p == 0.15  # the last stage's rate stays
    assert trainer.best_metric == math.inf


def test_train_without_stages_keeps_the_stacks(trainer, tok, capsys, recorded_loop):
    enc = list(trainer.model.enc_layers)
    ds = make_dataset(tok, 6)
    trainer.train(loader(ds), loader(ds), epochs=2)
    total = sum(p.numel() for p in trainer.model.parameters())
    assert capsys.readouterr().out.endswith(f"├── Total Unfrozen Parameters: {total:,}\n")
    assert list(trainer.model.enc_layers) == enc
    assert [(c["n"], c["epochs"], c["best"]) for c in recorded_loop] == [(6, 2, math.inf)]


@pytest.mark.parametrize("epochs", ["2", 2.5, None])
def test_train_refuses_its_epochs_before_the_move_to_full_training(trainer, tok, capsys, epochs):
    trainer.configure_stage(stage(enc=[0], dec=[0]))
    capsys.readouterr()
    before = trainer_state(trainer)
    ds = make_dataset(tok, 6)
    with pytest.raises(TypeError, match="^epochs must be an integer"):
        trainer.train(loader(ds), loader(ds), epochs=epochs)
    assert capsys.readouterr().out == ""
    after = trainer_state(trainer)
    assert after[0] is before[0] and after[1] is before[1] and after[2:] == before[2:]


def test_transition_needs_the_label_smoothing(make_trainer, capsys):
    config = make_config()
    t = make_trainer(config)
    t.configure_stage(stage(enc=[0], dec=[0]))
    t.best_metric = 0.5
    del config["loss"]["label_smoothing"]
    with pytest.raises(KeyError, match="label_smoothing"):
        t.transition_to_full_training()
    assert len(t.model.enc_layers) == ENC_LAYERS  # the full stacks are back
    assert t.best_metric == 0.5


# ---------------------------------------------------------------------------
# A real run: two stages, then full training
# ---------------------------------------------------------------------------


def test_two_stages_then_full_training(make_trainer, tok, capsys):
    at_stage_start = []

    class Snapshots(ProgressiveTrainer):
        def configure_stage(self, stage_config):
            at_stage_start.append((weights(self.all_sourcestack + self.all_targetstack),
                                   self.current_stage, self.current_epoch,
                                   self.best_metric))
            super().configure_stage(stage_config)

    t = make_trainer(cls=Snapshots)
    t.optimizer = torch.optim.Adam(t.model.parameters(), lr=1e-2)
    t.scheduler = torch.optim.lr_scheduler.LambdaLR(t.optimizer, lambda step: 1.0)
    enc, dec = t.all_sourcestack, t.all_targetstack
    layers = enc + dec
    train_ds, val_ds = make_dataset(tok, 8), make_dataset(tok, 4, "val", seed=1)
    train_loader, val_loader = loader(train_ds), loader(val_ds)
    stages = [
        stage(name="shallow", enc=[0], dec=[0], data_subset=0.5, epochs=1, dropout=0.0,
              label_smoothing=0.0),
        stage(name="deeper", enc=[0, 1], dec=[0, 1], enc_freeze=[True, False],
              dec_freeze=[True, False], data_subset=1.0, epochs=1, dropout=0.1,
              label_smoothing=0.0),
    ]
    t.progressive_train(train_loader, val_loader, stages)
    assert t.current_stage == 1 and t.current_epoch == 2
    (w0, stage0, epoch0, _), (w1, stage1, epoch1, _) = at_stage_start
    assert (stage0, epoch0, stage1, epoch1) == (0, 0, 1, 1)
    w2 = weights(layers)
    e0, e1, e2, e3, d0, d1, d2 = range(ENC_LAYERS + DEC_LAYERS)
    changed = lambda a, b, idx: [not same(a[i], b[i]) for i in idx]
    # First stage: only the first layer of each stack trains.
    assert changed(w0, w1, [e0, d0, e1, e2, e3, d1, d2]) == [True, True] + [False] * 5
    # Second stage: the first layers are frozen, the second ones train, the rest wait.
    assert changed(w1, w2, [e0, d0, e1, d1, e2, e3, d2]) == [False, False, True, True] + [False] * 3

    # The stage's checkpoints hold that stage's layers, numbered from 0; the second
    # stage wrote a best checkpoint of its own.
    best = torch.load(t.best_model_path, weights_only=False)
    last = torch.load(t.last_model_path, weights_only=False)
    assert best["epoch"] == 1 and last["epoch"] == 1
    for ckpt in [best, last]:
        keys = {k.split(".")[1] for k in ckpt["model_state_dict"] if k.startswith("enc_layers.")}
        assert keys == {"0", "1"}
    stage_model = make_model(tok)
    stage_model.enc_layers = nn.ModuleList(list(stage_model.enc_layers)[:2])
    stage_model.dec_layers = nn.ModuleList(list(stage_model.dec_layers)[:2])
    stage_model.load_state_dict(last["model_state_dict"])

    capsys.readouterr()
    t.train(train_loader, val_loader, epochs=1)
    assert "=== Transitioning to Full Training ===" in capsys.readouterr().out
    assert t.current_epoch == 3
    w3 = weights(layers)
    assert changed(w2, w3, range(len(layers))) == [True] * len(layers)
    assert t.model.dropout.p == 0.1
    assert t.ce_criterion.label_smoothing == 0.05

    # After full training both checkpoints hold the full model of the last epoch.
    for path in [t.best_model_path, t.last_model_path]:
        ckpt = torch.load(path, weights_only=False)
        assert ckpt["epoch"] == 2
        fresh = make_model(tok)
        fresh.load_state_dict(ckpt["model_state_dict"])
        assert same(weights(list(fresh.enc_layers) + list(fresh.dec_layers)), w3)
    assert [e["epoch"] for e in t.training_history] == [0, 1, 2]


# ---------------------------------------------------------------------------
# The best checkpoint across stages, full training and resumes (scripted CERs)
# ---------------------------------------------------------------------------


def scripted(trainer, cers):
    """The real epoch loop, with scripted epochs whose validation CERs are `cers`;
    returns the list that gets the best file's (epoch, CER) after every epoch."""
    cers = list(cers)
    trainer.optimizer = torch.optim.Adam(trainer.model.parameters(), lr=1e-3)
    trainer.scheduler = torch.optim.lr_scheduler.LambdaLR(trainer.optimizer, lambda step: 1.0)
    trainer._train_epoch = lambda loader: ({"ce_loss": 1.0}, {})
    trainer._validate_epoch = lambda loader: ({"cer": cers.pop(0)}, [])
    seen = []
    save = trainer.save_checkpoint

    def recording_save(name):
        save(name)
        if name == "checkpoint-last-epoch-model.pth":  # the epoch's last file
            seen.append(best_file(trainer))
    trainer.save_checkpoint = recording_save
    return seen


def best_file(trainer):
    best = torch.load(trainer.best_model_path, weights_only=True)
    return best["epoch"], best["best_metric"]


ALL_LAYERS = stage(name="every layer", enc=range(ENC_LAYERS), dec=range(DEC_LAYERS), data_subset=1.0)
TWO_LAYERS = stage(name="two layers", data_subset=1.0)


def full_run(make_trainer, tok):
    trainer = make_trainer()
    seen = scripted(trainer, [0.5, 0.2, 0.4])
    ds = make_dataset(tok, 4)
    trainer.train(loader(ds), loader(ds), 3)
    assert seen == [(0, 0.5), (1, 0.2), (1, 0.2)]
    return trainer


def stage_run(stage_config, cls=ProgressiveTrainer):
    def run(make_trainer, tok):
        trainer = make_trainer(cls=cls)
        scripted(trainer, [0.1])
        ds = make_dataset(tok, 4)
        trainer.progressive_train(loader(ds), loader(ds), [stage_config])
        assert best_file(trainer) == (0, 0.1)
        return trainer
    return run


def resumed(stage_config=None):
    def resume(make_trainer, trainer):
        new = make_trainer()
        if stage_config is not None:  # a stage checkpoint fits only the stage's layers
            new.configure_stage(stage_config)
        new.optimizer = torch.optim.Adam(new.model.parameters(), lr=1e-3)
        new.load_checkpoint(new.last_model_path)
        assert new.best_metric == trainer.best_metric
        return new
    return resume


def same_trainer(make_trainer, trainer):
    return trainer


class WholeStages(ProgressiveTrainer):
    """A configure_stage of its own that never reaches the class's one and
    leaves the model whole: every layer, in order."""

    def configure_stage(self, stage_config):
        pass


def first_full_training(make_trainer, tok):
    trainer = make_trainer()
    scripted(trainer, [0.1])
    ds = make_dataset(tok, 4)
    trainer.train(loader(ds), loader(ds), 1)
    assert best_file(trainer) == (0, 0.1)
    return trainer


def configured(stage_config):
    def configure(make_trainer, trainer):
        trainer.configure_stage(stage_config)
        return trainer
    return configure


def full_training_call(make_trainer, trainer):
    epoch = trainer.current_epoch
    scripted(trainer, [0.3])
    ds = make_dataset(trainer.tokenizer, 4)
    trainer.train(loader(ds), loader(ds), 1)
    assert best_file(trainer) == (epoch, 0.3)
    return trainer


# Full training starts its own best where the model comes from a stage's layers
# (also a stage of every layer, in order, configured alone or kept by an
# overriding configure_stage, or a run resumed inside a stage); a model that is
# whole already keeps its best (a second train call after the move included), so
# a resumed run never replaces a better best checkpoint.
@pytest.mark.parametrize("first, then, cers, best", [
    pytest.param(full_run, resumed(), [0.4, 0.35], [(1, 0.2)] * 2, id="resumed-into-full-training"),
    pytest.param(full_run, resumed(), [0.1, 0.35], [(2, 0.1)] * 2, id="resumed-and-improved"),
    pytest.param(full_run, same_trainer, [0.4, 0.35], [(1, 0.2)] * 2, id="second-train-call"),
    pytest.param(stage_run(ALL_LAYERS), same_trainer, [0.4, 0.35], [(1, 0.4), (2, 0.35)],
                 id="after-a-stage-of-every-layer"),
    pytest.param(stage_run(TWO_LAYERS), resumed(TWO_LAYERS), [0.4, 0.35], [(0, 0.4), (1, 0.35)],
                 id="resumed-inside-a-stage"),
    pytest.param(first_full_training, configured(ALL_LAYERS), [0.4, 0.35], [(1, 0.4), (2, 0.35)],
                 id="a-stage-of-every-layer-configured-alone"),
    pytest.param(stage_run(TWO_LAYERS, cls=WholeStages), same_trainer, [0.4, 0.35], [(1, 0.4), (2, 0.35)],
                 id="after-an-overriding-stage-that-kept-every-layer"),
    pytest.param(stage_run(ALL_LAYERS), full_training_call, [0.4, 0.35], [(1, 0.3)] * 2,
                 id="second-train-call-after-a-stage-of-every-layer"),
])
def test_full_training_keeps_or_starts_the_best(make_trainer, tok, capsys, first, then, cers, best):
    trainer = then(make_trainer, first(make_trainer, tok))
    seen = scripted(trainer, cers)
    ds = make_dataset(tok, 4)
    trainer.train(loader(ds), loader(ds), len(cers))
    assert seen == best
    last = torch.load(trainer.last_model_path, weights_only=True)
    assert last["best_metric"] == trainer.best_metric == best[-1][1]
