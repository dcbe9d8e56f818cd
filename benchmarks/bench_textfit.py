"""Training throughput of LMTrainer._train_epoch against a hand-written loop.

Both sides train the language-model example's model (examples/lm_config.yaml)
for one epoch over the same loader with the same settings: float16 autocast
around the forward pass and loss, a gradient scaler, gradient accumulation
with a closing step, AdamW and the example's scheduler, a running
token-weighted loss and a tqdm bar with the same live fields. The plain loop
is what a user writes in Python; the trainer should add no measurable cost
(goal: ratio >= 1.0). A second reference, the same loop without the progress
bar, shows what the bar itself costs.

Each repetition builds fresh copies of the same initial model, optimizer,
scheduler and scaler for every side and runs the sides in rotating order;
the figures are medians of tokens per second (target tokens, padding not
counted), by wall clock and by the process's CPU time (the latter is less
disturbed by other work on a busy machine); the ratios are medians of the
per-repetition ratios. By default the epoch is the
first 40 batches of the example's training split, so that many short
repetitions can be interleaved; --batches 0 takes the whole split.

Run: .venv/bin/python benchmarks/bench_textfit.py [--repeats N] [--batches N]
"""

import argparse
import contextlib
import copy
import io
import math
import os
import statistics
import sys
import tempfile
import time

import torch
import yaml
from torch.utils.data import DataLoader
from tqdm import tqdm

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
from corvane.data.textcorpus import LMDataset  # noqa: E402
from corvane.data.tokenizer import VellTokenizer  # noqa: E402
from corvane.model import DecoderOnlyTransformer  # noqa: E402
from corvane.trainers.textfit import LMTrainer  # noqa: E402
from corvane.utils import create_scheduler, paramforge  # noqa: E402
from examples.run_lm import build_corpus  # noqa: E402


def plain_epoch(model, loader, optimizer, scheduler, scaler, criterion, G, device, bar=True):
    model.train()
    progress = tqdm(total=len(loader), dynamic_ncols=True, leave=False, position=0,
                    desc="[plain loop]") if bar else None
    running, tokens = 0.0, 0
    optimizer.zero_grad()
    for i, (shifted, golden, lengths) in enumerate(loader):
        shifted, golden, lengths = shifted.to(device), golden.to(device), lengths.to(device)
        with torch.autocast(device_type=device, dtype=torch.float16):
            logits, attn = model(shifted, target_lengths=lengths)
            loss = criterion(logits.reshape(-1, logits.size(-1)), golden.reshape(-1))
        n = lengths.sum().item()
        tokens += n
        running += loss.item() * n
        scaler.scale(loss / G).backward()
        if (i + 1) % G == 0:
            scaler.step(optimizer)
            scheduler.step()
            scaler.update()
            optimizer.zero_grad()
        if progress is not None:
            avg = running / tokens
            progress.set_postfix(ce_loss_token=f"{avg:.4f}", perplexity_token=f"{math.exp(avg):.4f}",
                                 acc_step=f"{i % G + 1}/{G}")
            progress.update()
    if len(loader) % G:
        scaler.step(optimizer)
        scheduler.step()
        scaler.update()
        optimizer.zero_grad()
    if progress is not None:
        progress.close()
    return running / tokens


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=12)
    ap.add_argument("--batches", type=int, default=40, help="the epoch's batches (0: the whole split)")
    ap.add_argument("--accumulation", type=int, default=2)
    args = ap.parse_args()

    with open(os.path.join(ROOT, "examples", "lm_config.yaml")) as f:
        config = yaml.safe_load(f)
    G = args.accumulation
    config["training"].update(gradient_accumulation_steps=G, use_wandb=False)
    device = "cpu"

    with tempfile.TemporaryDirectory() as work, contextlib.redirect_stdout(io.StringIO()):
        os.chdir(work)
        root = os.path.join(work, "corpus")
        build_corpus(root, max_chars=config["corpus"]["max_chars"])
        config["dataset"]["root"] = root
        with open("config.yaml", "w") as f:
            yaml.safe_dump(config, f)
        tokenizer = VellTokenizer()
        dataset = LMDataset("train", config, tokenizer)
        n = len(dataset)
        if args.batches:
            n = min(n, args.batches * config["data"]["batch_size"])
        # A fixed order: every side sees exactly the same batches.
        loader = DataLoader(dataset, batch_size=config["data"]["batch_size"], sampler=list(range(n)),
                            collate_fn=dataset.collate_fn)
        tokens = sum(int(lengths.sum()) for _, _, lengths in loader)

        torch.manual_seed(0)
        initial = DecoderOnlyTransformer(**config["model"], num_classes=tokenizer.num_classes)
        trainer = LMTrainer(copy.deepcopy(initial), tokenizer, config, "bench", "config.yaml", device)

        def fresh():
            model = copy.deepcopy(initial).to(device)
            optimizer = paramforge(model, config["optimizer"])
            scheduler = create_scheduler(optimizer, config["scheduler"], loader, G)
            return model, optimizer, scheduler, torch.amp.GradScaler(device)

        def timed(fn):
            w0, c0 = time.perf_counter(), time.process_time()
            loss = fn()
            return (time.perf_counter() - w0, time.process_time() - c0), loss

        def run_trainer():
            trainer.model, trainer.optimizer, trainer.scheduler, trainer.scaler = fresh()
            return timed(lambda: trainer._train_epoch(loader)[0]["ce_loss_token"])

        def run_plain(bar):
            model, optimizer, scheduler, scaler = fresh()
            criterion = torch.nn.CrossEntropyLoss(ignore_index=tokenizer.pad_id)
            return timed(lambda: plain_epoch(model, loader, optimizer, scheduler, scaler, criterion, G,
                                             device, bar))

        sides = {"LMTrainer._train_epoch": run_trainer,
                 "plain loop": lambda: run_plain(True),
                 "plain loop, no bar": lambda: run_plain(False)}
        names = list(sides)
        times = {name: [] for name in names}
        losses = {name: [] for name in names}
        run_trainer()  # warm-up: first-call costs (allocator, autocast kernels)
        for r in range(args.repeats):
            order = names[r % len(names):] + names[:r % len(names)]
            for name in order:
                seconds, loss = sides[name]()
                times[name].append(seconds)
                losses[name].append(loss)

    print(f"One epoch: {len(loader)} batches, {tokens:,} target tokens, accumulation {G}, "
          f"{torch.get_num_threads()} threads, {args.repeats} repetitions (medians)")
    print(f"  {'':<24} {'wall tokens/s':>14} {'CPU tokens/s':>14}   epoch loss")
    rate = {}
    for name in names:
        rate[name] = [tokens / statistics.median(t[k] for t in times[name]) for k in (0, 1)]
        print(f"  {name:<24} {rate[name][0]:>14,.0f} {rate[name][1]:>14,.0f}   {losses[name][0]:.4f}")
    # Repetition by repetition the sides run back to back, so the median of the
    # paired ratios is less disturbed by load that drifts over the run.
    trainer_times = times["LMTrainer._train_epoch"]
    for ref in ("plain loop", "plain loop, no bar"):
        paired = [statistics.median(r[k] / t[k] for t, r in zip(trainer_times, times[ref])) for k in (0, 1)]
        print(f"ratio LMTrainer / {ref + ':':<20} wall {paired[0]:.3f}, CPU {paired[1]:.3f}"
              f"   (median of paired ratios)")


if __name__ == "__main__":
    main()
