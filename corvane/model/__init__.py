"""Model building blocks and the speech feature front end (extension modules)."""

from corvane.model.seqmodels import DecoderOnlyTransformer, EncoderDecoderTransformer

__all__ = ["DecoderOnlyTransformer", "EncoderDecoderTransformer"]
