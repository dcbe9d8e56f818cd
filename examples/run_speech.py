"""Speech example: train a recogniser of spoken digit strings end to end.

Utterances such as "three one four" are synthesised on this machine with
espeak-ng (installed when missing), turned into 80 log-mel bands per 10 ms
frame and cached under data/speech. An EncoderDecoderTransformer is trained
with ASRTrainer on joint cross-entropy and CTC losses, then the held-out test
split is recognised with greedy and beam search; the driver prints WER and CER
and writes the transcription tables.

    bash tools/dev.sh example speech                      # plain training
    bash tools/dev.sh example speech --config examples/speech_progressive.yaml

A configuration with a `progressive` section trains with ProgressiveTrainer:
its stages first (shallow encoder and decoder), then all layers.
"""

import argparse
import os
import sys
import time
import warnings

import torch
import yaml
from torch.utils.data import DataLoader
from torchmetrics.text import CharErrorRate, WordErrorRate

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from corvane.data.tokenizer import VellTokenizer  # noqa: E402
from corvane.model import EncoderDecoderTransformer  # noqa: E402
from corvane.utils import create_scheduler, paramforge  # noqa: E402
from examples.safe_write import write_replacing  # noqa: E402
from examples.speech_data import TRANSCRIPT_CHARS, SpeechDataset, load_or_build  # noqa: E402

DEFAULT_CONFIG = os.path.join(ROOT, "examples", "speech_config.yaml")


def parse_args(argv=None):
    # No abbreviations: tools/dev.sh finds --config by its full name to count its path
    # from the caller's folder.
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], allow_abbrev=False)
    p.add_argument("--config", default=DEFAULT_CONFIG, help="YAML configuration file")
    p.add_argument("--run-name", default=None, help="experiment folder name under expts/")
    p.add_argument("--epochs", type=int, default=None, help="override training.epochs")
    p.add_argument("--device", default=None, help="cpu or cuda (default: cuda when available)")
    p.add_argument("--threads", type=int, default=None, help="torch CPU threads")
    return p.parse_args(argv)


def load_config(path):
    with open(path, encoding="utf-8") as f:
        config = yaml.safe_load(f)
    if not isinstance(config, dict):
        raise ValueError(f"config file {path!r} must hold a mapping, got {type(config).__name__}")
    return config


def make_loaders(config, tokenizer):
    d = config["data"]
    splits = load_or_build(root=d.get("root", "data/speech"),
                           num_utterances=d.get("num_utterances", 3000),
                           seed=d.get("seed", 0),
                           min_digits=d.get("min_digits", 2),
                           max_digits=d.get("max_digits", 5),
                           n_mels=d["num_feats"],
                           fractions=tuple(d.get("split", (0.8, 0.1, 0.1))),
                           workers=d.get("synth_workers", 4))
    train = SpeechDataset(splits["train"]["feats"], splits["train"]["texts"], tokenizer, "train")
    val = SpeechDataset(splits["val"]["feats"], splits["val"]["texts"], tokenizer, "val")
    # The test split is recognised without targets, as unseen audio would be;
    # the driver keeps its transcripts to score the result.
    test = SpeechDataset(splits["test"]["feats"], None, tokenizer, "test")
    references = list(splits["test"]["texts"])

    bs, workers = d["batch_size"], d.get("NUM_WORKERS", 0)
    train_loader = DataLoader(train, batch_size=bs, shuffle=True, num_workers=workers,
                              collate_fn=train.collate_fn)
    val_loader = DataLoader(val, batch_size=bs, shuffle=False, num_workers=workers,
                            collate_fn=val.collate_fn)
    test_loader = DataLoader(test, batch_size=bs, shuffle=False, num_workers=workers,
                             collate_fn=test.collate_fn)
    for ds in (train, val, test):
        frames = sum(len(ds[i][0]) for i in range(len(ds))) / max(len(ds), 1)
        print(f"  {ds.partition:5s}: {len(ds):5d} utterances, {frames:6.1f} frames on average, "
              f"longest {ds.feat_max_len} frames, longest target {ds.text_max_len} tokens")
    return train_loader, val_loader, test_loader, references


def build_model(config, tokenizer):
    m = config["model"]
    return EncoderDecoderTransformer(
        input_dim=config["data"]["num_feats"],
        time_reduction=m["time_reduction"],
        reduction_method=m["reduction_method"],
        num_encoder_layers=m["num_encoder_layers"],
        num_encoder_heads=m["num_encoder_heads"],
        d_ff_encoder=m["d_ff_encoder"],
        num_decoder_layers=m["num_decoder_layers"],
        num_decoder_heads=m["num_decoder_heads"],
        d_ff_decoder=m["d_ff_decoder"],
        d_model=m["d_model"],
        dropout=m["dropout"],
        max_len=m["max_len"],
        num_classes=tokenizer.num_classes,
        weight_tying=m.get("weight_tying", False),
    )


def score(references, hypotheses):
    return (WordErrorRate()(hypotheses, references).item() * 100,
            CharErrorRate()(hypotheses, references).item() * 100)


def main(argv=None):
    args = parse_args(argv)
    if args.threads:
        torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    config_path = os.path.abspath(args.config)
    config = load_config(config_path)
    progressive = config.get("progressive")
    epochs = args.epochs if args.epochs is not None else config["training"]["epochs"]
    if isinstance(epochs, bool) or not isinstance(epochs, int) or epochs < 0:
        raise ValueError(f"epochs must be a non-negative integer, got {epochs!r}")
    run_name = args.run_name or time.strftime(
        ("speech-progressive-" if progressive else "speech-") + "%Y%m%d-%H%M%S")

    t_start = time.time()
    print(f"Speech example: config {os.path.relpath(config_path)}, run {run_name}")
    tokenizer = VellTokenizer(chars=TRANSCRIPT_CHARS)
    print("Data (spoken digit strings):")
    train_loader, val_loader, test_loader, references = make_loaders(config, tokenizer)
    t_data = time.time() - t_start

    model = build_model(config, tokenizer)
    print(f"Model: {sum(p.numel() for p in model.parameters()):,} parameters, "
          f"vocabulary of {tokenizer.num_classes} tokens")

    # Imported here so the data path above works without the trainer modules built.
    from corvane.trainers.speechfit import ASRTrainer
    if progressive:
        from corvane.trainers.speechfit import ProgressiveTrainer
        # Stage loaders pin memory; on a CPU-only machine torch warns that it cannot.
        warnings.filterwarnings("ignore", message="'pin_memory' argument is set as true")
        trainer_cls = ProgressiveTrainer
    else:
        trainer_cls = ASRTrainer
    trainer = trainer_cls(model, tokenizer, config, run_name, config_path, device=args.device)
    gas = config["training"]["gradient_accumulation_steps"]
    trainer.optimizer = paramforge(trainer.model, config["optimizer"])
    trainer.scheduler = create_scheduler(trainer.optimizer, config["scheduler"], train_loader, gas)

    t0 = time.time()
    if progressive:
        trainer.progressive_train(train_loader, val_loader, progressive["stages"])
    trainer.train(train_loader, val_loader, epochs=epochs)
    t_train = time.time() - t0

    # Recognise with the weights of the best validation epoch (none after 0 epochs).
    if os.path.exists(trainer.best_model_path):
        trainer.load_checkpoint("checkpoint-best-metric-model.pth")
    t0 = time.time()
    tables = trainer.evaluate(test_loader)
    t_eval = time.time() - t0

    print(f"\nHeld-out test split: {len(references)} utterances")
    print(f"  {'search':10s} {'WER %':>7s} {'CER %':>7s}")
    results = {}
    for name, table in tables.items():
        hyps = list(table["transcription"])
        wer, cer = score(references, hyps)
        results[name] = (wer, cer)
        print(f"  {name:10s} {wer:7.2f} {cer:7.2f}")
        path = os.path.join(str(trainer.expt_root), f"test_{name}_transcriptions.csv")
        write_replacing(path, lambda tmp: table.assign(reference=references).to_csv(tmp, index=False))
    if "greedy" in tables:
        print("\nExamples (greedy search):")
        for ref, hyp in list(zip(references, tables["greedy"]["transcription"]))[:5]:
            mark = "ok " if ref == hyp else "err"
            print(f"  {mark} reference: {ref:32s} recognised: {hyp}")
    print(f"\nTimes: data {t_data:.0f} s, training {t_train:.0f} s, evaluation {t_eval:.0f} s, "
          f"total {time.time() - t_start:.0f} s")
    print(f"Experiment folder: {trainer.expt_root} (checkpoints, attention maps, "
          f"recognised texts, transcription tables)")
    trainer.cleanup()
    return results


if __name__ == "__main__":
    main()
