#!/usr/bin/python3
"""Reference values for family callbacks at extreme arguments, by mpmath at 400 digits (the negative binomial terms cancel to 1e-150):
the negative binomial deviance where k' mu lies far below the rounding of 1, and the
mu-derivatives of the Tweedie unit deviance, p > 2 included.

Remake:   /usr/bin/python3 tools/oracles/families_mp_extremes.py
Writes:   tests/data/families_extremes_mp.txt
Made with mpmath 1.3.0.

Rows (first column the kind):
  negbin  y mu k w eps dev
      dev = 2 (y flog(y/mu) - (y + c) flog((y + c)/(mu + c))), c = w/k, flog(x) = log x
      above eps and the tangent line at eps below it (the floor of the callbacks).
  tweedie y mu p w dev D1 D2 D3 D4
      w d(y, mu) and its first four mu-derivatives, d the unit deviance
      2 (y^(2-p)/((1-p)(2-p)) - y mu^(1-p)/(1-p) + mu^(2-p)/(2-p)) (limits at p = 1, 2);
      dev is 0 where d is infinite (y = 0, p >= 2), whose derivatives stay finite.
"""
import os
import mpmath as mp

mp.mp.dps = 400
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data")


def flog(x, eps):
    return mp.log(x) if x > eps else mp.log(eps) + (x - eps) / eps


def negbin_dev(y, mu, k, w, eps):
    c = w / k
    if y == 0:
        r = c / (mu + c)
        return -2 * c * (mp.log1p(-mu / (mu + c)) if r > eps else flog(r, eps))
    r = (y + c) / (mu + c)
    # r - 1 = (y - mu)/(mu + c) can lie below 10^-100: log r by log1p of that difference
    second = (y + c) * (mp.log1p((y - mu) / (mu + c)) if r > eps else flog(r, eps))
    return 2 * (y * flog(y / mu, eps) - second)


def tw_mu_part(y, mu, p):
    # the terms of d that depend on mu
    if p == 1:
        return 2 * (mu - y * mp.log(mu))
    if p == 2:
        return 2 * (y / mu + mp.log(mu))
    return 2 * (-y * mu ** (1 - p) / (1 - p) + mu ** (2 - p) / (2 - p))


def tw_dev(y, mu, p):
    if y == 0 and p >= 2:
        return mp.mpf(0)
    if p == 1:
        return 2 * ((y * mp.log(y / mu) if y > 0 else 0) - (y - mu))
    if p == 2:
        return 2 * ((y - mu) / mu - mp.log(y / mu))
    return 2 * (y ** (2 - p) / ((1 - p) * (2 - p)) - y * mu ** (1 - p) / (1 - p) +
                mu ** (2 - p) / (2 - p))


def fmt(v):
    return mp.nstr(mp.mpf(v), 20, min_fixed=-3, max_fixed=4)


NEGBIN = [
    # y, mu, k, w, eps: k' mu = 8.9e-102, far below the rounding of 1
    ("181463", "7.8347e42", "3.0676e-236", "2.7e-92", "1e-10"),
    ("3", "1e30", "1e-40", "1", "1e-10"),
    ("0", "1e20", "1e-40", "1", "1e-10"),
    ("5", "2", "0.3", "1", "1e-10"),
    # mu B passes the double range
    ("7.5291003456553377e249", "2.0830162693501582e235", "5.1676543010256512e171",
     "2.6374292894562198e261", "1e-10"),
]
TWEEDIE = [
    ("0.80912", "1.97789", "3.16718", "1"),
    ("0.80912", "1.97789", "1.5", "1"),
    ("2.5", "0.75", "2", "2"),
    ("2.5", "0.75", "1", "1"),
    ("0", "1.3", "7.5", "1"),
    ("0", "1.3", "1.25", "0.5"),
    ("40", "3", "11.204", "1"),
]


def main():
    path = os.path.join(OUT, "families_extremes_mp.txt")
    with open(path, "w") as f:
        f.write("# negbin y mu k w eps dev | tweedie y mu p w dev D1 D2 D3 D4\n")
        f.write("# made by tools/oracles/families_mp_extremes.py (mpmath %s, 400 digits)\n"
                % mp.__version__)
        for y, mu, k, w, eps in NEGBIN:
            d = negbin_dev(*map(mp.mpf, (y, mu, k, w, eps)))
            f.write(" ".join(["negbin", y, mu, k, w, eps, fmt(d)]) + "\n")
        for y, mu, p, w in TWEEDIE:
            Y, M, P, W = map(mp.mpf, (y, mu, p, w))
            vals = [W * tw_dev(Y, M, P)]
            vals += [W * mp.diff(lambda m: tw_mu_part(Y, m, P), M, n) for n in (1, 2, 3, 4)]
            f.write(" ".join(["tweedie", y, mu, p, w] + [fmt(v) for v in vals]) + "\n")


if __name__ == "__main__":
    main()
