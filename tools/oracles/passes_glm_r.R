# Hessians of the log-likelihood at R's glm solutions for canonical links, over a small data
# set with prior weights, frequencies and an offset.
#
# Remake:   Rscript tools/oracles/passes_glm_r.R   (from the repository root)
# Writes:   tests/data/passes_glm.txt
# Made with R 4.2.2 (stats::glm).
#
# Rows of kind 0 are the data: 0 x1 x2 w f n off ypois yevents ygamma
# Rows of kind 1 are one fit each: 1 dist link b0 b1 b2 then the packed lower triangle by rows
#   of crossprod(X * sqrt(W)), X = (1, x1, x2), W the working weights of the fit (as
#   fit$weights) at its coefficients: the Hessian of minus the log-likelihood there. The fit's prior weights are w f: the frequency repeats a
#   row and the weight scales its log-likelihood. Binomial: events of n trials with the
#   logit link; gamma: the inverse link with dispersion (shape) 1.
# dist and link are the engine's codes (3 binomial, 4 Poisson, 5 gamma; link 2 logit, 4 log,
# 7 inverse).
n <- 40
i <- seq_len(n)
x1 <- round(-1 + 2 * (i - 1) / (n - 1), 6)
x2 <- round(sin(1.3 * i), 6)
w <- c(1, 2, 0.5, 1.5)[(i - 1) %% 4 + 1]
f <- c(1, 3, 2)[(i - 1) %% 3 + 1]
trials <- c(4, 7, 10, 3, 5)[(i - 1) %% 5 + 1]
off <- round(0.05 * cos(2.1 * i), 6)
set.seed(31)
ypois <- rpois(n, exp(0.3 + 0.8 * x1 - 0.4 * x2 + off))
yev <- rbinom(n, trials, plogis(-0.2 + 1.1 * x1 + 0.5 * x2 + off))
ygam <- round(rgamma(n, shape = 2, scale = 1 / (1.2 + 0.3 * x1 + 0.2 * x2 + off) / 2), 6)
X <- cbind(1, x1, x2)
ctl <- glm.control(epsilon = 1e-14, maxit = 200)
fits <- list(
  list(dist = 4, link = 4, fit = glm(ypois ~ x1 + x2, family = poisson(), weights = w * f,
                                     offset = off, control = ctl)),
  list(dist = 3, link = 2, fit = glm(cbind(yev, trials - yev) ~ x1 + x2, family = binomial(),
                                     weights = w * f, offset = off, control = ctl)),
  list(dist = 5, link = 7, fit = glm(ygam ~ x1 + x2, family = Gamma(), weights = w * f,
                                     offset = off, control = ctl)))
out <- sprintf("0 %.17g %.17g %.17g %.17g %d %.17g %d %d %.17g", x1, x2, w, f, trials, off,
               ypois, yev, ygam)
for (cs in fits) {
  # The working weights at the reported coefficients (fit$weights are those of the last
  # iteration's start, one step behind them).
  fam <- cs$fit$family
  eta <- drop(X %*% coef(cs$fit)) + off
  W <- cs$fit$prior.weights * fam$mu.eta(eta)^2 / fam$variance(fam$linkinv(eta))
  H <- crossprod(X * sqrt(W))
  packed <- unlist(lapply(1:3, function(r) H[r, 1:r]))
  out <- c(out, paste(sprintf("1 %d %d", cs$dist, cs$link),
                      paste(sprintf("%.17g", c(coef(cs$fit), packed)), collapse = " ")))
}
hdr <- c("# 0 x1 x2 w f n off ypois yevents ygamma",
         "# 1 dist link b0 b1 b2 H00 H10 H11 H20 H21 H22",
         sprintf("# made by tools/oracles/passes_glm_r.R (%s)", R.version.string))
writeLines(c(hdr, out), "tests/data/passes_glm.txt")
