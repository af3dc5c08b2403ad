// A model described by hand in the host's records (counts, design with effects, role record
// with its list and lookup, term records) for the set-up, table and run tests, and an
// instance fixture whose host has the real keyed-collection sibling.
#ifndef TEST_ENGINE_SETUP_MODEL_FIXTURE_H
#define TEST_ENGINE_SETUP_MODEL_FIXTURE_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "../engine_instance/test_support.h"
#include "qvadd_hostdata.h"
#include "qvadd_setup.h"

namespace setuptest {

struct Effect {
    std::u16string name;
    uint32_t perRow;
    int32_t paramCount;
    uint32_t type;
};

struct Covariate {
    uint32_t varNum;
    int32_t rowPos; // negative: through the role record
};

struct Term {
    std::vector<Covariate> covariates;
    int32_t basisDim = -1;
    int32_t knotCount = 0;
    double fixedLambda; // missing unless set
    Term();
};

// The host's records of one model. Addresses stay fixed once build() ran.
struct Model {
    QVADDModelCounts counts{};
    QVADDModelDesc desc{};
    QVDesign design{};
    struct Role {
        QVRoleRecord record{}; // first: the lookup finds the rest from its address
        Model *model = nullptr;
    } role;
    bool hasRole = true;
    bool lookupMissing = false;
    std::vector<uint32_t> nullHandleFor; // variable numbers the lookup does not know

    std::deque<QVVariable> variables;
    std::deque<QVVarHandle> handles;
    std::vector<const QVVarHandle *> analysis;
    QVVarHandle responseHandle{};
    std::vector<QVEffect> effects;
    int32_t effectCountOverride = -1; // >= 0: the design claims this many effects

    std::vector<Term> terms;
    std::deque<std::vector<uint32_t>> varNums;
    std::deque<std::vector<int32_t>> rowPos;
    std::vector<QVADDTerm> termRecords;

    // Variables: a response, optional role variables (flag order), analysis variables by number.
    QVVariable *addVariable(const std::u16string &name, uint32_t number);
    std::deque<std::u16string> names;
    void setRole(int32_t slot, const std::u16string &name, uint32_t number);
    void addAnalysis(uint32_t number);

    void build(); // lays the records out from the fields above
};

// An instance on a host with the real qvkeyed sibling (and qvreport), the model's records
// set as attributes 14 and its design and terms in the options.
struct SetupFixture : enginetest::HostFixture {
    QVADDInstance *inst = nullptr;
    QVADDEngine *e = nullptr;
    Model model;
    QVADDOptions options{};

    void SetUp() override;
    void TearDown() override;
    // Creates the instance from options (with model's design and terms) and sets attribute 14.
    void open();
    QVStatus setup();
    int messages(uint32_t number, int32_t severity) const;
};

// A default model: intercept plus a 3-column effect; response "y".
void basicModel(Model &m);

} // namespace setuptest

#endif
