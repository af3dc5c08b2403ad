# Reference Tweedie log densities and their derivatives from R for the exact-form family
# callbacks (minus these values, with phi = scale * invWeight).
#
# Remake:   Rscript tools/oracles/tweedie_family_r.R   (from the repository root)
# Writes:   tests/data/tweedie_family_exact_r.txt
# Columns:  y mu scale invWeight p logf dlogf/dphi dlogf/dmu dlogf/dp
# mgcv::ldTweedie in its (rho, theta) form with all.derivs: rho = log phi, and
# p = (a + b e^theta)/(1 + e^theta) at theta = 0 with a = p - d, b = p + d, so that
# dp/dtheta = d/2 there; d/dphi = (d/drho)/phi, d/dp = (d/dtheta)/(d/2).
# Points are y = 0 (closed form) and W-series points (xi = phi y^(p-2) outside the
# small-xi regions). Values with 17 significant digits.
suppressMessages(library(mgcv))
out <- file("tests/data/tweedie_family_exact_r.txt", "w")
cat("# y mu scale invWeight p logf dlogf/dphi dlogf/dmu dlogf/dp\n", file = out)
cat(sprintf("# made by tools/oracles/tweedie_family_r.R (%s, mgcv %s)\n", R.version.string, packageVersion("mgcv")), file = out)
f17 <- function(x) formatC(x, digits = 17, format = "g")
cases <- list(c(0, 1.6, 0.7, 0.5, 1.5), c(0, 0.4, 2, 1, 1.2), c(0, 3, 1.1, 0.25, 1.8),
              c(2, 1.5, 1.6, 1, 1.05), c(0.3, 1, 2, 0.5, 1.05), c(1.2, 1, 1.5, 1, 1.3),
              c(3, 2, 4, 0.5, 1.6), c(0.7, 1.1, 2, 1, 1.45), c(2, 1.4, 2, 1, 1.85),
              c(5, 7, 6, 0.5, 1.7))
for (cs in cases) {
  y <- cs[1]; mu <- cs[2]; scale <- cs[3]; iw <- cs[4]; p <- cs[5]
  phi <- scale * iw
  d <- min(p - 1, 2 - p) / 2
  # (a second, unused element: ldTweedie fails on a zero response given alone)
  r <- ldTweedie(c(y, 1), c(mu, 1), rho = log(phi), theta = 0, a = p - d, b = p + d, all.derivs = TRUE)
  cat(f17(y), f17(mu), f17(scale), f17(iw), f17(p), f17(r[1, 1]), f17(r[1, 2] / phi), f17(r[1, 7]),
      f17(r[1, 4] / (d / 2)), "\n", file = out)
}
close(out)
