"""Time of BaseTrainer.save_checkpoint against torch.save, fsync and a rename.

save_checkpoint writes the record to a temporary file beside its target,
flushes it to disk, loads it back in weights-only mode (memory-mapped, so the
tensor data is not read) and renames it over the target; before writing it
turns NumPy numbers of the record into Python numbers. The reference is what
a user writes: the same record given to torch.save under a temporary name,
flushed to disk and renamed. Goal: ratio (trainer / plain) close to 1.0.

The model is a language model of about 300 MB of float32 weights (--layers,
--d-model); the optimizer is plain SGD, so the record is the weights plus a
little state. The two sides alternate, starting side rotating, and the figures
are medians over --repeats repetitions; the ratio is the median of the
per-repetition ratios. Files go to a temporary folder in the working directory
(a disk, not memory) that is removed at the end.

Run: .venv/bin/python benchmarks/bench_checkpoint.py [--repeats N] [--layers N] [--d-model N]
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

import torch

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
from corvane.data.tokenizer import VellTokenizer  # noqa: E402
from corvane.model import DecoderOnlyTransformer  # noqa: E402
from corvane.trainers import fitcore  # noqa: E402


class Trainer(fitcore.BaseTrainer):
    def _train_epoch(self, dataloader):
        return {}, {}

    def _validate_epoch(self, dataloader):
        return {}, {}

    def train(self, train_dataloader, val_dataloader, epochs):
        pass

    def evaluate(self, dataloader):
        pass


def plain_save(trainer, path):
    record = {
        "epoch": trainer.current_epoch,
        "model_state_dict": trainer.model.state_dict(),
        "optimizer_state_dict": trainer.optimizer.state_dict(),
        "scheduler_state_dict": None,
        "scaler_state_dict": trainer.scaler.state_dict(),
        "best_metric": trainer.best_metric,
        "training_history": trainer.training_history,
        "config": trainer.config,
    }
    tmp = path + ".tmp"
    torch.save(record, tmp)
    fd = os.open(tmp, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--layers", type=int, default=6)
    parser.add_argument("--d-model", type=int, default=1024)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(dir=os.getcwd(), prefix="bench-checkpoint-") as work:
        os.chdir(work)
        with open("cfg.yaml", "w") as f:
            f.write("training: {}\n")
        fitcore.summary = lambda *a, **k: "summary"  # the summary is not what is timed
        tok = VellTokenizer()
        torch.manual_seed(0)
        model = DecoderOnlyTransformer(num_layers=args.layers, d_model=args.d_model, num_heads=8,
                                       d_ff=4 * args.d_model, dropout=0.0, max_len=16,
                                       num_classes=tok.num_classes)
        config = {"training": {}, "data": {"batch_size": 2}, "optimizer": {"lr": 0.01}}
        trainer = Trainer(model, tok, config, "run", "cfg.yaml", device="cpu")
        trainer.optimizer = torch.optim.SGD(model.parameters(), lr=0.01)
        trainer.training_history = [{"epoch": e, "train": {"ce_loss": 1.0}, "lr": 0.01} for e in range(50)]
        plain_path = os.path.join(str(trainer.checkpoint_dir), "plain.pth")

        sides = {
            "save_checkpoint": lambda: trainer.save_checkpoint("trainer.pth"),
            "torch.save+fsync+rename": lambda: plain_save(trainer, plain_path),
        }
        for run in sides.values():  # warm-up: page cache, allocator
            run()
        size = os.path.getsize(plain_path) / 1e6
        times = {name: [] for name in sides}
        ratios = []
        for r in range(args.repeats):
            order = list(sides) if r % 2 == 0 else list(reversed(sides))
            this = {}
            for name in order:
                start = time.perf_counter()
                sides[name]()
                this[name] = time.perf_counter() - start
                times[name].append(this[name])
            ratios.append(this["save_checkpoint"] / this["torch.save+fsync+rename"])

        print(f"record of {size:.0f} MB, {args.repeats} repetitions, medians:")
        for name, values in times.items():
            print(f"  {name:24s} {statistics.median(values) * 1000:9.1f} ms")
        print(f"  ratio (trainer / plain) {statistics.median(ratios):.3f}")
        os.chdir(ROOT)


if __name__ == "__main__":
    main()
