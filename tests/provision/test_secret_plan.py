"""kvflash.secret.SecretPlan straight on the library: a secret's read-back
that differs names its address and no byte, where bytes given as such
name both bytes as they always did; the record keeps no byte of it; the
attributes' rules."""

from __future__ import annotations

import json
import os
from pathlib import Path

import pytest

import kvflash
from kvflash.secret import Secret, SecretPlan

AT = 0x0801F000
SECRET = bytes(range(0x40, 0x60))  # 32 bytes; the middle one is 0x50


@pytest.mark.parametrize("secret", [True, False], ids=["secret", "data"])
def test_read_back_difference(tmp_path: Path, emulator, secret: bool) -> None:
    module = emulator("--fault", "flip-after-copy=1")
    log = tmp_path / "run.jsonl"
    if secret:
        plan = SecretPlan(secrets=[(AT, Secret(bytearray(SECRET)))], verify="written", log=str(log),
                          attributes={AT: {"kind": "key"}})
    else:
        plan = kvflash.Plan(images=[kvflash.Image.data(AT, SECRET)], verify="written", log=str(log))
    with pytest.raises(kvflash.VerifyError) as e:
        kvflash.Job(kvflash.Server("127.0.0.1", module.port), plan).run()
    assert str(e.value) == "Verify User Region: Input/output error"
    (record,) = [json.loads(line) for line in log.read_text().splitlines()]
    (image,) = record["images"]
    if secret:
        assert e.value.detail.strip() == f"Verify: flash 0x{AT + 16:08x} differs from the image (secret)"
        assert image["data"] is None and image["secret"] is True and image["attributes"] == {"kind": "key"}
        text = log.read_text() + repr(e.value) + str(e.value) + e.value.detail + json.dumps(e.value.record)
        assert SECRET.hex() not in text and "0x50" not in e.value.detail and "0x51" not in e.value.detail
    else:
        assert e.value.detail.strip() == f"Verify: flash 0x{AT + 16:08x} holds 0x51, image has 0x50"
        assert image["data"] == SECRET.hex() and "secret" not in image and "attributes" not in image


@pytest.mark.parametrize("key, value", [("Kind", "x"), ("", "x"), ("k" * 33, "x"), ("kind", "x" * 257)])
def test_attribute_refused(key: str, value: str) -> None:
    plan = SecretPlan(images=[kvflash.Image.data(AT, b"\x01")], attributes={AT: {key: value}})
    with pytest.raises(ValueError, match="attribute"):
        kvflash.Job(kvflash.Server("127.0.0.1", 1), plan).run()


def test_attribute_needs_bytes_at_its_address() -> None:
    plan = SecretPlan(images=[kvflash.Image.data(AT, b"\x01")], attributes={AT + 1: {"kind": "x"}})
    with pytest.raises(ValueError, match="attribute kind"):
        kvflash.Job(kvflash.Server("127.0.0.1", 1), plan).run()


def test_secret_is_not_a_secret_type() -> None:
    with pytest.raises(TypeError):
        SecretPlan(secrets=[(AT, b"\x01")])
