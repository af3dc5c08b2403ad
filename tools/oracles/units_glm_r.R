# Parametric fits whose family parameter carries the data's units, the reference of the units
# table of tests/accept: the maximum-likelihood coefficients by Fisher scoring run to
# exhaustion (glm's own stop, on the deviance's relative change, leaves the Tweedie x 3e-7
# short; the start is glm's), and the maximum-likelihood dispersion at them.
#
# Remake:   Rscript tools/oracles/units_glm_r.R   (from the repository root)
# Writes:   tests/data/accept/units_glm.txt
# Made with R 4.2.2, mgcv 1.8-41.
#
# Lines: <case> <parameter> <column> <value>, as the engine's ParameterEstimates table names
# them. Both with the log link and variance mu^p, whose score equations do not involve the
# dispersion: inverse Gaussian (p = 3), the dispersion's maximum the deviance over n; Tweedie
# at p = 1.5 (the roots of the quasi-likelihood equations, mgcv's Tweedie family in glm for
# the start), the dispersion maximizing the sum of mgcv::ldTweedie's log densities; and
# Tweedie with its power estimated too, the maximum of that log-likelihood in all of them.
suppressMessages(library(mgcv))
dir <- "tests/data/accept"
fmt <- function(v) trimws(formatC(v, digits = 17, format = "g"))
lines <- c("# made by tools/oracles/units_glm_r.R",
           sprintf("# %s, mgcv %s", R.version.string, as.character(packageVersion("mgcv"))))
add <- function(case, par, col, v) lines <<- c(lines, paste(case, par, col, fmt(v)))
ctl <- glm.control(epsilon = 1e-15, maxit = 200)
# Fisher scoring for log(mu) = X b with variance mu^p, from b, to exhaustion.
scoring <- function(X, y, b, p) {
  for (i in 1:100) {
    mu <- drop(exp(X %*% b))
    b <- b + drop(solve(crossprod(X, X * mu^(2 - p)), crossprod(X, (y - mu) / mu^(p - 1))))
  }
  b
}

trees <- read.csv(file.path(dir, "trees.csv"))
g <- glm(Volume ~ Girth + Height, family = inverse.gaussian(link = "log"), data = trees,
         control = ctl)
X <- model.matrix(g)
b <- scoring(X, trees$Volume, coef(g), 3)
mu <- drop(exp(X %*% b))
add("ig_parametric", "Intercept", "Estimate", b[[1]])
add("ig_parametric", "Girth", "Estimate", b[[2]])
add("ig_parametric", "Height", "Estimate", b[[3]])
add("ig_parametric", "Dispersion", "Estimate",
    sum((trees$Volume - mu)^2 / (trees$Volume * mu^2)) / nrow(trees))

tw <- read.csv(file.path(dir, "tweedie.csv"))
g <- glm(y ~ x, family = Tweedie(1.5, link = log), data = tw, control = ctl)
X <- model.matrix(g)
b <- scoring(X, tw$y, coef(g), 1.5)
mu <- drop(exp(X %*% b))
nll <- function(r) -sum(ldTweedie(tw$y, mu, p = 1.5, phi = exp(r))[, 1])
o <- optimize(nll, c(-5, 5), tol = 1e-12)
add("tweedie_parametric", "Intercept", "Estimate", b[[1]])
add("tweedie_parametric", "x", "Estimate", b[[2]])
add("tweedie_parametric", "Dispersion", "Estimate", exp(o$minimum))
# The power estimated as well: for each power the coefficients by Fisher scoring and the
# dispersion maximizing the ldTweedie log-likelihood, the power maximizing that maximum.
profile <- function(p) {
  b <- scoring(X, tw$y, coef(g), p)
  mu <- drop(exp(X %*% b))
  o <- optimize(function(r) -sum(ldTweedie(tw$y, mu, p = p, phi = exp(r))[, 1]), c(-5, 5),
                tol = 1e-12)
  list(b = b, phi = exp(o$minimum), nll = o$objective)
}
op <- optimize(function(p) profile(p)$nll, c(1.2, 1.9), tol = 1e-10)
r <- profile(op$minimum)
add("tweedie_power_parametric", "Intercept", "Estimate", r$b[[1]])
add("tweedie_power_parametric", "x", "Estimate", r$b[[2]])
add("tweedie_power_parametric", "Dispersion", "Estimate", r$phi)
add("tweedie_power_parametric", "Power", "Estimate", op$minimum)
writeLines(lines, file.path(dir, "units_glm.txt"))
