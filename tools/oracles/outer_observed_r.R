# Outer-iteration minima of GCV and UBRE for families whose link is not canonical, where the
# trace of the influence matrix comes from the observed information of the deviance,
# t = tr((X'WX + sum sp_j S_j)^-1 X'WX) with Newton weights W = w alpha (alpha = 1 + (y - mu)
# (V'/V + g''/g'), as in mgcv's gam.fit3). mgcv reports the trace of the expected (Fisher)
# information for these links, so its own gcv.ubre differs; here the penalized fits come from
# mgcv's gam at given sp on the design (paraPen), the trace and the criterion from R, and the
# minimum from optim (BFGS) polished by Newton steps on central differences.
#   negative binomial, k = 1/theta fixed (theta = 3), log link: UBRE with s = 1
#   gamma, shape 5 fixed, log link: UBRE with s = 1/5
#   gamma, shape estimated, log link: GCV
# Remake: Rscript tools/oracles/outer_observed_r.R > tests/data/outer_observed_r.txt
suppressMessages({library(mgcv); library(MASS)})
set.seed(41)
n <- 250
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(here, "pen_design.R"))
dsg <- penDesign(n)
z <- dsg$z; x1 <- dsg$x1; x2 <- dsg$x2; X <- dsg$X; F1 <- dsg$F1; F2 <- dsg$F2
eta0 <- 0.8 + 0.3 * z + 0.5 * sin(2 * pi * x1) + 0.4 * sin(pi * x2) - 0.3 * sin(3 * pi * x2)
theta <- 3; shape <- 5
cases <- list(
  list(dist = 7, link = 4, crit = 2, fixed = 1 / theta, s = 1, fam = negbin(theta),
       y = rnbinom(n, mu = exp(eta0), size = theta)),
  list(dist = 5, link = 4, crit = 2, fixed = shape, s = 1 / shape, fam = Gamma(link = "log"),
       y = rgamma(n, shape = shape, rate = shape / exp(eta0))),
  list(dist = 5, link = 4, crit = 1, fixed = NA, s = NA, fam = Gamma(link = "log"),
       y = rgamma(n, shape = shape, rate = shape / exp(eta0))))
ctl <- gam.control(epsilon = 1e-14, maxit = 400, mgcv.tol = 1e-14)
state <- function(cs, rho) {
  g <- gam(cs$y ~ X - 1, paraPen = list(X = list(F1, F2, sp = exp(rho))), family = cs$fam,
           scale = if (is.na(cs$s)) 0 else cs$s, control = ctl)
  fam <- fix.family.var(fix.family.link(cs$fam)); mu <- fitted(g); eta <- fam$linkfun(mu)
  me <- fam$mu.eta(eta); V <- fam$variance(mu)
  alpha <- 1 + (cs$y - mu) * (fam$dvar(mu) / V + fam$d2link(mu) * me)
  W <- me^2 / V * alpha
  XWX <- crossprod(X, W * X)
  A <- solve(XWX + exp(rho[1]) * F1 + exp(rho[2]) * F2, XWX)
  D <- deviance(g)
  t <- sum(diag(A))
  v <- if (cs$crit == 1) n * D / (n - t)^2 else D / n - cs$s + 2 * cs$s * t / n
  list(v = v, D = D, edf = c(sum(diag(A)[3:7]), sum(diag(A)[8:12])), mu = mu)
}
cat(sprintf("# made by tools/oracles/outer_observed_r.R, %s, mgcv %s\n", R.version.string,
            packageVersion("mgcv")))
cat("# per case: dist link n criterion(1 GCV, 2 UBRE) fixed family parameter (0: estimated);\n")
cat("# n rows: y 1 fitted x_1..x_12; then criterion deviance edf1 edf2 log(sp1) log(sp2)\n")
cat("# penalties: diag(1, 16, 81, 256, 625) on columns 3..7 and 8..12\n")
for (cs in cases) {
  f <- function(rho) state(cs, rho)$v
  o <- optim(c(0, 0), f, method = "BFGS", control = list(reltol = 1e-15, maxit = 500))
  rho <- o$par
  h <- 1e-3
  for (it in 1:6) {
    gr <- sapply(1:2, function(j) { e <- replace(c(0, 0), j, h); (f(rho + e) - f(rho - e)) / (2 * h) })
    He <- matrix(0, 2, 2)
    for (j in 1:2) for (k in 1:2) {
      ej <- replace(c(0, 0), j, h); ek <- replace(c(0, 0), k, h)
      He[j, k] <- (f(rho + ej + ek) - f(rho + ej - ek) - f(rho - ej + ek) + f(rho - ej - ek)) / (4 * h^2)
    }
    rho <- rho - solve(He, gr)
  }
  s <- state(cs, rho)
  cat(cs$dist, cs$link, n, cs$crit, sprintf("%.17g", if (is.na(cs$fixed)) 0 else cs$fixed), "\n")
  for (i in 1:n) cat(sprintf("%.17g", c(cs$y[i], 1, s$mu[i], X[i, ])), "\n")
  cat(sprintf("%.17g", c(s$v, s$D, s$edf, rho)), "\n")
  write(sprintf("case %d: gradient %s", cs$dist, paste(format(gr), collapse = " ")), stderr())
}
