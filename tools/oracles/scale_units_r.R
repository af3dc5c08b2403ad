# Dispersions in small and large units, the reference of the units cases of tests/accept: a
# normal response of residual SD 1e-5 in its own units fitted by lm, and MASS's mcycle.
#
# Remake:   Rscript tools/oracles/scale_units_r.R   (from the repository root)
# Writes:   tests/data/accept/scale_units.txt, tests/data/accept/small_units.csv,
#           tests/data/accept/mcycle.csv (MASS)
# Made with R 4.2.2, MASS 7.3-58.2.
#
# Lines: <case> <parameter> <column> <value>, as the engine's ParameterEstimates table names
# them. The engine's dispersion of a normal parametric fit is the maximum-likelihood RSS/n,
# its standard errors lm's times sqrt((n - p)/n).
suppressMessages(library(MASS))
dir <- "tests/data/accept"
fmt <- function(v) trimws(formatC(v, digits = 17, format = "g"))
lines <- c("# made by tools/oracles/scale_units_r.R",
           sprintf("# %s, MASS %s", R.version.string, as.character(packageVersion("MASS"))))
add <- function(case, par, col, v) lines <<- c(lines, paste(case, par, col, fmt(v)))

write.csv(mcycle, file.path(dir, "mcycle.csv"), row.names = FALSE)
set.seed(1)
x <- (0:199) / 200
d <- data.frame(y = signif(1e-4 * (x + rnorm(200, 0, 0.1)), 6), x = x)
write.csv(d, file.path(dir, "small_units.csv"), row.names = FALSE)
m <- lm(y ~ x, data = d)
n <- nrow(d)
f <- sqrt((n - 2) / n)
s <- summary(m)$coefficients
add("small_units_lm", "Intercept", "StdErr", s[1, 2] * f)
add("small_units_lm", "x", "StdErr", s[2, 2] * f)
add("small_units_lm", "Dispersion", "Estimate", sum(residuals(m)^2) / n)
writeLines(lines, file.path(dir, "scale_units.txt"))
