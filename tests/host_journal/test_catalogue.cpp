// The message catalogue: every entry reads, every number the engine, the optimizer and the
// random-number library issue has a text, and each text takes exactly the arguments its
// callers pass (the table below, one row per message that carries arguments).
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/qvrefhost.h"
#include "host/qvrefjournal.h"

namespace test_catalogue {

using qvhost::FormatArg;
using qvhost::toUtf8;

namespace {

constexpr FormatArg I32 = FormatArg::Int32;
constexpr FormatArg I64 = FormatArg::Int64;
constexpr FormatArg D = FormatArg::Double;
constexpr FormatArg T8 = FormatArg::Text8;
constexpr FormatArg T16 = FormatArg::Text16;

// What the callers pass. A counted text is its int length and then the text.
const std::map<uint32_t, std::vector<FormatArg>> &argumentTable() {
    static const std::map<uint32_t, std::vector<FormatArg>> table = {
        // engine: term labels are counted 8-bit texts
        {0x86FFC805u, {I32, T8, D}}, // label, lambda: a search held at a bound
        {0x86FFC806u, {I32, T8, D}},
        {0x86FFC807u, {I32, T8, D}},
        {0x86FFC808u, {I32, T8, D}},
        {0x86FFC809u, {I32, T16, I32, T16, I32}}, // criterion, value, terms at a bound
        {0x86FFC80Au, {I32, T8}},                 // what makes the model description unusable
        {0x86FFC80Cu, {D, I32}}, // observations, parameters: no error degrees of freedom
        // error df, floor, observations, edf: a spline fit without error degrees of freedom
        {0x86FFC824u, {D, D, D, D}},
        // label, df, floor: a term's test with too few degrees of freedom
        {0x86FFC834u, {I32, T8, D, D}},
        // label, edf, parameters: a term's edf outside its range
        {0x86FFC89Bu, {I32, T8, D, I32}},
        // label, smallest and largest bound: a term's covariates in units too extreme
        {0x86FFC89Au, {I32, T8, D, D}},
        // effect name, sum of squares: a parametric column in units too extreme
        {0x86FFC899u, {I32, T16, D}},
        // effect name, exponent: an estimate of a scaled column beyond the doubles' range
        {0x86FFC89Eu, {I32, T16, I32}},
        {0x86FFC89Fu, {D}}, // the count of 0 behind the barrier of means at the bound
        {0x86FFC8A0u, {D}}, // counts of 0 whose means the performance iteration puts at 0
        {0x86FFC859u, {D}}, // rows: fitted probabilities numerically 0 or 1
        {0x86FFC80Du, {I32, T8}},
        {0x86FFC80Eu, {I32, T8}},
        {0x86FFC80Fu, {I32, T8}},
        {0x86FFC810u, {I32, I32, T8}}, // k, label
        {0x86FFC811u, {I32, I32, T8}}, // n, label
        {0x86FFC815u, {I32}},          // term number
        {0x86FFC819u, {I32}},          // term number
        {0x86FFC81Au, {I32}},          // iteration limit or iterations
        {0x86FFC81Bu, {I32}},
        {0x86FFC81Cu, {I32}},
        {0x86FFC81Du, {I32}},
        // data row, values (and first the rows): rows whose log-likelihood term is not finite
        {0x86FFC85Au, {I64, I32, T16}},
        {0x86FFC85Du, {I64, I64, I32, T16}},
        {0x86FFC821u, {I32}},               // iteration number
        {0x86FFC822u, {I32, I32}},          // iterations, terms at a bound
        {0x86FFC823u, {I32, I32, T8, I32}}, // k, label, knots: a dimension above the knots
        {0x86FFC82Cu, {I32, T8}},
        {0x86FFC82Du, {I32, T8}},
        {0x86FFC82Eu, {I32, T8}},
        {0x86FFC82Fu, {I32, T8}},
        {0x86FFC830u, {I32, T8}},
        {0x86FFC831u, {I32, T8}},
        {0x86FFC83Du, {I32, I32}},                // iterations, family parameters at a bound
        {0x86FFC842u, {I32, T8, I32, T8, D}},     // parameter, side, value: at a bound given
        {0x86FFC843u, {I32, T8, I32, T8, D}},     // ... at a bound of its range
        {0x86FFC844u, {I32, T16, I32, T16, I32}}, // criterion, value, parameters at a bound
        {0x86FFC84Fu, {I32, T8}},
        {0x86FFC897u, {I32, I32, T8}}, // m, label
        {0x86FFC898u, {I32, T8}},
        // optimizer: technique texts and value texts are counted UTF-16
        {0x843FE81Fu, {I32, T16}},
        {0x843FE820u, {I32, T16, I32}},
        {0x843FE82Cu, {I64}},
        {0x843FE82Du, {I32, T16, I64, I64}},
        {0x843FE82Fu, {I32, T16, I32, T16}}, // criterion name, value text
        {0x843FE831u, {I32, T16}},
        // random-number library: wname is a UTF-16 name, method texts are 8-bit
        {0x8C7FE817u, {D, T16}},
        {0x8C7FE818u, {D, I64, T16, I64, I64}}, // dseed, maxseed, wname, seed, seed
        {0x8C7FE819u, {D, I64, D}},             // d, L, v (a double)
        {0x8C7FE81Au, {D, T16}},
        {0x8C7FE81Bu, {D, I64, T16}},   // dstream, maxstream, wname
        {0x8C7FE81Cu, {I64, I64, T16}}, // stream, maxstream, wname
        {0x8C7FE81Du, {T16}},           // wname
        {0x8C7FE828u, {T8, I64}},       // text, a 64-bit 0
        {0x8C7FE829u, {T8, I64, I64}},
        {0x8C7FE82Au, {T8, I64, I64, I64, I64}},
        {0x8C7FE851u, {T8}},
        {0x8C7FE852u, {T8, I64}},
        {0x8C7FE8C8u, {I32, T16, I32, T16, I64, I64}},
        {0x8C7FE8C9u, {I32, T16, I32, T16}},
        {0x8C7FE8CAu, {I32, T16}},
    };
    return table;
}

// Numbers of the random-number library that it issues or keeps as statuses.
const uint32_t kRandomNumbers[] = {
    0x8C7FE80Bu, 0x8C7FE80Cu, 0x8C7FE80Du, 0x8C7FE80Eu, 0x8C7FE80Fu, 0x8C7FE810u, 0x8C7FE81Du,
    0x8C7FE817u, 0x8C7FE818u, 0x8C7FE819u, 0x8C7FE81Au, 0x8C7FE81Bu, 0x8C7FE81Cu, 0x8C7FE828u,
    0x8C7FE829u, 0x8C7FE82Au, 0x8C7FE851u, 0x8C7FE852u, 0x8C7FE8C8u, 0x8C7FE8C9u, 0x8C7FE8CAu};

std::string hex(uint32_t n) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", n);
    return b;
}

// Formats a catalogue text through the host's qvFormat slot.
std::u16string format(uint32_t number, ...) {
    const std::u16string *text = qvhost::qvCatalogueText(number);
    if (!text) return u"<none>";
    va_list args;
    va_start(args, number);
    char16_t buf[512];
    int64_t len = 0;
    QVFormatContext ctx{nullptr, 0};
    QVHost *h = qvHostCreate();
    h->qvFormat(h, &ctx, text->c_str(), static_cast<int64_t>(text->size()), buf, 512, &len, 0,
                args);
    qvHostDestroy(h);
    va_end(args);
    return std::u16string(buf);
}

} // namespace

TEST(Catalogue, EveryEntryReads) {
    for (const std::string &e : qvhost::qvCatalogueErrors()) ADD_FAILURE() << e;
    EXPECT_GT(qvhost::qvCatalogueNumbers().size(), 200u);
}

TEST(Catalogue, CoversEveryRange) {
    for (uint32_t n = 0x86FFC801u; n <= 0x86FFC8A0u; ++n)
        EXPECT_NE(qvhost::qvCatalogueText(n), nullptr) << hex(n);
    for (uint32_t n = 0x843FE81Cu; n <= 0x843FE83Au; ++n)
        EXPECT_NE(qvhost::qvCatalogueText(n), nullptr) << hex(n);
    for (uint32_t n : kRandomNumbers) EXPECT_NE(qvhost::qvCatalogueText(n), nullptr) << hex(n);
    for (const auto &kv : argumentTable())
        EXPECT_NE(qvhost::qvCatalogueText(kv.first), nullptr) << hex(kv.first);
}

TEST(Catalogue, ConversionsTakeExactlyTheArgumentsPassed) {
    const auto &table = argumentTable();
    for (uint32_t n : qvhost::qvCatalogueNumbers()) {
        const std::u16string *text = qvhost::qvCatalogueText(n);
        ASSERT_NE(text, nullptr);
        bool ok = false;
        std::vector<FormatArg> args = qvhost::qvFormatArguments(*text, &ok);
        EXPECT_TRUE(ok) << hex(n);
        auto it = table.find(n);
        std::vector<FormatArg> want = it == table.end() ? std::vector<FormatArg>{} : it->second;
        EXPECT_EQ(args, want) << hex(n) << " " << toUtf8(*text);
    }
}

TEST(Catalogue, TextsFormatWithTheirArguments) {
    const char label[] = "x1 x2 and more";
    EXPECT_EQ(format(0x86FFC84Fu, 5, label), u"Spline(x1 x2)");
    EXPECT_EQ(
        format(0x86FFC811u, 2, 5, label),
        u"The 2 knots of the spline term x1 x2 are too few for the null space of its penalty.");
    EXPECT_EQ(format(0x843FE82Fu, 5, u"FCONV", 9, u"2.107E-8"),
              u"Convergence criterion (FCONV=2.107E-8) satisfied.");
    EXPECT_EQ(format(0x843FE820u, 0, static_cast<const char16_t *>(nullptr), 3),
              u"The optimization stopped (reason code 3).");
    const char16_t wname[16] = u"MTHYBRID";
    EXPECT_EQ(format(0x8C7FE818u, 2.5, static_cast<unsigned long long>(4294967295ull), wname,
                     static_cast<unsigned long long>(1073741824ull),
                     static_cast<unsigned long long>(1073741824ull)),
              u"The seed 2.5 is not a whole number between 1 and 4294967295; the generator "
              u"MTHYBRID uses seed "
              u"1073741824 (0x40000000).");
    EXPECT_EQ(format(0x8C7FE852u, "XOR64", static_cast<long long>(8)),
              u"The state of the random-number generator XOR64 takes 8 bytes.");
    EXPECT_EQ(
        format(0x8C7FE8C8u, 3, u"5.5", 24, u"OSENV.VEK_RNG_NOTE_LIMIT", -(1ll << 53), 1ll << 53),
        u"The value \"5.5\" of the setting OSENV.VEK_RNG_NOTE_LIMIT is not a whole number between "
        u"-9007199254740992 and 9007199254740992.");
}

} // namespace test_catalogue
