#!/usr/bin/python3
"""Reference values for the link tests: inverse links on a grid of eta with their
guard outcomes, round-trip eligibility, and the first four derivatives of the inverse
link in eta, all with mpmath at 40 digits.

Remake:   /usr/bin/python3 tools/oracles/families_mp_links.py
Writes:   tests/data/families_links_inverse.txt, tests/data/families_links_deriv.txt
Made with mpmath 1.2.1.

Link codes: 1 identity, 2 logit, 3 probit, 4 log, 5 complementary log-log, 6 log-log,
7 reciprocal, 8 reciprocal square. The guarded exponential of the links gives missing
above 709.782712893384 and 0 below -708.3964185; the logit and log links continue log x
linearly below 1e-12, so no round trip is expected there.
"""
import os
import mpmath as mp

mp.mp.dps = 40
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data")
HI, LO = mp.mpf("709.782712893384"), mp.mpf("-708.3964185")
ETAS = ["-800", "-30", "-1", "0", "0.3", "5", "30", "800"]


def gexp(x):
    """The links' guarded exponential: None for missing."""
    if x > HI:
        return None
    if x < LO:
        return mp.mpf(0)
    return mp.exp(x)


def ginv_guarded(link, eta):
    """The inverse link with the guards the callbacks apply; None = missing."""
    if link == 1:
        return eta
    if link == 2:
        if eta <= 0:
            e = gexp(eta)
            return e / (1 + e)
        e = gexp(-eta)
        return 1 / (1 + e)
    if link == 3:
        return mp.ncdf(eta)
    if link == 4:
        return gexp(eta)
    if link == 5:
        e1 = gexp(eta)
        if e1 is None:
            return None
        return -mp.expm1(-e1)
    if link == 6:
        e1 = gexp(-eta)
        if e1 is None:
            return None
        return gexp(-e1)
    if link == 7:
        return None if eta == 0 else 1 / eta
    if link == 8:
        return 1 / mp.sqrt(eta) if eta > 0 else None


def ginv(link, eta):
    """The exact inverse link (for derivatives)."""
    return {1: lambda e: e, 2: lambda e: 1 / (1 + mp.exp(-e)), 3: mp.ncdf, 4: mp.exp,
            5: lambda e: -mp.expm1(-mp.exp(e)), 6: lambda e: mp.exp(-mp.exp(-e)),
            7: lambda e: 1 / e, 8: lambda e: 1 / mp.sqrt(e)}[link](eta)


def probit(m):
    # erfinv near +-1 needs as many extra digits as the tail probability has zeros.
    tail = min(m, 1 - m)
    extra = int(-mp.log10(tail)) + 20 if tail > 0 else 20
    with mp.workdps(mp.mp.dps + extra):
        return +(-mp.sqrt(2) * mp.erfinv(1 - 2 * mp.mpf(m)))


def g(link, mu):
    return {1: lambda m: m, 2: lambda m: mp.log(m / (1 - m)), 3: probit,
            4: mp.log, 5: lambda m: mp.log(-mp.log1p(-m)), 6: lambda m: -mp.log(-mp.log(m)),
            7: lambda m: 1 / m, 8: lambda m: 1 / (m * m)}[link](mu)


def gprime(link, mu):
    return 1 / mp.diff(lambda e: ginv(link, e), g(link, mu))


def in_domain(link, mu):
    if link in (2, 3, 5, 6):
        return 0 < mu < 1
    if link in (4, 8):
        return mu > 0
    if link == 7:
        return mu != 0
    return True


def fmt(v):
    return mp.nstr(mp.mpf(v), 20, min_fixed=1, max_fixed=0) if v != 0 else "0"


def main():
    inv_rows, der_rows = [], []
    for link in range(1, 9):
        for es in ETAS:
            eta = mp.mpf(es)
            mu = ginv_guarded(link, eta)
            if mu is None:
                inv_rows.append("%d %s 1 0 0" % (link, es))
                continue
            mud = float(mu)
            mum = mp.mpf(mud)
            # Round trip expected within 1e-13 (relative to max(1, |eta|)) when the double
            # mean is inside the link's domain, away from the linear continuations, and
            # rounding the mean moves eta by less than 1e-14 of that scale.
            rt = 0
            if in_domain(link, mum) and mud != 0.0:
                cont = (link == 4 and mum <= mp.mpf("1e-12")) or (link == 2 and mum / (1 - mum) <= mp.mpf("1e-12"))
                if not cont:
                    cond = abs(gprime(link, mum)) * abs(mum) * mp.mpf(2) ** -53
                    if cond <= mp.mpf("1e-14") * max(1, abs(eta)):
                        rt = 1
            inv_rows.append("%d %s 0 %s %d" % (link, es, repr(mud), rt))
            # Derivatives at the double mean: eta* = g(mu_d) exactly, m_k = d^k mu/d eta^k.
            if in_domain(link, mum) and mud != 0.0 and mum != 1:
                es2 = g(link, mum)
                ms = [mp.diff(lambda e: ginv(link, e), es2, k) for k in range(1, 5)]
                der_rows.append("%d %s %s" % (link, repr(mud), " ".join(fmt(m) for m in ms)))
        # A few means inside the domain that the eta grid does not reach.
        extra = {1: ["-2.5", "0.75"], 2: ["0.001", "0.5", "0.999"], 3: ["1e-5", "0.5", "0.97"], 4: ["0.02", "3.5"],
                 5: ["1e-4", "0.4", "0.9"], 6: ["0.05", "0.6", "0.9999"], 7: ["0.2", "-3.0", "7.5"],
                 8: ["0.3", "2.0", "11.0"]}[link]
        for ms_ in extra:
            mud = float(ms_)
            mum = mp.mpf(mud)
            es2 = g(link, mum)
            ms = [mp.diff(lambda e: ginv(link, e), es2, k) for k in range(1, 5)]
            der_rows.append("%d %s %s" % (link, repr(mud), " ".join(fmt(m) for m in ms)))
    hdr = "# made by tools/oracles/families_mp_links.py (mpmath %s, %d digits)\n" % (mp.__version__, mp.mp.dps)
    with open(os.path.join(OUT, "families_links_inverse.txt"), "w") as f:
        f.write("# link eta missing mu roundtrip\n" + hdr)
        f.write("\n".join(inv_rows) + "\n")
    with open(os.path.join(OUT, "families_links_deriv.txt"), "w") as f:
        f.write("# link mu m1 m2 m3 m4\n" + hdr)
        f.write("\n".join(der_rows) + "\n")


main()
