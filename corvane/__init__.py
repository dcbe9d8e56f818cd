"""corvane: Transformer sequence models (language models and speech recognisers) on PyTorch."""
from corvane import _unbuilt  # noqa: F401  (explains modules not built for this Python)
