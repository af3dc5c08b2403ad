#!/usr/bin/python3
"""Reference derivatives of the Tweedie log density in phi, mu and p by mpmath differentiation.

Remake:  /usr/bin/python3 tools/oracles/tweedie_mp_derivs.py   (from the repository root)
Writes:  tests/data/tweedie_derivs_mp.txt. Made with the mpmath version printed in its header.

log f(y; mu, phi, p) = log f(1; 1, xi) - log y - d(y, mu)/(2 phi), xi = phi y^(p-2), with
  p < 2: the W series, log f(1; 1, xi) = log sum_j W_j + 1/((1 - p)(2 - p) xi),
         log W_j = j (alpha log(p - 1) - log(2 - p) - (1 - alpha) log xi) - log j! - log Gamma(-alpha j),
         summed until the terms past the largest fall 130 nats below it;
  p > 2: the V series, log f(1; 1, xi) = log sum_k V_k + 1/((1 - p)(2 - p) xi) - log pi,
         V_k = Gamma(1 + alpha k)/k! xi^((alpha - 1) k) (p - 1)^(alpha k) (p - 2)^(-k) (-1)^k sin(-k pi alpha),
         summed with 80 extra digits against the cancellation of its alternating terms, and checked
         against a sum with 120 extra digits;
  p = 2: the gamma density of shape 1/phi and mean mu; its p derivative from the left, by the
         derivative of the polynomial through log f at p = 2 and seven powers below 2 (W series),
         and for phi < 0.01 (too many W terms) the closed form gamma_dp_closed, which that
         extrapolation confirms on the other rows;
  d the closed-form unit deviance.
Band rows (method 4, no row today): the quadratic in p through log f at 2 - h, 2 and 2 + h
(h = 0.08), which is what the band method evaluates, differentiated in phi and p; the mu
derivative is that of the true density (mu enters only through the deviance at p).
Derivatives by mp.diff at 50 digits (mp.diff raises the working precision for its step).

Columns: y mu phi p noKernel direct method logf dLogDphi dLogDmu dLogDp (nan: not given).
"""
import mpmath as mp

mp.mp.dps = 50


def w_std(p, xi):
    a = (2 - p) / (1 - p)
    slope = a * mp.log(p - 1) - mp.log(2 - p) - (1 - a) * mp.log(xi)
    j0 = int(1 / ((2 - p) * xi)) + 1
    logs = []
    top = None
    j = 1
    while True:
        lw = j * slope - mp.loggamma(1 + j) - mp.loggamma(-a * j)
        logs.append(lw)
        top = lw if top is None or lw > top else top
        if j > j0 and lw < top - 130:
            break
        j += 1
    return top + mp.log(mp.fsum(mp.exp(l - top) for l in logs)) + 1 / ((1 - p) * (2 - p) * xi)


def v_std(p, xi, extra=80):
    with mp.extradps(extra):
        a = (2 - p) / (1 - p)
        base = (a - 1) * mp.log(xi) + a * mp.log(p - 1) - mp.log(p - 2)
        total = mp.mpf(0)
        k0 = int(1 / (xi * (p - 2))) + 1
        k = 1
        while True:
            le = mp.loggamma(1 + a * k) - mp.loggamma(1 + k) + k * base
            total += mp.exp(le) * (-1) ** k * mp.sin(-k * mp.pi * a)
            if k > k0 + 5 and le < mp.log(abs(total)) - 140:
                break
            k += 1
        return mp.log(total) + 1 / ((1 - p) * (2 - p) * xi) - mp.log(mp.pi)


def num(v):
    return mp.nstr(mp.mpf(v), 17)


def write_rows(path, script, header, rows):
    """Writes a table under tests/data with a header naming its columns and its script."""
    with open(path, "w") as f:
        f.write("# %s; see tools/oracles/%s\n" % (header, script))
        f.write("# made by tools/oracles/%s (mpmath %s)\n" % (script, mp.__version__))
        for r in rows:
            f.write(r + "\n")


def deviance(y, mu, p):
    return 2 * (y * (y ** (1 - p) - mu ** (1 - p)) / (1 - p) + (mu ** (2 - p) - y ** (2 - p)) / (2 - p))


def logf(y, mu, phi, p):
    y, mu, phi, p = mp.mpf(y), mp.mpf(mu), mp.mpf(phi), mp.mpf(p)
    if p == 2:
        a = 1 / phi
        return -mp.loggamma(a) - a * mp.log(mu * phi) + (a - 1) * mp.log(y) - y / (mu * phi)
    xi = phi * y ** (p - 2)
    std = w_std(p, xi) if p < 2 else v_std(p, xi)
    return std - mp.log(y) - deviance(y, mu, p) / (2 * phi)


def band(y, mu, phi, p, h=mp.mpf("0.08")):
    lo, hi = 2 - h, 2 + h
    llo, l2, lhi = logf(y, mu, phi, lo), logf(y, mu, phi, 2), logf(y, mu, phi, hi)
    return (llo * (p - 2) * (p - hi) / ((lo - 2) * (lo - hi)) + l2 * (p - lo) * (p - hi) / ((2 - lo) * (2 - hi)) +
            lhi * (p - lo) * (p - 2) / ((hi - lo) * (hi - 2)))


# y mu phi p noKernel direct method
cases = [
    # W series
    (1.3, 1.0, 0.7, 1.05, 0, 0, 1), (0.4, 0.8, 2.0, 1.3, 0, 0, 1), (2.5, 1.7, 1.5, 1.5, 0, 0, 1),
    (1.0, 1.2, 3.0, 1.8, 0, 0, 1), (0.9, 1.1, 0.05, 1.5, 1, 0, 1), (3.0, 2.0, 0.01, 1.2, 1, 0, 1),
    (1.1, 1.0, 40.0, 1.6, 0, 0, 1),
    # V series; the last row's p step crosses to the inversion's region (y small, xi just above
    # 0.14/(p - 2))
    (2.0, 1.5, 2.0, 2.5, 0, 0, 2), (0.5, 1.0, 3.0, 3.5, 0, 0, 2), (1.2, 0.9, 0.1, 12.0, 0, 0, 2),
    (1.0, 1.3, 0.5, 2.5, 1, 0, 2), (0.01, 0.02, 2.800084, 2.5, 1, 0, 2),
    # gamma
    (1.5, 2.0, 0.3, 2.0, 0, 0, 5), (0.2, 0.5, 4.0, 2.0, 0, 0, 5), (1.0, 1.3, 1e-6, 2.0, 0, 0, 5),
    (1.2, 1.0, 0.02, 2.0, 0, 0, 5),
    # inversion (model and direct)
    (1.0, 1.1, 0.05, 3.0, 1, 0, 3), (1.0, 1.0, 0.01, 12.0, 0, 0, 3), (1.0, 1.1, 0.05, 3.0, 1, 1, 3),
    (0.9, 1.2, 0.1, 2.7, 1, 0, 3),
    # tabulated
    (1.0, 1.2, 0.5, 2.5, 0, 0, 6), (0.8, 1.0, 0.2, 1.3, 0, 0, 6), (1.5, 1.0, 1.5, 1.95, 0, 0, 8),
    # tabulated at the edges of its regions: the forward phi step (first and third) or p step
    # (second) would leave the region
    (1.0, 1.2, 0.9, 2.5, 0, 0, 6), (1.0, 1.0, 0.7, 3.99999, 0, 0, 6), (1.0, 1.1, 0.8, 1.45, 0, 0, 6),
    # the band's powers under noKernel (h = 0.08): below 2 the moments of the Poisson mixture
    # (method 8), above 2 the inversion of the Laplace transform (method 7); the rows are the
    # true density's
    (1.5, 1.2, 2.5, 1.95, 1, 0, 8), (0.8, 1.0, 3.0, 2.05, 1, 0, 7), (2.0, 1.5, 2.2, 1.99, 1, 0, 8),
]


def slope_at_zero(nodes, values):
    # Derivative at 0 of the polynomial through (nodes, values), in Lagrange form.
    der = mp.mpf(0)
    for i, xi_ in enumerate(nodes):
        s = mp.mpf(0)
        for j, xj in enumerate(nodes):
            if j == i:
                continue
            prod = 1 / (xi_ - xj)
            for k, xk in enumerate(nodes):
                if k not in (i, j):
                    prod *= (0 - xk) / (xi_ - xk)
            s += prod
        der += values[i] * s
    return der


def gamma_dp(y, mu, phi):
    # d/dp log f at p = 2, from the left: the polynomial of degree 7 through log f at p = 2 (the
    # gamma density) and at p = 2 - k delta, k = 1..7 (the W series), differentiated at p = 2;
    # two step sizes must agree.
    res = []
    for delta in (mp.mpf("1e-3"), mp.mpf("5e-4")):
        nodes = [mp.mpf(0)] + [k * delta for k in range(1, 8)]
        values = [logf(y, mu, phi, 2 - d) for d in nodes]
        res.append(-slope_at_zero(nodes, values))
    assert abs(res[0] - res[1]) < mp.mpf(10) ** -13 * (1 + abs(res[0])), res
    return res[0]


def gamma_dp_closed(y, mu, phi):
    # d/dp log f at p = 2: -a (l^2/2 + l - psi'(a)/2) with a = 1/xi, l = log a - psi(a) (the
    # p-partial of log f(1; 1, xi) at fixed xi, from the cumulant function's expansion in p - 2),
    # plus its xi part a^2 (psi(a) - log a) xi log y, plus the deviance part -(dd/dp)/(2 phi).
    Y, M, F = mp.mpf(y), mp.mpf(mu), mp.mpf(phi)
    a = 1 / F
    l = mp.log(a) - mp.digamma(a)
    partial = -a * (l * l / 2 + l - mp.psi(1, a) / 2)
    xipart = a * a * (mp.digamma(a) - mp.log(a)) * F * mp.log(Y)
    ddev = mp.diff(lambda p: deviance(Y, M, p), mp.mpf(2) + mp.mpf("1e-25"))
    return partial + xipart - ddev / (2 * F)


def check_v(y, phi, p):
    # The V sum at two precisions must agree far below the tolerances the tests use.
    xi = mp.mpf(phi) * mp.mpf(y) ** (mp.mpf(p) - 2)
    a, b = v_std(mp.mpf(p), xi, 80), v_std(mp.mpf(p), xi, 120)
    assert abs(a - b) < mp.mpf(10) ** -30, (y, phi, p, a, b)


if __name__ == "__main__":
    with open("tests/data/tweedie_derivs_mp.txt", "w") as out:
        out.write("# y mu phi p noKernel direct method logf dLogDphi dLogDmu dLogDp\n")
        out.write("# made by tools/oracles/tweedie_mp_derivs.py (mpmath %s, 50 digits)\n" % mp.__version__)
        for y, mu, phi, p, nk, direct, method in cases:
            if p > 2:
                check_v(y, phi, p)
            f = band if method == 4 else logf
            P = mp.mpf(p)
            val = f(y, mu, phi, P)
            dphi = mp.diff(lambda x: f(y, mu, x, P), mp.mpf(phi))
            # mu enters the density only through the deviance: the band's mu derivative is
            # the true density's at p.
            dmu = mp.diff(lambda x: logf(y, x, phi, P), mp.mpf(mu))
            if p != 2:
                dp = mp.diff(lambda x: f(y, mu, phi, x), P)
            elif phi >= 0.01:
                dp = gamma_dp(y, mu, phi)
            else:
                # The W series near p = 2 would need about 1/((2 - p) phi) terms: the closed form
                # that the rows above confirm against it, at 50 digits.
                dp = gamma_dp_closed(y, mu, phi)
            out.write("%r %r %r %r %d %d %d %s %s %s %s\n" % (y, mu, phi, p, nk, direct, method, mp.nstr(val, 17),
                                                             mp.nstr(dphi, 17), mp.nstr(dmu, 17), mp.nstr(dp, 17)))
