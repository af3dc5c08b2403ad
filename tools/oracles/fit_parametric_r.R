# Maximum-likelihood fits of parametric models, the reference of the engine's parametric fit.
#
# Remake:   Rscript tools/oracles/fit_parametric_r.R   (from the repository root)
# Writes:   tests/data/fit_parametric_r.txt
# Made with R 4.2.2, MASS 7.3-58.2 (glm, glm.nb, gamma.shape) and mgcv 1.8-41 (ldTweedie,
# rTweedie).
#
# Lines of the file (blank separated):
#   col <set> <name> ...          the columns of data set <set>
#   row <set> <value> ...         one row of it
#   fit <case> <set> <dist> <link> <nParms> <loglik> <n> [<zero responses>]
#   par <case> <j> <estimate> <stderr>
# dist and link are the engine's codes (1 normal, 2 binary, 3 binomial, 4 Poisson, 5 gamma,
# 6 inverse Gaussian, 7 negative binomial, 9 Tweedie; link 1 identity, 2 logit, 3 probit, 4 log).
# Classification columns hold level codes 1..L; the coefficients of a factor are those of
# treatment contrasts with the last level as the base (the engine aliases the last level).
# Parameters j = 0.. are the kept coefficients in column order, then the family parameter:
# the normal variance, the gamma shape, the inverse-Gaussian dispersion, the negative-
# binomial k = 1/theta, each at its maximum-likelihood value (glm's coefficients do not
# depend on the dispersion; the gamma shape is MASS::gamma.shape's, theta glm.nb's).
# Standard errors come from the observed information of the full log-likelihood in all
# parameters (the covariance the engine reports): the Hessian of the analytic gradient by
# central differences with Richardson extrapolation. For the normal identity model they
# equal glm's standard errors times sqrt((n - p)/n) and sqrt(2 sigma^4/n) for the variance.
# loglik is the full log-likelihood (R's densities) at the estimates.
# Tweedie (dist 9): coefficients, dispersion phi, power p by direct maximization of
# mgcv::ldTweedie's log density (L-BFGS-B within p in [1.1, 1.999], then Nelder-Mead; about
# 1e-7), standard errors from optimHess (about 1e-4); and at the fixed power 1.5 (case
# tweedie15) from mgcv::gam's Tweedie(1.5) coefficients and the phi that maximizes ldTweedie;
# at the fixed power 2.5 (case tweedie25, positive rows) glm's quasi-likelihood coefficients.
suppressMessages(library(MASS))
out <- "tests/data/fit_parametric_r.txt"
ctl <- glm.control(epsilon = 1e-15, maxit = 200)

lines <- c(
  "# made by tools/oracles/fit_parametric_r.R",
  sprintf("# %s, MASS %s, mgcv %s", R.version.string, as.character(packageVersion("MASS")),
          as.character(packageVersion("mgcv"))))
fmt <- function(v) trimws(formatC(v, digits = 17, format = "g"))

putData <- function(set, df) {
  lines <<- c(lines, paste("col", set, paste(names(df), collapse = " ")))
  for (i in seq_len(nrow(df)))
    lines <<- c(lines, paste("row", set, paste(fmt(unlist(df[i, ])), collapse = " ")))
}

hessian <- function(grad, par) {
  k <- length(par)
  H <- matrix(0, k, k)
  for (i in seq_len(k)) {
    h0 <- 1e-3 * max(abs(par[i]), 1e-2)
    d <- function(h) {
      e <- rep(0, k)
      e[i] <- h
      (grad(par + e) - grad(par - e)) / (2 * h)
    }
    D1 <- d(h0); D2 <- d(h0 / 2); D3 <- d(h0 / 4)
    R1 <- (4 * D2 - D1) / 3; R2 <- (4 * D3 - D2) / 3
    H[, i] <- (16 * R2 - R1) / 15
  }
  (H + t(H)) / 2
}

putFit <- function(case, set, dist, link, X, par, grad, loglik, n) {
  g <- grad(par)
  stopifnot(max(abs(g)) < 1e-6 * max(1, abs(loglik)))
  V <- solve(-hessian(grad, par))
  se <- sqrt(diag(V))
  lines <<- c(lines, paste("fit", case, set, dist, link, length(par), fmt(loglik), fmt(n)))
  for (j in seq_along(par))
    lines <<- c(lines, paste("par", case, j - 1, fmt(par[j]), fmt(se[j])))
}

treat <- function(f) {
  f <- factor(f)
  contrasts(f) <- contr.treatment(nlevels(f), base = nlevels(f))
  f
}

# ---- normal, identity: cars ----
d <- data.frame(y = cars$dist, x = cars$speed)
putData("cars", d)
fit <- glm(y ~ x, gaussian, d, control = ctl)
X <- model.matrix(fit)
n <- nrow(d)
v <- sum(residuals(fit)^2) / n
gr <- function(p) {
  b <- p[-length(p)]; s <- p[length(p)]; mu <- drop(X %*% b)
  c(colSums((d$y - mu) / s * X), sum(-1 / (2 * s) + (d$y - mu)^2 / (2 * s^2)))
}
par <- c(coef(fit), v)
putFit("normal", "cars", 1, 1, X, par, gr, sum(dnorm(d$y, fitted(fit), sqrt(v), log = TRUE)), n)
# the stated relations to glm's own standard errors
se <- sqrt(diag(solve(-hessian(gr, par))))
stopifnot(abs(se[1:2] / (sqrt(diag(vcov(fit))) * sqrt((n - 2) / n)) - 1) < 1e-7)
stopifnot(abs(se[3] / sqrt(2 * v^2 / n) - 1) < 1e-7)

# ---- binomial events/trials, logit: esoph ----
d <- data.frame(ev = esoph$ncases, n = esoph$ncases + esoph$ncontrols,
                a = as.integer(esoph$agegp), b = as.integer(esoph$alcgp),
                t = as.integer(esoph$tobgp))
putData("esoph", d)
fit <- glm(cbind(ev, n - ev) ~ treat(a) + treat(b) + treat(t), binomial, d, control = ctl)
X <- model.matrix(fit)
gr <- function(b) colSums((d$ev - d$n * plogis(drop(X %*% b))) * X)
putFit("binomial", "esoph", 3, 2, X, coef(fit), gr,
       sum(dbinom(d$ev, d$n, fitted(fit), log = TRUE)), nrow(d))

# ---- binary, logit and probit: MASS::birthwt ----
d <- data.frame(am = birthwt$low, hp = birthwt$age, wt = birthwt$lwt)
putData("birthwt", d)
fit <- glm(am ~ hp + wt, binomial, d, control = ctl)
X <- model.matrix(fit)
gr <- function(b) colSums((d$am - plogis(drop(X %*% b))) * X)
putFit("binary", "birthwt", 2, 2, X, coef(fit), gr,
       sum(dbinom(d$am, 1, fitted(fit), log = TRUE)), nrow(d))
fit <- glm(am ~ hp + wt, binomial(link = "probit"), d, control = ctl)
gr <- function(b) {
  eta <- drop(X %*% b); mu <- pnorm(eta)
  colSums((d$am - mu) / (mu * (1 - mu)) * dnorm(eta) * X)
}
putFit("probit", "birthwt", 2, 3, X, coef(fit), gr,
       sum(dbinom(d$am, 1, fitted(fit), log = TRUE)), nrow(d))

# ---- Poisson, log, with an offset: MASS::Insurance ----
d <- data.frame(claims = Insurance$Claims, off = log(Insurance$Holders),
                district = as.integer(Insurance$District), group = as.integer(Insurance$Group),
                age = as.integer(Insurance$Age))
putData("insurance", d)
fit <- glm(claims ~ treat(district) + treat(group) + treat(age) + offset(off), poisson, d,
           control = ctl)
X <- model.matrix(fit)
gr <- function(b) colSums((d$claims - exp(drop(X %*% b) + d$off)) * X)
putFit("poisson", "insurance", 4, 4, X, coef(fit), gr,
       sum(dpois(d$claims, fitted(fit), log = TRUE)), nrow(d))

# ---- gamma, log: trees, with the ML shape ----
d <- data.frame(vol = trees$Volume, lg = log(trees$Girth), lh = log(trees$Height))
putData("trees", d)
fit <- glm(vol ~ lg + lh, Gamma(link = "log"), d, control = ctl)
X <- model.matrix(fit)
shape <- gamma.shape(fit, it.lim = 200, eps.max = 1e-10)$alpha
# Newton steps on the shape's score to full precision (the coefficients do not move)
for (it in 1:20) {
  mu <- fitted(fit)
  s1 <- sum(log(shape * d$vol / mu) + 1 - d$vol / mu - digamma(shape))
  shape <- shape - s1 / (nrow(d) / shape - nrow(d) * trigamma(shape))
}
gr <- function(p) {
  b <- p[-length(p)]; a <- p[length(p)]; mu <- exp(drop(X %*% b))
  c(colSums(a * (d$vol / mu - 1) * X),
    sum(log(a * d$vol / mu) + 1 - d$vol / mu - digamma(a)))
}
putFit("gamma", "trees", 5, 4, X, c(coef(fit), shape), gr,
       sum(dgamma(d$vol, shape = shape, scale = fitted(fit) / shape, log = TRUE)), nrow(d))

# ---- inverse Gaussian, log: trees, ML dispersion deviance/n ----
fit <- glm(vol ~ lg + lh, inverse.gaussian(link = "log"), d, control = ctl)
phi <- deviance(fit) / nrow(d)
igll <- function(y, mu, phi) -0.5 * log(2 * pi * phi * y^3) - (y - mu)^2 / (2 * phi * mu^2 * y)
gr <- function(p) {
  b <- p[-length(p)]; s <- p[length(p)]; mu <- exp(drop(X %*% b))
  c(colSums((d$vol - mu) / (s * mu^2) * X),
    sum(-1 / (2 * s) + (d$vol - mu)^2 / (2 * s^2 * mu^2 * d$vol)))
}
putFit("invgauss", "trees", 6, 4, X, c(coef(fit), phi), gr, sum(igll(d$vol, fitted(fit), phi)),
       nrow(d))

# ---- negative binomial, log: MASS::quine, k = 1/theta ----
d <- data.frame(days = quine$Days, eth = as.integer(quine$Eth), sex = as.integer(quine$Sex),
                age = as.integer(quine$Age), lrn = as.integer(quine$Lrn))
putData("quine", d)
fit <- glm.nb(days ~ treat(eth) + treat(sex) + treat(age) + treat(lrn), d, control = ctl)
X <- model.matrix(fit)
gr <- function(p) {
  b <- p[-length(p)]; th <- 1 / p[length(p)]; mu <- exp(drop(X %*% b)); y <- d$days
  dth <- sum(digamma(y + th) - digamma(th) + log(th / (th + mu)) + (mu - y) / (th + mu))
  c(colSums(th * (y - mu) / (th + mu) * X), -th^2 * dth)
}
putFit("negbin", "quine", 7, 4, X, c(coef(fit), 1 / fit$theta), gr,
       sum(dnbinom(d$days, size = fit$theta, mu = fitted(fit), log = TRUE)), nrow(d))
# the stated relation for k's standard error, to the precision of glm.nb's own
# (the joint information differs from glm.nb's, which leaves out the coefficient-k terms)
seK <- sqrt(solve(-hessian(gr, c(coef(fit), 1 / fit$theta)))[8, 8])
stopifnot(abs(seK / (fit$SE.theta / fit$theta^2) - 1) < 1e-3)

# ---- Tweedie, log, with zeros: direct maximum likelihood (mgcv::ldTweedie and optim) ----
suppressMessages(library(mgcv))
set.seed(32)
n <- 150
d <- data.frame(x = round(runif(n, -1, 1), 6))
d$y <- round(rTweedie(exp(0.4 + 0.7 * d$x), p = 1.45, phi = 1.3), 6)
putData("tweedie", d)
X <- cbind(1, d$x)
nll <- function(p) -sum(ldTweedie(d$y, exp(drop(X %*% p[1:2])), p = p[4], phi = p[3])[, 1])
start <- c(coef(glm(y ~ x, quasipoisson, d)), 1, 1.5)
o <- optim(start, nll, method = "L-BFGS-B", lower = c(-Inf, -Inf, 1e-8, 1.1),
           upper = c(Inf, Inf, Inf, 1.999), control = list(factr = 1, pgtol = 0, maxit = 1000))
o <- optim(o$par, nll, method = "Nelder-Mead", control = list(reltol = 1e-14, maxit = 20000))
H <- optimHess(o$par, nll)
lines <- c(lines, paste("fit tweedie tweedie 9 4 4", fmt(-o$value), n, sum(d$y == 0)))
se <- sqrt(diag(solve(H)))
for (j in 1:4) lines <- c(lines, paste("par tweedie", j - 1, fmt(o$par[j]), fmt(se[j])))

# ---- Tweedie, log, fixed power 1.5, same data: the coefficients do not depend on phi at a
# fixed power (mgcv::gam's Tweedie(1.5) fit, no smooth), phi maximizes ldTweedie's sum there;
# a direct maximization over all three confirms it; standard errors from optimHess ----
fit <- gam(y ~ x, family = Tweedie(1.5), data = d, control = gam.control(epsilon = 1e-14))
b <- coef(fit)
mu <- exp(drop(X %*% b))
phi <- optimize(function(s) -sum(ldTweedie(d$y, mu, p = 1.5, phi = s)[, 1]), c(0.05, 20),
                tol = 1e-12)$minimum
nll15 <- function(p) -sum(ldTweedie(d$y, exp(drop(X %*% p[1:2])), p = 1.5, phi = p[3])[, 1])
o <- optim(c(b, phi), nll15, method = "Nelder-Mead", control = list(reltol = 1e-15, maxit = 20000))
stopifnot(max(abs(o$par - c(b, phi))) < 1e-5, -o$value <= -nll15(c(b, phi)) + 1e-9)
H <- optimHess(c(b, phi), nll15)
lines <- c(lines, paste("fit tweedie15 tweedie 9 4 3", fmt(-nll15(c(b, phi))), n, sum(d$y == 0)))
se <- sqrt(diag(solve(H)))
for (j in 1:3) lines <- c(lines, paste("par tweedie15", j - 1, fmt(c(b, phi)[j]), fmt(se[j])))

# ---- Tweedie, log, fixed power 2.5, same data: a zero response has no probability from power
# 2 on, so only the positive rows enter. The coefficients solve the quasi-likelihood equations
# of the variance mu^2.5 (glm with that variance and its deviance); the dispersion is left
# out (loglik NaN), the standard errors are glm's with the Pearson dispersion (a scale for
# the tolerance only) ----
pw <- 2.5
q25 <- quasi(link = "log", variance = "mu^2")
q25$variance <- function(mu) mu^pw
q25$dev.resids <- function(y, mu, wt)
  2 * wt * (y^(2 - pw) / ((1 - pw) * (2 - pw)) - y * mu^(1 - pw) / (1 - pw) + mu^(2 - pw) / (2 - pw))
pos <- d[d$y > 0, ]
fit <- glm(y ~ x, family = q25, data = pos, control = ctl)
lines <- c(lines, paste("fit tweedie25 tweedie 9 4 2 NaN", nrow(pos)))
for (j in 1:2)
  lines <- c(lines, paste("par tweedie25", j - 1, fmt(coef(fit)[j]),
                          fmt(sqrt(diag(vcov(fit)))[j])))

writeLines(lines, out)
