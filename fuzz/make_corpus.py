#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a small, meaningful input in the layout that its target reads
(see the comment at the top of each fuzz_*.cpp). Run it again after changing
a layout; it replaces the seeds it owns and leaves other files alone.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def le16(v):
    return struct.pack("<H", v & 0xFFFF)


def le32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


# ---- fuzz_options: selector, parameter, text ----

def options():
    seeds = {}
    for i, arg in enumerate([b"1", b"W", b"0,4,56-59,63", b"1:FF00000000000000,8-9",
                             b"1:FF:00:00:00:00:00:00:00,8-9", b"w:80:00:00:00:00:00:00:01",
                             b"1,60-70", b"1,9-5", b"x", b"1:GG00000000000000"]):
        seeds["erase-%02d" % i] = b"\x00\x00" + arg
    seeds["address-list"] = b"\x01\x00" + b"0x0801F800:facDefs.bin\n0x1000:a.bin\nfacDefs.bin\n" \
        b"99999999999:big.bin"
    seeds["number-hex"] = b"\x02\x00" + b"0x1F"
    seeds["number-octal"] = b"\x02\x00" + b"017"
    seeds["number-base16"] = b"\x02\x0f" + b"ff"  # parameter 15: base 16
    seeds["number-trailing"] = b"\x02\x00" + b"12abc"
    seeds["string-bounds"] = b"\x03\x1c" + b"abcde"  # min 3, max 2
    seeds["string-pattern"] = b"\x03\x80" + b"12-34"
    seeds["ip-plain"] = b"\x04\x00" + b"192.168.1.2"
    seeds["ip-octal"] = b"\x04\xff" + b"10.0.0.010"
    seeds["ip-bad-octal"] = b"\x04\x00" + b"10.0.0.08"
    seeds["ip-five-parts"] = b"\x04\x00" + b"1.2.3.4.5"
    seeds["formatip-max"] = b"\x05\x00" + b"\xff\xff\xff\xff"
    seeds["formatip-mixed"] = b"\x05\x00" + le32(0xC0A80102)
    seeds["hex-colons"] = b"\x06\x05" + b"00:11:22"  # count 3
    seeds["hex-mixed"] = b"\x06\x05" + b"0011:22"
    seeds["hex-short"] = b"\x06\x05" + b"0011"
    seeds["hex-dash"] = b"\x06\x05" + b"00-11"
    seeds["args-uart"] = b"\x07\x00" + b"-S 3 -e1 -1 app.bin -v"
    seeds["args-all"] = b"\x07\x00" + (b"-s host -p 0x1d00 -e0,4,56-59,63 -a 0x0801F800:f.bin "
                                       b"-a 0x1000:a.bin -z 1000 -d0 -vv -w wf.bin -0 af0.bin extra")
    seeds["args-erase-twice"] = b"\x07\x00" + b"-e1 -e1,3 -ew:80:00:00:00:00:00:00:01 -dx"
    return seeds


# ---- fuzz_uart_recv: fail-at call, piece count, pieces, line bytes ----

def uart_frame(service, payload, aux=0, length=None, checksum=None):
    if length is None:
        length = len(payload)
    header = bytes([service, 0]) + le16(aux) + le16(length)
    if checksum is None:
        checksum = ~sum(header) & 0xFF
    return b"\xA5" + header + bytes([checksum]) + payload


def uart():
    good = uart_frame(7, bytes([0x01, 0x00, 0x44, 0x33, 0x22, 0x11]))
    seeds = {}
    seeds["noise-then-frame"] = b"\x00\x00" + bytes([0x00, 0xAA, 0xFF]) + good
    seeds["in-pieces"] = b"\x00\x04" + bytes([1, 2, 0, 3]) + good + good
    seeds["bad-checksum-then-frame"] = b"\x00\x00" + uart_frame(7, b"\x01" * 6, checksum=0xF3) + good
    seeds["empty-frame"] = b"\x00\x00" + uart_frame(2, b"") + good
    seeds["oversized-length"] = b"\x00\x00" + uart_frame(2, b"", length=1536) + good
    seeds["read-fails"] = b"\x03\x00" + good + good
    seeds["cut-in-payload"] = b"\x00\x00" + good[:-3]
    seeds["ack"] = b"\x00\x01\x07" + uart_frame(2, b"\x05\x2A")
    seeds["largest"] = b"\x00\x00" + uart_frame(1, bytes(range(256)) * 5 + bytes(236))
    return seeds


# ---- fuzz_zs_recv: the server's bytes ----

def zs_msg(mtype, payload, magic=0xB4, length=None):
    if length is None:
        length = len(payload)
    return bytes([magic, mtype]) + le16(length) + payload


def khi_frame(service, payload, length=None):
    if length is None:
        length = len(payload)
    return bytes([service, 0, 0, 0]) + le16(length) + payload


def zs():
    ack = zs_msg(161, khi_frame(2, b"\x05\x01"))
    seeds = {}
    seeds["identify-answer"] = zs_msg(1, b"\x02\x05\x01")
    seeds["register-answer"] = zs_msg(17, b"\x00\x00") + zs_msg(17, b"\xff\x00")
    seeds["frames"] = ack + zs_msg(161, khi_frame(7, b"\x01\x00\x78\x56\x34\x12")) + ack
    seeds["header-only-frame"] = zs_msg(161, khi_frame(2, b"")) + ack
    seeds["short-frame"] = zs_msg(161, b"\x02\x00\x00\x00\x02") + ack
    seeds["frame-length-too-big"] = zs_msg(161, khi_frame(2, b"\x05\x01", length=1517)) + ack
    seeds["frame-length-past-message"] = zs_msg(161, khi_frame(2, b"\x05\x01", length=100))
    seeds["whole-record"] = zs_msg(161, khi_frame(1, bytes(1516)))
    seeds["record-plus-one"] = zs_msg(161, khi_frame(1, bytes(1516)) + b"\x00") + ack
    seeds["bad-magic"] = zs_msg(161, b"", magic=0xB5) + ack
    seeds["oversized-message"] = zs_msg(161, b"", length=0xFFFF) + ack
    seeds["empty-then-frame"] = zs_msg(18, b"") + ack
    seeds["truncated"] = ack + zs_msg(161, khi_frame(2, b"\x05\x01"))[:7]
    return seeds


# ---- fuzz_khi_replies: command, fail-at send, code, arguments, replies ----

def reply(service, payload, length=None, aux=0):
    if length is None:
        length = len(payload)
    return b"\x00" + bytes([service]) + le16(aux) + le16(length) + payload


UNUSABLE = b"\x01"
FAIL = b"\x02"


def replies():
    dl = lambda seq, n: bytes([seq]) + le32(n) + le16(n) + le32(0x04000000)
    seeds = {}
    seeds["dl-ack"] = b"\x00\x00\x00" + dl(5, 3) + reply(2, b"\x05\x05")
    seeds["dl-resend-then-ack"] = b"\x00\x00\x00" + dl(1, 16) + reply(2, b"\x04\x01\x11") + \
        reply(2, b"\x05\x01")
    seeds["dl-resend-any-service"] = b"\x00\x00\x00" + dl(9, 0) + reply(7, b"\x04\x00\x11") + FAIL
    seeds["dl-other-seq"] = b"\x00\x00\x00" + dl(255, 1496) + reply(2, b"\x05\x00")
    seeds["dl-send-fails"] = b"\x00\x01\x02" + dl(3, 3)
    seeds["dl-unusable"] = b"\x00\x00\x00" + dl(3, 3) + UNUSABLE
    seeds["dl-too-long"] = b"\x00\x00\x00" + dl(3, 1505)
    seeds["copy-ack"] = b"\x01\x00\x00" + b"\x01\x07" + le32(0x08000000) + le32(100) + \
        le32(0x04000000) + le32(0x1234) + le32(0x08000000) + reply(2, b"\x05\x07")
    seeds["copy-resend-is-refusal"] = b"\x01\x00\x00" + b"\x00\x07" + bytes(20) + \
        reply(2, b"\x04\x07\x11")
    seeds["dump-words"] = b"\x02\x00\x00" + le32(0x05000000) + le32(4) + \
        reply(7, b"\x14\x00" + le32(1) + le32(2) + le32(3) + le32(4))
    seeds["dump-longest"] = b"\x02\x00\x00" + le32(0) + le32(378) + \
        reply(7, b"\x14\x00" + bytes(1514))
    seeds["read-checked"] = b"\x03\x00\x00" + le32(0x0500009C) + b"\x20" + \
        reply(7, b"\x01\x00" + le32(2))
    seeds["read-checked-short"] = b"\x03\x00\x00" + le32(0x0500009C) + b"\x20" + \
        reply(7, b"\x01\x00\x02")
    seeds["write"] = b"\x04\x00\x00" + b"\x01" + le32(0x07000000) + b"\x20" + le32(1) + \
        le32(0) + reply(7, b"\x02\x00")
    seeds["whoareyou"] = b"\x04\x00\x00" + b"\x03" + bytes(13) + reply(7, b"\x01\x00" + le32(1))
    seeds["s2wf-recv"] = b"\x05\x00\x00" + b"\x00" + le16(8) + reply(1, bytes(range(20)))
    seeds["s2wf-send"] = b"\x05\x00\x00" + b"\x01" + le16(1516)
    seeds["mibget"] = b"\x06\x00\x00" + le16(1) + le16(2) + reply(1, b"\x01\x04\x01\x00")
    return seeds


# ---- fuzz_image_formats: mode byte, then a file or the makings of runs ----

def ihex(length_offset_type, data=b""):
    body = bytes.fromhex(length_offset_type) + data
    return (":" + (body + bytes([-sum(body) & 0xFF])).hex().upper() + "\n").encode()


def srec(kind, address, data=b""):
    body = bytes([len(address) + len(data) + 1]) + address + data
    return ("S" + kind + (body + bytes([~sum(body) & 0xFF])).hex().upper() + "\n").encode()


def elf(bits, segments, big_endian=False):
    """segments: (type, paddr, bytes, extra memory size) each, data after the headers."""
    head, entry = (64, 56) if bits == 64 else (52, 32)
    offset = head + entry * len(segments)
    ident = b"\x7fELF" + bytes([2 if bits == 64 else 1, 2 if big_endian else 1, 1]) + bytes(9)
    if bits == 64:
        header = ident + struct.pack("<HHIQQQIHHHHHH", 2, 0, 1, 0, head, 0, 0, head, entry,
                                     len(segments), 64, 0, 0)
    else:
        header = ident + struct.pack("<HHIIIIIHHHHHH", 2, 0, 1, 0, head, 0, 0, head, entry,
                                     len(segments), 40, 0, 0)
    table, data = b"", b""
    for kind, paddr, payload, bss in segments:
        size, memory = len(payload), len(payload) + bss
        if bits == 64:
            table += struct.pack("<IIQQQQQQ", kind, 5, offset, paddr, paddr, size, memory, 1)
        else:
            table += struct.pack("<IIIIIIII", kind, offset, paddr, paddr, size, memory, 5, 1)
        offset += size
        data += payload
    return header + table + data


def image_formats():
    FILE, RUNS = b"\x00", b"\x01"
    data16 = bytes(range(16))
    seeds = {}
    seeds["hex-linear"] = FILE + ihex("02000004", b"\x08\x00") + ihex("10000000", data16) + \
        ihex("10001000", data16[::-1]) + ihex("04000005", b"\x08\x00\x00\x00") + ihex("00000001")
    seeds["hex-segment-wrap"] = FILE + ihex("02000002", b"\x10\x00") + \
        ihex("08FFFC00", data16[:8]) + ihex("00000001")
    seeds["hex-crlf-lower"] = FILE + ihex("10FFF000", data16).lower().replace(b"\n", b"\r\n") + \
        b"\r\n" + ihex("00000001")
    seeds["hex-jumps"] = FILE + ihex("02000004", b"\xff\xff") + ihex("01FFF000", b"\x01") + \
        ihex("02000004", b"\x80\x00") + ihex("01000000", b"\x02") + ihex("00000001")
    seeds["hex-overlap"] = FILE + ihex("04000000", b"\x01\x02\x03\x04") + \
        ihex("04000200", b"\x03\x04\x05\x06") + ihex("00000001")
    seeds["hex-bad-checksum"] = FILE + b":0100000055AB\n" + ihex("00000001")
    seeds["srec-s1-s2-s3"] = FILE + srec("0", b"\x00\x00", b"hdr") + \
        srec("1", b"\x10\x00", data16) + srec("2", b"\x12\x34\x56", data16) + \
        srec("3", b"\x08\x00\x00\x00", data16) + srec("5", b"\x00\x03") + srec("9", b"\x00\x00")
    seeds["srec-s6-s8"] = FILE + srec("2", b"\x00\x00\x10", data16) + \
        srec("6", b"\x00\x00\x01") + srec("8", b"\x00\x00\x00")
    seeds["srec-top"] = FILE + srec("3", b"\xff\xff\xff\xf0", data16) + \
        srec("7", b"\x00\x00\x00\x00")
    segments = [(1, 0x08000000, data16 * 4, 0), (1, 0x08000100, b"", 64),
                (4, 0, data16[:4], 0), (1, 0x06000000, data16, 0x100)]
    seeds["elf32"] = FILE + elf(32, segments)
    seeds["elf64"] = FILE + elf(64, segments)
    seeds["elf32-overlap"] = FILE + elf(32, [(1, 0x03000000, data16, 0), (1, 0x03000008, data16[8:], 0)])
    seeds["elf64-big-endian"] = FILE + elf(64, segments, big_endian=True)
    seeds["elf32-cut"] = FILE + elf(32, segments)[:100]
    # Runs: count, start address, then per run a 16-bit length, its bytes,
    # a gap kind and the gap.
    seeds["runs-af1"] = b"\x01" + b"\x01" + le32(0x08000000) + le16(64) + data16 * 4 + b"\x00"
    seeds["runs-touching-lower-crlf"] = b"\x07" + b"\x03" + le32(0x0800FFF0) + \
        le16(40) + bytes(40) + b"\x00" + le16(24) + data16 + data16[:8] + b"\x01\x20" + \
        le16(3) + b"abc" + b"\x02" + le16(0x1234)
    seeds["runs-reversed-far-apart"] = b"\x0b" + b"\x04" + le32(0x00000010) + \
        le16(17) + bytes(range(17)) + b"\x03" + le32(0x7FFF0000) + le16(5) + b"12345" + b"\x03" + \
        le32(0x7FFFFFF0) + le16(16) + data16
    seeds["runs-top-of-space"] = RUNS + b"\x02" + le32(0xFFFFFFF8) + le16(100) + data16
    return seeds


def main():
    root = os.path.join(HERE, "corpus")
    for target, seeds in (("fuzz_options", options()), ("fuzz_uart_recv", uart()),
                          ("fuzz_zs_recv", zs()), ("fuzz_khi_replies", replies()),
                          ("fuzz_image_formats", image_formats())):
        d = os.path.join(root, target)
        os.makedirs(d, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
        print("%s: %d seeds" % (target, len(seeds)), file=sys.stderr)


if __name__ == "__main__":
    main()
