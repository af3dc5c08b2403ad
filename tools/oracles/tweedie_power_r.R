# An estimated Tweedie power near 1, the reference of the power cases of tests/accept: data
# drawn with p = 1.05 (mgcv::rTweedie), and the maximum-likelihood coefficients, dispersion and
# power of y ~ x by direct maximization of mgcv::ldTweedie's log density.
#
# Remake:   Rscript tools/oracles/tweedie_power_r.R   (from the repository root)
# Writes:   tests/data/accept/tweedie_p105.csv, tests/data/accept/tweedie_power.txt,
#           tests/data/accept/tweedie_poisson.csv (Poisson counts, whose power is at its floor)
# Made with R 4.2.2, mgcv 1.8-41.
#
# Lines: <case> <parameter> <column> <value>, as the engine's ParameterEstimates table names
# them, and <case> loglik - <value>, the full log-likelihood at the maximum.
suppressMessages(library(mgcv))
dir <- "tests/data/accept"
fmt <- function(v) trimws(formatC(v, digits = 17, format = "g"))
lines <- c("# made by tools/oracles/tweedie_power_r.R",
           sprintf("# %s, mgcv %s", R.version.string, as.character(packageVersion("mgcv"))))
add <- function(case, par, col, v) lines <<- c(lines, paste(case, par, col, fmt(v)))

set.seed(3)
n <- 400
x <- round(runif(n), 6)
y <- signif(rTweedie(exp(1 + 0.5 * x), p = 1.05, phi = 1), 10)
write.csv(data.frame(y = y, x = x), file.path(dir, "tweedie_p105.csv"), row.names = FALSE)
nll <- function(t) if (t[4] <= 1.001 || t[4] >= 1.999) Inf else -sum(ldTweedie(y, exp(t[1] + t[2] * x), p = t[4], phi = exp(t[3]))[, 1])
g <- glm(y ~ x, family = Tweedie(1.05, link = log))
o <- optim(c(coef(g), 0, 1.05), nll, method = "L-BFGS-B", lower = c(-Inf, -Inf, -Inf, 1.002),
           upper = c(Inf, Inf, Inf, 1.998), control = list(factr = 1e2, maxit = 1000))
o <- optim(o$par, nll, method = "Nelder-Mead", control = list(reltol = 1e-14, maxit = 5000))
add("tweedie_p105", "Intercept", "Estimate", o$par[1])
add("tweedie_p105", "x", "Estimate", o$par[2])
add("tweedie_p105", "Dispersion", "Estimate", exp(o$par[3]))
add("tweedie_p105", "Power", "Estimate", o$par[4])
add("tweedie_p105", "loglik", "-", -o$value)
set.seed(4)
write.csv(data.frame(y = rpois(n, exp(1 + 0.5 * x)), x = x), file.path(dir, "tweedie_poisson.csv"),
          row.names = FALSE)
writeLines(lines, file.path(dir, "tweedie_power.txt"))
