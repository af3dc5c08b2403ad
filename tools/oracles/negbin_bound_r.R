# Counts with no overdispersion, for a negative-binomial fit whose k ends at its bound 0: Poisson
# counts of mean exp(1 + sin(2 pi x)) at 200 points, with fractional frequencies.
#
# Remake:   Rscript tools/oracles/negbin_bound_r.R   (from the repository root)
# Writes:   tests/data/accept/negbin_bound.csv   (y, x, f)
set.seed(9)
n <- 200
x <- runif(n)
y <- rpois(n, exp(1 + sin(2 * pi * x)))
f <- round(runif(n, 0.3, 2.7), 3)
write.csv(data.frame(y = y, x = x, f = f), "tests/data/accept/negbin_bound.csv", row.names = FALSE)
