"""Secrets on their way to a module: a unit's private key goes to the module
and nowhere else.

:class:`Secret` holds the bytes in a bytearray of its own; its ``repr`` and
``str`` say ``<secret>``, it refuses to turn into bytes, text or a pickle by
accident, and :meth:`Secret.wipe` (also on ``with`` and when it goes)
overwrites them. :class:`SecretPlan` is a :class:`kvflash.Plan` that also
carries secrets for addresses and texts that describe its images: the
library programs the secret's bytes as it programs ``Image.data`` bytes,
but the run's record gives ``"data": null, "secret": true`` for them, a
read-back that differs names no byte, and the library overwrites its
copies once it is done (``kvflash_plan_secret``)::

    with kvflash.secret.Secret(key_der) as key:
        plan = kvflash.secret.SecretPlan(secrets=[(0x0801F000, key)], unit="SN-1", log="run.jsonl")
        kvflash.Job(link, plan).run()

What Python cannot do is said here: bytes objects cannot be overwritten,
so a secret should be made from a bytearray (the one given is wiped once
copied) and never pass through ``bytes`` on its way.
"""

from __future__ import annotations

import ctypes
from typing import Any, Dict, Iterable, Mapping, Optional, Sequence, Tuple, Union

import kvflash

__all__ = ["Secret", "SecretPlan"]


class Secret:
    """Secret bytes. ``len()`` is their length; :meth:`view` the only way
    to reach them (a memoryview over the bytes, for the one call that
    needs them)."""

    __slots__ = ("_data", "__weakref__")

    def __init__(self, data: Union[bytearray, bytes, memoryview]) -> None:
        self._data = bytearray(data)
        if isinstance(data, bytearray):
            data[:] = bytes(len(data))

    def view(self) -> memoryview:
        return memoryview(self._data)

    def wipe(self) -> None:
        """Overwrites the bytes with zeros (the length stays)."""
        data = self._data
        for i in range(len(data)):
            data[i] = 0

    def __len__(self) -> int:
        return len(self._data)

    def __repr__(self) -> str:
        return "<secret>"

    __str__ = __repr__

    def __format__(self, format_spec: str) -> str:
        return "<secret>"

    def __bytes__(self) -> bytes:
        raise TypeError("a Secret does not turn into bytes")

    def __reduce__(self) -> Any:
        raise TypeError("a Secret is not pickled")

    def __eq__(self, other: object) -> bool:
        return self is other

    __hash__ = object.__hash__

    def __enter__(self) -> "Secret":
        return self

    def __exit__(self, *exc: object) -> None:
        self.wipe()

    def __del__(self) -> None:
        try:
            self.wipe()
        except Exception:  # noqa: BLE001: nothing to report at collection
            pass


_DECLARED = set()


def _strerror(lib: ctypes.CDLL, code: int) -> str:
    raw = lib.kvflash_strerror(code)
    return raw.decode("utf-8", "replace") if isinstance(raw, bytes) else str(code)


def _declare(lib: ctypes.CDLL) -> None:
    if id(lib) in _DECLARED:
        return
    lib.kvflash_plan_secret.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p, ctypes.c_size_t]
    lib.kvflash_plan_secret.restype = ctypes.c_int
    lib.kvflash_plan_data_attribute.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_char_p,
                                                ctypes.c_char_p]
    lib.kvflash_plan_data_attribute.restype = ctypes.c_int
    _DECLARED.add(id(lib))


class SecretPlan(kvflash.Plan):
    """A :class:`kvflash.Plan` with ``secrets``, (address, :class:`Secret`)
    pairs programmed after its images, and ``attributes``: for an address
    of an ``Image.data`` image or a secret, texts that the record's image
    carries (keys of a-z, 0-9 and '_')."""

    def __init__(self, *args: Any, secrets: Sequence[Tuple[int, Secret]] = (),
                 attributes: Optional[Mapping[int, Mapping[str, str]]] = None, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.secrets = list(secrets)
        for address, secret in self.secrets:
            if not isinstance(secret, Secret):
                raise TypeError(f"secrets hold kvflash.secret.Secret values, not {type(secret).__name__}")
            kvflash.Image.data(address, b"")  # the address checked as Image.data checks it
        self.attributes: Dict[int, Dict[str, str]] = {a: dict(t) for a, t in (attributes or {}).items()}

    def _build(self, lib: ctypes.CDLL, link: Any) -> int:
        plan = super()._build(lib, link)
        try:
            _declare(lib)
            for address, secret in self.secrets:
                size = len(secret)
                # The ctypes array shares the secret's own buffer: no copy
                # is made on the way into the library, which copies once.
                buffer = (ctypes.c_uint8 * size).from_buffer(secret._data) if size else None
                r = lib.kvflash_plan_secret(plan, address, buffer, size)
                del buffer
                if r != 0:
                    raise ValueError(f"the plan's secret at {address:#x}: {_strerror(lib, r)}")
            for address, texts in self.attributes.items():
                for key, value in texts.items():
                    r = lib.kvflash_plan_data_attribute(plan, address, key.encode(), value.encode())
                    if r != 0:
                        raise ValueError(f"the plan's attribute {key} at {address:#x}: "
                                         f"{_strerror(lib, r)}")
        except BaseException:
            lib.kvflash_plan_free(plan)
            raise
        return plan
