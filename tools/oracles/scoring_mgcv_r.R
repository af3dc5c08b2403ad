# Scoring and component plot data of spline fits, from R's mgcv predict.gam at fixed smoothing
# parameters.
#
# Remake:   Rscript tools/oracles/scoring_mgcv_r.R   (from the repository root)
# Writes:   tests/data/scoring/<case>.csv        the data of the fit
#           tests/data/scoring/<case>_new.csv    new rows to score
#           tests/data/scoring/<case>.expect     how to run the fit with qvdrive, and mgcv's values:
#             model, dist, args      the qvdrive model and options (the lambda of each s() is
#                                    mgcv's sp divided by the term's S.scale, see below)
#             alpha                  alpha of the confidence limits (z = qnorm(1 - alpha/2))
#             sp <term> <sp> <Sscale> <lambda>
#             new   eta mu se lower upper f_1 .. f_T se_1 .. se_T    one line per new row
#             fit   eta mu se resid pearson                          one line per data row
#             curve <term> x f se        the term's component over its plot grid (101 points)
#             surface <term> x1 x2 f     a two-covariate term over its 31 x 31 grid
#
# Smoothing parameters. mgcv minimises D(b) + sum_j sp_j b'(S_j / S.scale_j)b, where S_j is the
# thin-plate penalty (the integral of the squared derivatives, with the same radial constant
# as the engine's) and S.scale_j = ||S_j||_1 / ||X_j||_inf^2 is smoothCon's rescaling; the
# engine minimises D(b) + sum_j lambda_j b'S_j b with the unscaled penalty. So
# lambda_j = sp_j / S.scale_j, and both fit the same function at those values.
#
# Every smooth is a thin-plate regression spline (bs = "tp") with all data points as knots
# (n <= 2000, mgcv's default max.knots): with k < n both truncate the same eigen basis; with
# k = n both are full rank. The sum-to-zero constraint differs in form (mgcv absorbs it by QR,
# the engine centres the columns) but both give the span of functions with zero sum over the
# data, so fitted values, components and their standard errors agree; coefficients do not.
# The dispersion is held fixed (scale = ...) on both sides so that standard errors do not
# depend on its estimator. The engine's coefficient fit runs with tight gradient tolerances
# (args), so that both sides compare converged fits: at the optimizer's default absolute
# gradient tolerance (1e-5) the full-rank fit stops with its linear predictor 5e-3 away. Data are rounded to 6 decimals so the CSV files hold them exactly.
suppressPackageStartupMessages(library(mgcv))
dir.create("tests/data/scoring", showWarnings = FALSE, recursive = TRUE)
stamp <- sprintf("# made by tools/oracles/scoring_mgcv_r.R (%s, mgcv %s)", R.version.string,
                 packageVersion("mgcv"))
ctrl <- gam.control(epsilon = 1e-13, mgcv.tol = 1e-13, maxit = 400)
alpha <- 0.05
z <- qnorm(1 - alpha / 2)
g17 <- function(v) sprintf("%.17g", v)

# One case. `smooths` lists the smooths as (mgcv formula text, qvdrive text without lambda);
# `parametric` the parametric part of both formulas; `newd` the new rows.
scoringCase <- function(name, d, response, parametric, smooths, family, qvDist, newd,
                        scale, qvArgs = c("--absgconv", "1e-12", "--gconv", "1e-15")) {
    write.csv(d, sprintf("tests/data/scoring/%s.csv", name), row.names = FALSE, quote = FALSE)
    write.csv(newd, sprintf("tests/data/scoring/%s_new.csv", name), row.names = FALSE,
              quote = FALSE)
    rhs <- paste(c(parametric, sapply(smooths, `[[`, 1)), collapse = " + ")
    form <- as.formula(paste(response, "~", rhs))
    # The smoothing parameters: mgcv's own estimate, then held fixed.
    est <- gam(form, data = d, family = family, scale = scale, control = ctrl)
    sp <- signif(est$sp, 6)
    f <- gam(form, data = d, family = family, sp = sp, scale = scale, control = ctrl)
    lambda <- sp / sapply(f$smooth, function(s) s$S.scale)
    qvTerms <- mapply(function(s, l) sub(")$", sprintf(", lambda=%s)", g17(l)), s[[2]]),
                      smooths, lambda)
    qvModel <- paste(response, "~", paste(c(parametric, qvTerms), collapse = " + "))

    con <- file(sprintf("tests/data/scoring/%s.expect", name), "w")
    writeLines(c(sprintf("# %s: mgcv gam(%s, family = %s(%s), sp = fixed, scale = %s)", name,
                         paste(deparse(form), collapse = " "), family$family, family$link,
                         format(scale)), stamp), con)
    writeLines(sprintf("model %s", qvModel), con)
    writeLines(sprintf("dist %s", qvDist), con)
    # A fixed dispersion where the family has one (the engine's gamma parameter is the shape).
    fixed <- if (qvDist %in% c("poisson", "binary") || scale <= 0) character()
             else c("--scale", g17(if (qvDist == "gamma") 1 / scale else scale))
    writeLines(paste(c("args", fixed, qvArgs), collapse = " "), con)
    writeLines(sprintf("alpha %s", g17(alpha)), con)
    for (i in seq_along(f$smooth))
        writeLines(sprintf("sp %d %s %s %s", i, g17(sp[i]), g17(f$smooth[[i]]$S.scale),
                           g17(lambda[i])), con)
    labels <- sapply(f$smooth, function(s) s$label)
    linkinv <- family$linkinv

    # New rows: the whole linear predictor and each smooth's component.
    p <- predict(f, newd, se.fit = TRUE)
    pt <- predict(f, newd, type = "terms", se.fit = TRUE)
    lo <- linkinv(p$fit - z * p$se.fit)
    hi <- linkinv(p$fit + z * p$se.fit)
    for (i in seq_len(nrow(newd)))
        writeLines(paste("new", paste(g17(c(p$fit[i], linkinv(p$fit[i]), p$se.fit[i],
                                              pmin(lo[i], hi[i]), pmax(lo[i], hi[i]),
                                              pt$fit[i, labels], pt$se.fit[i, labels])),
                                      collapse = " ")), con)
    # The fit's own rows, with their residuals.
    pf <- predict(f, d, se.fit = TRUE)
    rr <- residuals(f, type = "response")
    rp <- residuals(f, type = "pearson")
    for (i in seq_len(nrow(d)))
        writeLines(paste("fit", paste(g17(c(pf$fit[i], linkinv(pf$fit[i]), pf$se.fit[i], rr[i],
                                              rp[i])), collapse = " ")), con)
    # Plot grids over each term's covariate range: 100 intervals along a curve, 30 along each
    # axis of a surface (the intervals qvdrive asks for).
    for (i in seq_along(f$smooth)) {
        sm <- f$smooth[[i]]
        grid <- d[rep(1, if (sm$dim == 1) 101 else 31^2), , drop = FALSE]
        if (sm$dim == 1) {
            v <- d[[sm$term]]
            a <- min(v)
            b <- max(v)
            grid[[sm$term]] <- a + (0:100) * (b - a) / 100
        } else {
            v1 <- d[[sm$term[1]]]
            v2 <- d[[sm$term[2]]]
            g1 <- min(v1) + (0:30) * (max(v1) - min(v1)) / 30
            g2 <- min(v2) + (0:30) * (max(v2) - min(v2)) / 30
            grid[[sm$term[1]]] <- rep(g1, each = 31) # the second covariate runs fastest
            grid[[sm$term[2]]] <- rep(g2, times = 31)
        }
        q <- predict(f, grid, type = "terms", se.fit = TRUE)
        for (g in seq_len(nrow(grid))) {
            if (sm$dim == 1) {
                writeLines(sprintf("curve %d %s %s %s", i, g17(grid[[sm$term]][g]),
                                   g17(q$fit[g, sm$label]), g17(q$se.fit[g, sm$label])), con)
            } else {
                writeLines(sprintf("surface %d %s %s %s", i, g17(grid[[sm$term[1]]][g]),
                                   g17(grid[[sm$term[2]]][g]), g17(q$fit[g, sm$label])), con)
            }
        }
    }
    close(con)
    cat(name, ": sp", format(sp), " lambda", format(lambda), " edf", format(sum(f$edf)), "\n")
}

r6 <- function(v) round(v, 6)

# Full rank: 40 evenly spaced points, every one a knot and k = n. (With irregular spacing the
# engine's starting sweep finds some of the full-rank basis columns aliased at its tolerance and
# fits the others; evenly spaced points keep every column.)
set.seed(21)
n <- 40
x <- r6(seq(0, 1, length.out = n))
d <- data.frame(y = r6(sin(2 * pi * x) + 0.5 * x + rnorm(n, sd = 0.3)), x = x)
newd <- data.frame(x = r6(c(0.013, 0.1, 0.25, 0.333333, 0.5, 0.61, 0.77, 0.9, 0.987, x[7])))
scoringCase("fullrank_normal", d, "y", character(), list(c("s(x, bs = \"tp\", k = 40)",
            "s(x, k=40)")), gaussian(), "normal", newd, scale = 0.09)

# Truncated (k = 10 of 150 data knots) with a linear term beside the smooth.
set.seed(22)
n <- 150
d <- data.frame(x0 = r6(runif(n)), z = r6(runif(n)))
d$y <- r6(2 * d$z + sin(3 * d$x0) + rnorm(n, sd = 0.4))
newd <- data.frame(x0 = r6(runif(12)), z = r6(runif(12)))
scoringCase("trunc_normal", d[, c("y", "x0", "z")], "y", "z",
            list(c("s(x0, bs = \"tp\", k = 10)", "s(x0, k=10)")), gaussian(), "normal",
            newd, scale = 0.16)

# The same with the dispersion estimated: mgcv's sig2 is the Pearson statistic over the
# residual degrees of freedom n - edf, the engine's moment estimate of --scale-method pearson.
scoringCase("trunc_normal_phi", d[, c("y", "x0", "z")], "y", "z",
            list(c("s(x0, bs = \"tp\", k = 10)", "s(x0, k=10)")), gaussian(), "normal",
            newd, scale = 0,
            qvArgs = c("--scale-method", "pearson", "--absgconv", "1e-12", "--gconv", "1e-15"))

# Poisson, two smooths (log link; the dispersion is 1).
set.seed(23)
n <- 200
d <- data.frame(x0 = r6(runif(n)), x1 = r6(runif(n)))
d$y <- rpois(n, exp(0.5 + sin(2 * pi * d$x0) + 0.8 * d$x1^2))
newd <- data.frame(x0 = r6(runif(12)), x1 = r6(runif(12)))
scoringCase("trunc_poisson", d[, c("y", "x0", "x1")], "y", character(),
            list(c("s(x0, bs = \"tp\", k = 10)", "s(x0, k=10)"),
                 c("s(x1, bs = \"tp\", k = 10)", "s(x1, k=10)")), poisson(), "poisson",
            newd, scale = 1)

# Binary with the logit link.
set.seed(24)
n <- 200
d <- data.frame(x = r6(runif(n)))
d$y <- rbinom(n, 1, binomial()$linkinv(2 * sin(2 * pi * d$x)))
newd <- data.frame(x = r6(runif(12)))
scoringCase("trunc_binary", d[, c("y", "x")], "y", character(),
            list(c("s(x, bs = \"tp\", k = 10)", "s(x, k=10)")), binomial(), "binary", newd,
            scale = 1)

# A surface: one smooth of two covariates (k = 20 of 120 data knots).
set.seed(25)
n <- 120
d <- data.frame(x = r6(runif(n)), w = r6(runif(n)))
d$y <- r6(sin(2 * d$x) * cos(3 * d$w) + rnorm(n, sd = 0.2))
newd <- data.frame(x = r6(runif(12)), w = r6(runif(12)))
scoringCase("surface_normal", d[, c("y", "x", "w")], "y", character(),
            list(c("s(x, w, bs = \"tp\", k = 20)", "s(x, w, k=20)")), gaussian(), "normal",
            newd, scale = 0.04)
