"""Loading and batching cost of LMDataset.

Loading a corpus is meant to be bound by the tokeniser: the dataset's own work
(listing, reading, joining, building id lists) should add at most 30% on top of
calling `encode` on the same texts. Collation is timed over 1,000 batches of 64
against the plain Python recipe (zip + pad_sequence).

The "encode + keep" line is the floor set by the stored layout (two lists of
Python ints per transcript), measured without any file access.

Run: .venv/bin/python benchmarks/bench_textcorpus.py [--transcripts N]
"""

import argparse
import contextlib
import io
import os
import random
import sys
import tempfile
import time

import numpy as np
import torch
from torch.nn.utils.rnn import pad_sequence

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from corvane.data.textcorpus import LMDataset  # noqa: E402
from corvane.data.tokenizer import VellTokenizer  # noqa: E402

WORDS = (
    "the of and to in is was for on that with as by at from his her it an be were are this which "
    "model speech language token sequence attention layer decoder encoder river mountain quietly "
    "seven thousand evening windows garden library yesterday because however"
).split()


def make_corpus(root, n, rng):
    folder = os.path.join(root, "train")
    os.makedirs(folder)
    texts = []
    for i in range(n):
        # A few sentences of a few hundred characters, stored as separate elements.
        sentences = []
        for _ in range(rng.randint(2, 5)):
            words = [rng.choice(WORDS) for _ in range(rng.randint(8, 20))]
            sentences.append(" ".join(words).capitalize() + ". ")
        np.save(os.path.join(folder, f"{i:06d}.npy"), np.array(sentences))
        texts.append("".join(sentences))
    return texts


def best_of(repeats, fn):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def python_collate(batch, pad):
    shifted, golden = zip(*batch)
    lengths = torch.tensor([len(s) for s in shifted], dtype=torch.long)
    return (pad_sequence(shifted, batch_first=True, padding_value=pad),
            pad_sequence(golden, batch_first=True, padding_value=pad), lengths)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--transcripts", type=int, default=20000)
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()

    rng = random.Random(0)
    tok = VellTokenizer()
    with tempfile.TemporaryDirectory() as root:
        texts = make_corpus(root, args.transcripts, rng)
        avg_len = sum(map(len, texts)) / len(texts)
        config = {"dataset": {"root": root}}

        def load():
            # The progress bar is part of loading; only its drawing is kept off the terminal.
            with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
                return LMDataset("train", config, tok)

        def encode_only():
            for t in texts:
                tok.encode(t)

        def encode_and_keep():
            # What any implementation must at least do: tokenise and keep both id lists.
            shifted, golden = [], []
            for t in texts:
                ids = tok.encode(t)
                shifted.append([tok.sos_id] + ids)
                golden.append(ids + [tok.eos_id])
            return shifted, golden

        load()  # warm the page cache
        t_encode = best_of(args.repeats, encode_only)
        t_keep = best_of(args.repeats, encode_and_keep)
        t_load = best_of(args.repeats, load)

        ds = load()
        items = [ds[i] for i in range(len(ds))]
        batches = [[items[rng.randrange(len(items))] for _ in range(64)] for _ in range(1000)]
        t_collate = best_of(args.repeats, lambda: [ds.collate_fn(b) for b in batches])
        t_ref = best_of(2, lambda: [python_collate(b, ds.pad_token) for b in batches])
        t_items = best_of(args.repeats, lambda: [ds[i] for i in range(len(ds))])

    print(f"corpus: {args.transcripts} transcripts, {avg_len:.0f} characters on average")
    print(f"tokeniser encode only : {t_encode * 1e3:8.1f} ms")
    print(f"encode + keep id lists: {t_keep * 1e3:8.1f} ms   ratio {t_keep / t_encode:.2f}x (pure Python, no files)")
    print(f"LMDataset load        : {t_load * 1e3:8.1f} ms   ratio {t_load / t_encode:.2f}x (goal <= 1.30x)")
    print(f"item access, all      : {t_items * 1e3:8.1f} ms   ({t_items / len(ds) * 1e6:.2f} us per item)")
    print(f"collate 1000 x 64     : {t_collate * 1e3:8.1f} ms   ({t_collate:.3f} ms per batch)")
    print(f"python zip+pad_seq    : {t_ref * 1e3:8.1f} ms   ratio {t_collate / t_ref:.2f}x")
    return 0 if t_load / t_encode <= 1.3 else 1


if __name__ == "__main__":
    sys.exit(main())
