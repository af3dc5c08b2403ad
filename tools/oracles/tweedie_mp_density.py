#!/usr/bin/python3
"""Reference Tweedie log densities for p > 2 (V series region) by the 60-digit V series.

Remake:  /usr/bin/python3 tools/oracles/tweedie_mp_density.py   (from the repository root)
Writes:  tests/data/tweedie_density_v_mp.txt. Made with mpmath 1.3.0.

log f(y; mu, phi) = log f(1; 1, xi) - log y - d(y, mu)/(2 phi), xi = phi y^(p-2), with
log f(1; 1, xi) from tweedie_mp_series.v_series and the closed-form unit deviance at 50 digits.
Columns: y mu phi p logf (17 significant digits).
"""
import os
import sys

import mpmath as mp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tweedie_mp_series import v_series  # noqa: E402

cases = [(2.0, 1.5, 0.8, 2.5), (0.5, 1.0, 2.0, 3.0), (3.0, 2.0, 1.5, 3.5), (1.2, 0.9, 0.1, 12.0), (7.0, 5.0, 2.0, 5.0),
         (0.8, 1.1, 1.5, 2.2)]
with open("tests/data/tweedie_density_v_mp.txt", "w") as out:
    out.write("# y mu phi p logf\n# made by tools/oracles/tweedie_mp_density.py (mpmath %s)\n" % mp.__version__)
    for y, mu, phi, p in cases:
        mp.mp.dps = 50
        Y, M, F, P = mp.mpf(y), mp.mpf(mu), mp.mpf(phi), mp.mpf(p)
        xi = F * Y ** (P - 2)
        d = 2 * (Y * (Y ** (1 - P) - M ** (1 - P)) / (1 - P) + (M ** (2 - P) - Y ** (2 - P)) / (2 - P))
        std = v_series(P, xi)  # works at 60 digits
        mp.mp.dps = 50
        lf = std - mp.log(Y) - d / (2 * F)
        out.write("%r %r %r %r %s\n" % (y, mu, phi, p, mp.nstr(lf, 17)))
