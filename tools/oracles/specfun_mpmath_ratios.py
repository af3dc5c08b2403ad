#!/usr/bin/python3
"""Reference values of the non-central chi-square distribution (a Poisson mixture of
central gamma ratios) and of the scaled polygamma functions, computed with mpmath at
50 digits.

Remake:   /usr/bin/python3 tools/oracles/specfun_mpmath_ratios.py
Writes:   tests/data/specfun_ncchisq.txt, tests/data/specfun_polygamma.txt,
          tests/data/specfun_pf_mp.txt
Made with mpmath 1.2.1.

Non-central chi-square: P(X <= x) = sum_j Pois(j; lam) P(a + j, x/2), a = df/2,
lam = ncp/2, with P(a + j + 1, y) = P(a + j, y) - y^(a+j) e^-y / Gamma(a+j+1) run both
ways from the largest Poisson weight (at 50 digits the recurrence loses nothing that
matters); terms are summed until the Poisson weights fall below 1e-60.
Polygamma: W(n, x) = (-1)^(n+1) psi^(n)(x) / n!.
F upper tail: I_y(df2/2, df1/2) at y = df2/(f df1 + df2) in 50 digits (R's pf loses up
to 2e-10 relative in the far tail, below about 1e-250).
"""
import os
import random
import mpmath as mp

mp.mp.dps = 50
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data")


def ref(v):
    return mp.nstr(mp.mpf(v), 19, min_fixed=1, max_fixed=0) if v != 0 else "0"


def write(name, header, rows):
    with open(os.path.join(OUT, name), "w") as f:
        f.write("# " + header + "\n")
        f.write("# made by tools/oracles/specfun_mpmath_ratios.py (mpmath %s, %d digits)\n" % (mp.__version__, mp.mp.dps))
        for r in rows:
            f.write(" ".join(r) + "\n")


def ncchisq_lower(x, df, ncp):
    y = mp.mpf(x) / 2
    a = mp.mpf(df) / 2
    lam = mp.mpf(ncp) / 2
    j0 = int(mp.floor(lam))
    P0 = mp.gammainc(a + j0, 0, y, regularized=True)
    w0 = mp.exp(j0 * mp.log(lam) - lam - mp.loggamma(j0 + 1)) if lam > 0 else mp.mpf(1)
    total = w0 * P0
    # upward: P(a+j+1) = P(a+j) - g_j
    P, w, j = P0, w0, j0
    g = mp.exp((a + j) * mp.log(y) - y - mp.loggamma(a + j + 1))
    while True:
        P = P - g
        j += 1
        w = w * lam / j
        g = g * y / (a + j)
        total += w * P
        if w < mp.mpf("1e-60") and j > lam:
            break
    # downward: P(a+j-1) = P(a+j) + g_(j-1)
    P, w, j = P0, w0, j0
    while j > 0 and lam > 0:
        g = mp.exp((a + j - 1) * mp.log(y) - y - mp.loggamma(a + j))
        P = P + g
        w = w * j / lam
        j -= 1
        total += w * P
        if w < mp.mpf("1e-60"):
            break
    return total


def main():
    rnd = random.Random(4242)
    rows = []
    for i in range(400):
        df = 10.0 ** rnd.uniform(-1, 3)
        ncp = 10.0 ** rnd.uniform(-2, 3.7) if i % 4 else rnd.uniform(0, 80)
        m = df + ncp
        s = (2 * (df + 2 * ncp)) ** 0.5
        x = max(m + s * rnd.gauss(0, 1.5), 1e-3)
        lo = ncchisq_lower(x, df, ncp)
        rows.append([repr(x), repr(df), repr(ncp), ref(lo), ref(1 - lo)])
    write("specfun_ncchisq.txt", "x df ncp P(X<=x) P(X>x)", rows)

    rows = []
    for i in range(2500):
        n = i % 11
        x = 10.0 ** rnd.uniform(-3, 8)
        if i % 5 == 0:
            x = rnd.uniform(0.001, 30.0)
        xm = mp.mpf(x)
        w = (-1) ** (n + 1) * mp.polygamma(n, xm) / mp.factorial(n)
        rows.append([repr(x), str(n), ref(w)])
    # around the zero of psi and at x = 1
    for x in [1.0, 1.4616321449683622, 1.46163214496836, 1.4616, 1.47, 2.5]:
        for n in range(0, 4):
            w = (-1) ** (n + 1) * mp.polygamma(n, mp.mpf(x)) / mp.factorial(n)
            rows.append([repr(x), str(n), ref(w)])
    write("specfun_polygamma.txt", "x n W(n,x)=(-1)^(n+1) psi^(n)(x)/n!", rows)

    rows = []
    for i in range(1500):
        d1 = float(rnd.randint(1, 50)) if i % 2 else rnd.uniform(1, 50)
        d2 = 10.0 ** rnd.uniform(0.69897, 7)
        f = 10.0 ** rnd.uniform(-1, 2)
        fm, d1m, d2m = mp.mpf(f), mp.mpf(d1), mp.mpf(d2)
        y = d2m / (fm * d1m + d2m)
        v = mp.betainc(d2m / 2, d1m / 2, 0, y, regularized=True)
        rows.append([repr(f), repr(d1), repr(d2), ref(v)])
    write("specfun_pf_mp.txt", "f df1 df2 P(F>f)", rows)


if __name__ == "__main__":
    main()
