"""kv_station certificates: the certificates a line issued, for a device
registry's bulk import, and the list of those it revoked.

    kv_station certificates LOG --out DIR [--since TIME] (--job JOB.toml |
                            --ca-cert FILE --ca-key FILE-OR-URI [--pkcs11-module PATH])

reads the records of a log (the station's, kv_flashprogram's) or of the
line's database (an SQLite file or a postgresql:// URL, the records the
stations' outboxes put there) and finds the
certificates in them: the images whose attributes say ``"kind":
"certificate"``, their DER in ``"data"``. A certificate of a run that
passed is issued; one of a run that failed or was stopped is revoked (the
unit's key may be on the module or not; its rerun got a new key). It
writes into DIR:

- ``certificates.pem``: the issued ones, a PEM bundle;
- ``certificates.csv``: unit, mac, fingerprint (SHA-256 of the DER), serial
  (hex), not_after, one line each;
- ``revoked.crl``: a CRL (PEM) of the revoked ones, signed by the CA that
  issued them (the job's certificate entry, or --ca-cert and --ca-key).

Only certificates that the CA's key signed are taken; others are counted
and named on standard error.
"""

from __future__ import annotations

import argparse
import csv
import datetime
import hashlib
import json
import sys
from pathlib import Path
from typing import Any, Dict, Iterable, List, Optional, Tuple

USAGE = """\
Usage: kv_station certificates LOG-OR-DATABASE --out DIR [--since TIME] [--crl-days N]
                               (--job JOB.toml | --ca-cert FILE --ca-key KEY [--pkcs11-module PATH])
"""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # type: ignore[override]
        print(f"kv_station certificates: {message}\n{USAGE}", file=sys.stderr, end="")
        sys.exit(2)


def _time(text: str) -> datetime.datetime:
    value = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    if value.tzinfo is None:
        value = value.replace(tzinfo=datetime.timezone.utc)
    return value


def _records(source: str) -> Iterable[Any]:
    """The records of a log (JSON Lines), or of the line's database (a
    postgresql:// URL, or an SQLite file: told apart from a log by its
    first bytes), as kv_station report --database reads them."""
    if not source.startswith(("postgresql://", "postgres://")):
        with open(source, "rb") as f:
            sqlite = f.read(16) == b"SQLite format 3\0"
    if source.startswith(("postgresql://", "postgres://")) or sqlite:
        from .linerecords import RecordStore

        store = RecordStore(source)
        try:
            yield from store.records()
        finally:
            store.close()
        return
    with open(source, encoding="utf-8", errors="replace") as f:
        for line in f:
            try:
                yield json.loads(line)
            except ValueError:
                continue  # not a record


def read_log(source: str, since: Optional[datetime.datetime]) -> Tuple[List[Dict[str, Any]], List[Dict[str, Any]]]:
    """The issued and the revoked certificates of the records from
    ``since`` on: dicts of unit, mac, time, der."""
    issued: List[Dict[str, Any]] = []
    revoked: List[Dict[str, Any]] = []
    for record in _records(source):
        try:
            when = _time(record["time"])
        except (ValueError, KeyError, TypeError):
            continue  # not a record
        if since is not None and when < since:
            continue
        for image in record.get("images") or []:
            attrs = image.get("attributes") if isinstance(image, dict) else None
            if not isinstance(attrs, dict) or attrs.get("kind") != "certificate" or not image.get("data"):
                continue
            entry = {"unit": record.get("unit") or "", "mac": attrs.get("mac", ""), "time": when,
                     "der": bytes.fromhex(image["data"])}
            (issued if record.get("result") == "ok" else revoked).append(entry)
    return issued, revoked


def main(argv: List[str]) -> int:
    from cryptography import x509
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa

    from .ca import CA, CAError
    from .job import JobError, load
    from .provision import CertificateConfig

    p = _Parser(prog="kv_station certificates", add_help=True)
    p.add_argument("log")
    p.add_argument("--out", required=True)
    p.add_argument("--since")
    p.add_argument("--crl-days", type=int, default=7)
    p.add_argument("--job")
    p.add_argument("--ca-cert")
    p.add_argument("--ca-key")
    p.add_argument("--pkcs11-module")
    args = p.parse_args(argv)
    if bool(args.job) == bool(args.ca_cert or args.ca_key) or bool(args.ca_cert) != bool(args.ca_key):
        p.error("give --job JOB.toml, or --ca-cert and --ca-key")
    if not 1 <= args.crl_days <= 366:
        p.error("--crl-days: 1 to 366")
    try:
        since = _time(args.since) if args.since else None
    except ValueError:
        p.error(f"--since: {args.since!r} is not a date or time (2026-12-18, 2026-12-18T08:00:00Z)")
    try:
        if args.job:
            job = load(args.job)
            entries = [d.provision for d in job.data if isinstance(d.provision, CertificateConfig)]
            if not entries:
                return _fail(f"{args.job}: no [[data]] entry of kind \"certificate\"")
            ca = entries[0].ca
        else:
            ca = CA.load(Path(args.ca_cert), args.ca_key, Path.cwd(), args.pkcs11_module)
    except (JobError, CAError) as e:
        return _fail(str(e))
    try:
        issued, revoked = read_log(args.log, since)
    except OSError as e:
        return _fail(f"{args.log}: {e.strerror}")
    except Exception as e:  # the database's own error: its text, no secret in it
        return _fail(f"{args.log}: {type(e).__name__}: {e}")

    public = ca.certificate.public_key()

    def ours(cert: Any) -> bool:
        if cert.issuer != ca.certificate.subject:
            return False
        try:
            if isinstance(public, ec.EllipticCurvePublicKey):
                public.verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(cert.signature_hash_algorithm))
            elif isinstance(public, ed25519.Ed25519PublicKey):
                public.verify(cert.signature, cert.tbs_certificate_bytes)
            elif isinstance(public, rsa.RSAPublicKey):
                public.verify(cert.signature, cert.tbs_certificate_bytes, padding.PKCS1v15(),
                              cert.signature_hash_algorithm)
            return True
        except (InvalidSignature, ValueError, TypeError):
            return False

    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    foreign = 0
    pem: List[bytes] = []
    rows: List[List[str]] = []
    for entry in issued:
        cert = x509.load_der_x509_certificate(entry["der"])
        if not ours(cert):
            foreign += 1
            print(f"kv_station certificates: unit {entry['unit']}: serial {cert.serial_number:x} "
                  "is not this CA's; left out", file=sys.stderr)
            continue
        pem.append(cert.public_bytes(serialization.Encoding.PEM))
        rows.append([entry["unit"], entry["mac"], hashlib.sha256(entry["der"]).hexdigest(),
                     f"{cert.serial_number:x}", cert.not_valid_after.strftime("%Y-%m-%dT%H:%M:%SZ")])
    (out / "certificates.pem").write_bytes(b"".join(pem))
    with open(out / "certificates.csv", "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(["unit", "mac", "fingerprint", "serial", "not_after"])
        w.writerows(rows)
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0, tzinfo=None)
    builder = (x509.CertificateRevocationListBuilder()
               .issuer_name(ca.certificate.subject)
               .last_update(now)
               .next_update(now + datetime.timedelta(days=args.crl_days))
               # Seconds since 1970 as the CRL's number: it grows from one
               # export to the next without a counter kept anywhere.
               .add_extension(x509.CRLNumber(int(now.replace(tzinfo=datetime.timezone.utc).timestamp())), False)
               .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(public), False))
    listed = 0
    for entry in revoked:
        cert = x509.load_der_x509_certificate(entry["der"])
        if not ours(cert):
            foreign += 1
            continue
        builder = builder.add_revoked_certificate(
            x509.RevokedCertificateBuilder().serial_number(cert.serial_number)
            .revocation_date(entry["time"].astimezone(datetime.timezone.utc).replace(tzinfo=None)).build())
        listed += 1
    try:
        crl = ca.sign_crl(builder)
    except CAError as e:
        return _fail(str(e))
    (out / "revoked.crl").write_bytes(crl.public_bytes(serialization.Encoding.PEM))
    print(f"{len(pem)} issued, {listed} revoked" + (f", {foreign} of another CA left out" if foreign else "")
          + f": {out}/certificates.pem, certificates.csv, revoked.crl")
    return 0


def _fail(text: str) -> int:
    print(f"kv_station certificates: {text}", file=sys.stderr)
    return 1
