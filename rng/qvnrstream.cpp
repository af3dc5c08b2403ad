// The random stream: binding of the embedded descriptor and state, the set-up (method,
// seed and stream checks, method note) and the seeding of the generator.
#include <cmath>

#include "qvconst.h"
#include "qvnr_internal.h"

namespace {

constexpr double kEmptyMark = -qv::kPi; // bit pattern 0xC00921FB54442D18
// Keys of a stream family when no stream is selected: odd (a full period for a subtract key)
// and well mixed (the golden-ratio words).
constexpr uint32_t kNoStreamKey32 = 0x9E3779B9u;
constexpr uint64_t kNoStreamKey64 = 0x9E3779B97F4A7C15ull;

inline void keepFirst(qvnrstream *s, uint32_t code) {
    if (s->status == 0) s->status = code;
}

// True when d is above the unsigned limit, compared exactly.
bool aboveLimit(double d, uint64_t limit) {
    if (d >= qv::kTwo64) return true;
    if (!(d >= 0.0)) return false; // negative or not a number: not above any limit
    return static_cast<uint64_t>(d) > limit ||
           (static_cast<uint64_t>(d) == limit && d > std::floor(d));
}

// True when two successive outputs of the generator, drawn on a copy of the state, are equal:
// a state or key that repeats one output (a subtract key of 0, a hash or shift state of 0).
// Generators without seeds (no state of their own) are not probed.
bool repeatsItself(const qvnrgen *g, const qvnrstream *s) {
    if (!(g->flags & QVNR_CAN_SEED) || !g->next64 || s->state != s->statearea) return false;
    alignas(8) uint8_t copy[QVNR_STATE_AREA];
    std::memcpy(copy, s->statearea, sizeof copy);
    const uint64_t first = g->next64(copy);
    return g->next64(copy) == first;
}

void clearCaches(qvnrstream *s) {
    qvnrcaches &c = s->caches;
    c.gamshape = kEmptyMark;
    c.binp = kEmptyMark;
    c.poimean = kEmptyMark;
    c.binn = static_cast<int32_t>(0x80000001u);
    c.binunder = 0;
    c.normhave = 0;
}

} // namespace

int32_t qvnrstreamopen(qvnrstream *s) {
    if (!s) return 1;
    s->gen = &s->embedded;
    s->state = s->statearea;
    s->state2 = s->statearea;
    s->state3 = s->statearea;
    qvnrstreaminit(s);
    qvnrvariatesinstall(s);
    return s->ready ? 0 : 1;
}

uint32_t qvnrstreaminit(qvnrstream *s) {
    if (!s) return QV_ERR_MEMORY;
    s->magic1 = QVNR_MAGIC1;
    s->magic2 = QVNR_MAGIC2;
    s->status = 0;
    if (!s->msgobj) s->msgobj = qvnr::defaultJournal();
    if (!s->gen) s->gen = &s->embedded;
    if (!s->state) s->state = s->state2 = s->state3 = s->statearea;
    qvnrgen *g = s->gen;

    // Method: select again only when the caller set a method since the last set-up.
    if (s->method != static_cast<const void *>(g->name) || s->uniformfn == nullptr) {
        const void *previous = s->method;
        s->method = g->name;
        if (previous)
            s->options = (s->options | QVNR_OPT_NAMED) & ~static_cast<uint64_t>(QVNR_OPT_NOTE_DONE);
        s->status = qvnrmethod(previous, -1, g, s->options);
        s->uniformfn = g->uniform;
        s->statesize = g->statesize ? g->statesize() : 0;
        std::memcpy(s->wname, g->wname, sizeof s->wname);
        s->ready = 0;
    }

    // Seed.
    if (qvIsMissing(s->dseed)) s->dseed = 0.0;
    if (g->flags & QVNR_CAN_SEED) {
        if (s->dseed != 0.0) s->seed = qvnr::toU64(qvnrdseed(s->dseed, g->maxseed));
        if (s->seed == 0) {
            s->seed = g->outbits <= 32 ? static_cast<uint64_t>(static_cast<int64_t>(qvnrseed32()))
                                       : qvnrseed64();
        } else if (s->dseed != 0.0 && static_cast<double>(s->seed) != s->dseed) {
            qvnrmsg(3, QVNR_MSG_SEED_MAPPED, s->dseed, static_cast<unsigned long long>(g->maxseed),
                    s->wname, static_cast<unsigned long long>(s->seed),
                    static_cast<unsigned long long>(s->seed));
        }
    } else if (s->dseed != 0.0 || s->seed != 0) {
        keepFirst(s, QVNR_SEED_REFUSED);
        qvnrmsg(3, QVNR_MSG_SEED_IGNORED, s->dseed != 0.0 ? s->dseed : static_cast<double>(s->seed),
                s->wname);
    }

    // Stream.
    if (qvIsMissing(s->dstream)) s->dstream = 0.0;
    if (g->flags & QVNR_HAS_STREAMS) {
        const double d = s->dstream;
        if (d < 0.0 || aboveLimit(d, g->maxstream) || std::floor(d) != d) {
            keepFirst(s, QVNR_STREAM_RANGE);
            qvnrmsg(4, QVNR_MSG_DSTREAM_RANGE, d, static_cast<unsigned long long>(g->maxstream),
                    s->wname);
        } else if (s->stream > g->maxstream) {
            keepFirst(s, QVNR_STREAM_RANGE);
            qvnrmsg(4, QVNR_MSG_STREAM_RANGE, static_cast<unsigned long long>(s->stream),
                    static_cast<unsigned long long>(g->maxstream), s->wname);
        }
    } else if (s->dstream != 0.0 || s->stream != 0) {
        keepFirst(s, QVNR_STREAM_REFUSED);
        qvnrmsg(3, QVNR_MSG_STREAM_IGNORED,
                s->dstream != 0.0 ? s->dstream : static_cast<double>(s->stream), s->wname);
    }

    // Method note, once per named method.
    if ((s->options & QVNR_OPT_NAMED) && !(s->options & QVNR_OPT_NOTE_DONE)) {
        s->options |= QVNR_OPT_NOTE_DONE;
        const char *text = (g->flags & QVNR_HAS_DESC) ? g->desc : g->name;
        const unsigned long long seed = s->seed, stream = s->stream;
        if (s->stream == 0 && s->seed != 0)
            qvnrmsg(2, QVNR_MSG_NOTE_SEED, text, seed, seed);
        else if (s->stream == 0)
            qvnrmsg(2, QVNR_MSG_NOTE_AUTO, text, 0ull);
        else
            qvnrmsg(2, QVNR_MSG_NOTE_STREAM, text, seed, seed, stream, stream);
    }

    qvnrstreamseed(s);
    s->seedcopy = s->seed;
    s->seedhash = g->outbits > 32 ? static_cast<uint32_t>(fmix64(s->seed))
                                  : fmix32(static_cast<uint32_t>(s->seed));
    return s->status;
}

uint32_t qvnrstreamseed(qvnrstream *s) {
    if (!s) return QV_ERR_MEMORY;
    qvnrgen *g = s->gen ? s->gen : &s->embedded;
    if (!s->state) s->state = s->state2 = s->state3 = s->statearea;
    void *st = s->state;
    const bool narrow = g->outbits <= 32;
    if (g->flags & QVNR_CAN_SEED) {
        if (narrow && g->seed32)
            g->seed32(st, static_cast<uint32_t>(s->seed));
        else if (!narrow && g->seed64)
            g->seed64(st, s->seed);
    }
    if (g->flags & QVNR_HAS_SUBSTREAMS) {
        // The generator takes the substream as one number: a larger one would alias.
        if (narrow && s->substream > 0xFFFFFFFFu) {
            keepFirst(s, QVNR_STREAM_RANGE);
            qvnrmsg(4, QVNR_MSG_STREAM_RANGE, static_cast<unsigned long long>(s->substream),
                    0xFFFFFFFFull, s->wname);
        }
        if (narrow && g->substream32)
            g->substream32(st, static_cast<uint32_t>(s->substream));
        else if (!narrow && g->substream64)
            g->substream64(st, s->substream);
        if (g->flags & QVNR_HAS_STREAMS) {
            if (narrow && g->stream32)
                g->stream32(st, static_cast<uint32_t>(s->stream));
            else if (!narrow && g->stream64)
                g->stream64(st, s->stream);
        }
    } else if (g->flags & QVNR_HAS_STREAMS) {
        // Stream and substream packed into one number: the stream above the substream bits.
        const int shift = narrow ? 21 : 43;
        const uint64_t streamLimit = narrow ? 1023 : 0xFFFFF;
        const uint64_t subLimit = (1ull << shift) - 1;
        if (s->stream > streamLimit) {
            keepFirst(s, QVNR_STREAM_RANGE);
            qvnrmsg(4, QVNR_MSG_STREAM_RANGE, static_cast<unsigned long long>(s->stream),
                    static_cast<unsigned long long>(streamLimit), s->wname);
        }
        if (s->substream > subLimit) {
            keepFirst(s, QVNR_STREAM_RANGE);
            qvnrmsg(4, QVNR_MSG_STREAM_RANGE, static_cast<unsigned long long>(s->substream),
                    static_cast<unsigned long long>(subLimit), s->wname);
        }
        const uint64_t packed = (s->stream << shift) | s->substream;
        if (narrow && g->stream32)
            g->stream32(st, static_cast<uint32_t>(packed));
        else if (!narrow && g->stream64)
            g->stream64(st, packed);
    }
    // A stream family whose key no stream number set (a subtract key of 0 in a zeroed state
    // area) repeats one output: without a stream and substream it takes a fixed odd key, whose
    // period is the whole word.
    if (s->stream == 0 && s->substream == 0 && (g->flags & QVNR_HAS_STREAMS) &&
        repeatsItself(g, s)) {
        if (narrow && g->stream32)
            g->stream32(st, kNoStreamKey32);
        else if (!narrow && g->stream64)
            g->stream64(st, kNoStreamKey64);
    }
    if (repeatsItself(g, s)) qvnr::reportStuck(s);
    clearCaches(s);
    s->ready = 1;
    return s->status;
}

void qvnr::reportStuck(qvnrstream *s) {
    if (s->status != 0) return;
    s->status = QVNR_GEN_STUCK;
    qvnrmsg(4, QVNR_MSG_GEN_STUCK, s->wname);
}
