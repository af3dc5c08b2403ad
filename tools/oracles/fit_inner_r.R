# Penalized fits at given smoothing parameters, the reference of the engine's inner fit.
#
# Remake:   Rscript tools/oracles/fit_inner_r.R   (from the repository root)
# Writes:   tests/data/fit_inner_r.txt
# Made with R 4.2.2 and mgcv 1.8-41: gam(y ~ x + A + B, paraPen = list(A = list(SA),
# B = list(SB)) with each sp given) on the design below, which minimizes D(b) + sum sp_j b_j' S_j b_j
# (D the deviance), with tightened convergence.
#
# Lines (blank separated):
#   row <y_poisson> <y_binary> <y_gamma> <y_normal> <x> <a1> <a2> <a3> <b1> <b2>
#   pen A <3x3 packed lower by rows> | pen B <2x2 packed>
#   fit <case> <dist> <link> <spA> <spB> <deviance>
#   coef <case> <7 coefficients: 1, x, a1..a3, b1, b2>
#   grad <case> <7: dD/db at the fit>
#   hess <case> <28: d2D/db2 at the fit, packed lower by rows>
#   vp <case> <28: mgcv's Vp packed (for phi = 1 families: (H_D/2 + S)^-1)>
# dist and link are the engine's codes (1 normal, 2 binary, 4 Poisson, 5 gamma; link 1
# identity, 2 logit, 4 log).
suppressMessages(library(mgcv))
set.seed(3711)
n <- 200
x <- seq(-1, 1, length.out = n)
i <- seq_len(n)
A <- cbind(sin(1.3 * i), 0.5 * cos(1.7 * i), sin(0.7 * i + 0.3) * x)
B <- cbind(cos(0.9 * i + 0.1), x^2 - 1 / 3)
SA <- crossprod(matrix(c(1, 0.3, -0.2, 0.1, 1.2, 0.4, 0, -0.5, 0.8), 3))
SB <- crossprod(matrix(c(1.5, -0.4, 0.2, 0.7), 2))
eta <- 0.3 + 0.6 * x + A %*% c(0.4, -0.3, 0.5) + B %*% c(0.2, 0.6)
yp <- rpois(n, exp(eta))
yb <- rbinom(n, 1, plogis(eta))
yg <- rgamma(n, shape = 2.5, rate = 2.5 / exp(eta))
yn <- as.vector(eta + rnorm(n, sd = 0.8))
f <- function(v) formatC(v, digits = 17, format = "g")
packed <- function(M) { k <- nrow(M); unlist(lapply(1:k, function(r) M[r, 1:r])) }
out <- c(sprintf("# made by tools/oracles/fit_inner_r.R with %s, mgcv %s", R.version.string,
                 packageVersion("mgcv")))
for (r in 1:n) out <- c(out, paste("row", paste(f(c(yp[r], yb[r], yg[r], yn[r], x[r], A[r, ], B[r, ])),
                                                 collapse = " ")))
out <- c(out, paste("pen A", paste(f(packed(SA)), collapse = " ")),
         paste("pen B", paste(f(packed(SB)), collapse = " ")))
cases <- list(
  list(4, 4, poisson(link = "log"), yp, c(0.7, 2.0)),
  list(4, 4, poisson(link = "log"), yp, c(30, 0.05)),
  list(2, 2, binomial(link = "logit"), yb, c(1.5, 0.4)),
  list(5, 4, Gamma(link = "log"), yg, c(0.6, 3.0)),
  list(1, 1, gaussian(), yn, c(2.0, 0.8)))
X <- cbind(1, x, A, B)
for (k in seq_along(cases)) {
  cs <- cases[[k]]
  y <- cs[[4]]
  sp <- cs[[5]]
  g <- gam(y ~ x + A + B, family = cs[[3]], paraPen = list(A = list(SA, sp = sp[1]), B = list(SB, sp = sp[2])),
           control = gam.control(epsilon = 1e-13, maxit = 400))
  b <- coef(g)
  et <- as.vector(X %*% b)
  mu <- cs[[3]]$linkinv(et)
  # first and second derivatives of the deviance term in eta
  d1 <- switch(as.character(cs[[1]]), "4" = 2 * (mu - y), "2" = 2 * (mu - y),
               "5" = 2 * (1 - y / mu), "1" = 2 * (mu - y))
  d2 <- switch(as.character(cs[[1]]), "4" = 2 * mu, "2" = 2 * mu * (1 - mu),
               "5" = 2 * y / mu, "1" = rep(2, n))
  gr <- as.vector(t(X) %*% d1)
  H <- t(X) %*% (d2 * X)
  out <- c(out, paste("fit", k, cs[[1]], cs[[2]], f(sp[1]), f(sp[2]), f(deviance(g))),
           paste("coef", k, paste(f(b), collapse = " ")),
           paste("grad", k, paste(f(gr), collapse = " ")),
           paste("hess", k, paste(f(packed(H)), collapse = " ")),
           paste("vp", k, paste(f(packed(g$Vp)), collapse = " ")))
}
writeLines(out, "tests/data/fit_inner_r.txt")
