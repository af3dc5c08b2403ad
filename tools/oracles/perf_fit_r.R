# Performance-iteration fits of mgcv (gam(..., method = "GCV.Cp", optimizer = "perf")) on a
# given design with two penalized blocks passed through paraPen, for five families (the
# negative binomial with k fixed). Writes tests/data/perf_fit_r.txt. Remake: Rscript tools/oracles/perf_fit_r.R (repository root).
suppressMessages({library(mgcv); library(MASS)})
set.seed(39)
n <- 200
z <- runif(n, -1, 1); x1 <- runif(n); x2 <- runif(n)
feat <- function(x, f) sapply(1:5, function(k) { v <- f(k * pi * x); v - mean(v) })
B1 <- feat(x1, cos); B2 <- feat(x2, sin)
X <- cbind(1, z, B1, B2)
K <- ncol(X)
pen <- (1:5)^4
place <- function(first) { F <- matrix(0, K, K); i <- first:(first + 4); F[cbind(i, i)] <- pen; F }
F1 <- place(3); F2 <- place(8)
eta0 <- 0.4 + 0.3 * z + 0.5 * sin(2 * pi * x1) + (x2 - 0.5)^2
trials <- rep(1, n)
fams <- list(
  list(dist = 1, link = 1, fam = gaussian(), y = eta0 + rnorm(n, sd = 0.3)),
  list(dist = 4, link = 4, fam = poisson(), y = rpois(n, exp(eta0))),
  list(dist = 3, link = 2, fam = binomial(), trials = 5,
       y = rbinom(n, 5, plogis(eta0 - 0.4))),
  list(dist = 5, link = 4, fam = Gamma(link = "log"), y = rgamma(n, shape = 5, rate = 5 / exp(eta0))),
  # k = 1/theta fixed: a known scale, so UBRE with the dispersion 1.
  list(dist = 7, link = 4, fam = negbin(3), crit = 2, fixed = 1 / 3,
       y = rnbinom(n, mu = exp(eta0), size = 3)))
con <- file("tests/data/perf_fit_r.txt", "w")
cat(sprintf("# made by tools/oracles/perf_fit_r.R, %s, mgcv %s\n", R.version.string,
            packageVersion("mgcv")), file = con)
cat("# per family: dist link n [criterion fixed-k]; then n rows: y trials fitted x_1..x_12; then deviance edf1 edf2 sp1 sp2\n",
    file = con)
cat("# penalties: diag(1, 16, 81, 256, 625) on columns 3..7 and 8..12\n", file = con)
for (f in fams) {
  m <- if (is.null(f$trials)) 1 else f$trials
  pp <- list(X = list(F1, F2))
  g <- if (f$dist == 3) {
    gam(cbind(f$y, m - f$y) ~ X - 1, paraPen = pp, family = f$fam, method = "GCV.Cp",
        optimizer = "perf", control = gam.control(epsilon = 1e-12, maxit = 400))
  } else {
    gam(f$y ~ X - 1, paraPen = pp, family = f$fam, method = "GCV.Cp", optimizer = "perf",
        control = gam.control(epsilon = 1e-12, maxit = 400))
  }
  stopifnot(g$converged)
  cat(f$dist, f$link, n, if (!is.null(f$fixed)) sprintf("%d %.17g", f$crit, f$fixed), "\n", file = con)
  for (i in 1:n) cat(sprintf("%.17g", c(f$y[i], m, fitted(g)[i], X[i, ])), "\n", file = con)
  cat(sprintf("%.17g", c(deviance(g), sum(g$edf[3:7]), sum(g$edf[8:12]), g$sp)), "\n",
      file = con)
}
close(con)
# Fixed smoothing parameters (1, 2) for the Poisson rows: the route's single inner fit.
f <- fams[[2]]
g <- gam(f$y ~ X - 1, paraPen = list(X = list(F1, F2, sp = c(1, 2))), family = poisson(),
         control = gam.control(epsilon = 1e-12, maxit = 400))
con <- file("tests/data/perf_fixed_r.txt", "w")
cat(sprintf("# made by tools/oracles/perf_fit_r.R, %s, mgcv %s\n", R.version.string,
            packageVersion("mgcv")), file = con)
cat("# Poisson rows of perf_fit_r.txt with sp = (1, 2) fixed: fitted values, then deviance\n",
    file = con)
for (v in fitted(g)) cat(sprintf("%.17g", v), "\n", file = con)
cat(sprintf("%.17g", deviance(g)), "\n", file = con)
close(con)
