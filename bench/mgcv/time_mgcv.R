# Times one mgcv peer on one data file of the speed comparison (one peer per process, so that
# the process's peak resident memory is the peer's own).
#
# Usage:  Rscript bench/mgcv/time_mgcv.R CASE FILE PEER
#   CASE  b1 (four 1-D terms k = 10, Poisson), b2 (one 2-D term k = 30, Gaussian),
#         b3 (ten 1-D terms k = 20, binary)
#   PEER  gam (method GCV.Cp, outer Newton), gamperf (optimizer "perf"),
#         bam (method GCV.Cp, nthreads 8), bam1 (the same on 1 thread), bamdisc (fREML, discrete = TRUE, nthreads 8),
#         bamdisc1 (fREML, discrete = TRUE, nthreads 1: it repeats exactly, which the
#         8-thread one does not, and is often the faster of the two)
# Prints one line: case file peer rows seconds peak_kib score edf cpu_seconds
# (cpu_seconds: user + system time of the process over the fit, every thread; on a loaded
# machine it moves less with the load than the wall time does)
suppressPackageStartupMessages(library(mgcv))
args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) == 3)
cs <- args[1]; path <- args[2]; peer <- args[3]
d <- read.csv(path)
form <- switch(cs,
    b1 = y ~ s(x0, k = 10) + s(x1, k = 10) + s(x2, k = 10) + s(x3, k = 10),
    b2 = y ~ s(x, z, k = 30),
    b3 = as.formula(paste("y ~", paste(sprintf("s(x%d, k = 20)", 0:9), collapse = " + "))),
    stop("unknown case ", cs))
fam <- switch(cs, b1 = poisson(), b2 = gaussian(), b3 = binomial())
p0 <- proc.time()
t0 <- p0[["elapsed"]]
f <- switch(peer,
    gam = gam(form, data = d, family = fam, method = "GCV.Cp"),
    gamperf = suppressWarnings(gam(form, data = d, family = fam, method = "GCV.Cp",
                                   optimizer = "perf")),
    bam = bam(form, data = d, family = fam, method = "GCV.Cp", nthreads = 8),
    bam1 = bam(form, data = d, family = fam, method = "GCV.Cp", nthreads = 1),
    bamdisc = bam(form, data = d, family = fam, method = "fREML", discrete = TRUE,
                  nthreads = 8),
    bamdisc1 = bam(form, data = d, family = fam, method = "fREML", discrete = TRUE,
                   nthreads = 1),
    stop("unknown peer ", peer))
p1 <- proc.time()
secs <- p1[["elapsed"]] - t0
cpu <- sum((p1 - p0)[c("user.self", "sys.self")])
status <- readLines("/proc/self/status")
hwm <- as.numeric(gsub("[^0-9]", "", status[grepl("^VmHWM", status)]))
cat(sprintf("%s %s %s %d %.3f %d %.10g %.6g %.3f\n", cs, basename(path), peer, nrow(d), secs,
            hwm, f$gcv.ubre, sum(f$edf), cpu))
