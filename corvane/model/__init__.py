"""Model building blocks and the speech feature front end (extension modules)."""
