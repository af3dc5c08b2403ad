#!/usr/bin/python3
"""Reference values for the family tests: per (distribution, y, mu, scale, weight, trials)
the negative log-likelihood term, minus the log density, the deviance and Pearson terms,
their derivatives in mu and in the scale, and for every link whose domain holds mu the
derivatives of the three terms in the linear predictor eta, by mpmath differentiation at
50 digits of the terms written from their definitions.

Remake:   /usr/bin/python3 tools/oracles/families_mp_terms.py
Writes:   tests/data/families_terms.txt
Made with mpmath 1.2.1.

Distribution codes: 1 normal, 2 binary, 3 binomial, 4 Poisson, 5 gamma, 6 inverse
Gaussian, 7 negative binomial (k' = k/w). Link codes as in families_mp_links.py.
Columns per row:
  dist link y mu scale w n
  nll logdens  nllD1 nllD2 nllDS nllDS2 nllDMS  dev devD1 devD2 devD3 devD4  pear pearD1 pearD2
  LE1 LE2 LE3  DE1 DE2 DE3 DE4  PE1 PE2
where LE* are d(-nll)/deta, d2(-nll)/deta2, d2(-nll)/(deta dscale); DE* are
-d dev/deta, -d2 dev/deta2, +d3, +d4; PE* are -d pear/deta, -d2 pear/deta2. Link 0 rows
carry only the mu and scale columns (the eta columns are 0). Scale derivatives are 0 for
the families without a scale parameter.
"""
import os
import mpmath as mp

mp.mp.dps = 50
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data")


def nll(d, y, mu, sc, w, n):
    if d == 1:
        s = sc / w
        return ((mu - y) ** 2 / s + mp.log(s)) / 2
    if d == 2:
        return -w * (mp.log(mu) if y != 0 else mp.log(1 - mu))
    if d == 3:
        return -w * (y * mp.log(mu) + (n - y) * mp.log(1 - mu))
    if d == 4:
        return w * (mu - y * mp.log(mu))
    if d == 5:
        a = sc * w
        return mp.loggamma(a) + a * y / mu - a * mp.log(a * y / mu)
    if d == 6:
        s = sc / w
        return (((y - mu) / mu) ** 2 / (y * s) + mp.log(s)) / 2
    if d == 7:
        k = sc / w
        c = 1 / k
        return mp.loggamma(c) - mp.loggamma(y + c) + (y + c) * mp.log(1 + k * mu) - y * mp.log(mu * k)


def logdens(d, y, mu, sc, w, n):
    """log density (weighted form for the families whose weight multiplies the term)."""
    if d == 1:
        s = sc / w
        return -mp.log(2 * mp.pi * s) / 2 - (y - mu) ** 2 / (2 * s)
    if d == 2:
        return w * (mp.log(mu) if y != 0 else mp.log(1 - mu))
    if d == 3:
        return w * (mp.log(mp.binomial(n, y)) + y * mp.log(mu) + (n - y) * mp.log(1 - mu))
    if d == 4:
        return w * (y * mp.log(mu) - mu - mp.loggamma(y + 1))
    if d == 5:
        a = sc * w
        return a * mp.log(a / mu) + (a - 1) * mp.log(y) - a * y / mu - mp.loggamma(a)
    if d == 6:
        s = sc / w
        return -mp.log(2 * mp.pi * s * y ** 3) / 2 - (y - mu) ** 2 / (2 * s * mu ** 2 * y)
    if d == 7:
        k = sc / w
        c = 1 / k
        return (mp.loggamma(y + c) - mp.loggamma(c) - mp.loggamma(y + 1) + c * mp.log(c / (c + mu))
                + y * mp.log(mu / (c + mu)))


def dev(d, y, mu, sc, w, n):
    if d == 1:
        return w * (y - mu) ** 2
    if d == 2:
        return -2 * w * (mp.log(mu) if y != 0 else mp.log(1 - mu))
    if d == 3:
        return -2 * w * (y * mp.log(mu) + (n - y) * mp.log(1 - mu))
    if d == 4:
        return 2 * w * ((y * mp.log(y / mu) if y != 0 else 0) - y + mu)
    if d == 5:
        return 2 * w * ((y - mu) / mu - mp.log(y / mu))
    if d == 6:
        return w * (y - mu) ** 2 / (y * mu ** 2)
    if d == 7:
        c = w / sc
        if y == 0:
            return -2 * c * mp.log(c / (mu + c))
        return 2 * (y * mp.log(y / mu) - (y + c) * mp.log((y + c) / (mu + c)))


def pear(d, y, mu, sc, w, n):
    if d == 1:
        return w * (y - mu) ** 2
    if d == 2:
        yb = 1 if y != 0 else 0
        return w * (yb - mu) ** 2 / (mu * (1 - mu))
    if d == 3:
        return w * (y / n - mu) ** 2 / (mu * (1 - mu) / n)
    if d == 4:
        return w * (y - mu) ** 2 / mu
    if d == 5:
        return w * (y - mu) ** 2 / mu ** 2
    if d == 6:
        return w * (y - mu) ** 2 / mu ** 3
    if d == 7:
        return w * (y - mu) ** 2 / (mu + sc * mu ** 2)


def ginv(link, e):
    return {1: lambda e: e, 2: lambda e: 1 / (1 + mp.exp(-e)), 3: mp.ncdf, 4: mp.exp,
            5: lambda e: -mp.expm1(-mp.exp(e)), 6: lambda e: mp.exp(-mp.exp(-e)),
            7: lambda e: 1 / e, 8: lambda e: 1 / mp.sqrt(e)}[link](e)


def g(link, m):
    return {1: lambda m: m, 2: lambda m: mp.log(m / (1 - m)), 3: lambda m: -mp.sqrt(2) * mp.erfinv(1 - 2 * m),
            4: mp.log, 5: lambda m: mp.log(-mp.log1p(-m)), 6: lambda m: -mp.log(-mp.log(m)),
            7: lambda m: 1 / m, 8: lambda m: 1 / (m * m)}[link](m)


def in_domain(link, mu):
    if link in (2, 3, 5, 6):
        return 0 < mu < 1
    if link in (4, 8):
        return mu > 0
    if link == 7:
        return mu != 0
    return True


HAS_SCALE = {1: True, 2: False, 3: False, 4: False, 5: True, 6: True, 7: True}

# (dist, y, mu, scale, w, n)
CASES = [
    (1, "1.3", "0.4", "2.0", "1.0", "1"), (1, "-0.7", "0.25", "0.5", "2.5", "1"), (1, "3.0", "0.8", "1.5", "0.5", "1"),
    (2, "1", "0.3", "1", "1", "1"), (2, "0", "0.3", "1", "1.5", "1"), (2, "1", "0.85", "1", "2", "1"),
    (3, "3", "0.2", "1", "1", "10"), (3, "7", "0.6", "1", "0.5", "7"), (3, "0", "0.1", "1", "2", "5"),
    (4, "0", "2.5", "1", "1", "1"), (4, "3", "1.7", "1", "2", "1"), (4, "12", "9.5", "1", "0.5", "1"),
    (4, "1", "0.6", "1", "1", "1"),
    (5, "2.0", "1.3", "2.5", "1", "1"), (5, "0.4", "0.9", "0.7", "2", "1"), (5, "5", "4.2", "10", "0.5", "1"),
    (6, "1.5", "1.1", "0.8", "1", "1"), (6, "0.3", "0.5", "2", "2", "1"), (6, "4", "2.5", "0.3", "0.5", "1"),
    (7, "0", "1.5", "0.5", "1", "1"), (7, "3", "2", "0.3", "1", "1"), (7, "7", "4.5", "1.2", "2", "1"),
    (7, "2.5", "3", "0.05", "0.5", "1"), (7, "1", "0.7", "2.0", "1", "1"),
]


def fmt(v):
    v = mp.mpf(v)
    return mp.nstr(v, 20, min_fixed=1, max_fixed=0) if v != 0 else "0"


def main():
    rows = []
    for (d, ys, ms, ss, ws, ns) in CASES:
        y, mu, sc, w, n = (mp.mpf(v) for v in (ys, ms, ss, ws, ns))
        fs = [lambda m, s: nll(d, y, m, s, w, n), lambda m, s: dev(d, y, m, s, w, n),
              lambda m, s: pear(d, y, m, s, w, n)]
        base = [nll(d, y, mu, sc, w, n), logdens(d, y, mu, sc, w, n)]
        f0 = fs[0]
        base += [mp.diff(lambda m: f0(m, sc), mu, 1), mp.diff(lambda m: f0(m, sc), mu, 2)]
        if HAS_SCALE[d]:
            base += [mp.diff(lambda s: f0(mu, s), sc, 1), mp.diff(lambda s: f0(mu, s), sc, 2),
                     mp.diff(f0, (mu, sc), (1, 1))]
        else:
            base += [0, 0, 0]
        base += [fs[1](mu, sc)] + [mp.diff(lambda m: fs[1](m, sc), mu, k) for k in range(1, 5)]
        base += [fs[2](mu, sc)] + [mp.diff(lambda m: fs[2](m, sc), mu, k) for k in range(1, 3)]
        head = "%d %%d %s %s %s %s %s " % (d, repr(float(y)), repr(float(mu)), repr(float(sc)), repr(float(w)),
                                         repr(float(n)))
        rows.append(head % 0 + " ".join(fmt(v) for v in base) + " " + " ".join(["0"] * 9))
        for link in range(1, 9):
            if not in_domain(link, mu):
                continue
            eta = g(link, mu)
            comp = [lambda e, s, f=f: f(ginv(link, e), s) for f in fs]
            le = [-mp.diff(lambda e: comp[0](e, sc), eta, 1), -mp.diff(lambda e: comp[0](e, sc), eta, 2)]
            le += [-mp.diff(comp[0], (eta, sc), (1, 1))] if HAS_SCALE[d] else [0]
            de = [-mp.diff(lambda e: comp[1](e, sc), eta, 1), -mp.diff(lambda e: comp[1](e, sc), eta, 2),
                  mp.diff(lambda e: comp[1](e, sc), eta, 3), mp.diff(lambda e: comp[1](e, sc), eta, 4)]
            pe = [-mp.diff(lambda e: comp[2](e, sc), eta, 1), -mp.diff(lambda e: comp[2](e, sc), eta, 2)]
            rows.append(head % link + " ".join(fmt(v) for v in base + le + de + pe))
    with open(os.path.join(OUT, "families_terms.txt"), "w") as f:
        f.write("# dist link y mu scale w n nll logdens nllD1 nllD2 nllDS nllDS2 nllDMS dev devD1..devD4 pear "
                "pearD1 pearD2 LE1 LE2 LE3 DE1..DE4 PE1 PE2\n")
        f.write("# made by tools/oracles/families_mp_terms.py (mpmath %s, %d digits)\n" % (mp.__version__, mp.mp.dps))
        f.write("\n".join(rows) + "\n")


main()
