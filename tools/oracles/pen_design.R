# The design of the paraPen fits of the outer-route oracles: an intercept, a linear column and
# two blocks of five centred Fourier features of uniform covariates, the blocks penalized by
# diag(1, 16, 81, 256, 625) (F1 on columns 3..7, F2 on columns 8..12). Draws z, x1, x2 from
# the caller's random stream, in that order.
penDesign <- function(n) {
  z <- runif(n, -1, 1); x1 <- runif(n); x2 <- runif(n)
  feat <- function(x, f) sapply(1:5, function(k) { v <- f(k * pi * x); v - mean(v) })
  X <- cbind(1, z, feat(x1, cos), feat(x2, sin))
  K <- ncol(X)
  place <- function(first) { F <- matrix(0, K, K); i <- first:(first + 4); F[cbind(i, i)] <- (1:5)^4; F }
  list(z = z, x1 = x1, x2 = x2, X = X, F1 = place(3), F2 = place(8))
}
