# A penalized inverse Gaussian fit under the 1/mu^2 link at given smoothing parameters on the
# design of fit_inner_r.R, the reference of the inner fit with columns in other units.
#
# Remake:   Rscript tools/oracles/fit_inner_units_r.R   (from the repository root)
# Writes:   tests/data/fit_inner_units_r.txt
# Made with R 4.2.2 and mgcv 1.8-41: gam(y ~ x + A + B, family = inverse.gaussian("1/mu^2"),
# paraPen = list(A = list(SA), B = list(SB)) with each sp given), which minimizes
# D(b) + sum sp_j b_j' S_j b_j (D the deviance), with tightened convergence. The linear
# predictor reaches 0.02 at its smallest, so a full Newton step far from the minimum leaves
# the link's domain.
#
# Lines:
#   y <200 responses, in the rows' order of fit_inner_r.txt>
#   fit <spA> <spB> <deviance>
#   coef <7 coefficients: 1, x, a1..a3, b1, b2>
suppressMessages(library(mgcv))
# The design and penalties as fit_inner_r.R wrote them.
ref <- readLines("tests/data/fit_inner_r.txt")
num <- function(l) as.numeric(strsplit(trimws(l), " +")[[1]][-1])
rows <- do.call(rbind, lapply(grep("^row ", ref, value = TRUE), num))
unpack <- function(p, k) { M <- matrix(0, k, k); M[upper.tri(M, diag = TRUE)] <- p; M <- t(M)
  M[upper.tri(M)] <- t(M)[upper.tri(M)]; M }
penA <- num(sub("^pen A", "pen", grep("^pen A", ref, value = TRUE)))
penB <- num(sub("^pen B", "pen", grep("^pen B", ref, value = TRUE)))
SA <- unpack(penA, 3)
SB <- unpack(penB, 2)
n <- nrow(rows)
x <- rows[, 5]
A <- rows[, 6:8]
B <- rows[, 9:10]
set.seed(7109)
eta <- as.vector(1.2 + 0.6 * x + A %*% c(0.4, -0.3, 0.5) + B %*% c(0.2, 0.6))
y <- rig(n, 1 / sqrt(eta), 0.3)
sp <- c(0.05, 0.02)
g <- suppressWarnings(gam(y ~ x + A + B, family = inverse.gaussian(link = "1/mu^2"),
                          paraPen = list(A = list(SA, sp = sp[1]), B = list(SB, sp = sp[2])),
                          control = gam.control(epsilon = 1e-13, maxit = 400)))
stopifnot(g$converged)
f <- function(v) formatC(v, digits = 17, format = "g")
out <- c(sprintf("# made by tools/oracles/fit_inner_units_r.R with %s, mgcv %s", R.version.string,
                 packageVersion("mgcv")),
         paste("y", paste(f(y), collapse = " ")),
         paste("fit", f(sp[1]), f(sp[2]), f(deviance(g))),
         paste("coef", paste(f(coef(g)), collapse = " ")))
writeLines(out, "tests/data/fit_inner_units_r.txt")
