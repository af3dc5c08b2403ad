"""Natural logarithms of doubles at 40 digits, for the block logarithm's tests.

Remake:   python3 tools/oracles/specfun_log_mp.py   (from the repository root)
Writes:   tests/data/specfun_log_mp.txt: x, then log(x) as the double nearest to it and the
          double nearest to the rest (log(x) - hi), all three in hexadecimal, one x per line.
Points: subnormals, 1 +- 2^-k and the doubles next to 1, every power of 2 from 2^-1074 to
2^1023 in steps of 7 and the ends, the largest doubles, doubles next to e^j, and random
doubles: log-uniform over the whole range, uniform in [0.5, 2] and in [0.99, 1.01] (fixed
seed).
"""
import math
import random
import struct
import sys

import mpmath
from mpmath import mp, mpf

mp.dps = 40


def fromBits(u):
    return struct.unpack("<d", struct.pack("<Q", u))[0]


xs = []
# Subnormals: the least, the largest, powers of 2 and random ones.
xs += [fromBits(1), fromBits(2), fromBits(3), fromBits(0x000FFFFFFFFFFFFF), fromBits(0x0008000000000000)]
rng = random.Random(20261216)
xs += [fromBits(rng.randrange(1, 1 << 52)) for _ in range(150)]
# Near 1.
for k in range(1, 54):
    xs += [1.0 + 2.0**-k, 1.0 - 2.0**-k]
for j in range(1, 40):
    xs += [1.0 + j * 2.0**-52, 1.0 - j * 2.0**-53]
xs += [1.0, math.nextafter(1.0, 2.0), math.nextafter(1.0, 0.0)]
# Powers of 2 and their neighbours.
for e in list(range(-1074, 1024, 7)) + [-1022, -1, 1, 1023]:
    v = math.ldexp(1.0, e)
    xs.append(v)
    if e > -1074:
        xs += [math.nextafter(v, 0.0), math.nextafter(v, math.inf)]
# Large values.
big = sys.float_info.max
for _ in range(20):
    xs.append(big)
    big = math.nextafter(big, 0.0)
xs += [1e300, 1.7e308, 2.0**1000 * 1.5]
# Next to e^j, where log x is near an integer.
for j in list(range(-700, 701, 13)) + [-1, 1, 2, 3]:
    v = float(mpmath.exp(j))
    if v > 0 and math.isfinite(v):
        xs += [v, math.nextafter(v, 0.0), math.nextafter(v, math.inf)]
# Random.
for _ in range(1500):
    xs.append(math.ldexp(rng.uniform(1.0, 2.0), rng.randrange(-1022, 1024)))
for _ in range(800):
    xs.append(rng.uniform(0.5, 2.0))
for _ in range(500):
    xs.append(rng.uniform(0.99, 1.01))

seen = set()
lines = ["# x log(x)_hi log(x)_lo (hexadecimal doubles; hi nearest to log x, lo nearest to the rest)",
         "# made by tools/oracles/specfun_log_mp.py (mpmath %s, 40 digits)" % mpmath.__version__]
for x in xs:
    if x in seen or not (x > 0 and math.isfinite(x)):
        continue
    seen.add(x)
    ref = mpmath.log(mpf(x))
    hi = float(ref)
    for step in (-math.inf, math.inf):  # the nearest double, whatever float() rounds by
        while abs(mpf(math.nextafter(hi, step)) - ref) < abs(mpf(hi) - ref):
            hi = math.nextafter(hi, step)
    lo = float(ref - mpf(hi))
    lines.append("%s %s %s" % (float.hex(x), float.hex(hi), float.hex(lo)))
with open("tests/data/specfun_log_mp.txt", "w") as f:
    f.write("\n".join(lines) + "\n")
print(len(lines) - 2, "points")
