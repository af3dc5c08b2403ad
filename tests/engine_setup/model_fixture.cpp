#include "model_fixture.h"

#include <algorithm>
#include <cstring>

#include "qvrefjournal.h"

namespace setuptest {

namespace {

const QVVarHandle *lookup(const QVRoleRecord *record, const QVRoleRequest *request) {
    const auto *role = reinterpret_cast<const Model::Role *>(record);
    const Model *m = role->model;
    if (request->code != QVROLE_LOOKUP_BY_NUMBER) return nullptr;
    const auto &nulls = m->nullHandleFor;
    if (std::find(nulls.begin(), nulls.end(), request->varNumber) != nulls.end()) return nullptr;
    for (const QVVarHandle &h : m->handles)
        if (h.varNumber == request->varNumber) return &h;
    return nullptr;
}

} // namespace

Term::Term() {
    const uint64_t bits = 0xFFFFD10000000000ull;
    std::memcpy(&fixedLambda, &bits, sizeof bits);
}

QVVariable *Model::addVariable(const std::u16string &name, uint32_t number) {
    names.push_back(name);
    QVVariable v{};
    v.kind = QVVAR_KIND_NUMERIC;
    v.varNumber = number;
    v.name = names.back().c_str();
    v.nameLen = static_cast<int32_t>(names.back().size());
    v.designIndex = -1;
    variables.push_back(v);
    QVVarHandle h{};
    h.variable = &variables.back();
    h.varNumber = number;
    handles.push_back(h);
    return &variables.back();
}

void Model::setRole(int32_t slot, const std::u16string &name, uint32_t number) {
    QVVariable *v = addVariable(name, number);
    role.record.present[slot] = 1;
    role.record.roleVars[slot] = v;
}

void Model::addAnalysis(uint32_t number) {
    for (const QVVarHandle &h : handles)
        if (h.varNumber == number) {
            analysis.push_back(&h);
            return;
        }
    addVariable(u"a" + std::u16string(1, static_cast<char16_t>(u'0' + number % 10)), number);
    analysis.push_back(&handles.back());
}

void Model::build() {
    int32_t cols = 0;
    for (size_t i = 0; i < effects.size(); ++i) {
        effects[i].next = i + 1 < effects.size() ? &effects[i + 1] : nullptr;
        effects[i].number = static_cast<int32_t>(i + 1);
        effects[i].firstColumn = cols;
        cols += effects[i].paramCount;
    }
    if (counts.nParmCols == 0) counts.nParmCols = cols;
    counts.nObs = 10;
    counts.inputRows = 10;
    desc.counts = &counts;
    desc.weightVar = QVADD_NO_VARIABLE;
    design.effectCount =
        effectCountOverride >= 0 ? effectCountOverride : static_cast<int32_t>(effects.size());
    design.effects = effects.empty() ? nullptr : effects.data();
    role.model = this;
    role.record.counts[0] = 0;
    role.record.counts[1] = static_cast<int32_t>(analysis.size());
    int32_t present = 0;
    for (uint32_t p : role.record.present) present += p != 0;
    role.record.roleCount = present;
    role.record.analysis = analysis.empty() ? nullptr : analysis.data();
    role.record.qvRoleLookup = lookupMissing ? nullptr : lookup;
    design.role = hasRole ? &role.record : nullptr;

    termRecords.assign(terms.size(), QVADDTerm{});
    for (size_t t = 0; t < terms.size(); ++t) {
        QVADDTerm &r = termRecords[t];
        const Term &in = terms[t];
        varNums.emplace_back();
        rowPos.emplace_back();
        for (const Covariate &c : in.covariates) {
            varNums.back().push_back(c.varNum);
            rowPos.back().push_back(c.rowPos);
        }
        r.fixedLambda = in.fixedLambda;
        r.nCovariates = static_cast<int32_t>(in.covariates.size());
        r.basisDim = in.basisDim;
        r.defaultDim = 10;
        r.penaltyOrder = 2;
        r.knotCount = in.knotCount;
        r.knotMethod = in.knotCount ? 1 : 0;
        r.varNums = varNums.back().data();
        r.rowPos = rowPos.back().data();
    }
}

void basicModel(Model &m) {
    QVVariable *y = m.addVariable(u"y", 1);
    m.responseHandle.variable = y;
    m.responseHandle.varNumber = 1;
    m.role.record.response = &m.responseHandle;
    m.effects = {QVEffect{}, QVEffect{}};
    m.effects[0].name = u"Intercept";
    m.effects[0].nameLen = 9;
    m.effects[0].paramCount = 1;
    m.effects[0].type = QVEFFECT_INTERCEPT;
    m.effects[1].name = u"A";
    m.effects[1].nameLen = 1;
    m.effects[1].paramCount = 3;
    m.effects[1].perRow = 1;
    m.effects[1].type = QVEFFECT_CLASS;
}

void SetupFixture::SetUp() {
    HostFixture::SetUp();
    // The host's own keyed collections, not the stand-in.
    qvHostSetExtension(host, "qvkeyed", nullptr);
    options = enginetest::defaultOptions(host, 2);
}

void SetupFixture::TearDown() {
    if (inst) {
        inst->table->qvaddInstanceReset(inst);
        destroy(inst);
    }
    HostFixture::TearDown();
}

void SetupFixture::open() {
    model.build();
    options.design = &model.design;
    options.termCount = static_cast<int32_t>(model.termRecords.size());
    options.terms = model.termRecords.empty() ? nullptr : model.termRecords.data();
    inst = create(options);
    ASSERT_NE(inst, nullptr);
    e = inst->engine;
    ASSERT_EQ(inst->table->qvaddInstanceSetAttr(inst, 14, &model.desc), 0u);
}

QVStatus SetupFixture::setup() { return inst->table->qvaddModelSetup(inst); }

int SetupFixture::messages(uint32_t number, int32_t severity) const {
    int n = 0;
    for (const auto &r : qvhost::qvJournalRecords(inst->journal))
        n += r.kind == qvhost::JournalRecordKind::Message && r.number == number &&
             r.severity == severity;
    return n;
}

} // namespace setuptest
