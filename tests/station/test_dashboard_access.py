"""The dashboard's server against what a stranger sends: host names that
re-bind to loopback, HTTPS off loopback with a certificate made here, and
plain HTTP refused off loopback unless the job says so."""

from __future__ import annotations

import datetime
import http.client
import ipaddress
import json
import ssl
import subprocess
import threading
from pathlib import Path

import pytest

from conftest import PYTHON
from test_station import GOOD, TOKEN, write_job

from kvflash.station.dashboard import DashboardServer, loopback_host
from kvflash.station.job import JobError, load
from kvflash.station.station import Station


@pytest.mark.parametrize("host,ok", [
    ("localhost", True),
    ("LOCALHOST:8750", True),
    ("127.0.0.1", True),
    ("127.0.0.1:8750", True),
    ("127.9.8.7:1", True),
    ("[::1]", True),
    ("[::1]:8750", True),
    ("127.attacker.example", False),
    ("127.attacker.example:8750", False),
    ("127.0.0.1.nip.io", False),
    ("127.0.0.1.nip.io:8750", False),
    ("localhost.attacker.example", False),
    ("localhost.attacker.example:8750", False),
    ("attacker.example", False),
    ("10.0.0.1:8750", False),
    ("127.0.0.1:port", False),
    ("127.0.0.1:80:80", False),
    ("[::1", False),
    ("[::1]x", False),
    ("[::2]:8750", False),
    ("::1", False),
    ("", False),
])
def test_only_localhost_and_loopback_literals_are_loopback_hosts(host, ok):
    assert loopback_host(host) is ok


def _get(port, host, path="/api/state", context=None):
    if context is None:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    else:
        c = http.client.HTTPSConnection("127.0.0.1", port, timeout=30, context=context)
    c.putrequest("GET", path, skip_host=True)
    c.putheader("Host", host)
    c.endheaders()
    r = c.getresponse()
    body = r.read()
    c.close()
    return r, body


@pytest.fixture
def serve(tmp_path):
    made = []

    def make(text=GOOD, host="127.0.0.1", token=None, **args):
        station = Station(load(write_job(tmp_path, text)))
        server = DashboardServer(station, (host, 0), token, **args)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        made.append((station, server))
        return server

    yield make
    for station, server in made:
        station.close()
        server.close()


@pytest.mark.parametrize("host,status", [
    ("127.attacker.example:{port}", 421),
    ("127.0.0.1.nip.io:{port}", 421),
    ("localhost.attacker.example:{port}", 421),
    ("localhost:{port}", 200),
    ("127.0.0.1:{port}", 200),
])
def test_a_loopback_dashboard_refuses_rebound_names(serve, host, status):
    server = serve()
    port = server.server_address[1]
    r, _ = _get(port, host.format(port=port))
    assert r.status == status


def test_an_ipv6_loopback_dashboard_takes_its_literal(serve):
    server = serve(host="::1")
    port = server.server_address[1]
    c = http.client.HTTPConnection("::1", port, timeout=30)
    c.request("GET", "/api/state", headers={"Host": f"[::1]:{port}"})
    assert c.getresponse().status == 200
    c.close()


def test_off_loopback_plain_http_is_refused_unless_the_job_says_so(tmp_path, monkeypatch):
    monkeypatch.setenv("KV_STATION_TOKEN", TOKEN)
    job = load(write_job(tmp_path, GOOD))
    with pytest.raises(PermissionError, match="plain HTTP"):
        DashboardServer(Station(job), ("0.0.0.0", 0), job.token)
    job = load(write_job(tmp_path, GOOD + "[dashboard]\ninsecure_http = true\n"))
    assert job.insecure_http
    server = DashboardServer(Station(job), ("0.0.0.0", 0), job.token)
    assert server.url.startswith("http://")
    server.server_close()
    # The command line says why, and starts on loopback as before.
    r = subprocess.run([PYTHON, "-m", "kvflash.station", str(write_job(tmp_path, GOOD)),
                        "--listen", "0.0.0.0:0"], capture_output=True, timeout=60,
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 1 and b"over plain HTTP" in r.stderr


def _certificate(folder: Path):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "station.test")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([
                x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), True)
            .sign(key, hashes.SHA256()))
    (folder / "dash.crt").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    (folder / "dash.key").write_bytes(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    return folder / "dash.crt"


def test_off_loopback_the_dashboard_speaks_https_and_its_cookie_is_secure(serve, tmp_path):
    cert = _certificate(tmp_path)
    server = serve(GOOD + '[dashboard]\ntls_certificate = "dash.crt"\ntls_key = "dash.key"\n',
                   host="0.0.0.0", token=TOKEN)
    port = server.server_address[1]
    assert server.url == f"https://0.0.0.0:{port}/"
    context = ssl.create_default_context(cafile=str(cert))
    r, _ = _get(port, f"127.0.0.1:{port}", "/?token=" + TOKEN, context)
    assert r.status == 303
    cookie = r.getheader("Set-Cookie")
    assert "; Secure" in cookie and "HttpOnly" in cookie
    r, body = _get(port, f"127.0.0.1:{port}", "/", context)
    assert r.status == 401
    c = http.client.HTTPSConnection("127.0.0.1", port, timeout=30, context=context)
    c.request("GET", "/api/state", headers={"Cookie": cookie.split(";")[0]})
    r = c.getresponse()
    assert r.status == 200 and json.loads(r.read())["slots"][0]["name"] == "S1"
    c.close()
    # Plain HTTP to the HTTPS port gets no page.
    plain = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    with pytest.raises((http.client.HTTPException, ConnectionError, OSError)):
        plain.request("GET", "/?token=" + TOKEN)
        plain.getresponse().read()
    plain.close()


@pytest.mark.parametrize("extra,why", [
    ('tls_certificate = "dash.crt"\n', "give both"),
    ('tls_key = "dash.key"\n', "give both"),
    ('tls_certificate = "none.crt"\ntls_key = "dash.key"\n', "no such file"),
    ('insecure_http = "yes"\n', "true or false"),
    ('insecure_http = true\ntls_certificate = "dash.crt"\ntls_key = "dash.key"\n', "not with"),
])
def test_the_dashboards_tls_keys_are_checked(tmp_path, extra, why):
    _certificate(tmp_path)
    with pytest.raises(JobError, match=why):
        load(write_job(tmp_path, GOOD + "[dashboard]\n" + extra))


def test_a_key_that_does_not_fit_is_refused_at_start(tmp_path, monkeypatch):
    _certificate(tmp_path)
    (tmp_path / "other.key").write_text("not a key\n")
    monkeypatch.setenv("KV_STATION_TOKEN", TOKEN)
    job = load(write_job(tmp_path, GOOD + '[dashboard]\ntls_certificate = "dash.crt"\ntls_key = "other.key"\n'))
    with pytest.raises(PermissionError, match="tls_key"):
        DashboardServer(Station(job), ("0.0.0.0", 0), job.token)


# ---------------------------------------------------------------------------
# Limits that come before the token


def _raw(port, data: bytes, timeout=30.0):
    """Sends data and reads until the server closes: (status, headers, body)."""
    import socket

    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    head, _, body = got.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    return int(lines[0].split()[1]), lines[1:], body


@pytest.mark.parametrize("length", ["-1", "-0", "99999999999999999999", "65537", "abc", "1e3", "0x10", "", " "],
                         ids=["negative", "minus zero", "huge", "over the limit", "letters", "exponent",
                              "hex", "empty", "blank"])
def test_a_bad_content_length_gets_400_before_the_token_without_a_traceback(serve, capfd, length):
    server = serve(host="0.0.0.0", token=TOKEN, insecure_http=True)
    port = server.server_address[1]
    status, headers, body = _raw(port, (f"POST /api/start-all HTTP/1.1\r\nHost: x\r\n"
                                        f"Content-Length: {length}\r\n\r\n").encode())
    assert status == 400
    assert "Content-Type: application/json" in headers
    assert "Content-Length" in json.loads(body)["reason"]
    assert "Traceback" not in capfd.readouterr().err


@pytest.mark.parametrize("head,reason", [
    ("Content-Length: 1\r\nContent-Length: 1\r\n", "twice"),
    ("Transfer-Encoding: chunked\r\n", "Transfer-Encoding"),
], ids=["two lengths", "chunked"])
def test_a_body_without_one_length_gets_400(serve, head, reason):
    server = serve(host="0.0.0.0", token=TOKEN, insecure_http=True)
    status, _, body = _raw(server.server_address[1],
                           f"POST /api/start-all HTTP/1.1\r\nHost: x\r\n{head}\r\n0\r\n\r\n".encode())
    assert status == 400 and reason in json.loads(body)["reason"]


@pytest.mark.parametrize("length,body", [(None, b""), ("0", b""), ("2", b"{}"), ("65536", b" " * 65536)],
                         ids=["none", "zero", "small", "the limit"])
def test_a_good_content_length_goes_on_to_the_token(serve, length, body):
    server = serve(host="0.0.0.0", token=TOKEN, insecure_http=True)
    head = "" if length is None else f"Content-Length: {length}\r\n"
    status, _, answer = _raw(server.server_address[1],
                             f"POST /api/start-all HTTP/1.1\r\nHost: x\r\nConnection: close\r\n{head}\r\n".encode()
                             + body)
    assert status == 401 and json.loads(answer)["reason"] == "an access token is needed"


def test_the_base_servers_own_refusals_are_json(serve):
    server = serve()
    status, _, body = _raw(server.server_address[1], b"BREW / HTTP/1.1\r\nHost: localhost\r\n\r\n")
    assert status == 501 and json.loads(body)["ok"] is False
    status, _, body = _raw(server.server_address[1], b"GET / HTTP/1.1\r\nX: " + b"a" * 70000 + b"\r\n\r\n")
    assert status in (400, 431) and json.loads(body)["reason"]


def test_a_slow_client_loses_its_connection(serve):
    import socket

    server = serve()
    server.request_seconds = 0.5
    port = server.server_address[1]
    # Half a request: closed once its time is over.
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"GET /api/state HTTP/1.1\r\nHost: localhost\r\n")
        assert s.recv(100) == b""
    # A byte at a time, each well within a socket's time-out: closed all
    # the same, as the whole request has a time limit.
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"GET /api/state HTTP/1.1\r\nHost: localhost\r\nX-Slow: ")
        closed = False
        for _ in range(3000):
            try:
                s.sendall(b"a")
            except OSError:
                closed = True
                break
            import select

            if select.select([s], [], [], 0.05)[0]:
                closed = s.recv(100) == b""
                break
        assert closed
    assert server.request_seconds == 0.5 and DashboardServer.request_seconds == 10.0


def test_300_half_sent_requests_hold_a_bounded_number_of_threads(serve):
    import socket

    server = serve()
    server.request_seconds = 5.0
    port = server.server_address[1]
    before = threading.active_count()
    clients = []
    try:
        for _ in range(300):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s.sendall(b"POST /api/start-all HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n{")
            s.setblocking(False)
            clients.append(s)
        answered = {}

        def turned_away():
            for i, s in enumerate(clients):
                if i in answered:
                    continue
                try:
                    data = s.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                answered[i] = data
            return len(answered) >= 300 - DashboardServer.max_per_client

        from conftest import wait_until

        wait_until(turned_away, 60, "the connections beyond the bound to be turned away")
        held = threading.active_count() - before
        assert held <= DashboardServer.max_per_client + 1, held
        assert server.connections <= DashboardServer.max_per_client
        refused = [d for d in answered.values() if d]
        assert refused and all(d.startswith(b"HTTP/1.1 503 ") for d in refused)
        assert json.loads(refused[0].partition(b"\r\n\r\n")[2])["reason"] == "too many connections from this client"
        # The held ones end with their time limit; then the client is served.
        wait_until(lambda: turned_away() and len(answered) == 300 and server.connections == 0, 60,
                   "every half-sent request to be closed")
    finally:
        for s in clients:
            s.close()
    r, body = _get(port, f"127.0.0.1:{port}")
    assert r.status == 200
