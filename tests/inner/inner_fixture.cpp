#include "inner_fixture.h"

#include <cmath>
#include <sstream>

#include "../common/ref_table.h"

namespace innertest {

const Oracle &oracle() {
    static const Oracle o = [] {
        Oracle r;
        for (const auto &t : qvtest::readTokens("fit_inner_r.txt")) {
            std::vector<double> v;
            for (size_t i = 1; i < t.size(); ++i) v.push_back(std::strtod(t[i].c_str(), nullptr));
            if (t[0] == "row") {
                r.rows.push_back(v);
            } else if (t[0] == "pen") {
                std::vector<double> p;
                for (size_t i = 2; i < t.size(); ++i)
                    p.push_back(std::strtod(t[i].c_str(), nullptr));
                (t[1] == "A" ? r.SA : r.SB) = p;
            } else if (t[0] == "fit") {
                OracleFit f;
                f.index = static_cast<int>(v[0]);
                f.dist = static_cast<uint32_t>(v[1]);
                f.link = static_cast<uint32_t>(v[2]);
                f.sp[0] = v[3];
                f.sp[1] = v[4];
                f.deviance = v[5];
                r.fits.push_back(f);
            } else {
                OracleFit &f = r.fits.back();
                std::vector<double> rest(v.begin() + 1, v.end());
                if (t[0] == "coef") f.coef = rest;
                if (t[0] == "grad") f.grad = rest;
                if (t[0] == "hess") f.hess = rest;
                if (t[0] == "vp") f.vp = rest;
            }
        }
        return r;
    }();
    return o;
}

std::vector<double> unpack(const double *p, int n) {
    std::vector<double> a(static_cast<size_t>(n) * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) a[i * n + j] = a[j * n + i] = p[i * (i + 1) / 2 + j];
    return a;
}
std::vector<double> unpack(const std::vector<double> &p, int n) { return unpack(p.data(), n); }

std::vector<double> spdInverse(std::vector<double> a, int n) {
    // a = L L' in place (lower), then inv = L^-T L^-1 column by column.
    for (int j = 0; j < n; ++j) {
        double d = a[j * n + j];
        for (int k = 0; k < j; ++k) d -= a[j * n + k] * a[j * n + k];
        d = std::sqrt(d);
        a[j * n + j] = d;
        for (int i = j + 1; i < n; ++i) {
            double s = a[i * n + j];
            for (int k = 0; k < j; ++k) s -= a[i * n + k] * a[j * n + k];
            a[i * n + j] = s / d;
        }
    }
    std::vector<double> inv(static_cast<size_t>(n) * n);
    std::vector<double> y(n);
    for (int c = 0; c < n; ++c) {
        for (int i = 0; i < n; ++i) {
            double s = i == c ? 1.0 : 0.0;
            for (int k = 0; k < i; ++k) s -= a[i * n + k] * y[k];
            y[i] = s / a[i * n + i];
        }
        for (int i = n - 1; i >= 0; --i) {
            double s = y[i];
            for (int k = i + 1; k < n; ++k) s -= a[k * n + i] * inv[k * n + c];
            inv[i * n + c] = s / a[i * n + i];
        }
    }
    return inv;
}

void InnerFixture::setUpModel(uint32_t dist, uint32_t link, double lamA, double lamB,
                              const std::vector<double> &rho, int32_t threads, double scaleFixed,
                              int yColumn) {
    destroy(inst);
    const bool scale = dist == QVADD_DIST_NORMAL || dist == QVADD_DIST_GAMMA ||
                       dist == QVADD_DIST_INV_GAUSS || dist == QVADD_DIST_NEG_BIN ||
                       dist == QVADD_DIST_TWEEDIE;
    make(threads, dist, link, scale ? scaleFixed : qvMissing());
    if (HasFatalFailure()) return;
    const Oracle &o = oracle();
    const int col = yColumn >= 0                 ? yColumn
                    : dist == QVADD_DIST_POISSON ? 0
                    : dist == QVADD_DIST_BINARY  ? 1
                    : dist == QVADD_DIST_GAMMA   ? 2
                                                 : 3;
    std::vector<passtest::Row> rows;
    for (size_t i = 0; i < o.rows.size(); ++i) {
        const std::vector<double> &r = o.rows[i];
        passtest::Row row;
        row.y = yValues.empty() ? r[col] : yValues[i];
        row.parms = {1.0, r[4]};
        row.spline = {r[5], r[6], r[7], r[8], r[9]};
        if (!columnScale.empty())
            for (size_t j = 0; j < row.spline.size(); ++j) row.spline[j] *= columnScale[j];
        rows.push_back(row);
    }
    passtest::Model m;
    m.parmCols = 2;
    std::vector<double> SA = o.SA, SB = o.SB;
    if (!columnScale.empty()) {
        // Packed lower by rows: entry (i, j) of term A at i(i+1)/2 + j, of B after 3 columns.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j <= i; ++j) SA[i * (i + 1) / 2 + j] *= columnScale[i] * columnScale[j];
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j <= i; ++j)
                SB[i * (i + 1) / 2 + j] *= columnScale[3 + i] * columnScale[3 + j];
    }
    m.terms = {{3, 1, lamA, SA}, {2, 1, lamB, SB}};
    load(m, rows);
    for (QVADDSplineBasis &b : bases) {
        b.nUnpenKept = b.nNull - 1;
        b.nPenKept = b.nCols - b.nUnpenKept;
        b.nKept = b.nCols;
    }
    K = e->nCoef;
    e->nSmooth = e->nSmoothEst;
    setRho(rho);
    e->fitRoute = 1;
    e->sweepTol = 1e-12;
    if (defaultSettings) {
        const double m = qvMissing();
        e->fitSettings = QVADDRunSettings{0, 0, m, m, m, m, m, m, m, m};
        return;
    }
    // A tight fit: Newton-type steps, relative gradient criterion 1e-15.
    e->fitSettings.technique = 2;
    e->fitSettings.maxIter = 200;
    e->fitSettings.fconv = 0.0;
    e->fitSettings.absFconv = 0.0;
    e->fitSettings.gconv = 1e-15;
    e->fitSettings.absgconv = 0.0;
    e->sweepTol = 1e-12;
    e->fitRoute = 1;
}

void InnerFixture::setRho(const std::vector<double> &rho) {
    rhoBuf = rho;
    rhoBuf.push_back(0.0);
    e->rho = rhoBuf.data();
}

int32_t InnerFixture::fit(int32_t flag, uint32_t route) {
    e->fitRoute = route;
    return qvaddFitInner(e, flag);
}

} // namespace innertest
