# Working cross products at R's glm solutions: [X z]'W[X z] with X = (1, x1, x2), the working
# weights W and the working response z = eta - offset + (y - mu) / (dmu/deta) of the fit at
# its coefficients, over a small data set with prior weights, frequencies, trials and an
# offset.
#
# Remake:   Rscript tools/oracles/passes_working_r.R   (from the repository root)
# Writes:   tests/data/passes_working.txt
#
# Rows of kind 0 are the data: 0 x1 x2 w f n off ynormal ypois yevents ygamma
# Rows of kind 1 are one fit each: 1 dist link b0 b1 b2 then the packed lower triangle by rows
#   of crossprod(cbind(X, z) * sqrt(W)) (10 values). The fit's prior weights are w f (the
#   frequency repeats a row, the weight scales it); binomial: events of n trials, its prior
#   weights n w f on the proportions. Every fit but the normal one has the offset.
# dist and link are the engine's codes (1 normal, 3 binomial, 4 Poisson, 5 gamma; link 1
# identity, 2 logit, 4 log).
n <- 36
i <- seq_len(n)
x1 <- round(-1 + 2 * (i - 1) / (n - 1), 6)
x2 <- round(cos(0.9 * i), 6)
w <- c(1, 2.5, 0.5)[(i - 1) %% 3 + 1]
f <- c(1, 2, 1, 3)[(i - 1) %% 4 + 1]
trials <- c(5, 2, 8, 4, 6)[(i - 1) %% 5 + 1]
off <- round(0.1 * sin(1.7 * i), 6)
set.seed(47)
ynorm <- round(0.4 + 1.2 * x1 - 0.7 * x2 + rnorm(n, sd = 0.3), 6)
ypois <- rpois(n, exp(0.5 + 0.6 * x1 + 0.3 * x2 + off))
yev <- rbinom(n, trials, plogis(0.1 - 0.9 * x1 + 0.6 * x2 + off))
ygam <- round(rgamma(n, shape = 3, scale = exp(0.2 + 0.5 * x1 - 0.3 * x2 + off) / 3), 6)
X <- cbind(1, x1, x2)
ctl <- glm.control(epsilon = 1e-15, maxit = 200)
fits <- list(
  list(dist = 1, link = 1, y = ynorm, off = 0 * off,
       fit = glm(ynorm ~ x1 + x2, family = gaussian(), weights = w * f, control = ctl)),
  list(dist = 4, link = 4, y = ypois, off = off,
       fit = glm(ypois ~ x1 + x2, family = poisson(), weights = w * f, offset = off,
                 control = ctl)),
  list(dist = 3, link = 2, y = yev / trials, off = off,
       fit = glm(cbind(yev, trials - yev) ~ x1 + x2, family = binomial(), weights = w * f,
                 offset = off, control = ctl)),
  list(dist = 5, link = 4, y = ygam, off = off,
       fit = glm(ygam ~ x1 + x2, family = Gamma(link = "log"), weights = w * f, offset = off,
                 control = ctl)))
out <- sprintf("0 %.17g %.17g %.17g %.17g %d %.17g %.17g %d %d %.17g", x1, x2, w, f, trials, off,
               ynorm, ypois, yev, ygam)
for (cs in fits) {
  # Weights and response at the reported coefficients (fit$weights and fit$residuals belong
  # to the last iteration's start, one step behind them).
  fam <- cs$fit$family
  eta <- drop(X %*% coef(cs$fit)) + cs$off
  mu <- fam$linkinv(eta)
  W <- cs$fit$prior.weights * fam$mu.eta(eta)^2 / fam$variance(mu)
  z <- eta - cs$off + (cs$y - mu) / fam$mu.eta(eta)
  A <- crossprod(cbind(X, z) * sqrt(W))
  packed <- unlist(lapply(1:4, function(r) A[r, 1:r]))
  out <- c(out, paste(sprintf("1 %d %d", cs$dist, cs$link),
                      paste(sprintf("%.17g", c(coef(cs$fit), packed)), collapse = " ")))
}
hdr <- c("# 0 x1 x2 w f n off ynormal ypois yevents ygamma",
         "# 1 dist link b0 b1 b2 A00 A10 A11 A20 A21 A22 Az0 Az1 Az2 Azz",
         sprintf("# made by tools/oracles/passes_working_r.R (%s)", R.version.string))
writeLines(c(hdr, out), "tests/data/passes_working.txt")
