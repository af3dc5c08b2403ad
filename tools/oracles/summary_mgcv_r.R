# Smoothing summaries, degrees of freedom and Wald tests of smooth terms from mgcv fits, as
# fixtures for the summary, the fit statistics and the tests of the smooth components.
#
# Remake:   Rscript tools/oracles/summary_mgcv_r.R   (from the repository root)
# Writes:   tests/data/summary_mgcv.txt
# Made with R 4.2.2 and mgcv 1.8-41.
#
# Each line is "<case> <key> values...". Packed matrices are lower triangles by rows (element
# (i, j), j <= i, at i(i+1)/2 + j). Cases:
#   gauss  normal identity, s(x0) + s(x1) + s(x2), estimated scale: W = X'X, V = Vp/scale.
#   pois   Poisson log, s(x0) + s(x1): W = X'WX at the fit (working weights), V = Vp.
#   nb     negative binomial log with k (var = mu + k mu^2) estimated jointly, s(x0) with a
#          given smoothing parameter: V = inverse Hessian of -2 log L + lambda b'Sb over
#          (b, k), and the oracle covariance = inverse Hessian of -log L + lambda/2 b'Sb.
#   null   200 normal data sets (gamSim 1, whose f3 is 0) fitted with s(x0) + ... + s(x3):
#          per set the scale, the residual df, the edf1 share of s(x3), its coefficients
#          and its W and V blocks (k = 6, q = 5).
# Keys: n K q (per term) sp coef W V S<j> (packed penalty) edf (per term) edf1 (per term)
#   resdf (n - sum(edf1)) phi, and per term and method m (0 rounded up, 1 Wood 2012, 2 Wood
#   with rho = 0): T<m> (b' V^{r-} b with V as given), df<m>, p<m> (pchisq(T/phi, df) or
#   pf(T/(phi df), df, resdf)), pF<m> (pf(T/df, df, resdf): the F form with phi = 1).
suppressMessages(library(mgcv))
out <- "tests/data/summary_mgcv.txt"
lines <- c(
  "# made by tools/oracles/summary_mgcv_r.R",
  sprintf("# %s, mgcv %s", R.version.string, as.character(packageVersion("mgcv"))))
fmt <- function(x) paste(sprintf("%.17g", x), collapse = " ")
put <- function(case, key, x) lines <<- c(lines, paste(case, key, fmt(x)))
packed <- function(A) unlist(lapply(seq_len(nrow(A)), function(i) A[i, 1:i]))

# Wald statistic with V as given: mgcv's testStat d (type 0 and 1), and the same with the
# mixing weight b12 = 0 for method 2.
testStat2 <- function(p, X, V, rank) {
  R <- qr.R(qr(X, tol = 0)); piv <- qr(X, tol = 0)$pivot
  V <- R %*% V[piv, piv, drop = FALSE] %*% t(R); V <- (V + t(V)) / 2
  ed <- eigen(V, symmetric = TRUE)
  k <- max(0, floor(rank)); nu <- abs(rank - k)
  k1 <- if (nu > 0) k + 1 else k
  vec <- ed$vectors[, 1:k1, drop = FALSE]
  if (k > 0) vec[, 1:k] <- t(t(vec[, 1:k, drop = FALSE]) / sqrt(ed$values[1:k]))
  if (nu > 0) vec[, k1] <- vec[, k1] * sqrt(nu / ed$values[k1])
  sum((t(vec) %*% (R %*% p))^2)
}
stat <- function(p, X, V, rank, method) {
  if (method == 2) return(list(d = testStat2(p, X, V, rank), df = rank))
  r <- mgcv:::testStat(p, X, V, rank, type = if (method == 0) 1 else 0)
  list(d = r$stat, df = if (method == 0) r$rank else rank)
}
pval <- function(d, phi, df, resdf, f)
  if (f) pf(d / (phi * df), df, resdf, lower.tail = FALSE) else
    pchisq(d / phi, df, lower.tail = FALSE)

smoothCase <- function(case, b, X, W, V, phi, f) {
  n <- nrow(X); K <- ncol(X)
  m <- length(b$smooth)
  q <- sapply(b$smooth, function(s) s$last.para - s$first.para + 1)
  put(case, "n", n); put(case, "K", K); put(case, "q", q); put(case, "sp", b$sp)
  put(case, "coef", coef(b)); put(case, "W", packed(W)); put(case, "V", packed(V))
  put(case, "phi", phi)
  edf <- edf1 <- pen <- numeric(m)
  for (j in 1:m) {
    s <- b$smooth[[j]]; ii <- s$first.para:s$last.para
    put(case, paste0("S", j), packed(s$S[[1]]))
    edf[j] <- sum(b$edf[ii]); edf1[j] <- sum(b$edf1[ii])
    pen[j] <- b$sp[j] * drop(t(coef(b)[ii]) %*% s$S[[1]] %*% coef(b)[ii])
  }
  put(case, "edf", edf); put(case, "edf1", edf1); put(case, "pen", pen)
  put(case, "edftotal", sum(b$edf)); resdf <- n - sum(b$edf1); put(case, "resdf", resdf)
  # The term's block of the test cross products: W itself here.
  Rw <- chol(W)
  for (meth in 0:2) {
    Tm <- dfm <- pm <- pF <- numeric(m)
    for (j in 1:m) {
      s <- b$smooth[[j]]; ii <- s$first.para:s$last.para
      Xt <- chol(W[ii, ii])
      r <- stat(coef(b)[ii], Xt, V[ii, ii], min(length(ii), edf1[j]), meth)
      Tm[j] <- r$d; dfm[j] <- r$df; pm[j] <- pval(r$d, phi, r$df, resdf, f)
      pF[j] <- pval(r$d, 1, r$df, resdf, TRUE)
    }
    put(case, paste0("T", meth), Tm); put(case, paste0("df", meth), dfm)
    put(case, paste0("p", meth), pm); put(case, paste0("pF", meth), pF)
  }
}

# ---- normal, estimated scale
set.seed(7)
dat <- gamSim(1, n = 120, dist = "normal", scale = 2, verbose = FALSE)
b <- gam(y ~ s(x0, k = 6) + s(x1, k = 6) + s(x2, k = 8), data = dat, method = "REML")
X <- model.matrix(b)
smoothCase("gauss", b, X, crossprod(X), b$Vp / b$sig2, b$sig2, TRUE)

# ---- Poisson
set.seed(11)
dp <- gamSim(1, n = 150, dist = "poisson", scale = 0.3, verbose = FALSE)
bp <- gam(y ~ s(x0, k = 5) + s(x2, k = 7), family = poisson, data = dp, method = "REML")
Xp <- model.matrix(bp)
smoothCase("pois", bp, Xp, crossprod(Xp * sqrt(bp$weights)), bp$Vp, 1, FALSE)

# ---- negative binomial, k estimated with the coefficients, lambda given
set.seed(5)
nn <- 100
x <- runif(nn)
mu <- exp(1 + sin(2 * pi * x))
y <- rnbinom(nn, size = 2, mu = mu)
sm <- smoothCon(s(x, k = 5), data = data.frame(x = x), absorb.cons = TRUE)[[1]]
Xn <- cbind(1, sm$X)
Sn <- matrix(0, ncol(Xn), ncol(Xn)); Sn[-1, -1] <- sm$S[[1]]
lam <- 0.5
nll <- function(par) {
  K <- ncol(Xn); bb <- par[1:K]; k <- par[K + 1]
  -sum(dnbinom(y, size = 1 / k, mu = exp(drop(Xn %*% bb)), log = TRUE))
}
obj2 <- function(par) { K <- ncol(Xn); bb <- par[1:K]; 2 * nll(par) + lam * drop(t(bb) %*% Sn %*% bb) }
obj1 <- function(par) obj2(par) / 2
fit <- optim(c(log(mean(y)), rep(0, ncol(Xn) - 1), 0.5), obj1, method = "BFGS",
             control = list(reltol = 1e-15, maxit = 10000))
fit <- optim(fit$par, obj1, method = "Nelder-Mead", control = list(reltol = 1e-15, maxit = 20000))
fit <- optim(fit$par, obj1, method = "BFGS", control = list(reltol = 1e-16, maxit = 10000))
par <- fit$par
H2 <- optimHess(par, obj2)
H1 <- optimHess(par, obj1)
put("nb", "n", nn); put("nb", "K", ncol(Xn)); put("nb", "q", ncol(sm$X)); put("nb", "sp", lam)
put("nb", "coef", par); put("nb", "V", packed(solve(H2)))
put("nb", "W", packed(H2[1:ncol(Xn), 1:ncol(Xn)] - 2 * lam * Sn))
put("nb", "S1", packed(sm$S[[1]]))
put("nb", "cov", packed(solve(H1)))

# ---- null term: share of small p-values over 200 data sets
for (r in 1:200) {
  set.seed(1000 + r)
  d0 <- gamSim(1, n = 200, dist = "normal", scale = 2, verbose = FALSE)
  stopifnot(all(d0$f3 == 0))  # x3 has no effect on y
  b0 <- gam(y ~ s(x0, k = 6) + s(x1, k = 6) + s(x2, k = 6) + s(x3, k = 6), data = d0,
            method = "REML")
  X0 <- model.matrix(b0); s <- b0$smooth[[4]]; ii <- s$first.para:s$last.para
  W0 <- crossprod(X0); V0 <- b0$Vp / b0$sig2
  put("null", "row", c(b0$sig2, nrow(X0) - sum(b0$edf1), sum(b0$edf1[ii]), coef(b0)[ii],
                       packed(W0[ii, ii]), packed(V0[ii, ii])))
}

writeLines(lines, out)
