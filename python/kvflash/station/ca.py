"""The line's certificate authority: the key that signs the units'
certificates and the list of revoked ones, in a file or in a PKCS#11 token.

A key file must be readable by the station's user only (owned by it, no
group or other bits in its mode): that is checked when the job loads, as
is that the key and the CA's certificate belong together (a test
signature, checked with the certificate's public key). A token key is
named by a ``pkcs11:`` URI (RFC 7512): ``token``, ``object`` and/or ``id``
find it; the PIN comes from the file that ``pin-source=file:...`` names
(same mode rule) or from ``KV_STATION_PKCS11_PIN``, never from the URI
(``pin-value`` is refused: a job file is no place for a secret). The
module is the job's ``pkcs11_module`` or the URI's ``module-path``.

cryptography signs only with keys it holds itself, so a token's
signature is put in by hand: the certificate (or list) is made and signed
with a throw-away key of the same kind, and its to-be-signed part, which
holds the signature's algorithm but not the signature, is signed by the
token; the two are put together again (:func:`_assemble`).
"""

from __future__ import annotations

import hashlib
import os
import stat
import threading
import urllib.parse
from pathlib import Path
from typing import Any, Callable, Dict, Optional, Tuple

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

from kvflash.secret import Secret

PIN_ENV = "KV_STATION_PKCS11_PIN"


class CAError(ValueError):
    """A CA that cannot be used; the message says why, never a secret."""


def check_private_file(path: Path, what: str) -> None:
    """A file that holds a secret: owned by this user, no group or other
    bits. Raises CAError."""
    try:
        st = path.stat()
    except OSError as e:
        raise CAError(f"{what}: {path}: {e.strerror}") from None
    if not stat.S_ISREG(st.st_mode):
        raise CAError(f"{what}: {path}: not a file")
    if st.st_uid != os.geteuid():
        raise CAError(f"{what}: {path}: owned by another user (uid {st.st_uid})")
    if st.st_mode & 0o077:
        raise CAError(f"{what}: {path}: readable by others (mode {stat.S_IMODE(st.st_mode):04o}); "
                      f"chmod 600 {path}")


# -- DER: just enough to take a signed object apart -----------------------


def _der_item(data: bytes, at: int) -> Tuple[int, int]:
    """The item at ``at``: (start of its contents, end of it)."""
    if at + 2 > len(data):
        raise ValueError("truncated DER")
    length = data[at + 1]
    at += 2
    if length & 0x80:
        n = length & 0x7F
        if n == 0 or n > 4 or at + n > len(data):
            raise ValueError("bad DER length")
        length = int.from_bytes(data[at:at + n], "big")
        at += n
    if at + length > len(data):
        raise ValueError("truncated DER")
    return at, at + length


def _der_length(n: int) -> bytes:
    if n < 0x80:
        return bytes([n])
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(raw)]) + raw


def _signature_algorithm(signed: bytes) -> bytes:
    """The AlgorithmIdentifier of a signed object (SEQUENCE {tbs, alg, sig})."""
    body, end = _der_item(signed, 0)
    _, tbs_end = _der_item(signed, body)
    _, alg_end = _der_item(signed, tbs_end)
    return signed[tbs_end:alg_end]


def _assemble(tbs: bytes, algorithm: bytes, signature: bytes) -> bytes:
    bits = b"\x03" + _der_length(len(signature) + 1) + b"\x00" + signature
    body = tbs + algorithm + bits
    return b"\x30" + _der_length(len(body)) + body


# -- PKCS#11 --------------------------------------------------------------


def parse_pkcs11_uri(uri: str) -> Tuple[Dict[str, str], Dict[str, str]]:
    """The path and query attributes of a pkcs11: URI, percent-decoded."""
    if not uri.startswith("pkcs11:"):
        raise CAError(f"{uri!r} is not a pkcs11: URI")
    rest = uri[len("pkcs11:"):]
    path, _, query = rest.partition("?")

    def pairs(text: str, sep: str) -> Dict[str, str]:
        out: Dict[str, str] = {}
        for part in filter(None, text.split(sep)):
            key, eq, value = part.partition("=")
            if not eq:
                raise CAError(f"pkcs11 URI: {key!r} has no value")
            out[key] = urllib.parse.unquote(value)
        return out

    return pairs(path, ";"), pairs(query, "&")


class _Pkcs11Key:
    """An EC private key in a token, through PyKCS11; one signature at a
    time (a session is not shared by threads)."""

    def __init__(self, uri: str, module: Optional[str], folder: Path) -> None:
        try:
            import PyKCS11  # python3-pykcs11
        except ImportError:
            raise CAError("a pkcs11: CA key needs python3-pykcs11 (apt-get install python3-pykcs11)") from None
        self._p11 = PyKCS11
        attrs, query = parse_pkcs11_uri(uri)
        if "pin-value" in query:
            raise CAError("pkcs11 URI: pin-value is refused; give pin-source=file:PATH (mode 600) "
                          f"or {PIN_ENV}")
        module = query.get("module-path", module)
        if not module:
            raise CAError("pkcs11: no module (pkcs11_module = \"/usr/lib/softhsm/libsofthsm2.so\", "
                          "or module-path in the URI)")
        pin: Optional[Secret] = None
        source = query.get("pin-source")
        if source:
            if not source.startswith("file:"):
                raise CAError("pkcs11 URI: pin-source must be file:PATH")
            pin_path = folder / source[len("file:"):]
            check_private_file(pin_path, "pkcs11 pin-source")
            raw = bytearray(pin_path.read_bytes())
            while raw and raw[-1:] in (b"\n", b"\r"):
                raw.pop()
            pin = Secret(raw)
        elif os.environ.get(PIN_ENV):
            pin = Secret(os.environ[PIN_ENV].encode())
        self._lib = PyKCS11.PyKCS11Lib()
        try:
            self._lib.load(module)
            slot = self._find_slot(attrs)
            self._session = self._lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
            if pin is not None:
                with pin:
                    self._session.login(bytes(pin.view()).decode("utf-8"))
            template = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)]
            if "object" in attrs:
                template.append((PyKCS11.CKA_LABEL, attrs["object"]))
            if "id" in attrs:
                template.append((PyKCS11.CKA_ID, tuple(attrs["id"].encode("latin-1"))))
            keys = self._session.findObjects(template)
        except PyKCS11.PyKCS11Error as e:
            # The library's text names the call and the code: no secret.
            raise CAError(f"pkcs11: {e}") from None
        if len(keys) != 1:
            raise CAError(f"pkcs11: {len(keys)} private keys match {uri.split('?')[0]!r} (one is needed)")
        self._key = keys[0]
        key_type = self._session.getAttributeValue(self._key, [PyKCS11.CKA_KEY_TYPE])[0]
        if key_type != PyKCS11.CKK_EC:
            raise CAError("pkcs11: the CA key must be an EC key (P-256)")
        self._lock = threading.Lock()

    def _find_slot(self, attrs: Dict[str, str]) -> int:
        for slot in self._lib.getSlotList(tokenPresent=True):
            info = self._lib.getTokenInfo(slot)
            if "token" in attrs and info.label.strip() != attrs["token"]:
                continue
            if "serial" in attrs and info.serialNumber.strip() != attrs["serial"]:
                continue
            if "slot-id" in attrs and str(slot) != attrs["slot-id"]:
                continue
            return slot
        raise CAError(f"pkcs11: no token {attrs.get('token', '')!r}")

    def sign(self, data: bytes) -> bytes:
        """An ECDSA signature with SHA-256 over data, DER-encoded."""
        digest = hashlib.sha256(data).digest()
        with self._lock:
            try:
                raw = bytes(self._session.sign(self._key, digest, self._p11.Mechanism(self._p11.CKM_ECDSA)))
            except self._p11.PyKCS11Error as e:
                raise CAError(f"pkcs11: {e}") from None
        half = len(raw) // 2
        return encode_dss_signature(int.from_bytes(raw[:half], "big"), int.from_bytes(raw[half:], "big"))


class CA:
    """A CA certificate and its key (a file, or a token). :meth:`sign_certificate`
    and :meth:`sign_crl` take a builder and give the signed object."""

    def __init__(self, certificate: x509.Certificate, key: Any = None, token: Optional[_Pkcs11Key] = None,
                 name: str = "") -> None:
        self.certificate = certificate
        self._key = key
        self._token = token
        self.name = name

    def __repr__(self) -> str:
        return f"kv_station.CA({self.certificate.subject.rfc4514_string()!r})"

    @classmethod
    def load(cls, cert_path: Path, key_ref: str, folder: Path, module: Optional[str] = None) -> "CA":
        try:
            raw = cert_path.read_bytes()
        except OSError as e:
            raise CAError(f"ca_cert: {cert_path}: {e.strerror}") from None
        try:
            cert = (x509.load_pem_x509_certificate(raw) if b"-----BEGIN" in raw
                    else x509.load_der_x509_certificate(raw))
        except ValueError:
            raise CAError(f"ca_cert: {cert_path}: not an X.509 certificate (PEM or DER)") from None
        if key_ref.startswith("pkcs11:"):
            ca = cls(cert, token=_Pkcs11Key(key_ref, module, folder), name=str(cert_path))
        else:
            key_path = folder / key_ref
            check_private_file(key_path, "ca_key")
            data = bytearray(key_path.read_bytes())
            try:
                loader = (serialization.load_pem_private_key if b"-----BEGIN" in data
                          else serialization.load_der_private_key)
                key = loader(bytes(data), password=None)
            except (ValueError, TypeError):
                # The loader's own text may quote the file: not shown.
                raise CAError(f"ca_key: {key_path}: not an unencrypted private key (PEM or DER)") from None
            finally:
                data[:] = bytes(len(data))
            ca = cls(cert, key=key, name=str(cert_path))
        ca._check_pair()
        return ca

    def _check_pair(self) -> None:
        probe = b"kv_station: does the CA key belong to its certificate?"
        public = self.certificate.public_key()
        try:
            signature = self._sign(probe)
            if isinstance(public, ec.EllipticCurvePublicKey):
                public.verify(signature, probe, ec.ECDSA(hashes.SHA256()))
            elif isinstance(public, ed25519.Ed25519PublicKey):
                public.verify(signature, probe)
            elif isinstance(public, rsa.RSAPublicKey):
                public.verify(signature, probe, padding.PKCS1v15(), hashes.SHA256())
            else:
                raise CAError("ca_cert: a key type other than EC, Ed25519 or RSA")
        except InvalidSignature:
            raise CAError("ca_key: the key does not belong to ca_cert's certificate") from None

    def _sign(self, data: bytes) -> bytes:
        if self._token is not None:
            return self._token.sign(data)
        key = self._key
        if isinstance(key, ec.EllipticCurvePrivateKey):
            return key.sign(data, ec.ECDSA(hashes.SHA256()))
        if isinstance(key, ed25519.Ed25519PrivateKey):
            return key.sign(data)
        if isinstance(key, rsa.RSAPrivateKey):
            return key.sign(data, padding.PKCS1v15(), hashes.SHA256())
        raise CAError("ca_key: a key type other than EC, Ed25519 or RSA")

    def _hash(self) -> Optional[hashes.HashAlgorithm]:
        return None if isinstance(self._key, ed25519.Ed25519PrivateKey) else hashes.SHA256()

    def _signed(self, builder: Any, tbs_of: Callable[[Any], bytes], load: Callable[[bytes], Any]) -> Any:
        if self._token is None:
            return builder.sign(self._key, self._hash())
        # A throw-away key of the token key's kind gives the structure and
        # the algorithm's identifier; the token signs the to-be-signed part.
        stand_in = builder.sign(ec.generate_private_key(ec.SECP256R1()), hashes.SHA256())
        tbs = tbs_of(stand_in)
        der = stand_in.public_bytes(serialization.Encoding.DER)
        return load(_assemble(tbs, _signature_algorithm(der), self._token.sign(tbs)))

    def sign_certificate(self, builder: x509.CertificateBuilder) -> x509.Certificate:
        return self._signed(builder, lambda c: c.tbs_certificate_bytes, x509.load_der_x509_certificate)

    def sign_crl(self, builder: x509.CertificateRevocationListBuilder) -> x509.CertificateRevocationList:
        return self._signed(builder, lambda c: c.tbs_certlist_bytes, x509.load_der_x509_crl)
