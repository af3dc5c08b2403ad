#!/usr/bin/python3
"""Reference values of single calls of the numerical library at the ends of their ranges, by
mpmath at 60 digits from the exact values of the double arguments:

  lgd   x a ref              log of the gamma density x^(a-1) e^-x / Gamma(a), huge shapes at
                             and near the mode
  lbeta a b ref              log B(a, b) with both arguments near the top of the range
  pcdf  k lambda lcdf lsurv  log P(N <= k) and log P(N > k), N Poisson of mean lambda
  pql   lambda p ref         smallest k with P(N <= k) >= p
  pqu   lambda q ref         smallest k with P(N > k) <= q
  tw1   y mu phi cdf         P(Y <= y) at p = 1: Y/phi Poisson of mean mu/phi
  twd   y p mu phi ref       Tweedie density at 1 < p < 2 (the W series of
                             tweedie_mp_derivs.logf)
  ib    x a b ref            regularised incomplete beta I_x(a, b)
  ibt   x a b ref            I_x(a, b) with one shape below 1e-8 and far below the other (both
                             orientations of each case: (x, a, b) and (1 - x, b, a))
  lqt   x a ref              log Q(a, x), the upper tail of the gamma law of a shape near 1e-3

Remake:   /usr/bin/python3 tools/oracles/numerics_rows_mp.py   (from the repository root)
Writes:   tests/data/numerics_rows_mp.txt
Arguments are written with repr() (exact round trip), references with 19 digits.
"""
import os
import sys

import mpmath as mp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tweedie_mp_derivs import logf  # noqa: E402

mp.mp.dps = 60
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data")


def ref(v):
    v = mp.mpf(v)
    return mp.nstr(v, 19, min_fixed=1, max_fixed=0) if v != 0 else "0"


def log_gamma_density(x, a):
    x, a = mp.mpf(x), mp.mpf(a)
    with mp.workdps(80):
        return (a - 1) * mp.log(x) - x - mp.loggamma(a)


def log_beta(a, b):
    a, b = mp.mpf(a), mp.mpf(b)
    with mp.workdps(80):
        return mp.loggamma(a) + mp.loggamma(b) - mp.loggamma(a + b)


def poisson_logs(k, lam):
    """log P(N <= k), log P(N > k) by the regularised gamma function (the lower tail of the
    gamma law of shape k + 1 at lambda is P(N > k))."""
    lam = mp.mpf(lam)
    with mp.workdps(80):
        lower = mp.gammainc(k + 1, 0, lam, regularized=True)  # P(N > k)
        upper = mp.gammainc(k + 1, lam, mp.inf, regularized=True)  # P(N <= k)
        return mp.log(upper), mp.log(lower)


def cdf_terms(k, lam):
    lam = mp.mpf(lam)
    return mp.fsum(mp.exp(j * mp.log(lam) - lam - mp.loggamma(j + 1)) for j in range(k + 1))


def quantile_lower(lam, p):
    p = mp.mpf(p)
    k = 0
    while cdf_terms(k, lam) < p:
        k += 1
    return k


def quantile_upper(lam, q):
    q = mp.mpf(q)
    k = 0
    while 1 - cdf_terms(k, lam) > q:
        k += 1
    return k


def main():
    rows = []
    for x, a in [(1e18 + 1e9, 1e18), (1e20, 1e20), (1e12 + 3e6, 1e12), (1e16 - 2e8, 1e16),
                 (1.2e5, 1e5), (7.5e5, 1e6)]:
        rows.append("lgd %r %r %s" % (x, a, ref(log_gamma_density(x, a))))
    for a, b in [(5.9899310975154359e306, 5.527210673587777e305), (1e306, 1e306),
                 (1.7e308, 3e305), (1e308, 9e307), (1.5e308, 1.2e308)]:
        rows.append("lbeta %r %r %s" % (a, b, ref(log_beta(a, b))))
    for k, lam in [(2, 1e155), (2, 1.5e300), (1, 1e155), (2, 1e154)]:
        lc, ls = poisson_logs(k, lam)
        rows.append("pcdf %d %r %s %s" % (k, lam, ref(lc), ref(ls)))
    with mp.workdps(80):
        for lam, p in [(3.0, 1 - 2.0 ** -40), (250.0, 1 - 2.0 ** -45), (30.0, 1 - 1e-12),
                       (0.5, 1 - 1e-15)]:
            rows.append("pql %r %r %d" % (lam, p, quantile_lower(lam, p)))
        for lam, q in [(250.0, 1 - 2.0 ** -40), (30.0, 1 - 5e-11), (3.0, 1 - 2.0 ** -40),
                       (1000.0, 1 - 1e-9)]:
            rows.append("pqu %r %r %d" % (lam, q, quantile_upper(lam, q)))
    for y, mu, phi in [(2.5, 1.0, 1.0), (7.25, 3.0, 2.0), (0.5, 2.0, 1.0)]:
        k = int(mp.floor(mp.mpf(y) / mp.mpf(phi)))
        rows.append("tw1 %r %r %r %s" % (y, mu, phi, ref(cdf_terms(k, mp.mpf(mu) / phi))))
    for y, p, mu, phi in [(0.64352013005458619, 1.9214750695615532, 0.041018126462855457,
                           7.4935862702932878)]:
        rows.append("twd %r %r %r %r %s" % (y, p, mu, phi, ref(mp.exp(logf(y, mu, phi, p)))))
    for x, a, b in [(2.7266888559751568e-4, 1.3220223958366776e-9, 0.5)]:
        with mp.workdps(80):
            v = mp.betainc(a, b, 0, x, regularized=True)
        rows.append("ib %r %r %r %s" % (x, a, b, ref(v)))
    for x, a, b in [(0.42421245574951172, 1.8000339506670931e-227, 2.1549939594347281e-06),
                    (0.43096637725830078, 2.240922837199456e-175, 8.5191122090777111e-09),
                    (0.99943256378173828, 147.88036566195998, 2.0810572206882609e-308),
                    (0.59593105316162109, 2.8037447106130775e-09, 6.1091889696604825e-305),
                    (0.029622077941894531, 1.8550729631617732e-238, 5.6056854304646725e-05),
                    (0.48954200744628906, 4.4061918657831085e-307, 0.014907898018827345),
                    (0.29356193542480469, 5.4008467891665739e-181, 1.9431683902024726e-20),
                    (0.75, 3e-12, 2.5), (0.125, 7.5, 4e-10), (0.5, 1e-17, 3e-17)]:
        for xx, aa, bb in [(x, a, b), (1.0 - x, b, a)]:
            with mp.workdps(80):
                v = mp.betainc(aa, bb, 0, xx, regularized=True)
            rows.append("ibt %r %r %r %s" % (xx, aa, bb, ref(v)))
    for x, a in [(0.99999999999995604, 0.00097578470783918781), (1.0, 0.00097578470783918781),
                 (0.9999, 0.00097578470783918781), (0.5, 9e-4), (1.75, 5e-4), (0.25, 2e-4)]:
        with mp.workdps(80):
            v = mp.log(mp.gammainc(mp.mpf(a), mp.mpf(x), mp.inf, regularized=True))
        rows.append("lqt %r %r %s" % (x, a, ref(v)))
    with open(os.path.join(OUT, "numerics_rows_mp.txt"), "w") as f:
        f.write("# kind arguments reference (see the script)\n")
        f.write("# made by tools/oracles/numerics_rows_mp.py (mpmath %s, 60 digits)\n"
                % mp.__version__)
        for r in rows:
            f.write(r + "\n")


if __name__ == "__main__":
    main()
