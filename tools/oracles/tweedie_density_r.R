# Reference Tweedie log densities from R for the density entry tests.
#
# Remake:   Rscript tools/oracles/tweedie_density_r.R   (from the repository root)
# Writes:   tests/data/tweedie_density_r.txt
# Columns:  kind y mu phi p logf
#   kind 1: p = 1, dpois(y/phi, mu/phi, log = TRUE) (y/phi a whole number)
#   kind 2: p = 2, dgamma(y, shape = 1/phi, scale = mu phi, log = TRUE)
#   kind 3: 1 < p < 2 (W series region of the method rule), mgcv::ldTweedie(y, mu, p, phi)[1, 1]
# Values with 17 significant digits.
suppressMessages(library(mgcv))
out <- file("tests/data/tweedie_density_r.txt", "w")
cat("# kind y mu phi p logf\n", file = out)
cat(sprintf("# made by tools/oracles/tweedie_density_r.R (%s, mgcv %s)\n", R.version.string, packageVersion("mgcv")), file = out)
f17 <- function(x) formatC(x, digits = 17, format = "g")
row <- function(kind, y, mu, phi, p, v) cat(kind, f17(y), f17(mu), f17(phi), f17(p), f17(v), "\n", file = out)
for (cs in list(c(3, 2.5, 1), c(0.5, 0.7, 0.25), c(12, 10, 2), c(1000, 950, 0.5), c(6, 0.01, 3), c(1e-3 * 7, 2e-3, 1e-3))) {
  y <- cs[1]; mu <- cs[2]; phi <- cs[3]
  row(1, y, mu, phi, 1, dpois(y / phi, mu / phi, log = TRUE))
}
for (cs in list(c(1, 1, 0.5), c(2.5, 1.3, 0.2), c(0.01, 3, 4), c(100, 80, 0.01), c(5e-4, 1e-3, 30))) {
  y <- cs[1]; mu <- cs[2]; phi <- cs[3]
  row(2, y, mu, phi, 2, dgamma(y, shape = 1 / phi, scale = mu * phi, log = TRUE))
}
for (cs in list(c(1.05, 2, 1.5, 0.8), c(1.05, 0.3, 1, 0.05), c(1.15, 1.2, 1, 0.6), c(1.25, 4, 3, 1.5),
                c(1.45, 0.7, 1.1, 2), c(1.6, 3, 2, 2), c(1.8, 0.2, 0.5, 5), c(1.85, 10, 7, 1.3), c(1.08, 50, 45, 0.2))) {
  p <- cs[1]; y <- cs[2]; mu <- cs[3]; phi <- cs[4]
  row(3, y, mu, phi, p, ldTweedie(y, mu, p = p, phi = phi)[1, 1])
}
close(out)
