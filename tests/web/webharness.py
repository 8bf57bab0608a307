"""What the browser tests stand on: the web folder served on loopback, a
WebSocket bridge from the page's stand-in serial port to kv_modsim's
pseudo-terminal, a recording relay that gives kv_flashprogram the same
line, and the script that stands in for navigator.serial.

Only the standard library: a WebSocket server of one connection at a time
is a handshake and a frame format (RFC 6455), not worth a dependency.
"""

from __future__ import annotations

import base64
import functools
import hashlib
import http.server
import os
import pty
import select
import socket
import struct
import threading
import tty
from pathlib import Path
from typing import List, Optional

_WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class StaticServer:
    """The web folder over HTTP on 127.0.0.1 (a free port), with the types
    a module script and WebAssembly need."""

    def __init__(self, folder: Path) -> None:
        handler = functools.partial(_StaticHandler, directory=str(folder))
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self) -> None:
        self.httpd.shutdown()
        self.httpd.server_close()


class _StaticHandler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {
        **http.server.SimpleHTTPRequestHandler.extensions_map,
        ".mjs": "text/javascript",
        ".js": "text/javascript",
        ".wasm": "application/wasm",
        ".css": "text/css",
        ".html": "text/html",
    }

    def log_message(self, format: str, *args: object) -> None:  # noqa: A002
        pass


def _open_raw(path: str) -> int:
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    return fd


class _Pump:
    """Moves bytes between the module's line (a descriptor) and a peer,
    keeping what went to the module."""

    def __init__(self) -> None:
        self.sent = bytearray()
        self.lock = threading.Lock()

    def to_module(self, fd: int, data: bytes) -> None:
        with self.lock:
            self.sent += data
        view = memoryview(data)
        while view:
            n = os.write(fd, view)
            view = view[n:]


class WebSocketBridge:
    """A WebSocket server on 127.0.0.1 whose every connection is a session
    on the emulator's pseudo-terminal: binary messages from the page go to
    the module, the module's bytes come back as binary messages. The
    terminal is opened when the page opens the port and closed when it
    closes it, so that `opens` and `closes` tell whether the page let the
    port go. `sent` holds every byte the page sent to the module."""

    def __init__(self, tty_path: str) -> None:
        self.tty_path = tty_path
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.url = f"ws://127.0.0.1:{self.listener.getsockname()[1]}/"
        self.pump = _Pump()
        self.opens = 0
        self.closes = 0
        self.closed = threading.Event()
        self._stop = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @property
    def sent(self) -> bytes:
        with self.pump.lock:
            return bytes(self.pump.sent)

    def close(self) -> None:
        self._stop = True
        self.listener.close()

    def _serve(self) -> None:
        while not self._stop:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._session, args=(conn,), daemon=True).start()

    def _session(self, conn: socket.socket) -> None:
        try:
            if not self._handshake(conn):
                conn.close()
                return
            fd = _open_raw(self.tty_path)
        except OSError:
            conn.close()
            return
        self.opens += 1
        self.closed.clear()
        done = threading.Event()

        def module_to_page() -> None:
            while not done.is_set():
                ready, _, _ = select.select([fd], [], [], 0.05)
                if not ready:
                    continue
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    break
                if not data:
                    break
                try:
                    conn.sendall(_frame(0x2, data))
                except OSError:
                    break

        reader = threading.Thread(target=module_to_page, daemon=True)
        reader.start()
        try:
            while True:
                opcode, payload = _read_frame(conn)
                if opcode is None or opcode == 0x8:
                    break
                if opcode in (0x1, 0x2, 0x0):
                    self.pump.to_module(fd, payload)
                elif opcode == 0x9:
                    conn.sendall(_frame(0xA, payload))
        except OSError:
            pass
        finally:
            done.set()
            reader.join()
            os.close(fd)
            try:
                conn.sendall(_frame(0x8, b""))
            except OSError:
                pass
            conn.close()
            self.closes += 1
            self.closed.set()

    @staticmethod
    def _handshake(conn: socket.socket) -> bool:
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                return False
            request += chunk
            if len(request) > 16384:
                return False
        key = None
        for line in request.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"sec-websocket-key":
                key = value.strip()
        if key is None:
            return False
        accept = base64.b64encode(hashlib.sha1(key + _WS_GUID).digest())
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        return True


def _recv_exact(conn: socket.socket, n: int) -> Optional[bytes]:
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def _read_frame(conn: socket.socket):
    head = _recv_exact(conn, 2)
    if head is None:
        return None, b""
    opcode = head[0] & 0x0F
    masked = head[1] & 0x80
    length = head[1] & 0x7F
    if length == 126:
        ext = _recv_exact(conn, 2)
        if ext is None:
            return None, b""
        length = struct.unpack(">H", ext)[0]
    elif length == 127:
        ext = _recv_exact(conn, 8)
        if ext is None:
            return None, b""
        length = struct.unpack(">Q", ext)[0]
    mask = _recv_exact(conn, 4) if masked else b"\0\0\0\0"
    payload = _recv_exact(conn, length) if length else b""
    if mask is None or payload is None:
        return None, b""
    if masked and length:
        # One XOR of two big integers: a frame of 2 KiB costs microseconds,
        # not the milliseconds of a loop per byte, which the bridge's
        # timing would show.
        key = (mask * (length // 4 + 1))[:length]
        payload = (int.from_bytes(payload, "big") ^ int.from_bytes(key, "big")).to_bytes(length, "big")
    return opcode, payload


def _frame(opcode: int, payload: bytes) -> bytes:
    n = len(payload)
    if n < 126:
        head = struct.pack(">BB", 0x80 | opcode, n)
    elif n < 65536:
        head = struct.pack(">BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack(">BBQ", 0x80 | opcode, 127, n)
    return head + payload


class RecordingRelay:
    """A pseudo-terminal for kv_flashprogram whose bytes are carried to the
    emulator's and back, keeping what the program sent: the same view of
    the line that the bridge has of the page."""

    def __init__(self, tty_path: str, folder: Path) -> None:
        self.master, slave = pty.openpty()
        tty.setraw(self.master)
        tty.setraw(slave)
        self.path = str(folder / "relay-tty")
        os.symlink(os.ttyname(slave), self.path)
        self._slave = slave
        self.module = _open_raw(tty_path)
        self.pump = _Pump()
        self._done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    @property
    def sent(self) -> bytes:
        with self.pump.lock:
            return bytes(self.pump.sent)

    def _run(self) -> None:
        while not self._done.is_set():
            ready, _, _ = select.select([self.master, self.module], [], [], 0.05)
            for fd in ready:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    data = b""
                if not data:
                    continue
                if fd == self.master:
                    self.pump.to_module(self.module, data)
                else:
                    os.write(self.master, data)

    def close(self) -> None:
        self._done.set()
        self.thread.join()
        for fd in (self.master, self._slave, self.module):
            os.close(fd)


def fake_serial_script(bridge_url: str) -> str:
    """navigator.serial for the page: one port whose streams are a
    WebSocket to the bridge. It keeps the rules of a real port that the
    page must honour: open once, close only with the streams unlocked."""
    return """
(() => {
  const url = %s;
  window.__kvSerial = { opens: 0, closes: 0, baud: null, state: "closed" };
  class BridgedPort {
    constructor() { this.ws = null; this.readable = null; this.writable = null; }
    getInfo() { return { usbVendorId: 0x0403, usbProductId: 0x6001 }; }
    async open(options) {
      if (this.ws) throw new DOMException("The port is already open.", "InvalidStateError");
      window.__kvSerial.baud = options.baudRate;
      const ws = new WebSocket(url);
      ws.binaryType = "arraybuffer";
      await new Promise((resolve, reject) => {
        ws.onopen = resolve;
        ws.onerror = () => reject(new DOMException("Failed to open serial port.", "NetworkError"));
      });
      this.ws = ws;
      window.__kvSerial.opens++;
      window.__kvSerial.state = "open";
      this.readable = new ReadableStream({
        start(controller) {
          ws.onmessage = (e) => controller.enqueue(new Uint8Array(e.data));
          ws.onclose = () => { try { controller.close(); } catch (e) {} };
        },
      });
      this.writable = new WritableStream({
        write(chunk) {
          if (ws.readyState !== WebSocket.OPEN) throw new DOMException("The device has been lost.", "NetworkError");
          ws.send(chunk);
        },
      });
    }
    async setSignals(signals) { if (!this.ws) throw new DOMException("The port is closed.", "InvalidStateError"); }
    async close() {
      if (!this.ws) throw new DOMException("The port is already closed.", "InvalidStateError");
      if (this.readable.locked || this.writable.locked)
        throw new TypeError("Cannot close a port whose streams are locked.");
      this.ws.close();
      this.ws = null;
      window.__kvSerial.closes++;
      window.__kvSerial.state = "closed";
    }
  }
  const port = new BridgedPort();
  Object.defineProperty(Navigator.prototype, "serial", {
    configurable: true,
    get() { return { requestPort: async () => port, getPorts: async () => [port] }; },
  });
})();
""" % repr(bridge_url)


NO_SERIAL_SCRIPT = """
(() => { try { delete Navigator.prototype.serial; } catch (e) {} })();
"""
