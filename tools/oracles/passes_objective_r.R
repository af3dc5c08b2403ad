# Objective sums of the row passes over a small data set, from R's densities and family
# objects.
#
# Remake:   Rscript tools/oracles/passes_objective_r.R   (from the repository root)
# Writes:   tests/data/passes_objective.txt
# Made with R 4.2.2 and MASS 7.3-58.2.
#
# Rows of kind 0 are the data: 0 x w f n ybin yevents ypois ynorm ygamma yig ynb
#   (w is the weight of the continuous families; the discrete families use weight 1).
# Rows of kind 1 are the sums at eta = b0 + b1 x, mu = linkinv(eta), every sum over the rows
# times the frequency f:
#   1 dist link scale b0 b1 nll dev pearson
#   nll      -sum f log density: dnorm(y, mu, sqrt(phi/w)), dbinom(y, 1, mu),
#            dbinom(events, n, mu), dpois(y, mu), dgamma(y, shape = nu w, scale = mu/(nu w)),
#            the inverse Gaussian closed form with dispersion phi/w, dnbinom(y, size = 1/k, mu)
#   dev      sum f dev.resids of the R family object (binomial: y/n with prior weight n)
#   pearson  sum f w (y - mu)^2 / V(mu) (NaN: not checked)
# dist and link are the engine's codes (1 normal, 2 binary, 3 binomial, 4 Poisson, 5 gamma,
# 6 inverse Gaussian, 7 negative binomial; link 1 identity, 2 logit, 4 log).
suppressMessages(library(MASS))
n <- 24
i <- seq_len(n)
x <- round(-1 + 2 * (i - 1) / (n - 1), 6)
w <- c(1, 2, 0.5, 1.5)[(i - 1) %% 4 + 1]
f <- c(1, 3, 2)[(i - 1) %% 3 + 1]
trials <- c(4, 7, 10)[(i - 1) %% 3 + 1]
set.seed(30)
ybin <- rbinom(n, 1, plogis(-0.2 + 1.1 * x))
yev <- rbinom(n, trials, plogis(-0.2 + 1.1 * x))
ypois <- rpois(n, exp(0.3 + 0.8 * x))
ynorm <- round(1 + 2 * x + rnorm(n, 0, 1.2), 6)
ygam <- round(rgamma(n, shape = 2.5, scale = exp(0.3 + 0.8 * x) / 2.5), 6)
yig <- round(exp(0.3 + 0.8 * x) * (0.6 + 0.8 * runif(n)), 6)
ynb <- rnbinom(n, size = 1 / 0.4, mu = exp(0.3 + 0.8 * x))

igLogDens <- function(y, mu, phi) -0.5 * log(2 * pi * phi * y^3) - (y - mu)^2 / (2 * phi * mu^2 * y)

cases <- list(
  list(dist = 1, link = 1, scale = 1.7, b = c(1.0, 2.0)),
  list(dist = 2, link = 2, scale = 1, b = c(-0.2, 1.1)),
  list(dist = 3, link = 2, scale = 1, b = c(-0.2, 1.1)),
  list(dist = 4, link = 4, scale = 1, b = c(0.3, 0.8)),
  list(dist = 5, link = 4, scale = 2.5, b = c(0.3, 0.8)),
  list(dist = 6, link = 4, scale = 0.6, b = c(0.3, 0.8)),
  list(dist = 7, link = 4, scale = 0.4, b = c(0.3, 0.8)))
out <- sprintf("0 %.17g %.17g %.17g %.17g %d %d %d %.17g %.17g %.17g %d",
               x, w, f, trials, ybin, yev, ypois, ynorm, ygam, yig, ynb)
for (cs in cases) {
  eta <- cs$b[1] + cs$b[2] * x
  mu <- switch(as.character(cs$link), "1" = eta, "2" = plogis(eta), "4" = exp(eta))
  s <- cs$scale
  one <- rep(1, n)
  r <- switch(cs$dist,
    list(ld = dnorm(ynorm, mu, sqrt(s / w), log = TRUE), dev = gaussian()$dev.resids(ynorm, mu, w),
         pe = w * (ynorm - mu)^2),
    list(ld = dbinom(ybin, 1, mu, log = TRUE), dev = binomial()$dev.resids(ybin, mu, one),
         pe = (ybin - mu)^2 / (mu * (1 - mu))),
    list(ld = dbinom(yev, trials, mu, log = TRUE), dev = binomial()$dev.resids(yev / trials, mu, trials),
         pe = rep(NaN, n)),
    list(ld = dpois(ypois, mu, log = TRUE), dev = poisson()$dev.resids(ypois, mu, one),
         pe = (ypois - mu)^2 / mu),
    list(ld = dgamma(ygam, shape = s * w, scale = mu / (s * w), log = TRUE),
         dev = Gamma()$dev.resids(ygam, mu, w), pe = w * (ygam - mu)^2 / mu^2),
    0,
    list(ld = dnbinom(ynb, size = 1 / s, mu = mu, log = TRUE),
         dev = negative.binomial(1 / s)$dev.resids(ynb, mu, one), pe = (ynb - mu)^2 / (mu + s * mu^2)))
  if (cs$dist == 6)
    r <- list(ld = igLogDens(yig, mu, s / w), dev = inverse.gaussian()$dev.resids(yig, mu, w),
              pe = w * (yig - mu)^2 / mu^3)
  out <- c(out, sprintf("1 %d %d %.17g %.17g %.17g %.17g %.17g %.17g", cs$dist, cs$link, s,
                        cs$b[1], cs$b[2], -sum(f * r$ld), sum(f * r$dev), sum(f * r$pe)))
}
hdr <- c("# 0 x w f n ybin yevents ypois ynorm ygamma yig ynb",
         "# 1 dist link scale b0 b1 nll dev pearson",
         sprintf("# made by tools/oracles/passes_objective_r.R (%s, MASS %s)", R.version.string,
                 packageVersion("MASS")))
writeLines(c(hdr, out), "tests/data/passes_objective.txt")
