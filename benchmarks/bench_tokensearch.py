"""Decoding speed: corvane.decoding.tokensearch against the same algorithms written
as straightforward Python on PyTorch (``ReferenceGenerator`` below).

Run by hand: ``.venv/bin/python benchmarks/bench_tokensearch.py``. The score
function returns fixed random logits; B=32, V=1000, 100 steps, beam width 10, CPU.
Prints the time per call of both and the ratio (reference / extension).
"""

import argparse
import statistics
import sys
import time
from pathlib import Path

import torch

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))  # run as a script from anywhere

from corvane.decoding.tokensearch import SequenceGenerator


class ReferenceGenerator:
    """Plain-Python decoding: per-row and per-beam loops, host reads where convenient."""

    def __init__(self, score_fn, tokenizer, max_length, device="cpu"):
        self.score_fn = score_fn
        self.tokenizer = tokenizer
        self.max_length = max_length
        self.device = device

    def _check(self, x, beam_width=None):
        if not torch.is_tensor(x):
            raise TypeError("Input x must be a torch tensor")
        if x.dim() != 2:
            raise ValueError("Input x must be 2-dimensional (batch_size, seq_len)")
        if beam_width is not None and beam_width < 1:
            raise ValueError("beam_width must be >= 1")
        if self.max_length < x.size(1):
            raise ValueError("max_length must be >= input sequence length")

    def _apply_repeat_penalty(self, logits, sequences, penalty=1.0):
        if penalty == 1.0:
            return logits
        if not penalty > 0:
            raise ValueError("repeat_penalty must be > 0")

        def penalise(row_logits, row_seq):
            unique_tokens = torch.unique(row_seq)
            sel = row_logits[unique_tokens]
            factor = torch.where(sel > 0, torch.full_like(sel, penalty), torch.full_like(sel, 1.0 / penalty))
            row_logits[unique_tokens] = sel / factor

        if logits.dim() == 2:
            for idx in range(sequences.size(0)):
                penalise(logits[idx], sequences[idx])
        else:
            for b in range(sequences.size(0)):
                for w in range(sequences.size(1)):
                    penalise(logits[b, w], sequences[b, w])
        return logits

    def _filter_logits(self, logits, temperature=1.0, top_k=0, top_p=1.0):
        logits = logits / temperature
        if top_k > 0:
            k = min(top_k, logits.size(-1))
            top_k_logits, _ = torch.topk(logits, k)
            logits[logits < top_k_logits[..., -1:]] = float("-inf")
        if top_p < 1.0:
            log_probs = torch.log_softmax(logits, dim=-1)
            sorted_log_probs, sorted_indices = torch.sort(log_probs, descending=True)
            cumulative_probs = torch.cumsum(torch.exp(sorted_log_probs), dim=-1)
            remove = cumulative_probs > top_p
            remove[..., 1:] = remove[..., :-1].clone()
            remove[..., 0] = 0
            remove = remove.scatter(dim=-1, index=sorted_indices, src=remove)
            logits[remove] = float("-inf")
        return logits

    def _stepwise(self, x, choose):
        scores = torch.zeros(x.size(0), device=x.device)
        finished = torch.zeros(x.size(0), dtype=torch.bool, device=x.device)
        pad_token = getattr(self.tokenizer, "pad_id", 0)
        for _ in range(self.max_length - x.size(1)):
            if finished.all():
                break
            token_scores, next_tokens = choose(x)
            scores = torch.where(finished, scores, scores + token_scores)
            finished = finished | (next_tokens == self.tokenizer.eos_id)
            next_tokens = torch.where(finished, torch.tensor(pad_token, device=x.device), next_tokens)
            x = torch.cat([x, next_tokens.unsqueeze(1)], dim=1)
        return x, scores

    def generate_greedy(self, x, temperature=1.0, repeat_penalty=1.0):
        self._check(x)
        if not temperature > 0:
            raise ValueError("temperature must be > 0")

        def choose(seqs):
            logits = self._apply_repeat_penalty(self.score_fn(seqs), seqs, repeat_penalty)
            log_probs = torch.log_softmax(logits / temperature, dim=-1)
            return torch.max(log_probs, dim=-1)

        return self._stepwise(x, choose)

    def generate_sample(self, x, temperature=1.0, top_k=0, top_p=1.0):
        self._check(x)
        if not temperature > 0:
            raise ValueError("temperature must be > 0")
        if top_k < 0:
            raise ValueError("top_k must be >= 0")
        if not (0 < top_p <= 1.0):
            raise ValueError("top_p must be > 0 and <= 1.0")

        def choose(seqs):
            filtered = self._filter_logits(self.score_fn(seqs), temperature, top_k, top_p)
            log_probs = torch.log_softmax(filtered, dim=-1)
            next_tokens = torch.multinomial(torch.exp(log_probs), num_samples=1).squeeze(-1)
            return log_probs.gather(1, next_tokens.unsqueeze(1)).squeeze(1), next_tokens

        return self._stepwise(x, choose)

    def generate_beam(self, x, beam_width, temperature=1.0, repeat_penalty=1.0):
        self._check(x, beam_width)
        if not temperature > 0:
            raise ValueError("temperature must be > 0")
        batch_size, input_seq_len = x.shape
        V = self.tokenizer.num_classes
        eos_id = self.tokenizer.eos_id
        pad_id = getattr(self.tokenizer, "pad_id", 0)

        current_sequences = x.unsqueeze(1).repeat(1, beam_width, 1)
        current_scores = torch.full((batch_size, beam_width), float("-inf"), device=x.device)
        current_scores[:, 0] = 0.0
        finished_beams = [[] for _ in range(batch_size)]

        for _ in range(self.max_length - input_seq_len):
            x_flat = current_sequences.reshape(-1, current_sequences.size(-1))
            next_logits = self.score_fn(x_flat).view(batch_size, beam_width, V)
            next_logits = self._apply_repeat_penalty(next_logits, current_sequences, repeat_penalty)
            next_logits = next_logits / temperature
            log_probs = torch.log_softmax(next_logits, dim=-1)
            total = current_scores.unsqueeze(-1) + log_probs
            total[current_scores == float("-inf")] = float("-inf")
            top_scores, top_indices = torch.topk(total.view(batch_size, -1), beam_width, dim=-1)
            prev_beam = top_indices // V
            next_tokens = top_indices % V
            parents = torch.gather(
                current_sequences, 1, prev_beam.unsqueeze(-1).repeat(1, 1, current_sequences.size(-1))
            )
            new_sequences = torch.cat([parents, next_tokens.unsqueeze(-1)], dim=-1)
            new_scores = top_scores.clone()
            for b in range(batch_size):
                is_eos_beam = next_tokens[b] == eos_id
                for w in range(beam_width):
                    if is_eos_beam[w]:
                        finished_beams[b].append((new_sequences[b, w].clone(), new_scores[b, w].clone()))
                        new_scores[b, w] = float("-inf")
                if len(finished_beams[b]) > beam_width:
                    finished_beams[b].sort(key=lambda c: c[1], reverse=True)
                    finished_beams[b] = finished_beams[b][:beam_width]
            current_sequences = new_sequences
            current_scores = new_scores
            if not any(
                current_scores[b].max() > float("-inf") or len(finished_beams[b]) < beam_width
                for b in range(batch_size)
            ):
                break

        final_sequences = torch.zeros(batch_size, beam_width, self.max_length, dtype=x.dtype, device=x.device)
        final_scores = torch.full((batch_size, beam_width), float("-inf"), dtype=torch.float, device=x.device)
        for b in range(batch_size):
            candidates = list(finished_beams[b])
            for w in range(beam_width):
                if current_scores[b, w] != float("-inf"):
                    candidates.append((current_sequences[b, w], current_scores[b, w]))
            candidates.sort(key=lambda c: c[1], reverse=True)
            for w, (seq, score) in enumerate(candidates[:beam_width]):
                final_scores[b, w] = score
                final_sequences[b, w, : len(seq)] = seq
                if len(seq) < self.max_length:
                    final_sequences[b, w, len(seq) :] = pad_id
        return final_sequences, final_scores


class _Tokenizer:
    pad_id, sos_id, eos_id = 0, 1, 2

    def __init__(self, num_classes):
        self.num_classes = num_classes


def _time(fn, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--threads", type=int, default=1,
                        help="torch intra-op threads (the tensors are small; one thread is steadiest)")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)

    torch.manual_seed(0)
    B, V, steps, W = 32, 1000, 100, 10
    tok = _Tokenizer(V)
    prompts = torch.full((B, 1), tok.sos_id, dtype=torch.long)
    max_length = 1 + steps

    # Greedy and sampling: eos made unlikely so every call runs all 100 steps.
    row_logits = torch.randn(B, V)
    row_logits[:, tok.eos_id] -= 6.0
    beam_logits = torch.randn(B * W, V)

    def fixed(table, copy):
        return (lambda x: table.clone()) if copy else (lambda x: table)

    cases = [
        ("greedy", row_logits, False, lambda g, x: g.generate_greedy(x)),
        ("greedy, repeat_penalty 1.2", row_logits, True, lambda g, x: g.generate_greedy(x, repeat_penalty=1.2)),
        ("sample", row_logits, False, lambda g, x: g.generate_sample(x)),
        ("sample, top_k 50, top_p 0.9", row_logits, False,
         lambda g, x: g.generate_sample(x, temperature=0.8, top_k=50, top_p=0.9)),
        ("beam W=10", beam_logits, False, lambda g, x: g.generate_beam(x, W)),
        ("beam W=10, repeat_penalty 1.2", beam_logits, True,
         lambda g, x: g.generate_beam(x, W, repeat_penalty=1.2)),
    ]
    print(f"B={B} V={V} steps={steps} beam_width={W} threads={torch.get_num_threads()} (median of {args.repeats})")
    print(f"{'case':34s} {'python ms':>10s} {'C++ ms':>10s} {'ratio':>7s}")
    with torch.inference_mode():
        for name, table, copy, run in cases:
            fast = SequenceGenerator(fixed(table, copy), tok, max_length, device="cpu")
            ref = ReferenceGenerator(fixed(table, copy), tok, max_length, device="cpu")
            if not name.startswith("sample"):  # sampling draws differ; its law is tested
                a, b = run(fast, prompts), run(ref, prompts)
                assert torch.equal(a[0], b[0]) and torch.equal(a[1], b[1]), name  # bit for bit
            t_ref = _time(lambda: run(ref, prompts), args.repeats)
            t_fast = _time(lambda: run(fast, prompts), args.repeats)
            print(f"{name:34s} {t_ref * 1e3:10.2f} {t_fast * 1e3:10.2f} {t_ref / t_fast:6.1f}x")


if __name__ == "__main__":
    main()
