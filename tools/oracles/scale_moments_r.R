# Moment estimates of the dispersion (--scale-method pearson|deviance), the reference of the
# scale cases of tests/accept: standard errors and the family parameter of spline fits by
# mgcv and of parametric fits by glm.
#
# Remake:   Rscript tools/oracles/scale_moments_r.R   (from the repository root)
# Writes:   tests/data/accept/scale_moments.txt, tests/data/accept/airquality.csv (the complete
#           rows of R's airquality), tests/data/accept/whiteside.csv (MASS)
# Made with R 4.2.2, mgcv 1.8-41, MASS 7.3-58.2.
#
# Lines: <case> <parameter> <column> <value>, the parameter and column as the engine's
# ParameterEstimates table names them. The family parameter (row Dispersion) is the
# dispersion phi, for the gamma family the shape 1/phi. Spline fits: mgcv's gam with
# gam.control(scale.est = "pearson" or "deviance"), method GCV.Cp, the outer (newton) or
# performance optimizer as the case's route. Parametric fits: glm's coefficients with the
# moment dispersion over n - p; the standard errors from the observed information of the
# coefficients (what the engine reports) times that dispersion: for the normal identity
# model glm's own, for the gamma log model phi (X' diag(y/mu) X)^-1. mgcv's performance
# route takes the Pearson estimate whatever scale.est says: no deviance case there.
suppressMessages({ library(mgcv); library(MASS) })
dir <- "tests/data/accept"
fmt <- function(v) trimws(formatC(v, digits = 17, format = "g"))
lines <- c("# made by tools/oracles/scale_moments_r.R",
           sprintf("# %s, mgcv %s, MASS %s", R.version.string,
                   as.character(packageVersion("mgcv")), as.character(packageVersion("MASS"))))
add <- function(case, par, col, v) lines <<- c(lines, paste(case, par, col, fmt(v)))

aq <- airquality[complete.cases(airquality), ]
write.csv(aq, file.path(dir, "airquality.csv"), row.names = FALSE)
write.csv(whiteside, file.path(dir, "whiteside.csv"), row.names = FALSE)
trees <- read.csv(file.path(dir, "trees.csv"))
tw <- read.csv(file.path(dir, "tweedie.csv"))

spline <- function(case, formula, family, data, est, optimizer, shape) {
  ctl <- gam.control(scale.est = est, epsilon = 1e-12)
  b <- gam(formula, family = family, data = data, method = "GCV.Cp", optimizer = optimizer,
           control = ctl)
  s <- summary(b)
  add(case, "Intercept", "StdErr", s$p.table[1, 2])
  add(case, "Dispersion", "Estimate", if (shape) 1 / b$sig2 else b$sig2)
}
f1 <- Volume ~ s(Girth, k = 5) + s(Height, k = 5)
for (est in c("pearson", "deviance")) {
  spline(paste0("trees_", est, "_outer"), f1, Gamma(link = log), trees, est, "outer", TRUE)
}
spline("trees_pearson_perf", f1, Gamma(link = log), trees, "pearson", "perf", TRUE)
spline("airquality_pearson_outer", Ozone ~ s(Solar.R) + s(Wind) + s(Temp), Gamma(link = log),
       aq, "pearson", "outer", TRUE)
spline("tweedie_pearson_perf", y ~ s(x, k = 10), Tweedie(1.5, link = log), tw, "pearson",
       "perf", FALSE)

# Parametric fits.
g <- glm(Gas ~ Insul + Insul:Temp, data = whiteside, control = glm.control(epsilon = 1e-15))
phi <- sum(residuals(g, "pearson")^2) / g$df.residual
se <- sqrt(diag(phi * solve(crossprod(model.matrix(g)))))
names(se) <- c("Intercept", "Insul After", "Insul*Temp Before", "Insul*Temp After")
for (p in names(se)) add("whiteside_pearson", p, "StdErr", se[[p]])
add("whiteside_pearson", "Dispersion", "Estimate", phi)

g <- glm(Volume ~ Girth + Height, family = Gamma(link = log), data = trees,
         control = glm.control(epsilon = 1e-15, maxit = 100))
X <- model.matrix(g)
mu <- fitted(g)
for (est in c("pearson", "deviance")) {
  stat <- if (est == "pearson") sum(residuals(g, "pearson")^2) else deviance(g)
  phi <- stat / g$df.residual
  se <- sqrt(diag(phi * solve(crossprod(X, X * (trees$Volume / mu)))))
  case <- paste0("trees_gamma_", est)
  add(case, "Intercept", "StdErr", se[1])
  add(case, "Girth", "StdErr", se[2])
  add(case, "Height", "StdErr", se[3])
  add(case, "Dispersion", "Estimate", 1 / phi)
}
writeLines(lines, file.path(dir, "scale_moments.txt"))
