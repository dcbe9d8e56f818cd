"""Error texts name a class by the module a user imports it from."""
import collections
import decimal
import importlib
import io
import operator
import os
import pathlib
import pickle
import re
import sys
import textwrap
import types

import numpy as np
import pytest
import torch

from corvane.model.masks import PadMask

# A package whose classes live in private modules, some re-exported by a public parent.
PACKAGE = {
    "tnpkg/__init__.py": """
        from ._impl import Shown, Outer
        from .sub._deep import Deep
        Other = object
        """,
    "tnpkg/_impl.py": """
        class Shown: pass
        class Hidden: pass
        class Other:
            class Inner: pass
        class Outer:
            class Inner: pass
        """,
    "tnpkg/sub/__init__.py": "from ._deep import Deep\n",
    "tnpkg/sub/_deep.py": "class Deep: pass\n",
    "tnpkg/_priv/__init__.py": "",
    "tnpkg/_priv/_inner.py": "class Inner: pass\n",
    "_tnroot/__init__.py": "from ._impl import Top\n",
    "_tnroot/_impl.py": "class Top: pass\n",
    "_tntwin.py": "class Twin: pass\nclass Alone: pass\n",
    "tntwin.py": "from _tntwin import Twin\n",
}


@pytest.fixture
def package(tmp_path, monkeypatch):
    for rel, text in PACKAGE.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    monkeypatch.syspath_prepend(str(tmp_path))
    yield
    for name in [m for m in sys.modules if m.split(".")[0] in ("tnpkg", "_tnroot", "_tntwin", "tntwin")]:
        del sys.modules[name]


def type_in_message(obj):
    with pytest.raises(TypeError) as info:
        PadMask(obj, torch.tensor([1]))
    return re.search(r"got (\S+)$", str(info.value)).group(1)


@pytest.mark.parametrize("module, cls, expected", [
    ("tnpkg._impl", "Shown", "tnpkg.Shown"),              # re-exported by the parent
    ("tnpkg._impl", "Hidden", "tnpkg._impl.Hidden"),      # the parent holds no such name
    ("tnpkg._impl", "Other", "tnpkg._impl.Other"),        # the parent's name is another object
    ("tnpkg.sub._deep", "Deep", "tnpkg.sub.Deep"),        # the nearest public parent
    ("tnpkg._priv._inner", "Inner", "tnpkg._priv._inner.Inner"),
    ("_tnroot._impl", "Top", "_tnroot._impl.Top"),        # no public parent at all
    ("tnpkg._impl", "Outer.Inner", "tnpkg.Outer.Inner"),  # a nested class by its qualified name
    ("tnpkg._impl", "Other.Inner", "tnpkg._impl.Other.Inner"),  # the parent's Other is another object
    ("_tntwin", "Twin", "tntwin.Twin"),                   # a private module's public twin
    ("_tntwin", "Alone", "_tntwin.Alone"),                # the twin holds no such name
])
def test_private_module_gives_way_to_the_public_parent(package, module, cls, expected):
    importlib.import_module("tntwin")  # the public twin is loaded, as where a user imports from it
    obj = operator.attrgetter(cls)(importlib.import_module(module))()
    assert type_in_message(obj) == expected


def test_pathlib_paths_are_named_as_imported():
    # Python 3.13 defines them in pathlib._local.
    assert type_in_message(pathlib.Path("x")) == "pathlib." + type(pathlib.Path("x")).__name__


# Types made in C: static ones whose tp_name holds a private module path, and
# heap ones (PyType_FromSpec, pybind11) whose tp_name already holds the module.
C_TYPES = [
    (io.StringIO, "io.StringIO"),                  # _io.StringIO; a heap type from Python 3.13
    (lambda: re.compile("d"), "re.Pattern"),
    (collections.deque, "collections.deque"),
    (lambda: decimal.Decimal(1), "decimal.Decimal"),
    (np.random.default_rng, "numpy.random.Generator"),  # numpy.random._generator.Generator
    (torch.Generator, "torch.Generator"),          # torch._C.Generator
    (torch._C.Graph, "torch.Graph"),               # a pybind11 class
    (lambda: os.stat("."), "os.stat_result"),
    (pickle.UnpicklingError, "pickle.UnpicklingError"),  # made by _pickle
    (lambda: np.float32(1), "numpy.float32"),
    (lambda: None, "NoneType"),
]


@pytest.mark.parametrize("make, expected", C_TYPES, ids=[row[1] for row in C_TYPES])
def test_types_made_in_c_are_named_as_python_writes_them(make, expected):
    assert type_in_message(make()) == expected


# A stand-in in sys.modules (a lazy loader, a test double) may answer any
# attribute; only a real module's own dictionary counts.
class AnswersEverything:
    def __init__(self, cls):
        self.cls = cls

    def __getattr__(self, name):
        return self.cls


@pytest.mark.parametrize("stand_in", [lambda cls: types.SimpleNamespace(Shown=cls), AnswersEverything],
                         ids=["namespace", "getattr"])
def test_a_sys_modules_entry_that_is_not_a_module_is_not_searched(package, monkeypatch, stand_in):
    cls = importlib.import_module("tnpkg._impl").Shown
    monkeypatch.setitem(sys.modules, "tnpkg", stand_in(cls))
    assert type_in_message(cls()) == "tnpkg._impl.Shown"


# Other messages that name a type use the same rule.
@pytest.mark.parametrize("call", [
    lambda: __import__("flintgrad.nn.linear", fromlist=["Linear"]).Linear(2, 2).forward(io.StringIO()),
    lambda: __import__("flintgrad.nn.activation", fromlist=["Softmax"]).Softmax().forward(io.StringIO()),
], ids=["linear", "softmax"])
def test_array_layers_name_the_type_as_imported(call):
    with pytest.raises(TypeError, match=r"got io\.StringIO$"):
        call()
