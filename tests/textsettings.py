"""Settings tables for the number-as-text refusals of both factories."""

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


# Text a setting may hold, and the hint a refusal of it gives: the spelling YAML 1.1
# reads as that number (a dot and a signed exponent; .inf, .nan), "write null" for
# text that reads as none, nothing for any other text.
TEXT_HINTS = [
    ("1e-3", " (YAML reads 1e-3 as text: write 1.0e-3, with a dot and a signed exponent)"),
    ("1.0e3", " (YAML reads 1.0e3 as text: write 1.0e+3, with a dot and a signed exponent)"),
    ("1E5", " (YAML reads 1E5 as text: write 1.0e+5, with a dot and a signed exponent)"),
    (" 2e-4 ", " (YAML reads 2e-4 as text: write 2.0e-4, with a dot and a signed exponent)"),
    (b"1e-3", " (YAML reads 1e-3 as text: write 1.0e-3, with a dot and a signed exponent)"),
    ("-.5", " (YAML reads -.5 as text: write -0.5)"),
    ("inf", " (YAML reads inf as text: write .inf)"),
    ("-Infinity", " (YAML reads -Infinity as text: write -.inf)"),
    ("NaN", " (YAML reads NaN as text: write .nan)"),
    ("+1e-3", " (YAML reads +1e-3 as text: write 1.0e-3, with a dot and a signed exponent)"),
    ("-inf", " (YAML reads -inf as text: write -.inf)"),
    ("Infinity", " (YAML reads Infinity as text: write .inf)"),
    (".iNf", " (YAML reads .iNf as text: write .inf)"),
    ("-.nan", " (YAML reads -.nan as text: write .nan)"),
    ("1e400", " (YAML reads 1e400 as text: write 1.0e+400, with a dot and a signed exponent)"),
    # Text YAML would read as a number unquoted.
    ("5", " (write 5 without quotes)"),
    ("+3", " (write 3 without quotes)"),
    ("010", " (write 10 without quotes)"),  # unquoted, YAML 1.1 reads 010 as octal 8
    ("0.5", " (write 0.5 without quotes)"),
    (".5", " (write 0.5 without quotes)"),
    ("1.5E+3", " (write 1.5e+3 without quotes)"),
    (".inf", " (write .inf without quotes)"),
    ("-.inf", " (write -.inf without quotes)"),  # YAML gives infinity a sign, not NaN
    ("+.Inf", " (write .inf without quotes)"),
    (".NaN", " (write .nan without quotes)"),
    ("5.", " (write 5.0 without quotes)"),
    (" 7 ", " (write 7 without quotes)"),
    ("007", " (write 7 without quotes)"),
    ("-0", " (write 0 without quotes)"),
    ("None", " (YAML reads None as text: write null)"),
    (" none ", " (YAML reads none as text: write null)"),
    ("null", " (write null without quotes)"),
    ("NULL", " (write null without quotes)"),
    # Other text gets no number hint.
    ("abc", ""), ("0x1f", ""), ("1_000", ""), ("1e", ""), ("e5", ""), ("-", ""), (".", ""), ("", ""),
    ("${optimizer.lr}", ""), ("~", ""), ("0x10", ""),
]
