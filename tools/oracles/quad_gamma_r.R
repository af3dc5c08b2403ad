# Reference values of the gamma distribution of unit scale for the gamma driver tests:
# log tail probabilities and log density (pgamma / dgamma with log = TRUE) and quantiles
# of both tails (qgamma).
#
# Remake:  /usr/bin/Rscript tools/oracles/quad_gamma_r.R   (from the checkout root)
# Writes:  tests/data/quad_gamma_logp.txt   x a log P(X<=x) log P(X>x) log f(x)
#          tests/data/quad_gamma_q.txt      tail p a x   (tail 0: P(X<=x) = p, 1: P(X>x) = p)
# Made with R 4.2.2 (base stats only); values written with sprintf("%.17g").
set.seed(20261215)
out <- file.path("tests", "data")
w <- function(name, header, m) {
  con <- file(file.path(out, name), "w")
  writeLines(paste0("# ", header), con)
  writeLines(paste0("# made by tools/oracles/quad_gamma_r.R (", R.version.string, ")"), con)
  writeLines(apply(m, 1, function(r) paste(sprintf("%.17g", r), collapse = " ")), con)
  close(con)
}
lu <- function(n, lo, hi) 10^runif(n, log10(lo), log10(hi))

# shapes log-uniform over [1e-9, 1e12], points a * [1e-3, 1e3], half of them near the
# centre of the law (a +- a few standard deviations) where both tails matter
n <- 1200
a <- lu(n, 1e-9, 1e12)
far <- runif(n) < 0.6
x <- ifelse(far, a * lu(n, 1e-3, 1e3), pmax(a + sqrt(a) * rnorm(n, 0, 3), a * 1e-3))
x <- pmin(x, a * 1e3)
# a few fixed points of interest: shape 1, x = 100 a (the asymptotic series), x = a
a <- c(a, 1, 1, 1, 0.5, 0.5, 2, 10, 1e3, 1e6, 0.3, 2e9, 2e9, 2e9, 1e10, 1e11)
x <- c(x, 0.5, 7, 1e-3, 50, 49.99, 200, 1000, 1e5, 1e8, 0.1, 2e9 + 10 * sqrt(2e9), 4e9, 2e9 - 3e4, 1e10 + 1e5, 1e11 - 1e6)
w("quad_gamma_logp.txt", "x a pgamma(x,a,log.p=TRUE) pgamma(x,a,lower=FALSE,log.p=TRUE) dgamma(x,a,log=TRUE)",
  cbind(x, a, pgamma(x, a, log.p = TRUE), pgamma(x, a, lower.tail = FALSE, log.p = TRUE), dgamma(x, a, log = TRUE)))

# quantiles: shapes in [1e-2, 1e8], probabilities from 1e-300 to 0.99
m <- 500
aq <- lu(m, 1e-2, 1e8)
pq <- c(lu(m / 2, 1e-300, 1e-3), runif(m / 2, 1e-3, 0.99))
tail <- rep(c(0, 1), length.out = m)
xq <- ifelse(tail == 0, qgamma(pq, aq), qgamma(pq, aq, lower.tail = FALSE))
w("quad_gamma_q.txt", "tail p a qgamma (tail 0 lower, 1 upper)", cbind(tail, pq, aq, xq))
