# Reference values of the normal distribution, log-gamma, digamma and trigamma for the
# special-function tests, computed with R's pnorm, qnorm, lgamma, digamma, trigamma.
#
# Remake:  /usr/bin/Rscript tools/oracles/specfun_r_basic.R   (from the checkout root)
# Writes:  tests/data/specfun_pnorm.txt, specfun_qnorm.txt, specfun_lgamma_r.txt,
#          specfun_psi_r.txt
# Made with R 4.2.2 (base stats only).  Values are written with sprintf("%.17g"),
# which round-trips doubles exactly.
set.seed(20261215)
out <- file.path("tests", "data")
w <- function(name, header, m) {
  con <- file(file.path(out, name), "w")
  writeLines(paste0("# ", header), con)
  writeLines(paste0("# made by tools/oracles/specfun_r_basic.R (", R.version.string, ")"), con)
  writeLines(apply(m, 1, function(r) paste(sprintf("%.17g", r), collapse = " ")), con)
  close(con)
}

# pnorm: x, lower, upper, log lower, log upper
x <- c(seq(-40, 40, length.out = 801), runif(1500, -40, 40), runif(300, -8, 8),
       -10^runif(200, 0, 4), 10^runif(200, 0, 4), 0, 0.46875 * sqrt(2), 4 * sqrt(2), 5, -5,
       -38.5, 38.5, -1e4, 1e4)
w("specfun_pnorm.txt", "x Phi(x) 1-Phi(x) log Phi(x) log(1-Phi(x))",
  cbind(x, pnorm(x), pnorm(x, lower.tail = FALSE), pnorm(x, log.p = TRUE),
        pnorm(x, lower.tail = FALSE, log.p = TRUE)))

# qnorm: p, quantile (central, tails, Newton range)
p <- c(runif(1000, 0.01, 0.99), 10^runif(500, -16, -2), 1 - 10^runif(300, -15, -2),
       10^runif(400, -300, -16), 10^-(16:300), 0.01, 0.0100001, 0.5, 39 / 40, 1e-16, 9.9e-17)
w("specfun_qnorm.txt", "p qnorm(p)", cbind(p, qnorm(p)))

# lgamma beside the mpmath file
x <- c(runif(1000, 0.5, 1), runif(1000, 1e-6, 20), 10^runif(1000, -300, 300))
w("specfun_lgamma_r.txt", "x lgamma(x)", cbind(x, lgamma(x)))

# digamma, trigamma
x <- c(10^runif(1000, -11, 15), runif(1000, 0.01, 30))
xn <- runif(1000, -50, 0)
xn <- xn[abs(xn - round(xn)) > 1e-3]
x <- c(x, xn)
w("specfun_psi_r.txt", "x digamma(x) trigamma(x)", cbind(x, digamma(x), trigamma(x)))
