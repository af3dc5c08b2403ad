// Fixture of the fit tests: a model from the design builder (host/qvrefdesign.h) run through
// an engine instance on the reference host, with every table the run hands over kept as a
// copy by its result code.
#ifndef TEST_FIT_FIXTURE_H
#define TEST_FIT_FIXTURE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../engine_instance/test_support.h"
#include "qvrefdesign.h"
#include "qvrefreport.h"

namespace fittest {

struct FitFixture : enginetest::HostFixture {
    QVADDInstance *inst = nullptr;
    QVADDEngine *e = nullptr;
    std::unique_ptr<QVRefModel> model;
    QVADDOptions options{};
    // Tables handed over, by result code, in hand-over order.
    std::multimap<int32_t, QVReportTableView> tables;
    std::vector<int32_t> codes;

    void SetUp() override;
    void TearDown() override;

    // Options for the distribution and link with `threads` workers (histories and the
    // Covariance table on).
    void configure(uint32_t dist, uint32_t link, int32_t threads = 2);
    // Builds the model, creates the instance and sets the model up; false on a failure
    // (the test has failed then).
    bool open(const QVRefTable &data, const QVRefModelSpec &spec);
    // Gradient criteria of the coefficient fit for results to 1e-8: ABSGCONV 1e-10, GCONV
    // 1e-12.
    void tighten();
    // Runs the model.
    QVStatus run();
    // Destroys the instance and the model.
    void close();
    // The table with this code, or null.
    const QVReportTableView *table(int32_t code) const;
};

} // namespace fittest

#endif
