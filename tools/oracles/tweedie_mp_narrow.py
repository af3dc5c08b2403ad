#!/usr/bin/python3
"""Reference Tweedie quantiles where the spread lies far below the mean (coefficient of
variation sqrt(phi mu^(p-2)) at most 1e-8), by mpmath at 90 digits.

Remake:  /usr/bin/python3 tools/oracles/tweedie_mp_narrow.py   (from the repository root)
Writes:  tests/data/tweedie_quantile_narrow_mp.txt
Made with mpmath 1.3.0.

The distribution function is the Lugannani-Rice saddlepoint approximation of the exponential
dispersion model, F(y) = Phi(r) + phi(r) (1/r - 1/u), r = sign(y - mu) sqrt(d(y, mu)/phi),
u = (y^(1-p) - mu^(1-p))/(1-p) sqrt(y^p/phi), d the unit deviance; its relative error is of
order phi mu^(p-2), below 1e-16 on every row. The quantiles solve F(q) = prob (lower) and
1 - F(q) = prob (upper) by bisection on the log tail in a bracket of one standard deviation around the normal
quantile.
Columns: mu phi p prob qLower qUpper
"""
import os
import mpmath as mp

mp.mp.dps = 90
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data")

CASES = [
    ("7.3e-40", "2.6e-80", "1.0000124", "0.22787"),
    ("6.3e-54", "2.9e-72", "1.4169", "0.22787"),
    ("4.058390320718044e36", "1.7790974938631761e-22", "2.00000000000774", "0.38152007402967081"),
    ("1e6", "1e-20", "1.5", "1e-100"),
    ("1", "1e-17", "3", "0.9"),
    ("2.2496797133245175e-56", "8.0135505308937039e-89", "1.1701660231041442", "6.0795512980330903e-4"),
]


def dev(y, mu, p):
    return 2 * (y ** (2 - p) / ((1 - p) * (2 - p)) - y * mu ** (1 - p) / (1 - p) +
                mu ** (2 - p) / (2 - p))


def tails(y, mu, phi, p):
    # F and 1 - F, each formed directly (1 - F of 1e-100 is not 1 less a rounded F)
    r = mp.sign(y - mu) * mp.sqrt(dev(y, mu, p) / phi)
    u = (y ** (1 - p) - mu ** (1 - p)) / (1 - p) * mp.sqrt(y ** p / phi)
    c = mp.npdf(r) * (1 / r - 1 / u)
    return mp.ncdf(r) + c, mp.ncdf(-r) - c


def quantile(mu, phi, p, prob, upper):
    sd = mp.sqrt(phi * mu ** p)
    # standard normal quantile of prob (erfinv(1 - 2 prob) loses a prob of 1e-100)
    z = mp.findroot(lambda v: mp.log(mp.ncdf(v)) - mp.log(prob),
                    -mp.sqrt(-2 * mp.log(prob)) if prob < 0.5 else mp.mpf(0))
    if upper:
        z = -z
    def f(y):
        lower, up = tails(y, mu, phi, p)
        return mp.log(up if upper else lower) - mp.log(prob)
    # the root lies within a standard deviation of the normal quantile (the skewness is tiny)
    a, b = mu + sd * (z - 1), mu + sd * (z + 1)
    assert f(a) * f(b) < 0
    for _ in range(200):  # bisection: the bracket shrinks to 2^-200 of a standard deviation
        m = (a + b) / 2
        if f(m) * f(a) > 0:
            a = m
        else:
            b = m
    return (a + b) / 2


def main():
    with open(os.path.join(OUT, "tweedie_quantile_narrow_mp.txt"), "w") as f:
        f.write("# mu phi p prob qLower qUpper\n")
        f.write("# made by tools/oracles/tweedie_mp_narrow.py (mpmath %s, 90 digits)\n"
                % mp.__version__)
        for c in CASES:
            mu, phi, p, prob = map(mp.mpf, c)
            lo = quantile(mu, phi, p, prob, False)
            up = quantile(mu, phi, p, prob, True)
            f.write(" ".join(list(c) + [mp.nstr(lo, 20), mp.nstr(up, 20)]) + "\n")


if __name__ == "__main__":
    main()
