#!/usr/bin/python3
"""Reference Tweedie log densities and their derivatives in phi and p beyond p = 2 for responses
far from 1 (y = mu = 1.3 c, c from 1e-4 to 1e4: no deviance part), where xi = phi y^(p-2)
moves with p at fixed phi by xi log y: the derivatives of the direct Fourier inversion, over the
range the method rule sends to it (xi at 0.08 and 0.7 of 0.14/(p - 2)), and of the V series
beyond it (xi at 1.05, 3 and 30 times 0.14/(p - 2)).

Remake:  /usr/bin/python3 tools/oracles/tweedie_mp_direct_units.py   (from the repository root)
Writes:  tests/data/tweedie_direct_units_mp.txt, tests/data/tweedie_vseries_units_mp.txt
Columns: y mu phi p logf dLogDphi dLogDp (17 significant digits)

log f by the V series of tweedie_mp_derivs.logf (80 extra digits against the cancellation of
its alternating terms, checked against 120), and at p = 2.0005 (where the series' terms grow
too large) by mpmath's Talbot inversion of the transform (tweedie_mp_near_two.logf, at two
working precisions, which must agree); derivatives by mp.diff at 40 digits
(in log phi for phi).
"""
import os
import sys

import mpmath as mp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tweedie_mp_derivs import check_v, logf as v_logf  # noqa: E402
from tweedie_mp_near_two import logf as talbot_logf, write_rows  # noqa: E402

mp.mp.dps = 40

# p, the factors c of the response (y^(p-2) must stay a double)
DIRECT = [(2.0005, [1e-4, 1e4]), (2.05, [1e-4, 1e4]), (2.5, [1e-4, 1e4]), (3.5, [1e-4, 1e4]),
          (10.0, [1e-3, 1e3]), (100.0, [0.1, 10.0])]
SERIES = [(2.01, [1e-4, 1e4]), (2.05, [1e-4, 1e4]), (2.12, [1e-4, 1e4]), (2.5, [1e-4, 1e4]),
          (4.5, [1e-4, 1e4]), (10.0, [1e-3, 1e3]), (100.0, [0.1, 10.0])]


def num(v):
    return mp.nstr(mp.mpf(v), 17)


def rows_for(cases, fractions):
    rows = []
    for p, factors in cases:
        top = 0.14 / (p - 2)
        for c in factors:
            for f in fractions:
                y = mu = 1.3 * c
                phi = float(f * top / mp.mpf(y) ** (p - 2))
                if p < 2.01:
                    logf = talbot_logf
                else:
                    check_v(y, phi, p)
                    logf = v_logf
                v = logf(y, mu, phi, p)
                # in log phi: phi ranges from 1e-112 to 1e84
                dphi = mp.diff(lambda u: logf(y, mu, phi * mp.exp(u), p), 0) / phi
                dp = mp.diff(lambda q: logf(y, mu, phi, q), p)
                rows.append("%r %r %r %r %s %s %s" % (y, mu, phi, p, num(v), num(dphi), num(dp)))
    return rows


def main():
    script = "tweedie_mp_direct_units.py"
    write_rows("tweedie_direct_units_mp.txt", script, rows_for(DIRECT, [0.08, 0.7]))
    write_rows("tweedie_vseries_units_mp.txt", script, rows_for(SERIES, [1.05, 3.0, 30.0]))


if __name__ == "__main__":
    main()
