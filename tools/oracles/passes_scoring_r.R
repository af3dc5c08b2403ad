# Reference values of the scoring pass and of the p-value grid task.
#   passes_scoring.txt: parametric Poisson and binomial fits by glm, with predict(...,
#     type = "link", se.fit = TRUE) and type = "response" per row.
#   passes_pvalue.txt: the mean tail probability over the 100-point chi-square grid of the
#     scale, order 1 by pchisq and order k >= 2 by mgcv:::liu2 with k - 2 unit weights added.
# Remake: Rscript tools/oracles/passes_scoring_r.R (from the repository root).
suppressMessages(library(mgcv))
ver <- sprintf("%s, mgcv %s", R.version.string, as.character(packageVersion("mgcv")))
fmt <- function(v) formatC(v, digits = 17, format = "g")

out <- file("tests/data/passes_scoring.txt", "w")
writeLines("# 0 dist x1 x2 y trials eta se mu", out)
writeLines("# 1 dist b0 b1 b2 then the packed lower triangle of vcov by rows", out)
writeLines(paste0("# made by tools/oracles/passes_scoring_r.R (", ver, ")"), out)
n <- 40
x1 <- sin(0.7 * (1:n))
x2 <- cos(1.3 * (1:n)) * 0.8
for (dist in c(4, 3)) {
  if (dist == 4) {
    y <- (0:(n - 1)) %% 5
    m <- rep(1, n)
    fit <- glm(y ~ x1 + x2, family = poisson())
  } else {
    m <- 3 + (0:(n - 1)) %% 4
    y <- floor(m * (0.2 + 0.6 * abs(sin(2.1 * (1:n)))))
    fit <- glm(cbind(y, m - y) ~ x1 + x2, family = binomial())
  }
  pl <- predict(fit, type = "link", se.fit = TRUE)
  pr <- predict(fit, type = "response")
  for (i in 1:n)
    writeLines(paste(0, dist, fmt(x1[i]), fmt(x2[i]), fmt(y[i]), fmt(m[i]), fmt(pl$fit[i]),
                     fmt(pl$se.fit[i]), fmt(pr[i])), out)
  V <- vcov(fit)
  tri <- c()
  for (i in 1:3) for (j in 1:i) tri <- c(tri, V[i, j])
  writeLines(paste(1, dist, paste(fmt(coef(fit)), collapse = " "), paste(fmt(tri), collapse = " ")), out)
}
close(out)

out <- file("tests/data/passes_pvalue.txt", "w")
writeLines("# d r order c1 c2 c3 c4 mean; the weights are lambda (c_j = sum lambda^j)", out)
writeLines(paste0("# made by tools/oracles/passes_scoring_r.R (", ver, ")"), out)
grid <- ((0:99) + 0.5) / 100
cases <- list(
  list(d = 20, r = 3.2, k = 1, lambda = c(1)),
  list(d = 7.5, r = 0.4, k = 1, lambda = c(1)),
  list(d = 150, r = 9.0, k = 1, lambda = c(1)),
  list(d = 30, r = 4.1, k = 2, lambda = c(1.3, 0.4)),
  list(d = 12, r = 6.0, k = 3, lambda = c(0.9, 0.5, 0.2)),
  list(d = 60, r = 11.5, k = 5, lambda = c(2.0, 1.1, 0.3)),
  list(d = 25, r = 2.2, k = 4, lambda = c(0.7)))
for (cs in cases) {
  q <- qchisq(grid, cs$d) * cs$r / cs$d
  if (cs$k == 1) {
    v <- mean(pchisq(q, 1, lower.tail = FALSE))
  } else {
    w <- c(cs$lambda, rep(1, cs$k - 2))
    v <- mean(mgcv:::liu2(q, w))
  }
  cj <- sapply(1:4, function(j) sum(cs$lambda^j))
  writeLines(paste(fmt(cs$d), fmt(cs$r), cs$k, paste(fmt(cj), collapse = " "), fmt(v)), out)
}
close(out)
