# Reference bins for the goodness-of-fit tests of the gamma, beta and discrete variates.
# Remake: Rscript tools/oracles/rng2_variates.R > tests/data/rng2_variates.txt
# Each line: kind name parameters... nbins bounds... probabilities... threshold
#   C (continuous): nbins equiprobable bins, bounds are the nbins-1 inner quantiles.
#   D (discrete): bin j holds the values (bound[j-1], bound[j]]; the last bound is Inf.
# threshold: qchisq(1 - 1e-6, nbins - 1), the rejection level of the chi-square test.
# The test draws N = 20000 values per case; discrete bins are merged until each expects
# at least 100 values.
N <- 20000
cat(sprintf("# made by %s\n", R.version.string))
fmt <- function(x) formatC(x, digits = 17, format = "g")
cont <- function(name, pars, q) {
  nb <- 100
  b <- q((1:(nb - 1)) / nb)
  cat("C", name, length(pars), fmt(pars), nb, fmt(b), fmt(qchisq(1 - 1e-6, nb - 1)), "\n")
}
# cdf(k) for whole k from lo to hi (cdf(hi) = 1 up to rounding).
disc <- function(name, pars, cdf, lo, hi) {
  ks <- lo:hi
  F <- cdf(ks)
  p <- diff(c(0, F))
  p[length(p)] <- p[length(p)] + (1 - F[length(F)])
  ub <- c(); pr <- c(); acc <- 0
  for (i in seq_along(ks)) {
    acc <- acc + p[i]
    if (acc * N >= 100 && (1 - F[i]) * N >= 100) { ub <- c(ub, ks[i]); pr <- c(pr, acc); acc <- 0 }
  }
  pr <- c(pr, acc + 0); ub <- c(ub, Inf)
  pr[length(pr)] <- 1 - sum(pr[-length(pr)])
  nb <- length(pr)
  cat("D", name, length(pars), fmt(pars), nb, fmt(ub[-nb]), fmt(pr), fmt(qchisq(1 - 1e-6, nb - 1)), "\n")
}
for (a in c(0.3, 1, 2.5, 30)) cont("gamma", a, function(p) qgamma(p, a))
cont("erlang", 3, function(p) qgamma(p, 3))
for (df in c(1, 3, 7.5)) cont("chisq", df, function(p) qchisq(p, df))
for (df in c(0.5, 5, 40)) cont("t", df, function(p) qt(p, df))
for (nd in list(c(3, 7), c(1, 4), c(10, 2.5))) cont("f", nd, function(p) qf(p, nd[1], nd[2]))
for (ab in list(c(0.5, 0.7), c(0.2, 0.9), c(2, 3), c(40, 7), c(0.5, 3), c(3, 0.4), c(1, 2), c(2.5, 1), c(1, 1)))
  cont("beta", ab, function(p) qbeta(p, ab[1], ab[2]))
for (m in c(0.5, 7, 7.5, 8.5, 30.25, 84.9)) disc("poisson", m, function(k) ppois(k, m), 0, 400)
for (np in list(c(300, 0.5), c(20, 0.3), c(50, 0.9), c(1000, 0.002))) disc("binomial", np, function(k) pbinom(k, np[1], np[2]), 0, np[1])
for (pr in list(c(0.3, 2.5), c(0.8, 0.5), c(0.05, 4))) disc("negbinomial", pr, function(k) pnbinom(k, size = pr[2], prob = pr[1]), 0, 5000)
# The geometric variate counts trials up to the first success: R's count of failures + 1.
for (p in c(0.5, 0.2, 0.0005)) disc("geometric", p, function(k) pgeom(k - 1, p), 1, 200000)
for (h in list(c(50, 20, 10), c(1000, 30, 400))) disc("hypergeometric", h, function(k) phyper(k, h[2], h[1] - h[2], h[3]), 0, h[3])
# The normal approximations: Poisson floor(m + 1/2 + sqrt(m) Z) clamped at 0; binomial
# trunc(np + 1/2 + sqrt(np(1-p)) Z) redrawn outside [0, n].
for (m in c(85, 300)) disc("poisson", m, function(k) pnorm((k + 0.5 - m) / sqrt(m)), 0, 2000)
for (np in list(c(301, 0.5), c(5000, 0.01))) {
  n <- np[1]; mu <- n * np[2]; sd <- sqrt((1 - np[2]) * mu)
  lo <- pnorm((-1 - 0.5 - mu) / sd); hi <- pnorm((n + 1 - 0.5 - mu) / sd)
  disc("binomial", np, function(k) (pnorm((k + 1 - 0.5 - mu) / sd) - lo) / (hi - lo), 0, n)
}
