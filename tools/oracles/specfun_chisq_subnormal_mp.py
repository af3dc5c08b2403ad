#!/usr/bin/python3
"""Chi-square upper probabilities for subnormal degrees of freedom (and tiny normal ones whose
tail is subnormal), with mpmath at 50 digits:
Q(df/2, x/2) with the exact half of the double df, rounded once to the nearest double (most
of these are subnormal; the test asks for that double exactly).

Remake:   /usr/bin/python3 tools/oracles/specfun_chisq_subnormal_mp.py
Prints:   C++ rows {"...", kChiQ, x, df, 0, Q} for the named cases of test_boost_rows.cpp.
"""
import mpmath as mp

mp.mp.dps = 50
DMIN = mp.mpf(2) ** -1074
ROWS = [
    (DMIN, 1e-320), (DMIN, 1e-300), (DMIN, 1e-10), (DMIN, 0.5), (DMIN, 1.0),
    (3 * DMIN, 1e-300), (3 * DMIN, 1e-10), (mp.mpf(2) ** -1023, 30.0),
    (mp.mpf(2) ** -1023, 1e-300), (mp.mpf(1e-310), 1e-300),
    # normal df whose tail is subnormal
    (mp.mpf(2) ** -1021, 5.0), (mp.mpf(2) ** -995, 45.0),
    # x the smallest subnormal, whose half rounds to 0
    (DMIN, 5e-324), (mp.mpf(2) ** -995, 5e-324),
    # x below 2^-1021 with an odd last bit, whose half rounds, and small normal df
    (mp.mpf(2) ** -990, 2.9e-318), (mp.mpf(1e-200), 1.5e-323), (mp.mpf(1e-5), 1.5e-323),
    (mp.mpf(0.01), 3.5e-323), (mp.mpf(1e-20), 2.2250738585072019e-308),
    (mp.mpf(0.24), 1.5e-323),
]

for df, x in ROWS:
    q = mp.gammainc(df / 2, mp.mpf(x) / 2, mp.inf, regularized=True)
    print('        {"chi-square, df %s, x %r", kChiQ, %r, %r, 0, %r},' %
          (mp.nstr(df, 3), x, x, float(df), float(q)))
