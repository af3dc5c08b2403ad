# Weighted normal fits whose weights are huge but whose sums a double still holds, by R's glm:
# every weight 1e300, every weight 4e306 (the weighted squares of x sum to 1.7e308), and one
# weight of 1e6 among weights of 1. The driver's dispersion is the maximum-likelihood one,
# the deviance over the rows.
#
# Remake:   Rscript tools/oracles/driver_weights_r.R   (from the repository root)
# Writes:   tests/data/driver_weights.txt
#   one row per case: intercept, slope, dispersion (deviance / n)
x <- c(1, 2, 2, 3, 5)
cases <- list(list(y = c(0.1, 0.1, 0.2, 0.3, 0.4), w = rep(1e300, 5)),
              list(y = c(0.1, 0.1, 0.2, 0.3, 0.4), w = rep(4e306, 5)),
              list(y = c(1, 1, 2, 3, 4), w = c(1, 1e6, 1, 1, 1)))
con <- file("tests/data/driver_weights.txt", "w")
writeLines(c("# y ~ x, normal, weights w: intercept slope dispersion (deviance / n)",
             "# rows: all weights 1e300; all weights 4e306; one weight 1e6",
             sprintf("# made by tools/oracles/driver_weights_r.R (%s)", R.version.string)),
           con)
for (k in cases) {
  d <- data.frame(y = k$y, x = x, w = k$w)
  f <- glm(y ~ x, data = d, weights = w, control = glm.control(epsilon = 1e-14))
  writeLines(sprintf("%.17g %.17g %.17g", coef(f)[1], coef(f)[2], deviance(f) / nrow(d)), con)
}
close(con)
