# Smoothing criteria at fixed smoothing parameters from mgcv on a given design with two
# penalties (through paraPen), for the outer-iteration criterion tests.
# mgcv's GACV divides by n - gamma t; ours by n - t, so only the row with gamma 1 is
# compared at full precision.
# Remake: Rscript tools/oracles/outer_criteria_r.R > tests/data/outer_criteria_r.txt
suppressMessages(library(mgcv))
set.seed(20261215)
n <- 200
x <- (seq_len(n) - 0.5) / n
z <- (seq_len(n) * 0.6180339887498949) %% 1
X <- cbind(1, x - 0.5, sin(2 * pi * x), cos(2 * pi * x), z - 0.5, (z - 0.5)^2 - 1 / 12,
           sin(3 * pi * z))
K <- ncol(X)
S1 <- matrix(c(2.0, 0.4, 0.4, 1.0), 2, 2)
S2 <- matrix(c(1.5, 0.3, -0.2, 0.3, 1.0, 0.1, -0.2, 0.1, 0.8), 3, 3)
F1 <- matrix(0, K, K); F1[3:4, 3:4] <- S1
F2 <- matrix(0, K, K); F2[5:7, 5:7] <- S2
eta <- 0.4 + 0.5 * X[, 2] + 0.6 * X[, 3] - 0.3 * X[, 4] + 0.8 * X[, 6] + 0.5 * X[, 7]
yg <- round(eta + rnorm(n, sd = 0.3), 6)
yp <- rpois(n, exp(eta))
shape <- 4
yq <- round(rgamma(n, shape = shape, rate = shape * (1 + 0.3 * X[, 3] + 0.2 * X[, 7])), 8)
sp <- c(0.7, 3.0)
gam1 <- 1.2
cat("# made by tools/oracles/outer_criteria_r.R\n")
cat(sprintf("# %s, mgcv %s\n", R.version.string, packageVersion("mgcv")))
cat("# rows: obs X1..X7 ygauss ypois ygamma; pen term rows; sp; crit code family(0 normal, 1 Poisson, 2 gamma) gamma value edf deviance\n")
for (i in 1:n) cat("obs", sprintf("%.17g", c(X[i, ], yg[i], yp[i], yq[i])), "\n")
pk <- function(S) { v <- c(); for (i in 1:nrow(S)) for (j in 1:i) v <- c(v, S[i, j]); v }
cat("P1", sprintf("%.17g", pk(S1)), "\n")
cat("P2", sprintf("%.17g", pk(S2)), "\n")
cat("sp", sprintf("%.17g", c(sp, gam1)), "\n")
fit <- function(y, fam, method, g = gam1) {
  gam(y ~ X - 1, family = fam, paraPen = list(X = list(F1, F2, sp = sp)), method = method,
      gamma = g, control = gam.control(epsilon = 1e-12, maxit = 200))
}
out <- function(code, fam, m, g = gam1) cat("crit", code, fam, sprintf("%.17g", c(g, m$gcv.ubre, sum(m$edf), m$deviance)), "\n")
out(1, 0, fit(yg, gaussian(), "GCV.Cp"))
out(2, 1, fit(yp, poisson(), "GCV.Cp"))
out(3, 2, fit(yq, Gamma(link = "inverse"), "GACV.Cp", 1), 1)
out(3, 2, fit(yq, Gamma(link = "inverse"), "GACV.Cp"))
out(1, 2, fit(yq, Gamma(link = "inverse"), "GCV.Cp"))
