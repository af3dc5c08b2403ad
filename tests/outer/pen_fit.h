// A small penalized fit computed directly in the test (dense Newton iterations with exact
// derivatives): the state the criteria read after an inner fit, written into a zero-filled
// engine. Families: normal with identity link, Poisson with log link, gamma with the
// (canonical) reciprocal link.
#ifndef TEST_OUTER_PEN_FIT_H
#define TEST_OUTER_PEN_FIT_H

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "qvadd_engine.h"
#include "qvadd_instance.h"

namespace outertest {

enum class Family { Gauss, Poisson, GammaInverse };

// One penalized block of the design: columns [first, first + unpen + pen) of which the last
// `pen` carry the packed penalty S.
struct TermSpec {
    int32_t first = 0;
    int32_t unpen = 0;
    int32_t pen = 0;
    std::vector<double> S; // packed lower triangle by rows
    bool estimated = true;
    double lambda = 1.0; // fixed value when not estimated
};

struct EngineDeleter {
    void operator()(QVADDEngine *e) const { std::free(e); }
};

class PenFit {
public:
    PenFit(Family family, int32_t n, int32_t K, std::vector<double> X, std::vector<double> y,
           int32_t parmCols, std::vector<TermSpec> terms);

    // Refits at rho (one entry per estimated term, in term order) and writes every quantity
    // the criteria read into the engine. False when Newton's method did not converge.
    bool fit(const std::vector<double> &rho);

    QVADDEngine *engine() { return e_.get(); }
    int32_t estimatedCount() const;
    // tr(H E) of the last fit, computed from dense matrices.
    double trace() const { return trace_; }
    double deviance() const { return dev_; }
    // Fitted mean of observation i at the last fit.
    double mean(int32_t i) const { return mu_[i]; }

    double ridge = 0.0;
    double gamma = 1.0;
    double ubreScale = 1.0;
    // Fill the sections of the working Hessian's derivatives with NaN after each fit.
    bool poisonHessDerivs = false;

private:
    void state(const std::vector<double> &b, std::vector<double> &mu, double &dev,
               std::vector<double> &g, std::vector<double> &H, std::vector<double> &w2) const;

    Family family_;
    int32_t n_, K_, parmCols_;
    std::vector<double> X_, y_;
    std::vector<TermSpec> specs_;
    std::unique_ptr<QVADDEngine, EngineDeleter> e_;
    std::vector<QVADDTerm> terms_;
    std::vector<QVADDSplineBasis> bases_;
    std::vector<double> rho_, grad_, hess_, penHess_, pGrad_, pHess_, work_, critGrad_, critHess_;
    std::vector<double> mu_;
    double trace_ = 0.0, dev_ = 0.0;
};

} // namespace outertest

#endif
