#!/usr/bin/python3
"""Reference values for the negative binomial tests over small and large k' = k/w:
the negative log-likelihood term, its derivatives in mu and in k, the deviance, the
eta-derivatives of the negative log-likelihood with their k-derivatives, and the third
derivatives of the log-likelihood in (eta, k), by mpmath at 100 digits (so that the
log-gamma differences at k' = 1e-9 keep 80 digits) with differentiation to 30 digits.

Remake:   /usr/bin/python3 tools/oracles/families_mp_negbin.py
Writes:   tests/data/families_negbin.txt
Made with mpmath 1.2.1.

Columns: link y mu k w | nll nllD1 nllD2 nllDS nllDS2 nllDMS dev |
         E3 E4 E3k | leee leek lekk lkkk
link 1 identity (eta = mu), 4 log (eta = log mu). E3, E4: third and fourth
eta-derivatives of nll; E3k: d/dk of the second eta-derivative of nll; l = -nll - log y!.
"""
import os
import mpmath as mp

mp.mp.dps = 100
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data")


def nll(y, mu, k, w):
    kp = k / w
    c = 1 / kp
    return mp.loggamma(c) - mp.loggamma(y + c) + (y + c) * mp.log(1 + kp * mu) - y * mp.log(mu * kp)


def dev(y, mu, k, w):
    c = w / k
    if y == 0:
        return -2 * c * mp.log(c / (mu + c))
    return 2 * (y * mp.log(y / mu) - (y + c) * mp.log((y + c) / (mu + c)))


def ginv(link, e):
    return e if link == 1 else mp.exp(e)


def g(link, m):
    return m if link == 1 else mp.log(m)


def fmt(v):
    v = mp.mpf(v)
    return mp.nstr(v, 22, min_fixed=1, max_fixed=0) if v != 0 else "0"


def rows_for(link, y, mu, kp, w):
    k = kp * w
    f = lambda m, kk: nll(y, m, kk, w)
    out = [f(mu, k), mp.diff(lambda m: f(m, k), mu, 1), mp.diff(lambda m: f(m, k), mu, 2),
           mp.diff(lambda kk: f(mu, kk), k, 1), mp.diff(lambda kk: f(mu, kk), k, 2), mp.diff(f, (mu, k), (1, 1)),
           dev(y, mu, k, w)]
    eta = g(link, mu)
    fe = lambda e, kk: f(ginv(link, e), kk)
    out += [mp.diff(lambda e: fe(e, k), eta, 3), mp.diff(lambda e: fe(e, k), eta, 4), mp.diff(fe, (eta, k), (2, 1))]
    le = lambda e, kk: -fe(e, kk)
    out += [mp.diff(lambda e: le(e, k), eta, 3), mp.diff(le, (eta, k), (2, 1)), mp.diff(le, (eta, k), (1, 2)),
            mp.diff(lambda kk: le(eta, kk), k, 3)]
    return "%d %s %s %s %s " % (link, repr(float(y)), repr(float(mu)), repr(float(k)), repr(float(w))) + " ".join(
        fmt(v) for v in out)


def main():
    rows = []
    kps = ["1e-9", "1e-7", "1e-5", "1e-3", "0.3", "5"]
    grid = [("0", "2"), ("1", "2"), ("3", "2"), ("2.5", "2"), ("40", "30"), ("1e6", "8e5"), ("40", "2"),
            ("3.000000001", "2"), ("2.999999999", "2"), ("2", "0.8")]
    for ys, ms in grid:
        for ks in kps:
            for link in (4, 1):
                rows.append(rows_for(link, mp.mpf(ys), mp.mpf(ms), mp.mpf(ks), mp.mpf(1)))
    # Weighted rows (k' = k/w with w = 2), a huge whole-number response and small means.
    extra = [("3", "2", "1e-4", "2"), ("7", "4.5", "0.3", "2"), ("0", "0.5", "1e-6", "2"), ("1e9", "9e8", "1e-12", "1"),
             ("1e9", "9e8", "1e-6", "1"), ("5", "0.01", "0.02", "1"), ("65", "50", "1e-2", "1"), ("0.5", "1.5", "0.03", "1"),
             ("12", "9", "0.004", "1")]
    for ys, ms, ks, ws in extra:
        for link in (4, 1):
            rows.append(rows_for(link, mp.mpf(ys), mp.mpf(ms), mp.mpf(ks), mp.mpf(ws)))
    with open(os.path.join(OUT, "families_negbin.txt"), "w") as fh:
        fh.write("# link y mu k w nll nllD1 nllD2 nllDS nllDS2 nllDMS dev E3 E4 E3k leee leek lekk lkkk\n")
        fh.write("# made by tools/oracles/families_mp_negbin.py (mpmath %s, %d digits)\n" % (mp.__version__, mp.mp.dps))
        fh.write("\n".join(rows) + "\n")


main()
