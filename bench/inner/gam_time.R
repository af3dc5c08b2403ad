# Wall time of mgcv's gam at given smoothing parameters on the design of bench_inner.cpp:
# Poisson, n = 1e5, intercept, x and four penalized terms of about (K - 2)/4 columns each (penalty
# D'D + 0.01 I of second differences; the first (K - 2) mod 4 terms have one column more), sp = 0.5, 1, 1.5, 2; K = 40 and 200.
# Run: Rscript bench/inner/gam_time.R     (R 4.2.2, mgcv 1.8-41)
suppressMessages(library(mgcv))
n <- 1e5
i <- 1:n
x <- -1 + 2 * (i - 1) / (n - 1)
for (K in c(40, 200)) {
  S <- K - 2
  qs <- S %/% 4 + (0:3 < S %% 4)
  first <- c(0, cumsum(qs))
  pos <- unlist(lapply(qs, function(q) 0:(q - 1)))
  X <- sapply(1:S, function(j) sin(0.37 * i + 1.3 * j) + 0.5 * cos(0.0007 * i * j))
  eta <- 0.3 + 0.5 * x + X %*% (0.2 / (1 + pos))
  u <- (i * 0.6180339887498949) %% 1
  y <- floor(exp(as.vector(eta)) + u)
  pen <- function(q) crossprod(diff(diag(q), differences = 2)) + 0.01 * diag(q)
  Z <- lapply(1:4, function(t) X[, (first[t] + 1):first[t + 1]])
  names(Z) <- paste0("Z", 1:4)
  list2env(Z, environment())
  pp <- lapply(1:4, function(t) list(pen(qs[t]), sp = 0.5 * t))
  names(pp) <- names(Z)
  tm <- system.time(g <- gam(y ~ x + Z1 + Z2 + Z3 + Z4, family = poisson(), paraPen = pp))["elapsed"]
  cat(sprintf("K = %d: gam %.3f s per fit, %d iterations, deviance %.6f\n", K, tm, g$iter, deviance(g)))
}
