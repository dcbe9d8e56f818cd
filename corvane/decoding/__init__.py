"""Sequence generation over a caller-supplied score function."""
