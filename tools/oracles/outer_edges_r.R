# Fits whose outer search meets points the summary refuses or basins that one-term probes miss:
# mgcv's optimum and the engine's criterion there.
#
# Remake:   Rscript tools/oracles/outer_edges_r.R   (from the repository root)
# Writes:   tests/data/accept/outer_edges_r.txt
# Made with R 4.2.2 and mgcv 1.8-41.
#
# mgcv searches the criterion with its own Newton method (GCV.Cp, tight tolerances); at the
# smoothing parameters it finds, the fit is refitted to convergence and the criterion taken in
# the engine's form: D the deviance, tr(A) with A = (X'WX + S)^-1 X'WX from the observed
# information (mgcv's Newton weights, negative where the family's curvature is), GCV =
# n D / (n - tr A)^2, UBRE = D / n + 2 tr(A) / n - 1. The system is solved scaled to a unit
# diagonal: null-space penalties near e^15 leave it too ill-conditioned for LAPACK's default
# tolerance.
# Cases: ig_identity, tests/data/accept/ig_identity_pole.csv (113 rows of a random model,
# inverse Gaussian, identity link, y ~ s(x1, k = 20) + s(x2, k = 10) + s(x3, k = 8) +
# s(x4, k = 20)), where a term's edf computed from the observed information turns negative and
# the trace runs to a pole on the way from the engine's start to lower criteria; ig_basins,
# tests/data/accept/ig_identity_two_basins.csv (62 rows of another, y ~ s(x1, k = 20) +
# s(x2, k = 15)), whose lower basin has x1 on its null space, behind a ridge that probes a
# step or two away from the engine's first end do not cross. The refit at mgcv's smoothing
# parameters converges to a relative change of 1e-9 (below, rounding keeps it cycling).
# Lines: mgcv <case> <mgcv's own criterion>
#        crit <case> <the engine's criterion at mgcv's optimum> <tr(A)>
#        edf <case> <j> <term j's edf there>
#        lambda <case> <j> <lambda on the engine's scale, sp / S.scale>
suppressMessages(library(mgcv))
fmt <- function(v) trimws(formatC(v, digits = 17, format = "g"))
out <- c("# made by tools/oracles/outer_edges_r.R",
         sprintf("# %s, mgcv %s", R.version.string, as.character(packageVersion("mgcv"))))
engineCrit <- function(b, crit, sp) {
  X <- model.matrix(b); mu <- fitted(b); y <- b$y; n <- length(y)
  fam <- fix.family.link(fix.family.var(b$family))
  S <- matrix(0, ncol(X), ncol(X))
  for (k in seq_along(b$smooth)) {
    sm <- b$smooth[[k]]; i <- sm$first.para:sm$last.para
    S[i, i] <- S[i, i] + sp[k] * sm$S[[1]]
  }
  me <- fam$mu.eta(fam$linkfun(mu)); V <- fam$variance(mu)
  alpha <- 1 + (y - mu) * (fam$dvar(mu) / V + fam$d2link(mu) * me)
  w <- alpha * me^2 / V
  XWX <- crossprod(X, w * X)
  H <- XWX + S; g <- 1 / sqrt(abs(diag(H)))
  A <- solve(g * t(g * H), g * t(g * XWX), tol = 0)
  tr <- sum(diag(A)); D <- sum(fam$dev.resids(y, mu, rep(1, n)))
  edf <- sapply(b$smooth, function(sm) sum(diag(A)[sm$first.para:sm$last.para]))
  v <- if (crit == "gcv") n * D / (n - tr)^2 else D / n + 2 * tr / n - 1
  list(v = v, tr = tr, edf = edf)
}
run <- function(case, file, fam, fo, crit) {
  d <- read.csv(file)
  ctl <- gam.control(epsilon = 1e-10, mgcv.tol = 1e-12, newton = list(conv.tol = 1e-10),
                     maxit = 400)
  own <- suppressWarnings(gam(fo, data = d, family = fam, method = "GCV.Cp", control = ctl))
  out <<- c(out, paste("mgcv", case, fmt(own$gcv.ubre)))
  b <- gam(fo, data = d, family = fam, sp = own$sp,
           control = gam.control(epsilon = 1e-9, maxit = 1000))
  stopifnot(b$converged)
  u <- engineCrit(b, crit, own$sp)
  out <<- c(out, paste("crit", case, fmt(u$v), fmt(u$tr)))
  for (j in seq_along(u$edf)) out <<- c(out, paste("edf", case, j, fmt(u$edf[j])))
  lam <- own$sp / sapply(own$smooth, function(sm) sm$S.scale)
  for (j in seq_along(lam)) out <<- c(out, paste("lambda", case, j, fmt(lam[[j]])))
}
run("ig_identity", "tests/data/accept/ig_identity_pole.csv", inverse.gaussian("identity"),
    y ~ s(x1, bs = "tp", k = 20) + s(x2, bs = "tp", k = 10) + s(x3, bs = "tp", k = 8) +
      s(x4, bs = "tp", k = 20), "gcv")
run("ig_basins", "tests/data/accept/ig_identity_two_basins.csv", inverse.gaussian("identity"),
    y ~ s(x1, bs = "tp", k = 20) + s(x2, bs = "tp", k = 15), "gcv")
writeLines(out, "tests/data/accept/outer_edges_r.txt")
