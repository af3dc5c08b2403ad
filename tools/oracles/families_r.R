# Reference log densities and deviance residuals from R for the family tests.
#
# Remake:   Rscript tools/oracles/families_r.R   (from the repository root)
# Writes:   tests/data/families_r.txt, tests/data/families_r_links.txt
# Made with R 4.2.2 and MASS 7.3-58.2.
#
# Columns: dist y mu scale w n logdens devres
#   dist 1 normal    dnorm(y, mu, sqrt(phi/w))                gaussian()$dev.resids(y, mu, w)
#        2 binary    w * dbinom(y != 0, 1, mu)                binomial()$dev.resids(y != 0, mu, w)
#        3 binomial  w * dbinom(y, n, mu)                     binomial()$dev.resids(y/n, mu, n w)
#        4 Poisson   w * dpois(y, mu)                         poisson()$dev.resids(y, mu, w)
#        5 gamma     dgamma(y, shape = nu w, scale = mu/(nu w)) Gamma()$dev.resids(y, mu, w)
#        6 inverse Gaussian (deviance only; the density is the mpmath closed form)
#                                                             inverse.gaussian()$dev.resids(y, mu, w)
#        7 negative binomial dnbinom(y, size = 1/k', mu), k' = k/w
#                                                             MASS::negative.binomial(1/k')$dev.resids(y, mu, 1)
# log densities are natural logarithms (log = TRUE); values printed with 17 significant digits.
suppressMessages(library(MASS))
cases <- list(
  c(1, 1.3, 0.4, 2.0, 1.0, 1), c(1, -0.7, 0.25, 0.5, 2.5, 1), c(1, 3.0, 0.8, 1.5, 0.5, 1), c(1, 1e3, 999.5, 1e-2, 1, 1),
  c(2, 1, 0.3, 1, 1, 1), c(2, 0, 0.3, 1, 1.5, 1), c(2, 1, 0.85, 1, 2, 1), c(2, 0, 1e-6, 1, 1, 1),
  c(3, 3, 0.2, 1, 1, 10), c(3, 7, 0.6, 1, 0.5, 7), c(3, 0, 0.1, 1, 2, 5), c(3, 40, 0.35, 1, 1, 120),
  c(4, 0, 2.5, 1, 1, 1), c(4, 3, 1.7, 1, 2, 1), c(4, 12, 9.5, 1, 0.5, 1), c(4, 250, 230, 1, 1, 1),
  c(5, 2.0, 1.3, 2.5, 1, 1), c(5, 0.4, 0.9, 0.7, 2, 1), c(5, 5, 4.2, 10, 0.5, 1), c(5, 1e-3, 2e-3, 0.5, 1, 1),
  c(6, 1.5, 1.1, 0.8, 1, 1), c(6, 0.3, 0.5, 2, 2, 1), c(6, 4, 2.5, 0.3, 0.5, 1),
  c(7, 0, 1.5, 0.5, 1, 1), c(7, 3, 2, 0.3, 1, 1), c(7, 7, 4.5, 1.2, 2, 1), c(7, 2, 3, 0.05, 0.5, 1),
  c(7, 1, 0.7, 2.0, 1, 1), c(7, 40, 31, 1e-3, 1, 1), c(7, 0, 3, 5, 1, 1))
out <- character(0)
for (cs in cases) {
  d <- cs[1]; y <- cs[2]; mu <- cs[3]; sc <- cs[4]; w <- cs[5]; n <- cs[6]
  ld <- switch(d,
    dnorm(y, mu, sqrt(sc / w), log = TRUE),
    w * dbinom(as.numeric(y != 0), 1, mu, log = TRUE),
    w * dbinom(y, n, mu, log = TRUE),
    w * dpois(y, mu, log = TRUE),
    dgamma(y, shape = sc * w, scale = mu / (sc * w), log = TRUE),
    0,
    dnbinom(y, size = w / sc, mu = mu, log = TRUE))
  dr <- switch(d,
    gaussian()$dev.resids(y, mu, w),
    binomial()$dev.resids(as.numeric(y != 0), mu, w),
    binomial()$dev.resids(y / n, mu, n * w),
    poisson()$dev.resids(y, mu, w),
    Gamma()$dev.resids(y, mu, w),
    inverse.gaussian()$dev.resids(y, mu, w),
    negative.binomial(w / sc)$dev.resids(y, mu, 1))
  out <- c(out, paste(d, sprintf("%.17g", y), sprintf("%.17g", mu), sprintf("%.17g", sc), sprintf("%.17g", w),
                      sprintf("%.17g", n), sprintf("%.17g", ld), sprintf("%.17g", dr)))
}
hdr <- c("# dist y mu scale w n logdens devres",
         sprintf("# made by tools/oracles/families_r.R (%s, MASS %s)", R.version.string, packageVersion("MASS")))
writeLines(c(hdr, out), "tests/data/families_r.txt")

# Logit and probit links: plogis / pnorm on an eta grid, qlogis / qnorm on a mean grid.
# Columns: kind x value (kind 1 plogis, 2 pnorm, 3 qlogis, 4 qnorm).
etas <- c(-800, -30, -1, 0, 0.3, 5, 30, 800, -37.5, 8.2)
mus <- c(1e-300, 1e-13, 1e-5, 0.02, 0.3, 0.5, 0.77, 0.999, 1 - 1e-12)
lk <- c(sprintf("1 %.17g %.17g", etas, plogis(etas)), sprintf("2 %.17g %.17g", etas, pnorm(etas)),
        sprintf("3 %.17g %.17g", mus, qlogis(mus)), sprintf("4 %.17g %.17g", mus, qnorm(mus)))
writeLines(c("# kind x value: 1 plogis(x), 2 pnorm(x), 3 qlogis(x), 4 qnorm(x)",
             sprintf("# made by tools/oracles/families_r.R (%s)", R.version.string), lk),
           "tests/data/families_r_links.txt")
