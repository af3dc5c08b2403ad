#!/usr/bin/python3
"""Reference values for the random-number library's Mersenne Twister families and hashes.

Writes tests/data/rng_mt.txt and tests/data/rng_murmur.txt.
Remake: /usr/bin/python3 tools/oracles/rng_mt.py
Made with Debian's python3 and python3-numpy (version printed into the files).

Sources of truth:
- numpy's legacy-seeded MT19937 (RandomState(seed), which seeds by the 2002 rule):
  raw 32-bit outputs through the bit generator's random_raw;
- a transcription of the published 1998 MT19937 code (sgenrand: each word 69069 times the
  one before it; the same generation step and tempering);
- a transcription of the published MurmurHash3 x86_32 and x64_128 (folded h1 ^ h2).

Each MT record: family seed count fnv first16... at999 at9999 at99999, where fnv is the
64-bit FNV-1a hash of all `count` outputs as 4 little-endian bytes each.
"""
import numpy as np

COUNT = 100000
MASK32 = 0xFFFFFFFF
MASK64 = 0xFFFFFFFFFFFFFFFF


def fnv(words):
    h = 0xCBF29CE484222325
    for w in words:
        for b in range(4):
            h ^= (w >> (8 * b)) & 0xFF
            h = (h * 0x100000001B3) & MASK64
    return h


def numpy_outputs(seed, n):
    rs = np.random.RandomState(seed)
    return [int(x) for x in rs._bit_generator.random_raw(n)]


def mt1998_outputs(seed, n):
    N, M = 624, 397
    mt = [0] * N
    mt[0] = seed & MASK32
    for i in range(1, N):
        mt[i] = (69069 * mt[i - 1]) & MASK32
    mti = N
    out = []
    mag01 = (0, 0x9908B0DF)
    while len(out) < n:
        if mti >= N:
            for kk in range(N - M):
                y = (mt[kk] & 0x80000000) | (mt[kk + 1] & 0x7FFFFFFF)
                mt[kk] = mt[kk + M] ^ (y >> 1) ^ mag01[y & 1]
            for kk in range(N - M, N - 1):
                y = (mt[kk] & 0x80000000) | (mt[kk + 1] & 0x7FFFFFFF)
                mt[kk] = mt[kk + (M - N)] ^ (y >> 1) ^ mag01[y & 1]
            y = (mt[N - 1] & 0x80000000) | (mt[0] & 0x7FFFFFFF)
            mt[N - 1] = mt[M - 1] ^ (y >> 1) ^ mag01[y & 1]
            mti = 0
        y = mt[mti]
        mti += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        out.append(y & MASK32)
    return out


def record(family, seed, outs):
    assert 0 not in outs, "a zero output would be skipped by the library"
    fields = [family, str(seed), str(len(outs)), "%016x" % fnv(outs)]
    fields += [str(x) for x in outs[:16]]
    fields += [str(outs[999]), str(outs[9999]), str(outs[99999])]
    return " ".join(fields)


def rotl32(x, r):
    return ((x << r) | (x >> (32 - r))) & MASK32


def rotl64(x, r):
    return ((x << r) | (x >> (64 - r))) & MASK64


def fmix32(h):
    h ^= h >> 16
    h = (h * 0x85EBCA6B) & MASK32
    h ^= h >> 13
    h = (h * 0xC2B2AE35) & MASK32
    h ^= h >> 16
    return h


def fmix64(k):
    k ^= k >> 33
    k = (k * 0xFF51AFD7ED558CCD) & MASK64
    k ^= k >> 33
    k = (k * 0xC4CEB9FE1A85EC53) & MASK64
    k ^= k >> 33
    return k


def murmur3_32(data, seed):
    c1, c2 = 0xCC9E2D51, 0x1B873593
    h = seed
    nb = len(data) // 4
    for i in range(nb):
        k = int.from_bytes(data[4 * i:4 * i + 4], "little")
        k = (k * c1) & MASK32
        k = rotl32(k, 15)
        k = (k * c2) & MASK32
        h ^= k
        h = rotl32(h, 13)
        h = (h * 5 + 0xE6546B64) & MASK32
    tail = data[4 * nb:]
    k = 0
    if len(tail) >= 3:
        k ^= tail[2] << 16
    if len(tail) >= 2:
        k ^= tail[1] << 8
    if len(tail) >= 1:
        k ^= tail[0]
        k = (k * c1) & MASK32
        k = rotl32(k, 15)
        k = (k * c2) & MASK32
        h ^= k
    h ^= len(data)
    return fmix32(h)


def murmur3_x64_128(data, seed):
    c1, c2 = 0x87C37B91114253D5, 0x4CF5AD432745937F
    h1 = h2 = seed
    nb = len(data) // 16
    for i in range(nb):
        k1 = int.from_bytes(data[16 * i:16 * i + 8], "little")
        k2 = int.from_bytes(data[16 * i + 8:16 * i + 16], "little")
        k1 = (k1 * c1) & MASK64
        k1 = rotl64(k1, 31)
        k1 = (k1 * c2) & MASK64
        h1 ^= k1
        h1 = rotl64(h1, 27)
        h1 = (h1 + h2) & MASK64
        h1 = (h1 * 5 + 0x52DCE729) & MASK64
        k2 = (k2 * c2) & MASK64
        k2 = rotl64(k2, 33)
        k2 = (k2 * c1) & MASK64
        h2 ^= k2
        h2 = rotl64(h2, 31)
        h2 = (h2 + h1) & MASK64
        h2 = (h2 * 5 + 0x38495AB5) & MASK64
    assert len(data) % 16 == 0  # only whole blocks are used here
    h1 ^= len(data)
    h2 ^= len(data)
    h1 = (h1 + h2) & MASK64
    h2 = (h2 + h1) & MASK64
    h1 = fmix64(h1)
    h2 = fmix64(h2)
    h1 = (h1 + h2) & MASK64
    h2 = (h2 + h1) & MASK64
    return h1, h2


def murmur64_folded(words, seed):
    # An odd count pads the last block with fmix64(seed); the length is that of the padded data.
    padded = list(words) + ([fmix64(seed)] if len(words) % 2 else [])
    data = b"".join(w.to_bytes(8, "little") for w in padded)
    h1, h2 = murmur3_x64_128(data, seed)
    return h1 ^ h2


def main():
    lines = ["# MT19937 reference outputs; numpy %s; see tools/oracles/rng_mt.py" % np.__version__]
    for seed in (5489, 8192, 0, 16384, 4294959104):
        lines.append(record("mt2002", seed, numpy_outputs(seed, COUNT)))
    for seed in (4357, 8193, 12345, 1, 4294967295):
        lines.append(record("mt1998", seed, mt1998_outputs(seed, COUNT)))
    with open("tests/data/rng_mt.txt", "w") as f:
        f.write("\n".join(lines) + "\n")

    import random
    rnd = random.Random(20261215)
    out = ["# MurmurHash3 references; see tools/oracles/rng_mt.py",
           "# m32 <seed hex> <hex bytes or -> <hash hex>; m64 <seed hex> <count> <words hex...> <hash hex>"]
    for n in list(range(0, 9)) + [12, 15, 31]:
        data = bytes(rnd.randrange(256) for _ in range(n))
        seed = rnd.randrange(1 << 32)
        out.append("m32 %08x %s %08x" % (seed, data.hex() or "-", murmur3_32(data, seed)))
    for n in (1, 2, 3, 4, 5, 8, 9):
        words = [rnd.randrange(1 << 64) for _ in range(n)]
        seed = rnd.randrange(1 << 64)
        out.append("m64 %016x %d %s %016x" % (seed, n, " ".join("%016x" % w for w in words),
                                              murmur64_folded(words, seed)))
    # count 0: the finalised seed pair
    seed = 0x0123456789ABCDEF
    out.append("m64 %016x 0 %016x" % (seed, murmur64_folded([], seed)))
    with open("tests/data/rng_murmur.txt", "w") as f:
        f.write("\n".join(out) + "\n")


main()
