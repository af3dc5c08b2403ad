#!/usr/bin/python3
"""Generate the stored tables of the tabulated Tweedie density: families/tw_tabulated_tables.inc.

Remake:  /usr/bin/python3 tools/oracles/tweedie_grid.py   (from the repository root; about 5 to 10
         minutes on 5 processes).  Made with mpmath 1.2.1 (40 working digits).

Contents (C99 hexadecimal literals, each the double nearest the mpmath value):
  - Chebyshev points of the first kind t_k = -cos((2k + 1) pi/(2n)), k = 0..n-1, for n = 16, 26,
    15, 25, and their barycentric weights w_k = 1/prod_{j != k} (t_k - t_j); the closed form
    (2^(n-1)/n) (-1)^(k+1) sin((2k + 1) pi/(2n)) (n even; (-1)^k for n odd) is checked against
    the product, and the first weights against -200.73910339494012 (16), 114.17295614514896 (15),
    42138.004355820354 (25).
  - tweedieGrid[12][26][16]: g = sqrt(xi) f(1; 1, xi, p) at p = a + (b - a)(1 + u)/2 (u over the 16
    p nodes) and xi = X (1 + v)/2 (v over the 26 xi nodes) of each region (a, b, X).
  - tweedieGridTail[25][15]: h = xi^(3 - p) f(1; 1, xi, p) at p = 1.9 + 0.1 (1 + u) (15 nodes) and
    xi = 1.8/(1 + v) (25 nodes).
  f comes from tools/oracles/tweedie_grid_core.py: W series for p < 2, the gamma density at
  p = 2, the tilted positive stable integral for p > 2.  Every p > 2 cell where the V series is
  cheap (cancellation below about 60 digits, fewer than 3000 terms) is also computed by the V
  series at raised precision and the two must agree to 1e-25 relative; the script stops otherwise.
  The first values must match 0.398939110935075 within 1e-14 and 1.0929589525679 (printed to
  14 significant digits) within 5e-14 (asserted).
"""
import multiprocessing
import os
import sys

import mpmath as mp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tweedie_grid_core as core  # noqa: E402

mp.mp.dps = core.DPS

REGIONS = [  # a, b, X
    ("1.1", "1.2", "0.1"), ("1.2", "1.3", "0.3"), ("1.3", "1.4", "0.5"), ("1.4", "1.5", "0.8"),
    ("1.5", "1.9", "0.9"), ("1.9", "2.0", "0.9"), ("2.0", "2.1", "0.9"), ("2.1", "3.0", "0.9"),
    ("3.0", "4.0", "0.9"), ("4.0", "5.0", "0.9"), ("5.0", "7.0", "0.5"), ("7.0", "10.0", "0.3"),
]


def nodes(n):
    t = [-mp.cos((2 * k + 1) * mp.pi / (2 * n)) for k in range(n)]
    return [mp.mpf(0) if abs(x) < mp.mpf(10) ** -30 else x for x in t]


def weights(n):
    t = nodes(n)
    w = []
    for k in range(n):
        prod = mp.mpf(1)
        for j in range(n):
            if j != k:
                prod *= t[k] - t[j]
        direct = 1 / prod
        sign = (-1) ** (k + 1) if n % 2 == 0 else (-1) ** k
        closed = mp.mpf(2) ** (n - 1) / n * sign * mp.sin((2 * k + 1) * mp.pi / (2 * n))
        assert abs(direct - closed) < mp.mpf(10) ** -30 * abs(closed), (n, k)
        w.append(closed)
    return w


def cross_check(p, xi, lf):
    """V series where it is cheap; returns 1 when checked."""
    if p <= 2:
        return 0
    ex = 1 / ((p - 1) * (p - 2) * xi)
    k0 = 1 / (xi * (p - 2))
    if ex > 60 or k0 > 3000:
        return 0
    lv = core.v_series_log(p, xi)
    assert abs(lv - lf) < mp.mpf(10) ** -25 * max(1, abs(lf)), ("V series disagrees", p, xi, lf, lv)
    return 1


def grid_cell(args):
    r, j, i = args
    with mp.workdps(core.DPS):
        a, b, X = (mp.mpf(s) for s in REGIONS[r])
        u = nodes(16)[i]
        v = nodes(26)[j]
        p = a + (b - a) * (1 + u) / 2
        xi = X * (1 + v) / 2
        lf = core.std_log_density(p, xi)
        checked = cross_check(p, xi, lf)
        return (r, j, i, float(mp.sqrt(xi) * mp.exp(lf)), checked)


def tail_cell(args):
    j, i = args
    with mp.workdps(core.DPS):
        u = nodes(15)[i]
        v = nodes(25)[j]
        p = mp.mpf("1.9") + mp.mpf("0.1") * (1 + u)
        xi = mp.mpf("1.8") / (1 + v)
        lf = core.std_log_density(p, xi)
        checked = cross_check(p, xi, lf)
        return (j, i, float(xi ** (3 - p) * mp.exp(lf)), checked)


def hexlist(values, per_line=4):
    lines = []
    for k in range(0, len(values), per_line):
        lines.append("    " + ", ".join(float(x).hex() for x in values[k:k + per_line]) + ",")
    return "\n".join(lines)


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out_path = os.path.join(root, "families", "tw_tabulated_tables.inc")
    published = {16: -200.73910339494012, 15: 114.17295614514896, 25: 42138.004355820354}
    node = {n: nodes(n) for n in (15, 16, 25, 26)}
    wt = {n: weights(n) for n in (15, 16, 25, 26)}
    for n, w0 in published.items():
        assert abs(float(wt[n][0]) - w0) <= 1e-14 * abs(w0), (n, wt[n][0])

    grid = [0.0] * (12 * 26 * 16)
    tail = [0.0] * (25 * 15)
    jobs = [(r, j, i) for r in range(12) for j in range(26) for i in range(16)]
    tjobs = [(j, i) for j in range(25) for i in range(15)]
    nchecked = 0
    with multiprocessing.Pool(5) as pool:
        for r, j, i, g, c in pool.imap_unordered(grid_cell, jobs, chunksize=4):
            grid[(r * 26 + j) * 16 + i] = g
            nchecked += c
        for j, i, h, c in pool.imap_unordered(tail_cell, tjobs, chunksize=4):
            tail[j * 15 + i] = h
            nchecked += c
    print("cells cross-checked against the V series:", nchecked)
    print("tweedieGrid[0] = %.17g, tweedieGridTail[0] = %.17g" % (grid[0], tail[0]))
    assert abs(grid[0] - 0.398939110935075) <= 1e-14, grid[0]
    # the tail's first value is published to 14 significant digits only
    assert abs(tail[0] - 1.0929589525679) <= 5e-14, tail[0]
    assert 0.36 < min(grid) and max(grid) < 0.496, (min(grid), max(grid))
    assert 0.34 < min(tail) and max(tail) < 1.094, (min(tail), max(tail))

    with open(out_path, "w") as out:
        out.write("// Generated by tools/oracles/tweedie_grid.py (mpmath %s); do not edit.\n" % mp.__version__)
        out.write("// Chebyshev points of the first kind in ascending order and their barycentric weights,\n")
        out.write("// then sqrt(xi) f(1; 1, xi, p) on the 12 regions (region, xi node, p node) and\n")
        out.write("// xi^(3-p) f(1; 1, xi, p) on the tail (xi node, p node).\n\n")
        for n in (16, 26, 15, 25):
            out.write("const double twNodes%d[%d] = {\n%s\n};\n" % (n, n, hexlist(node[n])))
            out.write("const double twWeights%d[%d] = {\n%s\n};\n\n" % (n, n, hexlist(wt[n])))
        out.write("const double tweedieGrid[4992] = {\n%s\n};\n\n" % hexlist(grid))
        out.write("const double tweedieGridTail[375] = {\n%s\n};\n" % hexlist(tail))
    print("wrote", out_path)


if __name__ == "__main__":
    main()
