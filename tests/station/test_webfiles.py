"""The browser page served by the station (``[dashboard] web``): the
folder's files with their content types, nothing outside it (``..``,
encoded ``%2e%2e`` and ``%2f``, links that leave it), no listing, the
dashboard's host and token rules; and the real page of ``make web`` in
headless Chromium, whose engine loads under its own content security
policy when the station serves it."""

from __future__ import annotations

import http.client
import os
import shutil
import subprocess
import threading
from pathlib import Path

import pytest

from conftest import ROOT, artifacts, wait_until

from kvflash.station.dashboard import DashboardServer
from kvflash.station.job import JobError, load
from kvflash.station.station import Station

TOKEN = "web-folder-token-0123456789abcdef"


def _job(folder: Path, web: str = "") -> Path:
    (folder / "units.csv").write_text("unit\nSN-1\n")
    path = folder / "job.toml"
    path.write_text(f"""
name = "Bench"
log = "run.jsonl"
[[slot]]
server = "127.0.0.1:1"
[plan]
erase = {{ AF1 = "all" }}
[units]
csv = "units.csv"
[dashboard]
{f'web = "{web}"' if web else ""}
""")
    return path


@pytest.fixture
def folder(tmp_path):
    """A job folder with a small web folder beside it, and what lies
    around it."""
    web = tmp_path / "site" / "web"
    (web / "sub").mkdir(parents=True)
    (web / "index.html").write_text("<!doctype html><title>bench</title>")
    (web / "page.mjs").write_text("export const x = 1;\n")
    (web / "engine.wasm").write_bytes(b"\0asm\1\0\0\0")
    (web / "sub" / "inner.txt").write_text("inner\n")
    (web / ".hidden").write_text("hidden\n")
    (tmp_path / "site" / "outside.txt").write_text("OUTSIDE\n")
    (web / "leak").symlink_to(tmp_path / "site" / "outside.txt")
    (web / "leakdir").symlink_to(tmp_path / "site")
    (web / "inlink").symlink_to("index.html")
    os.mkfifo(web / "fifo")
    return tmp_path


@pytest.fixture
def serve(folder):
    made = []

    def start(token=None, web="site/web"):
        station = Station(load(_job(folder, web)))
        server = DashboardServer(station, ("127.0.0.1", 0), token)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        made.append((station, server))
        return server.server_address[1]

    yield start
    for station, server in made:
        server.close()
        station.close()


def _get(port: int, path: str, headers=None, host=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.putrequest("GET", path, skip_host=True, skip_accept_encoding=True)
    c.putheader("Host", host or f"127.0.0.1:{port}")
    for k, v in (headers or {}).items():
        c.putheader(k, v)
    c.endheaders()
    r = c.getresponse()
    body = r.read()
    c.close()
    return r, body


CASES = [
    ("/web/", 200, "text/html; charset=utf-8", b"<title>bench"),
    ("/web/index.html", 200, "text/html; charset=utf-8", b"<title>bench"),
    ("/web/%69ndex.html", 200, "text/html; charset=utf-8", b"<title>bench"),
    ("/web/page.mjs", 200, "text/javascript; charset=utf-8", b"export const x"),
    ("/web/page.mjs?v=2", 200, "text/javascript; charset=utf-8", b"export const x"),
    ("/web/engine.wasm", 200, "application/wasm", b"\0asm"),
    ("/web/sub/inner.txt", 200, "text/plain; charset=utf-8", b"inner"),
    ("/web/inlink", 200, "text/html; charset=utf-8", b"<title>bench"),
    ("/web", 301, None, b""),
    ("/web/../outside.txt", 404, None, None),
    ("/web/sub/../../outside.txt", 404, None, None),
    ("/web/%2e%2e/outside.txt", 404, None, None),
    ("/web/%2E%2E/outside.txt", 404, None, None),
    ("/web/..%2foutside.txt", 404, None, None),
    ("/web/sub%2f..%2f..%2foutside.txt", 404, None, None),
    ("/web/%2e%2e%5coutside.txt", 404, None, None),
    ("/web/./index.html", 404, None, None),
    ("/web//index.html", 404, None, None),
    ("/web/leak", 404, None, None),
    ("/web/leakdir/outside.txt", 404, None, None),
    ("/web/sub/", 404, None, None),
    ("/web/sub", 404, None, None),
    ("/web/.hidden", 404, None, None),
    ("/web/fifo", 404, None, None),
    ("/web/none.html", 404, None, None),
    ("/web/index.html%00.txt", 404, None, None),
    ("/web/%zz", 404, None, None),
]


@pytest.mark.parametrize("path,status,kind,starts", CASES, ids=[c[0] for c in CASES])
def test_the_folder_and_nothing_else_is_served(serve, path, status, kind, starts):
    port = serve()
    r, body = _get(port, path)
    assert r.status == status, (path, body[:200])
    assert b"OUTSIDE" not in body and b"hidden" not in body
    if status == 200:
        assert r.getheader("Content-Type") == kind
        assert starts in body
        assert "script-src 'self' 'wasm-unsafe-eval'" in r.getheader("Content-Security-Policy")
        assert r.getheader("X-Content-Type-Options") == "nosniff"
    elif status == 301:
        assert r.getheader("Location") == "/web/"
    else:
        assert r.getheader("Content-Type") == "application/json" and b'"ok": false' in body


def test_the_folder_is_behind_the_dashboards_rules_and_off_by_default(serve, folder):
    port = serve(TOKEN)
    assert _get(port, "/web/")[0].status == 401
    assert _get(port, "/web/page.mjs", {"Authorization": "Bearer " + TOKEN[:-1] + "x"})[0].status == 401
    assert _get(port, "/web/page.mjs", {"Authorization": "Bearer " + TOKEN})[0].status == 200
    assert _get(port, "/web/page.mjs", {"Cookie": "kv_station_token=" + TOKEN})[0].status == 200
    assert _get(port, "/web/", {"Authorization": "Bearer " + TOKEN}, host="127.attacker.example")[0].status == 421
    port = serve(web="")
    r, body = _get(port, "/web/")
    assert r.status == 404 and b"not found" in body
    assert _get(port, "/web/index.html")[0].status == 404


def test_a_web_folder_that_is_not_there_is_refused_by_key(folder):
    with pytest.raises(JobError, match="dashboard.web: .*no-such: no such folder"):
        load(_job(folder, "no-such"))
    with pytest.raises(JobError, match="dashboard.web: .*index.html: no such folder"):
        load(_job(folder, "site/web/index.html"))


def _web_build() -> Path:
    """make web's folder: the build's (KV_WEB_DIR), else built here when
    Emscripten is there; without it the test is skipped, except under CI."""
    web = Path(os.environ.get("KV_WEB_DIR") or ROOT / "build-web" / "web")
    if (web / "kvflash_web.wasm").exists():
        return web
    if shutil.which("emcc"):
        build = artifacts() / "build-web"
        r = subprocess.run(["make", "-C", str(ROOT), "web", f"WEB_BUILD={build}"], capture_output=True,
                           text=True, timeout=1800, stdin=subprocess.DEVNULL)
        assert r.returncode == 0, r.stdout + r.stderr
        return build / "web"
    if os.environ.get("CI") == "true":
        pytest.fail("no web build (make web) and no emcc to make one")
    pytest.skip("no web build (make web) and no emcc (apt-get install emscripten)")


def test_the_engine_loads_from_the_station_under_the_pages_policy(tmp_path, browser):
    web = _web_build()
    station = Station(load(_job(tmp_path, str(web))))
    server = DashboardServer(station, ("127.0.0.1", 0), None)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        port = server.server_address[1]
        for name, kind in (("page.mjs", "text/javascript; charset=utf-8"),
                           ("kvflash_web.mjs", "text/javascript; charset=utf-8"),
                           ("kvflash_web.wasm", "application/wasm"), ("page.css", "text/css; charset=utf-8")):
            r, _ = _get(port, "/web/" + name)
            assert (r.status, r.getheader("Content-Type")) == (200, kind), name
        browser.get(f"http://127.0.0.1:{port}/web/")

        def text(element_id: str) -> str:
            found = browser.find_elements("id", element_id)
            return found[0].text if found else ""

        # The page's script has run: the reason beside Start is set.
        wait_until(lambda: text("why-not"), 30, "the page's script to run")
        loaded = browser.execute_async_script("""
            const done = arguments[arguments.length - 1];
            import("/web/kvflash-web.mjs").then((m) => m.loadEngine())
              .then((e) => done(typeof e._malloc === "function" ? "loaded" : "no engine"),
                    (e) => done("failed: " + (e && e.message || e)));""")
        assert loaded == "loaded"
        assert "The engine did not load" not in text("result")
        browser.save_screenshot(str(artifacts() / "station-web-page.png"))
    finally:
        server.close()
        station.close()
