#!/usr/bin/python3
"""Reference values of the engine's clock reading: seconds + microseconds * 1e-6 formed in
x86 extended precision (64-bit significand, round to nearest) and rounded once to double.

The extended-precision steps are simulated with mpmath at 64 bits (the constant 1e-6 is
the 64-bit value nearest to 10^-6, the integers are exact); the last rounding is to 53
bits. Cases are picked where plain double arithmetic gives a different double, so an
implementation that forms the sum in double fails (the microsecond
counts are large for this reason); a few unsigned edge cases follow.

Remake: /usr/bin/python3 tools/oracles/clock_seconds.py > tests/data/clock_seconds.txt
Made with Python 3.11, mpmath 1.2.1.
Output: one case a line, "seconds microseconds expected-bits" (decimal, decimal, hex).
"""
import random
import struct
from fractions import Fraction

import mpmath
from mpmath import mp, mpf


def extended(seconds, micro):
    mp.prec = 64
    c = mpf('1e-6')
    total = mpf(seconds) + mpf(micro) * c
    mp.prec = 53
    rounded = +total
    mp.prec = 64
    return float(rounded)


def naive(seconds, micro):
    return float(seconds) + float(micro) * 1e-6


def bits(x):
    return struct.unpack('<Q', struct.pack('<d', x))[0]


def main():
    rng = random.Random(20261215)
    cases = []
    while len(cases) < 12:
        # Microseconds beyond a second make the product carry bits that double arithmetic
        # rounds away before the sum (with u below 10^6 the two forms almost never differ).
        s = rng.randrange(1_600_000_000, 2_100_000_000)
        u = rng.randrange(10**14, 10**16)
        e = extended(s, u)
        if e != naive(s, u):
            # the specified computation agrees with the correctly rounded value here
            if e == float(Fraction(s) + Fraction(u, 10**6)):
                cases.append((s, u, e))
    # small and unsigned edge cases: read as unsigned, not as signed
    for s, u in [(0, 0), (0, 1), (1, 500000), (2**64 - 1, 999999), (0, 2**63 + 1), (2**63, 0),
                 (2**53 + 1, 0), (2**53 + 1, 999999)]:
        cases.append((s, u, extended(s, u)))
    print('# seconds microseconds expected-bits; made by tools/oracles/clock_seconds.py, mpmath',
          mpmath.__version__)
    for s, u, e in cases:
        print(f'{s} {u} {bits(e):016x}')


main()
