# Outer-iteration fits of mgcv (gam(..., method = "GCV.Cp", optimizer = c("outer", "newton")))
# on a given design with two penalized blocks passed through paraPen, for four families.
# Remake: Rscript tools/oracles/outer_fit_r.R > tests/data/outer_fit_r.txt
suppressMessages(library(mgcv))
set.seed(40)
n <- 250
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(here, "pen_design.R"))
dsg <- penDesign(n)
z <- dsg$z; x1 <- dsg$x1; x2 <- dsg$x2; X <- dsg$X; F1 <- dsg$F1; F2 <- dsg$F2
eta0 <- 0.4 + 0.3 * z + 0.5 * sin(2 * pi * x1) + 0.4 * sin(pi * x2) - 0.3 * sin(3 * pi * x2)
fams <- list(
  list(dist = 1, link = 1, fam = gaussian(), y = eta0 + rnorm(n, sd = 0.3)),
  list(dist = 4, link = 4, fam = poisson(), y = rpois(n, exp(eta0))),
  list(dist = 3, link = 2, fam = binomial(), trials = 5, y = rbinom(n, 5, plogis(eta0 - 0.4))),
  list(dist = 5, link = 7, fam = Gamma(link = "inverse"),
       y = rgamma(n, shape = 5, rate = 5 * (1 + 0.3 * eta0))))
cat(sprintf("# made by tools/oracles/outer_fit_r.R, %s, mgcv %s\n", R.version.string,
            packageVersion("mgcv")))
cat("# per family: dist link n; n rows: y trials fitted x_1..x_12;\n")
cat("# then gcv.ubre deviance edf1 edf2 log(sp1) log(sp2) scale\n")
cat("# penalties: diag(1, 16, 81, 256, 625) on columns 3..7 and 8..12\n")
ctl <- gam.control(epsilon = 1e-13, maxit = 400, mgcv.tol = 1e-14, newton = list(conv.tol = 1e-12))
for (f in fams) {
  m <- if (is.null(f$trials)) 1 else f$trials
  pp <- list(X = list(F1, F2))
  g <- if (f$dist == 3) {
    gam(cbind(f$y, m - f$y) ~ X - 1, paraPen = pp, family = f$fam, method = "GCV.Cp",
        optimizer = c("outer", "newton"), control = ctl)
  } else {
    gam(f$y ~ X - 1, paraPen = pp, family = f$fam, method = "GCV.Cp",
        optimizer = c("outer", "newton"), control = ctl)
  }
  cat(f$dist, f$link, n, "\n")
  for (i in 1:n) cat(sprintf("%.17g", c(f$y[i], m, fitted(g)[i], X[i, ])), "\n")
  cat(sprintf("%.17g", c(g$gcv.ubre, deviance(g), sum(g$edf[3:7]), sum(g$edf[8:12]), log(g$sp),
                         g$sig2)), "\n")
}
