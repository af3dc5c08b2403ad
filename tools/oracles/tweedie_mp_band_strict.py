#!/usr/bin/python3
"""Reference Tweedie log densities and their derivatives in phi and p for 2 < p < 2.08 over xi
= phi y^(p-2) from 1e-3 to 1e8: the band around p = 2 that a request setting noKernel (never
the tabulated density) is sent to, and its hand-over at p = 2.08.

Remake:  /usr/bin/python3 tools/oracles/tweedie_mp_band_strict.py   (from the repository root;
         a few minutes)
Writes:  tests/data/tweedie_band_strict_mp.txt

log f(y; mu, phi) = log f(1; 1, xi) - log y - d(y, mu)/(2 phi), d the unit deviance, with
f(1; 1, xi) for the law of mean 1 and dispersion xi
- from xi = 0.03: mpmath's Talbot inversion of its Laplace transform
  (tweedie_mp_near_two.std_log_density, at two working precisions, which must agree);
- below: the Fourier inversion (1/pi) int_0^inf Re(phi(t) e^(-it)) dt of its characteristic
  function phi(t) = exp(((1 - i (p-1) xi t)^alpha - 1)/(xi (2-p))), alpha = (2-p)/(1-p), by
  mp.quad split at powers of 2 of 1/sqrt(xi), at two working precisions, which must agree
  (mpmath's Talbot rule fails for so narrow a law; at xi = 0.03 the two agree to 1e-40);
checked against the V series of tweedie_mp_derivs.v_std wherever its largest term lies below
index 120. Derivatives by mp.diff.
Columns: y mu phi p logf dLogDphi dLogDp (17 significant digits).
"""
import os
import sys

import mpmath as mp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tweedie_mp_derivs import deviance  # noqa: E402
from tweedie_mp_near_two import std_log_density as talbot_std  # noqa: E402
from tweedie_mp_near_two import table  # noqa: E402


POWERS = [2 + 1e-6, 2.004, 2.0099, 2.01, 2.03, 2.06, 2.0799999]
XIS = [1e-3, 0.03, 0.3, 0.9, 1.0, 1.7, 10.0, 1e3, 1e8]


def fourier_std(p, xi):
    def at(dps):
        with mp.workdps(dps):
            P, X = mp.mpf(p), mp.mpf(xi)
            a = (2 - P) / (1 - P)
            cf = lambda t: mp.exp(((1 - 1j * (P - 1) * X * t) ** a - 1) / (X * (2 - P)) - 1j * t)
            sd = 1 / mp.sqrt(X)
            pts = [0] + [sd * 2 ** k for k in range(-2, 8)] + [mp.inf]
            return mp.log(mp.quad(lambda t: mp.re(cf(t)), pts) / mp.pi)
    v, w = at(mp.mp.dps + 10), at(mp.mp.dps + 30)
    assert abs(v - w) < mp.mpf(10) ** (-mp.mp.dps + 5), (p, xi)
    return w


def std_log_density(p, xi):
    return talbot_std(p, xi) if xi >= 0.03 else fourier_std(p, xi)


def logf(y, mu, phi, p):
    y, mu, phi, p = map(mp.mpf, (y, mu, phi, p))
    xi = phi * y ** (p - 2)
    return std_log_density(p, xi) - mp.log(y) - deviance(y, mu, p) / (2 * phi)


def main():
    table("tweedie_band_strict_mp.txt", "tweedie_mp_band_strict.py", POWERS, XIS, logf,
          std_log_density)


if __name__ == "__main__":
    main()
