#!/usr/bin/python3
"""Gauss-Hermite, Gauss-Legendre and Gauss-Laguerre rules for n = 2..100 (594 tables).

Remake:   /usr/bin/python3 tools/oracles/quad_gauss_tables.py     (from the checkout root)
Writes:   specfun/quad_tables.cpp           the engine's constant tables (hex-float literals)
          tests/data/quad_gauss_ref.txt     40-digit reference values for a subset of n
Made with mpmath 1.2.1.

Method: mpmath's gauss_quadrature (Golub-Welsch) at 40 digits gives the nodes; each node
is then polished by Newton's method on the three-term recurrence at 60 digits and the
weight (Christoffel number) is taken from the closed form in the polynomial derivative:
  Legendre  w = 2 / ((1 - x^2) P_n'(x)^2)
  Hermite   w = 2^(n-1) n! sqrt(pi) / (n^2 H_(n-1)(x)^2)
  Laguerre  w = 1 / (x L_n'(x)^2)
The Golub-Welsch weights agree with these to about 1e-38 relative where they are not tiny;
for the tiny weights of the outer nodes the eigenvector route loses relative accuracy, so
the closed forms are what is stored (the script reports the largest disagreement).
Every value is rounded to the nearest double from its 60-digit value (Python's float() of a
45-digit decimal string, which rounds correctly) and written as a hex-float literal.

Stored form: Hermite and Legendre keep the ceil(n/2) non-negative nodes, largest first
(the zero node last for odd n); Laguerre keeps all n nodes, largest first. Hermite and
Laguerre keep natural logarithms of the weights, Legendre the weights.
"""
import os
import sys
import mpmath as mp

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
REF_N = (2, 3, 4, 5, 8, 13, 20, 33, 50, 64, 99, 100)


def leg(n, x):
    p0, p1 = mp.mpf(1), x
    for k in range(1, n):
        p0, p1 = p1, ((2 * k + 1) * x * p1 - k * p0) / (k + 1)
    dp = n * (x * p1 - p0) / (x * x - 1)
    return p1, dp, p0


def her(n, x):
    h0, h1 = mp.mpf(1), 2 * x
    for k in range(1, n):
        h0, h1 = h1, 2 * x * h1 - 2 * k * h0
    return h1, 2 * n * h0, h0


def lag(n, x):
    l0, l1 = mp.mpf(1), 1 - x
    for k in range(1, n):
        l0, l1 = l1, ((2 * k + 1 - x) * l1 - k * l0) / (k + 1)
    dl = n * (l1 - l0) / x
    return l1, dl, l0


def polish(f, n, x):
    for _ in range(100):
        p, dp, _ = f(n, x)
        dx = p / dp
        x -= dx
        if abs(dx) <= abs(x) * mp.mpf(10) ** (-58) or x == 0:
            break
    return x


def rule(kind, n):
    with mp.workdps(40):
        X, W = mp.mp.gauss_quadrature(n, kind)
        X = [mp.mpf(v) for v in X]
        W = [mp.mpf(v) for v in W]
    order = sorted(range(n), key=lambda i: -X[i])
    nodes, weights, gw = [], [], []
    with mp.workdps(60):
        for i in order:
            x = X[i]
            if kind in ("legendre", "hermite"):
                if n % 2 == 1 and abs(x) < mp.mpf(10) ** (-30):
                    x = mp.mpf(0)
                if x < 0:
                    continue
            if kind == "legendre":
                if x != 0:
                    x = polish(leg, n, x)
                _, dp, _ = leg(n, x)
                w = 2 / ((1 - x * x) * dp * dp)
            elif kind == "hermite":
                if x != 0:
                    x = polish(her, n, x)
                _, _, hm1 = her(n, x)
                w = mp.power(2, n - 1) * mp.factorial(n) * mp.sqrt(mp.pi) / (n * n * hm1 * hm1)
            else:
                x = polish(lag, n, x)
                _, dl, _ = lag(n, x)
                w = 1 / (x * dl * dl)
            nodes.append(x)
            weights.append(w)
            gw.append(W[i])
    return nodes, weights, gw


def dbl(v):
    return float(mp.nstr(v, 45, min_fixed=1, max_fixed=0))


def main():
    mp.mp.dps = 60
    kinds = (("hermite", "Hermite", True), ("legendre", "Legendre", False), ("laguerre", "Laguerre", True))
    tables = {}
    worst = {}
    for kind, _, _ in kinds:
        tables[kind] = {}
        worst[kind] = (0, 0)
        for n in range(2, 101):
            nodes, weights, gw = rule(kind, n)
            expect = (n + 1) // 2 if kind != "laguerre" else n
            assert len(nodes) == expect, (kind, n, len(nodes))
            for w, g in zip(weights, gw):
                d = abs(w - g) / w
                if d > worst[kind][0]:
                    worst[kind] = (d, n)
            # sums: sqrt(pi), 2, 1
            with mp.workdps(60):
                if kind == "laguerre":
                    s = mp.fsum(weights)
                    target = mp.mpf(1)
                else:
                    s = mp.fsum(w * (1 if x == 0 else 2) for x, w in zip(nodes, weights))
                    target = mp.sqrt(mp.pi) if kind == "hermite" else mp.mpf(2)
                assert abs(s - target) < mp.mpf(10) ** (-50), (kind, n, s)
            tables[kind][n] = (nodes, weights)
        print("%s: largest relative difference closed-form vs Golub-Welsch weight %s (n=%d)"
              % (kind, mp.nstr(worst[kind][0], 3), worst[kind][1]), file=sys.stderr)

    out = []
    out.append("// Generated by tools/oracles/quad_gauss_tables.py (mpmath %s): do not edit." % mp.__version__)
    out.append("// Nodes and weights of the n-point Gauss-Hermite, Gauss-Legendre and Gauss-Laguerre")
    out.append("// rules, n = 2..100, each the double nearest to its 60-digit value. Hermite and")
    out.append("// Legendre: the ceil(n/2) non-negative nodes, largest first; Laguerre: all n nodes,")
    out.append("// largest first. Hermite and Laguerre weights are stored as natural logarithms.")
    out.append('#include "specfun/quad_internal.h"')
    out.append("")
    out.append("namespace qvquad {")
    out.append("")

    def offsets(name, counts):
        off, acc = [], 0
        for n in range(0, 102):
            off.append(acc)
            if 2 <= n <= 100:
                acc += counts(n)
        out.append("const int32_t %s[102] = {" % name)
        for i in range(0, 102, 12):
            out.append("    " + ", ".join(str(v) for v in off[i:i + 12]) + ",")
        out.append("};")
        out.append("")

    offsets("kHalfOffset", lambda n: (n + 1) // 2)
    offsets("kFullOffset", lambda n: n)

    def arr(name, kind, which, log):
        out.append("const double %s[] = {" % name)
        for n in range(2, 101):
            nodes, weights = tables[kind][n]
            vals = nodes if which == 0 else [mp.log(w) if log else w for w in weights]
            out.append("    // n = %d" % n)
            line = []
            for v in vals:
                line.append(dbl(v).hex())
                if len(line) == 4:
                    out.append("    " + ", ".join(line) + ",")
                    line = []
            if line:
                out.append("    " + ", ".join(line) + ",")
        out.append("};")
        out.append("")

    arr("kHermiteNodes", "hermite", 0, False)
    arr("kHermiteLogWeights", "hermite", 1, True)
    arr("kLegendreNodes", "legendre", 0, False)
    arr("kLegendreWeights", "legendre", 1, False)
    arr("kLaguerreNodes", "laguerre", 0, False)
    arr("kLaguerreLogWeights", "laguerre", 1, True)
    out.append("}  // namespace qvquad")
    with open(os.path.join(ROOT, "specfun", "quad_tables.cpp"), "w") as f:
        f.write("\n".join(out) + "\n")

    with open(os.path.join(ROOT, "tests", "data", "quad_gauss_ref.txt"), "w") as f:
        f.write("# kind n i node weight  (kind 1 Laguerre, 2 Legendre, 3 Hermite; stored entries,\n")
        f.write("# largest node first; weights themselves, not logarithms), 40 significant digits\n")
        f.write("# made by tools/oracles/quad_gauss_tables.py (mpmath %s)\n" % mp.__version__)
        for code, kind in ((1, "laguerre"), (2, "legendre"), (3, "hermite")):
            for n in REF_N:
                nodes, weights = tables[kind][n]
                for i, (x, w) in enumerate(zip(nodes, weights)):
                    f.write("%d %d %d %s %s\n" % (code, n, i, mp.nstr(x, 40, min_fixed=1, max_fixed=0) if x != 0 else "0",
                                                  mp.nstr(w, 40, min_fixed=1, max_fixed=0)))


if __name__ == "__main__":
    main()
