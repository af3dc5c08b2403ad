# Reference Tweedie distribution functions and quantiles at p = 1 and p = 2 by R.
#
# Remake:  /usr/bin/R --vanilla -q -f tools/oracles/tweedie_cdf_r.R   (from the repository root)
# Writes:  tests/data/tweedie_cdf_r.txt, tests/data/tweedie_quantile_r.txt (R version in each file).
#
# p = 1: Y/phi is Poisson of mean mu/phi: log P(Y <= y) = ppois(floor(y/phi), mu/phi, log.p = TRUE),
#        log P(Y > y) the same with lower.tail = FALSE.
# p = 2: Y is gamma of shape 1/phi and scale mu phi: pgamma(y/(mu phi), 1/phi, log.p = TRUE).
# Quantiles at p = 2: qgamma(prob, 1/phi) mu phi (lower tail) and qgamma(prob, 1/phi,
# lower.tail = FALSE) mu phi (upper tail).
# Columns of tweedie_cdf_r.txt: y mu phi p logCdf logSurvival; of tweedie_quantile_r.txt:
# mu phi p prob qLower qUpper.
ver <- paste0("R ", R.version$major, ".", R.version$minor)
cases <- rbind(
  c(3, 2.5, 1, 1), c(0, 2.5, 1, 1), c(12, 4, 2, 1), c(7.5, 30, 0.5, 1), c(40, 0.2, 0.1, 1),
  c(1.5, 2, 1, 2), c(0.01, 2, 0.5, 2), c(30, 3, 0.4, 2), c(1e-4, 1, 3, 2), c(5, 1, 0.02, 2), c(0.9, 1, 0.02, 2))
out <- file("tests/data/tweedie_cdf_r.txt", "w")
writeLines(c("# y mu phi p logCdf logSurvival", paste0("# made by tools/oracles/tweedie_cdf_r.R (", ver, ")")), out)
for (i in seq_len(nrow(cases))) {
  y <- cases[i, 1]; mu <- cases[i, 2]; phi <- cases[i, 3]; p <- cases[i, 4]
  if (p == 1) {
    lc <- ppois(floor(y / phi), mu / phi, log.p = TRUE)
    ls <- ppois(floor(y / phi), mu / phi, lower.tail = FALSE, log.p = TRUE)
  } else {
    lc <- pgamma(y / (mu * phi), 1 / phi, log.p = TRUE)
    ls <- pgamma(y / (mu * phi), 1 / phi, lower.tail = FALSE, log.p = TRUE)
  }
  writeLines(sprintf("%.17g %.17g %.17g %.17g %.17g %.17g", y, mu, phi, p, lc, ls), out)
}
close(out)
qcases <- rbind(c(3, 0.4), c(1, 2), c(0.5, 0.01), c(20, 5))
probs <- c(1e-12, 0.01, 0.5, 0.99, 1 - 1e-9)
out <- file("tests/data/tweedie_quantile_r.txt", "w")
writeLines(c("# mu phi p prob qLower qUpper", paste0("# made by tools/oracles/tweedie_cdf_r.R (", ver, ")")), out)
for (i in seq_len(nrow(qcases))) {
  mu <- qcases[i, 1]; phi <- qcases[i, 2]
  for (pr in probs) {
    ql <- qgamma(pr, 1 / phi) * mu * phi
    qu <- qgamma(pr, 1 / phi, lower.tail = FALSE) * mu * phi
    writeLines(sprintf("%.17g %.17g 2 %.17g %.17g %.17g", mu, phi, pr, ql, qu), out)
  }
}
close(out)
