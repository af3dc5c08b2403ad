#!/usr/bin/python3
"""Reference values of the Tweedie saddlepoint (extended quasi-likelihood) form.

    0.5 log(2 pi s) + (p/2) log(y + c) + h/s,  s = scale * invWeight,
    h = y (mu^(1-p) - y^(1-p))/(p - 1) + (y^(2-p) - mu^(2-p))/(p - 2)

(the Poisson and gamma limits at p = 1 and p = 2), with its derivatives in mu, in scale and
in p, evaluated in mpmath at 100 digits at the exact binary values of the double inputs.
The derivatives are central differences with step 1e-30 (truncation error near 1e-60; the
closed form near p = 1 and p = 2 loses at most 30 of the 100 digits to cancellation, so the
differences keep more than 30 digits). The limit forms are used only at p = 1 and p = 2
exactly, which the difference steps never hit.

Remake: /usr/bin/python3 tools/oracles/tweedie_mp_family.py > tests/data/tweedie_family_saddle.txt
Made with Python 3 and mpmath 1.2.1.
"""
import mpmath as mp

mp.mp.dps = 100
STEP = mp.mpf('1e-30')


def half_dev(y, mu, p):
    if y == 0:
        return mu ** (2 - p) / (2 - p)
    if p == 1:
        return y * mp.log(y / mu) - (y - mu)
    if p == 2:
        return y / mu - 1 - mp.log(y / mu)
    return y * (mu ** (1 - p) - y ** (1 - p)) / (p - 1) + (y ** (2 - p) - mu ** (2 - p)) / (p - 2)


def form(y, mu, scale, iw, p, c):
    s = scale * iw
    return mp.log(2 * mp.pi * s) / 2 + p / 2 * mp.log(y + c) + half_dev(y, mu, p) / s


def central(f, x):
    return (f(x + STEP) - f(x - STEP)) / (2 * STEP)


def row(y, mu, scale, iw, p, c, two):
    # the double nearest each decimal input, exactly
    y, mu, scale, iw, p, c = (mp.mpf(float(v)) for v in (y, mu, scale, iw, p, c))
    v = form(y, mu, scale, iw, p, c)
    d1 = central(lambda m: form(y, m, scale, iw, p, c), mu)
    ds = central(lambda sc: form(y, mu, sc, iw, p, c), scale)
    dp = central(lambda q: form(y, mu, scale, iw, q, c), p)
    return [v, d1, ds, dp]


def main():
    print("# y mu scale invWeight p c powerIsTwo value d/dmu d/dscale d/dp")
    print("# made by tools/oracles/tweedie_mp_family.py (mpmath %s, 100 digits)" % mp.__version__)
    powers = ["1", "1.0000001", "1.00000001", "0.99999999", "1.05", "1.0999", "1.1001", "1.3", "1.5",
              "1.8999", "1.9001", "1.99999999", "2.00000001", "2", "2.1001", "2.5", "3", "4.5"]
    points = [("0.3", "0.8"), ("1.7", "2.5"), ("12", "2.5"), ("0.01", "3")]
    cases = []
    for p in powers:
        for y, mu in points:
            cases.append((y, mu, "0.7", "0.5", p, "0.125", 0))
        cases.append(("2.2", "1.4", "1.3", "1", p, "0", 0))
        if mp.mpf(p) < 2:
            cases.append(("0", "1.6", "0.7", "0.5", p, "0.125", 0))
    for y, mu in points:
        cases.append((y, mu, "0.7", "0.5", "2", "0.125", 1))
    for c in cases:
        vals = row(*c[:6], c[6])
        print(" ".join(list(c[:6]) + [str(c[6])] + [mp.nstr(v, 20, min_fixed=-1, max_fixed=1) for v in vals]))


if __name__ == "__main__":
    main()
