#!/usr/bin/python3
"""Reference Tweedie log densities and their derivatives in phi and p for p > 2 over every
region that the default method rule (no flags, default band) sends to a method, at random
and boundary points, by mpmath.

Usage (from the repository root):
  /usr/bin/python3 tools/oracles/tweedie_mp_default_rule.py sweep OUT [SEED]
      random and boundary points of every region; rows
      "kind region y mu phi p route logf dLogDphi dLogDp"
  /usr/bin/python3 tools/oracles/tweedie_mp_default_rule.py table
      the rows of tests/data/tweedie_default_rule_mp.txt (the points listed in TABLE)
Made with mpmath 1.2.1 (/usr/bin/python3); runs on four processes.

log f(y; mu, phi, p) = log f(1; 1, xi) - log y - d(y, mu)/(2 phi), xi = phi y^(p-2), with
log f(1; 1, xi) by one of three routes, chosen from the cost of each at (p, xi):
  V  the series of Dunn and Smyth (2005) for p > 2,
       f(1; 1, xi) = exp(1/((1-p)(2-p) xi))/pi sum_k Gamma(1 + alpha k)/k!
                     xi^((alpha-1)k) (p-1)^(alpha k) (p-2)^(-k) (-1)^k sin(-k pi alpha),
     summed to convergence with D = 45 + (digits its alternating terms cancel) digits, and the
     centre value checked at D + 30 digits (to 1e-35);
  Q  the Fourier inversion f(1) = (1/pi) int_0^inf Re exp(K(it) - it) dt by Gauss-Legendre
     pieces of at most a quarter turn, at 50 digits (small xi, where the series would cancel
     thousands of digits and the integrand is near a normal curve);
  T  the inverse Laplace transform of M(s) = exp(((1 + (p-1) xi s)^a - 1)/((2-p) xi)),
     a = (p-2)/(p-1), at y = 1 by Talbot's contour at 50 digits, checked against de Hoog's
     method to 1e-15 (powers close to 2 at moderate xi, where V needs too many digits and the
     envelope of Q falls too slowly).
Where two routes apply the sweep cross-checks them on some points (to 1e-20).
Derivatives by central differences of the whole log density with steps 1e-10 phi and 1e-10
in p at fixed y and mu (truncation near 1e-20, the routes' noise below 1e-25).
"""
import math
import os
import random
import sys

import mpmath as mp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tweedie_mp_inversion import v_series  # noqa: E402

DPS = 50
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data")


def v_digits(p, xi):
    return 45 + int(2 / (float(xi) * (float(p) - 1) * (float(p) - 2)) / 2.3)


def v_std(p, xi, dps):
    # The V series of tweedie_mp_inversion, at dps digits, leaving the context's precision.
    with mp.workdps(dps):
        return v_series(p, xi, dps)


def q_std(p, xi):
    with mp.workdps(DPS):
        p, xi = mp.mpf(p), mp.mpf(xi)
        a = (2 - p) / (1 - p)
        c = 1 / (xi * (2 - p))
        q = (1 - p) * xi

        def G(t):
            return c * (mp.power(1 + q * 1j * t, a) - 1) - 1j * t

        def f(t):
            return mp.re(mp.exp(G(t)))

        sd = 1 / mp.sqrt(xi)
        T = sd
        while mp.re(G(T)) > -130:
            T *= 2
        turns = abs(mp.im(G(T))) / (2 * mp.pi)
        n = int(max(4 * turns, 12 * T / sd, 64)) + 1
        pts = [T * i / n for i in range(n + 1)]
        s = mp.quad(f, pts, method="gauss-legendre")
        return mp.log(s / mp.pi)


def t_std(p, xi, method="talbot"):
    with mp.workdps(DPS):
        p, xi = mp.mpf(p), mp.mpf(xi)
        a = (p - 2) / (p - 1)

        def M(s):
            return mp.exp((mp.power(1 + (p - 1) * xi * s, a) - 1) / ((2 - p) * xi))

        return mp.log(mp.invertlaplace(M, 1, method=method))


def q_cost(p, xi):
    """Pieces of Q's rule at (p, xi), by its own cut in floating point (inf past 1e6)."""
    a = (2 - p) / (1 - p)
    c = 1 / (xi * (2 - p))
    q = (1 - p) * xi

    def G(t):
        return c * ((1 + q * 1j * t) ** a - 1) - 1j * t

    sd = 1 / math.sqrt(xi)
    T = sd
    while G(T).real > -130:
        T *= 2
        if T > 1e7 * sd:
            return math.inf
    return max(4 * abs(G(T).imag) / (2 * math.pi), 12 * T / sd, 64)


def route_of(p, xi):
    if v_digits(p, xi) <= 300 and 1 / (xi * (p - 2)) < 3000:
        return "V"
    if q_cost(p, xi) < 3000:
        return "Q"
    return "T"


def std(p, xi, route):
    if route == "V":
        return v_std(p, xi, v_digits(p, xi))
    if route == "Q":
        return q_std(p, xi)
    return t_std(p, xi)


def deviance(y, mu, p):
    return 2 * (y * (y ** (1 - p) - mu ** (1 - p)) / (1 - p) + (mu ** (2 - p) - y ** (2 - p)) / (2 - p))


def logf(y, mu, phi, p, route):
    with mp.workdps(DPS):
        y, mu, phi, p = mp.mpf(y), mp.mpf(mu), mp.mpf(phi), mp.mpf(p)
        xi = phi * y ** (p - 2)
        s = std(p, xi, route)
        return s - mp.log(y) - deviance(y, mu, p) / (2 * phi)


def reference(y, mu, phi, p, route=None, check=None):
    """(route, logf, d/dphi, d/dp) at (y, mu, phi, p); check: a second route to agree with."""
    xi = float(mp.mpf(phi) * mp.mpf(y) ** (mp.mpf(p) - 2))
    route = route or route_of(p, xi)
    with mp.workdps(DPS):
        v = logf(y, mu, phi, p, route)
        if route == "V":
            xm = mp.mpf(phi) * mp.mpf(y) ** (mp.mpf(p) - 2)
            w = v_std(p, xm, v_digits(p, xi) + 30) - mp.log(y) - deviance(
                mp.mpf(y), mp.mpf(mu), mp.mpf(p)) / (2 * mp.mpf(phi))
            assert abs(v - w) < mp.mpf(10) ** -35 * (1 + abs(v)), (y, mu, phi, p, v, w)
        if route == "T":
            d = t_std(p, xi, "dehoog")
            w = t_std(p, xi)
            assert abs(d - w) < mp.mpf(10) ** -15, (y, mu, phi, p, d, w)
        if check:
            w = logf(y, mu, phi, p, check)
            assert abs(v - w) < mp.mpf(10) ** -20 * (1 + abs(v)), (y, mu, phi, p, route, check, v, w)
        hphi = mp.mpf(phi) * mp.mpf("1e-10")
        dphi = (logf(y, mu, mp.mpf(phi) + hphi, p, route) -
                logf(y, mu, mp.mpf(phi) - hphi, p, route)) / (2 * hphi)
        hp = mp.mpf("1e-10")
        dp = (logf(y, mu, phi, mp.mpf(p) + hp, route) - logf(y, mu, phi, mp.mpf(p) - hp, route)) / (2 * hp)
    return route, v, dphi, dp


# --- the default method rule beyond p = 2 (famTweedieMethod with no flags) ---

def table_bound(p):
    """xi bound of the tabulated density at p (0 beyond p = 10)."""
    if p < 5:
        return 0.9
    if p < 7:
        return 0.5
    if p < 10:
        return 0.3
    return 0.0


def method_of(p, xi):
    if abs(p - 2) < 1.110223024625157e-15:
        return 5
    if p < 2.01 and xi > 0.9:
        return 7
    if p <= 2.1 and xi > 0.9:
        return 2 if xi > 0.14 / (p - 2) else 3
    if xi <= table_bound(p):
        return 6
    return 2 if xi > 0.14 / (p - 2) else 3


def logu(rng, lo, hi):
    return math.exp(rng.uniform(math.log(lo), math.log(hi)))


def sweep_points(seed):
    """(kind, region, y, mu, phi, p): random points of each region and the two sides of each
    boundary, mostly at y = mu = 1 (phi = xi), some at other responses."""
    rng = random.Random(seed)
    pts = []

    def add(kind, region, p, xi, y=1.0, mu=None):
        mu = y if mu is None else mu
        phi = xi / y ** (p - 2)
        pts.append((kind, region, y, mu, phi, p))

    for _ in range(14):  # tabulated, 2 < p < 10
        p = 2 + logu(rng, 1e-4, 8)
        p = min(p, 9.999)
        b = table_bound(p)
        xi = logu(rng, 1e-5, b) if rng.random() < 0.5 else rng.uniform(0.2 * b, b)
        add("rand", 6, p, xi)
    for _ in range(8):  # Laplace, 2 < p < 2.01, xi > 0.9
        add("rand", 7, 2 + logu(rng, 1e-6, 0.01), logu(rng, 0.9, 200))
    for _ in range(10):  # inversion, 2.01 <= p < 2.155, 0.9 < xi <= 0.14/(p - 2)
        p = rng.uniform(2.01, 2.155)
        add("rand", 3, p, rng.uniform(0.9, 0.14 / (p - 2)))
    for _ in range(10):  # inversion, p >= 10, xi <= 0.14/(p - 2), half of them in the top half
        p = logu(rng, 10, 100)
        top = 0.14 / (p - 2)
        add("rand", 3, p, rng.uniform(0.5 * top, top) if rng.random() < 0.5 else logu(rng, 1e-6 * top, top))
    for _ in range(10):  # V series
        p = 2 + logu(rng, 0.01, 98)
        lo = max(table_bound(p), 0.14 / (p - 2), 0.9 if p <= 2.1 else 0)
        add("rand", 2, p, logu(rng, lo, 1000 * lo))
    for _ in range(6):  # responses away from 1 (the xi and log y parts of the derivatives)
        p = rng.choice([2.05, 2.12, 3.0, 12.0, 40.0])
        y = rng.uniform(0.3, 3.0)
        top = 0.14 / (p - 2) if p > 10 else (1.1 if p < 2.155 else 0.7)
        add("rand", 0, p, rng.uniform(0.3, 1.0) * top, y, y * rng.uniform(0.7, 1.3))

    e = 1e-12

    def pair(region, p_lo, xi_lo, p_hi, xi_hi):
        add("lo", region, p_lo, xi_lo)
        add("hi", region, p_hi, xi_hi)

    for p in [2.005, 2.05, 2.1, 2.12, 2.15, 2.16, 3.0, 4.5]:  # the table's xi bound 0.9
        pair("x0.9", p, 0.9, p, 0.9 * (1 + e))
    for p, b in [(5.0, 0.5), (6.0, 0.5), (7.0, 0.3), (9.5, 0.3)]:
        pair("x%g" % b, p, b, p, b * (1 + e))
    for xi in [0.95, 3.0, 20.0]:  # p = 2.01 above xi 0.9: Laplace | inversion or V series
        pair("p2.01", 2.01 - e, xi, 2.01, xi)
    for xi in [0.3, 0.95, 1.3, 2.0]:  # p = 2.1: tables' regions | at and beyond
        pair("p2.1", 2.1 - e, xi, 2.1, xi)
        pair("p2.1+", 2.1, xi, 2.1 + e, xi)
    for p, xi in [(3.0, 0.1), (3.0, 0.6), (4.0, 0.6), (5.0, 0.3), (5.0, 0.7), (7.0, 0.2), (7.0, 0.4),
                  (10.0, 0.01), (10.0, 0.2)]:
        pair("p%g" % p, p - e * p, xi, p, xi)
    for p in [2.01, 2.05, 2.1, 2.12, 2.15, 10.0, 20.0, 50.0, 100.0]:  # inversion | V series
        x = 0.14 / (p - 2)
        pair("x.14", p, x * (1 - e), p, x * (1 + e))
    for xi in [0.3, 0.9, 2.0]:  # gamma | the rest
        pair("p2", 2 + 1.0e-15, xi, 2 + 1.2e-15, xi)
    return pts


def ref_row(pt):
    kind, region, y, mu, phi, p = pt
    if abs(p - 2) < 1e-12:  # the gamma density's side of p = 2 (and a p derivative of none)
        with mp.workdps(DPS):
            a = 1 / mp.mpf(phi)
            v = -mp.loggamma(a) - a * mp.log(mp.mpf(mu) * phi) + (a - 1) * mp.log(y) - y / (mu * mp.mpf(phi))
            h = mp.mpf(phi) * mp.mpf("1e-10")
            g = lambda s: -mp.loggamma(1 / s) - mp.log(mu * s) / s + (1 / s - 1) * mp.log(y) - y / (mu * s)
            dphi = (g(mp.mpf(phi) + h) - g(mp.mpf(phi) - h)) / (2 * h)
        return pt + ("G", v, dphi, mp.nan)
    return pt + reference(y, mu, phi, p)


def fmt(row):
    kind, region, y, mu, phi, p, route, v, dphi, dp = row
    return "%s %s %r %r %r %r %s %s %s %s" % (kind, region, y, mu, phi, p, route, mp.nstr(v, 17),
                                           mp.nstr(dphi, 17), mp.nstr(dp, 17))


def cross_checks():
    # the routes against each other where two apply
    for p, xi, r1, r2 in [(2.05, 0.3, "V", "T"), (12.0, 0.005, "V", "Q"), (2.005, 3.0, "V", "T"),
                          (2.05, 0.05, "V", "T"), (2.05, 0.01, "Q", "T"), (2.12, 1.16, "V", "T")]:
        reference(1.0, 1.0, xi, p, r1, r2)


# Rows of the table test (y, mu, phi, p): where the tables from p = 4 to 10 were off by up to
# 7e-7 in the log density, 7e-5 and 4e-3 relative in its phi and p derivatives, and jumped by
# as much where they handed over (p = 10, xi 0.3 at p = 9.5); the standardised density (y = mu
# = 1, phi = xi) and responses away from 1 at small xi; both sides of p = 4 and p = 10.
def _rows():
    rows = []
    for p, xi in [(10 - 1e-11, 0.2), (9.5, 0.3), (7.0, 0.2), (7.0, 0.3), (6.0, 0.5),
                  (5.0, 0.3), (5.0, 0.5), (4.5, 0.9), (5 - 5e-12, 0.3)]:
        rows.append((1.0, 1.0, xi, p))
    for p, xi in [(4.62893556318766, 1.3368e-05), (9.997, 0.0012), (6.998, 0.002), (4.999, 0.0036),
                  (8.0722, 0.091637)]:
        rows.append((1.3, 1.1, float(xi / mp.mpf(1.3) ** (p - 2)), p))
    for p in [4.0 - 4e-12, 4.0]:
        for xi in [0.02, 0.06, 0.6]:
            rows.append((1.0, 1.0, xi, p))
    for p in [10 - 1e-11, 10.0]:
        rows.append((1.0, 1.0, 0.01, p))
    # the inversion's model below a hundredth of its span, where the difference of its stepped
    # models was off by up to 4e-7 in the p derivative: responses near 1 and y = mu = 1
    for y, p, xi in [(1.05, 16.85, 4.09e-08), (1.01, 14.8552851343187, 3.42346e-08), (1.002, 11.45, 6.4e-07),
                     (1.0, 32.6416168871469, 1.3384e-05), (1.0, 64.4376807546914, 5.23394e-06),
                     (1.0, 11.4487717318926, 6.4469e-07)]:
        rows.append((y, y, float(xi / mp.mpf(y) ** (p - 2)), p))
    return rows


TABLE = _rows()


def main():
    import multiprocessing
    mode = sys.argv[1]
    with multiprocessing.Pool(4) as pool:
        if mode == "sweep":
            seed = int(sys.argv[3]) if len(sys.argv) > 3 else 1
            cross_checks()
            rows = pool.map(ref_row, sweep_points(seed), chunksize=1)
            with open(sys.argv[2], "w") as f:
                for r in rows:
                    f.write(fmt(r) + "\n")
        elif mode == "table":
            rows = pool.map(ref_row, [("row", 0) + t for t in TABLE], chunksize=1)
            with open(os.path.join(OUT, "tweedie_default_rule_mp.txt"), "w") as f:
                f.write("# y mu phi p logf dLogDphi dLogDp; see tools/oracles/tweedie_mp_default_rule.py\n")
                f.write("# made by tools/oracles/tweedie_mp_default_rule.py (mpmath %s, %d digits)\n"
                        % (mp.__version__, DPS))
                for r in rows:
                    f.write("%r %r %r %r %s %s %s\n" % (r[2], r[3], r[4], r[5], mp.nstr(r[7], 17),
                                                       mp.nstr(r[8], 17), mp.nstr(r[9], 17)))


if __name__ == "__main__":
    main()
