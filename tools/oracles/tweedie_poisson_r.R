# Reference values from R for the Poisson functions and the discrete quantile search of the
# Tweedie library.
#
# Remake:   Rscript tools/oracles/tweedie_poisson_r.R   (from the repository root)
# Writes:   tests/data/tweedie_poisson.txt, tests/data/tweedie_poisson_q.txt,
#           tests/data/tweedie_binom_cdf.txt
#
# tweedie_poisson.txt   columns: lambda k logcdf logsurv logprob
#   ppois(k, lambda, log.p = TRUE), ppois(k, lambda, lower.tail = FALSE, log.p = TRUE),
#   dpois(k, lambda, log = TRUE); lambda in {1e-12, 1e-6, 0.1, 2.5, 84.9, 1e3, 1e6, 1e9}, counts
#   0 to 3 and the mean +- up to 10 sd.
# tweedie_poisson_q.txt columns: tail lambda p q
#   tail 0: q = qpois(p, lambda), p halfway between two CDF steps (no ties);
#   tail 1: q = qpois(log(p), lambda, lower.tail = FALSE, log.p = TRUE), the smallest q with
#   P(X > q) <= p, p halfway (on the log scale) between two survival steps, or tiny.
# tweedie_binom_cdf.txt: k pbinom(k, 50, 0.3) log(pbinom(k, 50, 0.3, lower.tail = FALSE)),
#   a stored step CDF for the search tests.
# Values are printed with 17 significant digits.
out <- file("tests/data/tweedie_poisson.txt", "w")
cat("# lambda k logcdf logsurv logprob\n", file = out)
cat(sprintf("# made by tools/oracles/tweedie_poisson_r.R (%s)\n", R.version.string), file = out)
f17 <- function(x) formatC(x, digits = 17, format = "g")
for (lambda in c(1e-12, 1e-6, 0.1, 2.5, 84.9, 1e3, 1e6, 1e9)) {
  sd <- sqrt(lambda)
  ks <- c(0, 1, 2, 3, round(lambda + sd * c(-10, -5, -2, -1, 0, 1, 2, 5, 10)))
  ks <- sort(unique(ks[ks >= 0]))
  for (k in ks) {
    cat(f17(lambda), sprintf("%.0f", k), f17(ppois(k, lambda, log.p = TRUE)),
        f17(ppois(k, lambda, lower.tail = FALSE, log.p = TRUE)), f17(dpois(k, lambda, log = TRUE)), "\n", file = out)
  }
}
close(out)

out <- file("tests/data/tweedie_poisson_q.txt", "w")
cat("# tail lambda p q\n", file = out)
cat(sprintf("# made by tools/oracles/tweedie_poisson_r.R (%s)\n", R.version.string), file = out)
for (lambda in c(1e-6, 0.1, 2.5, 84.9, 1e3, 1e6, 1e8, 1.07e9, 1.5e9, 2e9)) {
  sd <- sqrt(lambda)
  ks <- round(lambda + sd * c(-8, -4, -2, -1, 0, 1, 2, 4, 8))
  ks <- sort(unique(c(ks[ks >= 1], 3, 4, 7)))
  for (k in ks) {
    lo <- ppois(k - 1, lambda); hi <- ppois(k, lambda)
    p <- (lo + hi) / 2
    if (p > 0 && p < 1 && hi - lo > 1e-6 * p) cat(0, f17(lambda), f17(p), sprintf("%.0f", qpois(p, lambda)), "\n", file = out)
    ls1 <- ppois(k - 1, lambda, lower.tail = FALSE, log.p = TRUE)
    ls2 <- ppois(k, lambda, lower.tail = FALSE, log.p = TRUE)
    lp <- (ls1 + ls2) / 2
    if (is.finite(lp) && lp < 0 && ls1 - ls2 > 1e-6) cat(1, f17(lambda), f17(exp(lp)), sprintf("%.0f", qpois(lp, lambda, lower.tail = FALSE, log.p = TRUE)), "\n", file = out)
  }
}
for (lambda in c(1e-6, 2.5, 84.9)) for (lp in log(c(1e-100, 1e-160, 1e-250))) {
  cat(1, f17(lambda), f17(exp(lp)), sprintf("%.0f", qpois(lp, lambda, lower.tail = FALSE, log.p = TRUE)), "\n", file = out)
}
close(out)

out <- file("tests/data/tweedie_binom_cdf.txt", "w")
cat("# k pbinom(k, 50, 0.3) log(pbinom(k, 50, 0.3, lower.tail = FALSE))\n", file = out)
cat(sprintf("# made by tools/oracles/tweedie_poisson_r.R (%s)\n", R.version.string), file = out)
for (k in 0:50) cat(k, f17(pbinom(k, 50, 0.3)), f17(pbinom(k, 50, 0.3, lower.tail = FALSE, log.p = TRUE)), "\n", file = out)
close(out)
