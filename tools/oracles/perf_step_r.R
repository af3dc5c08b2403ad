# One step of a binary performance iteration in R (used by accept_solution_r.R and
# perf_iterates_r.R): from the means mu, the working model (z = logit mu + (y - mu) / w,
# weights w = mu (1 - mu)) of the formula wf (response z), its UBRE (gam, gaussian, scale 1)
# minimized over log sp by L-BFGS-B from rho within [lo, hi], and the refit there.
# Returns the minimum (value), where (rho), the refit (g) and its means (mu).
perfStep <- function(d, y, mu, rho, wf, lo, hi, ctrl) {
    w <- mu * (1 - mu)
    dd <- cbind(d, z = qlogis(mu) + (y - mu) / w, w = w)
    U <- function(r) gam(wf, data = dd, weights = w, family = gaussian(), scale = 1,
                         sp = exp(r), control = ctrl)$gcv.ubre
    o <- optim(rho, U, method = "L-BFGS-B", lower = lo, upper = hi,
               control = list(factr = 10, pgtol = 0))
    g <- gam(wf, data = dd, weights = w, family = gaussian(), scale = 1, sp = exp(o$par),
             control = ctrl)
    list(value = o$value, rho = o$par, g = g, mu = plogis(fitted(g)))
}
