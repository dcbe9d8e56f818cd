"""flintgrad: array-only neural-network layers with explicit forward and backward passes."""


def _explain_unbuilt_modules():
    # The finder lives with corvane's sources; loaded from its file so that importing
    # flintgrad does not import corvane.
    import importlib.util
    import os
    import sys

    if "corvane._unbuilt" in sys.modules:
        return
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        "corvane", "_unbuilt.py")
    loader_of = importlib.util.spec_from_file_location("flintgrad._unbuilt", path)
    if loader_of is not None and os.path.isfile(path):
        loader_of.loader.exec_module(importlib.util.module_from_spec(loader_of))


_explain_unbuilt_modules()
del _explain_unbuilt_modules
