"""corvane: Transformer sequence models (language models and speech recognisers) on PyTorch."""
