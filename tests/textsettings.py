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
