#!/usr/bin/python3
"""Reference Tweedie log densities and their derivatives in phi and p for 2 < p < 2.01 at
xi = phi y^(p-2) above 0.9, where the inversion of the Laplace transform takes over from the
tail table, by mpmath.

Remake:  /usr/bin/python3 tools/oracles/tweedie_mp_near_two.py   (from the repository root;
         about a minute)
Writes:  tests/data/tweedie_near_two_mp.txt
Made with mpmath 1.2.1 under /usr/bin/python3 (the version is written into the file).

log f(y; mu, phi) = log f(1; 1, xi) - log y - d(y, mu)/(2 phi), d the unit deviance, with
f(1; 1, xi) from mpmath's Talbot inversion at 40 digits of the Laplace transform of the law of
mean 1 and dispersion xi,
  M(s) = exp(((1 + (p-1) xi s)^((2-p)/(1-p)) - 1) / (xi (2-p))),
checked at 60 digits, and against the V series of tweedie_mp_derivs.v_std (80 extra digits)
wherever its largest term lies below index 120, where its 80 extra digits hold (1e-13). Derivatives by mp.diff.
Columns: y mu phi p logf dLogDphi dLogDp (17 significant digits).
"""
import os
import sys

import mpmath as mp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tweedie_mp_derivs import deviance, v_std  # noqa: E402

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data")


def std_log_density(p, xi):
    def at(dps):
        with mp.workdps(dps):
            P, X = mp.mpf(p), mp.mpf(xi)
            a = (2 - P) / (1 - P)
            M = lambda s: mp.exp(((1 + (P - 1) * X * s) ** a - 1) / (X * (2 - P)))
            return mp.log(mp.invertlaplace(M, 1, method="talbot"))
    v, w = at(mp.mp.dps + 10), at(mp.mp.dps + 30)
    assert abs(v - w) < mp.mpf(10) ** (-mp.mp.dps + 5), (p, xi)
    return w


def logf(y, mu, phi, p):
    y, mu, phi, p = map(mp.mpf, (y, mu, phi, p))
    xi = phi * y ** (p - 2)
    return std_log_density(p, xi) - mp.log(y) - deviance(y, mu, p) / (2 * phi)


def num(v):
    return mp.nstr(mp.mpf(v), 17)


def table(name, script, powers, xis, logf=logf, std=std_log_density):
    """Rows y mu phi p logf dLogDphi dLogDp at y = 1.3, mu = 1.1 and xi = phi y^(p-2), written to
    tests/data/<name>; std (the standardised log density) is checked against the V series where
    its largest term lies below index 120."""
    mp.mp.dps = 30
    rows = []
    y, mu = 1.3, 1.1
    for p in powers:
        for xi in xis:
            phi = float(xi / mp.mpf(y) ** (p - 2))
            v = logf(y, mu, phi, p)
            xr = phi * mp.mpf(y) ** (p - 2)
            if 1 / (xr * (p - 2)) < 120:
                with mp.workdps(50):
                    assert abs(v_std(mp.mpf(p), xr) - std(p, xr)) < 1e-13 * abs(v) + 1e-13
            dphi = mp.diff(lambda s: logf(y, mu, s, p), phi)
            dp = mp.diff(lambda q: logf(y, mu, phi, q), p)
            rows.append("%r %r %r %r %s %s %s" % (y, mu, phi, p, num(v), num(dphi), num(dp)))
    write_rows(name, script, rows)


def write_rows(name, script, rows):
    """tests/data/<name>: the header (columns y mu phi p logf dLogDphi dLogDp) and the rows."""
    with open(os.path.join(OUT, name), "w") as f:
        f.write("# y mu phi p logf dLogDphi dLogDp; see tools/oracles/%s\n" % script)
        f.write("# made by tools/oracles/%s (mpmath %s)\n" % (script, mp.__version__))
        for r in rows:
            f.write(r + "\n")


def main():
    table("tweedie_near_two_mp.txt", "tweedie_mp_near_two.py",
          [2 + 1e-7, 2.0001, 2.001, 2.0061709271504058, 2.0099],
          [0.95, 1.5, 3.0, 10.0, 300.0, 1e4, 1e8])


if __name__ == "__main__":
    main()
