# Wall time of mgcv's smoothCon on the data and knots of bench_construction.cpp: 10^5 rows,
# s(x1, x2, bs = "tp", k = 50) over 500 given knots. Run: Rscript bench/splines/smoothcon_time.R
suppressMessages(library(mgcv))
n <- 100000
i <- 0:(n - 1)
frac <- function(v) v - floor(v)
x1 <- frac(i * 0.6180339887498949)
x2 <- frac(i * 1.4142135623730951)
df <- data.frame(x1 = x1, x2 = x2, y = sin(2 * pi * x1) * cos(pi * x2))
kdf <- df[seq(1, n, by = 200), c("x1", "x2")]
times <- replicate(3, system.time(
  smoothCon(s(x1, x2, bs = "tp", k = 50), data = df, knots = kdf, absorb.cons = TRUE))[["elapsed"]])
cat(sprintf("smoothCon: %.1f ms (min of 3), mgcv %s\n", 1000 * min(times),
            as.character(packageVersion("mgcv"))))
