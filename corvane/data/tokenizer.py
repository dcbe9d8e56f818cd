"""A small character-level tokenizer.

Ids 0 to 3 are the special tokens (pad, start, end, unknown); every character of
the character set follows in its given order. Characters outside the set encode
to the unknown id.
"""

import operator

__all__ = ["VellTokenizer"]

# Printable ASCII without the control whitespace: space, letters, digits, punctuation.
DEFAULT_CHARS = "".join(chr(c) for c in range(32, 127))


class VellTokenizer:
    """Character-level tokenizer with ``pad_id``, ``sos_id``, ``eos_id`` and ``unk_id``.

    ``chars`` is the character set (a string or an iterable of single characters,
    each at most once); by default printable ASCII.
    """

    SPECIAL_TOKENS = ("<pad>", "<sos>", "<eos>", "<unk>")

    def __init__(self, chars=None):
        chars = DEFAULT_CHARS if chars is None else chars
        chars = list(chars)
        for c in chars:
            if not isinstance(c, str) or len(c) != 1:
                raise ValueError(f"characters must be single-character strings, got {c!r}")
        if len(set(chars)) != len(chars):
            raise ValueError("characters must not repeat")
        self.chars = "".join(chars)
        self.pad_id = 0
        self.sos_id = 1
        self.eos_id = 2
        self.unk_id = 3
        self.itos = list(self.SPECIAL_TOKENS) + chars
        self.stoi = {c: i for i, c in enumerate(chars, start=len(self.SPECIAL_TOKENS))}
        self.num_classes = len(self.itos)

    @property
    def special_ids(self):
        return frozenset((self.pad_id, self.sos_id, self.eos_id, self.unk_id))

    def encode(self, text):
        """Ids of the characters of ``text``, without start or end ids."""
        if not isinstance(text, str):
            raise TypeError(f"text must be a string, got {type(text).__name__}")
        unk = self.unk_id
        return [self.stoi.get(c, unk) for c in text]

    def decode(self, ids, skip_special_tokens=True):
        """Text of a sequence of integer ids (a list, or a 1-D tensor or array).

        Special tokens are left out by default; otherwise they appear as their names,
        e.g. ``<eos>``.
        """
        special = self.special_ids
        n = self.num_classes
        pieces = []
        for i in ids:
            i = operator.index(i)
            if not 0 <= i < n:
                raise ValueError(f"token id {i} is out of range [0, {n})")
            if skip_special_tokens and i in special:
                continue
            pieces.append(self.itos[i])
        return "".join(pieces)

    def __repr__(self):
        return f"{type(self).__name__}(num_classes={self.num_classes})"
