# Thin-plate regression spline bases from mgcv's smoothCon over given knots, for the checks
# of our basis and penalty: column span, generalized penalty eigenvalues and fitted values
# of a penalized least-squares fit at a fixed smoothing parameter.
#
# Remake: Rscript tools/oracles/splines_mgcv_r.R > tests/data/splines_mgcv.txt
#
# Lines (tokens):
#   C id d m k rows knots lambda     a case
#   X id row x_1 .. x_d y            a data row
#   K id x_1 .. x_d                  a knot, in the order given to smoothCon
#   P id row X_1 .. X_k              mgcv's design row (absorb.cons = FALSE: constant included)
#   F id row fitted                  fitted value of (X'X + lambda S) b = X'y
#   E id j value                     eigenvalues of (X'X)^-1 S, decreasing
suppressMessages(library(mgcv))
set.seed(20261215)
cat(sprintf("# made by tools/oracles/splines_mgcv_r.R (%s, mgcv %s)\n", R.version.string,
            as.character(packageVersion("mgcv"))))
g <- function(v) formatC(v, digits = 17, format = "g")
cases <- list(c(1, 2, 10, 80, 30), c(2, 2, 15, 100, 40), c(1, 3, 10, 80, 30),
              c(2, 3, 20, 100, 40))
lambda <- 1e-3
for (id in seq_along(cases)) {
  cs <- cases[[id]]
  d <- cs[1]; m <- cs[2]; k <- cs[3]; n <- cs[4]; nk <- cs[5]
  x1 <- runif(n, -1, 2)
  df <- data.frame(x1 = x1)
  y <- sin(3 * x1)
  if (d == 2) {
    x2 <- runif(n, 10, 14)
    df$x2 <- x2
    y <- y + cos(x2)
  }
  y <- y + rnorm(n, sd = 0.1)
  idx <- sample(n, nk)
  kdf <- df[idx, , drop = FALSE]
  spec <- if (d == 1) s(x1, bs = "tp", k = k, m = m) else s(x1, x2, bs = "tp", k = k, m = m)
  sm <- smoothCon(spec, data = df, knots = kdf, absorb.cons = FALSE, scale.penalty = FALSE)[[1]]
  X <- sm$X
  S <- sm$S[[1]]
  b <- solve(crossprod(X) + lambda * S, crossprod(X, y))
  fit <- X %*% b
  ev <- sort(Re(eigen(solve(crossprod(X), S))$values), decreasing = TRUE)
  cat("C", id, d, m, k, n, nk, g(lambda), "\n")
  for (r in 1:n) cat("X", id, r - 1, g(unlist(df[r, ])), g(y[r]), "\n")
  for (r in 1:nk) cat("K", id, g(unlist(kdf[r, ])), "\n")
  for (r in 1:n) cat("P", id, r - 1, g(X[r, ]), "\n")
  for (r in 1:n) cat("F", id, r - 1, g(fit[r]), "\n")
  for (j in seq_along(ev)) cat("E", id, j - 1, g(ev[j]), "\n")
}
