# Poisson fits under the identity link whose minimum drives means of counts of 0 to 0, the
# reference of the engine's fits held at that bound.
#
# Remake:   Rscript tools/oracles/bound_counts_r.R   (from the repository root)
# Writes:   tests/data/accept/bound_counts_r.txt
# Made with R 4.2.2 and mgcv 1.8-41.
#
# Where a count is 0 its deviance 2 mu has no curvature and the minimum of the penalized
# deviance over the closed range mu >= 0 has means at 0; mgcv's own search ends there with
# "step failed" and a step count of 200 on the first case (UBRE 0.06022). The minimum is taken
# as the limit of fits in which the counts of 0 are t (a barrier t log mu): mgcv's fits with
# t = 1e-8 and 1e-12 times the mean count, fully converged (epsilon 1e-12). At the smoothing parameters mgcv finds there the file
# gives the criterion in the engine's form, UBRE = D/n + 2 tr(A)/n - 1 with A from the observed
# information (weights y/mu^2; the row whose mean goes to 0 counts fully, its hat value 1),
# from a QR factorization of [W^(1/2) X; E] (E'E the penalty; the normal equations lose digits
# to the large weight), D the deviance of the counts themselves, and the fitted means.
# Cases: mu0, tests/data/accept/bound_counts.csv (the 887 rows of the reproducer, y ~
# s(x1a, x1b, k = 29) + s(x2, k = 10, m = 3) + g + xl); line80, counts
# floor(30 max(0, x - 1/4)^1.5 + (1 + sin 7i)/2) at x = (i + 1/2)/80 (y ~ s(x, k = 8)).
# Lines: lambda <case> <j> <lambda on the engine's scale, sp / S.scale>
#        ubre <case> <t> <UBRE> <tr(A)>        (t as a share of the mean count; 0: the limit,
#                                              taken at t = 1e-12: from 1e-8 it moves by 3e-10
#                                              and 1.5e-6)
#        mgcv <case> <mgcv's own UBRE, its search on the counts themselves>
#        fitted <case> <i> <mean>              (at t = 1e-12)
suppressMessages(library(mgcv))
fmt <- function(v) trimws(formatC(v, digits = 17, format = "g"))
out <- c("# made by tools/oracles/bound_counts_r.R",
         sprintf("# %s, mgcv %s", R.version.string, as.character(packageVersion("mgcv"))))
obsUbre <- function(b, y) {
  X <- model.matrix(b); mu <- fitted(b); n <- length(y)
  S <- matrix(0, ncol(X), ncol(X))
  for (k in seq_along(b$smooth)) {
    sm <- b$smooth[[k]]; i <- sm$first.para:sm$last.para
    S[i, i] <- S[i, i] + b$sp[k] * sm$S[[1]]
  }
  E <- t(mroot(S, rank = qr(S)$rank))
  Q <- qr.Q(qr(rbind(sqrt(y / mu^2) * X, E)))
  tr <- sum(Q[1:n, ]^2)
  y0 <- ifelse(y < 1e-6, 0, y)
  dev <- sum(poisson()$dev.resids(y0, mu, rep(1, n)))
  c(dev / n + 2 * tr / n - 1, tr)
}
run <- function(case, d, fo) {
  own <- suppressWarnings(gam(fo, family = poisson(link = "identity"), data = d))
  out <<- c(out, paste("mgcv", case, fmt(own$gcv.ubre)))
  ctl <- gam.control(epsilon = 1e-12, maxit = 500)
  m <- mean(d$y)
  res <- list()
  for (t in c(1e-8, 1e-12)) {
    dt <- d
    dt$y <- ifelse(d$y == 0, t * m, d$y)
    b <- suppressWarnings(gam(fo, family = poisson(link = "identity"), data = dt, control = ctl))
    stopifnot(b$outer.info$conv == "full convergence")
    u <- obsUbre(b, dt$y)
    out <<- c(out, paste("ubre", case, fmt(t), fmt(u[1]), fmt(u[2])))
    res[[length(res) + 1]] <- list(b = b, u = u)
  }
  b <- res[[2]]$b
  out <<- c(out, paste("ubre", case, 0, fmt(res[[2]]$u[1]), fmt(res[[2]]$u[2])))
  lam <- b$sp / sapply(b$smooth, function(sm) sm$S.scale)
  for (j in seq_along(lam)) out <<- c(out, paste("lambda", case, j, fmt(lam[[j]])))
  f <- fitted(b)
  for (i in seq_along(f)) out <<- c(out, paste("fitted", case, i, fmt(f[[i]])))
}
d <- read.csv("tests/data/accept/bound_counts.csv")
d$g <- factor(d$g)
run("mu0", d, y ~ s(x1a, x1b, k = 29) + s(x2, k = 10, m = 3) + g + xl)
i <- 0:79
x <- (i + 0.5) / 80
d <- data.frame(x = x, y = floor(30 * pmax(0, x - 0.25)^1.5 + 0.5 * (1 + sin(7 * i))))
run("line80", d, y ~ s(x, k = 8))
writeLines(out, "tests/data/accept/bound_counts_r.txt")
