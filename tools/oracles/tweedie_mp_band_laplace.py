#!/usr/bin/python3
"""Reference Tweedie distribution and survival functions across the band 1.92 < p < 2.08, by
inversion of the Laplace transform in mpmath.

Remake:  /usr/bin/python3 tools/oracles/tweedie_mp_band_laplace.py [quantile]   (from the
         repository root; four processes, a quarter of an hour or more; the quantiles alone
         a minute)
Writes:  tests/data/tweedie_band_laplace_mp.txt, tests/data/tweedie_band_quantile_mp.txt
Made with mpmath 1.2.1 under /usr/bin/python3 (the version is written into the file).

E exp(-sY) = exp(mu^(2-p) ((1 + (p-1) phi mu^(p-1) s)^((2-p)/(1-p)) - 1) / (phi (2-p))).
F(y) inverts M(s)/s and 1 - F(y) inverts (1 - M(s))/s, by mpmath's Talbot rule at a working
precision of 40 digits plus twice the number of decimal digits by which the smaller of the
two falls below 1 (the contour cancels to that many digits), and again at 30 more digits:
both must agree to 1e-15 relative. Points whose smaller tail lies below 1e-120 are left out.
As an independent check, every row with p < 2 whose compound Poisson-gamma sum
(tweedie_mp_cdf.w_cdf) needs fewer than 4000 terms is compared with it (1e-12 relative in the
smaller tail, a survival function above 1e-25), and rows at |p - 2| < 1e-6 with the gamma law
of shape 1/phi at p = 2 (1e-4 relative in the smaller tail: the order of |p - 2| log(y)^2).
Columns: y mu phi p logCdf logSurvival (17 significant digits).
Quantiles: the root q of F(q) = prob by Newton steps in log q on log F, to 1e-15 relative.
Columns of tweedie_band_quantile_mp.txt: mu phi p prob qLower.
"""
import math
import multiprocessing
import os
import sys

import mpmath as mp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tweedie_mp_cdf import w_cdf  # noqa: E402

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data")


def transform(s, mu, phi, p):
    a = (2 - p) / (1 - p)
    return mp.exp(((1 + (p - 1) * phi * mu ** (p - 1) * s) ** a - 1) * mu ** (2 - p) / (phi * (2 - p)))


def tails_at(y, mu, phi, p, dps):
    with mp.workdps(dps):
        y, mu, phi, p = map(mp.mpf, (y, mu, phi, p))
        F = mp.invertlaplace(lambda s: transform(s, mu, phi, p) / s, y, method="talbot")
        S = mp.invertlaplace(lambda s: (1 - transform(s, mu, phi, p)) / s, y, method="talbot")
        return F, S


def tails(y, mu, phi, p):
    """F and 1 - F, or None where the smaller one lies below 1e-120."""
    F, S = tails_at(y, mu, phi, p, 50)
    small = min(abs(F), abs(S))
    digits = int(-mp.log10(small)) if small > 0 else 600
    if digits > 120:
        return None
    dps = 40 + 2 * max(digits, 0)
    F, S = tails_at(y, mu, phi, p, dps)
    F2, S2 = tails_at(y, mu, phi, p, dps + 30)
    for a, b in ((F, F2), (S, S2)):
        assert abs(a - b) <= 1e-15 * abs(b), (y, mu, phi, p)
    return F2, S2


POWERS = [1.921, 1.95, 1.99, 1.9999, 2 - 5.4e-9, 2 + 1e-8, 2.0001, 2.0061709271504058, 2.03, 2.079]
LAWS = [(3.4967342012530045, 10.002433084996184), (1.0, 0.05), (1.0, 1.0), (0.01, 3.0), (100.0, 0.01),
        (2.0, 0.3), (1.0, 100.0)]
# y as a fraction of mu below it, or mu plus multiples of the standard deviation above it
POINTS = [1e-30, 1e-10, 0.01, 0.3, 1.0, 2.0, 5.0, 30.0]


QUANTILES = [(3.4967342012530045, 10.002433084996184, 2.0061709271504058, 0.056227353012335501),
             (1.0, 1.0, 1.99, 0.3), (1.0, 0.05, 2.03, 1e-6)]


def lower_quantile(mu, phi, p, prob):
    prob = mp.mpf(prob)
    x = mp.log(mu)
    for _ in range(60):
        F, _ = tails(mp.exp(x), mu, phi, p)
        d = mp.mpf("1e-8")
        F2, _ = tails(mp.exp(x + d), mu, phi, p)  # (the probabilities here are far above 1e-120)
        step = (mp.log(F) - mp.log(prob)) / ((mp.log(F2) - mp.log(F)) / d)
        x -= max(min(step, 5), -5)
        if abs(step) < 1e-16:
            break
    return mp.exp(x)


def write_quantiles():
    with open(os.path.join(OUT, "tweedie_band_quantile_mp.txt"), "w") as f:
        f.write("# mu phi p prob qLower; see tools/oracles/tweedie_mp_band_laplace.py\n")
        f.write("# made by tools/oracles/tweedie_mp_band_laplace.py (mpmath %s)\n" % mp.__version__)
        for mu, phi, p, prob in QUANTILES:
            q = lower_quantile(mu, phi, p, prob)
            f.write("%r %r %r %r %s\n" % (mu, phi, p, prob, mp.nstr(q, 17)))


def row(case):
    y, mu, phi, p = case
    FS = tails(y, mu, phi, p)
    if FS is None:
        return None
    F, S = FS
    if p < 2:
        lam = mu ** (2 - p) / (phi * (2 - p))
        if lam + 10 * math.sqrt(lam) < 4000:
            W = w_cdf(y, mu, phi, p)
            if F < S:
                assert abs(W - F) <= 1e-12 * F, (y, mu, phi, p, W, F)
            elif S > 1e-25:  # (the sum's 40 digits resolve 1 - W to 1e-12 there)
                assert abs((1 - W) - S) <= 1e-12 * S, (y, mu, phi, p, W, S)
    if abs(p - 2) < 1e-6:
        a, x = 1 / mp.mpf(phi), mp.mpf(y) / (mu * phi)
        if F < S:
            G = mp.gammainc(a, 0, x, regularized=True)
            assert abs(G - F) <= 1e-4 * F, (y, mu, phi, p, G, F)
        else:
            G = mp.gammainc(a, x, mp.inf, regularized=True)
            assert abs(G - S) <= 1e-4 * S, (y, mu, phi, p, G, S)
    lF = mp.log(F) if F > 0 else mp.mpf("-inf")
    lS = mp.log(S) if S > 0 else mp.mpf("-inf")
    return "%r %r %r %r %s %s" % (y, mu, phi, p, mp.nstr(lF, 17), mp.nstr(lS, 17))


def main():
    write_quantiles()
    if len(sys.argv) > 1 and sys.argv[1] == "quantile":
        return
    cases = []
    for p in POWERS:
        for mu, phi in LAWS:
            for q in POINTS:
                cases.append((mu * q if q <= 1 else mu + q * math.sqrt(phi * mu ** p), mu, phi, p))
    with multiprocessing.Pool(4) as pool:
        rows = pool.map(row, cases)
    with open(os.path.join(OUT, "tweedie_band_laplace_mp.txt"), "w") as f:
        f.write("# y mu phi p logCdf logSurvival; see tools/oracles/tweedie_mp_band_laplace.py\n")
        f.write("# made by tools/oracles/tweedie_mp_band_laplace.py (mpmath %s)\n" % mp.__version__)
        for r in rows:
            if r is not None:
                f.write(r + "\n")


if __name__ == "__main__":
    main()
