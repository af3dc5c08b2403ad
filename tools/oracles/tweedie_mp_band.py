#!/usr/bin/python3
"""Tweedie log densities in the band around p = 2 where phi is small and y far from mu.

Remake:  /usr/bin/python3 tools/oracles/tweedie_mp_band.py   (from the repository root)
Writes:  tests/data/tweedie_band_mp.txt. Made with the mpmath version printed in its header.

Column logf: the true log density at p (the W series of tweedie_mp_derivs.py, 50 digits; p < 2
only: the V series above 2 needs far more digits at these small xi).
The first two rows have a small phi and y far from mu: the deviance part -d/(2 phi) of the log
density is large at p +- 0.08, and a quadratic in p through the whole log densities there is
off by 2 and 28 in the log; the last two are ordinary rows.

Columns: y mu phi p logf.
"""
import mpmath as mp

from tweedie_mp_derivs import logf

mp.mp.dps = 50

# y mu phi p
cases = [
    (0.01, 100.0, 0.001, 1.95),
    (1e-05, 1000.0, 0.001, 1.99),
    (1.0, 3.0, 0.01, 1.95),
    (1.0, 3.0, 0.1, 1.95),
]

if __name__ == "__main__":
    with open("tests/data/tweedie_band_mp.txt", "w") as out:
        out.write("# y mu phi p logf\n")
        out.write("# made by tools/oracles/tweedie_mp_band.py (mpmath %s, 50 digits)\n" % mp.__version__)
        for y, mu, phi, p in cases:
            P = mp.mpf(p)
            out.write("%r %r %r %r %s\n" % (y, mu, phi, p, mp.nstr(logf(y, mu, phi, P), 17)))
