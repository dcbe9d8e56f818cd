"""Settings tables shared by the tests: numbers as text (the refusals of both factories)
and numbers as the NumPy and torch types that carry them."""

# Marks the place in a settings table where the text value goes.
TEXT = object()


def with_text(node, text):
    """A copy of `node` with `text` in place of every TEXT marker."""
    if node is TEXT:
        return text
    if isinstance(node, dict):
        return {k: with_text(v, text) for k, v in node.items()}
    if isinstance(node, list):
        return [with_text(v, text) for v in node]
    return node


# Text a number setting (one that takes no None and nothing below 0, as every
# rate of the factories) may hold, and the hint its refusal gives: the spelling YAML 1.1 reads as that
# number (a dot and a signed exponent), what the key needs instead where that
# number is one it refuses (infinite, NaN) or the text reads as null, nothing
# for any other text.
INF = " (infinity is refused here: give a finite number)"
NAN = " (NaN is refused here: give a finite number)"
TEXT_HINTS = [
    ("1e-3", " (YAML reads 1e-3 as text: write 1.0e-3, with a dot and a signed exponent)"),
    ("1.0e3", " (YAML reads 1.0e3 as text: write 1.0e+3, with a dot and a signed exponent)"),
    ("1E5", " (YAML reads 1E5 as text: write 1.0e+5, with a dot and a signed exponent)"),
    (" 2e-4 ", " (YAML reads 2e-4 as text: write 2.0e-4, with a dot and a signed exponent)"),
    (b"1e-3", " (YAML reads 1e-3 as text: write 1.0e-3, with a dot and a signed exponent)"),
    # A rate takes no negative number: -0.5 is not suggested.
    ("-.5", " (this key takes at least 0)"),
    ("+1e-3", " (YAML reads +1e-3 as text: write 1.0e-3, with a dot and a signed exponent)"),
    # Infinite and NaN values are refused in every number: no spelling of them is suggested.
    ("inf", INF), ("-Infinity", INF), ("-inf", INF), ("Infinity", INF), (".iNf", INF),
    (".inf", INF), ("-.inf", INF), ("+.Inf", INF),
    ("NaN", NAN), ("-.nan", NAN), (".NaN", NAN),
    ("1e400", " (too large for a float, which makes it infinite: give a finite number)"),
    ("1" + "0" * 400, " (too large for a float, which makes it infinite: give a finite number)"),
    # Text YAML would read as a number unquoted.
    ("5", " (write 5 without quotes)"),
    ("+3", " (write 3 without quotes)"),
    ("010", " (write 10 without quotes)"),  # unquoted, YAML 1.1 reads 010 as octal 8
    ("0.5", " (write 0.5 without quotes)"),
    (".5", " (write 0.5 without quotes)"),
    ("1.5E+3", " (write 1.5e+3 without quotes)"),
    ("5.", " (write 5.0 without quotes)"),
    (" 7 ", " (write 7 without quotes)"),
    ("007", " (write 7 without quotes)"),
    ("-0", " (write 0 without quotes)"),
    # None has no meaning in a rate: null is not suggested.
    ("None", " (YAML reads None as text, and null is refused here too: give a number)"),
    (" none ", " (YAML reads none as text, and null is refused here too: give a number)"),
    ("null", " (null is refused here: give a number)"),
    ("NULL", " (null is refused here: give a number)"),
    # Other text gets no number hint.
    ("abc", ""), ("0x1f", ""), ("1_000", ""), ("1e", ""), ("e5", ""), ("-", ""), (".", ""), ("", ""),
    ("${optimizer.lr}", ""), ("~", ""), ("0x10", ""),
]

# The same for a count (a length in epochs, a patience): only whole numbers are
# suggested (2.0 counts 2).
WHOLE = " (this key takes a whole number)"
COUNT_HINTS = [
    ("5", " (write 5 without quotes)"),
    ("2.0", " (write 2.0 without quotes)"),
    ("1e3", " (YAML reads 1e3 as text: write 1.0e+3, with a dot and a signed exponent)"),
    ("2.5", WHOLE), ("1e-3", WHOLE), ("-.5", WHOLE), (".5", WHOLE),
    (".inf", " (infinity is refused here: give a whole number)"), ("inf", " (infinity is refused here: give a whole number)"),
    ("nan", " (NaN is refused here: give a whole number)"),
    ("1e400", " (too large for a float, which makes it infinite: give a whole number)"),
    ("None", " (YAML reads None as text, and null is refused here too: give a whole number)"),
    ("null", " (null is refused here: give a whole number)"),
    ("two", ""),
]


# The types a number setting may come in besides a plain int or float, the
# rule reading each as the number it holds: a NumPy scalar, a 0-d NumPy array,
# and a tensor of 0 or 1 dimensions (NumPy has no bfloat16: tensors only).
CARRIER_DTYPES = ["int8", "uint8", "float16", "bfloat16"]


def carriers(value, dtype):
    """(id, carrier) pairs, each carrier holding `value` as `dtype` (a name)."""
    import numpy as np
    import torch

    rows = []
    if dtype != "bfloat16":
        rows += [(f"np.{dtype}", np.dtype(dtype).type(value)), (f"np-0d-{dtype}", np.array(value, dtype=dtype))]
    kind = getattr(torch, dtype)
    return rows + [(f"tensor-0d-{dtype}", torch.tensor(value, dtype=kind)),
                   (f"tensor-1-{dtype}", torch.tensor([value], dtype=kind))]


def held_number(carrier):
    """The plain Python int or float a carrier holds."""
    return carrier.item()
