# Reference standardised Tweedie log densities log f(1; 1, xi) for 1 < p < 2 from mgcv's
# ldTweedie (an independent series implementation), for the W series tests.
#
# Remake:   Rscript tools/oracles/tweedie_series_r.R   (from the repository root)
# Writes:   tests/data/tweedie_series_w_mgcv.txt
# Columns:  p xi logf   with logf = ldTweedie(1, 1, p = p, phi = xi)[1, 1] (17 significant digits)
suppressMessages(library(mgcv))
out <- file("tests/data/tweedie_series_w_mgcv.txt", "w")
cat("# p xi logf\n", file = out)
cat(sprintf("# made by tools/oracles/tweedie_series_r.R (%s, mgcv %s)\n", R.version.string, packageVersion("mgcv")), file = out)
f17 <- function(x) formatC(x, digits = 17, format = "g")
for (p in c(1.05, 1.2, 1.5, 1.8, 1.95, 1.99)) for (xi in c(1e-3, 0.01, 0.1, 0.5, 1, 2, 10, 100)) {
  cat(f17(p), f17(xi), f17(ldTweedie(1, 1, p = p, phi = xi)[1, 1]), "\n", file = out)
}
close(out)
