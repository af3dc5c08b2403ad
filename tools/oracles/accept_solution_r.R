# Acceptance expectations where mgcv's own fit is not the solution of the engine's criterion,
# computed by R on mgcv's basis from the same models and data as tools/oracles/accept_mgcv_r.R:
#
# - Outer route, links that are not canonical (trees_gamma_gcv_outer, negbin_ubre_outer): the
#   engine's criterion takes the trace of the influence matrix from the observed information of
#   the deviance, t = tr((X'WX + S)^-1 X'WX) with Newton weights W = w alpha, alpha = 1 +
#   (y - mu)(V'/V + g''/g'); mgcv's gcv.ubre takes it from the expected (Fisher) information.
#   Penalized fits from gam at given sp, the trace and the criterion from R, the minimum over
#   log sp by L-BFGS-B.
#   Binomial events/trials take the trials as prior weights, and their UBRE carries the
#   saturated deviance over n as the .expect's score does; a reflected case (the log-log fit
#   as the complementary log-log fit of 1 - y) writes 1 minus the fitted means.
# - Performance route, binary (g1_binary_ubre_perf): mgcv's iteration drives s(x3) to sp near
#   e^26, where its fits lose accuracy (at fixed other sp, s(x2)'s edf moves from 5.71 to 5.96
#   between sp e^22 and e^26 of s(x3), which in exact arithmetic is already at its null space);
#   here each step minimizes the working model's UBRE (gam, gaussian, weights, scale 1) by
#   L-BFGS-B, from mgcv's solution until the fitted means move by less than 1e-8.
# Log sp stay within [-20, 15] (mgcv's scale): at 15 a term is at its null space to 1e-6 in edf.
#
# Remake:   Rscript tools/oracles/accept_solution_r.R   (from the repository root)
# Writes:   tests/data/accept/<case>.solution, "key value..." lines as in the .expect files:
#             score                    the criterion at the solution
#             edf <term> <value>       effective df of each smooth
#             logsp <term> <value>     log smoothing parameter (mgcv's scale)
#             fitted                   then one fitted mean per data row
suppressPackageStartupMessages({
    library(mgcv)
    library(MASS)
})
source("tools/oracles/perf_step_r.R")
stamp <- sprintf("# made by tools/oracles/accept_solution_r.R (%s, mgcv %s, MASS %s)",
                 R.version.string, packageVersion("mgcv"), packageVersion("MASS"))
ctrl <- gam.control(epsilon = 1e-12, mgcv.tol = 1e-13, maxit = 400)
lo <- -20
hi <- 15

termEdf <- function(g, A) sapply(g$smooth, function(sm) sum(A[sm$first.para:sm$last.para]))
labels <- function(g) sapply(g$smooth, function(sm) gsub(" ", "", sm$label))

write.solution <- function(name, why, score, g, edf, rho, mu) {
    con <- file(sprintf("tests/data/accept/%s.solution", name), "w")
    writeLines(c(sprintf("# %s: %s", name, why), stamp), con)
    writeLines(sprintf("score %.17g", score), con)
    lab <- labels(g)
    for (i in seq_along(edf)) {
        writeLines(sprintf("edf %s %.17g", lab[i], edf[i]), con)
        writeLines(sprintf("logsp %s %.17g", lab[i], rho[i]), con)
    }
    writeLines("fitted", con)
    writeLines(sprintf("%.17g", mu), con)
    close(con)
}

observedOuter <- function(name, d, formula, family, criterion, scale = 0, weights = NULL,
                          reflected = FALSE) {
    fam <- fix.family.var(fix.family.link(family))
    y <- d[[all.vars(formula)[1]]]
    n <- length(y)
    d$.w <- if (is.null(weights)) rep(1, n) else weights
    state <- function(rho) {
        g <- gam(formula, data = d, family = family, sp = exp(rho), scale = scale, control = ctrl,
                 weights = .w)
        X <- predict(g, type = "lpmatrix")
        S <- matrix(0, ncol(X), ncol(X))
        for (i in seq_along(g$smooth)) {
            sm <- g$smooth[[i]]
            ii <- sm$first.para:sm$last.para
            S[ii, ii] <- S[ii, ii] + exp(rho[i]) * sm$S[[1]]
        }
        mu <- fitted(g)
        me <- fam$mu.eta(fam$linkfun(mu))
        V <- fam$variance(mu)
        W <- d$.w * me^2 / V * (1 + (y - mu) * (fam$dvar(mu) / V + fam$d2link(mu) * me))
        XWX <- crossprod(X, W * X)
        A <- diag(solve(XWX + S, XWX))
        t <- sum(A)
        D <- deviance(g)
        v <- if (criterion == "gcv") n * D / (n - t)^2 else D / n - 1 + 2 * t / n
        list(v = v, g = g, edf = termEdf(g, A), mu = mu)
    }
    g0 <- gam(formula, data = d, family = family, method = "GCV.Cp", scale = scale, control = ctrl,
              weights = .w)
    o <- optim(pmin(pmax(log(g0$sp), lo), hi), function(rho) state(rho)$v, method = "L-BFGS-B",
               lower = lo, upper = hi, control = list(factr = 1, pgtol = 0, maxit = 1000))
    s <- state(o$par)
    score <- s$v
    if (!is.null(weights) && family$family == "binomial" && criterion == "ubre")
        score <- score - 2 * sum(d$.w * (ifelse(y > 0, y * log(y), 0) +
                                         ifelse(y < 1, (1 - y) * log(1 - y), 0))) / n
    write.solution(name, "minimum of the criterion with the observed-information trace",
                   score, s$g, s$edf, o$par, if (reflected) 1 - s$mu else s$mu)
}

boundedPerf <- function(name, d, formula) {
    y <- d[[all.vars(formula)[1]]]
    wf <- update(formula, z ~ .)
    f <- suppressWarnings(gam(formula, data = d, family = binomial(), method = "GCV.Cp",
                              optimizer = "perf", control = ctrl))
    mu <- fitted(f)
    rho <- pmin(pmax(log(f$sp), lo), hi)
    for (it in 1:100) {
        st <- perfStep(d, y, mu, rho, wf, lo, hi, ctrl)
        rho <- st$rho
        change <- max(abs(st$mu - mu))
        mu <- st$mu
        if (change < 1e-8) break
    }
    write.solution(name, sprintf("performance iteration with bounded sp (%d steps)", it),
                   st$value, st$g, termEdf(st$g, st$g$edf), rho, mu)
}

d <- read.csv("tests/data/accept/trees.csv")
observedOuter("trees_gamma_gcv_outer", d,
              Volume ~ s(Girth, bs = "tp", k = 10) + s(Height, bs = "tp", k = 10),
              Gamma(link = "log"), "gcv")
d <- read.csv("tests/data/accept/negbin.csv")
observedOuter("negbin_ubre_outer", d, y ~ s(x, bs = "tp", k = 10), negbin(3), "ubre", scale = 1)
d <- read.csv("tests/data/accept/g1_binary.csv")
boundedPerf("g1_binary_ubre_perf", d,
            y ~ s(x0, bs = "tp", k = 10) + s(x1, bs = "tp", k = 10) + s(x2, bs = "tp", k = 10) +
                s(x3, bs = "tp", k = 10))
d <- read.csv("tests/data/accept/binary_ends.csv")
fe <- y ~ s(x, bs = "tp", k = 10)
for (lk in c("probit", "cloglog"))
    observedOuter(sprintf("binary_ends_%s_ubre_outer", lk), d, fe, binomial(lk), "ubre", scale = 1)
d$y <- 1 - d$y
observedOuter("binary_ends_loglog_ubre_outer", d, fe, binomial("cloglog"), "ubre", scale = 1,
              reflected = TRUE)
d <- read.csv("tests/data/accept/binomial_ends.csv")
d$p <- d$y / d$trials
observedOuter("binomial_ends_cloglog_ubre_outer", d, p ~ s(x, bs = "tp", k = 10),
              binomial("cloglog"), "ubre", scale = 1, weights = d$trials)
