"""flintgrad: array-only neural-network layers with explicit forward and backward passes."""
