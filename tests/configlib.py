"""Settings as a configuration library holds them: a list type that is only a
collections.abc.Sequence and a mapping type that is only a Mapping, as OmegaConf's
ListConfig and DictConfig are."""
from collections.abc import Mapping, Sequence


class HeldList(Sequence):
    def __init__(self, items):
        self._items = list(items)

    def __getitem__(self, index):
        return self._items[index]

    def __len__(self):
        return len(self._items)

    def __repr__(self):
        return repr(self._items)


class HeldDict(Mapping):
    def __init__(self, items=(), **more):
        self._items = dict(items, **more)

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)

    def __repr__(self):
        return repr(self._items)


def held(node):
    """`node` with every dict, list and tuple in it as a HeldDict or HeldList."""
    if isinstance(node, dict):
        return HeldDict({k: held(v) for k, v in node.items()})
    if isinstance(node, (list, tuple)):
        return HeldList(held(v) for v in node)
    return node
