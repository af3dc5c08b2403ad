# Reference values of the distribution functions the random-number tests use for their
# Kolmogorov-Smirnov checks (the tests evaluate closed forms and first compare them with
# these values). Writes tests/data/rng_cdf.txt.
# Remake: /usr/bin/R --vanilla -q -f tools/oracles/rng_cdf.R (from the top directory).
x <- c(-30, -8.5, -3, -1.2, -0.3, 0, 0.25, 0.9, 2.2, 5, 12)
xp <- c(1e-300, 1e-8, 0.01, 0.3, 1, 2.5, 7, 20, 700)
lines <- c(sprintf("# R %s; see tools/oracles/rng_cdf.R", paste(R.version$major, R.version$minor, sep=".")),
           "# name p1 p2 x F(x)")
for (v in x) lines <- c(lines, sprintf("pnorm 0 1 %.17g %.17g", v, pnorm(v)))
for (v in x) lines <- c(lines, sprintf("pcauchy 0 1 %.17g %.17g", v, pcauchy(v)))
for (v in xp) lines <- c(lines, sprintf("pexp 1 0 %.17g %.17g", v, pexp(v)))
for (sh in c(0.5, 1, 3.7)) for (sc in c(0.2, 2)) for (v in xp[xp < 50])
  lines <- c(lines, sprintf("pweibull %.17g %.17g %.17g %.17g", sh, sc, v, pweibull(v, sh, sc)))
writeLines(lines, "tests/data/rng_cdf.txt")
