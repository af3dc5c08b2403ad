# Smoothing parameters chosen by mgcv's outer Newton search on a given design with two
# penalties (through paraPen), for the outer-iteration search tests.
# Remake: Rscript tools/oracles/outer_search_r.R > tests/data/outer_search_r.txt
suppressMessages(library(mgcv))
set.seed(20261216)
n <- 300
x <- (seq_len(n) - 0.5) / n
z <- (seq_len(n) * 0.6180339887498949) %% 1
X <- cbind(1, x - 0.5, sin(2 * pi * x), cos(2 * pi * x), sin(4 * pi * x), z - 0.5,
           (z - 0.5)^2 - 1 / 12, sin(3 * pi * z), cos(3 * pi * z))
K <- ncol(X)
S1 <- diag(c(1, 4, 16))
S2 <- matrix(c(1.5, 0.3, -0.2, 0.3, 1.0, 0.1, -0.2, 0.1, 0.8), 3, 3)
F1 <- matrix(0, K, K); F1[3:5, 3:5] <- S1
F2 <- matrix(0, K, K); F2[7:9, 7:9] <- S2
eta <- 0.3 + 0.5 * X[, 2] + 0.5 * X[, 3] - 0.3 * X[, 4] + 0.1 * X[, 5] + 0.6 * X[, 6] +
  0.8 * X[, 7] + 0.4 * X[, 8]
yg <- round(eta + rnorm(n, sd = 0.4), 6)
yp <- rpois(n, exp(eta))
yq <- round(rgamma(n, shape = 3, rate = 3 * (1 + 0.3 * X[, 3] + 0.2 * X[, 8])), 8)
cat("# made by tools/oracles/outer_search_r.R\n")
cat(sprintf("# %s, mgcv %s\n", R.version.string, packageVersion("mgcv")))
cat("# rows: obs X1..X9 ygauss ypois ygamma; P1, P2 packed penalties;\n")
cat("# fit family(0 normal, 1 Poisson, 2 gamma) criterion gamma gcv.ubre log(sp1) log(sp2) edf1 edf2 edfTotal\n")
cat("# fitted family i mu (every 30th row)\n")
for (i in 1:n) cat("obs", sprintf("%.17g", c(X[i, ], yg[i], yp[i], yq[i])), "\n")
pk <- function(S) { v <- c(); for (i in 1:nrow(S)) for (j in 1:i) v <- c(v, S[i, j]); v }
cat("P1", sprintf("%.17g", pk(S1)), "\n")
cat("P2", sprintf("%.17g", pk(S2)), "\n")
run <- function(code, y, fam, crit, g) {
  m <- gam(y ~ X - 1, family = fam, paraPen = list(X = list(F1, F2)), method = crit,
           gamma = g, optimizer = c("outer", "newton"),
           control = gam.control(epsilon = 1e-12, maxit = 200, mgcv.tol = 1e-14,
                                 newton = list(conv.tol = 1e-10)))
  e <- m$edf
  cat("fit", code, if (crit == "GCV.Cp") 1 else 3, g,
      sprintf("%.17g", c(m$gcv.ubre, log(m$sp), sum(e[3:5]), sum(e[7:9]), sum(e))), "\n")
  for (i in seq(1, n, by = 30)) cat("fitted", code, i - 1, sprintf("%.17g", fitted(m)[i]), "\n")
}
run(0, yg, gaussian(), "GCV.Cp", 1)
run(1, yp, poisson(), "GCV.Cp", 1.2)
run(2, yq, Gamma(link = "inverse"), "GCV.Cp", 1)
