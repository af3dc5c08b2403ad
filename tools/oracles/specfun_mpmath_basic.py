#!/usr/bin/python3
"""Reference values for the exponential, powers, elementary helpers, gamma family and
digamma differences of the special-function tests, computed with mpmath at 50 digits.

Remake:   /usr/bin/python3 tools/oracles/specfun_mpmath_basic.py
Writes:   tests/data/specfun_exp.txt, specfun_pow.txt, specfun_powint.txt,
          specfun_log1p.txt, specfun_expm1.txt, specfun_mills.txt,
          specfun_lgamma.txt, specfun_gamma.txt, specfun_lbeta.txt,
          specfun_psi_mp.txt, specfun_psidiff.txt
Made with mpmath 1.2.1 (Python 3, scipy not used).

Arguments are written with repr() (exact round trip); reference values with 19
significant digits so that a reader using long double keeps ~2^-11 ulp of headroom.
The exponential's arguments are not stored: the test regenerates them with the same
64-bit linear congruential generator (see exp_points below).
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
        f.write("# made by tools/oracles/specfun_mpmath_basic.py (mpmath %s, %d digits)\n" % (mp.__version__, mp.mp.dps))
        for r in rows:
            f.write(" ".join(r) + "\n")


M64 = (1 << 64) - 1


def lcg(s):
    return (s * 6364136223846793005 + 1442695040888963407) & M64


def exp_points(n):
    """Even i: x = (u - 2^52) 2^-52 in [-1, 1); odd i: x = (u mod 1418*2^42) 2^-42 - 708.25,
    u = top 53 bits of the LCG state (seed 12345). Every operation is exact in doubles."""
    s = 12345
    xs = []
    for i in range(n):
        s = lcg(s)
        u = s >> 11
        if i % 2 == 0:
            xs.append((u - (1 << 52)) * 2.0 ** -52)
        else:
            xs.append((u % (1418 << 42)) * 2.0 ** -42 - 708.25)
    return xs


def main():
    rnd = random.Random(20261215)

    # exp: 1e5 points, values only
    xs = exp_points(100000)
    write("specfun_exp.txt", "e^x at the regenerated points, one per line",
          [[ref(mp.exp(mp.mpf(x)))] for x in xs])

    # pow, non-integral exponents with positive bases: x y ref
    rows = []
    for i in range(4000):
        if i % 10 == 0:
            x = rnd.uniform(0.0, 1.0) * 2.0 ** -1030  # subnormal bases
            if x == 0:
                continue
        else:
            x = 10.0 ** rnd.uniform(-307, 307)
        l2 = abs(float(mp.log(x, 2)))
        if l2 < 1e-3:
            continue
        if i % 7 == 0:
            lim = 1070.0 / l2  # results down to the subnormal range
            y = -rnd.uniform(1020.0 / l2, lim) if x > 1 else rnd.uniform(1020.0 / l2, lim)
        else:
            lim = min(1020.0 / l2, 2.0e9)
            y = rnd.uniform(-lim, lim)
        if y == int(y):
            continue
        rows.append([repr(x), repr(y), ref(mp.power(mp.mpf(x), mp.mpf(y)))])
    for x, y in [(2.0, 0.5), (10.0, 1.5), (1.0000001, 12345.678), (0.9999999, -9876.54), (7.0, 1.0 / 3.0),
                 (1e300, 1.02), (1e-300, 0.999)]:
        rows.append([repr(x), repr(y), ref(mp.power(mp.mpf(x), mp.mpf(y)))])
    write("specfun_pow.txt", "x y x^y (non-integral y)", rows)

    # pow, integral exponents: x n ref
    rows = []
    for i in range(1000):
        x = (1.0 if rnd.random() < 0.8 else -1.0) * 10.0 ** rnd.uniform(-3, 3)
        n = rnd.choice([rnd.randint(-40, 40), rnd.randint(-2000, 2000), rnd.randint(-2 ** 31 + 1, 2 ** 31 - 1)])
        v = mp.power(mp.mpf(x), n)
        if v == 0 or abs(v) > mp.mpf("1e300") or abs(v) < mp.mpf("1e-300"):
            continue
        rows.append([repr(x), str(n), ref(v)])
    write("specfun_powint.txt", "x n x^n (integral n, normal results)", rows)

    # log1p on [-0.1, 0.1], denser inside 1/32
    rows = []
    for i in range(3000):
        x = rnd.uniform(-0.03125, 0.03125) if i % 3 else rnd.uniform(-0.1, 0.1)
        if i % 50 == 0:
            x = rnd.choice([1, -1]) * 10.0 ** rnd.uniform(-300, -2)
        rows.append([repr(x), ref(mp.log1p(mp.mpf(x)))])
    write("specfun_log1p.txt", "x log(1+x)", rows)

    rows = []
    for i in range(3000):
        x = rnd.uniform(-0.01, 0.01) if i % 3 else rnd.uniform(-0.05, 0.05)
        if i % 50 == 0:
            x = rnd.choice([1, -1]) * 10.0 ** rnd.uniform(-300, -2)
        rows.append([repr(x), ref(mp.expm1(mp.mpf(x)))])
    write("specfun_expm1.txt", "x e^x-1", rows)

    # Mills ratio (1 - Phi(x)) / phi(x)
    rows = []
    for i in range(1500):
        x = rnd.uniform(5.0, 40.0) if i % 2 else 10.0 ** rnd.uniform(0.7, 8)
        if i % 5 == 0:
            x = rnd.uniform(-10.0, 5.0)
        xm = mp.mpf(x)
        v = mp.erfc(xm / mp.sqrt(2)) / 2 * mp.sqrt(2 * mp.pi) * mp.exp(xm * xm / 2)
        rows.append([repr(x), ref(v)])
    write("specfun_mills.txt", "x (1-Phi(x))/phi(x)", rows)

    # log-gamma for x > 0
    rows = []
    for i in range(4000):
        if i % 4 == 0:
            x = rnd.uniform(0.5, 1.0)
        elif i % 4 == 1:
            x = rnd.uniform(1e-6, 20.0)
        else:
            x = 10.0 ** rnd.uniform(-307, 305)
        rows.append([repr(x), ref(mp.loggamma(mp.mpf(x)))])
    for k in range(1, 30):
        rows.append([repr(k + 0.5), ref(mp.loggamma(mp.mpf(k) + mp.mpf(0.5)))])
    write("specfun_lgamma.txt", "x log Gamma(x)", rows)

    # gamma on (-170, 171.5)
    rows = []
    for i in range(3000):
        x = rnd.uniform(-5.0, 20.0) if i % 2 else rnd.uniform(-170.0, 171.5)
        if abs(mp.sin(mp.pi * x)) < 1e-6:
            continue
        rows.append([repr(x), ref(mp.gamma(mp.mpf(x)))])
    write("specfun_gamma.txt", "x Gamma(x)", rows)

    # log-beta
    rows = []
    for i in range(3000):
        a = 10.0 ** rnd.uniform(-3, 6)
        b = 10.0 ** rnd.uniform(-3, 6) if i % 3 else rnd.uniform(0.01, 30.0)
        v = mp.loggamma(a) + mp.loggamma(b) - mp.loggamma(mp.mpf(a) + mp.mpf(b))
        rows.append([repr(a), repr(b), ref(v)])
    write("specfun_lbeta.txt", "a b log B(a,b)", rows)

    # digamma and trigamma (exact reference beside R's)
    rows = []
    for i in range(3000):
        if i % 3 == 0:
            x = 10.0 ** rnd.uniform(-11, 15)
        elif i % 3 == 1:
            x = rnd.uniform(0.01, 30.0)
        else:
            x = rnd.uniform(-50.0, 0.0)
            if abs(x - round(x)) < 1e-3:
                continue
        xm = mp.mpf(x)
        rows.append([repr(x), ref(mp.digamma(xm)), ref(mp.psi(1, xm))])
    write("specfun_psi_mp.txt", "x psi(x) psi'(x)", rows)

    # digamma differences psi(a) - psi(b)
    rows = []
    cases = [(1e15 + 0.5, 1e15), (1e15, 1e15 + 0.5), (30.5, 25.0), (3.0, 2.0), (2.0, 3.0), (1e6 + 3, 1e6)]
    for y in [1, 2, 3, 5, 10, 30, 100, 1000, 10000]:
        for k in [0.01, 0.1, 0.5, 1.0, 2.5, 10.0, 21.0, 100.0, 1e3, 1e5, 1e8, 1e12]:
            cases.append((y + k, k))
    for i in range(1500):
        k = 10.0 ** rnd.uniform(-3, 14)
        y = float(rnd.randint(1, 5000)) if i % 2 else float(round(10.0 ** rnd.uniform(0, 4)))
        cases.append((y + k, k))
    rows = []
    for a, b in cases:
        if a == b:
            continue
        v = mp.digamma(mp.mpf(a)) - mp.digamma(mp.mpf(b))
        rows.append([repr(a), repr(b), ref(v)])
    write("specfun_psidiff.txt", "a b psi(a)-psi(b)", rows)


if __name__ == "__main__":
    main()
