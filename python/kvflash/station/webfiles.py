"""The browser page (``make web``'s folder, see docs/WEB.md) served by the
station for a bench beside the line: off unless the job says

    [dashboard]
    web = "../build-web/web"     # relative to the job file's folder

Then ``/web/`` is that folder's ``index.html`` and ``/web/NAME`` its file
NAME, read-only, behind the dashboard's own host and token rules (the
dashboard checks them before this is reached). What is never served:

- a folder's listing (a folder is 404; ``/web/`` is the index page);
- anything outside the folder: a path part ``..`` or ``.`` (also
  percent-encoded, ``%2e%2e``), an encoded ``/`` or ``\\`` within a part,
  and a symbolic link whose target leaves the folder (the real path of
  the file must lie within the real path of the folder);
- a hidden file (a part that begins with ``.``), and anything but a
  regular file (a FIFO would hold the request's thread).

Each file goes with its content type (``.mjs`` as ``text/javascript``: a
module script of another type is refused by the browser; ``.wasm`` as
``application/wasm``: the engine is then compiled while it loads) and the
page's own Content-Security-Policy, sent as a header too, so that a file
of the folder other than the page gets it as well.
"""

from __future__ import annotations

import os
import stat
import urllib.parse
from pathlib import Path
from typing import Any, Dict, Optional, Tuple

PREFIX = "/web/"
# Our own table, not the system's mime.types: the answer must not change
# from machine to machine (a .mjs as anything but JavaScript breaks the page).
TYPES = {
    ".html": "text/html; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".mjs": "text/javascript; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".wasm": "application/wasm",
    ".json": "application/json",
    ".png": "image/png",
    ".svg": "image/svg+xml",
    ".ico": "image/x-icon",
    ".txt": "text/plain; charset=utf-8",
    ".map": "application/json",
}
OTHER = "application/octet-stream"
# The page's own policy (web/index.html says the same in a meta element),
# and frame-ancestors, which only a header can say.
POLICY = ("default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; "
          "img-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
          "form-action 'none'; frame-ancestors 'none'")
# The largest file served (the engine's .wasm is well under it).
MAX_FILE = 64 * 1024 * 1024


def parse(value: Any, folder: Path) -> Optional[Path]:
    """dashboard.web: a folder (relative to the job file's); JobError
    names the key."""
    from .job import JobError, _str

    path = folder / _str(value, "dashboard.web")
    if not path.is_dir():
        raise JobError(f"dashboard.web: {path}: no such folder (make web builds build-web/web)")
    return path


def answer(root: Path, raw_path: str) -> Tuple[int, bytes, Dict[str, str]]:
    """The answer to a GET of ``raw_path`` (the request's path, still
    percent-encoded, without its query), at or below /web: (status, body,
    headers). An error's body is the dashboard's JSON."""
    if raw_path == "/web":
        return 301, b"", {"Location": PREFIX, "Content-Type": "text/plain"}
    parts = raw_path[len(PREFIX):].split("/")
    if parts == [""]:
        parts = ["index.html"]
    names = []
    for part in parts:
        name = urllib.parse.unquote(part, errors="strict") if "%" in part else part
        if (not name or name in (".", "..") or name.startswith(".") or "/" in name or "\\" in name
                or "\x00" in name):
            return _refused(404, "not found")
        names.append(name)
    try:
        base = os.path.realpath(root, strict=True)
        real = os.path.realpath(os.path.join(base, *names), strict=True)
    except (OSError, ValueError):
        return _refused(404, "not found")
    if os.path.commonpath([base, real]) != base or real == base:
        return _refused(404, "not found")
    try:
        # O_NOFOLLOW and O_NONBLOCK: the real path is opened (no link left
        # to follow), and a FIFO put there meanwhile does not hold us.
        fd = os.open(real, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except OSError:
        return _refused(404, "not found")
    try:
        # A folder or a FIFO is looked at before it is read (a folder
        # cannot be opened as a file object at all).
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_size > MAX_FILE:
            os.close(fd)
            return _refused(404, "not found")
    except OSError:
        os.close(fd)
        return _refused(404, "not found")
    with os.fdopen(fd, "rb") as f:
        body = f.read(MAX_FILE + 1)
    if len(body) > MAX_FILE:
        return _refused(404, "not found")
    kind = TYPES.get(os.path.splitext(real)[1].lower(), OTHER)
    return 200, body, {"Content-Type": kind, "Content-Security-Policy": POLICY}


def _refused(status: int, reason: str) -> Tuple[int, bytes, Dict[str, str]]:
    import json

    return status, json.dumps({"ok": False, "reason": reason}).encode(), {"Content-Type": "application/json"}
