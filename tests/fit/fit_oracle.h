// R's parametric fits of tools/oracles/fit_parametric_r.R: the data sets and the estimates,
// and the model the script fits to each data set.
#ifndef TEST_FIT_ORACLE_H
#define TEST_FIT_ORACLE_H

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "../common/ref_table.h"
#include "qvrefdesign.h"

namespace fittest {

// The data sets and R's fits of tools/oracles/fit_parametric_r.R.
struct Oracle {
    struct Set {
        std::vector<std::string> names;
        std::vector<std::vector<double>> rows;
        // Turns the stored rows into columns: rows {1, 2} and {3, 4} under names a and b become a
        // = {1, 3} and b = {2, 4}. Each row needs at least as many values as there are names,
        // since r[c] is not range checked.
        QVRefTable table() const {
            QVRefTable t;
            for (size_t c = 0; c < names.size(); ++c) {
                std::vector<double> v;
                for (const auto &r : rows) v.push_back(r[c]);
                t.addNumbers(names[c], v);
            }
            return t;
        }
    };
    // One reference fit. The set member is the key into sets, and est and se run in parallel, so
    // index j in both belongs to the same parameter.
    struct Fit {
        std::string set;
        uint32_t dist = 0, link = QVADD_LINK_DEFAULT;
        int32_t nParms = 0;
        double loglik = 0, n = 0;
        std::vector<double> est, se;
    };
    std::map<std::string, Set> sets;
    std::map<std::string, Fit> fits;
};

inline const Oracle &oracle() {
    // Parsed once, on the first call; later calls return the same object, so references into it
    // stay valid for the whole test run.
    static const Oracle o = [] {
        Oracle out;
        for (const auto &t : qvtest::readTokens("fit_parametric_r.txt")) {
            if (t[0] == "col") {
                out.sets[t[1]].names.assign(t.begin() + 2, t.end());
            } else if (t[0] == "row") {
                // Token 1 names the set and the values start at token 2. Rows keep their file
                // order, which the tests rely on when they repeat or permute them by index.
                std::vector<double> r;
                for (size_t i = 2; i < t.size(); ++i) r.push_back(std::stod(t[i]));
                out.sets[t[1]].rows.push_back(r);
            } else if (t[0] == "fit") {
                Oracle::Fit &f = out.fits[t[1]];
                f.set = t[2];
                f.dist = static_cast<uint32_t>(std::stoul(t[3]));
                f.link = static_cast<uint32_t>(std::stoul(t[4]));
                f.nParms = std::stoi(t[5]);
                f.loglik = std::stod(t[6]);
                f.n = std::stod(t[7]);
            } else if (t[0] == "par") {
                // Creates the entry if it is not there yet, so the order of a fit's header and
                // parameter lines does not matter. The order among the parameter lines does: it
                // becomes the index compared with the engine's coefficients.
                Oracle::Fit &f = out.fits[t[1]];
                f.est.push_back(std::stod(t[3]));
                f.se.push_back(std::stod(t[4]));
            }
        }
        return out;
    }();
    return o;
}

// The model of each data set, as the R script fits it.
inline QVRefModelSpec specFor(const std::string &set) {
    // A set name without a branch below returns this default specification, and the caller has to
    // fill in the response and effects itself.
    QVRefModelSpec s;
    if (set == "cars") {
        s.response = "y";
        s.effects = {"x"};
    } else if (set == "esoph") {
        s.response = "ev";
        s.trials = "n";
        // The chained assignment gives both members the same list, so each effect here is also a
        // classification variable.
        s.classVars = s.effects = {"a", "b", "t"};
    } else if (set == "birthwt") {
        s.response = "am";
        s.effects = {"hp", "wt"};
    } else if (set == "insurance") {
        s.response = "claims";
        s.offset = "off";
        s.classVars = s.effects = {"district", "group", "age"};
    } else if (set == "trees") {
        s.response = "vol";
        s.effects = {"lg", "lh"};
    } else if (set == "quine") {
        s.response = "days";
        s.classVars = s.effects = {"eth", "sex", "age", "lrn"};
    }
    return s;
}

inline bool relNear(double got, double want, double tol) {
    // The tolerance scales with the reference: want = 200 and tol = 1e-6 allow a difference of
    // 2e-4. With want = 0 only an exact match passes, and a NaN on either side fails.
    return std::fabs(got - want) <= tol * std::fabs(want);
}

} // namespace fittest

#endif
