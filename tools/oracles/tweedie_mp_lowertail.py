#!/usr/bin/python3
"""Log distribution functions far in the lower tail of the Tweedie law, p > 2, by mpmath.

Remake:  /usr/bin/python3 tools/oracles/tweedie_mp_lowertail.py   (from the repository root)
Writes:  tests/data/tweedie_lowertail_sp.txt

Where xi = phi y^(p-2) is small the density is its saddlepoint form to a relative error of
order xi: f(x) = (2 pi phi x^p)^(-1/2) exp(-d(x, mu)/(2 phi)), d the unit deviance. log F(y)
= log f(y) + log of the integral over (0, y] of f(x)/f(y), by mpmath quadrature at 50 digits
(the part below y/2 is below exp(-1e3) relative and left out). The exact log F differs from
this by about xi; the tests allow that.
Columns: y mu phi p xi logF logf (17 significant digits).
"""
import mpmath as mp

mp.mp.dps = 50

CASES = [
    (0.031955481205547649, 2.8486907310787335, 0.25302469249476012, 4.6020811431436375),
    (0.0958, 49.7, 0.102, 3.91),
    (0.167, 8.84, 0.178, 4.04),
]


def log_f(x, mu, phi, p):
    x, mu, phi, p = map(mp.mpf, (x, mu, phi, p))
    d = 2 * (x * (x ** (1 - p) - mu ** (1 - p)) / (1 - p) + (mu ** (2 - p) - x ** (2 - p)) / (2 - p))
    return -mp.log(2 * mp.pi * phi * x ** p) / 2 - d / (2 * phi)


def log_cdf(y, mu, phi, p):
    y = mp.mpf(y)
    ly = log_f(y, mu, phi, p)
    g = lambda x: mp.exp(log_f(x, mu, phi, p) - ly)
    return ly + mp.log(mp.quad(g, [y / 2, y * 0.9, y * 0.99, y * 0.999, y])), ly


def main():
    with open("tests/data/tweedie_lowertail_sp.txt", "w") as out:
        out.write("# y mu phi p xi logF logf\n")
        out.write("# made by tools/oracles/tweedie_mp_lowertail.py (mpmath %s, 50 digits)\n" % mp.__version__)
        for y, mu, phi, p in CASES:
            lF, lf = log_cdf(y, mu, phi, p)
            xi = phi * y ** (p - 2)
            out.write(" ".join(mp.nstr(mp.mpf(v), 17) for v in (y, mu, phi, p, xi, lF, lf)) + "\n")


if __name__ == "__main__":
    main()
