// Reference blocks of Threefry-2x64-20, 2x32-20 and 4x64-20 from Random123's header-only
// library (Debian package librandom123-dev 1.14.0).
// Remake: g++ -O1 -std=c++17 tools/oracles/rng2_threefry.cpp -o /tmp/r123 && /tmp/r123 > tests/data/rng2_threefry.txt
// Inputs: (counter, key) words drawn from splitmix64 starting at 0x0123456789ABCDEF, the
// counter words first, for 10000 pairs per variant. Lines "F v i out..." give the first 8
// blocks in full; "D v digest" a digest of all 10000 output blocks, h = fmix64(h ^ word)
// over the words in order (32-bit words widened), starting from h = 0.
#include <Random123/threefry.h>

#include <cinttypes>
#include <cstdio>

static uint64_t sm = 0x0123456789ABCDEFull;
static uint64_t splitmix() {
    uint64_t z = (sm += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
static uint64_t fmix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
}

template <typename G, typename W, int N> void run(const char *name) {
    G g;
    uint64_t h = 0;
    sm = 0x0123456789ABCDEFull;
    for (int i = 0; i < 10000; ++i) {
        typename G::ctr_type c;
        typename G::key_type k;
        for (int j = 0; j < N; ++j) c.v[j] = static_cast<W>(splitmix());
        for (int j = 0; j < N; ++j) k.v[j] = static_cast<W>(splitmix());
        typename G::ctr_type r = g(c, k);
        if (i < 8) {
            std::printf("F %s %d", name, i);
            for (int j = 0; j < N; ++j) std::printf(" %016" PRIx64, static_cast<uint64_t>(r.v[j]));
            std::printf("\n");
        }
        for (int j = 0; j < N; ++j) h = fmix(h ^ static_cast<uint64_t>(r.v[j]));
    }
    std::printf("D %s %016" PRIx64 "\n", name, h);
}

int main() {
    std::printf("# Random123 1.14.0 threefry.h, 20 rounds\n");
    run<r123::Threefry2x64_R<20>, uint64_t, 2>("2x64");
    run<r123::Threefry2x32_R<20>, uint32_t, 2>("2x32");
    run<r123::Threefry4x64_R<20>, uint64_t, 4>("4x64");
}
