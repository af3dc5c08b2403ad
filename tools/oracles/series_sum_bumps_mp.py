#!/usr/bin/python3
"""Reference integrals of narrow peaks far from the first point, for the sfSeriesSum tests
(tests/quadrature/test_series_sum.cpp, PeakFarFromTheFirstPoint).

Remake: /usr/bin/python3 tools/oracles/series_sum_bumps_mp.py > tests/data/series_sum_bumps.txt
Made with mpmath 1.3.0 at 30 significant digits, by tanh-sinh quadrature split at the peak
and 40 widths either side of it. Lines:
  bump shape mode upper centre width value
shape 0: exp(-((x - c)/w)^2 / 2); 2: sech((x - c)/w)^2.
Mode 3 integrates over [0, upper], mode 2 over [0, inf) (upper 0).
"""
import mpmath as mp

mp.mp.dps = 30


def f(shape, c, w):
    if shape == 2:
        return lambda x: mp.sech((x - c) / w) ** 2
    return lambda x: mp.exp(-((x - c) / w) ** 2 / 2)


def integral(shape, mode, upper, c, w):
    end = mp.inf if mode == 2 else mp.mpf(upper)
    pts = sorted({mp.mpf(0), end, c} | {p for p in (c - 40 * w, c + 40 * w) if 0 < p < end})
    return mp.quad(f(shape, c, w), pts)


print("# made by tools/oracles/series_sum_bumps_mp.py (mpmath %s, 30 digits)" % mp.__version__)
print("# bump shape mode upper centre width value (see the script)")
for shape in (0, 2):
    for upper in (100.0, 1e4, 1e5):
        for frac in (0.13, 0.5, 0.61):
            for w in (1.0, 0.3, 0.03):
                c = mp.mpf(frac) * mp.mpf(upper)
                for mode in (3, 2):
                    v = integral(shape, mode, upper, c, mp.mpf(w))
                    print("bump %d %d %.17g %.17g %.17g %.17g"
                          % (shape, mode, upper if mode == 3 else 0.0, c, w, v))
