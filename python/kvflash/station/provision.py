"""Per-unit provisioning: blocks of fields (a layout), a key pair made on
the station for each unit, and its certificate signed by the line's CA.

Three kinds of ``[[data]]`` entry besides the plain ones (job.py):

- ``layout = "factory.toml"``: a block of fields (kvflash.Layout), its
  values from the pool (``pool = "RANGE"`` in a field), the units' CSV
  (``column = "NAME"``), the unit's id and today's date;
- ``kind = "key"``: the unit's private key, made for each run (ECDSA P-256,
  or ``algorithm = "ed25519"``), written as PKCS#8 DER (``format = "der"``)
  or as its raw 32-byte scalar (``format = "raw"``);
- ``kind = "certificate"``: the X.509 certificate (DER) of that key,
  subject CN = the unit's id, the MAC address (``pool`` or ``column``) as
  the URI ``urn:dev:mac:...`` (RFC 9039) in subjectAltName, a fresh random
  serial, valid for ``days`` from the run (or until ``not_after``), signed
  by ``ca_key`` (a file, or a ``pkcs11:`` URI) for ``ca_cert``.

The key goes to the module through :class:`kvflash.secret.SecretPlan`
and nowhere else: the record has ``"secret": true`` and no bytes for it,
the attributes of the key (its public key's SHA-256) and of the
certificate (serial, subject, fingerprint, MAC, not-after) say what was
written. A run that fails makes nothing reusable: the next run of the
unit makes a new key and certificate, and the first certificate, in the
failed record, is listed as revoked (``kv_station certificates``).
"""

from __future__ import annotations

import datetime
import hashlib
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

from kvflash.layout import Layout, LayoutError
from kvflash.secret import Secret

from .job import DataConfig, JobError, PoolConfig, UnitsConfig, _int, _known, _str, _table

ALGORITHMS = ("ecdsa-p256", "ed25519")
FORMATS = ("der", "raw")
# A certificate of one P-256 key, a short subject and a MAC address is
# about 500 bytes; a bound keeps a typo in a CA (a huge name) out of flash.
MAX_CERTIFICATE = 4096


@dataclass(frozen=True)
class KeyConfig:
    algorithm: str
    format: str


@dataclass(frozen=True)
class CertificateConfig:
    ca: Any  # ca.CA
    days: Optional[int]
    not_after: Optional[datetime.datetime]
    pool: Optional[str] = None
    column: Optional[str] = None
    size: int = MAX_CERTIFICATE


def _source(t: Dict[str, Any], key: str, pool: Optional[PoolConfig], units: UnitsConfig,
            kind: Optional[str] = None) -> Tuple[Optional[str], Optional[str]]:
    if "pool" in t and "column" in t:
        raise JobError(f"{key}: pool or column, not both")
    if "pool" in t:
        name = _str(t["pool"], f"{key}.pool")
        if pool is None or name not in pool.ranges:
            raise JobError(f"{key}.pool: no range {name!r} in [pool.range]")
        if kind and pool.ranges[name].kind != kind:
            raise JobError(f"{key}.pool: range {name!r} is not of kind {kind!r}")
        return name, None
    if "column" in t:
        column = _str(t["column"], f"{key}.column")
        if not units.rows or column not in units.rows[0].values:
            raise JobError(f"{key}.column: the units' CSV has no column {column!r}")
        return None, column
    return None, None


def data_config(t: Dict[str, Any], key: str, folder: Path, pool: Optional[PoolConfig],
                units: UnitsConfig) -> DataConfig:
    """A [[data]] entry with ``layout`` or ``kind``, checked whole."""
    if "layout" in t:
        _known(t, key, ("address", "layout"))
        path = folder / _str(t["layout"], f"{key}.layout")
        try:
            layout = Layout.load(path)
        except LayoutError as e:
            raise JobError(f"{key}.layout: {e}") from None
        if "address" not in t and layout.address is None:
            raise JobError(f"{key}: no address (here, or address = ... in {path.name})")
        address = _int(t["address"], f"{key}.address") if "address" in t else layout.address
        for f in layout.fields:
            fkey = f"{key}.layout {path.name} field {f.name}"
            if f.source == "given":
                raise JobError(f"{fkey}: no value for the station (give pool = RANGE, column = NAME or value)")
            if f.source == "pool" and (pool is None or f.pool not in pool.ranges):
                raise JobError(f"{fkey}: no range {f.pool!r} in [pool.range]")
            if f.source == "pool" and f.type == "mac" and pool.ranges[f.pool].kind != "mac":
                raise JobError(f"{fkey}: range {f.pool!r} is not of kind 'mac'")
            if f.source == "column" and (not units.rows or f.column not in units.rows[0].values):
                raise JobError(f"{fkey}: the units' CSV has no column {f.column!r}")
        # Every unit's row must render: a value that does not fit its field
        # stops the job here, not at its unit.
        for u in units.rows:
            values = {f.name: u.values[f.column] for f in layout.fields if f.source == "column"}
            values.update({f.name: _sample(pool, f) for f in layout.fields if f.source == "pool"})
            try:
                layout.render(unit=u.id, values=values)
            except LayoutError as e:
                raise JobError(f"{key}: unit {u.id}: {e}") from None
        return DataConfig(address, layout=layout)
    kind = t.get("kind")
    if kind == "key":
        _known(t, key, ("address", "kind", "algorithm", "format"))
        algorithm = t.get("algorithm", "ecdsa-p256")
        if algorithm not in ALGORITHMS:
            raise JobError(f"{key}.algorithm: one of {', '.join(ALGORITHMS)}")
        fmt = t.get("format", "der")
        if fmt not in FORMATS:
            raise JobError(f"{key}.format: \"der\" (PKCS#8) or \"raw\" (the 32-byte private scalar)")
        return DataConfig(_int(t.get("address"), f"{key}.address"), provision=KeyConfig(algorithm, fmt))
    if kind == "certificate":
        from .ca import CA, CAError

        _known(t, key, ("address", "kind", "ca_cert", "ca_key", "pkcs11_module", "days", "not_after",
                        "pool", "column", "size"))
        address = _int(t.get("address"), f"{key}.address")
        if "days" in t and "not_after" in t:
            raise JobError(f"{key}: days or not_after, not both")
        days = _int(t.get("days", 3650), f"{key}.days", 1, 100 * 366) if "not_after" not in t else None
        not_after = None
        if "not_after" in t:
            text = _str(t["not_after"], f"{key}.not_after")
            if not re.fullmatch(r"\d{4}-\d{2}-\d{2}", text):
                raise JobError(f"{key}.not_after: a date YYYY-MM-DD (9999-12-31: no end)")
            try:
                day = datetime.date.fromisoformat(text)
            except ValueError:
                raise JobError(f"{key}.not_after: {text!r} is not a date") from None
            not_after = datetime.datetime(day.year, day.month, day.day, 23, 59, 59)
            if not_after <= datetime.datetime.utcnow():
                raise JobError(f"{key}.not_after: {text} has passed")
        pool_name, column = _source(t, key, pool, units, kind="mac")
        for u in units.rows if column else ():
            if not re.fullmatch(r"[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}", u.values[column]):
                raise JobError(f"units.csv unit {u.id} column {column}: {u.values[column]!r} is not a MAC "
                               "address (02:4B:56:00:00:01)")
        size = _int(t.get("size", MAX_CERTIFICATE), f"{key}.size", 64, MAX_CERTIFICATE)
        module = t.get("pkcs11_module")
        if module is not None:
            module = _str(module, f"{key}.pkcs11_module")
        try:
            ca = CA.load(folder / _str(t.get("ca_cert"), f"{key}.ca_cert"), _str(t.get("ca_key"), f"{key}.ca_key"),
                         folder, module)
        except CAError as e:
            raise JobError(f"{key}: {e}") from None
        return DataConfig(address, provision=CertificateConfig(ca, days, not_after, pool_name, column, size))
    raise JobError(f"{key}.kind: \"key\" or \"certificate\" (or layout = FILE)")


def _sample(pool: Optional[PoolConfig], f: Any) -> Any:
    """A value of the field's range to try a rendering with: its last
    number, the widest."""
    r = pool.ranges[f.pool]
    if f.type in ("uint", "int", "mac"):
        return r.last
    if f.type == "bytes":
        return r.data(r.last)
    return r.text(r.last)


def check_job(data: Tuple[DataConfig, ...]) -> None:
    """The entries together: at most one key and one certificate, and a
    certificate only with a key (it certifies that key)."""
    keys = [d for d in data if isinstance(d.provision, KeyConfig)]
    certs = [d for d in data if isinstance(d.provision, CertificateConfig)]
    if len(keys) > 1 or len(certs) > 1:
        raise JobError("data: at most one entry of kind \"key\" and one of kind \"certificate\"")
    if certs and not keys:
        raise JobError("data: a \"certificate\" entry needs a \"key\" entry (it certifies that key)")


def pools(data: Tuple[DataConfig, ...]) -> List[str]:
    """The pool ranges the layouts and certificates draw from, each once."""
    out: List[str] = []
    for d in data:
        names = d.layout.pools if d.layout is not None else []
        if isinstance(d.provision, CertificateConfig) and d.provision.pool:
            names = [d.provision.pool]
        out += [n for n in names if n not in out]
    return out


@dataclass
class UnitData:
    """What one run writes besides the plain entries: images, secrets and
    the texts that describe them for the record."""

    images: List[Tuple[int, bytes]] = field(default_factory=list)
    secrets: List[Tuple[int, Secret]] = field(default_factory=list)
    attributes: Dict[int, Dict[str, str]] = field(default_factory=dict)

    def wipe(self) -> None:
        for _, secret in self.secrets:
            secret.wipe()


def _mac_text(value: int) -> str:
    return ":".join(f"{value >> s & 0xFF:02X}" for s in range(40, -8, -8))


def unit_data(job: Any, values: Dict[str, str], unit_id: str, numbers: Dict[str, Any]) -> UnitData:
    """The layouts rendered, the key made and the certificate signed for
    one run of a unit. ``numbers`` maps a pool range to the unit's number
    (pool.Number) of it."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec, ed25519
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    out = UnitData()
    ranges = job.pool.ranges if job.pool is not None else {}
    public_key = None
    for d in job.data:
        if d.layout is not None:
            given: Dict[str, Any] = {}
            for f in d.layout.fields:
                if f.source == "column":
                    given[f.name] = values[f.column]
                elif f.source == "pool":
                    r, n = ranges[f.pool], numbers[f.pool].value
                    given[f.name] = (n if f.type in ("uint", "int", "mac")
                                     else r.data(n) if f.type == "bytes" else r.text(n))
            out.images.append((d.address, d.layout.render(unit=unit_id, values=given)))
            out.attributes[d.address] = {"kind": "layout", "layout": Path(d.layout.name).name[:256]}
        elif isinstance(d.provision, KeyConfig):
            k = d.provision
            key = ec.generate_private_key(ec.SECP256R1()) if k.algorithm == "ecdsa-p256" \
                else ed25519.Ed25519PrivateKey.generate()
            if k.format == "der":
                raw = bytearray(key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                                  serialization.NoEncryption()))
            elif k.algorithm == "ecdsa-p256":
                raw = bytearray(key.private_numbers().private_value.to_bytes(32, "big"))
            else:
                raw = bytearray(key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                                  serialization.NoEncryption()))
            out.secrets.append((d.address, Secret(raw)))  # raw is wiped by Secret
            public_key = key.public_key()
            del key
            spki = public_key.public_bytes(serialization.Encoding.DER,
                                           serialization.PublicFormat.SubjectPublicKeyInfo)
            out.attributes[d.address] = {"kind": "key", "algorithm": k.algorithm, "format": k.format,
                                         "public_key_sha256": hashlib.sha256(spki).hexdigest()}
    for d in job.data:
        if not isinstance(d.provision, CertificateConfig):
            continue
        c = d.provision
        mac = None
        if c.pool:
            mac = _mac_text(numbers[c.pool].value)
        elif c.column:
            mac = values[c.column].upper()
        now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0, tzinfo=None)
        not_after = c.not_after or now + datetime.timedelta(days=c.days or 0)
        ca_cert = c.ca.certificate
        builder = (x509.CertificateBuilder()
                   .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, unit_id)]))
                   .issuer_name(ca_cert.subject)
                   .public_key(public_key)
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(now)
                   .not_valid_after(not_after)
                   .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                   .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                                key_encipherment=False, data_encipherment=False,
                                                key_agreement=False, key_cert_sign=False, crl_sign=False,
                                                encipher_only=False, decipher_only=False), critical=True)
                   .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False)
                   .add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), critical=False)
                   .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_cert.public_key()),
                                  critical=False))
        if mac is not None:
            # RFC 9039's URN for a device's MAC address: lowercase hex, no
            # separators; a URI SAN is what cloud registries and X.509
            # libraries read without an otherName of their own.
            urn = "urn:dev:mac:" + mac.replace(":", "").lower()
            builder = builder.add_extension(x509.SubjectAlternativeName([x509.UniformResourceIdentifier(urn)]),
                                            critical=False)
        cert = c.ca.sign_certificate(builder)
        der = cert.public_bytes(serialization.Encoding.DER)
        if len(der) > c.size:
            raise ValueError(f"the certificate has {len(der)} bytes, more than the entry's size {c.size}")
        out.images.append((d.address, der))
        attrs = {"kind": "certificate", "serial": f"{cert.serial_number:x}",
                 "subject": cert.subject.rfc4514_string()[:256],
                 "fingerprint": hashlib.sha256(der).hexdigest(),
                 "not_after": not_after.strftime("%Y-%m-%dT%H:%M:%SZ")}
        if mac is not None:
            attrs["mac"] = mac
        out.attributes[d.address] = attrs
    return out
