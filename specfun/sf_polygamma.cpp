// Polygamma: W(j, x) = (-1)^(j+1) psi^(j)(x) / j! for a run of orders, by Amos's
// algorithm (ACM TOMS 610, DPSIFN) in its unscaled mode, with shortcuts for very large
// x and, for x <= 0, poles and a reflection.
#include <cmath>
#include <cstdint>

#include "qvsf.h"
#include "specfun/sf_internal.h"

using namespace qvsf;

namespace {

constexpr double kElim = 700.617442068873;
constexpr double kWdtol = qv::kQuarterUlpDec;
constexpr double kSeriesTol = 1.110223024625157e-17; // WDTOL / 5
constexpr double kBig = 4503599627370494.0;          // 2^52 - 2

// B(1)..B(22): B0, B1, B2, B4, ..., B40 (nearest doubles), indexed from 1.
constexpr double kB[23] = {0.0,
                           1.0,
                           -0.5,
                           0.16666666666666666,
                           -0.03333333333333333,
                           0.023809523809523808,
                           -0.03333333333333333,
                           0.07575757575757576,
                           -0.2531135531135531,
                           1.1666666666666667,
                           -7.092156862745098,
                           54.971177944862156,
                           -529.1242424242424,
                           6192.123188405797,
                           -86580.25311355312,
                           1425517.1666666667,
                           -27298231.067816094,
                           601580873.9006424,
                           -15116315767.092157,
                           429614643061.1667,
                           -13711655205088.332,
                           488332318973593.2,
                           -1.9296579341940068e+16};

// x > 0.
void polygammaPositive(double x, int32_t n, int32_t m, double *ans, int32_t *nz, int32_t *ierr) {
    *nz = 0;
    const double xln = std::log(x);
    if (m == 1) {
        if (n == 0) {
            if (x * xln > kBig) {
                ans[0] = -xln;
                return;
            }
        } else if (x > static_cast<double>(n) * kBig) {
            ans[0] = sfExp(-static_cast<double>(n) * xln) / static_cast<double>(n);
            return;
        }
    }
    int32_t mm = m;
    int64_t nn = static_cast<int64_t>(n) + mm - 1;
    double fn = static_cast<double>(nn);

    double trm[23] = {};
    double trmr[101] = {};
    for (;;) {
        // limit test: members that underflow are zeroed from the top
        const double tl = static_cast<double>(nn + 1) * xln;
        if (std::fabs(tl) > kElim) {
            if (tl <= 0.0) {
                *nz = 0;
                *ierr = 2;
                return;
            }
            ans[mm - 1] = 0.0;
            ++*nz;
            --mm;
            if (mm == 0) return;
            --nn;
            fn = static_cast<double>(nn);
            continue;
        }

        if (x < kWdtol) { // tiny x: the leading term alone
            ans[0] = sfPow(x, -(static_cast<double>(n) + 1.0));
            for (int32_t k = 1; k < mm; ++k) ans[k] = ans[k - 1] / x;
            return;
        }

        const double xmin = std::trunc(8.681835908076401 + 0.42373753440954276 * fn) + 1.0;
        bool series = false;
        double fln = 0.0;
        if (n > 0) {
            const double dn = static_cast<double>(n);
            double arg = (-36.72746565097969 - (xln < 0.0 ? xln : 0.0)) / dn;
            if (arg > 0.0) arg = 0.0;
            const double eps = sfExp(arg);
            const double xm = std::fabs(arg) < 0.001 ? -arg : 1.0 - eps;
            fln = xm * x / eps;
            series = xmin - x > 7.0 && fln < 15.0;
        }

        if (series) {
            const int32_t L = static_cast<int32_t>(fln) + 1; // fln < 15
            const double np = static_cast<double>(n) + 1.0;
            double t = sfExp(-np * xln);
            double s = t;
            for (int32_t i = 1; i <= L; ++i) {
                trm[i] = sfPow(x + i, -np);
                s += trm[i];
            }
            ans[0] = s;
            for (int32_t j = 1; j < mm; ++j) {
                t = t / x;
                s = t;
                const double tols = kSeriesTol * t;
                for (int32_t i = 1; i <= L; ++i) {
                    trm[i] = trm[i] / (x + i);
                    s += trm[i];
                    if (trm[i] < tols) break;
                }
                ans[j] = s;
            }
            return;
        }

        // asymptotic road, after a forward shift of x to at least XMIN
        double xdmy = x, xdmln = xln, xinc = 0.0;
        if (x < xmin) {
            xinc = xmin - std::trunc(x);
            xdmy = x + xinc;
            xdmln = std::log(xdmy);
        }
        double t = fn * xdmln;
        const double t1a = xdmln + xdmln;
        const double t2a = t + xdmln;
        double tk = std::fabs(t);
        if (std::fabs(t1a) > tk) tk = std::fabs(t1a);
        if (std::fabs(t2a) > tk) tk = std::fabs(t2a);
        if (tk > kElim) {
            ans[mm - 1] = 0.0;
            ++*nz;
            --mm;
            if (mm == 0) return;
            --nn;
            fn = static_cast<double>(nn);
            continue;
        }
        double tss = sfExp(-t);
        const double tt = 0.5 / xdmy;
        double t1 = tt;
        const double tst = kWdtol * tt;
        if (nn != 0) t1 = tt + 1.0 / fn;
        const double rxsq = 1.0 / (xdmy * xdmy);
        const double ta = 0.5 * rxsq;
        t = (fn + 1.0) * ta;
        double s = t * kB[3];
        if (!(std::fabs(s) < tst)) {
            double g = 2.0;
            for (int k = 4; k <= 22; ++k) {
                t = t * ((g + fn + 1.0) / (g + 1.0)) * ((g + fn) / (g + 2.0)) * rxsq;
                trm[k] = t * kB[k];
                if (std::fabs(trm[k]) < tst) break;
                s += trm[k];
                g += 2.0;
            }
        }
        s = (s + t1) * tss;

        int32_t nx = 0;
        bool orderZeroRecurrence = false;
        if (xinc > 0.0) {
            if (xinc > 100.0) {
                *nz = 0;
                *ierr = 3;
                return;
            }
            nx = static_cast<int32_t>(xinc);
            if (nn == 0) {
                orderZeroRecurrence = true;
            } else {
                const double np = static_cast<double>(nn) + 1.0;
                double xm = xinc - 1.0, fx = x + xm;
                for (int32_t i = 1; i <= nx; ++i) {
                    trmr[i] = sfPow(fx, -np);
                    s += trmr[i];
                    xm -= 1.0;
                    fx = x + xm;
                }
            }
        }
        if (!orderZeroRecurrence) {
            ans[mm - 1] = s;
            if (fn != 0.0) {
                // lower members by the recurrences of the terms
                for (int32_t j = 2; j <= mm; ++j) {
                    fn -= 1.0;
                    tss *= xdmy;
                    t1 = tt;
                    if (fn != 0.0) t1 = tt + 1.0 / fn;
                    t = (fn + 1.0) * ta;
                    s = t * kB[3];
                    if (!(std::fabs(s) < tst)) {
                        double g = 4.0 + fn;
                        for (int k = 4; k <= 22; ++k) {
                            trm[k] = trm[k] * (fn + 1.0) / g;
                            if (std::fabs(trm[k]) < tst) break;
                            s += trm[k];
                            g += 2.0;
                        }
                    }
                    s = (s + t1) * tss;
                    if (xinc > 0.0) {
                        if (fn == 0.0) {
                            orderZeroRecurrence = true;
                            break;
                        }
                        double xm = xinc - 1.0, fx = x + xm;
                        for (int32_t i = 1; i <= nx; ++i) {
                            trmr[i] = trmr[i] * fx;
                            s += trmr[i];
                            xm -= 1.0;
                            fx = x + xm;
                        }
                    }
                    ans[mm - j] = s;
                    if (fn == 0.0) break;
                }
                if (!orderZeroRecurrence && fn != 0.0) return;
            }
        }
        if (orderZeroRecurrence) {
            // x + (nx - i): the integer part is exact, so a small x keeps all its digits
            // (rounding x + nx first would cost ulp(nx)/x relative in the 1/x term)
            for (int32_t i = 1; i <= nx; ++i) s += 1.0 / (x + static_cast<double>(nx - i));
        }
        ans[0] = s - xdmln;
        return;
    }
}

} // namespace

void sfPolygamma(double x, int32_t n, int32_t mode, int32_t m, double *ans, int32_t *nz,
                 int32_t *ierr) {
    (void)mode;
    if (n < 0 || m < 1) {
        *ierr = 1;
        return;
    }
    *ierr = 0;
    if (x <= 0.0) {
        // A pole when x is integral; tested on the double itself so that no conversion of a
        // huge argument to a 32-bit integer takes place.
        if (x == std::trunc(x)) {
            for (int32_t k = 0; k < m; ++k)
                ans[k] = ((static_cast<int64_t>(n) + k) % 2 == 0) ? kMissing : DBL_MAX;
            return;
        }
        sfPolygamma(1.0 - x, n, 1, m, ans, nz, ierr);
        if (*ierr != 0) return;
        if (m > 1 || n > 3) {
            *ierr = 4;
            return;
        }
        double sn = 0.0, cs = 0.0;
        sinCosPi(x, &sn, &cs);
        double c;
        switch (n) {
        case 0: c = cs / sn; break;
        case 1: c = -1.0 / (sn * sn); break;
        case 2: c = 2.0 * cs / (sn * sn * sn); break;
        default: c = -2.0 * (1.0 + 2.0 * cs * cs) / (sn * sn * sn * sn); break;
        }
        const double fact[4] = {1.0, 1.0, 2.0, 6.0};
        const double sign = (n % 2 == 0) ? 1.0 : -1.0;
        ans[0] = sign * (ans[0] + sfPow(kPi, n + 1.0) * c / fact[n]);
        return;
    }
    if (isNaN(x)) {
        for (int32_t k = 0; k < m; ++k) ans[k] = x;
        *nz = 0;
        return;
    }
    polygammaPositive(x, n, m, ans, nz, ierr);
}
