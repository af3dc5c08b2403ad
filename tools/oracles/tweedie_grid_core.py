#!/usr/bin/python3
"""High-precision standardised Tweedie density f(1; 1, xi, p) for the table generator and the
off-node reference points (imported by tweedie_grid.py and tweedie_grid_points.py).

Methods (all in mpmath at DPS digits):
  1 < p < 2   W series, summed outward from its largest term j0 = 1/((2 - p) xi) in both
              directions until the terms fall below e^-115 of the largest (the terms are
              log-concave in j, so the window holds every term that matters):
              log f = log sum_j W_j + 1/((1 - p)(2 - p) xi),
              log W_j = j (a log(p - 1) - log(2 - p) - (1 - a) log xi) - log j! - log Gamma(-a j),
              a = (2 - p)/(1 - p).
  p = 2       gamma density of shape 1/xi and mean 1 at 1.
  p > 2       the p > 2 Tweedie law is the exponentially tilted positive stable law of index
              a = (p - 2)/(p - 1).  With Laplace transform exp(-c s^a), c = (p - 1)^a xi^(a - 1)/(p - 2),
              of the untilted law and Zolotarev's integral for the stable density, the tilt
              exp(1/((1 - p)(2 - p) xi)) cancels the integral's peak exactly and
                f(1; 1, xi) = (p - 2) L/pi * int_0^pi A(t) exp(-L (A(t) - A(0))) dt,
                A(t) = (sin(a t)/sin t)^(p - 1) sin((1 - a) t)/sin(a t),  A(0) = a^(p - 2)/(p - 1),
                L = (p - 1)^(p - 2) / (xi (p - 2)^(p - 1)).
              The integrand is positive (no cancellation); it is split at multiples of the width
              of its peak at t = 0 and cut where L (A - A(0)) exceeds 300.
  V series    (p > 2, for cross-checks only) at a precision raised by the cancellation it suffers.
"""
import mpmath as mp

DPS = 40


def w_series_log(p, xi):
    with mp.workdps(DPS):
        p, xi = mp.mpf(p), mp.mpf(xi)
        a = (2 - p) / (1 - p)
        slope = a * mp.log(p - 1) - mp.log(2 - p) - (1 - a) * mp.log(xi)

        def lw(j):
            return j * slope - mp.loggamma(1 + j) - mp.loggamma(-a * j)

        j0 = max(1, int(1 / ((2 - p) * xi)))
        # the true top is within a few terms of j0; walk up to it
        while lw(j0 + 1) > lw(j0):
            j0 += 1
        while j0 > 1 and lw(j0 - 1) > lw(j0):
            j0 -= 1
        top = lw(j0)
        terms = [mp.mpf(1)]
        j = j0 + 1
        while True:
            d = lw(j) - top
            terms.append(mp.exp(d))
            if d < -115:
                break
            j += 1
        j = j0 - 1
        while j >= 1:
            d = lw(j) - top
            terms.append(mp.exp(d))
            if d < -115:
                break
            j -= 1
        return top + mp.log(mp.fsum(terms)) + 1 / ((1 - p) * (2 - p) * xi)


def gamma_log(xi):
    with mp.workdps(DPS):
        xi = mp.mpf(xi)
        s = 1 / xi
        # gamma density of shape s, rate s at 1
        return s * mp.log(s) - mp.loggamma(s) - s


def stable_log(p, xi):
    with mp.workdps(DPS):
        p, xi = mp.mpf(p), mp.mpf(xi)
        a = (p - 2) / (p - 1)
        L = (p - 1) ** (p - 2) / (xi * (p - 2) ** (p - 1))
        A0 = a ** (p - 2) / (p - 1)

        def A(t):
            return (mp.sin(a * t) / mp.sin(t)) ** (p - 1) * mp.sin((1 - a) * t) / mp.sin(a * t)

        def E(t):  # L (A(t) - A(0)), increasing in t
            return L * (A(t) - A0)

        def solve(level):
            lo, hi = mp.mpf(0), mp.pi
            if E(hi * (1 - mp.mpf(10) ** -30)) < level:
                return mp.pi
            for _ in range(200):
                mid = (lo + hi) / 2
                if E(mid) < level:
                    lo = mid
                else:
                    hi = mid
                if hi - lo < mp.mpf(10) ** -12 * hi:
                    break
            return hi

        w = solve(1)
        tmax = solve(300)
        pts = [mp.mpf(0)]
        s = w / 8
        while s < tmax:
            pts.append(s)
            s *= 2
        pts.append(tmax)
        val, err = mp.quad(lambda t: A(t) * mp.exp(-E(t)), pts, error=True)
        assert err < mp.mpf(10) ** -25 * val, (p, xi, val, err)
        return mp.log((p - 2) * L / mp.pi * val)


def v_series_log(p, xi, extra=0):
    """V series at a working precision that covers its cancellation (cross-checks only)."""
    p, xi = mp.mpf(p), mp.mpf(xi)
    ex = float(1 / ((p - 1) * (p - 2) * xi))
    dps = int(35 + 2.2 * ex / 2.302585 + 10) + extra
    with mp.workdps(dps):
        p, xi = mp.mpf(p), mp.mpf(xi)
        a = (2 - p) / (1 - p)
        base = (a - 1) * mp.log(xi) + a * mp.log(p - 1) - mp.log(p - 2)
        total = mp.mpf(0)
        k = 1
        k0 = int(1 / (xi * (p - 2))) + 1
        while True:
            le = mp.loggamma(1 + a * k) - mp.loggamma(1 + k) + k * base
            term = mp.exp(le) * (-1) ** k * mp.sin(-k * mp.pi * a)
            total += term
            if k > k0 + 5 and le < mp.log(abs(total)) - 115:
                break
            k += 1
        return mp.log(total) + 1 / ((1 - p) * (2 - p) * xi) - mp.log(mp.pi)


def std_log_density(p, xi):
    """log f(1; 1, xi, p) for any p > 1 (p = 2 within 1e-30 is the gamma case)."""
    with mp.workdps(DPS):
        p = mp.mpf(p)
        if abs(p - 2) < mp.mpf(10) ** -30:
            return gamma_log(xi)
        if p < 2:
            return w_series_log(p, xi)
        return stable_log(p, xi)
