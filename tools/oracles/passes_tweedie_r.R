# Tweedie negative log-likelihood sums of the exact-density passes, from mgcv's ldTweedie,
# over a small data set with zero responses, prior weights and frequencies.
#
# Remake:   Rscript tools/oracles/passes_tweedie_r.R   (from the repository root)
# Writes:   tests/data/passes_tweedie.txt
# Made with R 4.2.2 and mgcv 1.8-41.
#
# Rows of kind 0 are the data: 0 x s1 s2 w f y (y drawn as compound Poisson-gamma sums at
#   p = 1.5, phi = 1.2 and the means of the first case).
# Rows of kind 1 are the sums: 1 p phi b0 b1 b2 b3 nll with eta = b0 + b1 x + b2 s1 + b3 s2,
#   mu = exp(eta) and nll = -sum f ldTweedie(y, mu, p, phi / w), the dispersion of a row
#   being phi over its weight.
suppressMessages(library(mgcv))
n <- 30
i <- seq_len(n)
x <- round(-1 + 2 * (i - 1) / (n - 1), 6)
s1 <- round(sin(1.3 * i), 6)
s2 <- round(0.5 * cos(1.7 * i), 6)
w <- c(1, 2, 0.5, 1.5)[(i - 1) %% 4 + 1]
f <- c(1, 3, 2)[(i - 1) %% 3 + 1]
b <- c(0.3, 0.6, 0.2, -0.3)
mu0 <- exp(b[1] + b[2] * x + b[3] * s1 + b[4] * s2)
set.seed(33)
p0 <- 1.5; phi0 <- 1.2
lambda <- mu0^(2 - p0) / (phi0 * (2 - p0))
N <- rpois(n, lambda)
y <- round(sapply(seq_len(n), function(k)
  if (N[k] == 0) 0 else sum(rgamma(N[k], shape = (2 - p0) / (p0 - 1),
                                   scale = phi0 * (p0 - 1) * mu0[k]^(p0 - 1)))), 6)
out <- sprintf("0 %.17g %.17g %.17g %.17g %.17g %.17g", x, s1, s2, w, f, y)
for (p in c(1.2, 1.5, 1.8)) for (phi in c(0.7, 1.6)) {
  bb <- b + c(0.05, -0.1, 0.05, 0.1) * (p - 1.5)
  mu <- exp(bb[1] + bb[2] * x + bb[3] * s1 + bb[4] * s2)
  ld <- ldTweedie(y, mu, p = p, phi = phi / w)[, 1]
  out <- c(out, sprintf("1 %.17g %.17g %.17g %.17g %.17g %.17g %.17g", p, phi, bb[1], bb[2],
                        bb[3], bb[4], -sum(f * ld)))
}
hdr <- c("# 0 x s1 s2 w f y", "# 1 p phi b0 b1 b2 b3 nll",
         sprintf("# made by tools/oracles/passes_tweedie_r.R (%s, mgcv %s)", R.version.string,
                 packageVersion("mgcv")))
writeLines(c(hdr, out), "tests/data/passes_tweedie.txt")
