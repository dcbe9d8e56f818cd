"""The speech example driver, run end to end on tiny synthetic data."""
import copy

import pytest
import torch
import yaml

from examples import run_speech

TINY = {
    "data": {"num_feats": 20, "batch_size": 4, "NUM_WORKERS": 0},
    "model": {"time_reduction": 2, "reduction_method": "lstm", "num_encoder_layers": 2,
              "num_encoder_heads": 2, "d_ff_encoder": 16, "num_decoder_layers": 2,
              "num_decoder_heads": 2, "d_ff_decoder": 16, "d_model": 8, "dropout": 0.0,
              "max_len": 1000},
    "training": {"epochs": 1, "gradient_accumulation_steps": 1, "use_wandb": False},
    "loss": {"ctc_weight": 0.3, "label_smoothing": 0.0},
    "optimizer": {"name": "adamw", "lr": 0.001, "weight_decay": 0.0,
                  "adamw": {"betas": [0.9, 0.98], "eps": 1.0e-9, "amsgrad": False}},
    "scheduler": {"name": "cosine", "cosine": {"T_max": 1, "eta_min": 1.0e-5}},
}
STAGES = [
    {"name": "shallow", "data_subset": 0.5, "epochs": 1, "dropout": 0.0, "label_smoothing": 0.0,
     "encoder_active_layers": [0], "encoder_freeze": [False],
     "decoder_active_layers": [0], "decoder_freeze": [False]},
]


def fake_splits(**settings):
    g = torch.Generator().manual_seed(0)
    words = ["one", "two three", "four", "five six"]

    def split(n):
        return {"feats": [torch.randn(12 + i % 5, settings["n_mels"], generator=g)
                          for i in range(n)],
                "texts": [words[i % 4] for i in range(n)]}

    return {"train": split(8), "val": split(4), "test": split(5)}


@pytest.mark.parametrize("progressive", [False, True])
def test_driver_trains_recognises_and_writes_tables(tmp_path, monkeypatch, capsys, progressive):
    config = copy.deepcopy(TINY)
    if progressive:
        config["progressive"] = {"stages": STAGES}
    path = tmp_path / "speech.yaml"
    path.write_text(yaml.safe_dump(config))
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("WANDB_DIR", str(tmp_path))
    monkeypatch.setattr(run_speech, "load_or_build", fake_splits)

    results = run_speech.main(["--config", str(path), "--run-name", "smoke", "--device", "cpu"])

    out = capsys.readouterr().out
    assert list(results) == ["greedy", "beam_10", "beam_20"]
    for wer, cer in results.values():
        assert wer >= 0.0 and cer >= 0.0
    run = tmp_path / "expts" / "smoke"
    for name in results:
        table = (run / f"test_{name}_transcriptions.csv").read_text().splitlines()
        assert table[0] == "id,transcription,reference" and len(table) == 1 + 5
        assert f"  {name:10s}" in out
    assert (run / "checkpoints" / "checkpoint-best-metric-model.pth").exists()
    assert not [p for p in run.iterdir() if p.name.endswith(".tmp")]  # written through temporary files
    assert "Held-out test split: 5 utterances" in out
