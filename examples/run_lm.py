"""Train a small character-level language model on Python's own documentation.

The corpus is the documentation text that ships with the standard library
(``pydoc_data.topics``), cut into sentences and written once as ``.npy``
transcript files (train/val/test) under ``dataset.root``; later runs reuse it.

    bash tools/dev.sh example            # or: python examples/run_lm.py [--config FILE]

Results land in ``expts/<name>/`` (config copy, model summary, checkpoints,
attention heat maps, generated text, the learning-rate schedule plot).
"""
import argparse
import os
import random
import re
import shutil
import sys
import textwrap
import warnings

import matplotlib

matplotlib.use("Agg")  # the schedule plot is saved, never shown

import matplotlib.pyplot as plt
import numpy as np
import torch
import yaml
from torch.utils.data import DataLoader

if __package__ in (None, ""):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from corvane.data.batchprobe import batchprobe
from corvane.data.textcorpus import LMDataset
from corvane.data.tokenizer import VellTokenizer
from corvane.model import DecoderOnlyTransformer
from corvane.trainers.textfit import LMTrainer
from corvane.utils import create_scheduler, paramforge
from corvane.utils.paceplan import plot_lr_schedule
from examples.safe_write import write_replacing

HERE = os.path.dirname(os.path.abspath(__file__))
PARTITIONS = ("train", "val", "test")


# ---------------------------------------------------------------------------
# Corpus
# ---------------------------------------------------------------------------

def documentation_sentences(max_chars):
    """Prose sentences of the standard library's documentation topics.

    Indented blocks (code, grammar rules), headings and their underlines are
    left out; wrapped lines are joined; sentences longer than ``max_chars`` are
    cut at clause boundaries, or between words.
    """
    from pydoc_data.topics import topics

    sentences = []
    for name in sorted(topics):
        for block in re.split(r"\n\s*\n", topics[name]):
            lines = [line for line in block.split("\n") if line.strip()]
            # Code and grammar rules are indented by three or more columns.
            if not lines or min(len(line) - len(line.lstrip()) for line in lines) >= 3:
                continue
            if len(lines) > 1 and re.fullmatch(r"[*=\-^~\"]+", lines[-1].strip()):
                continue
            text = " ".join(line.strip() for line in lines)
            text = re.sub(r"\s+", " ", text).strip()
            if not text or not text.isascii():
                continue
            for sentence in re.split(r"(?<=[.!?])\s+(?=[A-Z\"(])", text):
                for piece in _fit(sentence, max_chars):
                    if len(piece) >= 16 and len(piece.split()) >= 3:
                        sentences.append(piece)
    return sentences


def _fit(sentence, max_chars):
    if len(sentence) <= max_chars:
        return [sentence]
    pieces, current = [], ""
    clauses = []
    for clause in re.split(r"(?<=[;,:])\s+", sentence):
        clauses.extend(textwrap.wrap(clause, max_chars) if len(clause) > max_chars else [clause])
    for clause in clauses:
        if current and len(current) + 1 + len(clause) > max_chars:
            pieces.append(current)
            current = clause
        else:
            current = f"{current} {clause}" if current else clause
    if current:
        pieces.append(current)
    return pieces


def build_corpus(root, max_chars=80, val_fraction=0.05, test_fraction=0.01, seed=0):
    """Writes the corpus under ``root`` unless it is there already.

    One file per sentence, ``<root>/<partition>/<index>.npy`` holding a 1-d
    string array. Written into a temporary folder first, so an interrupted
    run never leaves half a corpus behind.
    """
    if all(os.path.isdir(os.path.join(root, p)) for p in PARTITIONS):
        return False
    sentences = documentation_sentences(max_chars)
    random.Random(seed).shuffle(sentences)
    n_val = max(1, int(len(sentences) * val_fraction))
    n_test = max(1, int(len(sentences) * test_fraction))
    splits = {
        "val": sentences[:n_val],
        "test": sentences[n_val:n_val + n_test],
        "train": sentences[n_val + n_test:],
    }
    tmp = root.rstrip("/") + ".partial"
    shutil.rmtree(tmp, ignore_errors=True)
    for partition, items in splits.items():
        folder = os.path.join(tmp, partition)
        os.makedirs(folder)
        for i, sentence in enumerate(items):
            np.save(os.path.join(folder, f"{i:05d}.npy"), np.array([sentence]))
    os.makedirs(os.path.dirname(os.path.abspath(root)), exist_ok=True)
    shutil.rmtree(root, ignore_errors=True)
    os.replace(tmp, root)
    return True


# ---------------------------------------------------------------------------
# Driver
# ---------------------------------------------------------------------------

def load_config(path):
    with open(path) as f:
        return yaml.safe_load(f)


def make_loader(dataset, batch_size, shuffle, num_workers):
    return DataLoader(dataset, batch_size=batch_size, shuffle=shuffle, num_workers=num_workers,
                      collate_fn=dataset.collate_fn)


def main(argv=None):
    # No abbreviations: tools/dev.sh finds --config by its full name to count its path
    # from the caller's folder.
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0], allow_abbrev=False)
    parser.add_argument("--config", default=os.path.join(HERE, "lm_config.yaml"))
    args = parser.parse_args(argv)

    config_file = args.config
    config = load_config(config_file)
    torch.manual_seed(config.get("seed", 0))

    root = config["dataset"]["root"]
    if build_corpus(root, max_chars=config["corpus"]["max_chars"]):
        print(f"Wrote the corpus from Python's documentation to {root}/")
    else:
        print(f"Using the corpus in {root}/")

    tokenizer = VellTokenizer()
    data_cfg = config["data"]
    loaders = {}
    for partition in PARTITIONS:
        dataset = LMDataset(partition, config, tokenizer)
        loaders[partition] = make_loader(dataset, data_cfg["batch_size"], partition == "train",
                                         data_cfg.get("NUM_WORKERS", 0))
    for partition in PARTITIONS:
        batchprobe(loaders[partition])

    model = DecoderOnlyTransformer(**config["model"], num_classes=tokenizer.num_classes)
    trainer = LMTrainer(model, tokenizer, config, config["name"], config_file)

    training = config["training"]
    epochs = training["epochs"]
    accumulation = training["gradient_accumulation_steps"]
    trainer.optimizer = paramforge(trainer.model, config["optimizer"])
    trainer.scheduler = create_scheduler(trainer.optimizer, config["scheduler"], loaders["train"],
                                         accumulation)
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=".*non-interactive.*")
        plot_lr_schedule(trainer.scheduler, epochs, loaders["train"], accumulation)
    schedule_plot = os.path.join(trainer.expt_root, "lr_schedule.png")
    try:
        write_replacing(schedule_plot, lambda tmp: plt.savefig(tmp, format="png"))
    finally:
        plt.close("all")

    trainer.train(loaders["train"], loaders["val"], epochs)
    test_metrics, results = trainer.evaluate(loaders["test"])
    trainer.cleanup()

    print("\nValidation by epoch (character level):")
    for entry in trainer.training_history:
        if "val" in entry:
            val = entry["val"]
            print(f"  epoch {entry['epoch']}: loss {val['ce_loss_char']:.4f}, "
                  f"perplexity {val['perplexity_char']:.4f}")
    print(f"Test: loss {test_metrics['ce_loss_char']:.4f}, "
          f"perplexity {test_metrics['perplexity_char']:.4f} (character level)")

    for preset in ("greedy", "beam", "sample"):
        records = results.get(preset, [])
        if not records:
            continue
        print(f"\nGenerated text ({preset}):")
        for record in records[:3]:
            print(f"  {record['prompt']!r} -> {record['generated']!r}")

    print(f"\nExperiment folder: {os.path.abspath(trainer.expt_root)}")
    print(f"  checkpoints in {trainer.checkpoint_dir}, heat maps in {trainer.attn_dir}, "
          f"generated text in {trainer.text_dir}, schedule plot {schedule_plot}")
    return trainer


if __name__ == "__main__":
    main()
