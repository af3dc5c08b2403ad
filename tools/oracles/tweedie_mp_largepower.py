#!/usr/bin/python3
"""Reference Tweedie distribution functions for p > 10 where the mean lies far below the
spread (the rescaled response below 1e-8), by mpmath at 40 digits.

Remake:  /usr/bin/python3 tools/oracles/tweedie_mp_largepower.py   (from the repository root)
Writes:  tests/data/tweedie_cdf_largepower_mp.txt
Made with mpmath 1.3.0.

F(y) is the inverse Laplace transform at y of M(s)/s, M(s) = E exp(-s Y) =
exp(((1 + (p-1) phi mu^(p-1) s)^a - 1) mu^(2-p) / (phi (2-p))), a = (p-2)/(p-1), taken by
Talbot's contour and checked against de Hoog's method (the row is written only when the
two agree to 1e-25).
Columns: y mu phi p cdf
"""
import os
import mpmath as mp

mp.mp.dps = 40
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data")

CASES = [
    ("11.0138", "2147483648", "0.5", "11.204"),
    ("3", "1e4", "2", "10.5"),
    ("1", "1e3", "10", "11"),
    ("1.2", "0.9", "0.1", "12"),
]


def cdf(y, mu, phi, p):
    a = (p - 2) / (p - 1)

    def F(s):
        return mp.exp(((1 + (p - 1) * phi * mu ** (p - 1) * s) ** a - 1) * mu ** (2 - p) /
                      (phi * (2 - p))) / s
    t = mp.invertlaplace(F, y, method="talbot")
    d = mp.invertlaplace(F, y, method="dehoog")
    if not abs(t - d) < mp.mpf("1e-25"):
        return None
    return t


def main():
    with open(os.path.join(OUT, "tweedie_cdf_largepower_mp.txt"), "w") as f:
        f.write("# y mu phi p cdf\n")
        f.write("# made by tools/oracles/tweedie_mp_largepower.py (mpmath %s, 40 digits)\n"
                % mp.__version__)
        for c in CASES:
            v = cdf(*map(mp.mpf, c))
            if v is None:
                print("skipped (the two methods disagree):", c)
                continue
            f.write(" ".join(list(c) + [mp.nstr(v, 17)]) + "\n")


if __name__ == "__main__":
    main()
