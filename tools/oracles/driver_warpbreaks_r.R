# Poisson fit of the bundled warp-breaks data by R's glm, in the driver's parameterisation:
# every level of a classification variable has a column, the last level (levels sorted by
# their text) carries none, and so do interaction columns with a last level (contr.SAS over
# sorted levels gives exactly the non-aliased columns, in the driver's order).
#
# Remake:   Rscript tools/oracles/driver_warpbreaks_r.R   (from the repository root)
# Reads:    tools/data/warpbreaks.csv
# Writes:   tests/data/driver_warpbreaks.txt
#   one row per non-aliased parameter, in table order: estimate, standard error
#   then a row "deviance df" of the fit
d <- read.csv("tools/data/warpbreaks.csv")
d$wool <- factor(d$wool, levels = sort(unique(d$wool)))
d$tension <- factor(d$tension, levels = sort(unique(d$tension)))
options(contrasts = c("contr.SAS", "contr.poly"))
f <- glm(breaks ~ wool + tension + wool:tension, family = poisson, data = d,
         control = glm.control(epsilon = 1e-14, maxit = 100))
s <- summary(f)$coefficients
out <- "tests/data/driver_warpbreaks.txt"
con <- file(out, "w")
writeLines(c("# breaks ~ wool + tension + wool:tension, Poisson, log link: estimate stderr",
             paste0("# rows: ", paste(rownames(s), collapse = " "), "; last row: deviance df"),
             sprintf("# made by tools/oracles/driver_warpbreaks_r.R (%s)", R.version.string)),
           con)
for (i in seq_len(nrow(s))) writeLines(sprintf("%.17g %.17g", s[i, 1], s[i, 2]), con)
writeLines(sprintf("%.17g %d", deviance(f), df.residual(f)), con)
close(con)
