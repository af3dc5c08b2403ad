// Secular equation of a rank-one modified diagonal matrix, new weights and eigenvectors: the
// last step of one merge of the divide-and-conquer tridiagonal solver.
//
// The roots of f(lambda) = 1/rho + sum_i z_i^2 / (delta_i - lambda) are sought one per
// interval. The differences delta_i - lambda are always measured from the nearer pole (the
// origin) so that they are accurate enough to rebuild the weights (Loewner) and obtain
// eigenvectors that are orthogonal to working accuracy.
//
// Sources: Li (1994), "Solving secular equations stably and efficiently", LAPACK Working Note
// 89; Gu and Eisenstat (1995), SIAM J. Matrix Anal. Appl. 16(1), 172-191 (the Loewner weights).
#include <cmath>
#include <cstdint>

#include "qvconst.h"
#include "dense_blas.h"
#include "qvmat_dense.h"

using namespace qvdense;

namespace {

using qv::kQuarterUlpDec;

// Both root finders test convergence at the top of their loop, so a root accepted on the last pass
// has had 29 corrections. Running out returns false, which matSymEigenTriSecular turns into 10.
constexpr int32_t kMaxCorrections = 30;
constexpr int32_t kMaxThreePoleIterations = 40;
// The three-pole solver works on rescaled data when the start lies this close to a pole.
constexpr double kThreePoleTiny = 3.08148791101958e-33;
// Poles, weights and bracket are multiplied by the reciprocal of this and eta by the value itself.
// A distance right at the threshold, 3.08e-33, becomes about 0.0625.
constexpr double kThreePoleScale = 4.930380657631328e-32;

// Zero of F(eta) = F0 + eta * sum_k zz_k / (p_k (p_k - eta)) + gamma between two of the poles
// p[0..2] (Gragg-Thornton-Warner cubic iteration with a bracket). gamma is the constant term.
// first: the first correction of a root (start from a quadratic model), else start at 0.
// Returns false when the iteration limit is reached.
bool threePoleSolve(bool first, bool orgati, double gamma, const double *p, const double *zz,
                    double F0, double &eta) {
    // The caller passes poles minus the current iterate, so eta = 0 is that iterate and lies
    // between the two bracket poles. p[1] is the origin pole: the root is above it with orgati,
    // below it otherwise.
    double lbd, ubd;
    if (orgati) {
        lbd = p[1];
        ubd = p[2];
    } else {
        lbd = p[0];
        ubd = p[1];
    }
    // With positive weights F rises between two poles, so a negative F0 puts the zero at positive
    // eta and a positive F0 at negative eta. One end of the bracket can therefore move to 0 at
    // once.
    if (F0 < 0.0)
        lbd = 0.0;
    else
        ubd = 0.0;
    double tau = 0.0;
    if (first) {
        double a, b, c;
        if (orgati) {
            const double h = (p[2] - p[1]) / 2.0;
            // The pole outside the bracket is frozen at its value in the bracket's midpoint. What
            // is left, c plus two pole terms, becomes c*eta^2 - a*eta + b = 0 once multiplied out.
            c = gamma + zz[0] / ((p[0] - p[1]) - h);
            a = c * (p[1] + p[2]) + zz[1] + zz[2];
            b = c * p[1] * p[2] + zz[1] * p[2] + zz[2] * p[1];
        } else {
            const double h = (p[0] - p[1]) / 2.0;
            c = gamma + zz[2] / ((p[2] - p[1]) - h);
            a = c * (p[0] + p[1]) + zz[0] + zz[1];
            b = c * p[0] * p[1] + zz[0] * p[1] + zz[1] * p[0];
        }
        // Dividing the three coefficients by the largest magnitude leaves the roots alone and
        // keeps a * a and b * c from overflowing.
        double t = std::fmax(std::fabs(a), std::fmax(std::fabs(b), std::fabs(c)));
        a /= t;
        b /= t;
        c /= t;
        // Both square-root forms give the same root, (a - sqrt(a^2 - 4bc)) / (2c). The sign of a
        // picks the one in which nothing cancels: a = 3, b = 2, c = 1 gives 4 / (3 + 1) = 1. The
        // fabs guards against a discriminant that rounding has made slightly negative.
        if (c == 0.0)
            tau = b / a;
        else if (a <= 0.0)
            tau = (a - std::sqrt(std::fabs(a * a - 4.0 * b * c))) / (2.0 * c);
        else
            tau = 2.0 * b / (a + std::sqrt(std::fabs(a * a - 4.0 * b * c)));
        if (tau < lbd || tau > ubd) tau = (lbd + ubd) / 2.0;
        // F cannot be evaluated on a pole, so such a start falls back to 0, where F0 is already
        // known.
        if (p[0] == tau || p[1] == tau || p[2] == tau) {
            tau = 0.0;
        } else {
            const double Ft = F0 + tau * zz[0] / (p[0] * (p[0] - tau)) +
                              tau * zz[1] / (p[1] * (p[1] - tau)) +
                              tau * zz[2] / (p[2] * (p[2] - tau));
            if (Ft <= 0.0)
                lbd = tau;
            else
                ubd = tau;
            // The model's start is kept only if it makes |F| strictly smaller than at 0.
            if (std::fabs(F0) <= std::fabs(Ft)) tau = 0.0;
        }
    }
    // Rescale when the start is extremely close to a pole of the bracket, so that the cubes of the
    // reciprocal distances stay finite. The function is invariant under a common scaling of the
    // poles, the weights and eta.
    const double dist = orgati ? std::fmin(std::fabs(p[1] - tau), std::fabs(p[2] - tau))
                               : std::fmin(std::fabs(p[0] - tau), std::fabs(p[1] - tau));
    double ps[3], zs[3];
    const bool scaled = dist <= kThreePoleTiny;
    const double up = 1.0 / kThreePoleScale;
    for (int32_t i = 0; i < 3; ++i) {
        ps[i] = scaled ? p[i] * up : p[i];
        zs[i] = scaled ? zz[i] * up : zz[i];
    }
    if (scaled) {
        tau *= up;
        lbd *= up;
        ubd *= up;
    }
    // The exits below go through here, so eta is back in the caller's units whether or not the
    // iteration succeeded.
    auto finish = [&](bool ok) {
        eta = scaled ? tau * kThreePoleScale : tau;
        return ok;
    };
    // At tau, df is the first derivative of F and ddf is half the second; F itself is F0 + tau *
    // fc. Keeping F0 apart means the constant gamma is not needed again after the start.
    double fc = 0.0, df = 0.0, ddf = 0.0;
    for (int32_t i = 0; i < 3; ++i) {
        const double dd = ps[i] - tau;
        if (dd == 0.0) return finish(true); // the start sits on a pole: keep it
        const double t = 1.0 / dd;
        const double t1 = zs[i] * t;
        const double t2 = t1 * t;
        const double t3 = t2 * t;
        fc += t1 / ps[i];
        df += t2;
        ddf += t3;
    }
    double F = F0 + tau * fc;
    if (std::fabs(F) <= 0.0) return finish(true);
    if (F <= 0.0)
        lbd = tau;
    else
        ubd = tau;
    for (int32_t it = 1; it < kMaxThreePoleIterations; ++it) {
        double t1, t2;
        if (orgati) {
            t1 = ps[1] - tau;
            t2 = ps[2] - tau;
        } else {
            t1 = ps[0] - tau;
            t2 = ps[1] - tau;
        }
        // These coefficients belong to a constant plus two poles at distances t1 and t2 that
        // matches F, its slope and its curvature at tau. The step is the zero of that model, found
        // with the same cancellation-free choice of formula as the start.
        double a = (t1 + t2) * F - t1 * t2 * df;
        double b = t1 * t2 * F;
        double c = F - (t1 + t2) * df + t1 * t2 * ddf;
        const double t = std::fmax(std::fabs(a), std::fmax(std::fabs(b), std::fabs(c)));
        a /= t;
        b /= t;
        c /= t;
        double step;
        if (c == 0.0)
            step = b / a;
        else if (a <= 0.0)
            step = (a - std::sqrt(std::fabs(a * a - 4.0 * b * c))) / (2.0 * c);
        else
            step = 2.0 * b / (a + std::sqrt(std::fabs(a * a - 4.0 * b * c)));
        // F is increasing, so a useful step has the sign opposite to F. Otherwise Newton's step -F
        // / df replaces it, and the bracket test below still applies.
        if (F * step >= 0.0) step = -F / df;
        tau += step;
        if (tau < lbd || tau > ubd) tau = (lbd + ubd) / 2.0;
        fc = 0.0;
        double err = 0.0;
        df = 0.0;
        ddf = 0.0;
        for (int32_t i = 0; i < 3; ++i) {
            const double dd = ps[i] - tau;
            // An iterate exactly on a pole: the partial sums cannot be completed; stop there.
            if (dd == 0.0) return finish(true);
            const double r = 1.0 / dd;
            const double u1 = zs[i] * r;
            const double u2 = u1 * r;
            const double u3 = u2 * r;
            const double u4 = u1 / ps[i];
            fc += u4;
            err += std::fabs(u4);
            df += u2;
            ddf += u3;
        }
        F = F0 + tau * fc;
        // Estimate of the rounding error in F: the magnitudes that were summed, plus the effect of
        // an error in tau through the slope. Iterating below this level would only chase noise;
        // the second test stops when the bracket is as narrow as tau's own precision.
        err = 8.0 * (std::fabs(F0) + std::fabs(tau) * err) + std::fabs(tau) * df;
        if (std::fabs(F) <= qv::kEpsilonDec * err ||
            (ubd - lbd) <= qv::kEpsilonDec * std::fabs(tau))
            return finish(true);
        if (F <= 0.0)
            lbd = tau;
        else
            ubd = tau;
    }
    return finish(false);
}

// Closed form for K = 2 (root j of two poles); v receives the normalized eigenvector.
void twoPoleRoot(int32_t j, const double *dl, const double *z, double rho, double *v, double &lam) {
    const double del = dl[1] - dl[0];
    const double S = rho * (z[0] * z[0] + z[1] * z[1]);
    if (j == 0) {
        // This is rho * f at the middle of the interval. A positive value puts the root in the
        // lower half, measured from dl[0]; otherwise it is measured from dl[1] with a negative
        // tau. For poles 0 and 1, squared weights 0.5 and rho = 1: w = 1, b = 2, c = 0.5, so tau =
        // 1 / (2 + sqrt(2)) = 0.2929.
        const double w = 1.0 + 2.0 * rho * (z[1] * z[1] - z[0] * z[0]) / del;
        if (w > 0.0) {
            const double b = del + S;
            const double c = rho * z[0] * z[0] * del;
            const double tau = 2.0 * c / (b + std::sqrt(std::fabs(b * b - 4.0 * c)));
            lam = dl[0] + tau;
            v[0] = -z[0] / tau;
            v[1] = z[1] / (del - tau);
        } else {
            const double b = S - del;
            const double c = rho * z[1] * z[1] * del;
            const double tau = b > 0.0 ? -2.0 * c / (b + std::sqrt(b * b + 4.0 * c))
                                       : (b - std::sqrt(b * b + 4.0 * c)) / 2.0;
            lam = dl[1] + tau;
            v[0] = -z[0] / (del + tau);
            v[1] = -z[1] / tau;
        }
    } else {
        const double b = S - del;
        const double c = rho * z[1] * z[1] * del;
        // The branch on b keeps the two added terms of the same sign, so a small tau is not lost
        // to cancellation. With poles 0 and 1, squared weights 0.5 and rho = 1, b = 0 and c = 0.5
        // give tau = 0.7071 and lam = 1.7071.
        const double tau = b > 0.0 ? (b + std::sqrt(b * b + 4.0 * c)) / 2.0
                                   : 2.0 * c / (-b + std::sqrt(b * b + 4.0 * c));
        lam = dl[1] + tau;
        v[0] = -z[0] / (del + tau);
        v[1] = -z[1] / tau;
    }
    const double t = std::sqrt(v[0] * v[0] + v[1] * v[1]);
    v[0] /= t;
    v[1] /= t;
}

// Sums over the poles below ii (psi, its derivative, the running error sum).
inline void lowerSums(int32_t upto, const double *z, const double *delta, double &psi, double &dpsi,
                      double &err) {
    psi = 0.0;
    dpsi = 0.0;
    err = 0.0;
    for (int32_t i = 0; i < upto; ++i) {
        const double t = z[i] / delta[i];
        psi += z[i] * t;
        dpsi += t * t;
        // Adding up the partial sums weights a term by the number of additions it passes through:
        // terms a, b, c give 3a + 2b + c. Running from the far pole to the nearest counts the
        // nearest, usually largest, term least.
        err += psi;
    }
    err = std::fabs(err);
}

// Sums over the poles above ii, from the top down, adding to the running error sum.
inline void upperSums(int32_t K, int32_t from, const double *z, const double *delta, double &phi,
                      double &dphi, double &err) {
    // err is deliberately not cleared: lowerSums must run first, since it resets err and this loop
    // adds to it.
    phi = 0.0;
    dphi = 0.0;
    for (int32_t i = K - 1; i >= from; --i) {
        const double t = z[i] / delta[i];
        phi += z[i] * t;
        dphi += t * t;
        err += phi;
    }
}

// Last root (j = K - 1, K >= 3). Returns false when it fails to converge.
bool lastRoot(int32_t K, const double *dl, const double *z, double rho, double *delta,
              double &lam) {
    const int32_t n = K;
    const int32_t ii = n - 2; // the pole below the last
    const double rhoinv = 1.0 / rho;
    // The last root lies between dl[n - 1] and dl[n - 1] + rho, provided rho is positive and the
    // squares of z sum to at most 1. mergeBlock arranges this by scaling two unit rows by
    // 1/sqrt(2) and doubling rho.
    const double midpt = rho * 0.5;
    const double dI = dl[n - 1];
    for (int32_t i = 0; i < n; ++i) delta[i] = (dl[i] - dI) - midpt;
    double psi = 0.0;
    for (int32_t i = 0; i < n - 2; ++i) psi += z[i] * z[i] / delta[i];
    double c = rhoinv + psi;
    double w = c + z[ii] * z[ii] / delta[ii] + z[n - 1] * z[n - 1] / delta[n - 1];
    double tau, dltlb, dltub;
    const double del = dl[n - 1] - dl[n - 2];
    // The far poles stay frozen in c at their midpoint values, and the last two are solved
    // exactly: c*tau^2 - a0*tau - b0 = 0, whose positive root is tauq.
    const double a0 = -c * del + z[n - 2] * z[n - 2] + z[n - 1] * z[n - 1];
    const double b0 = z[n - 1] * z[n - 1] * del;
    const double tauq = a0 < 0.0 ? 2.0 * b0 / (std::sqrt(a0 * a0 + 4.0 * b0 * c) - a0)
                                 : (a0 + std::sqrt(a0 * a0 + 4.0 * b0 * c)) / (2.0 * c);
    if (w <= 0.0) {
        const double temp = z[n - 2] * z[n - 2] / (del + rho) + z[n - 1] * z[n - 1] / rho;
        // c - temp is the two-pole model evaluated at tau = rho. If it is not positive there, the
        // model's zero is at or beyond the end of the bracket, so the search starts from rho.
        tau = c <= temp ? rho : tauq;
        dltlb = midpt;
        dltub = rho;
    } else {
        tau = tauq;
        dltlb = 0.0;
        dltub = midpt;
    }
    for (int32_t i = 0; i < n; ++i) delta[i] = (dl[i] - dI) - tau;

    double dpsi, err, phi, dphi;
    // Reads tau and delta, which must describe the same point: a correction has to change both
    // before calling this.
    auto evaluate = [&]() {
        lowerSums(n - 1, z, delta, psi, dpsi, err);
        const double t = z[n - 1] / delta[n - 1];
        phi = z[n - 1] * t;
        dphi = t * t;
        err = 8.0 * (-phi - psi) + err - phi + rhoinv + std::fabs(tau) * (dpsi + dphi);
        w = rhoinv + phi + psi;
    };
    evaluate();
    for (int32_t corr = 0; corr < kMaxCorrections; ++corr) {
        if (std::fabs(w) <= kQuarterUlpDec * err) {
            lam = dI + tau;
            return true;
        }
        if (w <= 0.0)
            dltlb = std::fmax(dltlb, tau);
        else
            dltub = std::fmin(dltub, tau);
        // The model puts the slope of all lower poles on pole n - 2 and keeps the last pole
        // separate, matching w and its derivative at the current point. A negative cc on the first
        // correction is replaced by its magnitude.
        double cc = w - delta[n - 2] * dpsi - delta[n - 1] * dphi;
        const double a =
            (delta[n - 2] + delta[n - 1]) * w - delta[n - 2] * delta[n - 1] * (dpsi + dphi);
        const double b = delta[n - 2] * delta[n - 1] * w;
        if (corr == 0 && cc < 0.0) cc = std::fabs(cc);
        double eta;
        if (cc == 0.0)
            eta = -w / (dpsi +
                        dphi); // no quadratic model: Newton (every correction, not only the first)
        else if (a >= 0.0)
            eta = (a + std::sqrt(std::fabs(a * a - 4.0 * b * cc))) / (2.0 * cc);
        else
            eta = 2.0 * b / (a - std::sqrt(std::fabs(a * a - 4.0 * b * cc)));
        if (w * eta > 0.0) eta = -w / (dpsi + dphi);
        const double temp = tau + eta;
        // A step that leaves the bracket is replaced by half the way to the bound on the root's
        // side. With tau = 0.3, bounds 0.2 and 0.5 and w < 0, eta becomes 0.1.
        if (temp > dltub || temp < dltlb) eta = w < 0.0 ? (dltub - tau) / 2.0 : (dltlb - tau) / 2.0;
        for (int32_t i = 0; i < n; ++i) delta[i] -= eta;
        tau += eta;
        evaluate();
    }
    lam = dI + tau;
    return false;
}

// Interior root j (0 <= j < K - 1, K >= 3). Returns false when it fails to converge.
bool interiorRoot(int32_t K, int32_t j, const double *dl, const double *z, double rho,
                  double *delta, double &lam) {
    const int32_t n = K;
    const int32_t ip1 = j + 1;
    const double rhoinv = 1.0 / rho;
    const double del = dl[ip1] - dl[j];
    const double midpt = del * 0.5;
    for (int32_t i = 0; i < n; ++i) delta[i] = (dl[i] - dl[j]) - midpt;
    double psi = 0.0;
    for (int32_t i = 0; i < j; ++i) psi += z[i] * z[i] / delta[i];
    double phi = 0.0;
    for (int32_t i = n - 1; i >= j + 2; --i) phi += z[i] * z[i] / delta[i];
    double c = rhoinv + psi + phi;
    // f climbs from minus to plus infinity between dl[j] and dl[ip1], so its sign at the midpoint
    // tells which pole is nearer to the root. That pole becomes the origin; for del = 2 tau is
    // then sought in (0, 1) or (-1, 0).
    double w = c + z[j] * z[j] / delta[j] + z[ip1] * z[ip1] / delta[ip1];
    bool orgati;
    double tau, dltlb, dltub;
    if (w > 0.0) {
        orgati = true;
        const double a = c * del + z[j] * z[j] + z[ip1] * z[ip1];
        const double b = z[j] * z[j] * del;
        tau = a > 0.0 ? 2.0 * b / (a + std::sqrt(std::fabs(a * a - 4.0 * b * c)))
                      : (a - std::sqrt(std::fabs(a * a - 4.0 * b * c))) / (2.0 * c);
        dltlb = 0.0;
        dltub = midpt;
    } else {
        orgati = false;
        const double a = c * del - z[j] * z[j] - z[ip1] * z[ip1];
        const double b = z[ip1] * z[ip1] * del;
        tau = a < 0.0 ? 2.0 * b / (a - std::sqrt(std::fabs(a * a + 4.0 * b * c)))
                      : -(a + std::sqrt(std::fabs(a * a + 4.0 * b * c))) / (2.0 * c);
        dltlb = -midpt;
        dltub = 0.0;
    }
    const double origin = orgati ? dl[j] : dl[ip1];
    for (int32_t i = 0; i < n; ++i) delta[i] = (dl[i] - origin) - tau;
    // ii is the origin pole. The root lies between ii and iip1 with orgati, between iim1 and ii
    // without, which is the layout threePoleSolve expects in p[0..2].
    const int32_t ii = orgati ? j : ip1;
    const int32_t iim1 = ii - 1, iip1 = ii + 1;

    double dpsi, dphi, err, dw;
    // Leaves the pole ii out of w, so that the choice of model can look at the rest alone.
    // addCentre must follow exactly once per evaluate, because it adds to w and err in place.
    auto evaluate = [&]() {
        lowerSums(ii, z, delta, psi, dpsi, err);
        upperSums(n, iip1, z, delta, phi, dphi, err);
        w = rhoinv + phi + psi;
    };
    auto addCentre = [&]() {
        double t = z[ii] / delta[ii];
        dw = dpsi + dphi + t * t;
        t = z[ii] * t;
        w = w + t;
        err = 8.0 * (phi - psi) + err + 2.0 * rhoinv + 3.0 * std::fabs(t) + std::fabs(tau) * dw;
    };
    evaluate();
    // W without the centre term decides whether three poles are needed.
    bool swtch3 = orgati ? (w < 0.0) : (w > 0.0);
    // An origin at either end has a neighbour on one side only; the three-pole model would index
    // outside the arrays.
    if (ii == 0 || ii == n - 1) swtch3 = false;
    addCentre();

    bool swtch = false;
    double prew = w;
    for (int32_t corr = 0; corr < kMaxCorrections; ++corr) {
        if (std::fabs(w) <= kQuarterUlpDec * err) {
            lam = origin + tau;
            return true;
        }
        if (w <= 0.0)
            dltlb = std::fmax(dltlb, tau);
        else
            dltub = std::fmin(dltub, tau);
        double eta;
        if (!swtch3) {
            double cc;
            if (!swtch) {
                if (orgati) {
                    const double t = z[j] / delta[j];
                    // Fixed-weight model: the origin pole keeps its true weight z^2 and the
                    // remaining slope is assigned to the other end of the interval. Value and
                    // slope still agree with w and dw.
                    cc = w - delta[ip1] * dw - (dl[j] - dl[ip1]) * (t * t);
                } else {
                    const double t = z[ip1] / delta[ip1];
                    cc = w - delta[j] * dw - (dl[ip1] - dl[j]) * (t * t);
                }
            } else {
                // Alternative weighting: the slope is split by side, the poles up to j on j and
                // those from ip1 on ip1. The centre term was left out of both sums and is first
                // added to the side it belongs to.
                const double t = z[ii] / delta[ii];
                if (orgati)
                    dpsi += t * t;
                else
                    dphi += t * t;
                cc = w - delta[j] * dpsi - delta[ip1] * dphi;
            }
            double a = (delta[j] + delta[ip1]) * w - delta[j] * delta[ip1] * dw;
            const double b = delta[j] * delta[ip1] * w;
            // Without the quadratic term the equation is linear. If a has also come out as zero,
            // it is rebuilt as the sum of the two model weights, which has no subtraction.
            if (cc == 0.0) {
                if (a == 0.0) {
                    if (!swtch)
                        a = orgati ? z[j] * z[j] + delta[ip1] * delta[ip1] * (dpsi + dphi)
                                   : z[ip1] * z[ip1] + delta[j] * delta[j] * (dpsi + dphi);
                    else
                        a = delta[j] * delta[j] * dpsi + delta[ip1] * delta[ip1] * dphi;
                }
                eta = b / a;
            } else if (a <= 0.0) {
                eta = (a - std::sqrt(std::fabs(a * a - 4.0 * b * cc))) / (2.0 * cc);
            } else {
                eta = 2.0 * b / (a + std::sqrt(std::fabs(a * a - 4.0 * b * cc)));
            }
        } else {
            // Interpolation through the three nearest poles.
            const double temp = rhoinv + psi + phi;
            double cc, zz[3];
            if (swtch) {
                // Either weighting chooses cc, the constant of the model, so that poles iim1 and
                // iip1 reproduce temp and its slope at eta = 0. With swtch they carry the slopes
                // of their own sides; otherwise the neighbour across the origin from the root
                // keeps its true weight and the other takes the rest.
                cc = temp - delta[iim1] * dpsi - delta[iip1] * dphi;
                zz[0] = delta[iim1] * delta[iim1] * dpsi;
                zz[2] = delta[iip1] * delta[iip1] * dphi;
            } else if (orgati) {
                double t1 = z[iim1] / delta[iim1];
                t1 = t1 * t1;
                cc = temp - delta[iip1] * (dpsi + dphi) - (dl[iim1] - dl[iip1]) * t1;
                zz[0] = z[iim1] * z[iim1];
                zz[2] = delta[iip1] * delta[iip1] * ((dpsi - t1) + dphi);
            } else {
                double t1 = z[iip1] / delta[iip1];
                t1 = t1 * t1;
                cc = temp - delta[iim1] * (dpsi + dphi) - (dl[iip1] - dl[iim1]) * t1;
                zz[0] = delta[iim1] * delta[iim1] * (dpsi + (dphi - t1));
                zz[2] = z[iip1] * z[iip1];
            }
            zz[1] = z[ii] * z[ii];
            // The origin pole enters with its exact weight, so the model's value at eta = 0 is the
            // full w, passed as F0. Failure here ends this root and with it the whole merge.
            if (!threePoleSolve(corr == 0, orgati, cc, delta + iim1, zz, w, eta)) {
                lam = origin + tau;
                return false;
            }
        }
        if (w * eta >= 0.0) eta = -w / dw;
        const double temp = tau + eta;
        if (temp > dltub || temp < dltlb) eta = w < 0.0 ? (dltub - tau) / 2.0 : (dltlb - tau) / 2.0;
        prew = w;
        for (int32_t i = 0; i < n; ++i) delta[i] -= eta;
        tau += eta;
        evaluate();
        addCentre();
        // Slow progress changes the weighting. After the first correction, prew = -1 and w = -0.2
        // with orgati turn swtch on, while w = -0.05 leaves it off. Later it flips when w keeps
        // its sign and shrinks by less than a factor of ten.
        if (corr == 0) {
            swtch = orgati ? (-w > std::fabs(prew) / 10.0) : (w > std::fabs(prew) / 10.0);
        } else if (w * prew > 0.0 && std::fabs(w) > std::fabs(prew) / 10.0) {
            swtch = !swtch;
        }
    }
    lam = origin + tau;
    return false;
}

} // namespace

// Needs rho > 0 and dlamda strictly ascending. On success the first K entries of d and columns of
// Q hold the result; w and s are overwritten. A return of 10 leaves d and Q partly written. s must
// hold K entries and K columns of the longer of the two row groups copied in step 3.
int32_t matSymEigenTriSecular(int32_t K, int32_t n, int32_t n1, double *d, double *Q, int32_t ldq,
                              double rho, const double *dlamda, const double *q2,
                              const int32_t *indx, const int32_t *ctot, double *w, double *s) {
    // 1. The roots and their deltas.
    if (K == 1) {
        d[0] = dlamda[0] + rho * w[0] * w[0];
        Q[0] = 1.0;
    } else if (K == 2) {
        for (int32_t j = 0; j < 2; ++j) twoPoleRoot(j, dlamda, w, rho, Q + j * ldq, d[j]);
    } else {
        for (int32_t j = 0; j < K; ++j) {
            // Column j of Q doubles as storage for dlamda[i] - lambda_j. Step 2 needs these
            // accurate differences, which could not be recovered from the rounded d[j].
            double *delta = Q + j * ldq;
            const bool ok = j == K - 1 ? lastRoot(K, dlamda, w, rho, delta, d[j])
                                       : interiorRoot(K, j, dlamda, w, rho, delta, d[j]);
            if (!ok) return 10;
        }
    }

    // 2. New weights (K >= 3) and the eigenvectors of the rank-one modified diagonal matrix,
    // rows put into the grouped column order.
    if (K == 2) {
        // twoPoleRoot has already produced unit vectors, so only their rows are permuted, through
        // a copy because source and target overlap.
        for (int32_t j = 0; j < 2; ++j) {
            double *q = Q + j * ldq;
            const double w0 = q[0], w1 = q[1];
            const double t[2] = {w0, w1};
            q[0] = t[indx[0]];
            q[1] = t[indx[1]];
        }
    } else if (K >= 3) {
        // The old weights are saved for their signs, which the products below lose. s is reused as
        // scratch afterwards, so the signs must be restored before the vectors are formed.
        for (int32_t i = 0; i < K; ++i) s[i] = w[i];
        for (int32_t i = 0; i < K; ++i) w[i] = Q[i * ldq + i];
        for (int32_t j = 0; j < K; ++j) {
            const double *q = Q + j * ldq;
            // Builds the weights for which the computed roots are exact: the product of (pole i -
            // root j) over the (pole i - pole j), j = i having no divisor. The result is -rho *
            // z_i^2: poles 0 and 1 with roots 0.2929 and 1.7071 give -0.2929 * 1.7071 = -0.5 for i
            // = 0. Hence the square root of -w[i]; the factor rho disappears on normalizing.
            for (int32_t i = 0; i < j; ++i) w[i] = w[i] * (q[i] / (dlamda[i] - dlamda[j]));
            for (int32_t i = j + 1; i < K; ++i) w[i] = w[i] * (q[i] / (dlamda[i] - dlamda[j]));
        }
        for (int32_t i = 0; i < K; ++i) {
            const double r = std::sqrt(-w[i]);
            w[i] = s[i] < 0.0 ? -r : r;
        }
        for (int32_t j = 0; j < K; ++j) {
            double *q = Q + j * ldq;
            // Component i of eigenvector j is the weight over the stored difference. All of them
            // go to s before q is overwritten, because indx reads them in a different order.
            for (int32_t i = 0; i < K; ++i) s[i] = w[i] / q[i];
            const double t = nrm2(K, s, 1);
            for (int32_t i = 0; i < K; ++i) q[i] = s[indx[i]] / t;
        }
    }

    // 3. Multiply by the old eigenvectors held compressed in q2.
    const int32_t n2 = n - n1;
    // Groups 0 and 1 have entries in the upper n1 rows, groups 1 and 2 in the lower n2. With ctot
    // = 2, 1, 2 both counts are 3 and group 1 takes part in both products.
    const int32_t n12 = ctot[0] + ctot[1];
    const int32_t n23 = ctot[1] + ctot[2];
    // The lower half goes first: its product overwrites Q from row n1 down, while the second copy
    // still needs rows 0 to n12 - 1. mergeBlock's deflation keeps n12 at most n1, so those rows
    // survive.
    matCopy(n23, K, Q + ctot[0], ldq, s, n23);
    if (n23 > 0) {
        // mergeBlock stores the n12 upper pieces of length n1 first in q2, so the lower pieces
        // begin at n1 * n12.
        gemm('N', 'N', n2, K, n23, 1.0, q2 + n1 * n12, n2, s, n23, 0.0, Q + n1, ldq);
    } else {
        for (int32_t j = 0; j < K; ++j)
            for (int32_t i = n1; i < n; ++i) Q[j * ldq + i] = 0.0;
    }
    matCopy(n12, K, Q, ldq, s, n12);
    if (n12 > 0) {
        gemm('N', 'N', n1, K, n12, 1.0, q2, n1, s, n12, 0.0, Q, ldq);
    } else {
        // No surviving column reaches the upper half, so these rows are zero and must be cleared
        // of the coefficients left in Q.
        for (int32_t j = 0; j < K; ++j)
            for (int32_t i = 0; i < n1; ++i) Q[j * ldq + i] = 0.0;
    }
    return 0;
}
