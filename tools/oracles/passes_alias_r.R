# Aliased columns of small designs from R's QR decomposition with column pivoting.
#
# Remake:   Rscript tools/oracles/passes_alias_r.R   (from the repository root)
# Writes:   tests/data/passes_alias.txt
# Made with R 4.2.2.
#
# For each case: the weighted design's rank and pivots from qr(sqrt(w) * X, tol = 1e-7); a
# column is kept when it is among the first `rank` pivots.
#   2 case n p q              the case: n rows, p columns, the first q parametric
#   3 case w x_1 .. x_p       one row of the design with its weight
#   4 case rank k_1 .. k_p    k_j 1 when column j is kept, 0 when aliased
n <- 12
i <- seq_len(n)
x <- round(sin(1.3 * i), 6)
z <- round(cos(0.7 * i) + 0.1 * i, 6)
u <- round((i %% 5) / 4 - 0.3 * x, 6)
v <- round(x * z, 6)
lev <- (i - 1) %% 3
A <- sapply(0:2, function(l) as.numeric(lev == l))
w <- c(1, 2, 0.5)[(i - 1) %% 3 + 1]
one <- rep(1, n)
cases <- list(
  # a duplicated column
  list(X = cbind(one, x, x, z), q = 4),
  # a full set of class levels plus an intercept
  list(X = cbind(one, A, x), q = 5),
  # an all-zero first column (the engine keeps it)
  list(X = cbind(0 * one, x, z), q = 3),
  # a spline term (last three columns) whose columns repeat the parametric ones
  list(X = cbind(one, x, z, x, z, x + z), q = 3),
  # a spline term of five columns, the fourth a combination of earlier ones
  list(X = cbind(one, x, z, u, v, x - 2 * z, x * u), q = 2))
out <- character(0)
for (k in seq_along(cases)) {
  X <- cases[[k]]$X
  p <- ncol(X)
  out <- c(out, sprintf("2 %d %d %d %d", k, n, p, cases[[k]]$q))
  for (r in seq_len(n))
    out <- c(out, paste(3, k, sprintf("%.17g", w[r]), paste(sprintf("%.17g", X[r, ]), collapse = " ")))
  d <- qr(sqrt(w) * X, tol = 1e-7)
  kept <- rep(0, p)
  kept[d$pivot[seq_len(d$rank)]] <- 1
  out <- c(out, paste(4, k, d$rank, paste(kept, collapse = " ")))
}
hdr <- c("# 2 case n p q | 3 case w x_1..x_p | 4 case rank kept_1..kept_p",
         sprintf("# made by tools/oracles/passes_alias_r.R (%s)", R.version.string))
writeLines(c(hdr, out), "tests/data/passes_alias.txt")
