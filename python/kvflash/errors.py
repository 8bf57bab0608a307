"""The failures that the package raises: :class:`Error` (an
:class:`OSError`) and its subclasses, one a kind of failure."""

from __future__ import annotations

import ctypes
import errno as _errno
from typing import Optional

from ._lib import (_ERR_FLASH_DIFFERS, _ERR_INVALID, _ERR_LINK, _ERR_PLAN_REFUSED, _ERR_STOPPED,
                   _ERR_TIMEOUT, _text)


class Error(OSError):
    """A step that failed, as the programs report it: an :class:`OSError`
    whose ``errno`` is the step's error number.

    ``str(error)`` is the programs' failure line, ``"STEP: TEXT"``.
    """

    #: The step that failed in the programs' words: ``"Program AF1"``,
    #: ``"ZSIF_Identify"``, ...
    step: str
    #: The step's stable name (``"Open"``, ``"Check"``, ``"Program AF1"``).
    step_name: str
    #: The failure line, ``"Program AF1: Protocol error"``.
    message: str
    #: Lines that explain it further (``"Error Uploading Image (error: -1)"``,
    #: or the first difference of a verify); ``""`` when there are none.
    detail: str
    #: The run's record (a dict) when the job's plan named a log, else None.
    record: Optional[dict]
    #: The library's result code (``kvflash.h``: ``enum kvflash_result``).
    result: int

    def __init__(
        self,
        step: str,
        errno: int,
        message: str,
        detail: str = "",
        *,
        step_name: str = "",
        record: Optional[dict] = None,
        result: int = -1,
    ) -> None:
        super().__init__(errno, message)
        self.step = step
        self.step_name = step_name
        self.message = message
        self.detail = detail
        self.record = record
        self.result = result

    def __str__(self) -> str:
        return self.message

    def __repr__(self) -> str:
        return (f"kvflash.{type(self).__name__}(step={self.step!r}, errno={self.errno}, "
                f"message={self.message!r})")


class VerifyError(Error):
    """A read-back found flash other than it should be (the first
    difference is in ``detail``)."""


class StoppedError(Error):
    """The call or the job was asked to stop (:meth:`Module.stop`,
    :meth:`Job.stop`)."""


class LinkError(Error):
    """The link did not come up, went away, did not answer in time or did
    not close."""


class PlanError(Error, ValueError):
    """The plan or the call was refused before anything was sent (a file
    that cannot be read, an image that does not fit, an argument out of
    range)."""


class _PlanTypeError(PlanError, TypeError):
    """A part of a plan or an argument of a call of the wrong type: a
    :class:`PlanError` that is a :class:`TypeError` as well, so that both
    ``except PlanError`` and ``except TypeError`` catch it."""


def _refused(message: str, *, result: int = _ERR_INVALID) -> PlanError:
    """A value refused here, before the library sees it, or by one of the
    library's plan setters (``result``): the library's own refusals carry
    the step "Check" and EINVAL as well."""
    return PlanError("Check", _errno.EINVAL, message, step_name="Check", result=result)


def _refused_type(message: str) -> PlanError:
    """A value of the wrong type, refused here."""
    return _PlanTypeError("Check", _errno.EINVAL, message, step_name="Check", result=_ERR_INVALID)


_ERROR_CLASSES = {
    _ERR_FLASH_DIFFERS: VerifyError,
    _ERR_STOPPED: StoppedError,
    _ERR_LINK: LinkError,
    _ERR_TIMEOUT: LinkError,
    _ERR_PLAN_REFUSED: PlanError,
    _ERR_INVALID: PlanError,
}


def _error_of(lib: ctypes.CDLL, handle: Optional[int], record: Optional[dict] = None) -> Error:
    """The last call's failure as the exception class its result calls for."""
    result = int(lib.kvflash_last_result(handle))
    cls = _ERROR_CLASSES.get(result, Error)
    return cls(
        _text(lib.kvflash_step(handle)),
        int(lib.kvflash_errno(handle)),
        _text(lib.kvflash_message(handle)),
        _text(lib.kvflash_detail(handle)),
        step_name=_text(lib.kvflash_step_name(lib.kvflash_last_step(handle))),
        record=record,
        result=result,
    )

