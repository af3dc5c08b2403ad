#!/usr/bin/python3
"""Tweedie quantiles for p > 2 at a coefficient of variation of 1e15 to 1e50, and the tails of
the positive stable law they reduce to.

Remake:  python3 tools/oracles/tweedie_mp_heavyskew.py   (from the repository root, mpmath 1.3.0)
Writes:  tests/data/tweedie_heavyskew_mp.txt. Made with the mpmath version printed in its header.

With a = (p - 2)/(p - 1) and cv^2 = phi mu^(p-2), the Laplace transform of the law,
exp((kappa(theta - s phi) - kappa(theta))/phi), is that of c S, E exp(-s S) = exp(-s^a),
c = (p - 1) (p - 2)^(-1/a) phi^(1 - 1/a), up to factors exp(1/((p - 2) cv^2)) and
exp(-y/((p - 1) mu cv^2)) that differ from 1 by less than 1e-20 on these rows. The distribution
function of S is mpmath's inverse Laplace transform (Talbot) of exp(-s^a)/s at 60 digits,
checked against the closed form erfc(1/(2 sqrt x)) at a = 1/2; quantiles by bisection on
log x to 1e-20, 1 - F for the upper tail. Powers up to 8 (a <= 6/7): nearer a = 1 the
inversion returns values that are not probabilities far in the lower tail.

Beyond that range the law is the stable one tilted: the density of Y is g(y) exp(d1 - y/L),
g that of c S, d1 = 1/((p - 2) cv^2) = (c/L)^a, L = (p - 1) mu cv^2, so U = Y/L has
E exp(-s U) = exp(d1 (1 - (1 + s)^a)). Its upper tail at w = y/L comes from the stable density
series integrated term by term against exp(-x) (mpmath's incomplete gamma of negative
order), P(U > w) = exp(d1)/pi sum_k (-1)^(k+1) Gamma(a k + 1) sin(pi a k)/k! d1^k Gamma(-a k, w),
checked against the inverse Gaussian law's closed form at a = 1/2 (p = 3) and against
mpmath's inverse Laplace transform (Talbot) of (1 - exp(d1 (1 - (1 + s)^a)))/s elsewhere.
Below the scale c (z = (c/y)^a > 1) the rows take the stable law's tails, the tilt moving them
by less than d1 + w there (asserted below 1e-15). Quantiles there by bisection on log y.

Lines:  tail a x logF logS          (the stable law's tails)
        quantile p mu phi prob upper q   (upper 0: P(Y <= q) = prob, 1: P(Y > q) = prob)
        tilt p mu phi y logF logS   (the tilted law's tails at y)
"""
import mpmath as mp

mp.mp.dps = 60


def cdf(a, x):
    return mp.invertlaplace(lambda s: mp.exp(-s ** a) / s, x, method="talbot")


# the closed form at a = 1/2 confirms the inversion
for x in ("0.01", "1", "100"):
    x = mp.mpf(x)
    assert abs(cdf(mp.mpf(1) / 2, x) / mp.erfc(1 / (2 * mp.sqrt(x))) - 1) < mp.mpf(10) ** -30


def root_in_log(f, lo, hi, down):
    """exp(t) at the root of the increasing f(t): bracket from [lo, hi] (steps of `down`
    below, 4 above), then bisect to 1e-20 in t."""
    while f(lo) > 0:
        lo -= down
    while f(hi) < 0:
        hi += 4
    while hi - lo > mp.mpf(10) ** -20:
        m = (lo + hi) / 2
        if f(m) < 0:
            lo = m
        else:
            hi = m
    return mp.exp((lo + hi) / 2)


def stable_quantile(a, prob, upper):
    target = (1 - prob) if upper else prob
    # bracket in log x, then bisect to 1e-20 in log x
    f = lambda t: cdf(a, mp.exp(t)) - target
    return root_in_log(f, mp.mpf(-2), mp.mpf(2), 4)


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



def law(p, mu, phi):
    p, mu, phi = mp.mpf(p), mp.mpf(mu), mp.mpf(phi)
    a = (p - 2) / (p - 1)
    cv2 = phi * mu ** (p - 2)
    c = (p - 1) * (p - 2) ** (-1 / a) * phi ** (1 - 1 / a)
    return a, c, 1 / ((p - 2) * cv2), (p - 1) * mu * cv2


def tilted_upper(a, d1, w):
    """P(U > w) by the tilted density series."""
    total, k = mp.mpf(0), 1
    while True:
        size = mp.gamma(a * k + 1) / mp.factorial(k) * d1 ** k * mp.gammainc(-a * k, w)
        total += (1 if k % 2 else -1) * mp.sinpi(a * k) * size
        if k > 3 and size < abs(total) * mp.mpf(10) ** -45:
            return mp.exp(d1) * total / mp.pi
        k += 1
        assert k < 5000


def tilted_upper_talbot(a, d1, w):
    return mp.invertlaplace(lambda s: -mp.expm1(d1 * (1 - (1 + s) ** a)) / s, w, method="talbot")


def inverse_gaussian_upper(mu, phi, y):
    with mp.workdps(400):
        mu, phi, y = mp.mpf(mu), mp.mpf(phi), mp.mpf(y)
        r = mp.sqrt(1 / (phi * y))
        return +(1 - mp.ncdf(r * (y / mu - 1)) - mp.exp(2 / (phi * mu)) * mp.ncdf(-r * (y / mu + 1)))


# the series against the closed form (a = 1/2) and the inversion, where all orders in d1 count
for mu, phi, y in (("1", "1", "0.5"), ("1", "1", "20"), ("2", "0.3", "7"), ("1e10", "1e60", "3e80")):
    a, c, d1, L = law(3, mu, phi)
    assert abs(tilted_upper(a, d1, mp.mpf(y) / L) / inverse_gaussian_upper(mu, phi, y) - 1) < mp.mpf(10) ** -30
for a, d1, w in (("0.6336996336996337", "0.5", "1.3"), ("0.09090909090909091", "0.9", "3"),
                 ("0.8571428571428571", "0.2", "0.4"), ("0.9090909090909091", "0.3", "0.8")):
    a, d1, w = mp.mpf(a), mp.mpf(d1), mp.mpf(w)
    assert abs(tilted_upper(a, d1, w) / tilted_upper_talbot(a, d1, w) - 1) < mp.mpf(10) ** -30


def tilted_tails(p, mu, phi, y):
    """log P(Y <= y), log P(Y > y)"""
    a, c, d1, L = law(p, mu, phi)
    y = mp.mpf(y)
    if (c / y) ** a <= 1:
        S = tilted_upper(a, d1, y / L)
        return mp.log(1 - S), mp.log(S)
    assert d1 + y / L < mp.mpf(10) ** -15
    F = cdf(a, y / c)
    assert mp.im(F) == 0 and 0 < F < 1, F
    return mp.log(F), mp.log(1 - F)


def tilted_quantile(p, mu, phi, prob, upper):
    """bisection on log y to 1e-20"""
    prob = mp.mpf(prob)
    target = mp.log(prob if upper else 1 - prob)
    f = lambda t: target - tilted_tails(p, mu, phi, mp.exp(t))[1]
    a, c, d1, L = law(p, mu, phi)
    # small steps down: far in the lower tail the inversion fails
    return root_in_log(f, mp.log(c), mp.log(c), mp.mpf(1) / 4)


def at(p, mu, phi, w=None, z=None):
    """the y, to 6 digits, at w = y/L or at z = (c/y)^a"""
    a, c, d1, L = law(p, mu, phi)
    y = w * L if w is not None else c * mp.mpf(z) ** (-1 / a)
    return float(mp.nstr(y, 6))


# p mu phi, then the w = y/L (or z = (c/y)^a) of the rows, where the stable limit does not hold
# (and phi y^(p-2) stays within the double range, which the density's entry asks)
tilt_cases = [
    ((3.73, 6.4e13, 3.6e76), dict(w=["1e-14", "1e-3", "0.5", "0.999", "1.001", "3", "50", "800"])),
    ((3.0, 1e10, 1e60), dict(w=["1e-10", "0.2", "2", "30"])),
    ((2.5, 1e20, 1e40), dict(w=["1e-8", "0.7", "5"])),

    ((2.2, 1.0, 1e40), dict(w=["1e-6", "0.9", "10"])),
    ((2.1, 1e5, 1e30), dict(w=["0.01", "2"])),
    ((3.0, 1.0, 2e16), dict(w=["1e-3", "0.5", "2", "40"], z=["0.9", "0.5", "0.01", "1.5", "5"])),
    ((8.0, 1.0, 1e16), dict(w=["1e-12", "0.3", "1.5"], z=["0.999", "0.5", "0.05", "1.02", "1.5"])),
    ((2.2, 1.0, 1e17), dict(z=["0.7", "0.2", "3"])),
    # above p = 8 the upper tail only, from y = c on
    ((9.0, 5.0, 1e80), dict(z=["0.9", "0.3", "1e-3"])),
    ((12.0, 5.0, 1e80), dict(z=["0.8", "0.05"])),
    ((20.0, 2.0, 1e60), dict(z=["0.95", "0.5"])),
]

# p mu phi prob upper, where the tilt acts at the quantile
tilt_quantiles = [
    (3.73, 6.4e13, 3.6e76, 1e-93, 1), (3.73, 6.4e13, 3.6e76, 1e-100, 1),
    (3.73, 6.4e13, 3.6e76, 1e-300, 1), (3.0, 1e10, 1e60, 1e-60, 1), (8.0, 1.0, 1e16, 1e-200, 1),
    (3.0, 1.0, 2e16, 1e-10, 1), (3.0, 1.0, 2e16, 1e-20, 1), (3.0, 1.0, 2e16, 0.9999999, 0),
    (8.0, 1.0, 1e16, 0.3, 1), (8.0, 1.0, 1e16, 0.6, 0), (2.2, 1.0, 1e17, 1e-5, 1),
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
        for (p, mu, phi), rows in tilt_cases:
            ys = [at(p, mu, phi, w=mp.mpf(w)) for w in rows.get("w", [])]
            ys += [at(p, mu, phi, z=z) for z in rows.get("z", [])]
            for y in ys:
                lf, ls = tilted_tails(p, mu, phi, y)
                out.write("tilt %r %r %r %r %s %s\n" % (p, mu, phi, y, mp.nstr(lf, 17), mp.nstr(ls, 17)))
        for p, mu, phi, prob, upper in tilt_quantiles:
            q = tilted_quantile(p, mu, phi, prob, upper)
            out.write("quantile %r %r %r %r %d %s\n" % (p, mu, phi, prob, upper, mp.nstr(q, 17)))
