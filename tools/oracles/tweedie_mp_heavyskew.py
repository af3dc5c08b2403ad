#!/usr/bin/python3
"""Tweedie quantiles for p > 2 at a coefficient of variation of 1e15 to 1e50, and the tails of
the positive stable law they reduce to.

Remake:  /usr/bin/python3 tools/oracles/tweedie_mp_heavyskew.py   (from the repository root)
Writes:  tests/data/tweedie_heavyskew_mp.txt. Made with the mpmath version printed in its header.

With a = (p - 2)/(p - 1) and cv^2 = phi mu^(p-2), the Laplace transform of the law,
exp((kappa(theta - s phi) - kappa(theta))/phi), is that of c S, E exp(-s S) = exp(-s^a),
c = (p - 1) (p - 2)^(-1/a) phi^(1 - 1/a), up to factors exp(1/((p - 2) cv^2)) and
exp(-y/((p - 1) mu cv^2)) that differ from 1 by less than 1e-20 on these rows. The distribution
function of S is mpmath's inverse Laplace transform (Talbot) of exp(-s^a)/s at 60 digits,
checked against the closed form erfc(1/(2 sqrt x)) at a = 1/2; quantiles by bisection on
log x to 1e-20, 1 - F for the upper tail. Powers up to 8 (a <= 6/7): nearer a = 1 the
inversion returns values that are not probabilities far in the lower tail.

Lines:  tail a x logF logS          (the stable law's tails)
        quantile p mu phi prob upper q   (upper 0: P(Y <= q) = prob, 1: P(Y > q) = prob)
"""
import mpmath as mp

mp.mp.dps = 60


def cdf(a, x):
    return mp.invertlaplace(lambda s: mp.exp(-s ** a) / s, x, method="talbot")


# the closed form at a = 1/2 confirms the inversion
for x in ("0.01", "1", "100"):
    x = mp.mpf(x)
    assert abs(cdf(mp.mpf(1) / 2, x) / mp.erfc(1 / (2 * mp.sqrt(x))) - 1) < mp.mpf(10) ** -30


def stable_quantile(a, prob, upper):
    target = (1 - prob) if upper else prob
    # bracket in log x, then bisect to 1e-20 in log x
    f = lambda t: cdf(a, mp.exp(t)) - target
    lo, hi = mp.mpf(-2), mp.mpf(2)
    while f(lo) > 0:
        lo -= 4
    while f(hi) < 0:
        hi += 4
    while hi - lo > mp.mpf(10) ** -20:
        m = (lo + hi) / 2
        if f(m) < 0:
            lo = m
        else:
            hi = m
    return mp.exp((lo + hi) / 2)


def tweedie_quantile(p, mu, phi, prob, upper):
    p, mu, phi, prob = mp.mpf(p), mp.mpf(mu), mp.mpf(phi), mp.mpf(prob)
    a = (p - 2) / (p - 1)
    cv2 = phi * mu ** (p - 2)
    c = (p - 1) * (p - 2) ** (-1 / a) * phi ** (1 - 1 / a)
    q = c * stable_quantile(a, prob, upper)
    tilt = 1 / ((p - 2) * cv2) + q / ((p - 1) * mu * cv2)
    assert tilt < mp.mpf(10) ** -20, tilt
    return q


tails = [
    ("0.5", "0.05"), ("0.5", "3"), ("0.5", "1e4"),
    ("0.6336996336996337", "0.2"), ("0.6336996336996337", "1.5"), ("0.6336996336996337", "40"),
    ("0.6336996336996337", "1e6"),
    ("0.09090909090909091", "0.5"), ("0.09090909090909091", "2"), ("0.09090909090909091", "1e8"),
    ("0.8571428571428571", "0.5"), ("0.8571428571428571", "1.2"), ("0.8571428571428571", "30"),
]

# p mu phi prob upper
quantiles = [
    (3.73, 6.4e13, 3.6e76, 0.5, 0), (3.73, 6.4e13, 3.6e76, 0.22787, 0),
    (3.73, 6.4e13, 3.6e76, 0.22787, 1), (3.73, 6.4e13, 3.6e76, 1e-05, 1),
    (3.73, 6.4e13, 3.6e76, 1e-05, 0), (3.73, 6.4e13, 3.6e76, 0.9, 0),
    (3.0, 1e10, 1e60, 0.3, 0), (2.5, 1e20, 1e40, 0.7, 1), (8.0, 5.0, 1e80, 0.05, 0),
    (2.2, 1.0, 1e40, 0.5, 0),
]

if __name__ == "__main__":
    with open("tests/data/tweedie_heavyskew_mp.txt", "w") as out:
        out.write("# tail a x logF logS | quantile p mu phi prob upper q\n")
        out.write("# made by tools/oracles/tweedie_mp_heavyskew.py (mpmath %s, 60 digits)\n" % mp.__version__)
        for a, x in tails:
            F = cdf(mp.mpf(a), mp.mpf(x))
            out.write("tail %s %s %s %s\n" % (a, x, mp.nstr(mp.log(F), 17), mp.nstr(mp.log(1 - F), 17)))
        for p, mu, phi, prob, upper in quantiles:
            q = tweedie_quantile(p, mu, phi, prob, upper)
            out.write("quantile %r %r %r %r %d %s\n" % (p, mu, phi, prob, upper, mp.nstr(q, 17)))
