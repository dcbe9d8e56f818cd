"""Optimizer and scheduler factories."""

from corvane.utils.paramforge import paramforge
from corvane.utils.paceplan import create_scheduler

__all__ = ["paramforge", "create_scheduler"]
