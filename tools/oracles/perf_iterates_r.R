# The performance iteration of the binary acceptance case (g1_binary_ubre_perf) in R, iterate
# by iterate, on mgcv's basis: the same model as the engine's at lambda = sp / Sscale (Sscale
# from the case's .expect file). It starts from the intercept-only means and log sp at
# log(Sscale) (lambda 1 on the engine's scale; the engine starts each term at its penalty
# scale and at the closed-form rule, where the first iterate's minimum is the same); each
# iterate minimizes the working model's UBRE (gam, gaussian, weights mu (1 - mu), scale 1)
# over log sp by L-BFGS-B from the last iterate's, within [-20, 15] (at 15 a term is at its
# null space to 1e-6 in edf), then refits the means.
#
# Remake:   Rscript tools/oracles/perf_iterates_r.R   (from the repository root)
# Writes:   tests/data/accept/g1_binary_ubre_perf.iterates: "iterate k value rho_1 .. rho_4",
#           the minimum of iterate k's working criterion and where (rho on the engine's scale)
suppressPackageStartupMessages(library(mgcv))
source("tools/oracles/perf_step_r.R")
stamp <- sprintf("# made by tools/oracles/perf_iterates_r.R (%s, mgcv %s)", R.version.string,
                 packageVersion("mgcv"))
d <- read.csv("tests/data/accept/g1_binary.csv")
ex <- readLines("tests/data/accept/g1_binary_ubre_perf.expect")
Ss <- as.numeric(sub(".* ", "", grep("^Sscale ", ex, value = TRUE)))
stopifnot(length(Ss) == 4)
y <- d$y
wf <- z ~ s(x0, bs = "tp", k = 10) + s(x1, bs = "tp", k = 10) + s(x2, bs = "tp", k = 10) +
    s(x3, bs = "tp", k = 10)
ctrl <- gam.control(epsilon = 1e-12, mgcv.tol = 1e-13, maxit = 400)
lo <- -20
hi <- 15
mu <- rep(mean(y), nrow(d))
rho <- log(Ss)
out <- c(stamp, "# g1_binary_ubre_perf: R's performance iteration from the engine's start")
for (it in 0:10) {
    st <- perfStep(d, y, mu, rho, wf, lo, hi, ctrl)
    rho <- st$rho
    mu <- st$mu
    out <- c(out, paste("iterate", it, sprintf("%.17g", st$value),
                        paste(sprintf("%.17g", rho - log(Ss)), collapse = " ")))
}
writeLines(out, "tests/data/accept/g1_binary_ubre_perf.iterates")
