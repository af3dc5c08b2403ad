#!/usr/bin/python3
"""Reference Tweedie log densities and their derivatives in phi and p beyond p = 2, over the
whole range the method rule sends to the Fourier inversion (xi = phi y^(p-2) up to
0.14/(p - 2)), by the V series of tweedie_mp_derivs.logf (80 extra digits against the
cancellation of its alternating terms) and mp.diff at 40 digits; and the log likelihood of an
intercept-only fit.

Remake:  /usr/bin/python3 tools/oracles/tweedie_mp_beyond_two.py   (from the repository root)
Writes:  tests/data/tweedie_beyond_two_mp.txt
  dens y mu phi p logf dLogDphi dLogDp
  loglik p phi n first last sum   (n responses equally spaced from first to last, mu their
                                   mean: the maximum-likelihood mean of the intercept-only
                                   fit with log link)
  tail y mu phi p logf             from p = 2.01 to 2.1 at xi = phi y^(p-2) above 0.9, where
                                   the inversion's model and the V series take over from the
                                   tabulated density
"""
import os
import sys

import mpmath as mp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tweedie_mp_derivs import logf  # noqa: E402

mp.mp.dps = 40
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data")


def num(v):
    return mp.nstr(mp.mpf(v), 17)


def main():
    rows = []
    # y = 1.3, mu = 1.1 (mu = y from p = 10, where phi is so small that d(y, mu)/(2 phi) would
    # swamp the rest): xi = phi 1.3^(p - 2) at fractions of the method's range 0.14/(p - 2)
    for p in [2.085, 2.12, 2.3, 3.0, 4.5, 10.0, 30.0, 100.0]:
        top = 0.14 / (p - 2)
        for f in [0.08, 0.35, 0.7, 0.995]:
            y, mu = 1.3, (1.1 if p < 10 else 1.3)
            phi = float(f * top / mp.mpf(y) ** (p - 2))
            v = logf(y, mu, phi, p)
            dphi = mp.diff(lambda s: logf(y, mu, s, p), phi)
            dp = mp.diff(lambda q: logf(y, mu, phi, q), p)
            rows.append("dens %r %r %r %r %s %s %s" % (y, mu, phi, p, num(v), num(dphi), num(dp)))
    ys = [0.3 + 1.2 * i / 19 for i in range(20)]
    mu = mp.fsum(mp.mpf(y) for y in ys) / 20
    ll = mp.fsum(logf(y, mu, 1.1, 2.12) for y in ys)
    rows.append("loglik 2.12 1.1 20 0.3 1.5 %s" % num(ll))
    for p in [2.01, 2.03, 2.06, 2.1]:
        for xi in [0.95, 3.0, 10.0, 1.5 * 0.14 / (p - 2)]:
            y, mu = 1.3, 1.1
            phi = float(xi / mp.mpf(y) ** (p - 2))
            rows.append("tail %r %r %r %r %s" % (y, mu, phi, p, num(logf(y, mu, phi, p))))
    with open(os.path.join(OUT, "tweedie_beyond_two_mp.txt"), "w") as f:
        f.write("# see tools/oracles/tweedie_mp_beyond_two.py for the columns\n")
        f.write("# made by tools/oracles/tweedie_mp_beyond_two.py (mpmath %s)\n" % mp.__version__)
        for r in rows:
            f.write(r + "\n")


if __name__ == "__main__":
    main()
