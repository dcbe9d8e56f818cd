"""Error texts name a class by the module a user imports it from."""
import importlib
import pathlib
import re
import sys
import textwrap

import pytest
import torch

from corvane.model.masks import PadMask

# A package whose classes live in private modules, some re-exported by a public parent.
PACKAGE = {
    "tnpkg/__init__.py": """
        from ._impl import Shown
        from .sub._deep import Deep
        Other = object
        """,
    "tnpkg/_impl.py": """
        class Shown: pass
        class Hidden: pass
        class Other: pass
        """,
    "tnpkg/sub/__init__.py": "from ._deep import Deep\n",
    "tnpkg/sub/_deep.py": "class Deep: pass\n",
    "tnpkg/_priv/__init__.py": "",
    "tnpkg/_priv/_inner.py": "class Inner: pass\n",
    "_tnroot/__init__.py": "from ._impl import Top\n",
    "_tnroot/_impl.py": "class Top: pass\n",
}


@pytest.fixture
def package(tmp_path, monkeypatch):
    for rel, text in PACKAGE.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    monkeypatch.syspath_prepend(str(tmp_path))
    yield
    for name in [m for m in sys.modules if m.split(".")[0] in ("tnpkg", "_tnroot")]:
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
])
def test_private_module_gives_way_to_the_public_parent(package, module, cls, expected):
    obj = getattr(importlib.import_module(module), cls)()
    assert type_in_message(obj) == expected


def test_pathlib_paths_are_named_as_imported():
    # Python 3.13 defines them in pathlib._local.
    assert type_in_message(pathlib.Path("x")) == "pathlib." + type(pathlib.Path("x")).__name__
