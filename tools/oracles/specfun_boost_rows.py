#!/usr/bin/python3
"""Rows of Boost.Math's published test data for the gamma family, as shipped in scipy's
test files (scipy/special/tests/data/boost.npz, Debian's python3-scipy), extracted into small
text files for the special-function tests. The data are an independent peer's high-precision
values rounded to double. Where a value the tests need is not a normal double (a log tail
whose tail underflows), mpmath at 40 digits supplies it; the rows the tests found worst are
recomputed with mpmath at 40 digits and must agree with Boost's value to 1e-15 (else this
script stops).

Remake:   /usr/bin/python3 tools/oracles/specfun_boost_rows.py
Writes:   tests/data/specfun_boost_igamma.txt  a x P(a,x) Q(a,x) log P log Q   (igamma_*)
          tests/data/specfun_boost_gammainv.txt a p x(P=p) x(Q=p)             (gamma_inv_*)
          tests/data/specfun_boost_nccs.txt    df ncp x P(X<=x) P(X>x)        (nccs, nccs_big)
          tests/data/specfun_boost_gamma.txt   z Gamma(z) log|Gamma(z)|       (test_gamma_data)
          tests/data/specfun_boost_digamma.txt x psi(x)                       (digamma_*)
A trailing word names the Boost set of each row. Numbers are written with repr() (exact
round trip of the doubles); mpmath values with 19 digits.
"""
import os
import sys

import mpmath as mp
import numpy as np
import scipy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import specfun_tails_mp as tails  # noqa: E402  (mpmath gamma and non-central tails)

mp.mp.dps = 40
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data")
NPZ = os.path.join(os.path.dirname(scipy.__file__), "special", "tests", "data", "boost.npz")
TINY = 2.2250738585072014e-308



def write(name, header, rows):
    with open(os.path.join(OUT, name), "w") as f:
        f.write("# " + header + "\n")
        f.write("# Boost.Math test data from scipy %s boost.npz; made by "
                "tools/oracles/specfun_boost_rows.py (numpy %s, mpmath %s at %d digits)\n"
                % (scipy.__version__, np.__version__, mp.__version__, mp.mp.dps))
        for r in rows:
            f.write(" ".join(r) + "\n")
    print("%s: %d rows" % (name, len(rows)))


def confirm(what, got, boost, tol=1e-15):
    got = mp.mpf(got)
    err = abs(got - boost) / abs(got) if got != 0 else abs(mp.mpf(boost))
    print("  confirm %-48s boost %-24r mpmath %s  rel %.1e" % (what, boost, tails.ref(got), err))
    if err > tol:
        sys.exit("Boost value of %s disagrees with mpmath" % what)


def log_tail(t, other):
    """log of a tail t (other = the other tail): log1p(-other) where t is near 1."""
    return mp.log1p(-mp.mpf(other)) if t > 0.5 else mp.log(mp.mpf(t))


def main():
    d = np.load(NPZ)

    # ---- incomplete gamma ratios: columns a x tgamma(a,x) Q tgamma_lower(a,x) P
    rows = []
    for s in ["small", "med", "int", "big"]:
        for a, x, _, Q, _, P in d["igamma_%s_data_ipp-igamma_%s_data" % (s, s)]:
            a, x, P, Q = float(a), float(x), float(P), float(Q)
            if min(P, Q) < TINY:  # the smaller tail underflows: its log from mpmath
                lp = mp.log(tails.gamma_p(a, x)) if P < TINY else log_tail(P, Q)
                lq = mp.log(tails.gamma_q(a, x)) if Q < TINY else log_tail(Q, P)
            else:
                lp, lq = log_tail(P, Q), log_tail(Q, P)
            rows.append([repr(a), repr(x), repr(P), repr(Q), tails.ref(lp), tails.ref(lq), s])
    write("specfun_boost_igamma.txt", "a x P(a,x) Q(a,x) logP logQ set", rows)
    for a, x in [(2.0654207510961697e-12, 100.0), (1.7306554127571872e-06, 100.0),
                 (117454.09375, 117452.09375), (1169.2916259765625, 2338.583251953125)]:
        for r in rows:
            if float(r[0]) == a and float(r[1]) == x:
                confirm("Q(%r, %r)" % (a, x), tails.gamma_q(a, x), float(r[3]))
    for a, x in [(1169.2916259765625, 584.64581298828125)]:
        for r in rows:
            if float(r[0]) == a and float(r[1]) == x:
                confirm("P(%r, %r)" % (a, x), tails.gamma_p(a, x), float(r[2]))

    # ---- gamma quantiles: columns a p x(P = p) x(Q = p)
    rows = []
    for s in ["small_data", "data", "big_data"]:
        for a, p, xl, xu in d["gamma_inv_%s_ipp-gamma_inv_%s" % (s, s)]:
            rows.append([repr(float(a)), repr(float(p)), repr(float(xl)), repr(float(xu)),
                         s.replace("_data", "") if s != "data" else "med"])
    write("specfun_boost_gammainv.txt", "a p x(P=p) x(Q=p) set", rows)
    for a, q in [(16128.96484375, 0.6323592662811279), (0.000398525211494416, 0.22103404998779297)]:
        for r in rows:
            if float(r[0]) == a and float(r[1]) == q:
                confirm("x(Q=%r) at a = %r" % (q, a), tails.upper_quantile(a, q), float(r[3]),
                        1e-14)
    for a, p in [(6.0085076256655157e-05, 0.96886777877807617)]:
        for r in rows:
            if float(r[0]) == a and float(r[1]) == p:
                confirm("x(P=%r) at a = %r" % (p, a), tails.upper_quantile(a, 1 - mp.mpf(p)),
                        float(r[2]), 1e-14)

    # ---- non-central chi-square: columns df ncp x P Q
    rows = []
    for s in ["nccs", "nccs_big"]:
        for df, ncp, x, P, Q in d["%s_ipp-%s" % (s, s)]:
            rows.append([repr(float(df)), repr(float(ncp)), repr(float(x)), repr(float(P)),
                         repr(float(Q)), s])
    write("specfun_boost_nccs.txt", "df ncp x P(X<=x) P(X>x) set", rows)
    for df, ncp, x in [(1.9519133567810059, 42.384864807128906, 221.6838836669922),
                       (102.27095031738281, 9735.224609375, 9847.3330078125),
                       (3268.707763671875, 7.6231679916381836, 6552.66162109375)]:
        for r in rows:
            if float(r[0]) == df and float(r[1]) == ncp and float(r[2]) == x:
                lo, up = tails.nc_terms(x, df, ncp)
                confirm("ncchisq P(%r, %r, %r)" % (x, df, ncp), lo, float(r[3]))
                confirm("ncchisq Q(%r, %r, %r)" % (x, df, ncp), up, float(r[4]))

    # ---- gamma function: columns z Gamma(z) log|Gamma(z)|
    rows = []
    for s in ["factorials", "near_0", "near_1", "near_2", "near_m10", "near_m55"]:
        for z, g, lg in d["test_gamma_data_ipp-" + s]:
            rows.append([repr(float(z)), repr(float(g)), repr(float(lg)), s])
    write("specfun_boost_gamma.txt", "z Gamma(z) log|Gamma(z)| set", rows)
    confirm("Gamma(-54.999996185302734)", mp.gamma(mp.mpf(-54.999996185302734)),
            float([r for r in rows if float(r[0]) == -54.999996185302734][0][1]))

    # ---- digamma: columns x psi(x)
    rows = []
    for s in ["data", "neg_data", "root_data", "small_data"]:
        for x, v in d["digamma_%s_ipp-digamma_%s" % (s, s)]:
            rows.append([repr(float(x)), repr(float(v)), s.replace("_data", "") or "data"])
    write("specfun_boost_digamma.txt", "x psi(x) set", rows)
    confirm("psi(1.4615000486373901)", mp.digamma(mp.mpf(1.4615000486373901)),
            float([r for r in rows if float(r[0]) == 1.4615000486373901][0][1]))
    confirm("psi(-98.8097915649414)", mp.digamma(mp.mpf(-98.8097915649414)),
            float([r for r in rows if float(r[0]) == -98.8097915649414][0][1]))


if __name__ == "__main__":
    main()
