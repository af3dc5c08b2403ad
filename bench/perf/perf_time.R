# Wall time of mgcv on the rows and design of bench_perf.cpp (the same closed forms):
# gam(y ~ X - 1, paraPen = four diag(j^4) blocks, method = "GCV.Cp"), by the performance
# iteration and by the outer Newton iteration. Run: Rscript bench/perf/perf_time.R
suppressMessages(library(mgcv))
a <- c(0.6180339887498949, 0.7548776662466927, 0.5698402909980532, 0.8191725133961645)
for (n in c(1e4, 1e5)) {
  i <- 0:(n - 1)
  x <- sapply(1:4, function(j) (0.5 + i * a[j]) %% 1)
  f <- 2 * sin(pi * x[, 1]) + exp(2 * x[, 2]) + 0.2 * x[, 3]^11 * (10 * (1 - x[, 3]))^6 +
       10 * (10 * x[, 3])^3 * (1 - x[, 3])^10
  u <- (i * 0.7071067811865476 + 0.1) %% 1
  y <- f + 2 * sqrt(3) * (2 * u - 1)
  B <- do.call(cbind, lapply(1:4, function(t) sapply(1:9, function(k) {
    v <- cos(k * pi * x[, t]); v - mean(v) })))
  X <- cbind(1, B)
  K <- ncol(X)
  S <- lapply(1:4, function(t) { F <- matrix(0, K, K); c <- 1 + (t - 1) * 9 + 1:9
    F[cbind(c, c)] <- (1:9)^4; F })
  reps <- if (n <= 1e4) 10 else 3
  # BM_PerformanceFit against "perf", BM_OuterFit against the outer Newton iteration.
  for (opt in list("perf", c("outer", "newton"))) {
    t <- system.time(for (r in 1:reps)
      g <- gam(y ~ X - 1, paraPen = list(X = S), method = "GCV.Cp", optimizer = opt))
    cat(sprintf("%s, n = %d: %.1f ms per fit (elapsed), deviance %.10g, sp %s\n", opt[1], n,
                1000 * t[["elapsed"]] / reps, deviance(g), paste(signif(g$sp, 6), collapse = " ")))
  }
}
