#!/usr/bin/python3
"""Coefficients of Temme's uniform expansion of the incomplete gamma ratio, written into
specfun/sf_temme.cpp: Q(a, x) = erfc(eta sqrt(a/2))/2 + e^(-a eta^2/2)/sqrt(2 pi a) sum_k c_k(eta)/a^k,
eta^2/2 = lambda - 1 - log(lambda), lambda = x/a, eta of the sign of lambda - 1, with
c_0 = 1/(lambda - 1) - 1/eta and c_k = c_(k-1)'(eta)/eta + (-1)^k g_k/(lambda - 1) (g_k the
Stirling coefficients of Gamma*(a)). Each c_k is expanded in powers of eta exactly (sympy,
rational arithmetic) and printed to 17 digits.

Remake:   /usr/bin/python3 tools/specfun_temme_coefs.py   (sympy 1.14, mpmath 1.3)
"""
import sympy as sp
import mpmath as mpm
e = sp.symbols('e')
N = 26  # series order in eta
K = 6   # c_0 .. c_{K-1}
g = [sp.Integer(1), sp.Rational(1,12), sp.Rational(1,288), sp.Rational(-139,51840), sp.Rational(-571,2488320),
     sp.Rational(163879,209018880), sp.Rational(5246819,75246796800), sp.Rational(-534703531,902961561600)]
# mu(eta): mu - log(1+mu) = eta^2/2, mu ~ eta
# solve order by order
m = [sp.Integer(0), sp.Integer(1)]
mu = e
for n in range(2, N + 2*K + 4):
    c = sp.symbols('c')
    trial = mu + c * e**n
    F = sp.series(trial - sp.log(1 + trial) - e**2/2, e, 0, n + 2).removeO()
    coef = sp.Poly(F, e).coeff_monomial(e**(n+1))
    sol = sp.solve(coef, c)[0]
    mu = mu + sol * e**n
order = N + 2*K + 2
inv_mu = sp.series(1/mu, e, 0, order).removeO()
cs = []
ck = sp.expand(inv_mu - 1/e)
cs.append(ck)
for k in range(1, K):
    ck = sp.expand(sp.diff(ck, e) / e + (-1)**k * g[k] * inv_mu)
    cs.append(ck)
out = []
for k, ck in enumerate(cs):
    p = sp.Poly(sp.expand(ck * e**0), e) if all(t.as_powers_dict().get(e,0) >= 0 for t in sp.Add.make_args(ck)) else None
    terms = sp.Add.make_args(ck)
    co = {}
    for t in terms:
        c, pw = t.as_coeff_exponent(e)
        co[int(pw)] = co.get(int(pw), 0) + c
    neg = [pw for pw in co if pw < 0 and co[pw] != 0]
    assert not neg, (k, neg)
    maxdeg = N - 2*k
    coeffs = [co.get(i, 0) for i in range(0, maxdeg + 1)]
    out.append(coeffs)
mpm.mp.dps = 30
for k, c in enumerate(out):
    vals = [mpm.mpf(int(v.p)) / int(v.q) for v in c]
    txt = ", ".join(mpm.nstr(v, 17, min_fixed=-1, max_fixed=0) if v != 0 else "0.0" for v in vals)
    print("constexpr double kC%d[%d] = {%s};" % (k, len(vals), txt))
