#!/usr/bin/env python3
"""Expected values for the password-hash tests, computed from the schemes' definitions.

Scheme 2: s = "_copper_lanterns_" + password + user, upper-cased a..z; c = ~CRC32 register
(register starts at 0xFFFFFFFF: the standard CRC-32 of s); h = PJW(s) started at c; result bytes
h3 c2 h1 c3 h0 c1 h2 c0. Legacy: PJW of the upper-cased password from 0, as a double
0.0 + h / 1.0, little-endian.
"""
import struct
import zlib


def up(b: bytes) -> bytes:
    return bytes(x - 32 if 0x61 <= x <= 0x7A else x for x in b)


def pjw(h: int, data: bytes) -> int:
    for b in data:
        h = ((h << 4) + b) & 0xFFFFFFFF
        g = h & 0xF0000000
        if g:
            h = h ^ (g >> 24) ^ g
    return h


def scheme2(user: bytes, pw: bytes) -> bytes:
    s = up(b"_copper_lanterns_" + pw + user)
    c = zlib.crc32(s) & 0xFFFFFFFF
    h = pjw(c, s)
    hb = h.to_bytes(4, "big")  # h3 h2 h1 h0
    cb = c.to_bytes(4, "big")
    return bytes([hb[0], cb[1], hb[2], cb[0], hb[3], cb[2], hb[1], cb[3]])


def legacy(pw: bytes) -> bytes:
    return struct.pack("<d", 0.0 + pjw(0, up(pw)) / 1.0)


def c_bytes(b: bytes) -> str:
    return "{" + ", ".join(f"0x{x:02X}" for x in b) + "}"


for user, pw in [(b"", b""), (b"admin", b"secret"), (b"(nobody)", b""), (b"Operator", b"Pa55word!")]:
    print(f'  {{"{user.decode()}", "{pw.decode()}", {c_bytes(scheme2(user, pw))}}},')
for pw in [b"", b"secret", b"Pa55word!", b"a much longer password than eight"]:
    print(f'  {{"{pw.decode()}", {c_bytes(legacy(pw))}}},')
