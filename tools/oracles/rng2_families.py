#!/usr/bin/python3
"""Reference raw outputs of the XORSHIFT, XORGENS, PCG, MH3 and LEHMER generator families,
from plain big-integer transcriptions of the published recurrences (Marsaglia's and
Vigna's xorshift* forms, Brent's xorgens xor4096 with r = 64, s = 53, O'Neill's PCG
RXS M XS output) with this library's seeding rules.

Remake: /usr/bin/python3 tools/oracles/rng2_families.py > tests/data/rng2_families.txt
(Python 3, no packages.) Line: family seed stream index value, index counting raw outputs
from 1 after seeding (and selecting the stream), values in decimal."""
import sys

M64 = (1 << 64) - 1
M32 = (1 << 32) - 1


def fmix64(h):
    h ^= h >> 33
    h = (h * 0xFF51AFD7ED558CCD) & M64
    h ^= h >> 33
    h = (h * 0xC4CEB9FE1A85EC53) & M64
    h ^= h >> 33
    return h


def xor64(seed, stream):
    x = seed
    while True:
        x ^= x >> 12
        x ^= (x << 25) & M64
        x ^= x >> 27
        yield (x * 0x2545F4914F6CDD1D) & M64


def xor128(seed, stream):
    s0, s1 = seed, fmix64((seed + 1) & M64)
    while True:
        a, b = s0, s1
        s0 = b
        a ^= (a << 23) & M64
        s1 = ((a ^ b ^ (a >> 17) ^ (b >> 26)) + b) & M64
        yield s1


def star(n, A, B, C, mul):
    def gen(seed, stream):
        s = [seed] + [fmix64((seed + i) & M64) for i in range(1, n)]
        p = 0
        while True:
            s0 = s[p]
            p = (p + 1) % n
            s1 = s[p]
            s1 ^= (s1 << A) & M64
            s1 ^= s1 >> B
            s0 ^= s0 >> C
            s[p] = s0 ^ s1
            yield (s[p] * mul) & M64
    return gen


def xorgens(seed, stream):
    weyl = 0x61C8864680B583EB

    def sh(v):
        v ^= (v << 10) & M64
        v ^= v >> 15
        v ^= (v << 4) & M64
        v ^= v >> 13
        return v

    def ring(x, i):
        t = x[i]
        t ^= (t << 33) & M64
        t ^= t >> 26
        v = x[(i + 11) % 64]
        v ^= (v << 27) & M64
        v ^= v >> 29
        x[i] = t ^ v
        return x[i]

    v = seed
    for _ in range(64):
        v = sh(v)
    w = v
    x = [0] * 64
    for k in range(64):
        v = sh(v)
        w = (w + weyl) & M64
        x[k] = (v + w) & M64
    i = 63
    for _ in range(256):
        i = (i + 1) % 64
        ring(x, i)
    i = 63
    while True:
        i = (i + 1) % 64
        w = (w + weyl) & M64
        xi = ring(x, i)
        yield ((w ^ (w >> 27)) + xi) & M64


def rxs_m_xs64(s):
    w = (((s >> ((s >> 59) + 5)) ^ s) * 12605985483714917081) & M64
    return (w >> 43) ^ w


def rxs_m_xs32(s):
    w = (((s >> ((s >> 28) + 4)) ^ s) * 277803737) & M32
    return (w >> 22) ^ w


def pcg64i(seed, stream):
    s = (seed + 1) & M64
    inc = 1
    if stream:
        inc = (2 * stream + 1) & M64
        s = (s + 2 * stream) & M64
    while True:
        s = (s * 6364136223846793005 + inc) & M64
        yield rxs_m_xs64(s)


def pcg32i(seed, stream):
    s = (seed + 1) & M32
    inc = 1
    if stream:
        inc = (2 * stream + 1) & M32
        s = (s + 2 * stream) & M32
    while True:
        s = (s * 747796405 + inc) & M32
        yield rxs_m_xs32(s)


def mh3(seed, stream):
    x = seed
    while True:
        x = fmix64(x)
        yield x


def lehmer(seed, stream):
    x = seed
    while True:
        x = (x * 397204094) % 2147483647
        yield x


CASES = [
    ("XOR64", xor64, [1, 42, 0xDEADBEEFCAFEF00D], [0]),
    ("XOR128", xor128, [1, 42, 0xDEADBEEFCAFEF00D], [0]),
    ("XOR1024", star(16, 31, 11, 30, 0x106689D45497FDB5), [1, 42, 0xDEADBEEFCAFEF00D], [0]),
    ("XOR4096", star(64, 25, 3, 49, 0x74321163EEC4A005), [1, 42, 0xDEADBEEFCAFEF00D], [0]),
    ("XORGENS", xorgens, [1, 42, 0xDEADBEEFCAFEF00D], [0]),
    ("PCG64I", pcg64i, [5, 42, M64], [0, 3, (1 << 63) - 1]),
    ("PCG32I", pcg32i, [5, 42, M32], [0, 3, (1 << 31) - 1]),
    ("MH3", mh3, [1, 42, 0xDEADBEEFCAFEF00D], [0]),
]
INDEXES = [1, 2, 3, 4, 5, 17, 65, 100, 1000, 10000]

print("# made by rng2_families.py, Python %d.%d" % sys.version_info[:2])
for name, gen, seeds, streams in CASES:
    for seed in seeds:
        for stream in streams:
            g = gen(seed, stream)
            for i in range(1, max(INDEXES) + 1):
                v = next(g)
                if i in INDEXES:
                    print(name, seed, stream, i, v)
for seed in [1, 1 << 31, M32, 12345]:
    g = lehmer(seed, 0)
    for i in range(1, 1000001):
        v = next(g)
        if i in INDEXES or i == 1000000:
            print("LEHMER", seed, 0, i, v)
