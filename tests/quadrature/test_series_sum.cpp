// sfSeriesSum: closed forms, gamma integrals with exponent scaling against mpmath, oscillatory
// half-line integrals against mpmath quadosc, statuses, the untouched result and the budgets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qvconst.h"
#include "qvsf.h"
#include "tests/common/ref_table.h"

namespace test_series_sum {

namespace {

struct Row {
    std::string kind;
    std::vector<double> v;
};

std::vector<Row> readCases() {
    std::vector<Row> rows;
    for (const std::vector<std::string> &t : qvtest::readTokens("series_sum_cases.txt")) {
        Row r;
        r.kind = t[0];
        for (size_t i = 1; i < t.size(); ++i) r.v.push_back(std::strtod(t[i].c_str(), nullptr));
        rows.push_back(r);
    }
    return rows;
}

// A plain callback: f(x) with a call counter, an optional failing call and a poisoned value.
struct Plain {
    double (*f)(double, const double *);
    double p[3];
    int32_t calls = 0;
    int32_t failAt = 0;
    int32_t nanAt = 0;
};

uint32_t plainTerm(double x, void *u, double *value) {
    auto *d = static_cast<Plain *>(u);
    ++d->calls;
    if (d->calls == d->failAt) return 7;
    *value = d->calls == d->nanAt ? std::nan("") : d->f(x, d->p);
    return 0;
}

// A log-scale callback that keeps the running exponent as the density integral does: the value
// is exp(L - E), E raised to trunc(L) whenever L exceeds it.
struct Scaled {
    QVADDSeriesSum *req;
    double shapeLessOne; // L = (a - 1) log x - x - c
    double c;
    int32_t raises = 0;
};

uint32_t scaledTerm(double x, void *u, double *value) {
    auto *d = static_cast<Scaled *>(u);
    const double L = x > 0.0 ? d->shapeLessOne * std::log(x) - x - d->c
                             : (d->shapeLessOne == 0.0 ? -d->c : -HUGE_VAL);
    int32_t &E = d->req->exponent;
    if (L > E) {
        if (L > 2147483647.0) return 1;
        E = static_cast<int32_t>(std::trunc(L));
        ++d->raises;
    }
    *value = std::exp(L - E);
    return 0;
}

QVADDSeriesSum request(uint32_t mode, double lower, double upper, double first, double scale,
                       double tol) {
    QVADDSeriesSum r;
    std::memset(&r, 0, sizeof r);
    r.mode = mode;
    r.lower = lower;
    r.upper = upper;
    r.first = first;
    r.scale = scale;
    r.tolerance = tol;
    return r;
}

QVADDSeriesSum scaledRequest(uint32_t mode, double lower, double upper, double first, double scale,
                             double tol, Scaled *data) {
    QVADDSeriesSum r = request(mode, lower, upper, first, scale, tol);
    r.scaled = 1;
    r.base = std::exp(1.0);
    r.exponent = -2147483647;
    r.control1 = 0;
    r.control2 = 1;
    r.userData = data;
    r.term = &scaledTerm;
    return r;
}

struct Closed {
    const char *what;
    uint32_t mode;
    double lower, upper, first, scale;
    double (*f)(double, const double *);
    double exact;
};

const Closed kClosed[] = {
    {"cubic on [-1, 2]", 3, -1.0, 2.0, 0.5, 1.0,
     [](double x, const double *) { return x * x * x - 2.0 * x + 1.0; }, 3.75},
    {"exp on [0, 1]", 3, 0.0, 1.0, 0.5, 1.0, [](double x, const double *) { return std::exp(x); },
     1.718281828459045235},
    {"exp(-x) on [0, inf)", 2, 0.0, 0.0, 1.0, 1.0,
     [](double x, const double *) { return std::exp(-x); }, 1.0},
    {"peak exp(-1e6 (x - 0.3)^2) on [0, 1]", 3, 0.0, 1.0, 0.3, 1e-3,
     [](double x, const double *) { return std::exp(-1e6 * (x - 0.3) * (x - 0.3)); },
     1.772453850905516027e-3},
    {"1/(1 + x^2) on [0, inf)", 2, 0.0, 0.0, 1.0, 1.0,
     [](double x, const double *) { return 1.0 / (1.0 + x * x); }, 1.570796326794896619},
    {"x e^(-x/3) on [2, inf)", 2, 2.0, 0.0, 3.0, 3.0,
     [](double x, const double *) { return x * std::exp(-x / 3.0); }, 15.0 * 0.51341711903259202},
    {"sqrt(x) on [0, 4]", 3, 0.0, 4.0, 2.0, 1.0,
     [](double x, const double *) { return std::sqrt(x); }, 16.0 / 3.0},
    {"cos(x) e^(-x) on [0, inf)", 2, 0.0, 0.0, 1.0, 1.0,
     [](double x, const double *) { return std::cos(x) * std::exp(-x); }, 0.5},
};

TEST(SeriesSum, ClosedForms) {
    for (const Closed &c : kClosed) {
        for (uint32_t control2 : {0u, 1u}) {
            Plain d{c.f, {0, 0, 0}};
            QVADDSeriesSum r = request(c.mode, c.lower, c.upper, c.first, c.scale, 1e-12);
            r.control2 = control2;
            r.userData = &d;
            r.term = &plainTerm;
            double s = -1.0;
            ASSERT_EQ(sfSeriesSum(&r, &s), 0u) << c.what;
            EXPECT_NEAR(s, c.exact, 1e-12 * std::fabs(c.exact))
                << c.what << " control2 " << control2;
            EXPECT_EQ(r.evaluations, d.calls) << c.what;
            EXPECT_LE(r.errorEstimate, 1e-12 * std::fabs(c.exact) * 1.01) << c.what;
        }
    }
}

// Runs a gamma-type integral x^(a-1) e^-x e^-c in the density-integral set-up and returns
// log S + E (or NaN on failure).
double logGammaIntegral(bool lower, double a, double y, double c, int32_t termLimit,
                        int32_t *evaluations, uint32_t *status) {
    Scaled d{nullptr, a - 1.0, c};
    const double scale = std::fmin(5.0, std::fmax(0.1, a));
    QVADDSeriesSum r = lower
                           ? scaledRequest(3, 0.0, y, 0.5 * y, scale, 1e-12, &d)
                           : scaledRequest(2, y, 0.0, std::fmax(a, y + 1.0 / a), scale, 1e-12, &d);
    d.req = &r;
    r.termLimit = termLimit;
    double s = -1.0;
    *status = sfSeriesSum(&r, &s);
    *evaluations = r.evaluations;
    if (*status != 0) return std::nan("");
    EXPECT_GT(s, 0.0);
    return std::log(s) + r.exponent;
}

TEST(SeriesSum, GammaIntegralsWithExponentScaling) {
    int32_t n = 0;
    for (const Row &row : readCases()) {
        const bool regular = row.kind == "gamma_lower" || row.kind == "gamma_upper";
        const bool raw = row.kind == "raw_lower" || row.kind == "raw_upper";
        if (!regular && !raw) continue;
        const double a = row.v[0], y = row.v[1], ref = row.v[2];
        const bool lower = row.kind == "gamma_lower" || row.kind == "raw_lower";
        // shapes below 1 have the integrable singularity at 0: allow deep bisection there
        const int32_t termLimit = a < 1.0 ? 0 : 30;
        int32_t evaluations = 0;
        uint32_t status = 9;
        const double got = logGammaIntegral(lower, a, y, regular ? std::lgamma(a) : 0.0, termLimit,
                                            &evaluations, &status);
        ASSERT_EQ(status, 0u) << row.kind << " a " << a << " y " << y;
        std::printf("%s a %g y %g: %d evaluations\n", row.kind.c_str(), a, y, evaluations);
        // relative 1e-12 in the integral is 1e-12 absolute in its log; the callback's own rounding
        // of L = (a - 1) log x - x - c adds about 4 eps |L terms|
        const double noise =
            4.0 * 2.2e-16 *
            (std::fabs(a - 1.0) * std::fabs(std::log(y)) + y + std::fabs(std::lgamma(a)));
        EXPECT_NEAR(got, ref, 2e-12 + noise + 1e-15 * std::fabs(ref))
            << row.kind << " a " << a << " y " << y;
        ++n;
    }
    EXPECT_EQ(n, 44);
}

// The continuous part of a Tweedie law with 1 < p < 2 in the density-integral set-up: the log
// density is a log-sum over the Poisson counts n of gamma densities of shape n (2 - p)/(p - 1),
// singular at 0 when that shape is below 1.
struct CompoundPoisson {
    QVADDSeriesSum *req;
    double lambda, shape, theta;
};

uint32_t compoundPoissonTerm(double x, void *u, double *value) {
    auto *d = static_cast<CompoundPoisson *>(u);
    double L = -HUGE_VAL;
    if (x > 2.2250738585072018e-307) {
        double best = -HUGE_VAL, sum = 0.0;
        for (int32_t n = 1; n < 2000; ++n) {
            const double a = n * d->shape;
            const double t = -d->lambda + n * std::log(d->lambda) - std::lgamma(n + 1.0) +
                             (a - 1.0) * std::log(x) - x / d->theta - std::lgamma(a) -
                             a * std::log(d->theta);
            if (t > best) {
                sum = sum * std::exp(best - t) + 1.0;
                best = t;
            } else {
                sum += std::exp(t - best);
            }
            if (n > d->lambda + 10.0 && t < best - 60.0) break;
        }
        L = best + std::log(sum);
    }
    int32_t &E = d->req->exponent;
    if (L > E) E = static_cast<int32_t>(std::trunc(L));
    *value = std::exp(L - E);
    return 0;
}

TEST(SeriesSum, TweedieDensityIntegralsBelowPowerTwo) {
    int32_t n = 0;
    for (const Row &row : readCases()) {
        if (row.kind != "twc") continue;
        const double p = row.v[0], y = row.v[1], mu = row.v[2], phi = row.v[3];
        for (bool lower : {true, false}) {
            CompoundPoisson d{nullptr, std::pow(mu, 2.0 - p) / (phi * (2.0 - p)),
                              (2.0 - p) / (p - 1.0), phi * (p - 1.0) * std::pow(mu, p - 1.0)};
            const double scale = std::fmin(5.0, std::fmax(0.1, phi * std::pow(mu, p)));
            QVADDSeriesSum r = request(lower ? 3 : 2, lower ? 0.0 : y, y,
                                       lower ? 0.5 * y : std::fmax(mu, y + phi), scale, 1e-12);
            r.scaled = 1;
            r.base = std::exp(1.0);
            r.exponent = -2147483647;
            r.termLimit = 30;
            r.control1 = 0;
            r.control2 = 1;
            r.userData = &d;
            r.term = &compoundPoissonTerm;
            d.req = &r;
            double s = -1.0;
            ASSERT_EQ(sfSeriesSum(&r, &s), 0u)
                << p << " " << y << " " << mu << " " << phi << " lower " << lower;
            EXPECT_NEAR(std::log(s) + r.exponent, lower ? row.v[4] : row.v[5], 1e-11)
                << p << " " << y << " " << mu << " " << phi << " lower " << lower;
            std::printf("Tweedie p %g y %g mu %g phi %g %s: %d evaluations\n", p, y, mu, phi,
                        lower ? "lower" : "upper", r.evaluations);
        }
        ++n;
    }
    EXPECT_EQ(n, 6);
}

// exp(1000 - x) over [0, 5] and exp(-1000 - x) over [0, inf): huge and tiny values that only
// fit through the exponent, which the callback raises many times.
TEST(SeriesSum, ExponentRaisedDuringTheIntegral) {
    struct Case {
        uint32_t mode;
        double c, upper, logExact;
    };
    const Case cases[] = {{3, -1000.0, 5.0, 1000.0 + std::log1p(-std::exp(-5.0))},
                          {2, 1000.0, 0.0, -1000.0},
                          {2, -5000.0, 0.0, 5000.0}};
    for (const Case &c : cases) {
        Scaled d{nullptr, 0.0, c.c};
        QVADDSeriesSum r = scaledRequest(c.mode, 0.0, c.upper, 1.0, 1.0, 1e-12, &d);
        d.req = &r;
        double s = -1.0;
        ASSERT_EQ(sfSeriesSum(&r, &s), 0u);
        EXPECT_GT(d.raises, 0);
        EXPECT_NEAR(std::log(s) + r.exponent, c.logExact,
                    2e-12 * std::fmax(1.0, std::fabs(c.logExact)) * 1e-0);
        EXPECT_EQ(r.exponentPrev, r.exponent);
    }
}

// L = k x + c, the exponent raised at nearly every new maximum: exp(1000 x) over [0, 1] has its
// mass at the upper end, exp(-x/2) e^(-3e5) starts far below the none-yet exponent's range
// of values that matter and only the first call raises it.
struct LinearLog {
    QVADDSeriesSum *req;
    double k, c;
    int32_t raises = 0;
};

uint32_t linearLogTerm(double x, void *u, double *value) {
    auto *d = static_cast<LinearLog *>(u);
    const double L = d->k * x + d->c;
    int32_t &E = d->req->exponent;
    if (L > E) {
        E = static_cast<int32_t>(std::trunc(L));
        ++d->raises;
    }
    *value = std::exp(L - E);
    return 0;
}

TEST(SeriesSum, ExponentRaisedByAnIncreasingIntegrand) {
    struct Case {
        uint32_t mode;
        double k, c, lower, upper, first;
        int32_t startExponent;
        double logExact;
    };
    const Case cases[] = {
        {3, 1000.0, 0.0, 0.0, 1.0, 0.5, -2147483647, 1000.0 - std::log(1000.0)},
        {3, 1000.0, 0.0, 0.0, 1.0, 0.5, 0, 1000.0 - std::log(1000.0)},
        {3, 3.0e4, -2.0e4, 0.0, 1.0, 0.99, -2147483647, 1.0e4 - std::log(3.0e4)},
        {2, -0.5, -3.0e5, 0.0, 0.0, 1.0, -2147483647, -3.0e5 + std::log(2.0)},
    };
    for (const Case &c : cases) {
        LinearLog d{nullptr, c.k, c.c};
        QVADDSeriesSum r = request(c.mode, c.lower, c.upper, c.first, 1.0, 1e-12);
        r.scaled = 1;
        r.base = std::exp(1.0);
        r.exponent = c.startExponent;
        r.control2 = 1;
        r.userData = &d;
        r.term = &linearLogTerm;
        d.req = &r;
        double s = -1.0;
        ASSERT_EQ(sfSeriesSum(&r, &s), 0u) << c.k;
        EXPECT_GT(d.raises, 0);
        EXPECT_NEAR(std::log(s) + r.exponent, c.logExact, 2e-12 + 4.4e-16 * std::fabs(c.logExact))
            << c.k;
        EXPECT_LE(s, 3.0 * (c.upper > c.lower ? c.upper - c.lower : 4.0));
    }
}

TEST(SeriesSum, DefaultsAndOutOfRangeFirstPoint) {
    // a first point outside [lower, upper] and a zero tolerance (the default 1e-10)
    Plain d{[](double x, const double *) { return std::exp(x); }, {0, 0, 0}};
    QVADDSeriesSum r = request(3, 0.0, 1.0, 5.0, 0.0, 0.0);
    r.userData = &d;
    r.term = &plainTerm;
    double s = -1.0;
    ASSERT_EQ(sfSeriesSum(&r, &s), 0u);
    EXPECT_NEAR(s, 1.718281828459045235, 1e-10);
    // a half-line with the first point below the range and no scale
    Plain e{[](double x, const double *) { return std::exp(-2.0 * x); }, {0, 0, 0}};
    QVADDSeriesSum h = request(2, 1.0, 0.0, -3.0, 0.0, 1e-12);
    h.userData = &e;
    h.term = &plainTerm;
    ASSERT_EQ(sfSeriesSum(&h, &s), 0u);
    EXPECT_NEAR(s, 0.5 * std::exp(-2.0), 1e-12 * 0.5 * std::exp(-2.0));
}

// (sin(a x) - sin(b x))/x exp(-x^alpha) over (0, inf) with the inversion-integral set-up.
TEST(SeriesSum, OscillatoryHalfLine) {
    int32_t n = 0;
    for (const Row &row : readCases()) {
        if (row.kind != "osc") continue;
        Plain d{[](double x, const double *p) {
                    return (std::sin(p[0] * x) - std::sin(p[1] * x)) / x *
                           std::exp(-std::pow(x, p[2]));
                },
                {row.v[0], row.v[1], row.v[2]}};
        QVADDSeriesSum r = request(2, 0.0, 0.0, 1.0, 1.0, 1e-11);
        r.termLimit = 20;
        r.countLimit = 2000000;
        r.userData = &d;
        r.term = &plainTerm;
        double s = -1.0;
        ASSERT_EQ(sfSeriesSum(&r, &s), 0u) << row.v[0] << " " << row.v[1] << " " << row.v[2];
        EXPECT_NEAR(s, row.v[3], 1e-10) << row.v[0] << " " << row.v[1] << " " << row.v[2];
        std::printf("osc %g %g %g: %d evaluations\n", row.v[0], row.v[1], row.v[2], r.evaluations);
        ++n;
    }
    EXPECT_EQ(n, 6);
}

// The Gil-Pelaez inversion integrand of the Tweedie law as the distribution function uses it,
// at power 3 (the inverse Gaussian law, whose distribution function has a closed form).
struct Inversion {
    double y, mu, phi, p;
};

uint32_t inversionTerm(double s, void *u, double *value) {
    const auto *d = static_cast<const Inversion *>(u);
    const double alpha = (2.0 - d->p) / (1.0 - d->p);
    const double k = d->phi / std::pow(d->mu, 2.0 - d->p);
    const double z = (1.0 - d->p) * s * k;
    const double a = std::atan(z), c = 1.0 / std::sqrt(1.0 + z * z), r = std::pow(c, alpha);
    double v = d->y / d->mu;
    if (s > qv::kSqrtHalfUlpDec) {
        const double A = (std::cos(alpha * a) / r - 1.0) / (k * (2.0 - d->p));
        const double B = std::sin(alpha * a) / (k * (2.0 - d->p) * r);
        v = std::exp(A) * (std::sin(B) - std::sin(B - s * d->y / d->mu)) / s;
    }
    if (d->p < 2.0)
        v -= std::exp(-std::pow(d->mu, 2.0 - d->p) / (d->phi * (2.0 - d->p))) * std::cos(s);
    *value = v + qv::kSqrtHalfUlpDec * std::exp(-s);
    return 0;
}

// Power 3 against the inverse Gaussian distribution function (closed form); other powers above
// 2 against mpmath quadrature of the same integrand.
TEST(SeriesSum, InversionIntegralAbovePowerTwo) {
    int32_t n = 0;
    for (const Row &row : readCases()) {
        if (row.kind != "ig" && row.kind != "inv") continue;
        const bool ig = row.kind == "ig";
        Inversion d = ig ? Inversion{row.v[0], row.v[1], row.v[2], 3.0}
                         : Inversion{row.v[1], row.v[2], row.v[3], row.v[0]};
        const double ref = ig ? row.v[3] : row.v[4];
        QVADDSeriesSum r = request(2, 0.0, 0.0, 1.0 / d.y, d.phi, 1e-11);
        r.termLimit = 20;
        r.countLimit = 2000000;
        r.userData = &d;
        r.term = &inversionTerm;
        double s = -1.0;
        ASSERT_EQ(sfSeriesSum(&r, &s), 0u) << d.p << " " << d.y << " " << d.mu << " " << d.phi;
        const double cdf = (s - qv::kSqrtHalfUlpDec) / qv::kPi;
        EXPECT_NEAR(cdf, ref, 1e-10) << d.p << " " << d.y << " " << d.mu << " " << d.phi;
        std::printf("inversion p %g y %g mu %g phi %g: %d evaluations\n", d.p, d.y, d.mu, d.phi,
                    r.evaluations);
        ++n;
    }
    EXPECT_EQ(n, 11);
}

// Below power 2 the integrand keeps an undamped cos s term and a non-oscillating tail falling
// like 1/s^2, whose partial sums converge only like 1/s: that is reported as no convergence
// within the count limit, not as a value.
TEST(SeriesSum, InversionIntegralBelowPowerTwoFailsCleanly) {
    Inversion d{1.0, 1.0, 1.0, 1.5};
    QVADDSeriesSum r = request(2, 0.0, 0.0, 1.0, 1.0, 1e-11);
    r.termLimit = 20;
    r.countLimit = 300000;
    r.userData = &d;
    r.term = &inversionTerm;
    double s = 42.0;
    EXPECT_EQ(sfSeriesSum(&r, &s), 1u);
    EXPECT_EQ(s, 42.0);
    EXPECT_LE(r.evaluations, 300000);
}

uint32_t unitTerm(double, void *, double *value) {
    *value = 1.0;
    return 0;
}

TEST(SeriesSum, InvalidRequestsLeaveTheResultAlone) {
    const double nan = std::nan("");
    struct Bad {
        const char *what;
        uint32_t mode;
        double lower, upper, first, scale, tol;
        int32_t scaled;
        double base;
        bool nullTerm;
    };
    const Bad cases[] = {
        {"mode 0", 0, 0.0, 1.0, 0.5, 1.0, 1e-10, 0, 0.0, false},
        {"mode 4", 4, 0.0, 1.0, 0.5, 1.0, 1e-10, 0, 0.0, false},
        {"NaN lower", 3, nan, 1.0, 0.5, 1.0, 1e-10, 0, 0.0, false},
        {"NaN upper", 3, 0.0, nan, 0.5, 1.0, 1e-10, 0, 0.0, false},
        {"infinite upper in mode 3", 3, 0.0, HUGE_VAL, 0.5, 1.0, 1e-10, 0, 0.0, false},
        {"infinite lower", 2, -HUGE_VAL, 0.0, 0.5, 1.0, 1e-10, 0, 0.0, false},
        {"upper below lower", 3, 1.0, 0.0, 0.5, 1.0, 1e-10, 0, 0.0, false},
        {"NaN first", 2, 0.0, 0.0, nan, 1.0, 1e-10, 0, 0.0, false},
        {"NaN scale", 2, 0.0, 0.0, 1.0, nan, 1e-10, 0, 0.0, false},
        {"NaN tolerance", 3, 0.0, 1.0, 0.5, 1.0, nan, 0, 0.0, false},
        {"negative tolerance", 3, 0.0, 1.0, 0.5, 1.0, -1e-10, 0, 0.0, false},
        {"scaling with base 1", 3, 0.0, 1.0, 0.5, 1.0, 1e-10, 1, 1.0, false},
        {"null callback", 3, 0.0, 1.0, 0.5, 1.0, 1e-10, 0, 0.0, true},
    };
    for (const Bad &c : cases) {
        QVADDSeriesSum r = request(c.mode, c.lower, c.upper, c.first, c.scale, c.tol);
        r.scaled = c.scaled;
        r.base = c.base;
        r.term = c.nullTerm ? nullptr : &unitTerm;
        double s = 42.0;
        EXPECT_EQ(sfSeriesSum(&r, &s), 2u) << c.what;
        EXPECT_EQ(s, 42.0) << c.what;
        EXPECT_EQ(r.evaluations, 0) << c.what;
    }
    // an empty range is a zero integral
    QVADDSeriesSum r = request(3, 2.0, 2.0, 2.0, 1.0, 1e-10);
    r.term = &unitTerm;
    double s = 42.0;
    EXPECT_EQ(sfSeriesSum(&r, &s), 0u);
    EXPECT_EQ(s, 0.0);
}

TEST(SeriesSum, FailuresLeaveTheResultAlone) {
    // the callback's status comes back as it is, at any call
    for (int32_t failAt : {1, 2, 21, 22, 60}) {
        Plain d{[](double x, const double *) { return std::exp(-x * x); }, {0, 0, 0}};
        d.failAt = failAt;
        QVADDSeriesSum r = request(2, 0.0, 0.0, 1.0, 1.0, 1e-13);
        r.userData = &d;
        r.term = &plainTerm;
        double s = 42.0;
        EXPECT_EQ(sfSeriesSum(&r, &s), 7u) << failAt;
        EXPECT_EQ(s, 42.0);
        EXPECT_EQ(r.evaluations, failAt);
    }
    // a non-finite value is a failure
    {
        Plain d{[](double x, const double *) { return std::exp(-x * x); }, {0, 0, 0}};
        d.nanAt = 30;
        QVADDSeriesSum r = request(3, 0.0, 3.0, 1.0, 1.0, 1e-13);
        r.userData = &d;
        r.term = &plainTerm;
        double s = 42.0;
        EXPECT_EQ(sfSeriesSum(&r, &s), 1u);
        EXPECT_EQ(s, 42.0);
    }
    // 1/x on [0, 1] diverges: no convergence within the default limits
    {
        Plain d{[](double x, const double *) { return 1.0 / x; }, {0, 0, 0}};
        QVADDSeriesSum r = request(3, 0.0, 1.0, 0.5, 1.0, 1e-10);
        r.userData = &d;
        r.term = &plainTerm;
        double s = 42.0;
        EXPECT_EQ(sfSeriesSum(&r, &s), 1u);
        EXPECT_EQ(s, 42.0);
        EXPECT_LE(r.evaluations, 200000);
    }
    // sin(x) on [0, inf) never settles: the count limit ends it
    {
        Plain d{[](double x, const double *) { return std::sin(x) + 0.5; }, {0, 0, 0}};
        QVADDSeriesSum r = request(2, 0.0, 0.0, 1.0, 1.0, 1e-10);
        r.countLimit = 5000;
        r.userData = &d;
        r.term = &plainTerm;
        double s = 42.0;
        EXPECT_EQ(sfSeriesSum(&r, &s), 1u);
        EXPECT_EQ(s, 42.0);
        EXPECT_LE(r.evaluations, 5000);
        EXPECT_EQ(r.evaluations, d.calls);
    }
}

// Requests the sum cannot honour: a negative count or depth limit is refused before any call
// (0 takes the default); a first point so far from the mass that every term is 0 has not
// started the sum and fails rather than report 0 (the integral is sqrt(2 pi) Phi(3), 2.5).
TEST(SeriesSum, NegativeLimitsAndAFirstPointFarFromTheMass) {
    const auto bump = [](double x, const double *) { return std::exp(-0.5 * (x - 3) * (x - 3)); };
    struct Case {
        const char *name;
        uint32_t mode;
        double upper, first;
        int32_t countLimit, termLimit;
        uint32_t status;
    };
    const Case cases[] = {
        {"negative count limit", 2, 0.0, 3.0, -5, 0, 2},
        {"most negative count limit", 2, 0.0, 3.0, -2147483647, 0, 2},
        {"negative depth limit", 3, 10.0, 3.0, 0, -1, 2},
        {"half-line, first point 1e6", 2, 0.0, 1e6, 0, 0, 1},
        {"range, midpoint 1e6", 3, 2e6, -1.0, 0, 0, 1},
    };
    for (const Case &c : cases) {
        Plain d{+bump, {0, 0, 0}};
        QVADDSeriesSum r = request(c.mode, 0.0, c.upper, c.first, 0.0, 1e-10);
        r.countLimit = c.countLimit;
        r.termLimit = c.termLimit;
        r.userData = &d;
        r.term = &plainTerm;
        double s = 42.0;
        EXPECT_EQ(sfSeriesSum(&r, &s), c.status) << c.name;
        EXPECT_EQ(s, 42.0) << c.name;
        if (c.status == 2) {
            EXPECT_EQ(d.calls, 0) << c.name;
        }
    }
    // the same with the default limits and a first point at the mass
    Plain d{+bump, {0, 0, 0}};
    QVADDSeriesSum r = request(2, 0.0, 0.0, 3.0, 1.0, 1e-12);
    r.userData = &d;
    r.term = &plainTerm;
    double s = 0;
    ASSERT_EQ(sfSeriesSum(&r, &s), 0u);
    EXPECT_TRUE(
        qvtest::near(s, std::sqrt(2 * qv::kPi) * 0.5 * std::erfc(-3 / std::sqrt(2.0)), 1e-11));
}

// Narrow peaks alone, far from the first point (and from the lower bound), against mpmath: a
// sum that reports success holds the whole mass; one that cannot find it fails and leaves the
// result alone. The peaks at the middle of the range lie where the first bisections put their
// ends; the first rule sees them only at its centre node, and they must be found.
TEST(SeriesSum, PeakFarFromTheFirstPoint) {
    const auto value = [](double x, const double *p) {
        const double t = (x - p[1]) / p[2];
        if (p[0] == 2.0) return 1.0 / (std::cosh(t) * std::cosh(t));
        return std::exp(-0.5 * t * t);
    };
    int32_t rows = 0, found = 0;
    for (const std::vector<std::string> &t : qvtest::readTokens("series_sum_bumps.txt")) {
        std::vector<double> row;
        for (size_t i = 1; i < t.size(); ++i) row.push_back(std::strtod(t[i].c_str(), nullptr));
        const int32_t shape = static_cast<int32_t>(row[0]);
        const uint32_t mode = static_cast<uint32_t>(row[1]);
        const double upper = row[2], c = row[3], w = row[4], ref = row[5];
        // the middle of a finite range: the first rule's centre node sees the peak
        const bool mustFind = mode == 3 && shape == 0 && c == 0.5 * upper && upper >= 1e4;
        for (uint32_t control2 : {0u, 1u}) {
            Plain d{+value, {static_cast<double>(shape), c, w}};
            QVADDSeriesSum r = request(mode, 0.0, upper, 1.0, 1.0, 1e-10);
            r.control2 = control2;
            r.userData = &d;
            r.term = &plainTerm;
            double s = 42.0;
            const uint32_t st = sfSeriesSum(&r, &s);
            const std::string what = "shape " + std::to_string(shape) + " mode " +
                                     std::to_string(mode) + " upper " + std::to_string(upper) +
                                     " centre " + std::to_string(c) + " width " +
                                     std::to_string(w) + " control2 " + std::to_string(control2);
            if (st == 0) {
                ++found;
                EXPECT_NEAR(s, ref, 1e-9 * ref) << what;
            } else {
                EXPECT_EQ(st, 1u) << what;
                EXPECT_EQ(s, 42.0) << what;
                EXPECT_FALSE(mustFind) << what;
            }
            EXPECT_EQ(r.evaluations, d.calls) << what;
        }
        ++rows;
    }
    EXPECT_EQ(rows, 108);
    std::printf("%d of %d sums found the peak\n", found, 2 * rows);
}

TEST(SeriesSum, CountAndDepthLimits) {
    // a sharp interior peak needs depth; a small term limit makes that a failure
    const auto peak = [](double x, const double *) {
        return 1.0 / (1e-12 + (x - 0.3141) * (x - 0.3141));
    };
    for (int32_t termLimit : {5, 0}) {
        Plain d{peak, {0, 0, 0}};
        QVADDSeriesSum r = request(3, 0.0, 1.0, 0.9, 1.0, 1e-10);
        r.termLimit = termLimit;
        r.userData = &d;
        r.term = &plainTerm;
        double s = 42.0;
        const uint32_t st = sfSeriesSum(&r, &s);
        if (termLimit == 5) {
            EXPECT_EQ(st, 1u);
            EXPECT_EQ(s, 42.0);
        } else {
            ASSERT_EQ(st, 0u);
            const double exact = 1e6 * (std::atan((1.0 - 0.3141) * 1e6) + std::atan(0.3141 * 1e6));
            EXPECT_NEAR(s, exact, 1e-10 * exact);
        }
    }
    // the count limit holds exactly
    for (int32_t limit : {1, 20, 21, 100, 1000}) {
        Plain d{peak, {0, 0, 0}};
        QVADDSeriesSum r = request(3, 0.0, 1.0, 0.9, 1.0, 1e-10);
        r.countLimit = limit;
        r.userData = &d;
        r.term = &plainTerm;
        double s = 42.0;
        EXPECT_EQ(sfSeriesSum(&r, &s), 1u) << limit;
        EXPECT_EQ(s, 42.0);
        EXPECT_EQ(d.calls, r.evaluations);
        EXPECT_LE(r.evaluations, limit);
    }
}

// The callback may itself integrate: no state is shared between calls. The double integral
// of exp(-x y) over [0, 1]^2 is the sum of (-1)^k / ((k + 1)! (k + 1)).
uint32_t innerTerm(double y, void *u, double *value) {
    *value = std::exp(-*static_cast<const double *>(u) * y);
    return 0;
}

uint32_t outerTerm(double x, void *, double *value) {
    QVADDSeriesSum inner = request(3, 0.0, 1.0, 0.5, 1.0, 1e-13);
    inner.userData = &x;
    inner.term = &innerTerm;
    return sfSeriesSum(&inner, value);
}

TEST(SeriesSum, NestedCalls) {
    QVADDSeriesSum r = request(3, 0.0, 1.0, 0.5, 1.0, 1e-12);
    r.term = &outerTerm;
    double s = -1.0;
    ASSERT_EQ(sfSeriesSum(&r, &s), 0u);
    double exact = 0.0, factorial = 1.0;
    for (int32_t k = 0; k < 25; ++k) {
        factorial *= k + 1;
        exact += (k % 2 == 0 ? 1.0 : -1.0) / (factorial * (k + 1));
    }
    EXPECT_NEAR(s, exact, 1e-12 * exact);
}

// An integrand with relative noise of 1e-9 cannot meet a tolerance of 1e-13: its noise level is
// accepted (the result is as good as the values allow, the error estimate says so) instead of
// bisecting without end.
TEST(SeriesSum, NoisyIntegrandSettlesAtItsNoiseLevel) {
    Plain d{[](double x, const double *) {
                const double u = std::sin(1e7 * x) * 43758.5453;
                return std::exp(x) * (1.0 + 1e-9 * (u - std::floor(u) - 0.5));
            },
            {0, 0, 0}};
    QVADDSeriesSum r = request(3, 0.0, 1.0, 0.5, 1.0, 1e-13);
    r.userData = &d;
    r.term = &plainTerm;
    double s = -1.0;
    ASSERT_EQ(sfSeriesSum(&r, &s), 0u);
    EXPECT_NEAR(s, 1.718281828459045235, 1e-10);
    EXPECT_GT(r.errorEstimate, 1e-13 * s);
    EXPECT_LT(r.evaluations, 20000);
}

} // namespace

// Tolerances below what the sum can meet (the pieces' error estimates are floored at 64 ulps
// of the integral of |f|), with a count limit that would take minutes to run out: an
// oscillating tail used to run to it. The tolerance is raised to the attainable one once the
// tail has died down, and the sum ends. References: mpmath (the two sine integrals) and the
// closed form 50/2501 of the damped cosine.
TEST(SeriesSum, ToleranceBelowTheRoundingLevel) {
    double sinOver1px2 = 0, sinOverT1p1 = 0;
    for (const std::vector<std::string> &t : qvtest::readTokens("specfun_extreme_shapes_mp.txt")) {
        if (t.size() == 3 && t[0] == "int" && t[1] == "sin_over_1px2")
            sinOver1px2 = std::strtod(t[2].c_str(), nullptr);
        if (t.size() == 3 && t[0] == "int" && t[1] == "sin_over_t1p1")
            sinOverT1p1 = std::strtod(t[2].c_str(), nullptr);
    }
    ASSERT_GT(sinOver1px2, 0.0);
    ASSERT_GT(sinOverT1p1, 0.0);
    struct Case {
        const char *name;
        double (*f)(double, const double *);
        double ref;
        double rel; // the attainable: 2 * 64 ulps of the integral of |f| relative to the value
    };
    const Case cases[] = {
        {"sin/(1+x^2)", [](double x, const double *) { return std::sin(x) / (1 + x * x); },
         sinOver1px2, 1e-13},
        {"sin/x^1.1", [](double x, const double *) { return std::sin(x) / std::pow(x, 1.1); },
         sinOverT1p1, 1e-12},
        {"cos exp(-x/50)", [](double x, const double *) { return std::cos(x) * std::exp(-x / 50); },
         50.0 / 2501.0, 1e-10},
    };
    for (const Case &c : cases) {
        for (const double tol : {4.9406564584124654e-324, 1e-16, 1e-15, 1e-14}) {
            Plain d{c.f, {0, 0, 0}};
            QVADDSeriesSum r = request(2, 0.0, 0.0, 1.0, 1.0, tol);
            r.countLimit = 1375673862;
            r.userData = &d;
            r.term = &plainTerm;
            double s = 42.0;
            ASSERT_EQ(sfSeriesSum(&r, &s), 0u) << c.name << " " << tol;
            EXPECT_TRUE(qvtest::near(s, c.ref, c.rel)) << c.name << " " << tol;
            EXPECT_LE(r.evaluations, 200000) << c.name << " " << tol;
        }
    }
}

// A first tail interval far longer than the integrand's scale (its nodes all beyond the mass)
// still finds the tail: closed forms over [0, inf) with first 1 and scales up to 1e12.
TEST(SeriesSum, FirstTailIntervalFarLongerThanTheIntegrand) {
    struct Case {
        const char *what;
        double (*f)(double, const double *);
        double exact;
    };
    const Case cases[] = {
        {"exp(-x)", [](double x, const double *) { return std::exp(-x); }, 1.0},
        {"x^2 exp(-x)", [](double x, const double *) { return x * x * std::exp(-x); }, 2.0},
        {"exp(-x^2)", [](double x, const double *) { return std::exp(-x * x); },
         0.886226925452758014},
    };
    for (const Case &c : cases) {
        for (double scale : {1e6, 1e9, 1e12}) {
            for (uint32_t control2 : {0u, 1u}) {
                Plain d{c.f, {0, 0, 0}};
                QVADDSeriesSum r = request(2, 0.0, 0.0, 1.0, scale, 1e-12);
                r.control2 = control2;
                r.userData = &d;
                r.term = &plainTerm;
                double s = -1.0;
                ASSERT_EQ(sfSeriesSum(&r, &s), 0u) << c.what << " scale " << scale;
                EXPECT_NEAR(s, c.exact, 1e-11 * c.exact) << c.what << " scale " << scale;
            }
        }
    }
}

// Summed without extrapolation, a slowly decaying oscillation with a tolerance at the bottom
// of the range and a count limit of 1e9 ends within the bound of tail intervals: status 1,
// or the value (Si: int sin x / x over [0, inf) = pi/2).
TEST(SeriesSum, UnextrapolatedOscillationEndsWithinItsBound) {
    for (uint32_t control1 : {1u, 3u}) {
        Plain d{[](double x, const double *) { return x == 0.0 ? 1.0 : std::sin(x) / x; },
                {0, 0, 0}};
        QVADDSeriesSum r = request(2, 0.0, 0.0, 1.0, 1.0, 2.2e-308);
        r.control1 = control1;
        r.countLimit = 1000000000;
        r.userData = &d;
        r.term = &plainTerm;
        double s = -1.0;
        const uint32_t st = sfSeriesSum(&r, &s);
        if (st == 0)
            EXPECT_NEAR(s, 1.5707963267948966, 1e-10);
        else
            EXPECT_EQ(st, 1u);
        EXPECT_LT(r.evaluations, 2000000) << control1;
    }
}

} // namespace test_series_sum
