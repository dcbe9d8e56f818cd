"""The two trainable sequence models built from the library's layers.

`DecoderOnlyTransformer` is a causal language model over token ids;
`EncoderDecoderTransformer` is a speech recogniser: a feature front end and
self-attention encoder (with a CTC head) feeding a cross-attention decoder.

Both return attention maps as insertion-ordered dicts of head-averaged weights
(B, T_q, T_k), one entry per attention of every layer:
"layer{i}_enc_self", "layer{i}_dec_self" and "layer{i}_dec_cross", i from 1.
"""

import math
import numbers

import torch
from torch import nn

from corvane.model.featstem import SpeechEmbedding
from corvane.model.masks import CausalMask, PadMask
from corvane.model.placetable import PositionalEncoding
from corvane.model.sourcestack import SelfAttentionEncoderLayer
from corvane.model.targetstack import CrossAttentionDecoderLayer, SelfAttentionDecoderLayer

__all__ = ["DecoderOnlyTransformer", "EncoderDecoderTransformer"]


def _check_positive(**values):
    for name, value in values.items():
        if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value <= 0:
            raise ValueError(f"{name} must be a positive integer, got {value!r}")


def _check_heads(d_model, **heads):
    for name, value in heads.items():
        if d_model % value:
            raise ValueError(f"d_model ({d_model}) must be divisible by {name} ({value})")


def _check_dropout(dropout):
    if isinstance(dropout, bool) or not isinstance(dropout, (int, float)) or not 0.0 <= dropout < 1.0:
        raise ValueError(f"dropout must be a number in [0, 1), got {dropout!r}")


def _check_batch(ids, lengths, ids_name, lengths_name):
    if not isinstance(ids, torch.Tensor) or ids.dim() != 2:
        raise ValueError(f"{ids_name} must be a 2-D tensor of token ids (batch, length)")
    if not isinstance(lengths, torch.Tensor) or lengths.shape != (ids.size(0),):
        raise ValueError(f"{lengths_name} must be a 1-D tensor with one length per row of {ids_name}")


def _padding_mask(x, lengths):
    # Key 0 always stays visible: a row with every key masked would turn the
    # softmax into NaN (torchinfo's dummy lengths are all zero).
    return PadMask(x, lengths.clamp(min=1))


class _TokenEmbedding(nn.Embedding):
    """Token embedding scaled by sqrt(d_model), initialised so that a tied output
    projection starts with logits of unit scale."""

    def __init__(self, num_classes, d_model):
        super().__init__(num_classes, d_model)
        nn.init.normal_(self.weight, std=d_model**-0.5)
        self.scale = math.sqrt(d_model)

    def forward(self, ids):
        return super().forward(ids) * self.scale


class DecoderOnlyTransformer(nn.Module):
    """Causal Transformer language model: ids (B, T) and lengths (B,) to logits (B, T, V)."""

    def __init__(self, num_layers, d_model, num_heads, d_ff, dropout, max_len, num_classes,
                 weight_tying=False):
        super().__init__()
        _check_positive(num_layers=num_layers, d_model=d_model, num_heads=num_heads, d_ff=d_ff,
                        max_len=max_len, num_classes=num_classes)
        _check_heads(d_model, num_heads=num_heads)
        _check_dropout(dropout)
        self.max_len = max_len
        self.num_classes = num_classes
        self.num_layers = num_layers

        self.target_embedding = _TokenEmbedding(num_classes, d_model)
        self.positional_encoding = PositionalEncoding(d_model, max_len)
        self.dropout = nn.Dropout(dropout)
        self.dec_layers = nn.ModuleList(
            SelfAttentionDecoderLayer(d_model, num_heads, d_ff, dropout) for _ in range(num_layers))
        self.norm = nn.LayerNorm(d_model)
        self.final_linear = nn.Linear(d_model, num_classes)
        if weight_tying:
            self.final_linear.weight = self.target_embedding.weight

    def forward(self, padded_targets, target_lengths):
        """Returns (logits (B, T, V), {"layer{i}_dec_self": (B, T, T)})."""
        _check_batch(padded_targets, target_lengths, "padded_targets", "target_lengths")
        pad_mask = _padding_mask(padded_targets, target_lengths)
        causal_mask = CausalMask(padded_targets)

        x = self.dropout(self.positional_encoding(self.target_embedding(padded_targets)))
        attn = {}
        for i, layer in enumerate(self.dec_layers, 1):
            x, attn[f"layer{i}_dec_self"] = layer(x, key_padding_mask=pad_mask, attn_mask=causal_mask)
        return self.final_linear(self.norm(x)), attn

    def score(self, x):
        """Next-token logits (rows, V) for every row of ids x (rows, T), all positions valid."""
        if not isinstance(x, torch.Tensor) or x.dim() != 2:
            raise ValueError("x must be a 2-D tensor of token ids (rows, length)")
        lengths = torch.full((x.size(0),), x.size(1), dtype=torch.long, device=x.device)
        logits, _ = self(x, lengths)
        return logits[:, -1, :]


class EncoderDecoderTransformer(nn.Module):
    """Speech recogniser: features (B, T, F) and shifted targets (B, L) to logits (B, L, V),
    attention maps and CTC inputs from the encoder.

    `reduction_method` is the front end's time down-sampling: 'conv' (strided 2-d
    convolution), 'lstm' (stacked bidirectional LSTMs with max-pooling) or 'both'.
    `max_len` bounds the positional tables of the encoder and the decoder. The
    trainers' model summary (model_arch.txt) runs the model once on 1000 dummy
    frames, about 1000 / `time_reduction` positions after the front end, so
    `max_len` must cover those too (at least 500 with `time_reduction` 2).
    """

    def __init__(self, input_dim, time_reduction, reduction_method, num_encoder_layers,
                 num_encoder_heads, d_ff_encoder, num_decoder_layers, num_decoder_heads,
                 d_ff_decoder, d_model, dropout, max_len, num_classes, weight_tying=False):
        super().__init__()
        _check_positive(num_encoder_layers=num_encoder_layers, num_encoder_heads=num_encoder_heads,
                        d_ff_encoder=d_ff_encoder, num_decoder_layers=num_decoder_layers,
                        num_decoder_heads=num_decoder_heads, d_ff_decoder=d_ff_decoder,
                        d_model=d_model, max_len=max_len, num_classes=num_classes)
        _check_heads(d_model, num_encoder_heads=num_encoder_heads, num_decoder_heads=num_decoder_heads)
        _check_dropout(dropout)
        self.max_len = max_len
        self.num_classes = num_classes

        # The front end checks input_dim, time_reduction and reduction_method itself.
        self.source_embedding = SpeechEmbedding(input_dim, d_model, time_reduction, reduction_method,
                                                float(dropout))
        self.positional_encoding = PositionalEncoding(d_model, max_len)
        self.enc_layers = nn.ModuleList(
            SelfAttentionEncoderLayer(d_model, num_encoder_heads, d_ff_encoder, dropout)
            for _ in range(num_encoder_layers))
        self.encoder_norm = nn.LayerNorm(d_model)
        self.ctc_head = nn.Linear(d_model, num_classes)

        self.target_embedding = _TokenEmbedding(num_classes, d_model)
        self.dec_layers = nn.ModuleList(
            CrossAttentionDecoderLayer(d_model, num_decoder_heads, d_ff_decoder, dropout)
            for _ in range(num_decoder_layers))
        self.decoder_norm = nn.LayerNorm(d_model)
        self.final_linear = nn.Linear(d_model, num_classes)
        if weight_tying:
            self.final_linear.weight = self.target_embedding.weight

        # One rate for both stacks' inputs; progressive training sets dropout.p.
        self.dropout = nn.Dropout(dropout)
        # Kept in step with the stacks by whoever replaces them.
        self.num_sourcestack = num_encoder_layers
        self.num_targetstack = num_decoder_layers

    def encode(self, padded_sources, source_lengths):
        """Returns (encoder output (B, T', d), source padding mask (B, T'),
        {"layer{i}_enc_self": (B, T', T')}, CTC inputs {"log_probs": (T', B, V), "lengths": (B,)})."""
        if not isinstance(padded_sources, torch.Tensor) or padded_sources.dim() != 3:
            raise ValueError("padded_sources must be a 3-D tensor of features (batch, frames, features)")
        if not isinstance(source_lengths, torch.Tensor) or source_lengths.shape != (padded_sources.size(0),):
            raise ValueError("source_lengths must be a 1-D tensor with one length per row of padded_sources")
        if padded_sources.device.type == "cpu" and torch.is_autocast_enabled("cpu"):
            # CPU float16 has no LSTM kernel and makes the convolution's backward pass
            # very slow: the front end computes in float32, the layers after it keep autocast.
            with torch.autocast(device_type="cpu", enabled=False):
                x, lengths = self.source_embedding(padded_sources.float(), source_lengths)
        else:
            x, lengths = self.source_embedding(padded_sources, source_lengths)
        lengths = lengths.long()
        pad_mask_src = _padding_mask(x, lengths)

        x = self.dropout(self.positional_encoding(x))
        attn = {}
        for i, layer in enumerate(self.enc_layers, 1):
            x, attn[f"layer{i}_enc_self"] = layer(x, key_padding_mask=pad_mask_src)
        x = self.encoder_norm(x)

        log_probs = self.ctc_head(x).float().log_softmax(dim=-1).transpose(0, 1)
        return x, pad_mask_src, attn, {"log_probs": log_probs, "lengths": lengths}

    def decode(self, padded_targets, target_lengths, encoder_output, pad_mask_src):
        """Returns (logits (B, L, V), {"layer{i}_dec_self": (B, L, L), "layer{i}_dec_cross": (B, L, T')});
        target_lengths None means every position is valid."""
        pad_mask_tgt = None if target_lengths is None else _padding_mask(padded_targets, target_lengths)
        causal_mask = CausalMask(padded_targets)

        x = self.dropout(self.positional_encoding(self.target_embedding(padded_targets)))
        attn = {}
        for i, layer in enumerate(self.dec_layers, 1):
            x, attn[f"layer{i}_dec_self"], attn[f"layer{i}_dec_cross"] = layer(
                x, encoder_output, dec_key_padding_mask=pad_mask_tgt,
                enc_key_padding_mask=pad_mask_src, attn_mask=causal_mask)
        return self.final_linear(self.decoder_norm(x)), attn

    def forward(self, padded_sources, padded_targets, source_lengths, target_lengths):
        """Returns (logits (B, L, V), attention map with the encoder's then the decoder's
        entries, CTC inputs)."""
        _check_batch(padded_targets, target_lengths, "padded_targets", "target_lengths")
        if padded_targets.size(0) != padded_sources.size(0):
            raise ValueError("padded_targets must have as many rows as padded_sources")
        encoder_output, pad_mask_src, enc_attn, ctc_inputs = self.encode(padded_sources, source_lengths)
        logits, dec_attn = self.decode(padded_targets, target_lengths, encoder_output, pad_mask_src)
        return logits, {**enc_attn, **dec_attn}, ctc_inputs

    def score(self, x, encoder_output, pad_mask_src):
        """Next-token logits (rows, V) for ids x (rows, T). rows is a multiple k of the encoder
        rows; row r attends to encoder row r // k (beam search keeps each utterance's beams together)."""
        if not isinstance(x, torch.Tensor) or x.dim() != 2:
            raise ValueError("x must be a 2-D tensor of token ids (rows, length)")
        batch = encoder_output.size(0)
        if batch == 0 or x.size(0) % batch:
            raise ValueError(f"x has {x.size(0)} rows, which is not a multiple of the "
                             f"{batch} rows of encoder_output")
        k = x.size(0) // batch
        if k > 1:
            encoder_output = encoder_output.repeat_interleave(k, dim=0)
            if pad_mask_src is not None:
                pad_mask_src = pad_mask_src.repeat_interleave(k, dim=0)
        logits, _ = self.decode(x, None, encoder_output, pad_mask_src)
        return logits[:, -1, :]
