"""Optimizer and scheduler factories."""
