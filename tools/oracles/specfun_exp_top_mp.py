"""e^x near the ends of the double range, where the range reduction's constant matters most.

Remake:   python3 tools/oracles/specfun_exp_top_mp.py   (from the repository root)
Writes:   tests/data/specfun_exp_top.txt: x and e^x (mpmath, 60 digits), one pair per line.
Points: the 40 largest doubles whose e^x is finite (the largest is 709.782712893384), doubles
near n ln 2 for large |n| on both sides, and the bottom of the range down to -708.3964185.
"""
import math
import sys

import mpmath
from mpmath import mp, mpf

mp.dps = 60
top = mpmath.log(mpf(sys.float_info.max))
xs = []
x = 709.782712893384
assert mpf(x) < top and mpf(math.nextafter(x, math.inf)) > top
for _ in range(40):
    xs.append(x)
    x = math.nextafter(x, 0.0)
ln2 = mpmath.log(2)
for n in (1023, 1000, 900, 700, 500, 300, -300, -500, -700, -900, -1000, -1021):
    c = float(n * ln2)
    for k in range(-2, 3):
        v = c
        step = math.inf if k > 0 else -math.inf
        for _ in range(abs(k)):
            v = math.nextafter(v, step)
        if -708.3964185 <= v <= 709.782712893384:
            xs.append(v)
for v in (-708.3964185, -708.39641, -708.0, -705.5, 705.5, 709.0, 709.7):
    xs.append(v)
lines = ["# x e^x, near the ends of the range",
         "# made by tools/oracles/specfun_exp_top_mp.py (mpmath %s, 60 digits)" % mpmath.__version__]
for v in xs:
    lines.append("%s %s" % (repr(v), mpmath.nstr(mpmath.exp(mpf(v)), 25, min_fixed=1, max_fixed=0)))
with open("tests/data/specfun_exp_top.txt", "w") as f:
    f.write("\n".join(lines) + "\n")
