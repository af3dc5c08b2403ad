# Inverse Gaussian fits whose performance iteration leaves the one smooth on its null space
# (lambda without bound, the term's edf 1): mgcv's performance iteration and where it ends.
#
# Remake:   Rscript tools/oracles/perf_null_space_r.R   (from the repository root)
# Writes:   tests/data/accept/perf_null_space_r.txt
# Made with R 4.2.2 and mgcv 1.8-41.
#
# Cases (random models, 73 and 163 rows): ig_null_log, tests/data/accept/ig_null_log.csv,
# y ~ s(x1, k = 15), log link; ig_null_recip2, tests/data/accept/ig_null_recip2.csv,
# y ~ s(x1, k = 10), 1/mu^2 link. mgcv's iteration (optimizer = "perf", GCV, tight tolerances)
# converges in 6 and 7 iterations with the term's edf within 1e-8 of 1.
# Lines: gcv <case> <mgcv's GCV score>
#        edf <case> <the smooth's edf>
#        fitted <case> <i> <fitted mean of row i>
suppressMessages(library(mgcv))
fmt <- function(v) trimws(formatC(v, digits = 17, format = "g"))
out <- c("# made by tools/oracles/perf_null_space_r.R",
         sprintf("# %s, mgcv %s", R.version.string, as.character(packageVersion("mgcv"))))
cases <- list(list(name = "ig_null_log", k = 15, link = "log"),
              list(name = "ig_null_recip2", k = 10, link = "1/mu^2"))
for (cs in cases) {
    d <- read.csv(sprintf("tests/data/accept/%s.csv", cs$name))
    f <- as.formula(sprintf("y ~ s(x1, k = %d)", cs$k))
    b <- suppressWarnings(gam(f, data = d, family = inverse.gaussian(link = cs$link),
                              optimizer = "perf",
                              control = gam.control(epsilon = 1e-12, maxit = 400)))
    stopifnot(b$mgcv.conv$fully.converged)
    out <- c(out, paste("gcv", cs$name, fmt(b$gcv.ubre)),
             paste("edf", cs$name, fmt(sum(b$edf[-1]))),
             paste("fitted", cs$name, seq_along(fitted(b)), fmt(fitted(b))))
}
writeLines(out, "tests/data/accept/perf_null_space_r.txt")
