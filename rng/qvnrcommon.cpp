// Operations every family shares: do-nothing stream operations, set-state of a key area,
// state dumps, the state size note and the start of a family init.
#include <algorithm>

#include "qvnr_internal.h"

uint32_t qvnrnop(void *, uint32_t) { return 0; }
uint32_t qvnrnop(void *, uint64_t) { return 0; }
uint32_t qvnrnopdouble(void *, double) { return 0; }

uint32_t qvnrsetstatekey(void *state, uint64_t keybytes, const uint8_t *bytes, int32_t length,
                         uint64_t mode) {
    if (length < 1 || !bytes || !state) return 0;
    uint8_t *key = static_cast<uint8_t *>(state);
    const uint64_t n = static_cast<uint64_t>(length);
    if (n >= keybytes) {
        std::memcpy(key, bytes, keybytes);
        return 2;
    }
    if (mode & 2u) {
        for (uint64_t at = 0; at < keybytes; at += n)
            std::memcpy(key + at, bytes, std::min(n, keybytes - at));
        return 3;
    }
    std::memcpy(key, bytes, n);
    if (mode & 1u) return 1;
    const uint64_t zeroEnd = std::min<uint64_t>(8, keybytes);
    if (n < zeroEnd) std::memset(key + n, 0, zeroEnd - n);
    const uint64_t words = keybytes / 8;
    const uint64_t m = std::max<uint64_t>(1, n / 8);
    for (uint64_t j = 0; j + m < words; ++j) {
        uint64_t w;
        std::memcpy(&w, key + 8 * j, 8);
        w = fmix64(w);
        std::memcpy(key + 8 * (j + m), &w, 8);
    }
    return 4;
}

namespace {

constexpr char16_t kOmitted[] = u"        Further elements omitted.";

template <typename Word>
void dumpWords(const void *state, uint64_t words, int32_t n, const char16_t *const formats[4]) {
    QVJournal *j = qvnr::defaultJournal();
    if (!j || !state) return;
    uint64_t c = n <= 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(n), words);
    const uint8_t *p = static_cast<const uint8_t *>(state);
    auto word = [p](uint64_t i) {
        Word w;
        std::memcpy(&w, p + sizeof(Word) * i, sizeof w);
        if constexpr (sizeof(Word) == 8)
            return static_cast<unsigned long long>(w);
        else
            return static_cast<unsigned int>(w);
    };
    for (uint64_t i = 0; i < c; i += 4) {
        int idx = static_cast<int>(i);
        switch (std::min<uint64_t>(4, c - i)) {
        case 4:
            qvaddJournalPrint(j, 0, formats[0], 0, idx, word(i), idx + 1, word(i + 1), idx + 2,
                              word(i + 2), idx + 3, word(i + 3));
            break;
        case 3:
            qvaddJournalPrint(j, 0, formats[1], 0, idx, word(i), idx + 1, word(i + 1), idx + 2,
                              word(i + 2));
            break;
        case 2: qvaddJournalPrint(j, 0, formats[2], 0, idx, word(i), idx + 1, word(i + 1)); break;
        default: qvaddJournalPrint(j, 0, formats[3], 0, idx, word(i)); break;
        }
    }
    if (c < words) qvaddJournalPrint(j, 0, kOmitted, 0);
}

const char16_t *const kFormats64[4] = {u"   %3i: %16llx  %3i: %16llx  %3i: %16llx  %3i: %16llx",
                                       u"   %3i: %16llx  %3i: %16llx  %3i: %16llx",
                                       u"   %3i: %16llx  %3i: %16llx", u"   %3i: %16llx"};
const char16_t *const kFormats32[4] = {u"   %3i: %8x  %3i: %8x  %3i: %8x  %3i: %8x",
                                       u"   %3i: %8x  %3i: %8x  %3i: %8x", u"   %3i: %8x  %3i: %8x",
                                       u"   %3i: %8x"};

} // namespace

void qvnrdumpwords64(const void *state, uint64_t words, int32_t n) {
    dumpWords<uint64_t>(state, words, n, kFormats64);
}

void qvnrdumpwords32(const void *state, uint64_t words, int32_t n) {
    dumpWords<uint32_t>(state, words, n, kFormats32);
}

uint64_t qvnrstatesizenote(const char *name, uint64_t size) {
    qvnrmsg(1, QVNR_MSG_STATESIZE, name, static_cast<long long>(size));
    return size;
}

void qvnrinitbegin(qvnrgen *gen, uint32_t flags, const char *name, const char *desc) {
    std::memset(gen, 0, sizeof *gen);
    gen->namesize = 16;
    gen->descsize = 64;
    gen->flags = flags;
    int64_t nl = std::min<int64_t>(qvaddStrLen(name), 15);
    std::memcpy(gen->name, name, static_cast<size_t>(nl));
    for (int64_t i = 0; i < nl; ++i) gen->wname[i] = static_cast<unsigned char>(name[i]);
    if (desc) {
        int64_t dl = std::min<int64_t>(qvaddStrLen(desc), 63);
        std::memcpy(gen->desc, desc, static_cast<size_t>(dl));
    }
    qvnrmsg(1, QVNR_MSG_INIT, desc ? gen->desc : gen->name);
}
