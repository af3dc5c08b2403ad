# Reference values of the output-table tests, from R.
#   tests/data/tables_penalty.txt: a radial matrix over four knots, its eigenpairs and the
#     rank-3 reconstruction from the three eigenpairs of largest magnitude.
#   tests/data/tables_wald.txt: Wald chi-squares (b / (sqrt(v) sqrt(s)))^2 and their upper-tail
#     probabilities with one degree of freedom.
# Remake from the repository root: Rscript tools/oracles/tables_r.R
ver <- R.version.string
out <- function(name, header, rows) {
  con <- file(file.path("tests", "data", name), "w")
  writeLines(header, con)
  writeLines(sprintf("# made by tools/oracles/tables_r.R (%s)", ver), con)
  writeLines(rows, con)
  close(con)
}
f <- function(x) sprintf("%.17g", x)

# Knots 0, 1, 2.5, 4 in one covariate; eta(r) = r^3 / 12 (penalty order 2).
x <- c(0, 1, 2.5, 4)
n <- length(x)
E <- outer(x, x, function(a, b) abs(a - b)^3 / 12)
e <- eigen(E, symmetric = TRUE)
keep <- order(abs(e$values), decreasing = TRUE)[1:3]
lam <- e$values[keep]
U <- e$vectors[, keep, drop = FALSE]
R <- U %*% diag(lam) %*% t(U)
rows <- character(0)
for (i in 1:n) for (j in 1:n) rows <- c(rows, paste(1, i - 1, j - 1, f(E[i, j])))
for (j in 1:3) rows <- c(rows, paste(2, j - 1, f(lam[j])))
for (j in 1:3) for (i in 1:n) rows <- c(rows, paste(3, j - 1, i - 1, f(U[i, j])))
for (i in 1:n) for (l in 1:n) rows <- c(rows, paste(4, i - 1, l - 1, f(R[i, l])))
out("tables_penalty.txt",
    "# kind i j value: 1 E(i,j); 2 eigenvalue j (then i is the value); 3 eigenvector j entry i; 4 reconstruction (i,l)",
    rows)

# b v s: ChiSq = (b / (sqrt(v) sqrt(s)))^2, ProbChisq = P(X > ChiSq), X chi-square with 1 df.
cases <- rbind(
  c(1.5, 0.04, 1),
  c(-0.3, 0.25, 2),
  c(2e-3, 1, 1),
  c(5, 0.01, 1),
  c(0.7, 0.09, 0.5),
  c(1e156, 1e300, 1e10),
  c(-12, 1, 1),
  c(40, 1, 1)
)
rows <- apply(cases, 1, function(r) {
  chi <- (r[1] / (sqrt(r[2]) * sqrt(r[3])))^2
  paste(f(r[1]), f(r[2]), f(r[3]), f(chi), f(pchisq(chi, 1, lower.tail = FALSE)))
})
out("tables_wald.txt", "# b v s chisq prob", rows)
