#!/usr/bin/python3
"""Coefficients of the series of the design rows' logarithm (qvstat/src/qvaddbasis/radial_rows_body.h).

The kernel writes x = 2^k z with z in [0.70703125, 1.4140625) and takes
(log z)/2 = atanh(s) = s + s u P(u), s = (z - 1)/(z + 1), u = s^2 <= 0.0295. P(u) is the sum
of u^i/(2i + 3); here a Chebyshev fit of degree 6 to it over [0, 0.0295] (mpmath.chebyfit),
whose error times u (its weight in atanh(s)/s) the script prints: about 2^-57.5, far below an
ulp of the result.

Remake:   /usr/bin/python3 tools/radial_log_coefficients.py   (mpmath 1.3)
"""
import mpmath

mpmath.mp.prec = 200
U = mpmath.mpf(0.0295)


def series(u):
    if u == 0:
        return mpmath.mpf(1) / 3
    s = mpmath.sqrt(u)
    return (mpmath.atanh(s) / s - 1) / u


poly, _ = mpmath.chebyfit(series, [0, U], 7, error=True)
coefs = [float(c) for c in reversed(poly)]  # the constant first
worst = max(
    abs(sum(mpmath.mpf(c) * u**k for k, c in enumerate(coefs)) - series(u)) * u
    for u in (U * i / 4000 for i in range(4001)))
print("// u |P(u) - sum u^i/(2i + 3)| <= 2^%.1f over [0, 0.0295]" % float(mpmath.log(worst, 2)))
for k, c in enumerate(coefs):
    print("constexpr double kP%d = %s;" % (k, c.hex()))
