# Reference values of the incomplete beta and gamma ratios, F and chi-square
# probabilities, the chi-square quantile, the non-central chi-square (ncp < 80) and
# psigamma for the special-function tests, computed with R's pbeta, pf, pgamma, qchisq,
# pchisq and psigamma.
#
# Remake:  /usr/bin/Rscript tools/oracles/specfun_r_ratios.R   (from the checkout root)
# Writes:  tests/data/specfun_pbeta.txt, specfun_pf.txt, specfun_pgamma.txt,
#          specfun_qchisq.txt, specfun_pchisq_nc.txt, specfun_psigamma.txt
# Made with R 4.2.2 (base stats only); values written with sprintf("%.17g").
set.seed(20261216)
out <- file.path("tests", "data")
w <- function(name, header, m) {
  con <- file(file.path(out, name), "w")
  writeLines(paste0("# ", header), con)
  writeLines(paste0("# made by tools/oracles/specfun_r_ratios.R (", R.version.string, ")"), con)
  writeLines(apply(m, 1, function(r) paste(sprintf("%.17g", r), collapse = " ")), con)
  close(con)
}
lu <- function(n, lo, hi) 10^runif(n, log10(lo), log10(hi))

# pbeta: x a b I_x(a,b)
n <- 3000
a <- lu(n, 0.05, 2e4); b <- lu(n, 0.05, 2e4)
mu <- a / (a + b); sd <- sqrt(a * b / ((a + b)^2 * (a + b + 1)))
x <- ifelse(runif(n) < 0.5, runif(n), pmin(pmax(mu + sd * rnorm(n, 0, 2), 1e-12), 1 - 1e-12))
w("specfun_pbeta.txt", "x a b pbeta(x,a,b) pbeta(x,a,b,lower=FALSE)",
  cbind(x, a, b, pbeta(x, a, b), pbeta(x, a, b, lower.tail = FALSE)))

# pf: f df1 df2 upper tail
n <- 2000
df1 <- ifelse(runif(n) < 0.5, sample(1:50, n, TRUE), runif(n, 1, 50))
df2 <- lu(n, 5, 1e7); f <- lu(n, 0.1, 100)
w("specfun_pf.txt", "f df1 df2 pf(f,df1,df2,lower=FALSE)", cbind(f, df1, df2, pf(f, df1, df2, lower.tail = FALSE)))

# pgamma: x a lower upper
n <- 3000
a <- c(lu(n - 600, 0.1, 1e4), lu(600, 1e-3, 0.1))
x <- ifelse(runif(n) < 0.5, a * exp(rnorm(n, 0, 3 / sqrt(a + 1))), lu(n, 1e-3, 1e5))
w("specfun_pgamma.txt", "x a pgamma(x,a) pgamma(x,a,lower=FALSE)",
  cbind(x, a, pgamma(x, a), pgamma(x, a, lower.tail = FALSE)))

# qchisq: p df x
n <- 2000
p <- c(runif(n / 2, 1e-6, 0.999999), lu(n / 4, 1e-12, 0.2), 1 - lu(n / 4, 1e-9, 0.2))
df <- lu(n, 0.05, 1e6)
w("specfun_qchisq.txt", "p df qchisq(p,df)", cbind(p, df, qchisq(p, df)))

# non-central chi-square, ncp < 80: x df ncp lower upper
n <- 800
df <- lu(n, 0.1, 200); ncp <- runif(n, 0, 80)
m <- df + ncp; s <- sqrt(2 * (df + 2 * ncp))
x <- pmax(m + s * rnorm(n, 0, 1.5), 1e-3)
w("specfun_pchisq_nc.txt", "x df ncp pchisq(x,df,ncp) pchisq(x,df,ncp,lower=FALSE)",
  cbind(x, df, ncp, pchisq(x, df, ncp), pchisq(x, df, ncp, lower.tail = FALSE)))

# psigamma: x n value
n <- 2000
x <- lu(n, 1e-3, 1e8); deriv <- sample(0:10, n, TRUE)
w("specfun_psigamma.txt", "x n psigamma(x,n)", cbind(x, deriv, psigamma(x, deriv)))
