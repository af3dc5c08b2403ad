#!/usr/bin/python3
"""mgcv's performance-iteration fits of the every-link data of tests/accept/test_accept.cpp
(Units.linkData at units of 1: one smooth of x on 300 rows, the same 64-bit linear congruential
stream, Box-Muller normals and inverted counts), for the rows of its table that are checked
against mgcv:

  ig_recip2  yg ~ s(x, k = 10), inverse Gaussian with link 1/mu^2, GCV:
             gam(..., optimizer = "perf") of mgcv.
  tweedie    yg ~ s(x, k = 10), Tweedie with log link, power and dispersion estimated by maximum
             likelihood at the fitted means, GCV: mgcv's performance iteration at a fixed power
             (Tweedie(p) with its p set beyond 2, where its variance and deviance hold) alternates with the maximum of the log likelihood over (p, phi) at its
             fitted means, the log density by the V series of tweedie_mp_derivs.logf (p > 2 here),
             until p settles to 1e-7.

Remake:  /usr/bin/python3 tools/oracles/links_mgcv.py   (from the repository root; needs R with
         mgcv, and mpmath)
Writes:  tests/data/accept/links_mgcv.txt, lines "<case> <key> values...":
           <case> score <gcv>          mgcv's GCV score
           <case> edf <edf>            the smooth's effective df
           <case> power <p> <phi>      (tweedie) the power and dispersion
           <case> fitted <values...>   mgcv's fitted means
"""
import math
import multiprocessing
import os
import subprocess
import sys
import tempfile

import mpmath as mp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tweedie_mp_derivs import logf  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
OUT = os.path.join(ROOT, "tests", "data", "accept", "links_mgcv.txt")
MASK = (1 << 64) - 1


def link_data(unit):
    """The rows of Units.linkData(unit): yn, yp, yg, yb, x."""
    state = [71]

    def uniform():
        state[0] = (state[0] * 6364136223846793005 + 1442695040888963407) & MASK
        return ((state[0] >> 11) + 0.5) * 2.0 ** -53

    def normal():
        a, b = uniform(), uniform()
        return math.sqrt(-2.0 * math.log(a)) * math.cos(2.0 * math.pi * b)

    rows, n = [], 300
    for i in range(n):
        x = (i + 0.5) / n
        s = math.sin(2.0 * math.pi * x)
        mu = math.exp(0.5 + 0.6 * s)
        lam = mu * math.exp(0.5 * normal())
        k, u = 0, uniform()
        p = math.exp(-lam)
        cdf = p
        while u > cdf and k < 100:
            k += 1
            p *= lam / k
            cdf += p
        b = 1 if uniform() < 1.0 / (1.0 + math.exp(-1.5 * s)) else 0
        yn = mu + 0.3 * normal()
        yg = mu * math.exp(0.25 * normal())
        rows.append((yn, k, yg, b, x * unit))
    return rows


R_FIT = r"""
suppressPackageStartupMessages(library(mgcv))
a <- commandArgs(TRUE)
d <- read.csv(a[1])
if (a[2] == "ig") {
    fam <- inverse.gaussian("1/mu^2")
} else {
    # Tweedie(p) takes p in (1, 2]: its variance mu^p and its deviance hold beyond 2 as well,
    # and the GCV fit needs no more of the family (its aic, the density, is not used).
    fam <- Tweedie(1.5, link = "log")
    assign("p", as.numeric(a[2]), envir = environment(fam$variance))
    fam$aic <- function(...) 0
}
ctrl <- gam.control(epsilon = 1e-12, mgcv.tol = 1e-13, maxit = 400)
g <- suppressWarnings(gam(yg ~ s(x, bs = "tp", k = 10), data = d, family = fam,
                          method = "GCV.Cp", optimizer = "perf", control = ctrl))
cat(sprintf("%.17g", g$gcv.ubre), sprintf("%.17g", sum(g$edf[-1])), "\n")
cat(sprintf("%.17g", fitted(g)), "\n")
"""


def mgcv_fit(csv, family):
    with tempfile.NamedTemporaryFile("w", suffix=".R", delete=False) as f:
        f.write(R_FIT)
        script = f.name
    try:
        out = subprocess.run(["Rscript", script, csv, family], check=True, capture_output=True,
                             text=True).stdout.split("\n")
    finally:
        os.unlink(script)
    score, edf = (float(v) for v in out[0].split())
    return score, edf, [float(v) for v in out[1].split()]


def _logf_row(args):
    y, mu, phi, p = args
    with mp.workdps(20):
        return float(logf(y, mu, phi, p))


def power_fit(pool, y, mu, p, phi):
    """The maximum of sum log f(y; mu, phi, p) over (p, phi) by Newton's method from (p, phi)
    in (p, log phi), the derivatives by central differences of step 1e-4 (the log likelihood
    to about 1e-14 relative: the gradient to 1e-9, the step to 1e-8)."""
    def ll(pp, lphi):
        phi_ = math.exp(lphi)
        return math.fsum(pool.map(_logf_row, [(a, m, phi_, pp) for a, m in zip(y, mu)]))

    h = 1e-4
    x = [p, math.log(phi)]
    for _ in range(20):
        f0 = ll(*x)
        fp, fm = ll(x[0] + h, x[1]), ll(x[0] - h, x[1])
        gp, gm = ll(x[0], x[1] + h), ll(x[0], x[1] - h)
        fpp = ll(x[0] + h, x[1] + h)
        g = [(fp - fm) / (2 * h), (gp - gm) / (2 * h)]
        a = (fp - 2 * f0 + fm) / h ** 2
        c = (gp - 2 * f0 + gm) / h ** 2
        b = (fpp - fp - gp + f0) / h ** 2
        det = a * c - b * b
        step = [(c * g[0] - b * g[1]) / det, (a * g[1] - b * g[0]) / det]
        x = [x[0] - step[0], x[1] - step[1]]
        print("  newton p %.12f log phi %.12f ll %.15g" % (x[0], x[1], f0), file=sys.stderr)
        if abs(step[0]) < 1e-8 and abs(step[1]) < 1e-8:
            break
    return x[0], math.exp(x[1])


def main():
    rows = link_data(1.0)
    lines = ["# made by tools/oracles/links_mgcv.py (mgcv's performance iteration; mpmath %s)"
             % mp.__version__]
    with tempfile.NamedTemporaryFile("w", suffix=".csv", delete=False) as f:
        f.write("yn,yp,yg,yb,x\n")
        for r in rows:
            f.write("%r,%d,%r,%d,%r\n" % r)
        csv = f.name
    try:
        score, edf, fitted = mgcv_fit(csv, "ig")
        lines += ["ig_recip2 score %.17g" % score, "ig_recip2 edf %.17g" % edf,
                  "ig_recip2 fitted " + " ".join("%.17g" % v for v in fitted)]
        y = [r[2] for r in rows]
        p, phi = 2.15, 0.06
        pool = multiprocessing.Pool(4)
        for _ in range(20):
            score, edf, fitted = mgcv_fit(csv, "%.17g" % p)
            p_new, phi = power_fit(pool, y, fitted, p, phi)
            print("p %.12f phi %.12f gcv %.12g" % (p_new, phi, score), file=sys.stderr)
            done = abs(p_new - p) < 1e-7
            p = p_new
            if done:
                break
        score, edf, fitted = mgcv_fit(csv, "%.17g" % p)
        lines += ["tweedie score %.17g" % score, "tweedie edf %.17g" % edf,
                  "tweedie power %.17g %.17g" % (p, phi),
                  "tweedie fitted " + " ".join("%.17g" % v for v in fitted)]
    finally:
        os.unlink(csv)
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
