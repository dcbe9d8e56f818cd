"""flintgrad: array-only neural-network layers with explicit forward and backward passes."""
from corvane import _unbuilt  # noqa: F401  (explains modules not built for this Python)
