/* The random-number library: generator descriptor, random stream, variate table and the
 * library's functions.
 *
 * A generator family is a set of plain functions behind the 36 operations of a `qvnrgen`
 * descriptor; every operation takes the family's state area first and writes only that
 * area. The random stream `qvnrstream` binds a descriptor and a state, remembers seed,
 * stream and substream, and carries the forty variate functions with their caches.
 *
 * Families plug in through the family init table (qvnrfamilyinit), which holds an init
 * for every family. */
#ifndef QVNR_H
#define QVNR_H

#include <stddef.h>
#include <stdint.h>

#include "qvhost.h"

/* ---- status and message codes ---------------------------------------------------- */

#define QVNR_UNKNOWN_METHOD 0x8C7FE80Bu /* name unknown or too long: MTHYBRID used */
#define QVNR_RDRAND_MISSING 0x8C7FE80Cu /* RDRAND named, processor lacks it: MTHYBRID used */
#define QVNR_SEED_REFUSED   0x8C7FE80Du /* seed given to a generator without seeds */
#define QVNR_GEN_STUCK      0x8C7FE80Eu /* generator repeats one output (stuck state or key) */
#define QVNR_STREAM_REFUSED 0x8C7FE80Fu /* stream given to a generator without streams */
#define QVNR_STREAM_RANGE   0x8C7FE810u /* stream number out of range or not whole */

#define QVNR_MSG_SEED_IGNORED   0x8C7FE817u /* warning: generator takes no seed */
#define QVNR_MSG_SEED_MAPPED    0x8C7FE818u /* warning: seed mapped to a whole number */
#define QVNR_MSG_DSEED_RANGE    0x8C7FE819u /* error: mapped seed outside 1..L */
#define QVNR_MSG_STREAM_IGNORED 0x8C7FE81Au /* warning: generator has no streams */
#define QVNR_MSG_DSTREAM_RANGE  0x8C7FE81Bu /* error: requested stream invalid */
#define QVNR_MSG_STREAM_RANGE   0x8C7FE81Cu /* error: stream number above the limit */
#define QVNR_MSG_GEN_STUCK      0x8C7FE81Du /* error: generator repeats one output */
#define QVNR_MSG_NOTE_AUTO      0x8C7FE828u /* note: method, automatic seed */
#define QVNR_MSG_NOTE_SEED      0x8C7FE829u /* note: method and seed */
#define QVNR_MSG_NOTE_STREAM    0x8C7FE82Au /* note: method, seed and stream */
#define QVNR_MSG_INIT           0x8C7FE851u /* info: family init */
#define QVNR_MSG_STATESIZE      0x8C7FE852u /* info: state size */
#define QVNR_MSG_BAD_LIMIT      0x8C7FE8C8u /* error: limit counter text invalid */
#define QVNR_MSG_BAD_KEYWORD    0x8C7FE8C9u /* error: setting holds no keyword */
#define QVNR_MSG_LIMIT_REACHED  0x8C7FE8CAu /* note: last message of this class */

/* ---- generator descriptor -------------------------------------------------------- */

/* Capability flags. */
#define QVNR_HAS_DESC    0x1u
#define QVNR_FLAG_2      0x2u
#define QVNR_HAS_KEY     0x4u
#define QVNR_SEED32      0x8u
#define QVNR_SEED64      0x10u
#define QVNR_STREAM32    0x20u
#define QVNR_STREAM64    0x40u
#define QVNR_SUBSTREAM32 0x80u
#define QVNR_SUBSTREAM64 0x100u
#define QVNR_SEEK32      0x200u
#define QVNR_SEEK64      0x400u
#define QVNR_OUT32       0x800u
#define QVNR_OUT64       0x1000u
#define QVNR_FLAG_2000   0x2000u

#define QVNR_CAN_SEED       (QVNR_SEED32 | QVNR_SEED64)
#define QVNR_HAS_STREAMS    (QVNR_STREAM32 | QVNR_STREAM64)
#define QVNR_HAS_SUBSTREAMS (QVNR_SUBSTREAM32 | QVNR_SUBSTREAM64)

typedef uint64_t (*qvnrstatesizefn)(void);
typedef void (*qvnrdumpfn)(void *state, int32_t n);
typedef uint32_t (*qvnrsetstatefn)(void *state, const uint8_t *bytes, int32_t length,
                                   uint64_t mode);
typedef uint32_t (*qvnrnum32fn)(void *state, uint32_t value);
typedef uint32_t (*qvnrnum64fn)(void *state, uint64_t value);
typedef uint32_t (*qvnrnumdoublefn)(void *state, double value);
typedef uint32_t (*qvnrnext32fn)(void *state);
typedef uint64_t (*qvnrnext64fn)(void *state);
typedef double (*qvnruniformfn)(void *state);
typedef void (*qvnrreservedfn)(void);

typedef struct qvnrgen {
    uint32_t namesize;  /* 16 */
    uint32_t descsize;  /* 64 */
    char name[16];      /* short name, NUL-terminated */
    char desc[64];      /* description */
    char16_t wname[16]; /* during selection the name looked up; then the short name */
    uint64_t keybytes;  /* key area filled by setstate */
    uint32_t keybits;
    int32_t outbits; /* 64, 32, 31 (LEHMER) or 0 (RDRAND) */
    uint32_t flags;
    uint32_t reserved0;
    uint64_t maxseed;
    uint64_t maxstream;
    /* The 36 operations, positions 0 to 35. */
    qvnrstatesizefn statesize;    /* 0 */
    qvnrdumpfn dump32;            /* 1 */
    qvnrdumpfn dump64;            /* 2 */
    qvnrsetstatefn setstate;      /* 3 */
    qvnrnum32fn seed32;           /* 4 */
    qvnrnum64fn seed64;           /* 5 */
    qvnrnumdoublefn seeddouble;   /* 6 */
    qvnrnum32fn stream32;         /* 7 */
    qvnrnum64fn stream64;         /* 8 */
    qvnrnumdoublefn streamdouble; /* 9 */
    qvnrnum32fn substream32;      /* 10 */
    qvnrnum64fn substream64;      /* 11 */
    qvnrnum32fn seek32;           /* 12 */
    qvnrnum64fn seek64;           /* 13 */
    qvnrnext32fn next32;          /* 14 */
    qvnrnext64fn next64;          /* 15 */
    qvnruniformfn uniform;        /* 16 */
    qvnruniformfn uniformnative;  /* 17 */
    qvnruniformfn uniformplain;   /* 18 */
    qvnrreservedfn reserved;      /* 19 */
    qvnruniformfn uniform32open;  /* 20 */
    qvnruniformfn uniform32odd;   /* 21 */
    qvnruniformfn uniform32oc;    /* 22 */
    qvnruniformfn uniform32co;    /* 23 */
    qvnruniformfn uniform32cc;    /* 24 */
    qvnruniformfn uniform53open;  /* 25 */
    qvnruniformfn uniform53odd;   /* 26 */
    qvnruniformfn uniform53oc;    /* 27 */
    qvnruniformfn uniform53co;    /* 28 */
    qvnruniformfn uniform53cc;    /* 29 */
    qvnruniformfn uniform64open;  /* 30 */
    qvnruniformfn uniform64odd;   /* 31 */
    qvnruniformfn uniform64oc;    /* 32 */
    qvnruniformfn uniform64co;    /* 33 */
    qvnruniformfn uniform64cc;    /* 34 */
    qvnruniformfn uniformfull;    /* 35 */
} qvnrgen;
QV_STATIC_ASSERT(offsetof(qvnrgen, wname) == 88, "qvnrgen.wname");
QV_STATIC_ASSERT(offsetof(qvnrgen, keybytes) == 120, "qvnrgen.keybytes");
QV_STATIC_ASSERT(offsetof(qvnrgen, statesize) == 160, "qvnrgen.statesize");
QV_STATIC_ASSERT(offsetof(qvnrgen, uniformfull) == 160 + 8 * 35, "qvnrgen.uniformfull");
QV_STATIC_ASSERT(sizeof(qvnrgen) == 160 + 8 * 36, "qvnrgen size");

/* Generator families, in the order of the family init table. */
typedef enum qvnrfamily {
    QVNR_XOR64,
    QVNR_XOR128,
    QVNR_XOR1024,
    QVNR_XOR4096,
    QVNR_XORGENS,
    QVNR_FRY2X64,
    QVNR_FRY2X32,
    QVNR_FRY4X64,
    QVNR_RDRAND,
    QVNR_SUBKEY32,
    QVNR_SUBKEY64,
    QVNR_LEHMER,
    QVNR_PCG64I,
    QVNR_PCG32I,
    QVNR_MH3,
    QVNR_MT64,
    QVNR_MT1998,
    QVNR_MT2002,
    QVNR_MTHYBRID,
    QVNR_FAMILY_COUNT
} qvnrfamily;

/* A family init: fills the descriptor completely; flags are not used. */
typedef void (*qvnrinitfn)(qvnrgen *gen, uint64_t flags);

/* The init of a family, or null for a value outside the families. */
qvnrinitfn qvnrfamilyinit(qvnrfamily family);

/* ---- random stream ----------------------------------------------------------------- */

/* Set-up caches of the variates. Only the keys and the two bytes carry empty marks. */
typedef struct qvnrcaches {
    /* beta group (beta and F) */
    double betaa;
    double betab;
    double betaw[8];
    /* gamma group */
    double gamshape; /* empty mark -pi */
    double gamalpha;
    double gamb;
    double gamc;
    double gamfrac;
    double gamfracm1;
    double gamfracinv;
    double gamsplit;
    int32_t gamint;
    int32_t reserved0;
    /* binomial group */
    double binp; /* empty mark -pi */
    double binmean;
    double binsd;
    double binq0;
    double binratio;
    double binratio1;
    int32_t binn; /* empty mark 0x80000001 */
    uint8_t binunder;
    uint8_t reserved1[3];
    /* Poisson group */
    double poimean; /* empty mark -pi */
    double poicap;
    double poiexpm;
    double poiexpfrac;
    double poicum;
    double poimode;
    double poifloor;
    int32_t poimethod;
    int32_t reserved2;
    /* normal group */
    uint8_t normhave;
    uint8_t reserved3[7];
    double normnext;
} qvnrcaches;

typedef struct qvnrstream qvnrstream;

/* The forty variates: slot d (0 to 19) returns one value of distribution d, slot 20 + d
 * writes stream->n values into stream->out and returns 0 (1 for a null out or n < 1). */
typedef struct qvnrvariates {
    double (*bernoulli)(qvnrstream *s, double p);                                 /* 0 */
    double (*beta)(qvnrstream *s, double a, double b);                            /* 1 */
    double (*binomial)(qvnrstream *s, int32_t n, double p);                       /* 2 */
    double (*cauchy)(qvnrstream *s);                                              /* 3 */
    double (*chisquare)(qvnrstream *s, double df);                                /* 4 */
    double (*erlang)(qvnrstream *s, int32_t k);                                   /* 5 */
    double (*exponential)(qvnrstream *s);                                         /* 6 */
    double (*f)(qvnrstream *s, double n, double d);                               /* 7 */
    double (*gamma)(qvnrstream *s, double a);                                     /* 8 */
    double (*geometric)(qvnrstream *s, double p);                                 /* 9 */
    double (*hypergeometric)(qvnrstream *s, int32_t N, int32_t R, int32_t n);     /* 10 */
    double (*lognormal)(qvnrstream *s);                                           /* 11 */
    double (*negbinomial)(qvnrstream *s, double p, double r);                     /* 12 */
    double (*normal)(qvnrstream *s);                                              /* 13 */
    double (*poisson)(qvnrstream *s, double mean);                                /* 14 */
    double (*table)(qvnrstream *s, int32_t k, const double *p);                   /* 15 */
    double (*t)(qvnrstream *s, double df);                                        /* 16 */
    double (*triangular)(qvnrstream *s, double h);                                /* 17 */
    double (*uniform)(qvnrstream *s);                                             /* 18 */
    double (*weibull)(qvnrstream *s, double a, double b);                         /* 19 */
    int32_t (*bernoullivec)(qvnrstream *s, double p);                             /* 20 */
    int32_t (*betavec)(qvnrstream *s, double a, double b);                        /* 21 */
    int32_t (*binomialvec)(qvnrstream *s, int32_t n, double p);                   /* 22 */
    int32_t (*cauchyvec)(qvnrstream *s);                                          /* 23 */
    int32_t (*chisquarevec)(qvnrstream *s, double df);                            /* 24 */
    int32_t (*erlangvec)(qvnrstream *s, int32_t k);                               /* 25 */
    int32_t (*exponentialvec)(qvnrstream *s);                                     /* 26 */
    int32_t (*fvec)(qvnrstream *s, double n, double d);                           /* 27 */
    int32_t (*gammavec)(qvnrstream *s, double a);                                 /* 28 */
    int32_t (*geometricvec)(qvnrstream *s, double p);                             /* 29 */
    int32_t (*hypergeometricvec)(qvnrstream *s, int32_t N, int32_t R, int32_t n); /* 30 */
    int32_t (*lognormalvec)(qvnrstream *s);                                       /* 31 */
    int32_t (*negbinomialvec)(qvnrstream *s, double p, double r);                 /* 32 */
    int32_t (*normalvec)(qvnrstream *s);                                          /* 33 */
    int32_t (*poissonvec)(qvnrstream *s, double mean);                            /* 34 */
    int32_t (*tablevec)(qvnrstream *s, int32_t k, const double *p);               /* 35 */
    int32_t (*tvec)(qvnrstream *s, double df);                                    /* 36 */
    int32_t (*triangularvec)(qvnrstream *s, double h);                            /* 37 */
    int32_t (*uniformvec)(qvnrstream *s);                                         /* 38 */
    int32_t (*weibullvec)(qvnrstream *s, double a, double b);                     /* 39 */
} qvnrvariates;
QV_STATIC_ASSERT(sizeof(qvnrvariates) == 40 * 8, "qvnrvariates");
QV_STATIC_ASSERT(offsetof(qvnrvariates, uniform) == 18 * 8, "qvnrvariates.uniform");
QV_STATIC_ASSERT(offsetof(qvnrvariates, uniformvec) == 38 * 8, "qvnrvariates.uniformvec");

/* Rejection rounds a variate makes before it returns the missing value: only a uniform
 * source that repeats itself (a degenerate generator state) ever reaches the limit. */
#define QVNR_MAX_REJECTIONS 1000000

/* Stream options. */
#define QVNR_OPT_WIDE      0x1u /* method is QVChar text (else 8-bit) */
#define QVNR_OPT_NOTE_DONE 0x2u /* the method note has been issued */
#define QVNR_OPT_NAMED     0x4u /* the method was named by the caller */

#define QVNR_MAGIC1     123456789u
#define QVNR_MAGIC2     987654321u
#define QVNR_STATE_AREA 2512

struct qvnrstream {
    uint64_t magic1;
    char16_t wname[16];
    uint64_t seed;
    uint64_t stream;
    uint64_t substream;
    uint64_t options;
    int64_t n;
    double *out;
    uint32_t status;
    uint8_t ready;
    uint8_t reserved0[3];
    uint64_t statesize;
    void *state;
    void *state2; /* set to the state area by qvnrstreamopen; not read */
    void *state3; /* likewise */
    qvnruniformfn uniformfn;
    qvnrgen *gen;
    QVJournal *msgobj;
    qvnrcaches caches;
    uint64_t seedcopy;
    uint32_t seedhash;
    uint32_t reserved1;
    uint64_t magic2;
    const void *method; /* 8-bit or QVChar text by options 0x1, or null */
    double dseed;
    double dstream;
    qvnrgen embedded;
    alignas(8) uint8_t statearea[QVNR_STATE_AREA];
    qvnrvariates variates;
};

/* ---- stream operations ---------------------------------------------------------- */

int32_t qvnrstreamopen(qvnrstream *stream);
uint32_t qvnrstreaminit(qvnrstream *stream);
uint32_t qvnrstreamseed(qvnrstream *stream);

/* ---- method selection and seeds ---------------------------------------------------- */

uint32_t qvnrmethod(const void *name, int32_t length, qvnrgen *gen, uint64_t flags);
uint64_t qvnrseed64(void);
int32_t qvnrseed32(void);
double qvnrdseed(double d, uint64_t maxseed);

/* ---- message gate and settings ----------------------------------------------------- */

uint32_t qvnrmsg(int32_t severity, uint32_t code, ...);
int64_t qvnrtget(const char16_t *name, int64_t namelen, char16_t *buffer, int64_t size);
double qvnrdget(const char16_t *name, int64_t namelen, double defaultValue);
int32_t qvnrlimit(const char16_t *name, int64_t namelen, int64_t defaultValue);
int32_t qvnrlook(const char16_t *name, int64_t namelen, int32_t defaultValue, ...);

/* ---- text, CPU and hash helpers ---------------------------------------------------- */

int64_t qvnrwiden(const char *text, char16_t *out, int64_t n);
void qvnrupcase(char16_t *text, int64_t n);
int32_t qvnrequalnocase(const char16_t *a, int64_t alen, const char16_t *b, int64_t blen);
int64_t qvnrlentrim(const char16_t *text, int64_t n);
double qvnrclock(void);
void qvnrcpuinfo(QVProcessorQuery *record);
int32_t qvnrhasrdrand(void);
uint32_t qvnrrdrandread32(void);
uint64_t qvnrrdrandread64(void);
uint32_t qvnrmurmur32(const void *data, int32_t length, uint32_t seed);
uint64_t qvnrmurmur64(const uint64_t *words, int32_t count, uint64_t seed);

static inline uint32_t fmix32(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

static inline uint64_t fmix64(uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
}

/* RDRAND access, replaceable for tests. `present` says whether the instruction may be
 * executed (by default a CPUID check made once); `read` makes one attempt and returns 1
 * with the value on success. The host's processor record must report RDRAND as well. */
typedef struct qvnrrdrandhooks {
    int32_t (*present)(void);
    int32_t (*read)(uint64_t *value, int32_t bits);
} qvnrrdrandhooks;
/* Installs hooks (null restores the processor's instruction); returns the previous ones. */
qvnrrdrandhooks qvnrsetrdrandhooks(const qvnrrdrandhooks *hooks);
/* Attempts of one RDRAND read before it reports failure (returns 0). */
#define QVNR_RDRAND_TRIES 10

/* ---- operations shared by the families --------------------------------------------- */

uint32_t qvnrnop(void *state, uint32_t value);
uint32_t qvnrnop(void *state, uint64_t value);
uint32_t qvnrnopdouble(void *state, double value);

/* The set-state of a key area of `keybytes` bytes at the start of the state. */
uint32_t qvnrsetstatekey(void *state, uint64_t keybytes, const uint8_t *bytes, int32_t length,
                         uint64_t mode);
/* State dumps of `words` words of the state to the host's default journal. */
void qvnrdumpwords64(const void *state, uint64_t words, int32_t n);
void qvnrdumpwords32(const void *state, uint64_t words, int32_t n);
/* The state size note of a family, returning `size`. */
uint64_t qvnrstatesizenote(const char *name, uint64_t size);
/* The start of every family init: zero the descriptor, set sizes, flags, names and the
 * description (desc null: none), and issue the init note. */
void qvnrinitbegin(qvnrgen *gen, uint32_t flags, const char *name, const char *desc);

/* ---- 32-bit Mersenne Twister families ---------------------------------------------- */

typedef struct qvnrmt32state {
    uint32_t mt[624];
    int32_t mti;
} qvnrmt32state;
QV_STATIC_ASSERT(sizeof(qvnrmt32state) == 2500, "qvnrmt32state");

void qvnrmt1998init(qvnrgen *gen, uint64_t flags);
void qvnrmt2002init(qvnrgen *gen, uint64_t flags);
void qvnrmthybridinit(qvnrgen *gen, uint64_t flags);

uint32_t qvnrmthybridsetstate(void *state, const uint8_t *bytes, int32_t length, uint64_t mode);
uint32_t qvnrmt2002stream32(void *state, uint32_t t);
uint32_t qvnrmt1998stream64(void *state, uint64_t x);
uint32_t qvnrmt1998substream32(void *state, uint32_t t);
uint32_t qvnrmt2002substream64(void *state, uint64_t x);
uint32_t qvnrmt2002next32(void *state);
uint64_t qvnrmt1998next64(void *state);

#define QVNR_MT_FAMILY_DECL(f)                                                                     \
    uint64_t qvnr##f##statesize(void);                                                             \
    void qvnr##f##dump32(void *state, int32_t n);                                                  \
    void qvnr##f##dump64(void *state, int32_t n);                                                  \
    uint32_t qvnr##f##seed32(void *state, uint32_t x);                                             \
    uint32_t qvnr##f##seed64(void *state, uint64_t x);                                             \
    uint32_t qvnr##f##seeddouble(void *state, double d);                                           \
    uint32_t qvnr##f##streamdouble(void *state, double d);                                         \
    double qvnr##f##uniformnative(void *state);                                                    \
    double qvnr##f##uniform32open(void *state);                                                    \
    double qvnr##f##uniform32odd(void *state);                                                     \
    double qvnr##f##uniform32oc(void *state);                                                      \
    double qvnr##f##uniform32co(void *state);                                                      \
    double qvnr##f##uniform32cc(void *state);
QVNR_MT_FAMILY_DECL(mt1998)
QVNR_MT_FAMILY_DECL(mt2002)
QVNR_MT_FAMILY_DECL(mthybrid)
#undef QVNR_MT_FAMILY_DECL

/* ---- variates ------------------------------------------------------------------- */

/* Writes the forty variate functions into the stream's table. */
void qvnrvariatesinstall(qvnrstream *stream);

double qvnrvcauchy(qvnrstream *s);
double qvnrvexponential(qvnrstream *s);
double qvnrvlognormal(qvnrstream *s);
double qvnrvnormal(qvnrstream *s);
double qvnrvtriangular(qvnrstream *s, double h);
double qvnrvuniform(qvnrstream *s);
double qvnrvweibull(qvnrstream *s, double a, double b);
int32_t qvnrvcauchyvec(qvnrstream *s);
int32_t qvnrvexponentialvec(qvnrstream *s);
int32_t qvnrvlognormalvec(qvnrstream *s);
int32_t qvnrvnormalvec(qvnrstream *s);
int32_t qvnrvtriangularvec(qvnrstream *s, double h);
int32_t qvnrvuniformvec(qvnrstream *s);
int32_t qvnrvweibullvec(qvnrstream *s, double a, double b);

#endif
