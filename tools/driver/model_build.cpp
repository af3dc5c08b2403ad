#include "model_build.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <set>

#include "qvmissing.h"
#include "table_out.h"

namespace qvdrive {

namespace {

constexpr uint32_t kBinary = 2, kBinomial = 3, kPoisson = 4, kGamma = 5, kInvGauss = 6, kNegBin = 7,
                   kTweedie = 9;

std::string at(size_t pos) { return pos ? " (position " + std::to_string(pos) + ")" : ""; }

} // namespace

bool planModel(const Formula &f, const ModelOptions &o, const CsvData &data, ModelPlan *plan,
               std::string *error) {
    const QVRefTable &t = data.table;
    auto colIndex = [&](const std::string &name) -> int {
        for (size_t j = 0; j < t.columns.size(); ++j)
            if (t.columns[j].name == name) return static_cast<int>(j);
        return -1;
    };
    auto known = [&](const std::string &name, size_t pos, const std::string &role) {
        if (colIndex(name) >= 0) return true;
        *error = role + " '" + name + "'" + at(pos) + " is not a column of the data";
        return false;
    };
    // A text column whose present fields are mostly numbers is a numeric column with bad
    // fields: used as a number, or as a classification variable the model does not name,
    // it is refused, naming its first bad field.
    auto badNumbers = [&](const std::string &name, bool hint) {
        const size_t j = static_cast<size_t>(colIndex(name));
        if (!t.columns[j].isText || data.numberFields[j] <= data.otherFields[j]) return false;
        *error = "column '" + name + "', data row " + std::to_string(data.firstTextRow[j]) + ": '" +
                 shownField(data.firstText[j]) + "' is not a finite number";
        if (hint)
            *error +=
                " (c(" + name + ") or --class " + name + " makes it a classification variable)";
        return true;
    };
    auto numeric = [&](const std::string &name, const std::string &role) {
        const int j = colIndex(name);
        if (!t.columns[static_cast<size_t>(j)].isText) return true;
        if (badNumbers(name, role != "the response")) return false;
        *error = role + " '" + name + "' is not numeric (data row " +
                 std::to_string(data.firstTextRow[static_cast<size_t>(j)]) + ": '" +
                 shownField(data.firstText[static_cast<size_t>(j)]) + "')";
        return false;
    };

    *plan = ModelPlan{};
    QVRefModelSpec &s = plan->spec;
    if (!known(f.response.name, f.response.pos, "the response")) return false;
    s.response = f.response.name;
    const QVRefColumn &resp = t.columns[static_cast<size_t>(colIndex(s.response))];
    if (resp.isText) {
        if (o.distCode != kBinary || badNumbers(s.response, false))
            return numeric(s.response, "the response");
        s.responseClass = true;
        s.eventLevel = o.eventLevel;
    } else if (o.distCode == kBinary && !o.eventLevel.empty()) {
        // A numeric binary response takes the event 0 or 1; the event is coded 1 in the fit.
        char *end = nullptr;
        const double v = std::strtod(o.eventLevel.c_str(), &end);
        if (end == o.eventLevel.c_str() || *end != '\0' || !(v == 0.0 || v == 1.0)) {
            *error = "--event " + o.eventLevel + ": the numeric binary response '" + s.response +
                     "' takes the event 0 or 1";
            return false;
        }
        s.eventIsZero = v == 0.0;
    }
    struct Role {
        const std::string &name;
        std::string *slot;
        const char *what;
    };
    for (const Role &r : {Role{o.weight, &s.weight, "the weight variable"},
                          Role{o.freq, &s.freq, "the frequency variable"},
                          Role{o.offset, &s.offset, "the offset variable"},
                          Role{o.trials, &s.trials, "the trials variable"}}) {
        if (r.name.empty()) continue;
        if (!known(r.name, 0, r.what) || !numeric(r.name, r.what)) return false;
        *r.slot = r.name;
    }
    if (o.distCode == 3 && s.trials.empty()) {
        *error = "the binomial distribution needs a trials variable (--trials)";
        return false;
    }

    // Classification variables: those of --class that a model term uses, those written c(),
    // and text columns (which can enter no other way). Unused --class names change nothing.
    std::set<std::string> listed, classes;
    for (const std::string &c : o.classVars) {
        if (!known(c, 0, "the classification variable")) return false;
        listed.insert(c);
    }
    for (const FormulaEffect &e : f.effects)
        for (size_t i = 0; i < e.factors.size(); ++i) {
            const std::string &name = e.factors[i].name;
            if (!known(name, e.factors[i].pos, "the model term")) return false;
            const bool isText = t.columns[static_cast<size_t>(colIndex(name))].isText;
            if (isText && !e.marked[i] && !listed.count(name) && badNumbers(name, true))
                return false;
            if (e.marked[i] || isText || listed.count(name)) classes.insert(name);
        }
    s.classVars.assign(classes.begin(), classes.end());
    s.intercept = f.intercept;
    std::set<std::string> seenEffects;
    for (const FormulaEffect &e : f.effects) {
        std::string name, written;
        std::set<std::string> inTerm;
        for (size_t i = 0; i < e.factors.size(); ++i) {
            name += (i ? "*" : "") + e.factors[i].name;
            written += (i ? ":" : "") + e.factors[i].name;
        }
        // A name crossed with itself has no meaning of its own (R reads x:x as x): refused,
        // so that neither a square nor a cross of a factor with itself is fitted unasked.
        for (const FormulaName &n : e.factors)
            if (!inTerm.insert(n.name).second) {
                *error = "the model term '" + written + "'" + at(e.factors[0].pos) + " names '" +
                         n.name + "' twice (write '" + n.name + "' once)";
                return false;
            }
        if (!seenEffects.insert(name).second) {
            *error = "the model term '" + name + "'" + at(e.factors[0].pos) + " appears twice";
            return false;
        }
        s.effects.push_back(name);
    }

    std::vector<std::string> covs;
    std::set<std::set<std::string>> seenSplines;
    for (const FormulaSpline &sp : f.splines) {
        std::set<std::string> inTerm;
        for (const FormulaName &c : sp.covariates) {
            if (!known(c.name, c.pos, "the spline covariate") ||
                !numeric(c.name, "the spline covariate"))
                return false;
            if (classes.count(c.name) || listed.count(c.name)) {
                *error = "the spline covariate '" + c.name + "'" + at(c.pos) +
                         " is also a classification variable";
                return false;
            }
            if (!inTerm.insert(c.name).second) {
                *error = "the spline covariate '" + c.name + "'" + at(c.pos) +
                         " appears twice in one term";
                return false;
            }
            if (std::find(covs.begin(), covs.end(), c.name) == covs.end()) covs.push_back(c.name);
        }
        if (!seenSplines.insert(inTerm).second) {
            std::string term;
            for (const FormulaName &c : sp.covariates) term += (term.empty() ? "" : ", ") + c.name;
            *error = "the spline term s(" + term + ")" + at(sp.pos) +
                     " appears twice (one term per set of covariates)";
            return false;
        }
        plan->splines.push_back(sp);
    }
    for (size_t i = 0; i < covs.size(); ++i)
        s.splineCovs.push_back({covs[i], static_cast<int32_t>(i)});
    return true;
}

namespace {
// A Tweedie distribution of a fixed power from 2 on is continuous on the positive numbers:
// a zero response has no probability there.
bool positiveTweedie(uint32_t distCode, double tweediePower) {
    return distCode == kTweedie && !qvIsMissing(tweediePower) && tweediePower >= 2.0;
}
} // namespace

std::vector<size_t> responsesOutside(const ModelPlan &plan, uint32_t distCode, double tweediePower,
                                     const QVRefTable &t, size_t rows) {
    std::vector<size_t> out;
    const QVRefColumn *y = t.find(plan.spec.response);
    if (!y || y->isText) return out; // a text binary response is coded 0 and 1
    const QVRefColumn *n = plan.spec.trials.empty() ? nullptr : t.find(plan.spec.trials);
    rows = std::min(rows, y->numbers.size());
    for (size_t i = 0; i < rows; ++i) {
        const double v = y->numbers[i];
        if (qvIsMissing(v)) continue;
        bool takes = true;
        switch (distCode) {
        case kBinary: takes = v == 0.0 || v == 1.0; break;
        case kBinomial: {
            const double m = n && i < n->numbers.size() ? n->numbers[i] : qvMissing();
            takes = qvIsMissing(m) || (m > 0.0 && v >= 0.0 && v <= m);
            break;
        }
        case kPoisson:
        case kNegBin: takes = v >= 0.0; break;
        case kTweedie: takes = positiveTweedie(distCode, tweediePower) ? v > 0.0 : v >= 0.0; break;
        case kGamma:
        case kInvGauss: takes = v > 0.0; break;
        default: break;
        }
        if (!takes) out.push_back(i);
    }
    return out;
}

std::string responseRange(const ModelPlan &plan, uint32_t distCode, double tweediePower) {
    if (positiveTweedie(distCode, tweediePower)) return "above 0";
    switch (distCode) {
    case kBinary: return "0 or 1";
    case kBinomial: return "events from 0 to the trials '" + plan.spec.trials + "', trials above 0";
    case kPoisson:
    case kNegBin:
    case kTweedie: return "0 or more";
    case kGamma:
    case kInvGauss: return "above 0";
    default: return "any value";
    }
}

namespace {

// The numeric columns whose weighted squares the fit's cross products sum: the response, the
// offset, each parametric effect's numeric factors (their product) and the spline
// covariates. A classification variable's columns hold 0 and 1, which the weights' own sum
// bounds.
struct SquaredColumns {
    std::vector<const QVRefColumn *> all;               // every column read for a row's use
    std::vector<std::vector<const QVRefColumn *>> sums; // each summed product's factors
    std::vector<std::string> names;                     // what each sum is named by
};

SquaredColumns squaredColumns(const QVRefModelSpec &s, const QVRefTable &t) {
    SquaredColumns out;
    const std::set<std::string> classes(s.classVars.begin(), s.classVars.end());
    auto numeric = [&](const std::string &name) -> const QVRefColumn * {
        if (name.empty() || classes.count(name)) return nullptr;
        const QVRefColumn *c = t.find(name);
        return c && !c->isText ? c : nullptr;
    };
    auto add = [&](std::vector<const QVRefColumn *> factors, const std::string &name) {
        if (factors.empty()) return;
        for (const QVRefColumn *c : factors)
            if (std::find(out.all.begin(), out.all.end(), c) == out.all.end()) out.all.push_back(c);
        out.sums.push_back(std::move(factors));
        out.names.push_back(name);
    };
    if (!s.responseClass)
        if (const QVRefColumn *y = numeric(s.response)) add({y}, y->name);
    if (const QVRefColumn *o = numeric(s.offset)) add({o}, o->name);
    for (const std::string &e : s.effects) {
        std::vector<const QVRefColumn *> factors;
        std::string name;
        for (size_t at = 0; at <= e.size();) {
            const size_t star = std::min(e.find('*', at), e.size());
            if (const QVRefColumn *c = numeric(e.substr(at, star - at))) {
                factors.push_back(c);
                name += (name.empty() ? "" : ":") + c->name;
            }
            at = star + 1;
        }
        add(std::move(factors), name);
    }
    for (const QVRefSplineCov &c : s.splineCovs)
        if (const QVRefColumn *x = numeric(c.name)) add({x}, x->name);
    return out;
}

} // namespace

bool refuseWeightedSums(const ModelPlan &plan, const CsvData &data, std::string *error) {
    const QVRefModelSpec &s = plan.spec;
    const QVRefTable &t = data.table;
    const QVRefColumn *w = s.weight.empty() ? nullptr : t.find(s.weight);
    const QVRefColumn *f = s.freq.empty() ? nullptr : t.find(s.freq);
    if (w && w->isText) w = nullptr;
    if (f && f->isText) f = nullptr;
    const SquaredColumns sq = squaredColumns(s, t);
    auto row = [&](size_t i) {
        return std::to_string(data.firstRow + static_cast<int64_t>(i) + 1);
    };
    // A row's weight times frequency, or 0 when the row takes no part in the fit (a model
    // variable missing, a weight or frequency not above 0).
    auto weightOf = [&](size_t i) {
        double v = 1.0;
        for (const QVRefColumn *c : {w, f}) {
            if (!c) continue;
            const double x = c->numbers[i];
            if (qvIsMissing(x) || !(x > 0.0)) return 0.0;
            v *= x;
        }
        for (const QVRefColumn *c : sq.all)
            if (qvIsMissing(c->numbers[i])) return 0.0;
        return v;
    };
    const std::string weights = w && f
                                    ? "weight '" + w->name + "' times frequency '" + f->name + "'"
                                : w ? "weight '" + w->name + "'"
                                : f ? "frequency '" + f->name + "'"
                                    : "";
    const QVRefColumn *wc = w ? w : f;
    // One row whose weight passes the others' sum 2^52 times: adding them to it changes no
    // bit, so every sum of the fit holds that row alone.
    if (wc) {
        double largest = 0.0, others = 0.0;
        size_t big = 0;
        for (size_t i = 0; i < t.rows(); ++i) {
            const double v = weightOf(i);
            if (v > largest) {
                largest = v;
                big = i;
            }
        }
        for (size_t i = 0; i < t.rows(); ++i)
            if (i != big) others += weightOf(i);
        if (others > 0.0 && largest * DBL_EPSILON > others) {
            *error = "column '" + wc->name + "', data row " + row(big) + ": the " + weights + ", " +
                     formatNumber(largest) +
                     ", is more than 2^52 times the sum over the other rows used (" +
                     formatNumber(others) +
                     "): beside it they vanish from every sum of the fit; rescale the "
                     "weights or leave the row out";
            return false;
        }
    }
    // The sums the cross products hold: of the weights (the intercept's column) and of the
    // weighted squares of each summed column.
    double total = 0.0;
    std::vector<double> acc(sq.sums.size(), 0.0);
    for (size_t i = 0; i < t.rows(); ++i) {
        const double v = weightOf(i);
        if (!(v > 0.0)) continue;
        total += v;
        if (!std::isfinite(total)) {
            *error = "column '" + wc->name + "', data row " + row(i) + ": the sum of the " +
                     weights +
                     " over the rows up to this one overflows a double; rescale the column";
            return false;
        }
        for (size_t k = 0; k < sq.sums.size(); ++k) {
            double p = 1.0;
            for (const QVRefColumn *c : sq.sums[k]) p *= c->numbers[i];
            const double term = v * p * p;
            acc[k] += term;
            if (std::isfinite(acc[k])) continue;
            const QVRefColumn *c = sq.sums[k].size() == 1 ? sq.sums[k][0] : wc ? wc : sq.sums[k][0];
            std::string what =
                sq.sums[k].size() == 1 ? "'" + sq.names[k] + "'" : "the product " + sq.names[k];
            *error = "column '" + c->name + "', data row " + row(i) + ": " +
                     (std::isfinite(term) ? "the sum over the rows up to this one of "
                                          : "in this row alone, ") +
                     (wc ? "the " + weights + " times " : "") + what +
                     " squared overflows a double; rescale " + (wc ? "the weights or " : "") +
                     "the column";
            return false;
        }
    }
    return true;
}

bool refuseExtremes(const ModelPlan &plan, const CsvData &data, bool whole, std::string *error) {
    const QVRefModelSpec &s = plan.spec;
    const QVRefTable &t = data.table;
    // A square (of a response, an offset, or a response weighted) past this overflows.
    const double root = std::sqrt(DBL_MAX);
    const QVRefColumn *y = s.responseClass ? nullptr : t.find(s.response);
    const QVRefColumn *w = s.weight.empty() ? nullptr : t.find(s.weight);
    const QVRefColumn *f = s.freq.empty() ? nullptr : t.find(s.freq);
    const QVRefColumn *o = s.offset.empty() ? nullptr : t.find(s.offset);
    auto at = [&](const QVRefColumn *c, size_t i, const std::string &why) {
        *error = "column '" + c->name + "', data row " +
                 std::to_string(data.firstRow + static_cast<int64_t>(i) + 1) + ": " +
                 formatNumber(c->numbers[i]) + " " + why;
        return false;
    };
    for (size_t i = 0; i < t.rows(); ++i) {
        const double yi = y && !y->isText ? y->numbers[i] : qvMissing();
        if (!qvIsMissing(yi) && std::fabs(yi) > root)
            return at(y, i,
                      "is too large: its square overflows a double (the response "
                      "must be at most 1.3e154 in size; rescale it)");
        for (const QVRefColumn *c : {w, f}) {
            if (!c || c->isText) continue;
            const double v = c->numbers[i];
            if (qvIsMissing(v) || !(v > 0.0)) continue;
            if (v < DBL_MIN)
                return at(c, i,
                          "is below the smallest normal double (2.2e-308): as a "
                          "weight it underflows; rescale the column");
            if (!qvIsMissing(yi) && !std::isfinite(v * yi * yi))
                return at(c, i,
                          "times the response squared overflows a double; rescale "
                          "the column or the response");
        }
        if (o && !o->isText && !qvIsMissing(o->numbers[i]) && std::fabs(o->numbers[i]) > root)
            return at(o, i,
                      "is too large: its square overflows a double (an offset must be "
                      "at most 1.3e154 in size)");
    }
    return whole ? refuseWeightedSums(plan, data, error) : true;
}

void dropUnusedColumns(const ModelPlan &plan, CsvData *data) {
    const QVRefModelSpec &s = plan.spec;
    std::set<std::string> used{s.response, s.freq, s.weight, s.trials, s.offset};
    used.insert(s.classVars.begin(), s.classVars.end());
    for (const std::string &e : s.effects)
        for (size_t at = 0; at <= e.size();) {
            const size_t star = std::min(e.find('*', at), e.size());
            used.insert(e.substr(at, star - at));
            at = star + 1;
        }
    for (const QVRefSplineCov &c : s.splineCovs) used.insert(c.name);
    auto &cols = data->table.columns;
    size_t kept = 0;
    for (size_t j = 0; j < cols.size(); ++j) {
        if (!used.count(cols[j].name)) continue;
        if (kept != j) {
            cols[kept] = std::move(cols[j]);
            data->firstText[kept] = std::move(data->firstText[j]);
            data->firstTextRow[kept] = data->firstTextRow[j];
            data->numberFields[kept] = data->numberFields[j];
            data->otherFields[kept] = data->otherFields[j];
        }
        ++kept;
    }
    cols.resize(kept);
    cols.shrink_to_fit();
    data->firstText.resize(kept);
    data->firstTextRow.resize(kept);
    data->numberFields.resize(kept);
    data->otherFields.resize(kept);
}

void buildTerms(const ModelPlan &plan, const ModelOptions &o, const QVRefModel &model,
                TermRecords *out) {
    *out = TermRecords{};
    for (const FormulaSpline &sp : plan.splines) {
        QVADDTerm r{};
        r.fixedLambda = sp.lambda ? *sp.lambda : qvMissing();
        r.startLambda = sp.start ? *sp.start : qvMissing();
        r.lowerLambda = sp.lower ? *sp.lower : qvMissing();
        r.upperLambda = sp.upper ? *sp.upper : qvMissing();
        r.tableFlags = o.tableFlags;
        r.nCovariates = static_cast<int32_t>(sp.covariates.size());
        // The engine fits a term of a positive basis dimension unpenalized unless it is given
        // a smoothing parameter; a negative dimension takes the term's default dimension and
        // estimates the smoothing parameter. So k goes into the default dimension.
        r.basisDim = -1;
        r.defaultDim = sp.k > 0 ? sp.k : o.defaultDim;
        r.penaltyOrder = sp.m;
        r.maxKnots = sp.maxknots > 0 ? sp.maxknots : o.maxKnots;
        out->varNums.emplace_back();
        out->rowPos.emplace_back();
        out->nameLens.emplace_back();
        out->names.emplace_back();
        out->namePtrs.emplace_back();
        out->knots.emplace_back(sp.at);
        for (const FormulaName &c : sp.covariates) {
            out->varNums.back().push_back(model.varNumber(c.name));
            out->rowPos.back().push_back(model.rowPos(c.name));
            out->nameLens.back().push_back(static_cast<int32_t>(c.name.size()));
            out->names.back().push_back(c.name);
        }
        for (const std::string &n : out->names.back()) out->namePtrs.back().push_back(n.c_str());
        switch (sp.knots) {
        case KnotKind::Data:
            r.knotMethod = 0;
            r.knotCount = 0;
            break;
        case KnotKind::Grid:
            r.knotMethod = 1;
            r.knotCount = sp.nknots;
            break;
        case KnotKind::List:
            r.knotMethod = 2;
            r.knotCount = static_cast<int32_t>(sp.at.size());
            r.knots = out->knots.back().data();
            break;
        }
        r.varNums = out->varNums.back().data();
        r.rowPos = out->rowPos.back().data();
        r.nameLens = out->nameLens.back().data();
        r.names = out->namePtrs.back().data();
        out->terms.push_back(r);
    }
}

} // namespace qvdrive
