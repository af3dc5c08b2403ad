# Profile maxima of the family parameters at fixed coefficients, the reference of the
# engine's family-parameter fit.
#
# Remake:   Rscript tools/oracles/fit_family_r.R   (from the repository root)
# Writes:   tests/data/fit_family_r.txt
# Made with R 4.2.2 and mgcv 1.8-41 (ldTweedie, rTweedie). The rows and the coefficients are
# those of tests/data/fit_inner_r.txt (normal: case 5, gamma: case 4); the Tweedie response
# is drawn here at the same linear predictor with power 1.5 and dispersion 1.2.
#
# Lines (blank separated):
#   ytw <200 Tweedie responses, row order>
#   est <case> <dist> <which> <estimate> <stderr>
# which: 0 the dispersion (normal variance, gamma shape, Tweedie phi), 1 the Tweedie power.
# Estimates maximize the log-likelihood sum at the fixed coefficients (dnorm, dgamma,
# ldTweedie); standard errors are sqrt of the diagonal of the inverse of optimHess's
# observed information at the maximum.
suppressMessages(library(mgcv))
L <- readLines("tests/data/fit_inner_r.txt")
rows <- do.call(rbind, lapply(strsplit(trimws(sub("^row", "", grep("^row", L, value = TRUE))), " +"), as.numeric))
coefOf <- function(k) suppressWarnings(as.numeric(strsplit(trimws(grep(paste0("^coef ", k, " "), L, value = TRUE)), " +")[[1]]))[-(1:2)]
X <- cbind(1, rows[, 5], rows[, 6:10])
f <- function(v) formatC(v, digits = 17, format = "g")
out <- sprintf("# made by tools/oracles/fit_family_r.R with %s, mgcv %s", R.version.string, packageVersion("mgcv"))
# normal variance at case 5's coefficients
mu <- as.vector(X %*% coefOf(5)); y <- rows[, 4]
nll <- function(s2) -sum(dnorm(y, mu, sqrt(s2), log = TRUE))
s2 <- optimize(nll, c(0.01, 10), tol = 1e-14)$minimum
se <- sqrt(1 / optimHess(s2, nll))
out <- c(out, paste("est 1 1 0", f(s2), f(se)))
# gamma shape at case 4's coefficients
mu <- exp(as.vector(X %*% coefOf(4))); y <- rows[, 3]
nll <- function(a) -sum(dgamma(y, shape = a, rate = a / mu, log = TRUE))
a <- optimize(nll, c(0.1, 50), tol = 1e-14)$minimum
se <- sqrt(1 / optimHess(a, nll))
out <- c(out, paste("est 2 5 0", f(a), f(se)))
# Tweedie: phi and p at the generating predictor's fitted Poisson coefficients (case 1)
set.seed(919)
mu <- exp(as.vector(X %*% coefOf(1)))
ytw <- rTweedie(mu, p = 1.5, phi = 1.2)
out <- c(out, paste("ytw", paste(f(ytw), collapse = " ")))
nll2 <- function(t) -sum(ldTweedie(ytw, mu, p = t[2], phi = t[1])[, 1])
o <- optim(c(1, 1.5), nll2, method = "L-BFGS-B", lower = c(0.05, 1.05), upper = c(10, 1.95),
           control = list(factr = 1, pgtol = 0, maxit = 1000))
o <- optim(o$par, nll2, method = "Nelder-Mead", control = list(reltol = 1e-15, maxit = 5000))
# Newton steps on central-difference gradients polish the maximum.
for (it in 1:5) {
  h <- 1e-6
  g <- sapply(1:2, function(j) { e <- c(0, 0); e[j] <- h; (nll2(o$par + e) - nll2(o$par - e)) / (2 * h) })
  o$par <- o$par - solve(optimHess(o$par, nll2), g)
}
V <- solve(optimHess(o$par, nll2))
out <- c(out, paste("est 3 9 0", f(o$par[1]), f(sqrt(V[1, 1]))),
         paste("est 3 9 1", f(o$par[2]), f(sqrt(V[2, 2]))))
# Tweedie power alone at phi = 1.2
nll1 <- function(p) nll2(c(1.2, p))
p1 <- optimize(nll1, c(1.05, 1.95), tol = 1e-14)$minimum
out <- c(out, paste("est 4 9 1", f(p1), f(sqrt(1 / optimHess(p1, nll1)))))
writeLines(out, "tests/data/fit_family_r.txt")
