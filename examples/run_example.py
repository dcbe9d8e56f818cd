"""Small end-to-end run of the model building blocks: a two-layer encoder over
random "acoustic" embeddings and a two-layer decoder over token embeddings with
causal and padding masks, one forward and backward pass."""
import torch
from torch import nn

from corvane.model.masks import CausalMask, PadMask
from corvane.model.placetable import PositionalEncoding
from corvane.model.sourcestack import SelfAttentionEncoderLayer
from corvane.model.targetstack import CrossAttentionDecoderLayer


def main():
    torch.manual_seed(0)
    d_model, heads, d_ff, vocab = 64, 4, 128, 30
    batch, src_len, tgt_len = 3, 20, 9

    pos = PositionalEncoding(d_model, max_len=64)
    embed = nn.Embedding(vocab, d_model)
    encoder = nn.ModuleList(SelfAttentionEncoderLayer(d_model, heads, d_ff) for _ in range(2))
    decoder = nn.ModuleList(CrossAttentionDecoderLayer(d_model, heads, d_ff) for _ in range(2))
    head = nn.Linear(d_model, vocab)

    src = torch.randn(batch, src_len, d_model)
    src_lengths = torch.tensor([20, 15, 8])
    tgt = torch.randint(0, vocab, (batch, tgt_len))
    tgt_lengths = torch.tensor([9, 6, 4])

    src_pad = PadMask(src, src_lengths)
    enc = pos(src)
    for layer in encoder:
        enc, enc_weights = layer(enc, key_padding_mask=src_pad)

    tgt_pad, causal = PadMask(tgt, tgt_lengths), CausalMask(tgt)
    dec = pos(embed(tgt))
    for layer in decoder:
        dec, self_w, cross_w = layer(dec, enc, dec_key_padding_mask=tgt_pad,
                                     enc_key_padding_mask=src_pad, attn_mask=causal)
    logits = head(dec)

    loss = nn.functional.cross_entropy(logits.transpose(1, 2), tgt)
    loss.backward()
    params = sum(p.numel() for m in (embed, encoder, decoder, head) for p in m.parameters())
    print(f"parameters: {params:,}")
    print(f"encoder output {tuple(enc.shape)}, encoder attention {tuple(enc_weights.shape)}")
    print(f"decoder logits {tuple(logits.shape)}, self-attention {tuple(self_w.shape)}, "
          f"cross-attention {tuple(cross_w.shape)}")
    print(f"loss {loss.item():.4f}")


if __name__ == "__main__":
    main()
