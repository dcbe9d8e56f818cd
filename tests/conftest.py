import os

# Tests never draw on screen nor reach the tracking service.
os.environ.setdefault("MPLBACKEND", "Agg")
os.environ.setdefault("WANDB_MODE", "offline")
os.environ.setdefault("WANDB_SILENT", "true")

import matplotlib

matplotlib.use("Agg")
