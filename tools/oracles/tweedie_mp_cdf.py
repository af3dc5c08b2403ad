#!/usr/bin/python3
"""Reference Tweedie distribution functions and quantiles for p > 1, p != 2, by mpmath.

Remake:  /usr/bin/python3 tools/oracles/tweedie_mp_cdf.py [cdf|quantiles|derivs]   (from the repository root;
         without an argument all files, which takes several minutes)
Writes:  tests/data/tweedie_cdf_mp.txt, tests/data/tweedie_quantile_mp.txt,
         tests/data/tweedie_cdf_derivs_mp.txt.
Made with mpmath 1.2.1 under /usr/bin/python3 (the version is written into each file).

1 < p < 2: the compound Poisson-gamma sum
  F(y) = P0 + sum_{n>=1} dpois(n, lambda) P(G_n <= y),  lambda = mu^(2-p)/(phi (2-p)),
  G_n gamma of shape n (2-p)/(p-1) and scale phi (p-1) mu^(p-1), summed at 40 digits until
  the Poisson terms past the mode fall below 1e-45.
p > 2: adaptive mpmath quadrature (tanh-sinh, split at mu and at y) of the density
  f(y) = V(xi) exp(1/((1-p)(2-p) xi)) / (pi y) * exp(-d(y, mu)/(2 phi)), xi = phi y^(p-2),
  with the V series summed at a precision raised above its largest term (the alternating
  terms cancel). F(y) = integral over (0, y] or 1 - integral over [y, inf), whichever is
  the smaller tail.
Quantiles: the root of F(q) = prob (lower) or 1 - F(q) = prob (upper) by Newton steps in
  log q on the log of the reference tail, to 1e-14 relative in q.
Columns of tweedie_cdf_mp.txt: y mu phi p logCdf logSurvival (17 significant digits).
Columns of tweedie_quantile_mp.txt: mu phi p prob qLower qUpper (0 where the mass at zero
covers the probability).
"""
import mpmath as mp


def w_cdf(y, mu, phi, p):
    # at least 40 digits, more when the caller (mp.diff) works at a higher precision
    with mp.workdps(max(mp.mp.dps, 40)):
        return _w_cdf(y, mu, phi, p)


def _w_cdf(y, mu, phi, p):
    y, mu, phi, p = map(mp.mpf, (y, mu, phi, p))
    lam = mu ** (2 - p) / (phi * (2 - p))
    shape1 = (2 - p) / (p - 1)
    scale = phi * (p - 1) * mu ** (p - 1)
    total = mp.exp(-lam)
    n = 1
    mode = int(lam) + 1
    while True:
        lp = -lam + n * mp.log(lam) - mp.loggamma(n + 1)
        term = mp.exp(lp) * mp.gammainc(n * shape1, 0, y / scale, regularized=True)
        total += term
        if n > mode and lp < -105:
            break
        n += 1
    return total


def v_logdensity(y, mu, phi, p):
    y, mu, phi, p = map(mp.mpf, (y, mu, phi, p))
    a = (2 - p) / (1 - p)
    xi = phi * y ** (p - 2)
    # log f is about -1/((p-1)(p-2) xi) near 0 (the saddlepoint form): below e^-250 it is
    # taken as 0, where the V series would need thousands of terms at high precision
    if 1 / ((p - 1) * (p - 2) * xi) > 250:
        return mp.mpf("-inf")
    base = (a - 1) * mp.log(xi) + a * mp.log(p - 1) - mp.log(p - 2)
    k0 = int(1 / (xi * (p - 2))) + 1
    # precision: above the largest term's magnitude relative to the result
    with mp.workdps(20):
        kk = max(1, k0)
        lmax = float(mp.loggamma(1 + a * kk) - mp.loggamma(1 + kk) + kk * base)
    extra = max(0, int(lmax / 2.302585) + 5)
    with mp.workdps(40 + extra):
        total = mp.mpf(0)
        k = 1
        while True:
            le = mp.loggamma(1 + a * k) - mp.loggamma(1 + k) + k * base
            total += mp.exp(le) * (-1) ** k * mp.sin(-k * mp.pi * a)
            if k > k0 + 5 and total != 0 and le < mp.log(abs(total)) - 100:
                break
            k += 1
        if total <= 0:
            return mp.mpf("-inf")
        d = 2 * (y * (y ** (1 - p) - mu ** (1 - p)) / (1 - p) + (mu ** (2 - p) - y ** (2 - p)) / (2 - p))
        return mp.log(total) + 1 / ((1 - p) * (2 - p) * xi) - mp.log(mp.pi) - mp.log(y) - d / (2 * phi)


def v_density(x, mu, phi, p):
    if x <= 0:
        return mp.mpf(0)
    l = v_logdensity(x, mu, phi, p)
    return mp.mpf(0) if l == mp.mpf("-inf") else mp.exp(l)


def v_cdf(y, mu, phi, p):
    """(F, 1 - F) by quadrature of the density."""
    mp.mp.dps = 25
    y, mu, phi, p = map(mp.mpf, (y, mu, phi, p))
    sd = mp.sqrt(phi * mu ** p)
    f = lambda x: v_density(x, mu, phi, p)
    pts_low = [mp.mpf(0)] + sorted(set([z for z in (mu - 2 * sd, mu, mu + 2 * sd) if 0 < z < y])) + [y]
    lower = mp.quad(f, pts_low)
    pts_up = [y] + sorted(set([z for z in (mu - 2 * sd, mu, mu + 2 * sd, mu + 8 * sd) if z > y])) + [mp.inf]
    upper = mp.quad(f, pts_up)
    return lower, upper


def cdf_pair(y, mu, phi, p):
    if p < 2:
        F = w_cdf(y, mu, phi, p)
        return F, 1 - F
    return v_cdf(y, mu, phi, p)


def quantile(mu, phi, p, prob, upper):
    """Newton steps in log q on log F(q) = log prob (lower) or log S(q) = log prob (upper).

    1 < p < 2: F from the Poisson-gamma sum at each point. p > 2: F(q) carried from one
    point to the next by quadrature of the density between them (the density is the
    derivative); the steps stop at a relative change of 1e-14 in q."""
    mp.mp.dps = 30
    lp = mp.log(mp.mpf(prob))
    q = mp.mpf(mu)
    if p > 2:
        lo, up = v_cdf(q, mu, phi, p)
    for _ in range(200):
        if p < 2:
            mp.mp.dps = 40
            lo = w_cdf(q, mu, phi, p)
            up = 1 - lo
            mp.mp.dps = 30
            fq = w_density(q, mu, phi, p)
        else:
            fq = v_density(q, mu, phi, p)
        tail = up if upper else lo
        g = mp.log(tail) - lp
        slope = (-1 if upper else 1) * q * fq / tail
        step = -g / slope if slope != 0 else (1 if (g < 0) != upper else -1)
        step = max(-1, min(1, step))
        qn = q * mp.exp(step)
        if p > 2:
            inc = mp.quad(lambda x: v_density(x, mu, phi, p), [q, qn])
            lo, up = lo + inc, up - inc
        if abs(qn - q) <= 1e-14 * q:
            return float(qn)
        q = qn
    raise RuntimeError("no convergence")


def w_density(y, mu, phi, p):
    """Density of the continuous part for 1 < p < 2 by the compound sum."""
    y, mu, phi, p = map(mp.mpf, (y, mu, phi, p))
    lam = mu ** (2 - p) / (phi * (2 - p))
    shape1 = (2 - p) / (p - 1)
    scale = phi * (p - 1) * mu ** (p - 1)
    total = mp.mpf(0)
    n = 1
    mode = int(lam) + 1
    while True:
        lp = -lam + n * mp.log(lam) - mp.loggamma(n + 1)
        a = n * shape1
        total += mp.exp(lp + (a - 1) * mp.log(y / scale) - y / scale - mp.loggamma(a)) / scale
        if n > mode + 10 and lp < -105:
            break
        n += 1
    return total


if __name__ == "__main__":
    import sys
    # optional argument "cdf", "quantiles" or "derivs": write only that file
    which = sys.argv[1] if len(sys.argv) > 1 else ""
    cdf_cases = [
        # 1 < p < 2: Poisson-gamma sum region, tabulated region, band edge
        (1.5, 2.0, 1.0, 1.5), (0.3, 2.0, 1.0, 1.5), (8.0, 2.0, 1.0, 1.5),
        (10.0, 10.0, 0.5, 1.2), (0.01, 1.0, 2.0, 1.8), (3.0, 1.0, 2.0, 1.8),
        (100.0, 100.0, 20.0, 1.05), (2.0, 1.5, 0.3, 1.1), (0.7, 1.0, 1.0, 1.95),
        (1.4, 1.0, 0.5, 1.95), (5.0, 3.0, 1.5, 1.92), (2.0, 2.0, 0.05, 1.3), (40.0, 50.0, 0.2, 1.6),
        # p > 2
        (1.5, 1.0, 1.0, 3.0), (0.2, 1.0, 1.0, 3.0), (6.0, 2.0, 0.5, 2.5), (2.0, 3.0, 0.5, 2.5),
        (1.0, 1.0, 0.3, 2.05), (3.0, 1.0, 0.3, 2.05), (0.5, 1.0, 2.0, 4.0), (5.0, 1.0, 2.0, 4.0),
        (1.2, 0.9, 0.1, 12.0), (0.6, 1.0, 0.5, 12.0),
    ]
    if which in ("quantiles", "derivs"):
        cdf_cases = []
    if cdf_cases:
      with open("tests/data/tweedie_cdf_mp.txt", "w") as out:
        out.write("# y mu phi p logCdf logSurvival\n# made by tools/oracles/tweedie_mp_cdf.py (mpmath %s)\n"
                  % mp.__version__)
        for y, mu, phi, p in cdf_cases:
            lo, up = cdf_pair(y, mu, phi, p)
            out.write("%r %r %r %r %s %s\n" % (y, mu, phi, p, mp.nstr(mp.log(lo), 17), mp.nstr(mp.log(up), 17)))
    q_cases = [(2.0, 1.0, 1.5), (10.0, 0.5, 1.2), (1.0, 2.0, 1.8), (100.0, 20.0, 1.05), (1.0, 0.5, 1.9),
               (1.0, 1.0, 3.0), (3.0, 0.5, 2.5)]
    if which in ("cdf", "derivs"):
        q_cases = []
    probs = [1e-12, 0.01, 0.5, 0.99, 1 - 1e-9]
    if q_cases:
      with open("tests/data/tweedie_quantile_mp.txt", "w") as out:
        out.write("# mu phi p prob qLower qUpper\n# made by tools/oracles/tweedie_mp_cdf.py (mpmath %s)\n"
                  % mp.__version__)
        for mu, phi, p in q_cases:
            out.flush()
            p0 = float(mp.exp(-mp.mpf(mu) ** (2 - p) / (phi * (2 - p)))) if p < 2 else 0.0
            for prob in probs:
                ql = 0.0 if p0 > prob else quantile(mu, phi, p, prob, False)
                qu = 0.0 if p0 > 1 - prob else quantile(mu, phi, p, prob, True)
                out.write("%r %r %r %r %.17g %.17g\n" % (mu, phi, p, prob, ql, qu))


def gamma_cdf(y, mu, phi):
    """p = 2: gamma of shape 1/phi and scale mu phi."""
    y, mu, phi = mp.mpf(y), mp.mpf(mu), mp.mpf(phi)
    return mp.gammainc(1 / phi, 0, y / (mu * phi), regularized=True)


def derivs(y, mu, phi, p):
    """dF/dp, dF/dphi, dF/dmu of the reference distribution function (1 < p <= 2) by mpmath
    differentiation at 40 digits."""
    mp.mp.dps = 40
    if p == 2:
        F = lambda pp, ph, m: gamma_cdf(y, m, ph)
        dp = mp.mpf(0)
    else:
        F = lambda pp, ph, m: w_cdf(y, m, ph, pp)
        dp = mp.diff(lambda v: F(v, phi, mu), mp.mpf(p))
    dphi = mp.diff(lambda v: F(p, v, mu), mp.mpf(phi))
    dmu = mp.diff(lambda v: F(p, phi, v), mp.mpf(mu))
    return dp, dphi, dmu


def write_derivs():
    d_cases = [(1.5, 2.0, 1.0, 1.5), (3.0, 1.0, 2.0, 1.8), (10.0, 10.0, 0.5, 1.2), (0.3, 2.0, 1.0, 1.5),
               (1.5, 2.0, 0.5, 2.0)]
    with open("tests/data/tweedie_cdf_derivs_mp.txt", "w") as out:
        out.write("# y mu phi p dFdp dFdphi dFdmu\n# made by tools/oracles/tweedie_mp_cdf.py (mpmath %s)\n"
                  % mp.__version__)
        for y, mu, phi, p in d_cases:
            dp, dphi, dmu = derivs(y, mu, phi, p)
            out.write("%r %r %r %r %s %s %s\n" % (y, mu, phi, p, mp.nstr(dp, 17), mp.nstr(dphi, 17), mp.nstr(dmu, 17)))


if __name__ == "__main__" and which in ("", "derivs"):
    write_derivs()
