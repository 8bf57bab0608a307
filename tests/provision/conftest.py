"""Fixtures of the provisioning tests: emulated modules (kv_modsim with its
flash in files), a CA made with the openssl commands of docs/PROVISIONING.md,
a CA whose key lives in a SoftHSM token of the test's own, and kv_station
runs of a job.

tests/provision/run_pytest.sh (from CTest) sets KV_MODSIM, KV_FLASHPROGRAM
and KVFLASH_LIBRARY and puts python/ on PYTHONPATH.
"""

from __future__ import annotations

import datetime
import os
import re
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, Iterator, List, Optional

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))
DOC = ROOT / "docs" / "PROVISIONING.md"
PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so"
AF1 = 0x08000000


def wait_until(condition: Callable[[], object], timeout: float = 30.0, what: str = "") -> object:
    """Checks condition until it is true; the bound only stops a hang."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            pytest.fail(f"timed out waiting for {what or condition}")
        time.sleep(0.02)


def doc_block(language: str, marker: str) -> str:
    """The fenced block of docs/PROVISIONING.md in ``language`` whose text
    holds ``marker``: the tests run what the document shows."""
    for m in re.finditer(r"```" + language + r"\n(.*?)```", DOC.read_text(), re.S):
        if marker in m.group(1):
            return m.group(1)
    raise AssertionError(f"docs/PROVISIONING.md has no ```{language} block with {marker!r}")


def doc_commands(marker: str) -> List[str]:
    """The commands of the ```sh block holding marker, one a line."""
    return [line for line in doc_block("sh", marker).splitlines() if line and not line.startswith("#")]


class Emulator:
    def __init__(self, folder: Path, args: List[str]) -> None:
        binary = os.environ.get("KV_MODSIM")
        if not binary or not os.access(binary, os.X_OK):
            pytest.fail("KV_MODSIM does not name a built kv_modsim (run through CTest)")
        self.flash = folder / "flash"
        ready = folder / "ready"
        self.process = subprocess.Popen([binary, "--flash-dir", str(self.flash), "--ready-file", str(ready),
                                         "--port", "0", *args],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        wait_until(lambda: ready.exists() or self.process.poll() is not None, 20, "kv_modsim")
        if not ready.exists():
            pytest.fail(f"kv_modsim {' '.join(args)} did not start")
        self.port = int(ready.read_text().strip().rsplit(":", 1)[1])
        self.slot = f'server = "127.0.0.1:{self.port}"'

    def read(self, address: int, size: int) -> bytes:
        path = self.flash / "af1.bin"
        data = path.read_bytes() if path.exists() else b""
        data += b"\xff" * (0x20800 - len(data))
        return data[address - AF1:address - AF1 + size]

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


@pytest.fixture
def emulator(tmp_path: Path) -> Iterator[Callable[..., Emulator]]:
    started: List[Emulator] = []

    def start(*args: str) -> Emulator:
        folder = tmp_path / f"modsim{len(started)}"
        folder.mkdir()
        e = Emulator(folder, list(args))
        started.append(e)
        return e

    yield start
    for e in started:
        e.stop()


def run(command: List[str], cwd: Path, env: Optional[dict] = None, check: bool = True) -> subprocess.CompletedProcess:
    r = subprocess.run(command, cwd=cwd, env=env, capture_output=True, timeout=120)
    if check and r.returncode != 0:
        pytest.fail(f"{' '.join(command)}: status {r.returncode}\n{r.stdout.decode()}\n{r.stderr.decode()}")
    return r


@pytest.fixture
def file_ca(tmp_path: Path) -> dict:
    """A CA made by the document's openssl commands: ca.key (mode 600) and
    ca.pem in tmp_path."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    for command in doc_commands("openssl ecparam"):
        run(["sh", "-c", command], tmp_path, env)
    return {"ca_cert": "ca.pem", "ca_key": "ca.key", "module": None}


@pytest.fixture
def softhsm_ca(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> dict:
    """A SoftHSM token of the test's own (SOFTHSM2_CONF in tmp_path) with an
    EC P-256 key, made by the document's commands (softhsm2-util,
    pkcs11-tool of opensc), and the CA certificate that the token's key
    signs itself through PyKCS11 (the station's own signing path)."""
    import PyKCS11
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    from kvflash.station.ca import CA, _Pkcs11Key

    tokens = tmp_path / "tokens"
    tokens.mkdir()
    conf = tmp_path / "softhsm2.conf"
    conf.write_text(f"directories.tokendir = {tokens}\nobjectstore.backend = file\nlog.level = ERROR\n")
    monkeypatch.setenv("SOFTHSM2_CONF", str(conf))
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    # The document's commands: the token, its key (pkcs11-tool), the PIN file.
    for command in doc_commands("softhsm2-util"):
        run(["sh", "-c", command], tmp_path, env)
    assert oct((tmp_path / "pin").stat().st_mode & 0o777) == "0o600"
    lib = PyKCS11.PyKCS11Lib()
    lib.load(SOFTHSM)
    slot = next(s for s in lib.getSlotList(tokenPresent=True) if lib.getTokenInfo(s).label.strip() == "line1")
    session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
    (public,) = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_LABEL, "ca")])
    point = bytes(session.getAttributeValue(public, [PyKCS11.CKA_EC_POINT])[0])
    session.closeSession()
    # CKA_EC_POINT is the point in a DER OCTET STRING.
    ca_public = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point[2:])
    uri = "pkcs11:token=line1;object=ca?pin-source=file:pin"
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Line 1 device CA (SoftHSM)")])
    now = datetime.datetime.utcnow()
    builder = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(ca_public)
               .serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(minutes=5))
               .not_valid_after(now + datetime.timedelta(days=3650))
               .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
               .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False,
                                            key_encipherment=False, data_encipherment=False, key_agreement=False,
                                            key_cert_sign=True, crl_sign=True, encipher_only=False,
                                            decipher_only=False), critical=True)
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_public), critical=False))
    signer = CA(None, token=_Pkcs11Key(uri, SOFTHSM, tmp_path))  # type: ignore[arg-type]
    cert = signer.sign_certificate(builder)
    cert.public_key().verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(hashes.SHA256()))
    (tmp_path / "ca.pem").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    return {"ca_cert": "ca.pem", "ca_key": uri, "module": SOFTHSM}


JOB = """\
name = "Provisioning test"
log = "line.jsonl"

[[slot]]
name = "S1"
{slot}
timeout_ms = 20000

[plan]
erase = {{ AF1 = "all" }}
verify = "written"

{data}

[units]
csv = "units.csv"

[pool]
database = "pool.sqlite"
[pool.range.mac]
kind = "mac"
first = "02:4B:56:00:00:01"
last = "02:4B:56:00:FF:FF"
[pool.range.serial]
first = 1
last = 999999
"""


def write_job(folder: Path, emulator: Emulator, data: str, units: str = "unit,cal\nSN-0001,-2\n") -> Path:
    (folder / "units.csv").write_text(units)
    job = folder / "line.toml"
    job.write_text(JOB.format(slot=emulator.slot, data=data))
    return job


def run_station(job: Path, env: Optional[dict] = None) -> subprocess.CompletedProcess:
    """kv_station JOB --once --no-dashboard: every slot once."""
    return subprocess.run([PYTHON, "-m", "kvflash.station", str(job), "--once", "--no-dashboard"],
                          cwd=job.parent, env=env, capture_output=True, timeout=180)


def records(log: Path) -> List[dict]:
    import json

    return [json.loads(line) for line in log.read_text().splitlines() if line.strip()]
