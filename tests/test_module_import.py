"""Errors raised while an extension module initialises (imports its dependencies).

A Ctrl-C in a script's first seconds usually lands there: the trainer modules
import wandb, matplotlib, seaborn and torchinfo as they initialise. Each case
runs in its own process, whose import finder raises the error at the n-th
import attempt after the module's own lookup, and reports which extension
modules were initialising at that moment.
"""

import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHILD = r'''
import builtins, importlib.abc, json, sys
target, error_name, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
error = getattr(builtins, error_name)
import numpy, torch  # before counting: the attempts counted are the module's own

seen = {"count": None, "name": None, "initialising": None}

class Raising(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target_module=None):
        if seen["count"] is None:
            if name == target:
                seen["count"] = 0
            return None
        seen["count"] += 1
        if seen["count"] == n:
            seen["name"] = name
            # The extension modules whose initialisation is under way.
            seen["initialising"] = sorted(
                m for m, mod in list(sys.modules.items())
                if getattr(getattr(mod, "__spec__", None), "_initializing", False)
                and str(getattr(mod.__spec__, "origin", "")).endswith(".so"))
            raise error("raised by the finder")
        return None

sys.meta_path.insert(0, Raising())
try:
    __import__(target)
    seen["type"] = None
except BaseException as e:
    causes, c = [], e.__cause__
    while c is not None:
        causes.append([type(c).__name__, str(c)])
        c = c.__cause__
    seen.update(type=type(e).__name__, message=str(e), causes=causes)
print(json.dumps(seen))
'''

PASSING = ["KeyboardInterrupt", "SystemExit", "MemoryError"]
# Ordinary errors: a broken dependency, and a missing one, which a caller's
# `except ModuleNotFoundError` must still catch.
ORDINARY_ERRORS = ["RuntimeError", "ModuleNotFoundError"]

# (module, n): n=1 is the first dependency the module's initialisation looks up;
# for textfit, n=2 is wandb (inside fitcore's initialisation, inside textfit's)
# and n=300 lies deep in matplotlib's own imports. featstem is torch-linked,
# focusmix pure pybind11.
PLACES = [("corvane.trainers.textfit", 1), ("corvane.trainers.textfit", 2),
          ("corvane.trainers.textfit", 300), ("corvane.model.featstem", 1),
          ("flintgrad.nn.focusmix", 1)]
ORDINARY = [("corvane.trainers.textfit", 2), ("flintgrad.nn.focusmix", 1)]

CASES = ([(m, e, n) for (m, n) in PLACES for e in PASSING]
         + [(m, e, n) for (m, n) in ORDINARY for e in ORDINARY_ERRORS])


def run_child(case, cwd):
    module, error, n = case
    env = dict(os.environ, MPLBACKEND="Agg", WANDB_MODE="offline", WANDB_SILENT="true")
    env["PYTHONPATH"] = ROOT + os.pathsep + env.get("PYTHONPATH", "")
    proc = subprocess.run([sys.executable, "-c", CHILD, module, error, str(n)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=300)
    lines = proc.stdout.strip().splitlines()
    assert proc.returncode == 0 and lines, f"child exited with {proc.returncode}:\n{proc.stderr[-3000:]}"
    return json.loads(lines[-1])


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Every case's report; the children (each imports torch) run a few at a time."""
    cwd = tmp_path_factory.mktemp("imports")
    with ThreadPoolExecutor(max_workers=4) as pool:
        futures = {case: pool.submit(run_child, case, cwd) for case in CASES}
    return {case: f.result() for case, f in futures.items()}


def raised_inside_init(report):
    assert report["count"] is not None and report["name"] is not None, (
        f"the import ended after {report['count']} attempts, before the finder raised")
    assert report["initialising"], f"{report['name']} was not imported by a module's initialisation"


@pytest.mark.parametrize("error", PASSING)
@pytest.mark.parametrize("module, n", PLACES)
def test_an_error_that_is_not_ordinary_reaches_the_importer_as_itself(outcomes, module, n, error):
    report = outcomes[(module, error, n)]
    raised_inside_init(report)
    assert (report["type"], report["message"]) == (error, "raised by the finder"), report
    assert report["causes"] == []


@pytest.mark.parametrize("error", ORDINARY_ERRORS)
@pytest.mark.parametrize("module, n", ORDINARY)
def test_an_ordinary_error_reaches_the_importer_as_itself(outcomes, module, n, error):
    # As a Python module's import gives it: no ImportError in its place, through
    # every initialisation it passed (textfit's, then fitcore's).
    report = outcomes[(module, error, n)]
    raised_inside_init(report)
    assert (report["type"], report["message"]) == (error, "raised by the finder"), report
    assert report["causes"] == []


REIMPORT = r'''
import importlib, sys
names = sys.argv[1:]
first = {n: importlib.import_module(n) for n in names}
classes = {n: {k: v for k, v in vars(m).items() if isinstance(v, type)} for n, m in first.items()}
for n in names:
    del sys.modules[n]
for n in names:
    again = importlib.import_module(n)
    for k, cls in classes[n].items():
        assert getattr(again, k) is cls, (n, k)
print("same")
'''


def test_importing_a_module_again_after_removing_it_keeps_its_classes():
    # The module body runs once per process: a second run would make new
    # classes, and instances of the first would fail isinstance checks.
    env = dict(os.environ, MPLBACKEND="Agg", WANDB_MODE="offline", WANDB_SILENT="true")
    env["PYTHONPATH"] = ROOT + os.pathsep + env.get("PYTHONPATH", "")
    names = ["corvane.trainers.fitcore", "corvane.model.featstem", "flintgrad.nn.focusmix"]
    proc = subprocess.run([sys.executable, "-c", REIMPORT, *names], env=env, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0 and proc.stdout.strip() == "same", proc.stderr[-3000:]
