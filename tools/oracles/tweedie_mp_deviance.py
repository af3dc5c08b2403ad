#!/usr/bin/python3
"""Reference values of the Tweedie unit deviance and its derivatives in p and mu.

Remake:  /usr/bin/python3 tools/oracles/tweedie_mp_deviance.py   (from the repository root)
Writes:  tests/data/tweedie_deviance.txt
Made with mpmath 1.3.0 at 50 digits.

d(y, mu) = 2 (y (y^(1-p) - mu^(1-p))/(1 - p) + (mu^(2-p) - y^(2-p))/(2 - p)), with the limits
2 (y log(y/mu) - (y - mu)) at p = 1 and 2 ((y - mu)/mu - log(y/mu)) at p = 2; the p derivative
by mpmath.diff of the closed form (at 50 digits it is well conditioned even at
|p - 1| = 1e-9), the mu derivative
2 mu^(-p) (mu - y). Columns: y mu p d dd/dp dd/dmu (17 significant digits).
"""
import mpmath as mp

mp.mp.dps = 50


def dev(y, mu, p):
    y, mu, p = mp.mpf(y), mp.mpf(mu), mp.mpf(p)
    if p == 1:
        return 2 * (y * mp.log(y / mu) - (y - mu))
    if p == 2:
        return 2 * ((y - mu) / mu - mp.log(y / mu))
    return 2 * (y * (y ** (1 - p) - mu ** (1 - p)) / (1 - p) + (mu ** (2 - p) - y ** (2 - p)) / (2 - p))


pairs = [(2, 1), (0.3, 1.7), (1e-3, 0.5), (5.5, 5.0), (40, 3), (1e3, 1e3 * (1 + 1e-6)), (0.02, 7.5), (123.0, 0.8)]
powers = [1 + 1e-9, 1 + 5e-8, 1 + 2e-7, 1 + 1e-5, 1.2, 1.5, 1.8, 2 - 2e-7, 2 - 5e-8, 2 + 5e-8, 2 + 2e-7, 2.5, 3, 4.5, 12]
with open("tests/data/tweedie_deviance.txt", "w") as out:
    out.write("# y mu p d dd/dp dd/dmu\n")
    out.write("# made by tools/oracles/tweedie_mp_deviance.py (mpmath %s, 50 digits)\n" % mp.__version__)
    for y, mu in pairs:
        for p in powers:
            d = dev(y, mu, p)
            dp = mp.diff(lambda pp: dev(y, mu, pp), mp.mpf(p))
            dmu = 2 * mp.mpf(mu) ** (-mp.mpf(p)) * (mp.mpf(mu) - mp.mpf(y))
            out.write("%s %s %s %s %s %s\n" % (repr(float(y)), repr(float(mu)), repr(float(p)),
                                               mp.nstr(d, 17), mp.nstr(dp, 17), mp.nstr(dmu, 17)))
