#!/usr/bin/env python3
"""Exact fits of a full-rank one-covariate thin-plate term (m = 2, a knot at every distinct x):
the natural cubic smoothing spline minimising |y - g|^2 + lambda * int g''^2, in the Reinsch
form g = y - lambda Q (R + lambda Q'Q)^{-1} Q'y (Green and Silverman), evaluated with mpmath at
40 digits, so that close knots cost nothing. Its trace tr(A) = n - lambda tr((R + lambda Q'Q)^{-1}
Q'Q) gives edf = tr(A) - 1 of the term and GCV = n RSS / (n - tr(A))^2.

Writes under tests/data/accept/ (run from the repository root):
  full_rank20.csv, full_rank20.exact  20 points with two pairs of close knots and lambda 1e-3
  full_rank_gcv_outer.exact           full_rank.csv at mgcv's lambda = exp(logsp) / Sscale from
                                      full_rank_gcv_outer.expect
Remake: python3 tools/oracles/full_rank_spline_mp.py
"""
import csv
import math
import os
import sys

import mpmath as mp

mp.mp.dps = 40
DATA = os.path.join("tests", "data", "accept")
HEAD = "# made by tools/oracles/full_rank_spline_mp.py (python %s, mpmath %s)" % (
    sys.version.split()[0], mp.__version__)


def spline(xs, ys, lam):
    order = sorted(range(len(xs)), key=lambda i: xs[i])
    x = [mp.mpf(xs[i]) for i in order]
    y = [mp.mpf(ys[i]) for i in order]
    n = len(x)
    m = n - 2
    h = [x[i + 1] - x[i] for i in range(n - 1)]
    Q = [{j: 1 / h[j], j + 1: -1 / h[j] - 1 / h[j + 1], j + 2: 1 / h[j + 1]} for j in range(m)]

    def qtq(j, k):
        return sum(v * Q[k].get(r, 0) for r, v in Q[j].items())

    B = [[mp.mpf(0)] * m for _ in range(m)]
    for j in range(m):
        B[j][j] += (h[j] + h[j + 1]) / 3
        if j + 1 < m:
            B[j][j + 1] += h[j + 1] / 6
            B[j + 1][j] += h[j + 1] / 6
        for k in range(max(0, j - 2), min(m, j + 3)):
            B[j][k] += lam * qtq(j, k)
    L = [[mp.mpf(0)] * m for _ in range(m)]
    for i in range(m):
        for j in range(max(0, i - 2), i + 1):
            s = B[i][j] - sum(L[i][k] * L[j][k] for k in range(max(0, i - 2), j))
            L[i][j] = mp.sqrt(s) if i == j else s / L[j][j]

    def solve(b):
        z = [mp.mpf(0)] * m
        for i in range(m):
            z[i] = (b[i] - sum(L[i][k] * z[k] for k in range(max(0, i - 2), i))) / L[i][i]
        w = [mp.mpf(0)] * m
        for i in reversed(range(m)):
            w[i] = (z[i] - sum(L[k][i] * w[k] for k in range(i + 1, min(m, i + 3)))) / L[i][i]
        return w

    gam = solve([sum(v * y[r] for r, v in Q[j].items()) for j in range(m)])
    g = list(y)
    for j in range(m):
        for r, v in Q[j].items():
            g[r] -= lam * v * gam[j]
    tr = mp.mpf(n)
    for j in range(m):
        e = [mp.mpf(0)] * m
        e[j] = mp.mpf(1)
        col = solve(e)
        for k in range(max(0, j - 2), min(m, j + 3)):
            tr -= lam * col[k] * qtq(k, j)
    rss = sum((y[i] - g[i]) ** 2 for i in range(n))
    fitted = [None] * n
    for pos, i in enumerate(order):
        fitted[i] = g[pos]
    return fitted, tr, n * rss / (n - tr) ** 2


def write_exact(path, title, lam, fitted, tr, gcv):
    with open(path, "w") as out:
        out.write("# %s\n%s\n" % (title, HEAD))
        out.write("lambda %s\n" % mp.nstr(lam, 17))
        out.write("score %s\n" % mp.nstr(gcv, 17))
        out.write("edf s(x) %s\n" % mp.nstr(tr - 1, 17))
        out.write("fitted\n")
        for v in fitted:
            out.write("%s\n" % mp.nstr(v, 17))


def small_case():
    # x on [0, 1] with two pairs of knots 1e-5 apart; y = sin(2 pi x) + noise (an LCG's
    # uniforms, sum of four, centred), written with 17 digits.
    state = 20201
    def unif():
        nonlocal state
        state = (state * 6364136223846793005 + 1442695040888963407) % 2**64
        return (state >> 11) / 2.0**53
    xs = [(i + 0.5 * unif()) / 20.0 for i in range(20)]
    xs[7] = xs[6] + 1e-5
    xs[15] = xs[14] + 1e-5
    ys = [math.sin(2 * math.pi * x) + 0.3 * (unif() + unif() + unif() + unif() - 2.0) for x in xs]
    rows = [("%.17g" % y, "%.17g" % x) for x, y in zip(xs, ys)]
    with open(os.path.join(DATA, "full_rank20.csv"), "w", newline="") as f:
        w = csv.writer(f, quoting=csv.QUOTE_NONNUMERIC)
        w.writerow(["y", "x"])
        for y, x in rows:
            f.write("%s,%s\n" % (y, x))
    lam = mp.mpf("1e-3")
    fitted, tr, gcv = spline([mp.mpf(x) for _, x in rows], [mp.mpf(y) for y, _ in rows], lam)
    write_exact(os.path.join(DATA, "full_rank20.exact"),
                "full_rank20: natural cubic smoothing spline of full_rank20.csv, lambda 1e-3",
                lam, fitted, tr, gcv)


def mgcv_case():
    keys = {}
    for line in open(os.path.join(DATA, "full_rank_gcv_outer.expect")):
        if line.startswith("fitted"):
            break
        if line.startswith("#"):
            continue
        parts = line.split()
        keys[parts[0]] = parts[-1]
    lam = mp.mpf(math.exp(float(keys["logsp"])) / float(keys["Sscale"]))
    r = list(csv.DictReader(open(os.path.join(DATA, "full_rank.csv"))))
    fitted, tr, gcv = spline([mp.mpf(a["x"]) for a in r], [mp.mpf(a["y"]) for a in r], lam)
    write_exact(os.path.join(DATA, "full_rank_gcv_outer.exact"),
                "full_rank_gcv_outer: natural cubic smoothing spline of full_rank.csv at mgcv's "
                "lambda = exp(logsp) / Sscale",
                lam, fitted, tr, gcv)


if __name__ == "__main__":
    small_case()
    mgcv_case()
