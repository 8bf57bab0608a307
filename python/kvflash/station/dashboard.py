"""The live dashboard: one page served by the station, updated through
server-sent events, with the operator's actions as POST requests.

Access:

- Bound to a loopback address the dashboard needs no token, but takes only
  requests whose Host is ``localhost`` or a loopback IP literal, with an
  optional port (a page of another site that re-binds its name, even
  ``127.attacker.example``, to 127.0.0.1 is refused).
- Bound to any other address the station does not start on plain HTTP
  (the token would cross the network in the clear) unless the job file
  says ``insecure_http = true``: it serves HTTPS with the job's
  ``tls_certificate`` and ``tls_key``, and its cookie is then ``Secure``.
- Bound to any other address the station does not start without a token
  (the job file, a token file, or the KV_STATION_TOKEN variable; there is
  no built-in one). Every request must then carry it: once as
  ``?token=...`` on the page's address, which sets a cookie (HttpOnly,
  SameSite=Strict) and redirects to the bare address, or as
  ``Authorization: Bearer ...``. Tokens are compared in constant time and
  never logged: the server writes no request log.
- The actions (start, start all, stop, run again) are POSTs that must carry
  the page's own nonce in the X-Station-CSRF header (a page of another
  origin cannot read it, nor send the header without a preflight that is
  never granted), or the token in the Authorization header (a machine's
  request: no page of another site can send that header either); and an
  Origin, when the browser sends one, that is the dashboard's own.
- The routes below /api are api.py's, described in openapi.json.

Before any of that, every request is read with a limit and a time limit
(the token check included, so that they hold for strangers too): a body
has a Content-Length of at most 64 KiB (anything else is answered 400
with the reason), the whole request must arrive within
``DashboardServer.request_seconds``, and one client address holds at most
``max_per_client`` connections (``max_connections`` in all), each with a
thread; a connection beyond them is answered 503 and closed at once.
Every error is JSON: ``{"ok": false, "reason": "..."}``.

Everything the page needs is in it: no script, style or font from
elsewhere (the Content-Security-Policy says so to the browser).
"""

from __future__ import annotations

import hmac
import io
import ipaddress
import json
import queue
import re
import secrets
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, Dict, Optional, Tuple

from . import api
from .accesstoken import AccessToken
from .job import is_loopback
from .station import Station

_COOKIE = "kv_station_token"
# An event stream sends a comment this often, so that a proxy or the
# browser does not take a quiet line for a dead one.
_KEEPALIVE = 15.0
# The largest body a request may carry: an action's JSON is a few bytes.
MAX_BODY = 65536
# A whole request (line, headers and body), and the wait for the next one
# on a kept connection, must arrive within this time: a client that sends
# slower loses its connection (and its thread).
REQUEST_SECONDS = 10.0
# An answer must be taken by the client within this time.
WRITE_SECONDS = 30.0
# Connections (each a thread) at once: per client address, and in all. A
# browser opens at most six to one server; a dashboard page holds one (its
# event stream) and makes one request at a time.
MAX_PER_CLIENT = 16
MAX_CONNECTIONS = 128


def _same(a: str, b: str) -> bool:
    return hmac.compare_digest(a.encode("utf-8"), b.encode("utf-8"))


def loopback_host(value: str) -> bool:
    """Whether a Host header names this machine through loopback only:
    ``localhost`` or a loopback IP literal (``127.0.0.1``, ``[::1]``), each
    with an optional port. Any other name may be one that its owner points
    at 127.0.0.1 for a while (``127.attacker.example``, ``127.0.0.1.nip.io``,
    ``localhost.attacker.example``): a page of that site would then reach
    the dashboard as its own origin."""
    value = value.strip()
    if value.startswith("["):
        name, sep, port = value[1:].partition("]")
        if not sep:
            return False
        version = 6
    else:
        name = value.partition(":")[0]
        port = value[len(name):]
        version = 4
    if port and not re.fullmatch(r":[0-9]{1,5}", port):
        return False
    if version == 4 and name.lower() == "localhost":
        return True
    try:
        address = ipaddress.IPv6Address(name) if version == 6 else ipaddress.IPv4Address(name)
    except ValueError:
        return False
    return address.is_loopback


class DashboardServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64
    # The bounds, per server (a test shortens the time through them).
    request_seconds = REQUEST_SECONDS
    max_per_client = MAX_PER_CLIENT
    max_connections = MAX_CONNECTIONS

    def __init__(self, station: Station, address: Tuple[str, int], token: "Optional[str | AccessToken]",
                 tls: Optional[Tuple[Path, Path]] = None, insecure_http: Optional[bool] = None) -> None:
        host = address[0]
        if tls is None:
            tls = getattr(station.job, "tls", None)
        if insecure_http is None:
            insecure_http = bool(getattr(station.job, "insecure_http", False))
        if not is_loopback(host) and not token:
            raise PermissionError(
                f"the dashboard on {host} needs an access token (dashboard.token_file or token "
                "in the job file, or KV_STATION_TOKEN); a loopback address needs none")
        if not is_loopback(host) and tls is None and not insecure_http:
            raise PermissionError(
                f"the dashboard on {host} would send its token over plain HTTP: give "
                "dashboard.tls_certificate and dashboard.tls_key in the job file (or, on a "
                "network of your own, insecure_http = true)")
        context = None
        if tls is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.minimum_version = ssl.TLSVersion.TLSv1_2
            try:
                context.load_cert_chain(str(tls[0]), str(tls[1]))
            except (ssl.SSLError, OSError) as e:
                raise PermissionError(f"dashboard.tls_certificate {tls[0]}, tls_key {tls[1]}: "
                                      f"{getattr(e, 'reason', None) or e.strerror or e}") from None
        if ":" in host:
            self.address_family = socket.AF_INET6
        self.station = station
        # A secret: compared in constant time, never shown (<secret>).
        self.token = AccessToken.of(token)
        self.loopback = is_loopback(host)
        self.tls = context is not None
        self.nonce = secrets.token_urlsafe(24)
        self.closing = threading.Event()
        self._count_lock = threading.Lock()
        self._clients: Dict[str, int] = {}
        self.connections = 0
        # The line view (every station in the line's database), when this
        # station's records go there.
        self.line = _line_view(station)
        super().__init__(address, _Handler)
        if context is not None:
            # The handshake is made by the connection's own thread, under
            # its time limit, never by the thread that accepts.
            self.socket = context.wrap_socket(self.socket, server_side=True,
                                              do_handshake_on_connect=False)

    @property
    def scheme(self) -> str:
        return "https" if self.tls else "http"

    @property
    def url(self) -> str:
        host, port = self.server_address[:2]
        host = f"[{host}]" if ":" in host else host
        return f"{self.scheme}://{host}:{port}/"

    # -- the bound on connections (in the thread that accepts) ---------------

    def process_request(self, request: Any, client_address: Any) -> None:
        client = client_address[0]
        with self._count_lock:
            full = (self.connections >= self.max_connections
                    or self._clients.get(client, 0) >= self.max_per_client)
            if not full:
                self.connections += 1
                self._clients[client] = self._clients.get(client, 0) + 1
        if full:
            self._turn_away(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self._release(client)
            raise

    def process_request_thread(self, request: Any, client_address: Any) -> None:
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._release(client_address[0])

    def _release(self, client: str) -> None:
        with self._count_lock:
            self.connections -= 1
            left = self._clients.get(client, 1) - 1
            if left:
                self._clients[client] = left
            else:
                self._clients.pop(client, None)

    def _turn_away(self, request: Any) -> None:
        """Answers 503 without a thread: the answer fits the socket's
        buffer, and a send that would block is not waited for. Under TLS
        there is no handshake to answer in: the connection is closed."""
        if not self.tls:
            body = json.dumps({"ok": False, "reason": "too many connections from this client"}).encode()
            head = (f"HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                    f"Content-Length: {len(body)}\r\nRetry-After: 1\r\nConnection: close\r\n\r\n")
            try:
                request.setblocking(False)
                request.send(head.encode() + body)
            except OSError:
                pass
        self.shutdown_request(request)

    def handle_error(self, request: Any, client_address: Any) -> None:
        # A connection that failed (a reset, a bad handshake) is the
        # client's affair: no traceback on the station's terminal.
        kind = sys.exc_info()[0]
        if kind is not None and not issubclass(kind, (OSError, ValueError)):
            print(f"kv_station: dashboard: a request failed ({kind.__name__})", file=sys.stderr)

    def close(self) -> None:
        self.closing.set()
        self.shutdown()
        self.server_close()


def _line_view(station: Station) -> Any:
    outbox = getattr(station.job, "outbox", None)
    if outbox is None or getattr(outbox, "database", None) is None:
        return None
    import datetime

    from .lineview import LineView
    from .shift import shift_start

    return LineView(outbox.database, station.job.name,
                    lambda: shift_start(datetime.datetime.now().astimezone(), station.shift.starts))


class _DeadlineReader(io.RawIOBase):
    """The connection's bytes, each read bounded by what is left of the
    request's time (a socket's own time-out bounds one read only, and a
    client sending a byte at a time would never meet it)."""

    def __init__(self, handler: "_Handler") -> None:
        self.handler = handler

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        left = self.handler.deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("the request took too long")
        self.handler.connection.settimeout(left)
        return self.handler.connection.recv_into(buffer)


class _Handler(BaseHTTPRequestHandler):
    server: DashboardServer
    protocol_version = "HTTP/1.1"
    server_version = "kv_station"
    sys_version = ""
    body_length = 0

    def log_message(self, format: str, *args: Any) -> None:
        # No request log: a query string may hold the token.
        pass

    # -- answers -------------------------------------------------------------

    def _send(self, status: int, body: bytes, content_type: str, headers: Dict[str, str] = {}) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Referrer-Policy", "no-referrer")
        self.send_header("X-Frame-Options", "DENY")
        for k, v in headers.items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, status: int, value: Any, headers: Dict[str, str] = {}) -> None:
        self._send(status, json.dumps(value).encode(), "application/json", headers)

    def _refuse(self, status: int, why: str) -> None:
        self._json(status, {"ok": False, "reason": why})

    def send_error(self, code: int, message: Optional[str] = None, explain: Optional[str] = None) -> None:
        # The base class's own refusals (a bad request line, headers too
        # long, an unknown method) in the dashboard's form: JSON.
        self.close_connection = True
        try:
            reason = message or HTTPStatus(code).phrase
        except ValueError:
            reason = "refused"
        self._json(code, {"ok": False, "reason": reason}, {"Connection": "close"})

    # -- checks --------------------------------------------------------------

    def setup(self) -> None:
        super().setup()
        self.deadline = time.monotonic() + self.server.request_seconds
        if isinstance(self.connection, ssl.SSLSocket):
            self.connection.settimeout(self.server.request_seconds)
            self.connection.do_handshake()
        self.rfile = io.BufferedReader(_DeadlineReader(self), 8192)

    def handle_one_request(self) -> None:
        self.deadline = time.monotonic() + self.server.request_seconds
        self.body_length = 0
        super().handle_one_request()

    def parse_request(self) -> bool:
        """The request line and headers, then the checks that come before
        everything else: the body's length."""
        if not super().parse_request():
            return False
        if self.headers.get("Transfer-Encoding") is not None:
            self._bad("a body needs a Content-Length (no Transfer-Encoding)")
            return False
        lengths = self.headers.get_all("Content-Length") or []
        if len(lengths) > 1:
            self._bad("Content-Length given twice")
            return False
        if lengths:
            text = lengths[0].strip()
            if not re.fullmatch(r"[0-9]+", text):
                self._bad("Content-Length is not a number of bytes")
                return False
            if len(text) > 9 or int(text) > MAX_BODY:
                self._bad(f"Content-Length over {MAX_BODY} bytes")
                return False
            self.body_length = int(text)
        return True

    def _bad(self, reason: str) -> None:
        self.close_connection = True
        self._json(HTTPStatus.BAD_REQUEST, {"ok": False, "reason": reason}, {"Connection": "close"})

    def _body(self) -> bytes:
        """The request's body, read under the request's time limit; the
        answer is then given under a time limit of its own."""
        body = self.rfile.read(self.body_length) if self.body_length else b""
        self.connection.settimeout(WRITE_SECONDS)
        return body

    def _host_ok(self) -> bool:
        if not self.server.loopback:
            return True
        return loopback_host(self.headers.get("Host") or "")

    def _authorized(self) -> bool:
        token = self.server.token
        if token is None:
            return True
        given = ""
        auth = self.headers.get("Authorization") or ""
        if auth.startswith("Bearer "):
            given = auth[7:].strip()
        else:
            for part in (self.headers.get("Cookie") or "").split(";"):
                name, _, value = part.strip().partition("=")
                if name == _COOKIE:
                    given = value
        return token.matches(given)

    def _gate(self) -> bool:
        if not self._host_ok():
            self._refuse(HTTPStatus.MISDIRECTED_REQUEST, "not a loopback host name")
            return False
        if not self._authorized():
            self._refuse(HTTPStatus.UNAUTHORIZED, "an access token is needed")
            return False
        return True

    # -- GET -----------------------------------------------------------------

    def do_GET(self) -> None:
        self._body()
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/" and url.query:
            # The token once on the address: it becomes a cookie, and the
            # address without it is loaded (it leaves the history and the
            # screen).
            given = urllib.parse.parse_qs(url.query).get("token", [""])[0]
            if self.server.token is None or not self.server.token.matches(given) or not self._host_ok():
                self._refuse(HTTPStatus.UNAUTHORIZED, "an access token is needed")
                return
            secure = "; Secure" if self.server.tls else ""
            self._send(HTTPStatus.SEE_OTHER, b"", "text/plain", {
                "Location": "/",
                "Set-Cookie": f"{_COOKIE}={given}; HttpOnly; SameSite=Strict; Path=/{secure}",
            })
            return
        if not self._gate():
            return
        if url.path == "/":
            from .page import dashboard_page

            script_nonce = secrets.token_urlsafe(16)
            body = dashboard_page(self.server.station.job.name, self.server.nonce, script_nonce,
                                  scan=self.server.station.job.units.scan, line=self.server.line is not None)
            csp = ("default-src 'none'; script-src 'nonce-%s'; style-src 'unsafe-inline'; "
                   "img-src data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                   "frame-ancestors 'none'") % script_nonce
            self._send(HTTPStatus.OK, body.encode(), "text/html; charset=utf-8",
                       {"Content-Security-Policy": csp})
        elif url.path == "/events":
            self._events()
        elif url.path == "/web" or url.path.startswith("/web/"):
            self._web(url.path)
        elif url.path == "/api/openapi.json":
            self._send(HTTPStatus.OK, api.openapi(), "application/json")
        elif url.path == "/api/session":
            # The nonce of actions, for a client that has no token (on a
            # loopback dashboard): readable by this origin only, as the page.
            self._json(HTTPStatus.OK, {"csrf": self.server.nonce})
        else:
            answer = api.get(self.server.station, self._api_parts(url.path), line=self.server.line)
            if answer is None:
                self._refuse(HTTPStatus.NOT_FOUND, "not found")
            else:
                self._json(*answer)

    def _web(self, path: str) -> None:
        """The browser page's folder, when the job names one (webfiles.py)."""
        root = getattr(self.server.station.job, "web", None)
        if root is None:
            self._refuse(HTTPStatus.NOT_FOUND, "not found")
            return
        from . import webfiles

        status, body, headers = webfiles.answer(root, path)
        kind = headers.pop("Content-Type")
        self._send(status, body, kind, headers)

    @staticmethod
    def _api_parts(path: str) -> list:
        parts = path.split("/")
        if len(parts) < 3 or parts[:2] != ["", "api"]:
            return []
        return [urllib.parse.unquote(p) for p in parts[2:]]

    def _events(self) -> None:
        station = self.server.station
        q = station.subscribe()
        self.send_response(HTTPStatus.OK)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.end_headers()
        self.close_connection = True
        try:
            # First the nonce of this station's actions: a page that was
            # loaded from an earlier station on this address reconnects to
            # this one and takes it, with the whole state after it.
            hello = json.dumps({"type": "hello", "csrf": self.server.nonce})
            self.wfile.write(b"retry: 1000\n\ndata: " + hello.encode() + b"\n\n")
            self.wfile.flush()
            while not self.server.closing.is_set():
                try:
                    message = q.get(timeout=_KEEPALIVE)
                except queue.Empty:
                    self.wfile.write(b": keep-alive\n\n")
                    self.wfile.flush()
                    continue
                if message is None:
                    break
                self.wfile.write(b"data: " + message.encode() + b"\n\n")
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, OSError):
            pass
        finally:
            station.unsubscribe(q)

    # -- POST ----------------------------------------------------------------

    def _bearer(self) -> bool:
        """A token in the Authorization header: a machine's request, which
        no page of another site can make (the header needs a preflight that
        is never granted)."""
        auth = self.headers.get("Authorization") or ""
        return (self.server.token is not None and auth.startswith("Bearer ")
                and self.server.token.matches(auth[7:].strip()))

    def do_POST(self) -> None:
        body = self._body()
        if not self._gate():
            return
        if not self._bearer() and not _same(self.headers.get("X-Station-CSRF") or "", self.server.nonce):
            self._refuse(HTTPStatus.FORBIDDEN, "the request did not come from the dashboard "
                         "(its X-Station-CSRF nonce, or a token in the Authorization header, is needed)")
            return
        origin = self.headers.get("Origin")
        if origin is not None and origin != f"{self.server.scheme}://{self.headers.get('Host')}":
            self._refuse(HTTPStatus.FORBIDDEN, "the request came from another origin")
            return
        answer = api.post(self.server.station, self._api_parts(urllib.parse.urlsplit(self.path).path), body)
        if answer is None:
            self._refuse(HTTPStatus.NOT_FOUND, "not found")
        else:
            self._json(*answer)
