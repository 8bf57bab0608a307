"""The dashboard's access token, as a secret: it is read from the
environment or the job (job.py), goes to the dashboard's checks and
nowhere else. Its ``repr`` and ``str`` say ``<secret>`` (a job's repr, an
exception's text or a log line built from it never shows it), it is not
pickled, and a token given by a request is compared with it in constant
time.
"""

from __future__ import annotations

import hmac
from typing import Any


class AccessToken:
    """A token that a request must carry."""

    __slots__ = ("_raw",)

    def __init__(self, value: str) -> None:
        if not isinstance(value, str):
            raise TypeError("an access token is a text")
        self._raw = value.encode("utf-8")

    def matches(self, given: str) -> bool:
        """Whether a request's token is this one, in a time that does not
        depend on where they differ."""
        return hmac.compare_digest(given.encode("utf-8", "surrogateescape"), self._raw)

    def __eq__(self, other: Any) -> bool:
        if isinstance(other, AccessToken):
            return hmac.compare_digest(other._raw, self._raw)
        if isinstance(other, str):
            return self.matches(other)
        return NotImplemented

    __hash__ = None  # type: ignore[assignment]

    def __len__(self) -> int:
        return len(self._raw)

    def __repr__(self) -> str:
        return "<secret>"

    __str__ = __repr__

    def __format__(self, format_spec: str) -> str:
        return "<secret>"

    def __reduce__(self) -> Any:
        raise TypeError("an access token is not pickled")

    @staticmethod
    def of(value: Any) -> "AccessToken | None":
        """A token from a text (or a token, or None)."""
        if value is None or isinstance(value, AccessToken):
            return value
        return AccessToken(value)
