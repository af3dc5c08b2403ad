#!/usr/bin/python3
"""Reference standardised Tweedie log densities log f(1; 1, xi) by high-precision series.

Remake:  /usr/bin/python3 tools/oracles/tweedie_mp_series.py   (from the repository root)
Writes:  tests/data/tweedie_series_w_mp.txt (40 digits), tests/data/tweedie_series_v_mp.txt
         (60 digits). Made with mpmath 1.3.0.

W (1 < p < 2, alpha = (2 - p)/(1 - p) < 0): log f = log sum_{j>=1} W_j + 1/((1 - p)(2 - p) xi),
  log W_j = j (alpha log(p - 1) - log(2 - p) - (1 - alpha) log xi) - log j! - log Gamma(-alpha j),
  summed over every j until the terms past the largest fall below 1e-45 of the sum.
V (p > 2, 0 < alpha < 1): log f = log sum_{k>=1} V_k + 1/((1 - p)(2 - p) xi) - log pi,
  V_k = Gamma(1 + alpha k)/k! xi^((alpha - 1) k) (p - 1)^(alpha k) (p - 2)^(-k) (-1)^k sin(-k pi alpha),
  summed at 60 digits (the alternating terms cancel) until they fall below 1e-50 of the sum.
Columns: p xi logf (17 significant digits); p and xi are the doubles as printed.
"""
import mpmath as mp


def w_series(p, xi):
    mp.mp.dps = 40
    p, xi = mp.mpf(p), mp.mpf(xi)
    a = (2 - p) / (1 - p)
    slope = a * mp.log(p - 1) - mp.log(2 - p) - (1 - a) * mp.log(xi)
    j0 = int(1 / ((2 - p) * xi)) + 1
    logs = []
    j = 1
    top = None
    while True:
        lw = j * slope - mp.loggamma(1 + j) - mp.loggamma(-a * j)
        logs.append(lw)
        top = lw if top is None or lw > top else top
        if j > j0 and lw < top - 110:
            break
        j += 1
    s = mp.fsum(mp.exp(l - top) for l in logs)
    return top + mp.log(s) + 1 / ((1 - p) * (2 - p) * xi)


def v_series(p, xi):
    mp.mp.dps = 60
    p, xi = mp.mpf(p), mp.mpf(xi)
    a = (2 - p) / (1 - p)
    base = (a - 1) * mp.log(xi) + a * mp.log(p - 1) - mp.log(p - 2)
    total = mp.mpf(0)
    k = 1
    k0 = int(1 / (xi * (p - 2))) + 1
    while True:
        le = mp.loggamma(1 + a * k) - mp.loggamma(1 + k) + k * base
        term = mp.exp(le) * (-1) ** k * mp.sin(-k * mp.pi * a)
        total += term
        if k > k0 + 5 and le < mp.log(abs(total)) - 115:
            break
        k += 1
    return mp.log(total) + 1 / ((1 - p) * (2 - p) * xi) - mp.log(mp.pi)


if __name__ == "__main__":
    with open("tests/data/tweedie_series_w_mp.txt", "w") as out:
        out.write("# p xi logf\n# made by tools/oracles/tweedie_mp_series.py (mpmath %s, 40 digits)\n" % mp.__version__)
        for p in [1.05, 1.2, 1.5, 1.8, 1.95, 1.99]:
            for xi in [1e-3, 0.01, 0.1, 0.5, 1.0, 2.0, 10.0, 100.0]:
                out.write("%r %r %s\n" % (p, xi, mp.nstr(w_series(p, xi), 17)))
    with open("tests/data/tweedie_series_v_mp.txt", "w") as out:
        out.write("# p xi logf\n# made by tools/oracles/tweedie_mp_series.py (mpmath %s, 60 digits)\n" % mp.__version__)
        for p, xis in [(2.2, [0.8, 1.0, 3.0, 20.0]), (2.5, [0.3, 0.5, 1.0, 5.0, 50.0]), (3.0, [0.15, 0.5, 2.0, 10.0]),
                       (3.5, [0.1, 0.6, 1.0, 8.0]), (5.0, [0.05, 0.5, 3.0]), (12.0, [0.02, 0.05, 1.0])]:
            for xi in xis:
                out.write("%r %r %s\n" % (p, xi, mp.nstr(v_series(p, xi), 17)))
