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


class Countdown:
    """Ctrl-C at the n-th read of a setting: every read ticks, the n-th is interrupted."""

    def __init__(self, n):
        self.left = n

    def tick(self):
        self.left -= 1
        if self.left == 0:
            raise KeyboardInterrupt


class CountedNumber:
    """A number (what float() takes) whose every conversion is a read of the countdown."""

    def __init__(self, value, countdown):
        self.value, self.countdown = value, countdown

    def __float__(self):
        self.countdown.tick()
        return float(self.value)

    def __repr__(self):
        return repr(self.value)

    # Arithmetic (a rate scaled by a decay factor) reads the number too.
    def __pow__(self, other, mod=None):
        return float(self) ** other

    def __mul__(self, other):
        return float(self) * other

    __rmul__ = __mul__


class CountedDict(HeldDict):
    def __init__(self, items, countdown):
        super().__init__(items)
        self.countdown = countdown

    def __getitem__(self, key):
        self.countdown.tick()
        return super().__getitem__(key)


def counted(node, countdown):
    """`node` with every mapping counting its lookups and every float its conversions."""
    if isinstance(node, dict):
        return CountedDict({k: counted(v, countdown) for k, v in node.items()}, countdown)
    if isinstance(node, (list, tuple)):
        return HeldList(counted(v, countdown) for v in node)
    if isinstance(node, float):
        return CountedNumber(node, countdown)
    return node


def interrupted_at_every_read(call, settings):
    """Runs call(counted settings) once with a Ctrl-C at each read in turn; each
    must reach the caller as itself. Returns how many reads there were."""
    whole = Countdown(-1)
    call(counted(settings, whole))
    reads = -1 - whole.left
    for n in range(1, reads + 1):
        try:
            call(counted(settings, Countdown(n)))
        except KeyboardInterrupt:
            continue
        except BaseException as e:
            raise AssertionError(f"a Ctrl-C at read {n} of {reads} came out as {e!r}") from e
        raise AssertionError(f"a Ctrl-C at read {n} of {reads} was lost")
    return reads
