"""The note that a failed argument conversion carries."""


class Noted:
    """In an error table: the conversion's own exception, carrying the note
    "while processing '<name>'"."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"Noted({self.name!r})"


def noted(exc, name):
    """Whether `exc` carries the note naming argument `name`."""
    return getattr(exc, "__notes__", None) == [f"while processing '{name}'"]


def matches(exc, expected, *, prefix=False):
    """`exc` against an error-table entry: Noted(name), or its text (exact, or
    a prefix when `prefix` is set)."""
    if isinstance(expected, Noted):
        return noted(exc, expected.name)
    return str(exc) == expected or (prefix and str(exc).startswith(expected))
