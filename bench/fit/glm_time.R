# Wall time of R's glm on the data of bench/fit/bench_fit.cpp (n = 1e6, p = 20, Poisson, log).
# Run: Rscript bench/fit/glm_time.R (R 4.2.2); the ratio engine/R is the benchmark's figure.
n <- 1000000; p <- 20
i <- 0:(n - 1)
X <- sapply(1:(p - 1), function(j) ((i * 7919 + j * 104729) %% 1000) / 1000 - 0.5)
b <- 0.3 * (-1)^(1:(p - 1)) / (1:(p - 1))
u <- (i * 0.6180339887498949) %% 1
y <- floor(exp(0.2 + drop(X %*% b)) + u)
t <- system.time(fit <- glm(y ~ X, family = poisson()))
cat("elapsed", t[["elapsed"]], "iter", fit$iter, "mean y", mean(y), "\n")
print(head(coef(fit), 4))
