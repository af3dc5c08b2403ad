#!/usr/bin/python3
"""Reference Tweedie log densities and their derivatives in phi and p for 1.9 <= p < 2 at
xi = phi y^(p-2) above 0.9 (up to 1e8), by mpmath.

Remake:  /usr/bin/python3 tools/oracles/tweedie_mp_below_two.py   (from the repository root;
         a few minutes)
Writes:  tests/data/tweedie_below_two_mp.txt
With --strict: the powers of the band 1.92 < p < 2 (half-width 0.08) at xi from 1e-3 to 1e8,
where the strict settings (noKernel) take the same sum; writes
tests/data/tweedie_band_below_strict_mp.txt instead.
Made with mpmath 1.3.0 (the version is written into the file).

log f(y; mu, phi) = log f(1; 1, xi) - log y - d(y, mu)/(2 phi), d the unit deviance. For p < 2
the law of mean 1 and dispersion xi is a Poisson(lam) sum of gamma variables of shape
g = (2-p)/(p-1) and scale xi (p-1), lam = 1/(xi (2-p)), so that with s0 = lam g,
  f(1; 1, xi) = sum_{n>=1} exp(n log lam - lam - log n! - log Gamma(n g) + n g log s0 - s0),
summed term by term at 40 digits while lam <= 20000 and beyond that as the integral over a
continuous n (the terms are an entire function of n, whose unit-step sum equals its integral
to far below the working precision once the terms are as wide as sqrt(lam) >= 140). Both forms
are checked against each other at lam near 2000, and the sum against mpmath's Talbot inversion
of the Laplace transform at a few points. Derivatives by mp.diff.
Columns: y mu phi p logf dLogDphi dLogDp (17 significant digits).
"""
import os
import sys
from multiprocessing import Pool

import mpmath as mp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tweedie_mp_derivs import deviance, num, write_rows  # noqa: E402

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data")


def std_parts(P, X):
    lam = 1 / (X * (2 - P))
    g = (2 - P) / (P - 1)
    s0 = lam * g
    ls0 = mp.log(s0)
    llam = mp.log(lam)
    return lam, g, s0, lambda n: n * llam - lam - mp.loggamma(n + 1) - mp.loggamma(n * g) + n * g * ls0 - s0


def std_sum(P, X):
    lam, g, s0, lh = std_parts(P, X)
    w = mp.sqrt(lam)
    lo = max(1, int(lam - 60 * w - 80))
    hi = int(lam + 60 * w + 80)
    terms = [lh(mp.mpf(n)) for n in range(lo, hi + 1)]
    top = max(terms)
    return top + mp.log(mp.fsum(mp.exp(t - top) for t in terms))


def std_integral(P, X):
    lam, g, s0, lh = std_parts(P, X)
    w = mp.sqrt(lam)
    top = lh(lam)
    pts = [lam + k * w for k in range(-40, 41, 4)]
    return top + mp.log(mp.quad(lambda n: mp.exp(lh(n) - top), pts))


def std_log_density(p, xi):
    P, X = mp.mpf(p), mp.mpf(xi)
    lam = 1 / (X * (2 - P))
    return std_sum(P, X) if lam <= 20000 else std_integral(P, X)


def logf(y, mu, phi, p):
    y, mu, phi, p = map(mp.mpf, (y, mu, phi, p))
    xi = phi * y ** (p - 2)
    return std_log_density(p, xi) - mp.log(y) - deviance(y, mu, p) / (2 * phi)


def row(args):
    mp.mp.dps = 40
    y, mu, p, xi = args
    phi = float(xi / mp.mpf(y) ** (p - 2))
    v = logf(y, mu, phi, p)
    dphi = mp.diff(lambda s: logf(y, mu, s, p), phi)
    dp = mp.diff(lambda q: logf(y, mu, phi, q), p)
    return "%r %r %r %r %s %s %s" % (y, mu, phi, p, num(v), num(dphi), num(dp))


def checks():
    mp.mp.dps = 40
    for p, xi in [(1.9995, 1.0), (1.99995, 10.0)]:
        P, X = mp.mpf(p), mp.mpf(xi)
        a, b = std_sum(P, X), std_integral(P, X)
        assert abs(a - b) < mp.mpf(10) ** -30, (p, xi, a, b)
    for p, xi in [(1.9, 1.0), (1.95, 30.0), (1.99, 1000.0)]:
        P, X = mp.mpf(p), mp.mpf(xi)
        with mp.workdps(50):
            al = (2 - P) / (1 - P)
            M = lambda s: mp.exp(((1 + (P - 1) * X * s) ** al - 1) / (X * (2 - P)))
            t = mp.log(mp.invertlaplace(M, 1, method="talbot"))
        assert abs(t - std_sum(P, X)) < mp.mpf(10) ** -20, (p, xi, t, std_sum(P, X))


def strict():
    y, mu = 1.3, 1.1
    ps = [1.9200001, 1.93, 1.96, 1.99, 1.999, 2 - 1e-5, 2 - 1e-7, 2 - 1e-9, 2 - 1e-13]
    xis = [1e-3, 0.01, 0.1, 0.5, 0.9, 5.0, 1e4, 1e8]
    with Pool(3) as pool:
        rows = pool.map(row, [(y, mu, p, xi) for p in ps for xi in xis])
    write_rows(os.path.join(OUT, "tweedie_band_below_strict_mp.txt"), "tweedie_mp_below_two.py",
               "y mu phi p logf dLogDphi dLogDp", rows)


def main():
    if "--strict" in sys.argv[1:]:
        strict()
        return
    checks()
    y, mu = 1.3, 1.1
    ps = [1.9, 1.93, 1.96, 1.99, 1.999, 2 - 1e-4, 2 - 1e-5, 2 - 1e-6, 2 - 1e-7, 2 - 1e-9,
          2 - 1e-11, 2 - 1e-13]
    xis = [0.95, 1.2, 2.0, 5.0, 20.0, 100.0, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8]
    with Pool(3) as pool:
        rows = pool.map(row, [(y, mu, p, xi) for p in ps for xi in xis])
    write_rows(os.path.join(OUT, "tweedie_below_two_mp.txt"), "tweedie_mp_below_two.py",
               "y mu phi p logf dLogDphi dLogDp", rows)

if __name__ == "__main__":
    main()
