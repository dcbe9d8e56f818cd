"""Forward+backward time of a 6-layer encoder stack: the extension layers against
the same layers written as plain Python torch.nn modules, with the same weights.

Prints both times and the ratio reference/ours (>= 1.0 means ours is not slower).
"""
import time

import torch
from torch import nn

from corvane.model.masks import PadMask
from corvane.model.sourcestack import SelfAttentionEncoderLayer

D_MODEL, HEADS, D_FF, SEQ, BATCH, LAYERS = 256, 4, 1024, 128, 16, 6


class RefAttention(nn.Module):
    def __init__(self, d_model, num_heads, dropout=0.0):
        super().__init__()
        self.mha = nn.MultiheadAttention(embed_dim=d_model, num_heads=num_heads, dropout=dropout, batch_first=True)
        self.norm = nn.LayerNorm(d_model)
        self.dropout = nn.Dropout(dropout)

    def forward(self, x, key_padding_mask=None, attn_mask=None):
        residual = x
        x = self.norm(x)
        x, w = self.mha(query=x, key=x, value=x, key_padding_mask=key_padding_mask, attn_mask=attn_mask,
                        need_weights=True, average_attn_weights=True)
        return residual + self.dropout(x), w


class RefFeedForward(nn.Module):
    def __init__(self, d_model, d_ff, dropout=0.0):
        super().__init__()
        self.ffn = nn.Sequential(nn.Linear(d_model, d_ff), nn.GELU(), nn.Dropout(dropout), nn.Linear(d_ff, d_model))
        self.norm = nn.LayerNorm(d_model)
        self.dropout = nn.Dropout(dropout)

    def forward(self, x):
        return x + self.dropout(self.ffn(self.norm(x)))


class RefEncoderLayer(nn.Module):
    def __init__(self, d_model, num_heads, d_ff, dropout=0.1):
        super().__init__()
        self.self_attn = RefAttention(d_model, num_heads, dropout)
        self.ffn = RefFeedForward(d_model, d_ff, dropout)

    def forward(self, x, key_padding_mask=None):
        x, w = self.self_attn(x, key_padding_mask=key_padding_mask)
        return self.ffn(x), w


def stack_step(layers, x, mask):
    for layer in layers:
        x, _ = layer(x, key_padding_mask=mask)
    x.sum().backward()


def timed(layers, x, mask, reps):
    for _ in range(2):
        stack_step(layers, x, mask)
    best = float("inf")
    for _ in range(reps):
        layers.zero_grad(set_to_none=True)
        t0 = time.perf_counter()
        stack_step(layers, x, mask)
        best = min(best, time.perf_counter() - t0)
    return best


def main(reps=7):
    torch.manual_seed(0)
    ours = nn.ModuleList(SelfAttentionEncoderLayer(D_MODEL, HEADS, D_FF) for _ in range(LAYERS)).train()
    ref = nn.ModuleList(RefEncoderLayer(D_MODEL, HEADS, D_FF) for _ in range(LAYERS)).train()
    ref.load_state_dict(ours.state_dict())
    x = torch.randn(BATCH, SEQ, D_MODEL)
    mask = PadMask(x, torch.randint(SEQ // 2, SEQ + 1, (BATCH,)))
    # interleave to share machine noise evenly
    t_ours, t_ref = [], []
    for _ in range(3):
        t_ours.append(timed(ours, x, mask, reps))
        t_ref.append(timed(ref, x, mask, reps))
    a, b = min(t_ours), min(t_ref)
    print(f"encoder stack fwd+bwd  ours {a * 1e3:.1f} ms  reference {b * 1e3:.1f} ms  ratio {b / a:.3f}")


if __name__ == "__main__":
    main()
