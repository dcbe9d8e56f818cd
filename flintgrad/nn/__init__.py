"""Softmax, linear and scaled dot-product attention layers over NumPy arrays."""
