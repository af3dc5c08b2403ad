# Acceptance expectations from R's mgcv: data sets and mgcv's fits of the same models.
#
# Remake:   Rscript tools/oracles/accept_mgcv_r.R   (from the repository root)
# Writes:   tests/data/accept/<case>.csv       the data, one file per data set
#           tests/data/accept/<case>.expect    mgcv's fit of each model, "key value..." lines:
#             model, dist, link, criterion, route, data   how to run the same fit with qvdrive
#             fixscale, fixpower                           a dispersion (negative-binomial k) or
#                                                          Tweedie power held fixed
#             trials                                       the trials column (binomial events/trials)
#             tolerance fixed | given | optimum            smoothing parameters given (given: under
#                                                          links where the engine's information is
#                                                          not mgcv's), or a search that must
#                                                          reach mgcv's minimum
#             converged                                    how mgcv's search ended
#             score                                        the criterion at mgcv's solution
#             scale                                        the dispersion (1 where fixed)
#             edf <term> <value>                           effective df of each smooth
#             logsp <term> <value>                         log smoothing parameter (mgcv's scale)
#             Sscale <term> <value>                        mgcv's penalty scaling of the term
#             chi <term> <stat> <p>                        mgcv's test of the smooth component
#             mse_truth <value>                            mean squared error against the truth
#             truth mean                                   the data's f is the mean itself (else
#                                                          f is on the link scale)
#             reflected                                    the fit is mgcv's of 1 - y (see below)
#             fitted                                       then one fitted mean per data row
#
# The data come from gamSim's test functions with fixed seeds, and from R's own data sets
# (trees, MASS::topo, MASS::birthwt). Every smooth uses the thin-plate regression spline
# (bs = "tp") with the k given in the model, so the engine fits the same span up to its own
# eigen truncation and constraint. mgcv's fits use a tight convergence control so that the
# expectations hold to more digits than the tests ask.
suppressPackageStartupMessages({
    library(mgcv)
    library(MASS)
})
dir.create("tests/data/accept", showWarnings = FALSE, recursive = TRUE)
stamp <- sprintf("# made by tools/oracles/accept_mgcv_r.R (%s, mgcv %s, MASS %s)",
                 R.version.string, packageVersion("mgcv"), packageVersion("MASS"))

writeData <- function(name, d) {
    write.csv(d, sprintf("tests/data/accept/%s.csv", name), row.names = FALSE)
}

ctrl <- gam.control(epsilon = 1e-10, mgcv.tol = 1e-12, newton = list(conv.tol = 1e-10),
                    maxit = 400)

# One expectation: fit `formula` with mgcv by `method` ("GCV.Cp", "GACV.Cp"; UBRE follows
# from a known scale) and `optimizer`, and write what the engine's fit is compared with.
expect <- function(name, dataName, d, formula, family, qvModel, qvDist, qvLink, qvCriterion,
                   qvRoute, truth = NULL, method = "GCV.Cp", extra = character(), sp = NULL,
                   weights = NULL, scale = 0, reflected = FALSE, start = NULL) {
    # Given smoothing parameters: mgcv's single fit, whose criterion is the refitted model's.
    # A given start is searched by Newton's method on either route (below).
    optimizer <- if (qvRoute == "performance" && is.null(sp) && is.null(start)) "perf" else
        c("outer", "newton")
    warned <- character()
    quiet <- function(expr) withCallingHandlers(expr, warning = function(w) {
        warned <<- c(warned, gsub("[[:space:]]+", " ", conditionMessage(w)))
        invokeRestart("muffleWarning")
    })
    fitGam <- function(family, optimizer) {
        # A search started at `start` (mgcv's sp scale): Newton's method on the outer criterion.
        if (!is.null(start))
            return(gam(formula, data = d, family = family, method = method,
                       optimizer = c("outer", "newton"), control = ctrl, scale = scale,
                       in.out = list(sp = start, scale = 1)))
        if (is.null(weights))
            return(gam(formula, data = d, family = family, method = method,
                       optimizer = optimizer, control = ctrl, sp = sp, scale = scale))
        d$.w <- weights
        gam(formula, data = d, family = family, method = method, optimizer = optimizer,
            control = ctrl, sp = sp, weights = .w, scale = scale)
    }
    f <- quiet(fitGam(family, optimizer))
    notes <- character()
    # A Gaussian identity model is fitted by one magic() search, which can stop short of the
    # criterion's minimum (mgcv.conv$fully.converged FALSE). Newton's method on the same
    # criterion (the quasi family with constant variance has the same deviance, scale and
    # criterion) may go lower: the lower of the two is the expectation.
    if (is.null(sp) && family$family == "gaussian" && family$link == "identity") {
        before <- warned
        g <- quiet(fitGam(quasi(link = "identity", variance = "constant"), c("outer", "newton")))
        if (g$gcv.ubre < f$gcv.ubre * (1 - 1e-9)) {
            notes <- sprintf(paste("# mgcv's magic search ended at %.17g (fully converged: %s);",
                                   "its Newton search on the same criterion went lower"),
                             f$gcv.ubre, f$mgcv.conv$fully.converged)
            f <- g
        } else {
            warned <- before
        }
    }
    s <- summary(f)
    con <- file(sprintf("tests/data/accept/%s.expect", name), "w")
    writeLines(c(sprintf("# %s: mgcv gam(%s, family = %s(%s), method = %s, optimizer = %s)",
                         name, paste(deparse(formula), collapse = " "), family$family, family$link, method,
                         paste(optimizer, collapse = "/")),
                 stamp), con)
    writeLines(sprintf("model %s", qvModel), con)
    writeLines(sprintf("data %s.csv", dataName), con)
    writeLines(sprintf("dist %s", qvDist), con)
    writeLines(sprintf("link %s", qvLink), con)
    writeLines(sprintf("criterion %s", qvCriterion), con)
    writeLines(sprintf("route %s", qvRoute), con)
    for (e in extra) writeLines(e, con)
    if (reflected) writeLines("reflected", con)
    # mgcv fits a Gaussian identity model by one magic() call, other models by performance
    # iteration or Newton's method on the outer criterion (outer.info).
    conv <- if (!is.null(sp)) "fixed"
            else if (!is.null(f$outer.info$conv)) gsub(" ", "_", f$outer.info$conv)
            else if (qvRoute == "performance") "performance" else "magic"
    writeLines(sprintf("converged %s", conv), con)
    for (n in notes) writeLines(n, con)
    for (w in warned) writeLines(sprintf("# mgcv warned: %s", w), con)
    # The engine's binomial deviance is measured from zero: its UBRE carries the saturated
    # deviance over n beside mgcv's (its GCV takes the deviance from the saturated model).
    score <- f$gcv.ubre
    if (!is.null(weights) && family$family == "binomial" && qvCriterion == "ubre") {
        p <- f$y
        sat <- -2 * sum(weights * (ifelse(p > 0, p * log(p), 0) +
                                   ifelse(p < 1, (1 - p) * log(1 - p), 0)))
        writeLines(sprintf("# mgcv's UBRE %.17g, plus the saturated deviance over n %.17g",
                           f$gcv.ubre, sat / nrow(d)), con)
        score <- score + sat / nrow(d)
    }
    writeLines(sprintf("score %.17g", score), con)
    writeLines(sprintf("scale %.17g", f$sig2), con)
    for (i in seq_along(f$smooth)) {
        sm <- f$smooth[[i]]
        lab <- gsub(" ", "", sm$label)
        edf <- sum(f$edf[sm$first.para:sm$last.para])
        writeLines(sprintf("edf %s %.17g", lab, edf), con)
        writeLines(sprintf("logsp %s %.17g", lab, log(f$sp[i])), con)
        writeLines(sprintf("Sscale %s %.17g", lab, sm$S.scale), con)
        writeLines(sprintf("chi %s %.17g %.17g", lab, s$s.table[i, 3], s$s.table[i, 4]), con)
    }
    if (!is.null(truth))
        writeLines(sprintf("mse_truth %.17g", mean((fitted(f) - truth)^2)), con)
    writeLines("fitted", con)
    writeLines(sprintf("%.17g", if (reflected) 1 - fitted(f) else fitted(f)), con)
    close(con)
    invisible(f)
}

# gamSim(1): four 1-D terms, Gaussian, Poisson and binary responses.
g1 <- function(dist, scale, seed) {
    set.seed(seed)
    gamSim(1, n = 400, dist = dist, scale = scale, verbose = FALSE)
}
m4 <- "y ~ s(x0, k=10) + s(x1, k=10) + s(x2, k=10) + s(x3, k=10)"
f4 <- y ~ s(x0, bs = "tp", k = 10) + s(x1, bs = "tp", k = 10) + s(x2, bs = "tp", k = 10) +
    s(x3, bs = "tp", k = 10)

d <- g1("normal", 2, 1)
writeData("g1_normal", d[, c("y", "x0", "x1", "x2", "x3", "f")])
for (route in c("outer", "performance")) {
    tag <- if (route == "outer") "outer" else "perf"
    expect(sprintf("g1_normal_gcv_%s", tag), "g1_normal", d, f4, gaussian(), m4, "normal",
           "identity", "gcv", route, truth = d$f)
    expect(sprintf("g1_normal_gacv_%s", tag), "g1_normal", d, f4, gaussian(), m4, "normal",
           "identity", "gacv", route, truth = d$f, method = "GACV.Cp")
}

d <- g1("poisson", 0.25, 2)
writeData("g1_poisson", d[, c("y", "x0", "x1", "x2", "x3", "f")])
for (route in c("outer", "performance")) {
    tag <- if (route == "outer") "outer" else "perf"
    expect(sprintf("g1_poisson_ubre_%s", tag), "g1_poisson", d, f4, poisson(), m4, "poisson",
           "log", "ubre", route, truth = exp(d$f))
}

d <- g1("binary", 1, 3)
writeData("g1_binary", d[, c("y", "x0", "x1", "x2", "x3", "f")])
for (route in c("outer", "performance")) {
    tag <- if (route == "outer") "outer" else "perf"
    expect(sprintf("g1_binary_ubre_%s", tag), "g1_binary", d, f4, binomial(), m4, "binary",
           "logit", "ubre", route, truth = binomial()$linkinv(d$f))
}

# gamSim(2): one 2-D term, Gaussian.
set.seed(4)
g2 <- gamSim(2, n = 400, dist = "normal", scale = 0.1, verbose = FALSE)
d <- data.frame(y = g2$data$y, x = g2$data$x, z = g2$data$z, f = g2$data$f)
writeData("g2_normal", d)
expect("g2_normal_gcv_outer", "g2_normal", d, y ~ s(x, z, bs = "tp", k = 30), gaussian(),
       "y ~ s(x, z, k=30)", "normal", "identity", "gcv", "outer", truth = d$f)

# Every data point a knot (n <= 2000): mgcv's full-rank thin-plate spline of one covariate.
set.seed(5)
n <- 200
x <- sort(runif(n))
ftrue <- sin(2 * pi * x) + 0.5 * x
d <- data.frame(y = ftrue + rnorm(n, sd = 0.3), x = x, f = ftrue)
writeData("full_rank", d)
expect("full_rank_gcv_outer", "full_rank", d, y ~ s(x, bs = "tp", k = n), gaussian(),
       sprintf("y ~ s(x, k=%d)", n), "normal", "identity", "gcv", "outer", truth = d$f)

# R's data sets: gamma with log link (trees), a 2-D surface (topo), binary (birthwt).
d <- data.frame(Volume = trees$Volume, Girth = trees$Girth, Height = trees$Height)
writeData("trees", d)
expect("trees_gamma_gcv_outer", "trees", d,
       Volume ~ s(Girth, bs = "tp", k = 10) + s(Height, bs = "tp", k = 10), Gamma(link = "log"),
       "Volume ~ s(Girth, k=10) + s(Height, k=10)", "gamma", "log", "gcv", "outer")

d <- data.frame(z = topo$z, x = topo$x, y = topo$y)
writeData("topo", d)
expect("topo_normal_gcv_outer", "topo", d, z ~ s(x, y, bs = "tp", k = 40), gaussian(),
       "z ~ s(x, y, k=40)", "normal", "identity", "gcv", "outer")

d <- data.frame(low = birthwt$low, age = birthwt$age, lwt = birthwt$lwt)
writeData("birthwt", d)
expect("birthwt_binary_ubre_outer", "birthwt", d,
       low ~ s(age, bs = "tp", k = 10) + s(lwt, bs = "tp", k = 10), binomial(),
       "low ~ s(age, k=10) + s(lwt, k=10)", "binary", "logit", "ubre", "outer")

# Negative binomial with k known (mgcv's theta = 1/k) and Tweedie with a fixed power (the
# Tweedie family always fits by performance iteration).
set.seed(6)
n <- 400
x <- runif(n)
mu <- exp(1 + sin(2 * pi * x))
theta <- 3
d <- data.frame(y = rnbinom(n, mu = mu, size = theta), x = x, f = mu)
writeData("negbin", d)
expect("negbin_ubre_outer", "negbin", d, y ~ s(x, bs = "tp", k = 10), negbin(theta),
       "y ~ s(x, k=10)", "negbin", "log", "ubre", "outer", truth = d$f,
       extra = c(sprintf("fixscale %.17g", 1 / theta), "truth mean"))

set.seed(7)
mu <- exp(0.5 + cos(2 * pi * x))
d <- data.frame(y = rTweedie(mu, p = 1.5, phi = 1.2), x = x, f = mu)
writeData("tweedie", d)
expect("tweedie_gcv_perf", "tweedie", d, y ~ s(x, bs = "tp", k = 10), Tweedie(p = 1.5),
       "y ~ s(x, k=10)", "tweedie", "log", "gcv", "performance", truth = d$f,
       extra = c("fixpower 1.5", "truth mean"))

# The gamSim(1) Gaussian data in other units: covariates and response divided by 1000. mgcv's
# fit does not depend on the units (its penalties are scaled to the design); the engine's must
# not either, although its criterion is then a million times smaller and its penalties scale
# with the cube of the covariates' units. With the smoothing parameters fixed at mgcv's
# solution (lambda = sp / S.scale on the engine's unscaled penalty) the fitted values are those
# of one penalized least-squares problem.
d <- g1("normal", 2, 1)[, c("y", "x0", "x1", "x2", "x3", "f")]
d[] <- lapply(d, function(v) v / 1000)
writeData("g1_units", d)
for (route in c("outer", "performance")) {
    tag <- if (route == "outer") "outer" else "perf"
    f <- expect(sprintf("g1_units_gcv_%s", tag), "g1_units", d, f4, gaussian(), m4, "normal",
                "identity", "gcv", route, truth = d$f)
}
lambda <- f$sp / sapply(f$smooth, function(sm) sm$S.scale)
fixedModel <- paste("y ~", paste(sprintf("s(x%d, k=10, lambda=%.17g)", 0:3, lambda),
                                 collapse = " + "))
expect("g1_units_gcv_fixed", "g1_units", d, f4, gaussian(), fixedModel, "normal", "identity",
       "gcv", "outer", sp = f$sp, extra = "tolerance fixed")

# A covariate in other units: the gamSim(1) Gaussian data with x1 times 1e-9 and times 1e9
# beside its own units. mgcv scales each penalty to its term's design, so its three fits are
# one fit; the engine's searches are scale-free too, on both routes, and each of its fits must
# agree with mgcv's to the tighter tolerances of a search that reaches the criterion's minimum
# ("tolerance optimum": fitted values within 1e-6 sd(y), edf within 1e-5).
d <- g1("normal", 2, 1)[, c("y", "x0", "x1", "x2", "x3", "f")]
for (u in c("1e-9", "1", "1e9")) {
    du <- d
    du$x1 <- d$x1 * as.numeric(u)
    dataName <- if (u == "1") "g1_normal" else sprintf("g1_x1_%s", u)
    if (u != "1") writeData(dataName, du)
    for (route in c("outer", "performance")) {
        tag <- if (route == "outer") "outer" else "perf"
        expect(sprintf("g1_x1_%s_gcv_%s", u, tag), dataName, du, f4, gaussian(), m4, "normal",
               "identity", "gcv", route, truth = du$f, extra = "tolerance optimum")
    }
}

# Binomial events/trials with the logit link, UBRE (the scale known to be 1). The engine's
# binomial deviance is measured from zero, mgcv's from the saturated model: its UBRE is
# mgcv's plus the data's saturated deviance over n, a constant that does not move the
# minimum. The expectation's score is the engine's form ("score" below; mgcv's own in the
# comment).
set.seed(8)
n <- 400
x1 <- runif(n)
x2 <- runif(n)
trials <- sample(5:25, n, replace = TRUE)
eta <- 0.8 * sin(2 * pi * x1) + 1.5 * (x2 - 0.5)^2 - 0.4
ev <- rbinom(n, trials, binomial()$linkinv(eta))
d <- data.frame(y = ev, trials = trials, x1 = x1, x2 = x2, f = eta)
writeData("binomial", d)
d$p <- d$y / d$trials
f <- expect("binomial_ubre_outer", "binomial", d,
            p ~ s(x1, bs = "tp", k = 10) + s(x2, bs = "tp", k = 10), binomial(),
            "y ~ s(x1, k=10) + s(x2, k=10)", "binomial", "logit", "ubre", "outer",
            truth = d$f, extra = c("trials trials", "tolerance optimum"),
            weights = d$trials)
# The same model by GCV (mgcv's scale = -1: the scale taken as unknown). GCV divides the
# deviance by (n - gamma t)^2, so the saturated deviance does not cancel there: the engine
# takes the deviance from the saturated model for GCV, and its GCV is mgcv's.
expect("binomial_gcv_outer", "binomial", d,
       p ~ s(x1, bs = "tp", k = 10) + s(x2, bs = "tp", k = 10), binomial(),
       "y ~ s(x1, k=10) + s(x2, k=10)", "binomial", "logit", "gcv", "outer",
       truth = d$f, extra = c("trials trials", "tolerance optimum"), weights = d$trials,
       scale = -1)

# Fits that drive eta beyond 9, where the inverse probit and complementary log-log are 1 in
# double precision: binary data under probit, cloglog and loglog, and binomial events/trials
# under cloglog. R has no log-log link: the log-log fit of y is the complementary log-log fit
# of 1 - y with eta negated, one criterion and one penalty ("reflected": the fitted means
# written are 1 minus mgcv's). The links are not canonical, so the engine's criterion is
# tools/oracles/accept_solution_r.R's (.solution files), which the default search must reach;
# mgcv's fits are kept beside them.
set.seed(71)
n <- 300
x <- runif(n)
eta <- 8 * (x - 0.4) + 3 * sin(3 * pi * x)
d <- data.frame(y = rbinom(n, 1, pnorm(eta)), x = x)
writeData("binary_ends", d)
fe <- y ~ s(x, bs = "tp", k = 10)
for (lk in c("probit", "cloglog"))
    expect(sprintf("binary_ends_%s_ubre_outer", lk), "binary_ends", d, fe, binomial(lk),
           "y ~ s(x, k=10)", "binary", lk, "ubre", "outer", extra = "tolerance optimum")
dr <- d
dr$y <- 1 - d$y
expect("binary_ends_loglog_ubre_outer", "binary_ends", dr, fe, binomial("cloglog"),
       "y ~ s(x, k=10)", "binary", "loglog", "ubre", "outer", extra = "tolerance optimum",
       reflected = TRUE)
set.seed(72)
trials <- sample(5:20, n, replace = TRUE)
d <- data.frame(y = rbinom(n, trials, binomial("cloglog")$linkinv(eta)), trials = trials, x = x)
writeData("binomial_ends", d)
d$p <- d$y / d$trials
expect("binomial_ends_cloglog_ubre_outer", "binomial_ends", d, p ~ s(x, bs = "tp", k = 10),
       binomial("cloglog"), "y ~ s(x, k=10)", "binomial", "cloglog", "ubre", "outer",
       extra = c("trials trials", "tolerance optimum"), weights = d$trials)

# MASS's Pima.tr and Pima.te (type coded 1 for "Yes"): binary UBRE fits whose criteria over
# the log smoothing parameters have more than one basin; the search must reach the deepest,
# which mgcv's outer Newton search finds. `terms` are the model's right-hand side for qvdrive
# (every smooth bs = "tp" in mgcv's formula).
pima <- function(p) data.frame(type = as.integer(p$type == "Yes"), npreg = p$npreg, ped = p$ped,
                               glu = p$glu, bmi = p$bmi, age = p$age)
pimaExpect <- function(name, dataName, d, terms) {
    f <- as.formula(paste("type ~", gsub("k=10)", "bs = \"tp\", k = 10)", terms, fixed = TRUE)))
    expect(name, dataName, d, f, binomial(), paste("type ~", terms), "binary", "logit", "ubre",
           "outer", extra = "tolerance optimum")
}
three <- "npreg + ped + s(glu, k=10) + s(bmi, k=10) + s(age, k=10)"
d <- pima(Pima.tr)
writeData("pima", d)
pimaExpect("pima_binary_ubre_outer", "pima", d, three)
d <- pima(Pima.te)
writeData("pimate", d)
pimaExpect("pimate_binary_ubre_outer", "pimate", d, three)
pimaExpect("pimate4_binary_ubre_outer", "pimate", d,
           "s(npreg, k=10) + s(bmi, k=10) + s(age, k=10) + s(ped, k=10)")

# The performance route with every smoothing parameter given (lambda = 1 on the engine's
# scale, mgcv's sp = its penalty scaling): one penalized fit, run to convergence, whose
# criterion is the refitted model's. Under non-canonical links the engine's trace takes the
# observed information where mgcv takes the expected, so edf and criterion differ a little.
set.seed(73)
n <- 200
x <- runif(n)
d <- data.frame(y = 1 / (0.1 + 0.03 * sin(2 * pi * x)) + rnorm(n, sd = 0.5),
                b = rbinom(n, 1, binomial()$linkinv(2 * sin(2 * pi * x))), x = x)
writeData("fixed_lambda", d)
given <- list(list("gamma_log", Gamma("log"), "gamma", "log", "y", "gcv"),
              list("normal_recip", gaussian("inverse"), "normal", "recip", "y", "gcv"),
              list("gamma_recip", Gamma("inverse"), "gamma", "recip", "y", "gcv"),
              list("igaussian_recip2", inverse.gaussian("1/mu^2"), "igaussian", "recip2", "y",
                   "gcv"),
              list("binary_logit", binomial(), "binary", "logit", "b", "ubre"))
for (g in given) {
    fo <- as.formula(sprintf("%s ~ s(x, bs = \"tp\", k = 10)", g[[5]]))
    sc <- gam(fo, family = g[[2]], data = d, fit = FALSE)$smooth[[1]]$S.scale
    expect(sprintf("fixed_lambda_%s_perf", g[[1]]), "fixed_lambda", d, fo, g[[2]],
           sprintf("%s ~ s(x, k=10, lambda=1)", g[[5]]), g[[3]], g[[4]], g[[6]], "performance",
           sp = sc, extra = "tolerance given")
}

# A criterion flat over a wide range of log lambda: a linear trend with a small fast wave.
# From the closed-form starts mgcv's search, and the engine's, end on the plateau of the term's
# null space (GCV 0.1040269, edf 1); a basin some 30 log units below it, behind a ridge, is 8%
# lower (edf 18.6). The expectation is mgcv's Newton search on the same criterion (the quasi
# family with constant variance) started at sp = exp(-10), in that basin; mgcv's default search
# does not reach it.
set.seed(7)
n <- 400
x <- (1:n - 0.5) / n
d <- data.frame(y = 0.5 * x + 0.12 * sin(2 * pi * 9 * x) + 0.3 * rnorm(n), x = x)
writeData("plateau", d)
expect("plateau_normal_gcv_outer", "plateau", d, y ~ s(x, bs = "tp", k = 20),
       quasi(link = "identity", variance = "constant"), "y ~ s(x, k=20)", "normal", "identity",
       "gcv", "outer", extra = "tolerance optimum", start = exp(-10))
# The performance route on it: the working model of a normal response under the identity link
# is the model itself, and so is its criterion, with the same plateau and basin.
expect("plateau_normal_gcv_perf", "plateau", d, y ~ s(x, bs = "tp", k = 20),
       quasi(link = "identity", variance = "constant"), "y ~ s(x, k=20)", "normal", "identity",
       "gcv", "performance", extra = "tolerance optimum", start = exp(-10))
