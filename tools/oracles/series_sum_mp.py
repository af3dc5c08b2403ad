#!/usr/bin/python3
"""Reference values for the tests of sfSeriesSum (tests/quadrature/test_series_sum.cpp).

Remake: /usr/bin/python3 tools/oracles/series_sum_mp.py > tests/data/series_sum_cases.txt
Made with mpmath 1.2.1 (50 significant digits; 20 for the inv rows). Takes about half a minute. Lines:
  gamma_lower a y logP        log of the regularized lower gamma integral P(a, y)
  gamma_upper a y logQ        log of the regularized upper gamma integral Q(a, y)
  raw_upper a y logG          log of the unregularized upper integral Gamma(a, y)
  raw_lower a y logG          log of the unregularized lower integral gamma(a, y)
  ig y mu phi F               inverse Gaussian distribution function (closed form)
  twc p y mu phi lo up        Tweedie law with 1 < p < 2: logs of the integrals of the density of
                              its continuous part over (0, y] and [y, inf) (Poisson-gamma sums)
  inv p y mu phi F            Gil-Pelaez inversion integral over pi for powers above 2, by mpmath
                              quadrature of its integrand (at p = 3 it gives the ig rows)
  osc a b alpha value         integral over (0, inf) of (sin(a x) - sin(b x))/x exp(-x^alpha)
                              (b = 0 gives sin(a x)/x exp(-x^alpha)): tanh-sinh over [0, 1],
                              mpmath quadosc beyond
"""
import mpmath as mp

mp.mp.dps = 50

gamma_cases = [
    # shape, point
    (0.5, 0.3), (0.5, 4.0), (0.3, 0.01), (0.7, 2.0), (1.0, 1.0), (2.5, 0.8), (2.5, 6.0),
    (10.0, 3.0), (10.0, 25.0), (50.0, 45.0), (50.0, 70.0), (400.0, 380.0), (400.0, 460.0),
    (1e4, 9900.0), (1e4, 10150.0), (3.0, 40.0), (3.0, 0.02),
]
raw_cases = [(1001.0, 900.0), (1001.0, 1100.0), (5000.0, 4800.0), (0.5, 800.0), (2.0, 1500.0)]
osc_cases = [(1.0, 0.0, 0.5), (1.0, 0.0, 1.0), (3.0, 1.0, 0.5), (2.0, 0.5, 0.8), (5.0, 0.0, 0.3),
             (0.7, 0.2, 0.9)]


def osc(a, b, alpha):
    # exp(-x^alpha) is not smooth at 0: [0, 1] by tanh-sinh quadrature (which handles the end
    # point), [1, inf) by quadosc, one frequency at a time (quadosc over [0, inf) in one go
    # loses about 1e-8 here)
    def g(w):
        f = lambda x: mp.sin(w * x) / x * mp.exp(-x ** alpha)
        return mp.quad(f, [0, 1]) + mp.quadosc(f, [1, mp.inf], omega=w)
    return g(a) - (g(b) if b != 0 else 0)


print("# made by tools/oracles/series_sum_mp.py (mpmath %s, 50 digits; 20 for the inv rows)"
      % mp.__version__)
print("# kind, then its arguments and reference values (see the script)")
for a, y in gamma_cases:
    a = mp.mpf(a); y = mp.mpf(y)
    p = mp.gammainc(a, 0, y, regularized=True)
    q = mp.gammainc(a, y, mp.inf, regularized=True)
    print("gamma_lower %.17g %.17g %.17g" % (a, y, mp.log(p)))
    print("gamma_upper %.17g %.17g %.17g" % (a, y, mp.log(q)))
for a, y in raw_cases:
    a = mp.mpf(a); y = mp.mpf(y)
    print("raw_upper %.17g %.17g %.17g" % (a, y, mp.log(mp.gammainc(a, y, mp.inf))))
    print("raw_lower %.17g %.17g %.17g" % (a, y, mp.log(mp.gammainc(a, 0, y))))
for a, b, al in osc_cases:
    v = osc(mp.mpf(a), mp.mpf(b), mp.mpf(al))
    print("osc %.17g %.17g %.17g %.17g" % (a, b, al, v))

# inverse Gaussian distribution function (the Tweedie law with power 3): ig y mu phi F
for y, mu, phi in [(1.0, 1.0, 1.0), (0.5, 1.0, 0.5), (2.0, 1.0, 2.0), (1.0, 2.0, 0.3), (3.0, 1.0, 0.1),
                   (0.2, 1.0, 4.0)]:
    y = mp.mpf(y); mu = mp.mpf(mu); lam = 1 / mp.mpf(phi)
    r = mp.sqrt(lam / y)
    F = mp.ncdf(r * (y / mu - 1)) + mp.exp(2 * lam / mu) * mp.ncdf(-r * (y / mu + 1))
    print("ig %.17g %.17g %.17g %.17g" % (y, mu, phi, F))


# Continuous part of a Tweedie law with 1 < p < 2 (Poisson number of gamma summands, mean mu,
# dispersion phi), by the Poisson-gamma sum: twc p y mu phi logLower logUpper, the logs of the
# integrals of its density over (0, y] and [y, inf) (the mass at zero excluded).
def tweedie_parts(p, y, mu, phi):
    lam = mu ** (2 - p) / (phi * (2 - p))
    shape = (2 - p) / (p - 1)
    theta = phi * (p - 1) * mu ** (p - 1)
    lower = mp.mpf(0); upper = mp.mpf(0)
    n = 1
    while True:
        w = mp.exp(-lam) * lam ** n / mp.factorial(n)
        lower += w * mp.gammainc(n * shape, 0, y / theta, regularized=True)
        upper += w * mp.gammainc(n * shape, y / theta, mp.inf, regularized=True)
        if n > lam and w < mp.mpf(10) ** -45:
            break
        n += 1
    return lower, upper


for p, y, mu, phi in [(1.5, 1.0, 1.0, 1.0), (1.8, 1.5, 1.0, 2.0), (1.9, 0.5, 1.0, 1.0), (1.6, 3.0, 1.0, 0.5),
                      (1.3, 0.2, 1.0, 0.3), (1.7, 30.0, 2.0, 1.5)]:
    lo, up = tweedie_parts(mp.mpf(p), mp.mpf(y), mp.mpf(mu), mp.mpf(phi))
    print("twc %.17g %.17g %.17g %.17g %.17g %.17g" % (p, y, mu, phi, mp.log(lo), mp.log(up)))

# The same inversion integral for other powers above 2, by mpmath quadrature of the integrand
# (tanh-sinh over [0, 1/y], quadosc beyond): inv p y mu phi F with F the integral over pi.
# (At p = 3 this reproduces the inverse Gaussian rows above.)
def inversion(p, y, mu, phi):
    p, y, mu, phi = map(mp.mpf, (p, y, mu, phi))
    al = (2 - p) / (1 - p)
    k = phi / mu ** (2 - p)

    def v(s):
        z = (1 - p) * s * k
        a = mp.atan(z)
        c = 1 / mp.sqrt(1 + z * z)
        r = c ** al
        A = (mp.cos(al * a) / r - 1) / (k * (2 - p))
        B = mp.sin(al * a) / (k * (2 - p) * r)
        return mp.exp(A) * (mp.sin(B) - mp.sin(B - s * y / mu)) / s
    return (mp.quad(v, [0, 1 / y]) + mp.quadosc(v, [1 / y, mp.inf], omega=y / mu)) / mp.pi


mp.mp.dps = 20
for c in [(2.5, 1.0, 1.0, 1.0), (5.0, 0.5, 1.0, 0.5), (12.0, 2.0, 1.0, 1.0), (2.2, 1.0, 1.0, 0.3),
          (3.5, 0.1, 1.0, 2.0)]:
    print("inv %.17g %.17g %.17g %.17g %.17g" % (c + (inversion(*c),)))
