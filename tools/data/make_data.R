# Writes the driver's bundled data sets from R's own data sets (package 'datasets', part of
# R, GPL-2 | GPL-3). Run from this directory: Rscript make_data.R
#   warpbreaks.csv  counts of warp breaks by wool and tension (Tippett 1950): Poisson counts
#                   with two classification variables, 54 rows
#   quakes.csv      1000 seismic events near Fiji (Harvard PRIM-H project): the number of
#                   reporting stations (a Poisson count) against magnitude, depth, position
#   volcano.csv     heights of Maunga Whau (Auckland) on a 10 m grid (Ross Ihaka), every
#                   third row and column: a surface in two covariates, 609 rows
# Plain RFC 4180 files (the provenance is in README.md beside them).
w <- function(df, file) write.csv(df, file, row.names = FALSE, quote = TRUE)
data(warpbreaks, quakes, volcano)
w(warpbreaks, "warpbreaks.csv")
w(quakes[, c("stations", "mag", "depth", "lat", "long")], "quakes.csv")
rows <- seq(1, nrow(volcano), by = 3)
cols <- seq(1, ncol(volcano), by = 3)
g <- expand.grid(i = rows, j = cols)
v <- data.frame(east = (g$j - 1) * 10, north = (g$i - 1) * 10, height = volcano[cbind(g$i, g$j)])
w(v, "volcano.csv")
