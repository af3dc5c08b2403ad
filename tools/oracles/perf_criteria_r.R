# Criteria of a weighted Gaussian working model at fixed smoothing parameters, from mgcv's
# gam() on the same design and penalties (paraPen, sp fixed): GCV and UBRE scores, the
# deviance and the total edf. Writes tests/data/perf_criteria_r.txt.
# Remake: Rscript tools/oracles/perf_criteria_r.R  (run from the repository root)
suppressMessages(library(mgcv))
set.seed(20261215)
n <- 60; K <- 10
X <- cbind(1, matrix(rnorm(n * (K - 1)), n))
beta <- c(0.5, 1, -0.4, 0.3, 0.8, -0.6, 0.2, 0.7, -0.3, 0.1)
y <- drop(X %*% beta) + rnorm(n, sd = 0.7)
w <- runif(n, 0.5, 2)
# Penalty blocks (packed columns of the engine): term 1 penalizes columns 4..6 (1-based;
# column 3 is its unpenalized one), term 2 columns 7..8, term 3 (fixed) columns 9..10.
rpsd <- function(m, rank) { A <- matrix(rnorm(m * rank), m); 20 * A %*% t(A) }
S1 <- rpsd(3, 2); S2 <- rpsd(2, 2); S3 <- rpsd(2, 1)
place <- function(S, first) { F <- matrix(0, K, K); i <- first:(first + nrow(S) - 1); F[i, i] <- S; F }
F1 <- place(S1, 4); F2 <- place(S2, 7); F3 <- place(S3, 9); FR <- diag(K)
out <- "tests/data/perf_criteria_r.txt"
con <- file(out, "w")
cat(sprintf("# made by tools/oracles/perf_criteria_r.R, %s, mgcv %s\n", R.version.string,
            packageVersion("mgcv")), file = con)
cat("# line 1: n K; n rows: y w x_1..x_K; three penalties: m then m*m values by rows;\n", file = con)
cat("# cases: rho1 rho2 rho3 ridge gamma s2 gcv ubre deviance edf\n", file = con)
cat(n, K, "\n", file = con)
for (i in 1:n) cat(sprintf("%.17g", c(y[i], w[i], X[i, ])), "\n", file = con)
for (S in list(S1, S2, S3)) cat(nrow(S), sprintf("%.17g", t(S)), "\n", file = con)
cases <- rbind(c(0, 0, 0, 0, 1, 1), c(1.5, -2, 0.5, 0, 1, 1), c(-1, 2.5, 1, 0.05, 1.4, 1.3),
               c(3, 1, -1, 0.05, 1.4, 1.3), c(-3, -3, 2, 0.2, 1, 2.5), c(6, -4, 0, 0, 1.2, 0.8))
for (r in 1:nrow(cases)) {
  cs <- cases[r, ]
  sp <- c(exp(cs[1:3]), cs[4])
  pp <- list(X = list(F1, F2, F3, FR, sp = sp))
  g <- gam(y ~ X - 1, paraPen = pp, weights = w, gamma = cs[5], method = "GCV.Cp")
  u <- gam(y ~ X - 1, paraPen = pp, weights = w, gamma = cs[5], scale = cs[6],
           method = "GCV.Cp")
  # direct check of the penalized least-squares solution
  P <- t(X) %*% (w * X) + sp[1] * F1 + sp[2] * F2 + sp[3] * F3 + sp[4] * FR
  b <- solve(P, t(X) %*% (w * y))
  stopifnot(max(abs(b - coef(g))) < 1e-8 * max(abs(b)))
  cat(sprintf("%.17g", c(cs, g$gcv.ubre, u$gcv.ubre, g$deviance, sum(g$edf))), "\n", file = con)
}
close(con)
