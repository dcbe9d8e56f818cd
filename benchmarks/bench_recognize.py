"""Recognition speed: ASRTrainer.recognize with beam search (width 10) against the
same model driven by a plain-Python recognition loop with a plain-Python beam search
(``python_recognize`` below), on one batch of utterances.

Run by hand: ``.venv/bin/python benchmarks/bench_recognize.py`` (``--checkpoint`` loads
trained weights saved by the speech example; otherwise the weights are random). The
model has the speech example's shape (80 log-mel features, BLSTM front end with time
reduction 4, d_model 128, 4 encoder and 2 decoder layers, the example's character set). Both sides get the same
scores and must return the same texts and scores. Prints the median time per call of
both, the median of the paired ratios (python / ours), the share of our time spent inside the model's
``score``, and the search's own share: our time minus the model's (``encode`` and
``score``).
"""

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import torch
from torch.utils.data import DataLoader

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))  # run as a script from anywhere

from corvane.data.tokenizer import VellTokenizer
from corvane.model import EncoderDecoderTransformer
from corvane.trainers import speechfit
from corvane.trainers.speechfit import ASRTrainer
from examples.speech_data import DIGIT_WORDS, TRANSCRIPT_CHARS, SpeechDataset

NEG_INF = float("-inf")


def python_beam(score_fn, tokenizer, max_length, x, beam_width):
    """Beam search as straightforward Python over PyTorch: per-prompt, per-beam loops."""
    batch_size, prompt_len = x.shape
    V, eos_id, pad_id = tokenizer.num_classes, tokenizer.eos_id, tokenizer.pad_id
    seqs = x.unsqueeze(1).repeat(1, beam_width, 1)
    scores = torch.full((batch_size, beam_width), NEG_INF)
    scores[:, 0] = 0.0
    finished = [[] for _ in range(batch_size)]
    for _ in range(max_length - prompt_len):
        logits = score_fn(seqs.reshape(-1, seqs.size(-1))).view(batch_size, beam_width, V)
        total = scores.unsqueeze(-1) + torch.log_softmax(logits, dim=-1)
        total[scores == NEG_INF] = NEG_INF
        top_scores, top_idx = torch.topk(total.view(batch_size, -1), beam_width, dim=-1)
        parent, token = top_idx // V, top_idx % V
        parents = torch.gather(seqs, 1, parent.unsqueeze(-1).expand(-1, -1, seqs.size(-1)))
        seqs = torch.cat([parents, token.unsqueeze(-1)], dim=-1)
        scores = top_scores.clone()
        for b in range(batch_size):
            for w in range(beam_width):
                if token[b, w] == eos_id:
                    finished[b].append((seqs[b, w].clone(), scores[b, w].clone()))
                    scores[b, w] = NEG_INF
            if len(finished[b]) > beam_width:
                finished[b].sort(key=lambda c: c[1], reverse=True)
                finished[b] = finished[b][:beam_width]
        if not any(scores[b].max() > NEG_INF or len(finished[b]) < beam_width
                   for b in range(batch_size)):
            break
    out = torch.zeros(batch_size, beam_width, max_length, dtype=x.dtype)
    out_scores = torch.full((batch_size, beam_width), NEG_INF)
    for b in range(batch_size):
        cands = list(finished[b]) + [(seqs[b, w], scores[b, w]) for w in range(beam_width)
                                     if scores[b, w] != NEG_INF]
        cands.sort(key=lambda c: c[1], reverse=True)
        for w, (seq, score) in enumerate(cands[:beam_width]):
            out_scores[b, w] = score
            out[b, w, :len(seq)] = seq
            out[b, w, len(seq):] = pad_id
    return out, out_scores


def cut_after_eos(row, eos_id):
    hits = (row == eos_id).nonzero()
    return row[: int(hits[0]) + 1] if len(hits) else row


def python_recognize(model, tokenizer, loader, beam_width, max_length):
    """The recognition loop written plainly: encode, beam search, cut, decode."""
    model.eval()
    records = []
    with torch.inference_mode():
        for feats, _, golden, feat_lengths, _ in loader:
            enc, mask, _, _ = model.encode(feats, feat_lengths)
            prompts = torch.full((feats.size(0), 1), tokenizer.sos_id, dtype=torch.long)
            seqs, scores = python_beam(lambda x: model.score(x, enc, mask), tokenizer,
                                       max_length, prompts, beam_width)
            for j in range(feats.size(0)):
                rec = {}
                if golden is not None:
                    rec["target"] = tokenizer.decode(cut_after_eos(golden[j], tokenizer.eos_id).tolist(),
                                                     skip_special_tokens=True)
                rec["generated"] = tokenizer.decode(cut_after_eos(seqs[j, 0], tokenizer.eos_id).tolist(),
                                                    skip_special_tokens=True)
                rec["score"] = float(scores[j, 0])
                records.append(rec)
    return records


class Timed:
    """Wraps one model method and adds up the time spent inside it."""

    def __init__(self, model, name):
        self.inner = getattr(model, name)
        self.seconds = 0.0
        setattr(model, name, self)

    def __call__(self, *args):
        t0 = time.perf_counter()
        try:
            return self.inner(*args)
        finally:
            self.seconds += time.perf_counter() - t0


class QuietBar:
    """No terminal drawing during the timed runs (the bar is not what is measured)."""

    def __init__(self, *args, **kwargs):
        pass

    def update(self, n=1):
        pass

    def close(self):
        pass


def main():
    # No abbreviations: tools/dev.sh finds --checkpoint by its full name to count its path
    # from the caller's folder.
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0], allow_abbrev=False)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--batch", type=int, default=16, help="utterances in the batch")
    parser.add_argument("--max-length", type=int, default=30, help="length cap of a hypothesis")
    parser.add_argument("--checkpoint", help="a checkpoint of the speech example's model")
    parser.add_argument("--threads", type=int, default=1, help="torch intra-op threads")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(0)

    tok = VellTokenizer(TRANSCRIPT_CHARS)
    model = EncoderDecoderTransformer(
        input_dim=80, time_reduction=4, reduction_method="lstm", num_encoder_layers=4,
        num_encoder_heads=4, d_ff_encoder=512, num_decoder_layers=2, num_decoder_heads=4,
        d_ff_decoder=512, d_model=128, dropout=0.1, max_len=1000, num_classes=tok.num_classes)
    if args.checkpoint:
        state = torch.load(args.checkpoint, map_location="cpu", weights_only=True)
        model.load_state_dict(state.get("model_state_dict", state))

    # Utterances of 1.5 to 3 s of 80 log-mel frames at 100 frames per second.
    g = torch.Generator().manual_seed(1)
    feats = [torch.randn(150 + (i * 37) % 150, 80, generator=g) for i in range(args.batch)]
    texts = [" ".join(DIGIT_WORDS[(i * 7 + k) % 10] for k in range(2 + i % 4))
             for i in range(args.batch)]
    ds = SpeechDataset(feats, texts, tok, "test")
    loader = DataLoader(ds, batch_size=args.batch, collate_fn=ds.collate_fn)
    beam = {"num_batches": None, "beam_width": 10, "temperature": 1.0, "repeat_penalty": 1.0,
            "lm_weight": 0.0, "lm_model": None}

    os.chdir(tempfile.mkdtemp(prefix="bench_recognize_"))  # the trainer's experiment folder
    Path("config.yaml").write_text("bench: true\n")
    config = {"training": {"use_wandb": False, "gradient_accumulation_steps": 1},
              "loss": {"ctc_weight": 0.3}, "data": {"batch_size": 2, "num_feats": 80}}
    trainer = ASRTrainer(model, tok, config, "bench", "config.yaml", "cpu")
    speechfit.tqdm = QuietBar
    score_timer = Timed(trainer.model, "score")
    encode_timer = Timed(trainer.model, "encode")

    ours = trainer.recognize(loader, beam, "beam_10", args.max_length)
    plain = python_recognize(trainer.model, tok, loader, 10, args.max_length)
    assert [r["generated"] for r in ours] == [r["generated"] for r in plain]
    assert [r["target"] for r in ours] == [r["target"] for r in plain]
    assert all(abs(a["score"] - b["score"]) <= 1e-4 * max(1.0, abs(b["score"]))
               for a, b in zip(ours, plain)), "scores differ"

    # The two sides alternate, and the ratio is the median of each pair's ratio, so
    # a change of machine load between pairs does not tilt the comparison.
    t_ours, t_plain, ratios, score_shares, own_shares, plain_own = [], [], [], [], [], []
    for _ in range(args.repeats):
        score_timer.seconds = encode_timer.seconds = 0.0
        t0 = time.perf_counter()
        trainer.recognize(loader, beam, "beam_10", args.max_length)
        t_ours.append(time.perf_counter() - t0)
        score_shares.append(score_timer.seconds / t_ours[-1])
        own_shares.append(1 - (score_timer.seconds + encode_timer.seconds) / t_ours[-1])
        score_timer.seconds = encode_timer.seconds = 0.0
        t0 = time.perf_counter()
        python_recognize(trainer.model, tok, loader, 10, args.max_length)
        t_plain.append(time.perf_counter() - t0)
        plain_own.append(1 - (score_timer.seconds + encode_timer.seconds) / t_plain[-1])
        ratios.append(t_plain[-1] / t_ours[-1])

    ours_s, plain_s, ratio = (statistics.median(t_ours), statistics.median(t_plain),
                              statistics.median(ratios))
    score_share, own_share = statistics.median(score_shares), statistics.median(own_shares)
    print(f"batch={args.batch} beam_width=10 max_length={args.max_length} V={tok.num_classes} "
          f"threads={torch.get_num_threads()} weights={'trained' if args.checkpoint else 'random'} "
          f"(median of {args.repeats})")
    print(f"{'plain python ms':>16s} {'ours ms':>10s} {'ratio':>7s} {'in model.score':>15s} "
          f"{'search own':>11s}")
    print(f"{plain_s * 1e3:16.1f} {ours_s * 1e3:10.1f} {ratio:6.2f}x "
          f"{score_share * 100:14.1f}% {own_share * 100:10.1f}%")
    own_ms = statistics.median(o * t for o, t in zip(own_shares, t_ours)) * 1e3
    plain_own_ms = statistics.median(o * t for o, t in zip(plain_own, t_plain)) * 1e3
    print(f"time outside the model: plain python {plain_own_ms:.1f} ms "
          f"({statistics.median(plain_own) * 100:.1f}%), ours {own_ms:.1f} ms")
    print("goals: ratio >= 1.0, search own < 20% of ours")


if __name__ == "__main__":
    main()
