#!/usr/bin/python3
"""Reference values of log Gamma(a, x) = log of the integral of t^(a-1) e^-t over [x, inf)
(not regularised) for the scaled mode of the trapezoidal integrator, computed with mpmath
at 40 digits.

Remake:   /usr/bin/python3 tools/oracles/quad_trapezoid_mp.py
Writes:   tests/data/quad_trapezoid_mp.txt   a x log(Gamma(a, x))
Made with mpmath 1.2.1.
"""
import os
import mpmath as mp

mp.mp.dps = 40
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data")

rows = []
for a in (50, 500, 5000):
    for r in ("0.01", "0.3", "0.9", "1", "1.1", "2", "5", "30"):
        x = mp.mpf(a) * mp.mpf(r)
        v = mp.log(mp.gammainc(a, x, mp.inf))
        rows.append("%d %s %s" % (a, mp.nstr(x, 17), mp.nstr(v, 25)))
with open(os.path.join(OUT, "quad_trapezoid_mp.txt"), "w") as f:
    f.write("# a x log(integral of t^(a-1) e^-t over [x, inf))\n")
    f.write("# made by tools/oracles/quad_trapezoid_mp.py (mpmath %s, %d digits)\n" % (mp.__version__, mp.mp.dps))
    f.write("\n".join(rows) + "\n")
