# mgcv's fits of two models whose covariate is in extreme units, in those units and rescaled:
# a normal reciprocal-link fit with x in units of 1e6 and an inverse Gaussian log-link fit with
# x2 in units of 1e-6 (the data: tests/data/accept/units_*.csv). mgcv scales each penalty to its
# term's design, so its fits in the three units are one fit; the engine's must be too.
#
# Remake:   Rscript tools/oracles/units_mgcv_r.R   (from the repository root)
# Writes:   tests/data/accept/units_mgcv.txt, lines "<case> <key> values...":
#             <case> model, dist, link, data, column   how to run the fit with qvdrive, and the
#                                                      covariate whose units change
#             <case> score <factor> <gcv>              mgcv's GCV with the column times factor
#             <case> edf <factor> <edf>                the smooth's effective df
#             <case> fitted <values...>                mgcv's fitted means at factor 1
suppressPackageStartupMessages(library(mgcv))
ctrl <- gam.control(epsilon = 1e-10, mgcv.tol = 1e-12, newton = list(conv.tol = 1e-10),
                    maxit = 400)
out <- file("tests/data/accept/units_mgcv.txt", "w")
writeLines(sprintf("# made by tools/oracles/units_mgcv_r.R (%s, mgcv %s)", R.version.string,
                   packageVersion("mgcv")), out)
cases <- list(
    list(name = "recip", data = "units_recip_1e6.csv", column = "x", k = 10,
         family = gaussian("inverse"), dist = "normal", link = "recip",
         factors = c(1e-12, 1e-6, 1)),
    list(name = "ig_log", data = "units_ig_log_1e-6.csv", column = "x2", k = 17,
         family = inverse.gaussian("log"), dist = "igaussian", link = "log",
         factors = c(1, 1e6, 1e12)))
for (cs in cases) {
    d <- read.csv(file.path("tests/data/accept", cs$data))
    writeLines(sprintf("%s model y ~ s(%s, k=%d)", cs$name, cs$column, cs$k), out)
    writeLines(sprintf("%s dist %s", cs$name, cs$dist), out)
    writeLines(sprintf("%s link %s", cs$name, cs$link), out)
    writeLines(sprintf("%s data %s", cs$name, cs$data), out)
    writeLines(sprintf("%s column %s", cs$name, cs$column), out)
    fo <- as.formula(sprintf("y ~ s(%s, bs = \"tp\", k = %d)", cs$column, cs$k))
    for (f in cs$factors) {
        du <- d
        du[[cs$column]] <- d[[cs$column]] * f
        g <- gam(fo, data = du, family = cs$family, method = "GCV.Cp", control = ctrl)
        writeLines(sprintf("%s score %.17g %.17g", cs$name, f, g$gcv.ubre), out)
        writeLines(sprintf("%s edf %.17g %.17g", cs$name, f, sum(g$edf[-1])), out)
        if (f == 1)
            writeLines(paste(cs$name, "fitted", paste(sprintf("%.17g", fitted(g)), collapse = " ")),
                       out)
    }
}
close(out)
