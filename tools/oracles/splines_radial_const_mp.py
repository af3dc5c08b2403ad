#!/usr/bin/python3
"""Constants of the thin-plate radial function eta for every order m and dimension d up to
10 with 2m > d (Duchon 1977; Wood 2003, eq. 4), evaluated with mpmath at 50 digits:

  d even: eta = (-1)^(m + 1 + d/2) / (2^(2m-1) pi^(d/2) (m-1)! (m-d/2)!) r^(2m-d) log r
  d odd:  eta = Gamma(d/2 - m) / (2^(2m) pi^(d/2) (m-1)!) r^(2m-d)

Gamma(d/2 - m) is taken directly from mpmath's gamma at the half-integer argument.

Remake:   /usr/bin/python3 tools/oracles/splines_radial_const_mp.py
Writes:   tests/data/splines_radial_const.txt
"""
import os
import mpmath as mp

mp.mp.dps = 50
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data")

rows = []
for d in range(1, 11):
    for m in range(1, 11):
        if 2 * m <= d:
            continue
        if d % 2 == 0:
            c = mp.mpf(-1) ** (m + 1 + d // 2) / (
                mp.mpf(2) ** (2 * m - 1) * mp.pi ** (d // 2) * mp.factorial(m - 1)
                * mp.factorial(m - d // 2))
        else:
            c = mp.gamma(mp.mpf(d) / 2 - m) / (
                mp.mpf(2) ** (2 * m) * mp.pi ** (mp.mpf(d) / 2) * mp.factorial(m - 1))
        rows.append("%d %d %s" % (d, m, mp.nstr(c, 20, min_fixed=1, max_fixed=0)))

with open(os.path.join(OUT, "splines_radial_const.txt"), "w") as f:
    f.write("# d m c_eta\n")
    f.write("# made by tools/oracles/splines_radial_const_mp.py (mpmath %s, 50 digits)\n"
            % mp.__version__)
    f.write("\n".join(rows) + "\n")
