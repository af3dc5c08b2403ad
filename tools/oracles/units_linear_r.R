# Linear covariates in ordinary units, the reference of fits whose linear columns come in units
# whose squares leave the doubles' range (the test scales x by 2^e and expects the estimates
# and standard errors of the columns with x times 2^-e).
#
# Remake:   Rscript tools/oracles/units_linear_r.R   (from the repository root)
# Writes:   tests/data/accept/units_linear.csv (the data) and tests/data/accept/units_linear_r.txt
# Made with R 4.2.2 (lm, glm).
#
# Data: 60 rows, x = (i + 1/2)/60, z = cos 3i, g = a, b, c in turn (i = 0..59); y normal
# 1 + 2x + z/2 + 0.4 [g = a] - 0.8 x [g = b] + 0.3 sin 17i; c Poisson counts
# floor(exp(1/2 + x + 0.3 z + 0.3 [g = a]) + (1 + sin 7i)/2).
# Lines: <case> <parameter> <estimate> <stderr>, the parameters named as the engine's table
# names them (blanks as _). Cases: normal (y ~ x + z + g + g:x, lm), line (y ~ x + z, lm),
# poisson (c ~ x + z + g + g:x, glm with
# the log link), each with g's base level c (the engine aliases the last level). The normal
# standard errors are lm's times sqrt((n - p)/n): the engine's dispersion is the maximum-
# likelihood one.
i <- 0:59
x <- (i + 0.5) / 60
z <- cos(3 * i)
g <- c("a", "b", "c")[i %% 3 + 1]
y <- 1 + 2 * x + z / 2 + 0.4 * (g == "a") - 0.8 * x * (g == "b") + 0.3 * sin(17 * i)
cnt <- floor(exp(0.5 + x + 0.3 * z + 0.3 * (g == "a")) + (1 + sin(7 * i)) / 2)
d <- data.frame(y = y, c = cnt, x = x, z = z, g = g)
fmt <- function(v) trimws(formatC(v, digits = 17, format = "g"))
con <- file("tests/data/accept/units_linear.csv", "w")
writeLines("y,c,x,z,g", con)
for (k in seq_len(nrow(d)))
  writeLines(paste(fmt(d$y[k]), fmt(d$c[k]), fmt(d$x[k]), fmt(d$z[k]), d$g[k], sep = ","), con)
close(con)
d$g <- relevel(factor(d$g), ref = "c")
names <- c("(Intercept)" = "Intercept", x = "x", z = "z", ga = "g a", gb = "g b",
           "x:ga" = "g*x a", "x:gb" = "g*x b")
lines <- c("# made by tools/oracles/units_linear_r.R", paste("#", R.version.string))
put <- function(case, co, se) {
  for (k in names(co))
    lines <<- c(lines, paste(case, gsub(" ", "_", names[[k]]), fmt(co[[k]]), fmt(se[[k]])))
}
n <- nrow(d)
m <- lm(y ~ x + z + g + g:x, data = d)
s <- summary(m)$coefficients
put("normal", s[, 1], s[, 2] * sqrt((n - nrow(s)) / n))
m <- lm(y ~ x + z, data = d)
s <- summary(m)$coefficients
put("line", s[, 1], s[, 2] * sqrt((n - nrow(s)) / n))
p <- glm(c ~ x + z + g + g:x, family = poisson, data = d,
         control = glm.control(epsilon = 1e-15, maxit = 100))
s <- summary(p)$coefficients
put("poisson", s[, 1], s[, 2])
writeLines(lines, "tests/data/accept/units_linear_r.txt")
