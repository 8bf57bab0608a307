"""A key and a certificate for every unit, through kv_station against
kv_modsim: read back from the emulator's flash they form a pair that the
CA verifies (a key-file CA made by the document's openssl commands, and a
CA in a SoftHSM token); the key is in no output of the run; a unit whose
key block reads back wrong fails without a byte of it and gets a new key
on its rerun, the first certificate listed as revoked in the export's CRL."""

from __future__ import annotations

import base64
import hashlib
import json
import os
import pickle
import subprocess
import sys
from pathlib import Path
from typing import Iterable, List

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519

from conftest import PYTHON, doc_block, records, run, run_station, wait_until, write_job

KEY_AT, CERT_AT = 0x0801D000, 0x0801E000


def provision_data(ca: dict, key: str = "") -> str:
    module = f'pkcs11_module = "{ca["module"]}"\n' if ca["module"] else ""
    return ('[[data]]\nlayout = "factory.toml"\n\n'
            f'[[data]]\naddress = {KEY_AT:#x}\nkind = "key"\n{key}\n'
            f'[[data]]\naddress = {CERT_AT:#x}\nkind = "certificate"\nca_cert = "{ca["ca_cert"]}"\n'
            f'ca_key = "{ca["ca_key"]}"\n{module}pool = "mac"\ndays = 365\n')


def der_at(flash: bytes, offset: int) -> bytes:
    n = flash[offset + 1]
    head, size = (2, n) if n < 0x80 else (2 + (n & 0x7F), int.from_bytes(flash[offset + 2:offset + 2 + (n & 0x7F)], "big"))
    return flash[offset:offset + head + size]


def forms(secret: bytes) -> List[bytes]:
    """The secret as an output might hold it: raw, in hex either case, and
    in base64 at each of the three alignments."""
    out = [secret, secret.hex().encode(), secret.hex().upper().encode(),
           secret.hex(":").encode(), secret.hex(":").upper().encode()]
    for skip in range(3):
        part = secret[skip:]
        part = part[:len(part) - len(part) % 3]
        if len(part) >= 12:
            out.append(base64.b64encode(part))
            out.append(base64.urlsafe_b64encode(part))
    return out


def assert_nowhere(secrets: Iterable[bytes], outputs: dict) -> None:
    for secret in secrets:
        for form in forms(secret):
            for name, data in outputs.items():
                assert form not in data, f"the key's bytes are in {name}"


def key_secrets(der: bytes) -> List[bytes]:
    key = serialization.load_der_private_key(der, password=None)
    if isinstance(key, ec.EllipticCurvePrivateKey):
        scalar = key.private_numbers().private_value.to_bytes(32, "big")
    else:
        scalar = key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                   serialization.NoEncryption())
    return [der, scalar]


def setup_job(tmp_path: Path, module, ca: dict, key: str = "") -> Path:
    (tmp_path / "factory.toml").write_text(doc_block("toml", "The factory block"))
    return write_job(tmp_path, module, provision_data(ca, key))


@pytest.fixture(params=["file", "softhsm"])
def ca(request: pytest.FixtureRequest) -> dict:
    return request.getfixturevalue("file_ca" if request.param == "file" else "softhsm_ca")


def test_unit_gets_a_key_and_a_certificate_the_ca_verifies(tmp_path: Path, emulator, ca: dict) -> None:
    module = emulator()
    job = setup_job(tmp_path, module, ca)
    r = run_station(job)
    assert r.returncode == 0, r.stderr.decode()

    # The document's reader: a pair, verified by the CA with openssl.
    reader = tmp_path / "check_unit.py"
    reader.write_text(doc_block("python", "check_unit.py"))
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    out = run([PYTHON, str(reader), str(module.flash), ca["ca_cert"]], tmp_path, env).stdout.decode()
    assert out == "CN=SN-0001 urn:dev:mac:024b56000001 pair verified\n"

    flash = (module.flash / "af1.bin").read_bytes()
    key_der = der_at(flash, KEY_AT - 0x08000000)
    cert_der = der_at(flash, CERT_AT - 0x08000000)
    cert = x509.load_der_x509_certificate(cert_der)
    key = serialization.load_der_private_key(key_der, password=None)
    assert isinstance(key, ec.EllipticCurvePrivateKey)
    assert cert.serial_number > 0
    (record,) = records(tmp_path / "line.jsonl")
    assert record["result"] == "ok"
    images = {i["address"]: i for i in record["images"]}
    key_image, cert_image = images[KEY_AT], images[CERT_AT]
    assert key_image["secret"] is True and key_image["data"] is None and key_image["verified"] is True
    assert key_image["attributes"]["kind"] == "key"
    spki = key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    assert key_image["attributes"]["public_key_sha256"] == hashlib.sha256(spki).hexdigest()
    assert cert_image["attributes"] == {
        "kind": "certificate", "serial": f"{cert.serial_number:x}", "subject": "CN=SN-0001",
        "fingerprint": hashlib.sha256(cert_der).hexdigest(), "mac": "02:4B:56:00:00:01",
        "not_after": cert.not_valid_after.strftime("%Y-%m-%dT%H:%M:%SZ")}
    assert bytes.fromhex(cert_image["data"]) == cert_der
    # The record validates against the schema (secret, attributes).
    schema = json.loads((Path(__file__).resolve().parents[2] / "docs/schema/run-record.schema.json").read_text())
    import jsonschema

    jsonschema.validate(record, schema)
    assert_nowhere(key_secrets(key_der), {"log": (tmp_path / "line.jsonl").read_bytes(), "stdout": r.stdout,
                                          "stderr": r.stderr})


@pytest.mark.parametrize("key, size", [('algorithm = "ed25519"\nformat = "raw"\n', 32),
                                       ('format = "raw"\n', 32),
                                       ('algorithm = "ed25519"\n', 48)])
def test_key_kinds(tmp_path: Path, emulator, file_ca: dict, key: str, size: int) -> None:
    module = emulator()
    job = setup_job(tmp_path, module, file_ca, key)
    r = run_station(job)
    assert r.returncode == 0, r.stderr.decode()
    (record,) = records(tmp_path / "line.jsonl")
    key_image = next(i for i in record["images"] if i["address"] == KEY_AT)
    assert key_image["bytes"] == size and key_image["data"] is None
    flash = (module.flash / "af1.bin").read_bytes()
    raw = flash[KEY_AT - 0x08000000:KEY_AT - 0x08000000 + size]
    cert = x509.load_der_x509_certificate(der_at(flash, CERT_AT - 0x08000000))
    if "ed25519" in key:
        private = (ed25519.Ed25519PrivateKey.from_private_bytes(raw) if size == 32
                   else serialization.load_der_private_key(raw, password=None))
    else:
        private = ec.derive_private_key(int.from_bytes(raw, "big"), ec.SECP256R1())
    fmt = (serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    assert private.public_key().public_bytes(*fmt) == cert.public_key().public_bytes(*fmt)
    assert_nowhere([raw], {"log": (tmp_path / "line.jsonl").read_bytes(), "stdout": r.stdout, "stderr": r.stderr})


def _station(job_path: Path):
    from kvflash.station.job import load
    from kvflash.station.station import Station

    station = Station(load(job_path))
    messages = station.subscribe()
    return station, messages


def _drain(messages) -> List[str]:
    out = []
    while not messages.empty():
        item = messages.get_nowait()
        if item is not None:
            out.append(item)
    return out


def test_key_is_in_no_output_events_and_state_included(tmp_path: Path, emulator, file_ca: dict) -> None:
    module = emulator()
    job = setup_job(tmp_path, module, file_ca)
    # The outbox too: its file beside the log and the line's database.
    job.write_text(job.read_text() + "\n[outbox]\ndatabase = true\n")
    station, messages = _station(job)
    assert station.start("S1") == ""
    station.wait_idle(120)
    from kvflash.station.linerecords import RecordStore

    def delivered() -> bool:
        store = RecordStore(str(tmp_path / "pool.sqlite"))
        try:
            return len(store.records()) == 1
        finally:
            store.close()

    wait_until(delivered, 60, "the outbox's delivery to the database")
    state = json.dumps(station.snapshot())
    events = _drain(messages)
    station.close()
    assert json.loads(state)["slots"][0]["state"] == "passed"
    flash = (module.flash / "af1.bin").read_bytes()
    secrets = key_secrets(der_at(flash, KEY_AT - 0x08000000))
    outputs = {"state": state.encode(), "events": "\n".join(events).encode(),
               "records": json.dumps(list(station.records)).encode()}
    for path in tmp_path.iterdir():  # the log, the outbox, the pool's database, ...
        if path.is_file() and path.name not in ("ca.key",):
            outputs[path.name] = path.read_bytes()
    assert "line.jsonl" in outputs and "pool.sqlite" in outputs
    assert_nowhere(secrets, outputs)


def test_a_key_block_that_reads_back_wrong_fails_without_its_bytes(tmp_path: Path, emulator,
                                                                   file_ca: dict) -> None:
    # The third copy is the key's (the layout, the certificate, the key):
    # one bit of its middle byte turns over once it is in flash.
    module = emulator("--fault", "flip-after-copy=3")
    station, messages = _station(setup_job(tmp_path, module, file_ca))
    assert station.start("S1") == ""
    station.wait_idle(120)
    first = station.snapshot()["slots"][0]
    assert first["state"] == "failed"
    assert first["error"] == "Verify User Region: Input/output error"
    flash = bytearray((module.flash / "af1.bin").read_bytes())
    written = der_at(bytes(flash), KEY_AT - 0x08000000)
    # What the station wrote: the flash's bytes with the bit turned back.
    key_der = bytearray(written)
    key_der[len(key_der) // 2] ^= 1
    first_secrets = key_secrets(bytes(key_der)) + [bytes(written)]
    (failed,) = records(tmp_path / "line.jsonl")
    assert failed["result"] == "failed" and failed["errorImage"] == {"file": None, "address": KEY_AT}
    first_serial = next(i for i in failed["images"] if i["address"] == CERT_AT)["attributes"]["serial"]

    # The rerun: a new key and a new certificate.
    assert station.again("S1") == ""
    station.wait_idle(120)
    state = json.dumps(station.snapshot())
    events = _drain(messages)
    station.close()
    assert json.loads(state)["slots"][0]["state"] == "passed"
    flash2 = (module.flash / "af1.bin").read_bytes()
    second_der = der_at(flash2, KEY_AT - 0x08000000)
    assert second_der != bytes(key_der)
    failed, passed = records(tmp_path / "line.jsonl")
    second_serial = next(i for i in passed["images"] if i["address"] == CERT_AT)["attributes"]["serial"]
    assert second_serial != first_serial
    log = (tmp_path / "line.jsonl").read_bytes()
    assert_nowhere(first_secrets + key_secrets(second_der),
                   {"log": log, "state": state.encode(), "events": "\n".join(events).encode()})
    assert b"differs from the image (secret)" not in log  # the detail stays out of the record

    # The export: the second certificate issued, the first revoked.
    out = tmp_path / "export"
    r = subprocess.run([PYTHON, "-m", "kvflash.station", "certificates", str(tmp_path / "line.jsonl"),
                        "--job", str(tmp_path / "line.toml"), "--out", str(out), "--since", "2000-01-01"],
                       cwd=tmp_path, capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout.decode().startswith("1 issued, 1 revoked")
    rows = (out / "certificates.csv").read_text().splitlines()
    cert = x509.load_der_x509_certificate(der_at(flash2, CERT_AT - 0x08000000))
    assert rows == ["unit,mac,fingerprint,serial,not_after",
                    f"SN-0001,02:4B:56:00:00:01,{hashlib.sha256(cert.public_bytes(serialization.Encoding.DER)).hexdigest()},"
                    f"{second_serial},{cert.not_valid_after.strftime('%Y-%m-%dT%H:%M:%SZ')}"]
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    bundle = (out / "certificates.pem").read_bytes()
    assert bundle.count(b"BEGIN CERTIFICATE") == 1
    run(["openssl", "verify", "-CAfile", "ca.pem", str(out / "certificates.pem")], tmp_path, env)
    crl = run(["openssl", "crl", "-in", str(out / "revoked.crl"), "-CAfile", "ca.pem", "-verify", "-noout",
               "-text"], tmp_path, env)
    assert b"verify OK" in crl.stderr + crl.stdout
    assert f"Serial Number: {first_serial.upper().zfill(len(first_serial) + len(first_serial) % 2)}".encode() \
        in crl.stdout.replace(b"\n", b"\n")
    # The bundle's certificate checked against the CRL: not revoked.
    run(["openssl", "verify", "-crl_check", "-CAfile", "ca.pem", "-CRLfile", str(out / "revoked.crl"),
         str(out / "certificates.pem")], tmp_path, env)
    # The same from the line's database (the records as the outboxes put them).
    from kvflash.station.linerecords import RecordStore

    store = RecordStore(str(tmp_path / "line.sqlite"))
    for n, record in enumerate(records(tmp_path / "line.jsonl")):
        store.put({"id": f"r{n}", "seq": n, "station": "st", "host": "h", "record": record})
    store.close()
    r = subprocess.run([PYTHON, "-m", "kvflash.station", "certificates", str(tmp_path / "line.sqlite"),
                        "--job", str(tmp_path / "line.toml"), "--out", str(tmp_path / "db")],
                       cwd=tmp_path, capture_output=True, timeout=120)
    assert r.returncode == 0 and r.stdout.decode().startswith("1 issued, 1 revoked"), r.stderr.decode()
    assert (tmp_path / "db/certificates.csv").read_text() == (out / "certificates.csv").read_text()
    # A later --since leaves both runs out.
    r = subprocess.run([PYTHON, "-m", "kvflash.station", "certificates", str(tmp_path / "line.jsonl"),
                        "--job", str(tmp_path / "line.toml"), "--out", str(tmp_path / "later"),
                        "--since", "2999-01-01"], cwd=tmp_path, capture_output=True, timeout=120)
    assert r.returncode == 0 and r.stdout.decode().startswith("0 issued, 0 revoked"), r.stderr.decode()


def test_secret_type_shows_nothing() -> None:
    from kvflash.secret import Secret

    source = bytearray(b"\x01\x02key bytes")
    s = Secret(source)
    assert source == bytearray(len(source))  # the caller's copy is wiped
    assert repr(s) == str(s) == f"{s}" == f"{s!r:>3}" == "<secret>"
    assert repr([s]) == "[<secret>]"
    with pytest.raises(TypeError):
        bytes(s)
    with pytest.raises(TypeError):
        pickle.dumps(s)
    assert bytes(s.view()) == b"\x01\x02key bytes"
    with s:
        pass
    assert bytes(s.view()) == bytes(11)


@pytest.mark.parametrize("case", ["mode", "other key", "pin-value", "no key entry", "passed", "mac column"])
def test_job_refuses(tmp_path: Path, emulator, file_ca: dict, case: str) -> None:
    from kvflash.station.job import JobError, load

    module = emulator()
    job = setup_job(tmp_path, module, file_ca)
    text = job.read_text()
    if case == "mode":
        (tmp_path / "ca.key").chmod(0o640)
        want = "readable by others (mode 0640)"
    elif case == "other key":
        other = ec.generate_private_key(ec.SECP256R1())
        (tmp_path / "other.key").write_bytes(other.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
        (tmp_path / "other.key").chmod(0o600)
        job.write_text(text.replace('ca_key = "ca.key"', 'ca_key = "other.key"'))
        want = "does not belong to ca_cert's certificate"
    elif case == "pin-value":
        job.write_text(text.replace('ca_key = "ca.key"', 'ca_key = "pkcs11:token=x;object=ca?pin-value=1234"\n'
                                    'pkcs11_module = "/usr/lib/softhsm/libsofthsm2.so"'))
        want = "pin-value is refused"
    elif case == "no key entry":
        job.write_text(text.replace('kind = "key"', 'kind = "key"\nalgorithm = "rsa"'))
        want = "data[1].algorithm: one of ecdsa-p256, ed25519"
    elif case == "passed":
        job.write_text(text.replace("days = 365", 'not_after = "2001-01-01"'))
        want = "data[2].not_after: 2001-01-01 has passed"
    else:
        job.write_text(text.replace('pool = "mac"\ndays', 'column = "cal"\ndays'))
        want = "column cal: '-2' is not a MAC address"
    with pytest.raises(JobError) as e:
        load(job)
    assert want in str(e.value)


def test_job_neighbours_load(tmp_path: Path, emulator, file_ca: dict) -> None:
    """The well-formed neighbours of the refused: no end date, a MAC
    address from a column, an owner-only key file of mode 400."""
    from kvflash.station.job import load

    module = emulator()
    job = setup_job(tmp_path, module, file_ca)
    (tmp_path / "units.csv").write_text("unit,cal,mac\nSN-0001,-2,02:4b:56:00:00:09\n")
    job.write_text(job.read_text().replace('pool = "mac"\ndays = 365', 'column = "mac"\nnot_after = "9999-12-31"'))
    (tmp_path / "ca.key").chmod(0o400)
    loaded = load(job)
    cert = next(d.provision for d in loaded.data if d.provision is not None and hasattr(d.provision, "ca"))
    assert cert.column == "mac" and cert.not_after.year == 9999
