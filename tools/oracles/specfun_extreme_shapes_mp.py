#!/usr/bin/python3
"""Reference values at the extremes of the shape parameters and of the quadrature requests,
computed with mpmath at 50 digits from the exact values of the double arguments:

  lgd  x a ref        log of the gamma density x^(a-1) e^-x / Gamma(a), shapes down to the
                      smallest subnormal
  lq   x a ref        log Q(a, x), the gamma upper tail, for tiny shapes at x near 1
  ib   x a b ref      I_x(a, b) with both shapes tiny (mass at the two ends)
  qn   p ref          the normal quantile just inside the ends that sfProbit keeps, and the
                      probability of the lower end value -37.64030867301702
  int  name ref       integrals over [0, inf) of the quadrature tests:
                      sin_over_1px2 = int sin t / (1 + t^2) dt = (Ei(1)/e - e Ei(-1)) / 2
                      sin_over_t1p1 = int sin t t^-1.1 dt = Gamma(-0.1) sin(-0.05 pi)

Remake:   /usr/bin/python3 tools/oracles/specfun_extreme_shapes_mp.py
Writes:   tests/data/specfun_extreme_shapes_mp.txt
Arguments are written with repr() (exact round trip), references with 19 digits.
"""
import os
import mpmath as mp

mp.mp.dps = 50
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data")


def ref(v):
    return mp.nstr(mp.mpf(v), 19, min_fixed=1, max_fixed=0) if v != 0 else "0"


def log_gamma_density(x, a):
    x, a = mp.mpf(x), mp.mpf(a)
    return (a - 1) * mp.log(x) - x - mp.loggamma(a)


def log_q(x, a):
    """log Q(a, x) = log(Gamma(a, x) / Gamma(a)); Gamma(a, x) by mpmath's upper incomplete
    gamma, which for a tiny shape is a E1(x)-like and keeps its digits."""
    x, a = mp.mpf(x), mp.mpf(a)
    with mp.workdps(80):
        return mp.log(mp.gammainc(a, x, mp.inf) / mp.gamma(a))


def inc_beta(x, a, b):
    """I_x(a, b) = x^a (1-x)^b / (a B(a, b)) 2F1(a + b, 1; a + 1; x), at 400 digits so that
    shapes of 1e-309 keep their weight against 1 (B(a, b) = Gamma(a) Gamma(b) / Gamma(a + b))."""
    with mp.workdps(400):
        x, a, b = mp.mpf(x), mp.mpf(a), mp.mpf(b)
        lb = mp.loggamma(a) + mp.loggamma(b) - mp.loggamma(a + b)
        pre = mp.exp(a * mp.log(x) + b * mp.log(1 - x) - mp.log(a) - lb)
        v = pre * mp.hyp2f1(a + b, 1, a + 1, x)
        # the same by betainc, as a check of the formula
        w = mp.betainc(a, b, 0, x, regularized=True)
        assert abs(v - w) <= mp.mpf(10) ** -40 * abs(v), (x, a, b, v, w)
        return v


def main():
    rows = []
    for x in (19.1678608267, 1e-5, 0.5, 700.0):
        for a in (4.9406564584124654e-324, 1e-320, 2.2e-308, 2.225073858507201e-308, 1e-300):
            rows.append(["lgd", repr(x), repr(a), ref(log_gamma_density(x, a))])
    for x, a in ((1.0000000000000002, 1.6683e-06), (1.0000000000000002, 1.2315e-07),
                 (0.99999999999999989, 3.7e-09), (1.5, 2.5e-08), (0.25, 1.1e-05),
                 (1.9, 4.2e-04)):
        rows.append(["lq", repr(x), repr(a), ref(log_q(x, a))])
    for x, a, b in ((0.89786, 1e-300, 2.387e-309), (0.10214, 2.387e-309, 1e-300),
                    (0.5, 4.9406564584124654e-324, 4.9406564584124654e-324),
                    (1e-300, 3e-25, 1e-25), (0.999, 2e-21, 7e-21),
                    (0.3, 4.9406564584124654e-324, 1e-300)):
        rows.append(["ib", repr(x), repr(a), repr(b), ref(inc_beta(x, a, b))])
    for p in (1.0 - 1.1e-15, 2.4e-310):
        p = mp.mpf(p)
        rows.append(["qn", repr(float(p)), ref(mp.findroot(lambda z: mp.ncdf(z) - p, -37.6)
                                               if p < 0.5 else
                                               mp.findroot(lambda z: mp.ncdf(-z) - (1 - p), 7.9))])
    rows.append(["qn", "-37.64030867301702", ref(mp.ncdf(mp.mpf(-37.64030867301702)))])
    e = mp.e
    rows.append(["int", "sin_over_1px2", ref((mp.ei(1) / e - e * mp.ei(-1)) / 2)])
    rows.append(["int", "sin_over_t1p1", ref(mp.gamma(mp.mpf("-0.1")) * mp.sin(-mp.pi / 20))])
    with open(os.path.join(OUT, "specfun_extreme_shapes_mp.txt"), "w") as f:
        f.write("# kind arguments reference (see the script)\n")
        f.write("# made by tools/oracles/specfun_extreme_shapes_mp.py (mpmath %s, %d digits)\n"
                % (mp.__version__, mp.mp.dps))
        for r in rows:
            f.write(" ".join(r) + "\n")


if __name__ == "__main__":
    main()
