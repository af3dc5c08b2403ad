// The Moré-Thuente line search (Moré and Thuente, ACM TOMS 20, 1994): a step along d that
// satisfies the sufficient-decrease and curvature conditions, found by safeguarded cubic and
// quadratic interpolation inside an interval of uncertainty. A trial point whose evaluation
// fails counts as infeasible: the largest allowed step drops below it and the search starts
// again from the accepted end.
#include <cmath>

#include "optimizer_internal.h"

namespace qvhost::optim {

namespace {

// One update of the interval [stx, sty] and a new trial step (the routine dcstep of the paper).
void stepUpdate(double &stx, double &fx, double &dx, double &sty, double &fy, double &dy,
                double &stp, double fp, double dp, bool &brackt, double stpmin, double stpmax) {
    double sgnd = dp * (dx / std::fabs(dx));
    double stpf;
    if (fp > fx) {
        double theta = 3.0 * (fx - fp) / (stp - stx) + dx + dp;
        double s = std::fmax(std::fabs(theta), std::fmax(std::fabs(dx), std::fabs(dp)));
        double gamma =
            s * std::sqrt(std::fmax(0.0, (theta / s) * (theta / s) - (dx / s) * (dp / s)));
        if (stp < stx) gamma = -gamma;
        double p = (gamma - dx) + theta;
        double q = ((gamma - dx) + gamma) + dp;
        double r = p / q;
        double stpc = stx + r * (stp - stx);
        double stpq = stx + ((dx / ((fx - fp) / (stp - stx) + dx)) / 2.0) * (stp - stx);
        stpf = std::fabs(stpc - stx) < std::fabs(stpq - stx) ? stpc : stpc + (stpq - stpc) / 2.0;
        brackt = true;
    } else if (sgnd < 0) {
        double theta = 3.0 * (fx - fp) / (stp - stx) + dx + dp;
        double s = std::fmax(std::fabs(theta), std::fmax(std::fabs(dx), std::fabs(dp)));
        double gamma =
            s * std::sqrt(std::fmax(0.0, (theta / s) * (theta / s) - (dx / s) * (dp / s)));
        if (stp > stx) gamma = -gamma;
        double p = (gamma - dp) + theta;
        double q = ((gamma - dp) + gamma) + dx;
        double r = p / q;
        double stpc = stp + r * (stx - stp);
        double stpq = stp + (dp / (dp - dx)) * (stx - stp);
        stpf = std::fabs(stpc - stp) > std::fabs(stpq - stp) ? stpc : stpq;
        brackt = true;
    } else if (std::fabs(dp) < std::fabs(dx)) {
        double theta = 3.0 * (fx - fp) / (stp - stx) + dx + dp;
        double s = std::fmax(std::fabs(theta), std::fmax(std::fabs(dx), std::fabs(dp)));
        double gamma =
            s * std::sqrt(std::fmax(0.0, (theta / s) * (theta / s) - (dx / s) * (dp / s)));
        if (stp > stx) gamma = -gamma;
        double p = (gamma - dp) + theta;
        double q = (gamma + (dx - dp)) + gamma;
        double r = p / q;
        double stpc;
        if (r < 0 && gamma != 0)
            stpc = stp + r * (stx - stp);
        else
            stpc = stp > stx ? stpmax : stpmin;
        double stpq = stp + (dp / (dp - dx)) * (stx - stp);
        if (brackt) {
            stpf = std::fabs(stpc - stp) < std::fabs(stpq - stp) ? stpc : stpq;
            if (stp > stx)
                stpf = std::fmin(stp + 0.66 * (sty - stp), stpf);
            else
                stpf = std::fmax(stp + 0.66 * (sty - stp), stpf);
        } else {
            stpf = std::fabs(stpc - stp) > std::fabs(stpq - stp) ? stpc : stpq;
            stpf = std::fmin(stpmax, stpf);
            stpf = std::fmax(stpmin, stpf);
        }
    } else {
        if (brackt) {
            double theta = 3.0 * (fp - fy) / (sty - stp) + dy + dp;
            double s = std::fmax(std::fabs(theta), std::fmax(std::fabs(dy), std::fabs(dp)));
            double gamma =
                s * std::sqrt(std::fmax(0.0, (theta / s) * (theta / s) - (dy / s) * (dp / s)));
            if (stp > sty) gamma = -gamma;
            double p = (gamma - dp) + theta;
            double q = ((gamma - dp) + gamma) + dy;
            double r = p / q;
            stpf = stp + r * (sty - stp);
        } else {
            stpf = stp > stx ? stpmax : stpmin;
        }
    }
    if (fp > fx) {
        sty = stp;
        fy = fp;
        dy = dp;
    } else {
        if (sgnd < 0) {
            sty = stx;
            fy = fx;
            dy = dx;
        }
        stx = stp;
        fx = fp;
        dx = dp;
    }
    if (!finite(stpf)) stpf = brackt ? stx + 0.5 * (sty - stx) : stpmax;
    stp = stpf;
}

} // namespace

LineSearchResult lineSearch(Run &r, const double *d, double dg0, double step0, double stepMax,
                            double ftol, double gtol, double *xt, double *gt) {
    const int n = r.n;
    const double xtol = 1e-14;
    const double f0 = r.f;
    const double *x0 = r.x;
    LineSearchResult out{Eval::Fail, false, 0, f0};
    if (!(dg0 < 0) || !(stepMax > 0)) return out;
    double stpmax = stepMax;
    double stpmin = 0;
    double best = 0, bestF = f0; // best feasible step seen (with its gradient in gbest)
    double *gbest = r.vec(Work::LSG);
    bool haveBest = false;
    double stp = std::fmin(step0, stpmax);
    const double noise = 10.0 * kEpsilon * std::fabs(f0) + 1e-300;
    int failures = 0;
    int evals = 0;
    const int maxEvals = 40;
    // Evaluates f and g'd at step t; xt and gt receive the point and gradient.
    auto evalAt = [&](double t, double &ft, double &dgt) {
        for (int i = 0; i < n; ++i) xt[i] = x0[i] + t * d[i];
        r.project(xt); // rounding at a bound
        Eval e = r.gradient(xt, gt, ft, true);
        if (e == Eval::Ok) dgt = dot(gt, d, n);
        return e;
    };
restart:
    bool brackt = false;
    int stage = 1;
    double gtest = ftol * dg0;
    double width = stpmax - stpmin, width1 = 2 * width;
    double stx = 0, fx = f0, gx = dg0;
    double sty = 0, fy = f0, gy = dg0;
    double stmin = 0, stmax = stp + 4.0 * stp;
    while (evals < maxEvals) {
        double ft = 0, dgt = 0;
        ++evals;
        Eval e = evalAt(stp, ft, dgt);
        if (e == Eval::Limit) {
            out.eval = Eval::Limit;
            break;
        }
        if (e == Eval::Fail || !finite(dgt)) {
            // Infeasible trial: never go this far again; start over from the accepted end.
            ++failures;
            stpmax = stp;
            stp = stx + 0.25 * (stp - stx);
            if (stp <= stx || failures > 30) break;
            if (stx > 0) {
                // Keep the progress made: the search continues from stx as a fresh start.
                stp = std::fmax(stp, stx * 1.0000001);
            }
            goto restart;
        }
        if (ft < bestF) {
            best = stp;
            bestF = ft;
            haveBest = true;
            for (int i = 0; i < n; ++i) gbest[i] = gt[i];
        }
        double ftest = f0 + stp * gtest;
        // Near a minimum the decrease can sink below the rounding of f; then the approximate
        // Wolfe conditions of Hager and Zhang decide: f not visibly worse and the directional
        // derivative reduced in magnitude.
        if (ft <= f0 + noise && dgt >= gtol * dg0 && dgt <= (1.0 - 2.0 * ftol) * (-dg0) &&
            std::fabs(dg0) * stp <= 1e3 * noise && r.takePrecisionStep()) {
            out.eval = Eval::Ok;
            out.decrease = true;
            out.step = stp;
            out.f = ft;
            return out;
        }
        if (stage == 1 && ft <= ftest && dgt >= 0) stage = 2;
        bool done = false;
        if (ft <= ftest && std::fabs(dgt) <= gtol * (-dg0)) done = true; // converged
        if (stp == stpmax && ft <= ftest && dgt <= gtest) done = true;   // at the largest step
        if (brackt && (stp <= stmin || stp >= stmax)) done = true;       // rounding
        if (brackt && stmax - stmin <= xtol * stmax) done = true;        // interval too small
        if (stp == stpmin && (ft > ftest || dgt >= gtest)) done = true;  // at the smallest step
        if (done) {
            if (ft <= ftest || ft < f0) {
                out.eval = Eval::Ok;
                out.decrease = ft < f0;
                out.step = stp;
                out.f = ft;
                return out;
            }
            break;
        }
        if (stage == 1 && ft <= fx && ft > ftest) {
            double fm = ft - stp * gtest, fxm = fx - stx * gtest, fym = fy - sty * gtest;
            double gm = dgt - gtest, gxm = gx - gtest, gym = gy - gtest;
            stepUpdate(stx, fxm, gxm, sty, fym, gym, stp, fm, gm, brackt, stmin, stmax);
            fx = fxm + stx * gtest;
            fy = fym + sty * gtest;
            gx = gxm + gtest;
            gy = gym + gtest;
        } else {
            stepUpdate(stx, fx, gx, sty, fy, gy, stp, ft, dgt, brackt, stmin, stmax);
        }
        if (brackt) {
            if (std::fabs(sty - stx) >= 0.66 * width1) stp = stx + 0.5 * (sty - stx);
            width1 = width;
            width = std::fabs(sty - stx);
            stmin = std::fmin(stx, sty);
            stmax = std::fmax(stx, sty);
        } else {
            stmin = stp + 1.1 * (stp - stx);
            stmax = stp + 4.0 * (stp - stx);
        }
        stp = std::fmax(stp, stpmin);
        stp = std::fmin(stp, stpmax);
        if ((brackt && (stp <= stmin || stp >= stmax)) || (brackt && stmax - stmin <= xtol * stmax))
            stp = stx;
        if (stp <= 0) break;
    }
    // No point met both conditions: settle for the best decrease seen.
    if (haveBest) {
        for (int i = 0; i < n; ++i) xt[i] = x0[i] + best * d[i];
        r.project(xt);
        for (int i = 0; i < n; ++i) gt[i] = gbest[i];
        if (out.eval != Eval::Limit) out.eval = Eval::Ok;
        out.decrease = true;
        out.step = best;
        out.f = bestF;
        return out;
    }
    return out;
}

bool lineDirection(Run &r, double *d, const double *gp, double cap, LineDirection &out) {
    const int n = r.n;
    out.dg = dot(r.g, d, n);
    out.steepest = !(out.dg < 0);
    if (out.steepest) {
        for (int i = 0; i < n; ++i) d[i] = -gp[i];
        out.dg = dot(r.g, d, n);
        if (!(out.dg < 0)) return false;
    }
    out.dn = norm2(d, n);
    out.tmax = std::fmin(r.maxFeasibleStep(r.x, d),
                         out.dn >= 1 || cap < out.dn * kNoBound ? cap / out.dn : kNoBound);
    return out.tmax > 0;
}

} // namespace qvhost::optim
