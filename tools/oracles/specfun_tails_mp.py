#!/usr/bin/python3
"""Reference values for the tails of the gamma, chi-square and non-central chi-square
functions, the upper gamma quantile and the reflection of gamma and digamma near negative
integers, computed with mpmath at 40 digits (the worst regions of the incomplete gamma ratio:
shapes below 1 far above x = a, large shapes near their mode, huge shapes, deep non-central
tails and large non-centralities). The named reproducer cases come first in each file.

Remake:   /usr/bin/python3 tools/oracles/specfun_tails_mp.py [gamma] [quantile] [nc] [refl] [prefl]
Writes:   tests/data/specfun_gamma_tails_mp.txt    x a P(a,x) Q(a,x)
          tests/data/specfun_gamma_quantile_mp.txt a q x with Q(a, x) = q
          tests/data/specfun_ncchisq_tails_mp.txt  x df ncp P(X<=x) P(X>x)
          tests/data/specfun_reflection_mp.txt     x Gamma(x) psi(x)
          tests/data/specfun_polygamma_reflection_mp.txt  x n (-1)^(n+1) psi^(n)(x)/n!
Arguments are written with repr() (exact round trip), references with 19 digits.
"""
import os
import random
import sys
import mpmath as mp

mp.mp.dps = 40
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data")


def ref(v):
    return mp.nstr(mp.mpf(v), 19, min_fixed=1, max_fixed=0) if v != 0 else "0"


def write(name, header, rows):
    with open(os.path.join(OUT, name), "w") as f:
        f.write("# " + header + "\n")
        f.write("# made by tools/oracles/specfun_tails_mp.py (mpmath %s, %d digits)\n"
                % (mp.__version__, mp.mp.dps))
        for r in rows:
            f.write(" ".join(r) + "\n")


def temme_q(a, x):
    """Q(a, x) for huge a by Temme's uniform expansion (two terms, error O(a^-2.5) relative
    to the density term, far below 1e-40 for the shapes it is used at)."""
    lam = x / a
    eta = mp.sqrt(2 * (lam - 1 - mp.log(lam)))
    if lam < 1:
        eta = -eta
    if abs(lam - 1) < mp.mpf("1e-8"):
        # series of c0, c1 in eta (Temme 1979)
        c0 = -mp.mpf(1) / 3 + eta / 12 - eta ** 2 * mp.mpf(2) / 135
        c1 = -mp.mpf(1) / 540 - eta / 288
    else:
        c0 = 1 / (lam - 1) - 1 / eta
        c1 = 1 / eta ** 3 - 1 / (lam - 1) ** 3 - 1 / (lam - 1) ** 2 - 1 / (12 * (lam - 1))
    R = mp.exp(-a * eta ** 2 / 2) / mp.sqrt(2 * mp.pi * a) * (c0 + c1 / a)
    return mp.erfc(eta * mp.sqrt(a / 2)) / 2 + R


def series_p(a, x):
    """P(a, x) = x^a e^-x / Gamma(a + 1) 1F1(1; a + 1; x), all terms positive (mpmath's own
    lower ratio gives up on large shapes)."""
    return mp.exp(a * mp.log(x) - x - mp.loggamma(a + 1)) * mp.hyp1f1(1, a + 1, x, maxterms=10**8)


def gamma_q(a, x):
    a, x = mp.mpf(a), mp.mpf(x)
    if a > 1e11:
        return temme_q(a, x)
    if x < a + 12 * mp.sqrt(a) + 30:
        with mp.workdps(80):  # 1 - P keeps 40 digits down to Q ~ 1e-35
            return 1 - series_p(a, x)
    if x > a + 1:
        return upper_fraction(a, x)
    return mp.gammainc(a, x, mp.inf, regularized=True)


def upper_fraction(a, x):
    """Q(a, x) for x > a + 1 by Legendre's continued fraction (modified Lentz)."""
    tiny = mp.mpf(10) ** -300
    b = x + 1 - a
    c, d = 1 / tiny, 1 / b
    h = d
    for i in range(1, 10**7):
        an = -i * (i - a)
        b += 2
        d = an * d + b
        d = tiny if d == 0 else d
        c = b + an / c
        c = tiny if c == 0 else c
        d = 1 / d
        delta = d * c
        h *= delta
        if abs(delta - 1) < mp.mpf(10) ** -42:
            break
    return mp.exp(a * mp.log(x) - x - mp.loggamma(a)) * h


def gamma_p(a, x):
    a, x = mp.mpf(a), mp.mpf(x)
    if a > 1e11:
        return 1 - temme_q(a, x)
    if x < a + 12 * mp.sqrt(a) + 30:
        return series_p(a, x)
    return 1 - mp.gammainc(a, x, mp.inf, regularized=True)


def upper_quantile(a, q):
    a, q = mp.mpf(a), mp.mpf(q)
    # start: Wilson-Hilferty, or the small-x form for tiny shapes
    z = -mp.sqrt(2) * mp.erfinv(2 * q - 1)
    c = 1 - 1 / (9 * a) + z / (3 * mp.sqrt(a))
    x0 = a * c ** 3 if c > 0 else mp.mpf(0)
    if x0 < 1:
        x0 = mp.exp((mp.log(1 - q) + mp.loggamma(a + 1)) / a)
    if q < 0.5:
        f = lambda u: mp.log(gamma_q(a, mp.exp(u))) - mp.log(q)
    else:
        f = lambda u: mp.log(gamma_p(a, mp.exp(u))) - mp.log(1 - q)
    u = mp.findroot(f, mp.log(x0), tol=mp.mpf(10) ** -34)
    return mp.exp(u)


def nc_terms(x, df, ncp):
    """P and Q of the non-central chi-square: Poisson-weighted sums from the mode outwards,
    P(a + j) and Q(a + j) by the recurrences P(a + j + 1) = P(a + j) - g_j, Q(a + j + 1) =
    Q(a + j) + g_j from their values at the mode, at 80 digits (the recurrences cancel by
    at most the 1e-40 of the tails kept)."""
    with mp.workdps(80):
        y, a, lam = mp.mpf(x) / 2, mp.mpf(df) / 2, mp.mpf(ncp) / 2
        j0 = int(mp.floor(lam))
        P0, Q0 = gamma_p(a + j0, y), gamma_q(a + j0, y)
        w0 = mp.exp(j0 * mp.log(lam) - lam - mp.loggamma(j0 + 1)) if lam > 0 else mp.mpf(1)
        g0 = mp.exp((a + j0) * mp.log(y) - y - mp.loggamma(a + j0 + 1))
        lo, up = w0 * P0, w0 * Q0
        P, Q, w, g, j = P0, Q0, w0, g0, j0
        while lam > 0:  # upwards
            P, Q = P - g, Q + g
            j += 1
            w = w * lam / j
            g = g * y / (a + j)
            lo, up = lo + w * P, up + w * Q
            if w < mp.mpf("1e-50") * min(lo, up) and j > lam:
                break
        P, Q, w, j = P0, Q0, w0, j0
        while j > 0 and lam > 0:  # downwards
            g = mp.exp((a + j - 1) * mp.log(y) - y - mp.loggamma(a + j))
            P, Q = P + g, Q - g
            w = w * j / lam
            j -= 1
            lo, up = lo + w * P, up + w * Q
            if w < mp.mpf("1e-50") * min(lo, up):
                break
        return +lo, +up


def main(sections):
    rnd = random.Random(4545)

    # ---- incomplete gamma tails
    rows = []
    named = [(100.0, 2.0654207510961697e-12), (100.0, 1.73e-6), (100.0, 1.0221641311147778e-9),
             (117452.09375, 117454.09375), (106978.296875, 106978.296875)]
    pts = list(named)
    for i in range(160):  # shapes below 1, x far above a
        a = 10.0 ** rnd.uniform(-12, 0)
        x = 10.0 ** rnd.uniform(0.2, 2.8)
        pts.append((x, a))
    for i in range(240):  # large shapes near the mode
        a = 10.0 ** rnd.uniform(3.5, 9)
        x = a + rnd.uniform(-4, 4) * a ** 0.5
        pts.append((x, a))
    for i in range(60):  # huge shapes near the mode
        a = 10.0 ** rnd.uniform(9, 15)
        x = a + rnd.uniform(-4, 4) * a ** 0.5
        pts.append((x, a))
    for x, a in pts if "gamma" in sections else []:
        P, Q = gamma_p(a, x), gamma_q(a, x)
        rows.append([repr(x), repr(a), ref(P), ref(Q)])
    if "gamma" in sections:
        write("specfun_gamma_tails_mp.txt", "x a P(a,x) Q(a,x)", rows)

    # ---- upper gamma quantile
    rows = []
    qnamed = [(2.1413222746342342e28, 0.40639691733364514), (16128.96484375, 0.6323592662811279),
              (1e6, 0.5), (0.000398525211494416, 0.22103404998779297),
              (0.18022437180176443 / 2, 7.520539746508347889e-12)]
    qpts = list(qnamed)
    for i in range(200):
        a = 10.0 ** rnd.uniform(-3, 28)
        q = 10.0 ** rnd.uniform(-30, -0.0001) if i % 2 else rnd.uniform(0.001, 0.999)
        qpts.append((a, q))
    for a, q in qpts if "quantile" in sections else []:
        try:
            x = upper_quantile(a, q)
        except (ValueError, mp.libmp.NoConvergence):
            print("quantile skipped: a=%r q=%r (no mpmath root)" % (a, q))
            continue
        if x < mp.mpf("2.2250738585072014e-308"):
            continue  # not a normal number
        rows.append([repr(a), repr(q), ref(x)])
    if "quantile" in sections:
        write("specfun_gamma_quantile_mp.txt", "a q x with Q(a,x) = q", rows)

    # ---- non-central chi-square tails
    rows = []
    npts = [(221.6838836669922, 1.9519133567810059, 42.384864807128906),
            (9847.3330078125, 102.27095031738281, 9735.224609375)]
    for i in range(120):  # deep upper tails
        df = 10.0 ** rnd.uniform(-1, 3)
        ncp = 10.0 ** rnd.uniform(-1, 3)
        m, s = df + ncp, (2 * (df + 2 * ncp)) ** 0.5
        npts.append((m + s * rnd.uniform(3, 14), df, ncp))
    for i in range(60):  # large non-centralities, near the mean
        df = 10.0 ** rnd.uniform(-1, 3)
        ncp = 10.0 ** rnd.uniform(3.5, 5)
        m, s = df + ncp, (2 * (df + 2 * ncp)) ** 0.5
        npts.append((m + s * rnd.uniform(-4, 4), df, ncp))
    for x, df, ncp in npts if "nc" in sections else []:
        lo, up = nc_terms(x, df, ncp)
        rows.append([repr(x), repr(df), repr(ncp), ref(lo), ref(up)])
    if "nc" in sections:
        write("specfun_ncchisq_tails_mp.txt", "x df ncp P(X<=x) P(X>x)", rows)

    # ---- reflection near negative integers
    rows = []
    rpts = [-54.999996185302734, -98.8097915649414, -65.00162506103516]
    for i in range(150):
        n = rnd.randint(1, 170)
        rpts.append(-n + rnd.choice([-1, 1]) * 10.0 ** rnd.uniform(-9, -0.31))
    for x in rpts if "refl" in sections else []:
        xm = mp.mpf(x)
        rows.append([repr(x), ref(mp.gamma(xm)), ref(mp.digamma(xm))])
    if "refl" in sections:
        write("specfun_reflection_mp.txt", "x Gamma(x) psi(x)", rows)

    # ---- polygamma of orders 0 to 3 by reflection near negative integers (own stream, so
    # that the files above stay as they are)
    prnd = random.Random(4546)
    rows = []
    ppts = [-65.00162506103516, -54.999996185302734, -98.8097915649414]
    for i in range(120):
        n = prnd.randint(1, 150)
        ppts.append(-n + prnd.choice([-1, 1]) * 10.0 ** prnd.uniform(-9, -0.31))
    for x in ppts if "prefl" in sections else []:
        for n in range(4):
            w = (-1) ** (n + 1) * mp.polygamma(n, mp.mpf(x)) / mp.factorial(n)
            rows.append([repr(x), str(n), ref(w)])
    if "prefl" in sections:
        write("specfun_polygamma_reflection_mp.txt", "x n W(n,x)=(-1)^(n+1) psi^(n)(x)/n!", rows)


if __name__ == "__main__":
    # sections to remake (all by default): gamma quantile nc refl prefl
    main(sys.argv[1:] or ["gamma", "quantile", "nc", "refl", "prefl"])
