// Method selection: a method name (or the host setting, or the default MTHYBRID) chooses a
// generator family by the table of accepted names, and the family's init fills the
// descriptor.
#include <iterator>

#include "qvnr_internal.h"
#include "qvnr_families.h"

namespace {

// The init of every family; null for a family that this library does not build, which
// method selection refuses as an unknown name.
constexpr qvnrinitfn kFamilyInits[QVNR_FAMILY_COUNT] = {
    qvnrxor64init,    // XOR64
    qvnrxor128init,   // XOR128
    qvnrxor1024init,  // XOR1024
    qvnrxor4096init,  // XOR4096
    qvnrxorgensinit,  // XORGENS
    qvnrfry2x64init,  // FRY2X64
    qvnrfry2x32init,  // FRY2X32
    qvnrfry4x64init,  // FRY4X64
    qvnrrdrandinit,   // RDRAND
    qvnrsubkey32init, // SUBKEY32
    qvnrsubkey64init, // SUBKEY64
    qvnrlehmerinit,   // LEHMER
    qvnrpcg64iinit,   // PCG64I
    qvnrpcg32iinit,   // PCG32I
    qvnrmh3init,      // MH3
    qvnrmt64init,     // MT64
    qvnrmt1998init,   // MT1998
    qvnrmt2002init,   // MT2002
    qvnrmthybridinit, // MTHYBRID
};

struct MethodName {
    const char16_t *name;
    qvnrfamily family;
};

// The accepted names in comparison order (grouped by first letter).
constexpr MethodName kNames[] = {
    {u"FRY2X32", QVNR_FRY2X32},
    {u"FRY2X64", QVNR_FRY2X64},
    {u"FRY4X64", QVNR_FRY4X64},
    {u"HARD", QVNR_RDRAND},
    {u"HARDWARE", QVNR_RDRAND},
    {u"LEHMER", QVNR_LEHMER},
    {u"MH3", QVNR_MH3},
    {u"MT", QVNR_MT64},
    {u"MT1998", QVNR_MT1998},
    {u"MT2002", QVNR_MT2002},
    {u"MT32", QVNR_MT2002},
    {u"MT64", QVNR_MT64},
    {u"MTHYBRID", QVNR_MTHYBRID},
    {u"PCG", QVNR_PCG64I},
    {u"PCG32I", QVNR_PCG32I},
    {u"PCG64I", QVNR_PCG64I},
    {u"RDRAND", QVNR_RDRAND},
    {u"SUBKEY32", QVNR_SUBKEY32},
    {u"SUBKEY64", QVNR_SUBKEY64},
    {u"TF", QVNR_FRY4X64},
    {u"TF2", QVNR_FRY2X64},
    {u"TF4", QVNR_FRY4X64},
    {u"THREEFRY", QVNR_FRY4X64},
    {u"THREEFRY2X32", QVNR_FRY2X32},
    {u"THREEFRY2X64", QVNR_FRY2X64},
    {u"THREEFRY4X64", QVNR_FRY4X64},
    {u"TRNG", QVNR_RDRAND},
    {u"XOR64", QVNR_XOR64},
    {u"XOR128", QVNR_XOR128},
    {u"XOR1024", QVNR_XOR1024},
    {u"XOR4096", QVNR_XOR4096},
    {u"XORGENS", QVNR_XORGENS},
};
static_assert(std::size(kNames) == 32);

constexpr char16_t kMethodSetting[] = u"OSENV.VEK_RNG_METHOD";
constexpr int64_t kMaxName = 15;

char16_t lowerAscii(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}

uint32_t fallback(qvnrgen *gen, uint64_t flags, uint32_t code) {
    qvnrmthybridinit(gen, flags);
    return code;
}

} // namespace

qvnrinitfn qvnrfamilyinit(qvnrfamily family) {
    if (family < 0 || family >= QVNR_FAMILY_COUNT) return nullptr;
    return kFamilyInits[family];
}

uint32_t qvnrmethod(const void *name, int32_t length, qvnrgen *gen, uint64_t flags) {
    if (!gen) return 0;
    const bool wide = (flags & QVNR_OPT_WIDE) != 0;
    const char *narrow = static_cast<const char *>(name);
    const char16_t *units = static_cast<const char16_t *>(name);
    int64_t n = length;
    if (!name) n = 0;
    if (n < 0) n = wide ? qvnr::wlen(units) : qvaddStrLen(narrow);
    auto at = [&](int64_t i) -> char16_t {
        return wide ? units[i] : static_cast<unsigned char>(narrow[i]);
    };

    // Trailing blanks, then leading blanks when anything remains.
    while (n > 0 && at(n - 1) == u' ') --n;
    int64_t start = 0;
    while (start < n && at(start) == u' ') ++start;
    n -= start;
    if (n > kMaxName) return fallback(gen, flags, QVNR_UNKNOWN_METHOD);

    std::memset(gen->wname, 0, sizeof gen->wname);
    int64_t len = n;
    if (n > 0) {
        if (wide)
            std::memcpy(gen->wname, units + start, static_cast<size_t>(n) * 2);
        else
            len = qvnrwiden(narrow + start, gen->wname, n);
        if (len > kMaxName) len = kMaxName;
        gen->wname[len] = 0;
    } else {
        // No name: the host setting, used as read (not trimmed).
        len = qvnrtget(kMethodSetting, static_cast<int64_t>(std::size(kMethodSetting) - 1),
                       gen->wname, 15);
        if (len == 0) return fallback(gen, flags, 0);
    }

    const char16_t first = lowerAscii(gen->wname[0]);
    const qvnrfamily *chosen = nullptr;
    for (const MethodName &m : kNames) {
        if (lowerAscii(m.name[0]) != first) continue;
        if (qvnrequalnocase(gen->wname, len, m.name, qvnr::wlen(m.name))) {
            chosen = &m.family;
            break;
        }
    }
    if (!chosen) return fallback(gen, flags, QVNR_UNKNOWN_METHOD);

    qvnrinitfn init = qvnrfamilyinit(*chosen);
    if (init) init(gen, flags);
    if (*chosen == QVNR_RDRAND && !qvnrhasrdrand())
        return fallback(gen, flags, QVNR_RDRAND_MISSING);
    if (!init) return fallback(gen, flags, QVNR_UNKNOWN_METHOD);
    return 0;
}
