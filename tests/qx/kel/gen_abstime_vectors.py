#!/usr/bin/env python3
"""Writes abstime_vectors.inc: expected values for the fixed-point time tests.

Every expectation is computed here from the definitions of the 64.64 format with exact rational
arithmetic (fractions.Fraction), not from the C++ code:
  - a value is the two's-complement 128-bit integer w0:w1:w2:w3 times 2^-64;
  - from a double: the exact value truncated toward zero to a multiple of 2^-64; infinities,
    not-a-numbers and magnitudes of 2^63 or more give the largest / smallest value by sign;
  - to a double: w3*2^-64 + w2*2^-32, then + w1, then + w0*2^32, each sum rounded to double
    (on the magnitude; the sign applied at the end); the fraction: the first sum alone;
  - product: the exact product of the magnitudes rounded half away from zero to 2^-64, kept
    modulo 2^128, then given the sign;
  - quotient: |a| / |b| truncated toward zero to 2^-64, modulo 2^128, with the sign;
    remainder: a - (quotient x b) with the product above;
  - rounding to an integer: modes 1 (nearest, ties to even), 2 (toward zero), 3 (up), 4 (down),
    other modes truncate and fail with -50003; a result outside the format (it wraps) or outside
    the caller's limits fails with -50175, and the value keeps the rounded (wrapped) result;
  - counts since an epoch: add the epoch's offset, multiply by or divide by the unit's factor,
    round within the signed 64-bit range; each step's failure is kept only when none came first.

Run: python3 tests/qx/kel/gen_abstime_vectors.py > tests/qx/kel/abstime_vectors.inc
"""
import math
import struct
from fractions import Fraction as F

ONE = 1 << 64
MOD = 1 << 128
HALF_RANGE = 1 << 127  # raw bound of the signed format
UNKNOWN = -50003
OVERFLOW = -50175


def raw_of(x: F) -> int:
    """Exact rational that is a multiple of 2^-64 -> raw integer."""
    r = x * ONE
    assert r.denominator == 1, x
    return int(r)


def wrap(raw: int) -> int:
    """Raw integer -> signed 128-bit value (two's complement wrap)."""
    raw %= MOD
    return raw - MOD if raw >= HALF_RANGE else raw


def words(raw: int):
    u = raw % MOD
    return [(u >> s) & 0xFFFFFFFF for s in (96, 64, 32, 0)]


def cwords(raw: int) -> str:
    return "{" + ", ".join(f"0x{w:08X}u" for w in words(raw)) + "}"


MAX = HALF_RANGE - 1
MIN = -HALF_RANGE


def trunc_div(n: int, d: int) -> int:
    q = abs(n) // abs(d)
    return q if (n >= 0) == (d >= 0) else -q


def from_double(d: float) -> int:
    if math.isinf(d) or math.isnan(d):
        neg = math.copysign(1.0, d) < 0
        return MIN if neg else MAX
    if abs(d) >= 2.0**63:
        return MIN if d < 0 else MAX
    return trunc_div(F(d).numerator * ONE, F(d).denominator)


def to_double(raw: int) -> float:
    neg = raw < 0
    m = (-raw) % MOD if neg else raw % MOD
    w0, w1, w2, w3 = words(m)
    r = float(w3) * 2.0**-64
    r = r + float(w2) * 2.0**-32
    r = r + float(w1)
    r = r + float(w0) * 2.0**32
    return -r if neg else r


def fraction(raw: int) -> float:
    _, _, w2, w3 = words(raw)
    return float(w3) * 2.0**-64 + float(w2) * 2.0**-32


def mul(a: int, b: int) -> int:
    p = abs(a) * abs(b)
    m = ((p + (1 << 63)) >> 64) % MOD  # half away from zero on the magnitude
    return wrap(-m if (a < 0) != (b < 0) else m)


def div(a: int, b: int):
    if a == 0:
        return 0, 0
    q = (abs(a) * ONE // abs(b)) % MOD
    q = wrap(-q if (a < 0) != (b < 0) else q)
    return q, wrap(a - mul(q, b))


def round_int(raw: int, mode: int, lo: int, hi: int, status: int):
    """lo/hi are integer limits; returns (raw result, status)."""

    def put(s, code):
        return code if s >= 0 else s

    x = F(raw, ONE)
    t = math.trunc(x)
    if mode == 2:
        r = t
    elif mode == 3:
        r = math.ceil(x)
    elif mode == 4:
        r = math.floor(x)
    elif mode == 1:
        r = round(x)  # Python rounds a Fraction half to even
    else:
        return wrap(t * ONE), put(status, UNKNOWN)
    rr = r * ONE
    if not (MIN <= rr <= MAX):
        return wrap(rr), put(status, OVERFLOW)
    if r > hi or r < lo:
        status = put(status, OVERFLOW)
    return rr, status


EPOCHS = {1: 60052752000, 1601: 9561628800, 1970: -2082844800}
UNITS = {
    919263159: ("mul", 10**18), 919263162: ("mul", 10**15), 919263165: ("mul", 10**12),
    919263168: ("mul", 10**9), 919263170: ("mul", 10**7), 919263171: ("mul", 10**6),
    919263174: ("mul", 10**3), 919263177: ("one", 1), 919263179: ("div", 60),
    919263181: ("div", 3600), 919263183: ("div", 86400),
}


def count(raw: int, epoch: int, unit: int, mode: int, status: int):
    def put(s, code):
        return code if s >= 0 else s

    v = raw
    if epoch in EPOCHS:
        s = v + EPOCHS[epoch] * ONE
        if not (MIN <= s <= MAX):
            status = put(status, OVERFLOW)
        v = wrap(s)
    else:
        status = put(status, UNKNOWN)
    if unit in UNITS:
        kind, k = UNITS[unit]
        if kind == "mul":
            p = v * k  # exact: an integer factor needs no rounding
            if not (MIN <= p <= MAX):
                status = put(status, OVERFLOW)
            v = wrap(p)
        elif kind == "div":
            v = trunc_div(v, k)
    else:
        status = put(status, UNKNOWN)
    r, status = round_int(v, mode, -(1 << 63), (1 << 63) - 1, status)
    n = (r >> 64) % (1 << 64)
    if n >= 1 << 63:
        n -= 1 << 64
    return n, status


def cdouble(d: float) -> str:
    if math.isnan(d):
        return ("-" if math.copysign(1.0, d) < 0 else "") + "kNaN"
    if math.isinf(d):
        return "-kInf" if d < 0 else "kInf"
    if d == 0.0:
        return "-0.0" if math.copysign(1.0, d) < 0 else "0.0"
    return d.hex()


def cint64(n: int) -> str:
    if n == -(1 << 63):
        return "INT64_MIN"
    return f"{n}LL"


PRELUDE = """#pragma once
#include <cstdint>
#include <limits>

namespace abstime_vectors {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct W {
  uint32_t w[4];
};
struct FromDoubleCase {
  double in;
  W out;
};
struct ToDoubleCase {
  W in;
  double value;
  double frac;
};
struct BinaryCase {
  W a, b, result, rest;
};
struct RoundCase {
  W in;
  int32_t mode;
  int64_t lo, hi;
  int32_t statusBefore;
  W out;
  int32_t status;
};
struct CountCase {
  W in;
  int32_t epoch, unit, mode, statusBefore;
  int64_t count;
  int32_t status;
};
struct ClockCase {
  long long s;
  long ns;
  W out;
};
"""


def main():
    out = []
    w = out.append
    w("// Generated by tests/qx/kel/gen_abstime_vectors.py; do not edit.")
    w(PRELUDE)

    # Doubles to words.
    doubles = [0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 1.5, -1.5, 0.1, -0.1, 2.0**-64, 2.0**-65,
               3 * 2.0**-65, -3 * 2.0**-65, 1e-20, 5e-324, 123456.789, 2082844800.25,
               1e18, 2.0**62, 2.0**63 - 1024, -(2.0**63 - 1024), 2.0**63, -(2.0**63), 1e30,
               -1e30, 1.7976931348623157e308, math.inf, -math.inf, math.nan, -math.nan]
    w("constexpr FromDoubleCase kFromDouble[] = {")
    for d in doubles:
        w(f"    {{{cdouble(d)}, {cwords(from_double(d))}}},")
    w("};")

    # Words to doubles and fractions.
    raws = [0, ONE, -ONE, ONE // 2 * 3, -(ONE // 2 * 3), 1, -1, MAX, MIN, MAX - ONE + 1,
            0x123456789ABCDEF00FEDCBA987654321, -0x123456789ABCDEF00FEDCBA987654321,
            0x00000000000000007FFFFFFFFFFFFFFF, 0x0000000000000000FFFFFFFFFFFFFFFF,
            0x00000000001FFFFFFFFFFFFFFFFFFFFF, 2082844800 * ONE + (ONE >> 2)]
    w("constexpr ToDoubleCase kToDouble[] = {")
    for r in raws:
        w(f"    {{{cwords(r)}, {cdouble(to_double(r))}, {cdouble(fraction(r))}}},")
    w("};")

    # Products.
    h = ONE // 2
    pairs = [(3 * ONE, -h), (1, h), (-1, h), (1, ONE // 4), (3, h), (-3, h), (-3 * h, -3 * h),
             (MIN, ONE), (MIN, -ONE), (MAX, 2 * ONE), (MAX, MAX), (MIN, MIN),
             (0x000000007C25B0800000000000000000 + (ONE >> 3), 10**7 * ONE),
             (0x00000001234567890ABCDEF012345678, -0x000000000000000C0FFEE00DEADBEEF1),
             (0, MAX)]
    w("constexpr BinaryCase kMultiply[] = {")
    for a, b in pairs:
        w(f"    {{{cwords(a)}, {cwords(b)}, {cwords(mul(a, b))}, {{}}}},")
    w("};")

    # Quotients and remainders.
    dpairs = [(7 * ONE, 2 * ONE), (ONE, 3 * ONE), (-ONE, 3 * ONE), (ONE, -3 * ONE),
              (-7 * ONE, -2 * ONE), (ONE, 1), (ONE, 2), (2082844800 * ONE, 86400 * ONE),
              (0, 5 * ONE), (MAX, ONE), (MIN, ONE), (MIN, -ONE), (1, 3 * ONE),
              (0x123456789ABCDEF00FEDCBA987654321, 0x00000000000000029E3779B97F4A7C15),
              (-0x123456789ABCDEF00FEDCBA987654321, 0x00000000000000000000000000000007)]
    w("constexpr BinaryCase kDivide[] = {")
    for a, b in dpairs:
        q, r = div(a, b)
        w(f"    {{{cwords(a)}, {cwords(b)}, {cwords(q)}, {cwords(r)}}},")
    w("};")

    # Rounding to an integer: value, mode, limits, status before -> value, status after.
    I64 = (-(1 << 63), (1 << 63) - 1)
    rcases = [
        (F(5, 2), 1, I64, 0), (F(7, 2), 1, I64, 0), (F(-5, 2), 1, I64, 0),
        (F(-7, 2), 1, I64, 0), (F(11, 4), 1, I64, 0), (F(-9, 4), 1, I64, 0),
        (F(-3, 4), 1, I64, 0), (F(-1, 2), 1, I64, 0), (F(1, 2), 1, I64, 0),
        (F(3, 2), 1, I64, 0), (F(43, 16), 2, I64, 0), (F(-43, 16), 2, I64, 0),
        (F(-5, 2), 3, I64, 0), (F(9, 4), 3, I64, 0), (F(2), 3, I64, 0), (F(-1, 2), 3, I64, 0),
        (F(9, 4), 4, I64, 0), (F(-9, 4), 4, I64, 0), (F(-1, 2), 4, I64, 0),
        (F(-2), 4, I64, 0), (F(43, 16), 7, I64, 0), (F(-43, 16), 0, I64, 5),
        (F(43, 16), 7, I64, -1), (F(3, 2), 1, (-100, 1), 0), (F(-3, 2), 1, (-1, 100), 0),
        (F(3, 2), 1, (-100, 1), -9), (F(MAX, ONE), 1, I64, 0), (F(MAX, ONE), 3, I64, 0),
        (F(MAX, ONE), 2, I64, 0), (F(MIN, ONE), 4, I64, 0), (F(MIN + 1, ONE), 4, I64, 0),
        (F(MIN + 1, ONE), 3, I64, 0), (F(1, 2), 1, I64, 42),
    ]
    w("constexpr RoundCase kRound[] = {")
    for x, mode, (lo, hi), st in rcases:
        raw = raw_of(x)
        r, s = round_int(raw, mode, lo, hi, st)
        w(f"    {{{cwords(raw)}, {mode}, {cint64(lo)}, {cint64(hi)}, {st}, {cwords(r)}, {s}}},")
    w("};")

    # Counts since an epoch.
    bias = 2082844800 * ONE
    t = bias + 3 * h  # 1970-01-01 00:00:01.5 UTC
    ccases = [(t, 1970, u, 1, 0) for u in UNITS]
    ccases += [
        (0, 1, 919263177, 1, 0), (0, 1601, 919263177, 1, 0), (0, 1970, 919263177, 1, 0),
        (bias + 1234567 * ONE + (ONE >> 4), 1601, 919263170, 1, 0),
        (bias - 3 * h, 1970, 919263174, 1, 0), (bias - 3 * h, 1970, 919263177, 4, 0),
        (bias - 3 * h, 1970, 919263177, 3, 0), (bias - 3 * h, 1970, 919263179, 4, 0),
        (bias + 90 * ONE, 1970, 919263179, 1, 0), (bias + 150 * ONE, 1970, 919263179, 1, 0),
        (bias + 86400 * 3 * ONE, 1970, 919263183, 2, 0), (t, 2000, 919263177, 2, 0),
        (t, 1970, 5, 2, 0), (t, 2000, 5, 2, 0), (t, 1970, 919263177, 9, 0),
        (t, 2000, 919263177, 9, 0), (t, 1970, 919263177, 9, -4), (t, 1970, 919263177, 1, 3),
        (MAX, 1, 919263177, 2, 0), (MIN, 1970, 919263177, 2, 0),
        ((1 << 40) * ONE, 1970, 919263159, 1, 0),
        # 2^62 s in attoseconds wraps to exactly 0: the sign alone would not tell.
        ((1 << 62) * ONE - EPOCHS[1970] * ONE, 1970, 919263159, 1, 0),
        (MAX, 1970, 919263177, 1, 0), (-ONE * 5, 1970, 919263168, 1, 0),
    ]
    w("constexpr CountCase kCount[] = {")
    for raw, epoch, unit, mode, st in ccases:
        n, s = count(raw, epoch, unit, mode, st)
        w(f"    {{{cwords(raw)}, {epoch}, {unit}, {mode}, {st}, {cint64(n)}, {s}}},")
    w("};")

    # Clock readings: seconds, nanoseconds -> time.
    readings = [(0, 0), (0, 500000000), (1, 1), (946728000, 0), (1767225600, 999999999),
                (0x7FFFFFFF, 250000000), (0xFFFFFFFF, 0)]
    w("constexpr ClockCase kClock[] = {")
    for s, ns in readings:
        raw = (s % (1 << 32)) * ONE + from_double(ns / 1e9) + 2082844800 * ONE
        w(f"    {{{s}LL, {ns}L, {cwords(raw)}}},")
    w("};")

    w("")
    w("}  // namespace abstime_vectors")
    print("\n".join(out))


if __name__ == "__main__":
    main()
