#!/usr/bin/python3
"""Reference values of the unit-deviance quotients of the Tweedie code, by mpmath at 50 digits:
q(a, d) = -expm1(-a d)/a (d at a = 0) and its derivative in a, dq/da = d^2 g(a d) with
g(x) = (e^-x (1 + x) - 1)/x^2 (-d^2/2 at a = 0), over both sides of |a d| = 0.1, where the
code changes from the series of g to its closed form.

Remake:  /usr/bin/python3 tools/oracles/tweedie_mp_quotient.py   (from the repository root)
Writes:  tests/data/tweedie_quotient_mp.txt
Made with mpmath 1.3.0.
Columns: a d q dq/da
"""
import os
import mpmath as mp

mp.mp.dps = 50
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data")

A = ["0", "1e-12", "-1e-12", "1e-7", "-1.05e-7", "0.003", "-0.003", "0.05", "-0.05",
     "0.0999", "0.3", "-0.7", "2.5"]
D = ["1e-3", "-1e-3", "0.5", "-0.5", "1.7", "-1.7", "30", "-30", "1.001", "1.3"]


def main():
    with open(os.path.join(OUT, "tweedie_quotient_mp.txt"), "w") as f:
        f.write("# a d q dq/da\n")
        f.write("# made by tools/oracles/tweedie_mp_quotient.py (mpmath %s, 50 digits)\n"
                % mp.__version__)
        for a in A:
            for d in D:
                a_, d_ = mp.mpf(float(a)), mp.mpf(float(d))  # the doubles the test reads
                x = a_ * d_
                if x == 0:
                    q, g = d_, mp.mpf(-0.5)
                else:
                    q = -mp.expm1(-x) / a_
                    g = (mp.exp(-x) * (1 + x) - 1) / x ** 2
                f.write(" ".join([a, d, mp.nstr(q, 20), mp.nstr(d_ * d_ * g, 20)]) + "\n")


if __name__ == "__main__":
    main()
