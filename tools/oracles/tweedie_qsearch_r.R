# Step distribution functions for the discrete quantile search tests: Poisson CDFs and log
# survival probabilities from R.
#
# Remake:   Rscript tools/oracles/tweedie_qsearch_r.R   (from the repository root)
# Writes:   tests/data/tweedie_qsearch_pois7.txt   (ppois(k, 7.3), k = 0..40)
#           tests/data/tweedie_qsearch_pois120.txt (ppois(k, 120), k = 0..250)
# Columns:  k P(X <= k) log P(X > k), 17 significant digits.
f17 <- function(x) formatC(x, digits = 17, format = "g")
write_cdf <- function(name, lambda, kmax) {
  out <- file(file.path("tests/data", name), "w")
  cat(sprintf("# k ppois(k, %g) ppois(k, %g, lower.tail = FALSE, log.p = TRUE)\n", lambda, lambda), file = out)
  cat(sprintf("# made by tools/oracles/tweedie_qsearch_r.R (%s)\n", R.version.string), file = out)
  for (k in 0:kmax) {
    cat(k, f17(ppois(k, lambda)), f17(ppois(k, lambda, lower.tail = FALSE, log.p = TRUE)), "\n", file = out)
  }
  close(out)
}
write_cdf("tweedie_qsearch_pois7.txt", 7.3, 40)
write_cdf("tweedie_qsearch_pois120.txt", 120, 250)
