# Data of the speed comparison with mgcv, written once and read by both sides.
#
# Usage:  Rscript bench/mgcv/make_data.R OUTDIR [MAXROWS]
# Writes: OUTDIR/b1_<n>.csv  four 1-D covariates, Poisson response (gamSim 1's functions),
#                            n = 1e4, 1e5, 2e5, 1e6, 1e7 (those up to MAXROWS, default 1e6)
#         OUTDIR/b2_<n>.csv  one 2-D covariate pair, Gaussian response (gamSim 2's surface),
#                            n = 1e5, 1e6
#         OUTDIR/b3_100000.csv ten 1-D covariates, binary response
# Rows are generated in blocks with fixed seeds, so a larger file's first rows do not depend
# on MAXROWS.
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args) >= 1) args[1] else "bench-data"
maxRows <- if (length(args) >= 2) as.numeric(args[2]) else 1e6
dir.create(out, showWarnings = FALSE, recursive = TRUE)

f0 <- function(x) 2 * sin(pi * x)
f1 <- function(x) exp(2 * x)
f2 <- function(x) 0.2 * x^11 * (10 * (1 - x))^6 + 10 * (10 * x)^3 * (1 - x)^10
f3 <- function(x) 0 * x
surface <- function(x, z) {
    sx <- 0.3; sz <- 0.4
    1.2 * exp(-(x - 0.2)^2 / sx^2 - (z - 0.3)^2 / sz^2) +
        0.8 * exp(-(x - 0.7)^2 / sx^2 - (z - 0.8)^2 / sz^2)
}

writeBlocks <- function(path, n, make) {
    block <- 1e5
    con <- file(path, "w")
    done <- 0
    first <- TRUE
    b <- 0
    while (done < n) {
        m <- min(block, n - done)
        set.seed(1000 + b)
        d <- make(m)
        write.table(d, con, sep = ",", row.names = FALSE, col.names = first, quote = FALSE)
        first <- FALSE
        done <- done + m
        b <- b + 1
    }
    close(con)
}

for (n in c(1e4, 1e5, 2e5, 1e6, 1e7)) {
    if (n > maxRows) next
    writeBlocks(file.path(out, sprintf("b1_%d.csv", as.integer(n))), n, function(m) {
        x <- matrix(runif(4 * m), m, 4)
        eta <- (f0(x[, 1]) + f1(x[, 2]) + f2(x[, 3]) + f3(x[, 4])) / 4
        data.frame(y = rpois(m, exp(eta)), x0 = signif(x[, 1], 8), x1 = signif(x[, 2], 8),
                   x2 = signif(x[, 3], 8), x3 = signif(x[, 4], 8))
    })
}
for (n in c(1e5, 1e6)) {
    if (n > maxRows) next
    writeBlocks(file.path(out, sprintf("b2_%d.csv", as.integer(n))), n, function(m) {
        x <- runif(m); z <- runif(m)
        data.frame(y = signif(surface(x, z) + rnorm(m, sd = 0.1), 8), x = signif(x, 8),
                   z = signif(z, 8))
    })
}
if (1e5 <= maxRows) {
    writeBlocks(file.path(out, "b3_100000.csv"), 1e5, function(m) {
        x <- matrix(runif(10 * m), m, 10)
        eta <- rowSums(sapply(1:10, function(j) sin(2 * pi * x[, j] + j) / 2))
        d <- data.frame(y = rbinom(m, 1, binomial()$linkinv(eta)))
        for (j in 1:10) d[[sprintf("x%d", j - 1)]] <- signif(x[, j], 8)
        d
    })
}
