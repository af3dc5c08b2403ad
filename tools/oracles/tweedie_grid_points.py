#!/usr/bin/python3
"""Reference values for the tabulated Tweedie density at points off the stored grid nodes.

Remake:  /usr/bin/python3 tools/oracles/tweedie_grid_points.py   (from the repository root)
Writes:  tests/data/tweedie_tabulated_points.txt   columns: region p xi logf
         tests/data/tweedie_tabulated_density.txt  columns: y mu phi p logDensity
         tests/data/tweedie_tabulated_bounds.txt   columns: region bound
Made with mpmath 1.2.1 at 40 digits through tools/oracles/tweedie_grid_core.py (W series for p < 2,
gamma at p = 2, tilted positive stable integral for p > 2); independent of the stored tables.
Region -1 is the tail (1.9 <= p <= 2.1, xi > 0.9).  The points of each region are fixed
pseudo-random draws (Python's random, seed 20261215) inside its rectangle plus points near its
edges and the named cases; logf = log f(1; 1, xi, p) to 20 significant digits.
logDensity = log f(1; 1, xi) - log y - d(y, mu)/(2 phi), xi = phi y^(p-2), with the unit deviance
d = 2 (y^(2-p)/((1-p)(2-p)) - y mu^(1-p)/(1-p) + mu^(2-p)/(2-p)).

Interpolation bound of a region (the tolerance the tests allow there, at least 1e-12): the
scaled density is sampled at 2n Chebyshev points along each direction (xi at three powers, p at
three xi), its Chebyshev coefficients c_m are formed, and the n-point interpolation error along
that direction is taken as E = 2 sum_{m >= n} |c_m| (the aliasing bound), the terms past 2n
extrapolated geometrically.  The tensor interpolant then errs by at most
Lambda_v E_p + Lambda_u E_xi, with the Lebesgue constants of the Chebyshev points
(2/pi) log n + 1 (3.1 for 26 points, 2.8 for 16, 3.0 for 25, 2.7 for 15); that sum over the
smallest stored value (0.36 in the regions, 0.34 in the tail), times 2 for safety, is the bound.
"""
import multiprocessing
import os
import random
import sys

import mpmath as mp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tweedie_grid_core as core  # noqa: E402

REGIONS = [(1.1, 1.2, 0.1), (1.2, 1.3, 0.3), (1.3, 1.4, 0.5), (1.4, 1.5, 0.8), (1.5, 1.9, 0.9),
           (1.9, 2.0, 0.9), (2.0, 2.1, 0.9), (2.1, 3.0, 0.9), (3.0, 4.0, 0.9), (4.0, 5.0, 0.9),
           (5.0, 7.0, 0.5), (7.0, 10.0, 0.3)]


def points():
    rnd = random.Random(20261215)
    pts = []
    for r, (a, b, X) in enumerate(REGIONS):
        for _ in range(10):
            p = a + (b - a) * rnd.uniform(0.0, 1.0)
            xi = X * rnd.uniform(0.003, 1.0)
            pts.append((r, float("%.6g" % p), float("%.6g" % xi)))
        # near the corners of the rectangle
        pts.append((r, a + 1e-3 * (b - a), X * 0.999))
        pts.append((r, b - 1e-3 * (b - a), X * 0.004))
        pts.append((r, a + 1e-3 * (b - a), X * 0.004))
        pts.append((r, b - 1e-3 * (b - a), X * 0.999))
    pts += [(0, 1.15, 0.05), (4, 1.7, 0.5), (5, 1.95, 0.3), (7, 2.5, 0.5), (7, 2.1, 0.9)]
    for _ in range(8):
        pts.append((-1, float("%.6g" % rnd.uniform(1.9, 2.1)), float("%.6g" % (0.9 / rnd.uniform(0.002, 0.99)))))
    pts += [(-1, 1.95, 2.0), (-1, 1.99, 50.0), (-1, 2.1, 0.95), (-1, 1.9, 5.0), (-1, 2.05, 400.0)]
    return pts


DENSITY_CASES = [  # y, mu, phi, p (each picks the tabulated method)
    (1.3, 1.1, 0.05, 1.15), (2.0, 1.5, 0.3, 1.7), (0.7, 1.2, 0.4, 2.5), (1.5, 2.0, 0.1, 4.2),
    (0.5, 0.8, 0.2, 8.0), (4.0, 3.0, 0.12, 1.45), (0.9, 1.0, 0.5, 1.93), (1.1, 0.9, 0.2, 6.0),
    (2.0, 1.0, 1.5, 1.95),
]


def eval_point(pt):
    r, p, xi = pt
    with mp.workdps(core.DPS):
        return (r, p, xi, core.std_log_density(mp.mpf(p), mp.mpf(xi)))


def eval_density(c):
    y, mu, phi, p = (mp.mpf(v) for v in c)
    with mp.workdps(core.DPS):
        xi = phi * y ** (p - 2)
        d = 2 * (y ** (2 - p) / ((1 - p) * (2 - p)) - y * mu ** (1 - p) / (1 - p) + mu ** (2 - p) / (2 - p))
        return c + (core.std_log_density(p, xi) - mp.log(y) - d / (2 * phi),)


def scaled(r, p, xi):
    """The stored quantity: sqrt(xi) f in the regions, xi^(3-p) f in the tail."""
    with mp.workdps(core.DPS):
        f = mp.exp(core.std_log_density(p, xi))
        return mp.sqrt(xi) * f if r >= 0 else xi ** (3 - p) * f


def to_p(r, u):
    if r < 0:
        return mp.mpf("1.9") + mp.mpf("0.1") * (1 + u)
    a, b, _ = (mp.mpf(repr(x)) for x in REGIONS[r])
    return a + (b - a) * (1 + u) / 2


def to_xi(r, v):
    if r < 0:
        return mp.mpf("1.8") / (1 + v)
    return mp.mpf(repr(REGIONS[r][2])) * (1 + v) / 2


def eval_line(job):
    """Values along one direction: ('xi', r, u) or ('p', r, v) at the 2n Chebyshev points."""
    kind, r, fixed = job
    with mp.workdps(core.DPS):
        n = (26 if r >= 0 else 25) if kind == "xi" else (16 if r >= 0 else 15)
        N = 2 * n
        th = [(2 * k + 1) * mp.pi / (2 * N) for k in range(N)]
        vals = []
        for t in th:
            x = -mp.cos(t)
            if kind == "xi":
                vals.append(scaled(r, to_p(r, fixed), to_xi(r, x)))
            else:
                vals.append(scaled(r, to_p(r, x), to_xi(r, fixed)))
        c = [abs(2 * mp.fsum(vals[k] * mp.cos(m * th[k]) for k in range(N)) / N) for m in range(N)]
        tail = mp.fsum(c[n:])
        a1 = max(c[N - 1], c[N - 2])
        a0 = max(c[N - 11], c[N - 12])
        ratio = min(mp.mpf("0.95"), (a1 / a0) ** (mp.mpf(1) / 10)) if a0 > 0 else mp.mpf(0)
        tail += a1 * ratio / (1 - ratio)
        return (kind, r, float(2 * tail))


def bounds(pool):
    jobs = []
    for r in range(-1, 12):
        for fixed in (-0.998, 0.0, 0.998):
            jobs.append(("xi", r, mp.mpf(fixed)))
            jobs.append(("p", r, mp.mpf(fixed)))
    eb = {}
    for kind, r, e in pool.map(eval_line, jobs):
        eb[(kind, r)] = max(eb.get((kind, r), 0.0), e)
    out = {}
    for r in range(-1, 12):
        lam_v, lam_u, gmin = (3.1, 2.8, 0.36) if r >= 0 else (3.0, 2.7, 0.34)
        out[r] = 2 * (lam_v * eb[("p", r)] + lam_u * eb[("xi", r)]) / gmin
    return out


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    data = os.path.join(root, "tests", "data")
    with multiprocessing.Pool(5) as pool:
        rows = pool.map(eval_point, points())
        drows = pool.map(eval_density, DENSITY_CASES)
        bnd = bounds(pool)
    with open(os.path.join(data, "tweedie_tabulated_bounds.txt"), "w") as out:
        out.write("# region bound   (relative interpolation error bound; region -1: tail)\n")
        out.write("# made by tools/oracles/tweedie_grid_points.py (mpmath %s, 40 digits)\n" % mp.__version__)
        for r in range(-1, 12):
            out.write("%d %.3g\n" % (r, bnd[r]))
    with open(os.path.join(data, "tweedie_tabulated_points.txt"), "w") as out:
        out.write("# region p xi logf   (region -1: tail)\n")
        out.write("# made by tools/oracles/tweedie_grid_points.py (mpmath %s, 40 digits)\n" % mp.__version__)
        for r, p, xi, lf in rows:
            out.write("%d %r %r %s\n" % (r, p, xi, mp.nstr(lf, 20)))
    with open(os.path.join(data, "tweedie_tabulated_density.txt"), "w") as out:
        out.write("# y mu phi p logDensity\n")
        out.write("# made by tools/oracles/tweedie_grid_points.py (mpmath %s, 40 digits)\n" % mp.__version__)
        for y, mu, phi, p, ld in drows:
            out.write("%r %r %r %r %s\n" % (y, mu, phi, p, mp.nstr(ld, 20)))


if __name__ == "__main__":
    main()
