// The optimizer extension "qvoptimizer": the extension object, the optimizer objects and
// their operations (set-callbacks, destroy, reset, apply options, run, Hessian at the
// solution, solution and Hessian-at), and the run context shared by the techniques.
#include <cmath>
#include <new>

#include "host_internal.h"
#include "optimizer_internal.h"
#include "qvrefhost.h"

namespace qvhost::optim {

// Runs one minimization at a time for a caller who shares records of options, points and results
// with it. opRun copies the options into a Settings, builds a Run over work buffers cached in the
// object, evaluates the start point and hands control to a technique; the Run supplies
// evaluations, convergence tests and the record of the accepted point. A maximization is turned
// into a minimization by multiplying values with set.sign on the way in and again on the way out.
// Running out of work space is thrown as OutOfMemory, which the operations turn into a return
// code.
void *Memory::get(size_t bytes) {
    // A request for nothing still gets a real block, so a null result means failure alone;
    // ensureArrays relies on this when n is 0.
    if (bytes == 0) bytes = 8;
    if (pool) return pool->qvPoolAlloc(pool, bytes, QV_ALLOC_ZERO);
    void *p = ::operator new(bytes, std::nothrow);
    // Heap blocks are zeroed like pool blocks, because callers count on it: the flags string gets
    // its final zero byte from here.
    if (p) std::memset(p, 0, bytes);
    return p;
}

void Memory::put(void *block) {
    if (!block) return;
    if (pool)
        pool->qvPoolFree(pool, block);
    else
        ::operator delete(block);
}

// pub has to stay the first member, and base the first within it: opCreate and extUnload cast the
// public pointers straight back to Extension.
struct Extension {
    QVOptimizerExtension pub;
    QVHost *host;
    QVJournal *journal;
    Memory memory; // the extension's own pool
};

namespace {

// The cast holds only while pub sits at the very start of Object, since callers are given the
// address of pub.
Object *self(QVOptimizer *p) { return reinterpret_cast<Object *>(p); }

// Lengths are cleared together with the pointers because Run::vec, mat, extra and indices decide
// by length alone whether a buffer can be reused. The quasi-Newton matrix goes too, hence the
// flag.
void freeWork(Object &o) {
    Work &w = o.work;
    for (int i = 0; i < Work::VCOUNT; ++i) {
        o.memory.put(w.vec[i]);
        w.vec[i] = nullptr;
        w.vecLen[i] = 0;
    }
    for (int i = 0; i < Work::MCOUNT; ++i) {
        o.memory.put(w.mat[i]);
        w.mat[i] = nullptr;
        w.matLen[i] = 0;
    }
    o.memory.put(w.extra);
    w.extra = nullptr;
    w.extraLen = 0;
    o.memory.put(w.index);
    w.index = nullptr;
    w.indexLen = 0;
    o.haveQuasiNewton = false;
}

void freeArrays(Object &o) {
    o.memory.put(o.point.gradient);
    o.point.gradient = nullptr;
    o.memory.put(o.hessian.packed);
    o.hessian.packed = nullptr;
    o.memory.put(o.hessianSettings.flags);
    o.hessianSettings.flags = nullptr;
    // -1 rather than 0, so that a later request for n = 0 still differs from arraysN and
    // allocates.
    o.arraysN = -1;
}

// Point gradient and flags for n parameters; the packed Hessian too when asked (a Hessian
// callback, the Hessian slots).
bool ensureArrays(Object &o, int32_t n, bool withHessian) {
    size_t nn = size_t(n);
    // A change of n drops the packed Hessian as well, so a packed array that survives to the test
    // further down has the right size for n.
    if (o.arraysN != n) {
        freeArrays(o);
        o.point.gradient = static_cast<double *>(o.memory.get(nn * sizeof(double)));
        o.hessianSettings.flags = static_cast<char *>(o.memory.get(nn + 1));
        if (!o.point.gradient || !o.hessianSettings.flags) {
            freeArrays(o);
            return false;
        }
        // The flags form a string of n characters; the extra byte stays zero from the allocation
        // and ends it. For n = 3 it reads "111".
        for (size_t i = 0; i < nn; ++i) o.hessianSettings.flags[i] = '1';
        o.arraysN = n;
        o.point.n = n;
    }
    // Allocated on first need and kept until n changes. A lower triangle with its diagonal takes
    // n(n+1)/2 numbers, so 6 for n = 3.
    if (withHessian && !o.hessian.packed) {
        o.hessian.packed =
            static_cast<double *>(o.memory.get((nn * (nn + 1) / 2) * sizeof(double)));
        if (!o.hessian.packed) return false;
    }
    return true;
}

// Largest n of the techniques that keep n x n matrices (and of the Hessian requests).
constexpr int32_t kDenseLimit = 20000;

// Stated by exclusion: any code other than these three counts as dense, including one that
// runTechnique does not know, so such a code above kDenseLimit ends as a size failure.
bool denseTechnique(int32_t t) {
    return t != QV_OPT_TECH_CONJUGATE && t != QV_OPT_TECH_SIMPLEX &&
           t != QV_OPT_TECH_LIMITED_MEMORY;
}

// The memset wipes the whole record, so the status class is saved around it and the details
// pointer set again. Criteria start as missing, which tells a value never computed from a computed
// zero.
void clearResults(Object &o) {
    double m = missingValue();
    QVOptimizerResults &r = o.results;
    int32_t keepClass = r.statusClass;
    std::memset(&r, 0, sizeof r);
    r.statusClass = keepClass;
    r.absconv = r.absfconv = r.fconv = r.fconv2 = r.absxconv = r.xconv = r.absgconv = r.gconv =
        r.gconv2 = m;
    r.details = o.details;
    for (int i = 0; i < 8; ++i) o.details[i] = 0;
}

// Clears what one run could hand to the next: radius, ridge, quasi-Newton matrix and accepted
// point. Work buffers stay allocated for reuse.
void resetRunState(Object &o) {
    clearResults(o);
    o.results.statusClass = 0;
    o.iteration.evaluations = 0;
    o.iteration.iterations = 0;
    o.iteration.largestGradient = missingValue();
    o.iteration.currentObjective = missingValue();
    o.point.objective = missingValue();
    o.progress.gradFlag = 0;
    o.progress.noteFlag = 0;
    o.pub.warnFlag = 0;
    o.pub.retainedState = 0;
    o.radius = 0;
    o.ridge = 0;
    o.haveQuasiNewton = false;
    o.haveAccepted = false;
    o.hessianSettings.flagsValid = 0;
}

// Missing marks an option as not given, and apply then puts its default in place; the fields left
// at zero by the memset are read there as zero.
void initOptions(QVOptimizerOptions &op) {
    std::memset(&op, 0, sizeof op);
    double m = missingValue();
    op.maxIter = op.fconv2 = op.absconv = op.gconv2 = op.absgconv = op.fsize = op.xsize = m;
    op.lsPrecision = op.maxStep = op.absxconv = op.fconv = op.xconv = op.absfconv = op.gconv = m;
    op.instep = m;
}

// A missing, infinite or NaN option takes the default, while a finite one passes even when out of
// range, so apply checks ranges afterwards.
double opt(double v, double dflt) { return (missing(v) || !finite(v)) ? dflt : v; }

// Reads the options record into o.set. Returns 0 or a setup failure status.
int32_t apply(Object &o) {
    // The callbacks record is read again, so that it counts as bound however the caller
    // ordered its calls.
    o.fnObjective = o.callbacks.objective;
    o.fnGradient = o.callbacks.gradient;
    o.fnHessian = o.callbacks.hessian;
    o.fnIteration = o.callbacks.iteration;
    const QVOptimizerOptions &op = *o.pub.options;
    // Settings are gathered in a local and stored only once the checks pass, so a setup failure
    // leaves the previous o.set in force. Size and memory failures come after the store, which
    // lets opRun report o.set.n.
    Settings s;
    if (op.n < 0) return QV_OPT_FAIL_SETUP;
    s.n = op.n;
    if (s.n > 0 && !op.x) return QV_OPT_FAIL_SETUP;
    s.sign = (op.flags & QV_OPT_FLAG_MAXIMIZE) ? -1.0 : 1.0;
    s.newtonRadius = (op.flags & QV_OPT_FLAG_NEWTON_RADIUS) != 0;
    // The bounds count only when the switch is on and both arrays are present; one array alone is
    // ignored.
    s.bounds = op.boundsGiven != 0 && op.lower && op.upper;
    if (s.bounds) {
        for (int i = 0; i < s.n; ++i) {
            double l = op.lower[i], u = op.upper[i];
            if (!finite(l) || !finite(u) || l > u) return QV_OPT_FAIL_SETUP;
        }
    }
    s.gradWithObjective = op.gradWithObjective == 1;
    s.hessWithGradient = op.hessWithGradient == 1;
    int32_t t = op.technique;
    // Technique 0 leaves the choice here: trust region when a Hessian callback is bound, otherwise
    // quasi-Newton, which needs no second derivatives.
    if (t == 0) t = o.fnHessian ? QV_OPT_TECH_TRUST_REGION : QV_OPT_TECH_QUASI_NEWTON;
    s.technique = t;
    double maxIterDefault = t == QV_OPT_TECH_SIMPLEX ? 2000.0 : 200.0;
    s.maxIter = opt(op.maxIter, maxIterDefault);
    if (s.maxIter < 0) s.maxIter = maxIterDefault;
    s.maxFunc = op.maxFunc;
    s.absconvOn = !missing(op.absconv) && finite(op.absconv);
    s.absconv = s.absconvOn ? op.absconv : 0;
    s.absfconv = opt(op.absfconv, 0);
    // In criteria, 0 switches off the tests on changes of f and x, whereas absgconv and gconv
    // still apply at 0 and are switched off only by a negative value.
    s.fconv = opt(op.fconv, 2.107342425544702e-08);
    s.fconv2 = opt(op.fconv2, 0);
    s.absxconv = opt(op.absxconv, 0);
    s.xconv = opt(op.xconv, 0);
    s.absgconv = opt(op.absgconv, 1e-5);
    s.gconv = opt(op.gconv, 1e-7);
    s.gconv2 = opt(op.gconv2, 0);
    // A count of 0 means not given; one satisfied test is then enough.
    s.absfconvRuns = op.absfconvRuns ? op.absfconvRuns : 1;
    s.fconvRuns = op.fconvRuns ? op.fconvRuns : 1;
    s.xconvRuns = op.xconvRuns ? op.xconvRuns : 1;
    s.absxconvRuns = op.absxconvRuns ? op.absxconvRuns : 1;
    s.fsize = opt(op.fsize, 1e-8);
    // fsize and xsize are floors for divisors in criteria, so they must stay above zero. Leaving
    // fsize out gives 1e-8, while an explicit 0 gives 1e-300, which is nearly no floor.
    if (!(s.fsize > 0)) s.fsize = 1e-300;
    s.xsize = opt(op.xsize, 1e-8);
    if (!(s.xsize > 0)) s.xsize = 1e-300;
    s.lsPrecision = opt(op.lsPrecision, t == QV_OPT_TECH_CONJUGATE ? 0.1 : 0.9);
    if (!(s.lsPrecision > 1e-4 && s.lsPrecision < 1))
        s.lsPrecision = t == QV_OPT_TECH_CONJUGATE ? 0.1 : 0.9;
    s.maxStep = opt(op.maxStep, 0);
    // 0 stands for no limit given, and stepCap then derives one from the size of x.
    if (!(s.maxStep > 0)) s.maxStep = 0;
    s.instep = opt(op.instep, 1.0);
    if (!(s.instep > 0)) s.instep = 1.0;
    o.set = s;
    o.applied = true;
    // Checked before any array is allocated. A Hessian callback makes the problem dense whatever
    // the technique, because its result is stored as a triangle.
    if (s.n > kDenseLimit && (denseTechnique(t) || o.fnHessian)) return QV_OPT_FAIL_SIZE;
    if (!ensureArrays(o, s.n, o.fnHessian != nullptr)) return QV_OPT_FAIL_MEMORY;
    return 0;
}

// ---- operations ----

int32_t opSetCallbacks(QVOptimizer *p, QVOptimizerOptions *options) {
    if (!p) return 1;
    Object &o = *self(p);
    o.fnObjective = o.callbacks.objective;
    o.fnGradient = o.callbacks.gradient;
    o.fnHessian = o.callbacks.hessian;
    o.fnIteration = o.callbacks.iteration;
    // A null argument keeps the options record already in use. Otherwise the object holds the
    // caller's pointer, and later operations read through it, so the record has to outlive them.
    if (options) p->options = options;
    return 0;
}

int32_t opReset(QVOptimizer *p) {
    if (!p) return 1;
    Object &o = *self(p);
    resetRunState(o);
    // The callbacks go too: a callback the caller leaves out after a reset is absent, not
    // one left from an earlier use.
    std::memset(&o.callbacks, 0, sizeof o.callbacks);
    o.fnObjective = o.fnGradient = o.fnHessian = o.fnIteration = nullptr;
    o.applied = false;
    return 0;
}

int32_t opApply(QVOptimizer *p) {
    if (!p) return 1;
    Object &o = *self(p);
    // Refuses a call from inside a callback: new settings or resized arrays would pull the ground
    // from under the Run in progress.
    if (o.inRun) return QV_OPT_FAIL_SETUP;
    return apply(o);
}

int32_t opDestroy(QVOptimizer **pp);
int32_t opRun(QVOptimizer *p);
int32_t opComputeHessian(QVOptimizer *p);
int32_t opSolution(QVOptimizer *p);
int32_t opHessianAt(QVOptimizer *p);

const QVOptimizerOps kOps = [] {
    QVOptimizerOps t{};
    t.qvOptimizerSetCallbacks = opSetCallbacks;
    t.qvOptimizerDestroy = opDestroy;
    t.qvOptimizerReset = opReset;
    t.qvOptimizerApplyOptions = opApply;
    t.qvOptimizerRun = opRun;
    t.qvOptimizerComputeHessian = opComputeHessian;
    t.qvOptimizerSolution = opSolution;
    t.qvOptimizerHessianAt = opHessianAt;
    return t;
}();

// Each object made for a host gets a pool of its own, so destroying that pool frees the object and
// its buffers in one go. Without a host, memory comes from operator new and is freed piece by
// piece.
QVOptimizer *opCreate(QVOptimizerExtension *e, int64_t) {
    if (!e) return nullptr;
    Extension &ext = *reinterpret_cast<Extension *>(e);
    Memory mem;
    if (ext.host) {
        QVPoolDesc desc{};
        mem.pool = ext.host->qvPoolCreate(ext.host, &desc, ext.journal, "qvoptimizer object pool");
        if (!mem.pool) return nullptr;
    }
    void *block = mem.get(sizeof(Object));
    if (!block) {
        if (mem.pool) mem.pool->qvPoolDestroy(mem.pool);
        return nullptr;
    }
    Object *o = new (block) Object(); // value-initialized: every pointer null, every count 0
    o->extension = &ext;
    o->memory = mem;
    o->arraysN = -1;
    QVOptimizer &pub = o->pub;
    pub.ops = &kOps;
    // The public record points into the object itself, so an Object must not be copied or moved
    // once these are set.
    pub.callbacks = &o->callbacks;
    pub.options = &o->ownOptions;
    pub.point = &o->point;
    pub.progress = &o->progress;
    pub.technique = &o->techniqueUsed;
    pub.results = &o->results;
    pub.iteration = &o->iteration;
    pub.hessianSettings = &o->hessianSettings;
    pub.hessian = &o->hessian;
    pub.hessianRequest = QV_OPT_REQUEST_HESSIAN;
    o->iteration.objective = &o->iteration.currentObjective;
    o->hessianSettings.step = missingValue();
    initOptions(o->ownOptions);
    resetRunState(*o);
    return &pub;
}

int32_t opDestroy(QVOptimizer **pp) {
    if (!pp || !*pp) return 0;
    Object *o = self(*pp);
    *pp = nullptr;
    // The Memory is copied out first because the original lies inside the block about to be freed.
    Memory mem = o->memory;
    if (mem.pool) {
        mem.pool->qvPoolDestroy(mem.pool); // every block of the object goes with its pool
        return 0;
    }
    freeWork(*o);
    freeArrays(*o);
    o->~Object();
    mem.put(o);
    return 0;
}

// ---- the run ----

struct RunGuard {
    Object &o;
    explicit RunGuard(Object &ob) : o(ob) { o.inRun = true; }
    ~RunGuard() { o.inRun = false; }
};

bool needsGradient(int32_t t) { return t != QV_OPT_TECH_SIMPLEX; }
bool knownTechnique(int32_t t) {
    switch (t) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 9:
    case 10:
    case 11:
    case 13:
    case 14: return true;
    default: return false;
    }
}

int32_t runTechnique(Run &r) {
    switch (r.s.technique) {
    case QV_OPT_TECH_TRUST_REGION: return techniqueTrustRegion(r);
    case QV_OPT_TECH_NEWTON: return techniqueNewton(r);
    case QV_OPT_TECH_NEWTON_RIDGE: return techniqueNewtonRidge(r);
    case QV_OPT_TECH_CONJUGATE: return techniqueConjugate(r);
    case QV_OPT_TECH_QUASI_NEWTON: return techniqueQuasiNewton(r);
    case QV_OPT_TECH_DOUBLE_DOGLEG: return techniqueDoubleDogleg(r);
    case QV_OPT_TECH_SIMPLEX: return techniqueSimplex(r);
    case QV_OPT_TECH_LIMITED_MEMORY: return techniqueLimitedMemory(r);
    default: return QV_OPT_NO_TECHNIQUE;
    }
}

// Returns a technique's status, or a start status when the first evaluations fail. A failed
// objective at the start gives QV_OPT_NO_SOLUTION and a failed gradient QV_OPT_FAIL_START_DERIV,
// so the order of the two evaluations decides what the caller is told.
int32_t runBody(Object &o) {
    Run r(o);
    const Settings &s = o.set;
    int n = r.n;
    double *xe = o.pub.options->x;
    // Start point, moved into the box.
    for (int i = 0; i < n; ++i) {
        double v = xe[i];
        if (!finite(v)) return QV_OPT_NO_SOLUTION;
        r.x[i] = v;
    }
    for (int i = 0; i < n; ++i) {
        double v = r.x[i];
        // Tested before project moves the point, since afterwards nothing shows that the caller's
        // start lay outside the box.
        if (v < r.lo[i] || v > r.up[i]) o.pub.warnFlag = 1;
    }
    r.project(r.x);
    for (int i = 0; i < n; ++i) r.xPrev[i] = r.x[i];
    // Clipped before the conversion, because turning a double beyond the int32 range into an
    // integer is undefined.
    o.results.iterationLimit = s.maxIter > 2147483647.0 ? 2147483647 : int32_t(s.maxIter);

    bool grad = needsGradient(s.technique) || s.technique == QV_OPT_TECH_NONE;
    double ft = 0;
    if (!knownTechnique(s.technique)) {
        // Nothing to run; the caller's copies still describe the start point.
        if (r.objective(r.x, ft) == Eval::Ok && o.fnGradient) r.gradient(r.x, r.g, ft, false);
        for (int i = 0; i < n; ++i) xe[i] = r.x[i];
        return QV_OPT_NO_TECHNIQUE;
    }
    Eval e = r.objective(r.x, ft);
    if (e == Eval::Fail) return QV_OPT_NO_SOLUTION;
    if (e == Eval::Limit) return QV_OPT_FAIL_LIMIT;
    r.f = ft;
    if (grad) {
        double fg = ft;
        e = r.gradient(r.x, r.g, fg, false);
        if (e == Eval::Fail) return QV_OPT_FAIL_START_DERIV;
        if (e == Eval::Limit) return QV_OPT_FAIL_LIMIT;
    } else {
        for (int i = 0; i < n; ++i) r.g[i] = 0;
    }
    // With no step taken yet, the previous point and value equal the current ones; criteria leaves
    // the change tests out while iter is 0.
    r.fPrev = r.f;
    o.haveAccepted = true;
    o.acceptedF = r.f;
    if (s.technique == QV_OPT_TECH_NONE) {
        double *gp = r.vec(Work::T5);
        double *fr = r.vec(Work::FREE);
        int *idx = r.indices();
        r.freeSet(r.x, r.g, fr, idx);
        // Components held at a bound are zeroed so that the reported largest gradient covers only
        // parameters that could still move.
        for (int i = 0; i < n; ++i) gp[i] = fr[i] != 0 ? r.g[i] : 0.0;
        int32_t st = r.iterationCallback(r.largestProjected(gp));
        r.finish(2);
        return st ? st : QV_OPT_NOT_OPTIMIZED;
    }
    // Trial points are written into the caller's own x by Run::call, so an abandoned run would
    // leave a trial there. The handler puts the accepted point back and rethrows for opRun to
    // record the size.
    try {
        return runTechnique(r);
    } catch (const OutOfMemory &) {
        for (int i = 0; i < n; ++i) xe[i] = r.x[i]; // the caller's vector holds the accepted point
        throw;
    }
}

int32_t opRun(QVOptimizer *p) {
    if (!p) return QV_OPT_FAIL_SETUP;
    Object &o = *self(p);
    if (o.inRun || !p->options) return QV_OPT_FAIL_SETUP;
    // The options are read afresh: the caller may have changed words since the last apply.
    int32_t a = apply(o);
    clearResults(o);
    o.progress.noteFlag = 0;
    o.pub.warnFlag = 0;
    o.iteration.evaluations = 0;
    o.iteration.iterations = 0;
    o.hessianSettings.flagsValid = 0;
    // After a setup failure o.set still describes an earlier call, so the caller's own technique
    // word is reported instead of the resolved one.
    o.techniqueUsed = a == QV_OPT_FAIL_SETUP ? p->options->technique : o.set.technique;
    if (a == QV_OPT_FAIL_MEMORY) {
        // The failed request's size is not passed up from apply, so the size of one vector of n
        // doubles stands in for it: n = 1000 reports 8000.
        o.results.memoryBytes = int64_t(o.pub.options->n) * 8;
        return QV_OPT_FAIL_MEMORY;
    }
    if (a == QV_OPT_FAIL_SIZE) {
        o.results.sizeValue = o.set.n;
        o.results.sizeLimit = kDenseLimit;
        return QV_OPT_FAIL_SIZE;
    }
    if (a != 0) return a;
    if (!o.fnObjective) return QV_OPT_FAIL_SETUP;
    // The caller sees this flag and opReset clears it; at 0 the run starts with a fresh radius,
    // ridge and matrix.
    if (!p->retainedState) {
        o.radius = 0;
        o.ridge = 0;
        o.haveQuasiNewton = false;
    }
    if (p->options->resetQuasiNewton == 1) {
        o.haveQuasiNewton = false;
        p->options->resetQuasiNewton = 0; // a one-shot request
    }
    // A matrix kept from a problem of another size has another row length, so it cannot be carried
    // over.
    if (o.haveQuasiNewton && o.quasiNewtonN != o.set.n) o.haveQuasiNewton = false;
    o.progress.gradFlag = (o.fnGradient && o.set.technique != QV_OPT_TECH_SIMPLEX) ? 1 : 0;
    RunGuard guard(o);
    int32_t st;
    try {
        st = runBody(o);
    } catch (const OutOfMemory &m) {
        o.results.memoryBytes = m.bytes;
        st = QV_OPT_FAIL_MEMORY;
    }
    // Another run continues with the radius and the approximation kept by this one.
    p->retainedState = (o.radius > 0 || o.haveQuasiNewton) ? 1 : 0;
    return st;
}

// ---- Hessian at the solution ----

int32_t opSolution(QVOptimizer *p) {
    // Publishes the last accepted point without evaluating anything. The sign is applied a second
    // time, which undoes the first: a maximized value of 7 is held as -7 and handed out as 7. When
    // nothing has been accepted, the objective and gradient are left as they were.
    if (!p) return 1;
    Object &o = *self(p);
    if (!o.applied && apply(o) != 0) return 1;
    if (!ensureArrays(o, o.set.n, false)) return 1;
    o.point.n = o.set.n;
    if (o.haveAccepted) {
        o.point.objective = o.set.sign * o.acceptedF;
        o.iteration.currentObjective = o.point.objective;
        double *g = o.work.vec[Work::G];
        if (g && o.work.vecLen[Work::G] >= size_t(o.set.n))
            for (int i = 0; i < o.set.n; ++i) o.point.gradient[i] = o.set.sign * g[i];
    }
    return 0;
}

// Computes nothing: it only makes sure that the packed Hessian array exists at the current size.
int32_t opHessianAt(QVOptimizer *p) {
    if (!p) return 1;
    Object &o = *self(p);
    if (!o.applied && apply(o) != 0) return 1;
    if (o.set.n > kDenseLimit || !ensureArrays(o, o.set.n, true)) return 1;
    return 0;
}

// Works at the caller's x, not at the last accepted point, and does not move x into the bounds.
// Returns 0 on success and 1 on any failure.
int32_t computeHessianBody(Object &o) {
    Run r(o);
    int n = r.n;
    const double *xe = o.pub.options->x;
    for (int i = 0; i < n; ++i) {
        if (!finite(xe[i])) return 1;
        r.x[i] = xe[i];
    }
    double *h = r.mat(Work::H);
    double ft = 0;
    if (r.hessianCallback) {
        // r.g is needed below to find the free parameters. It is fetched here unless the Hessian
        // callback brings the gradient along, in which case the next call fills it.
        if (!o.set.hessWithGradient && r.gradient(r.x, r.g, ft, true) != Eval::Ok) return 1;
        if (r.hessian(r.x, r.g, h, r.g) != Eval::Ok) return 1;
    } else {
        // Differences of the gradient, then the caller's copies restored at x.
        if (r.gradient(r.x, r.g, ft, false) != Eval::Ok) return 1;
        // The differences evaluate at shifted points and leave the caller's records there, which
        // is why the gradient is taken once more at x afterwards.
        if (r.hessian(r.x, r.g, h) != Eval::Ok) return 1;
        if (r.gradient(r.x, r.g, ft, true) != Eval::Ok) return 1;
    }
    double sign = o.set.sign;
    if (o.pub.hessianRequest != QV_OPT_REQUEST_COVARIANCE) {
        // Element (i, j) with j <= i is stored at i(i+1)/2 + j, so (2, 1) lands at 4. The sign
        // turns the Hessian back into that of the caller's function; the covariance below is the
        // inverse for the minimized function and takes no sign.
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j)
                o.hessian.packed[size_t(i) * (i + 1) / 2 + j] = sign * h[i * n + j];
        return 0;
    }
    // Covariance: generalized inverse on the free set; zero rows and columns elsewhere.
    double *fr = r.vec(Work::FREE);
    int *idx = r.indices();
    int nf = r.freeSet(r.x, r.g, fr, idx);
    double *a = r.mat(Work::HF);
    // Packs the rows and columns of the free parameters into an nf x nf matrix. Only its lower
    // triangle is filled here and read back below.
    for (int i = 0; i < nf; ++i)
        for (int j = 0; j <= i; ++j) a[i * nf + j] = h[idx[i] * n + idx[j]];
    // T4 serves as scratch for nf bytes. Run::gradient also uses T4 when it forms differences, so
    // it may be borrowed only after the last evaluation.
    unsigned char *kept =
        reinterpret_cast<unsigned char *>(r.vec(Work::T4)); // bytes may alias anything
    sweepInverse(a, nf, 1e-10, kept);
    for (size_t k = 0; k < size_t(n) * (n + 1) / 2; ++k) o.hessian.packed[k] = 0;
    for (int i = 0; i < n; ++i) o.hessianSettings.flags[i] = '0';
    bool pd = true;
    for (int i = 0; i < nf; ++i) {
        if (!kept[i]) pd = false;
        o.hessianSettings.flags[idx[i]] = kept[i] ? '1' : '0';
    }
    for (int i = 0; i < nf; ++i)
        for (int j = 0; j <= i; ++j) {
            // Maps back to full numbering. With n = 3 and free parameters 0 and 2, element (1, 0)
            // of the small matrix belongs to (2, 0) and goes to packed index 3.
            int gi = idx[i], gj = idx[j];
            int hi = gi > gj ? gi : gj, lo = gi > gj ? gj : gi;
            o.hessian.packed[size_t(hi) * (hi + 1) / 2 + lo] = a[i * nf + j];
        }
    o.hessianSettings.flags[n] = 0;
    o.hessianSettings.flagsValid = 1;
    if (!pd) o.progress.noteFlag = 1;
    return 0;
}

int32_t opComputeHessian(QVOptimizer *p) {
    if (!p) return 1;
    Object &o = *self(p);
    if (o.inRun) return 1;
    // Unlike opRun, this uses settings applied earlier as they stand and reads the options only
    // when none are in force.
    if (!o.applied && apply(o) != 0) return 1;
    if (!o.fnGradient && !o.fnHessian) return 1;
    if (o.set.n > kDenseLimit || !ensureArrays(o, o.set.n, true)) return 1;
    o.hessianSettings.flagsValid = 0;
    RunGuard guard(o);
    try {
        return computeHessianBody(o);
    } catch (const OutOfMemory &) {
        return 1;
    }
}

// ---- the extension ----

QVStatus extUnload(QVExtension *e) {
    if (!e) return 0;
    Extension *ext = reinterpret_cast<Extension *>(e);
    // Everything needed later is copied out before the destructor runs, and the pool goes last
    // because the Extension lies in it. Optimizer objects have their own pools and survive this,
    // but iterationCallback reads the host through the Extension, so none may run after the
    // unload.
    Memory mem = ext->memory;
    QVHost *host = ext->host;
    ext->~Extension();
    if (host) releaseResource(host, Resource::Extension);
    if (mem.pool)
        mem.pool->qvPoolDestroy(mem.pool);
    else
        mem.put(ext);
    return 0;
}

} // namespace

// ---- Run ----

Run::Run(Object &ob) : o(ob), s(ob.set), n(ob.set.n) {
    x = vec(Work::X);
    xPrev = vec(Work::XPREV);
    g = vec(Work::G);
    lo = vec(Work::XL);
    up = vec(Work::XU);
    lastX = vec(Work::LASTX);
    const QVOptimizerOptions &op = *o.pub.options;
    for (int i = 0; i < n; ++i) {
        lo[i] = s.bounds ? op.lower[i] : -kNoBound;
        up[i] = s.bounds ? op.upper[i] : kNoBound;
    }
    hessianCallback = o.fnHessian != nullptr;
}

// Returns the buffer of a slot, growing it when too short. Contents are lost on growth and stale
// on reuse, so callers fill it before reading. Two requests for one slot share memory: gradient
// takes T4, hessian takes T1 to T3 and finish takes T5, and a value left there does not survive
// those calls.
double *Run::vec(Work::Vec v) {
    size_t need = size_t(n) + 1;
    Work &w = o.work;
    if (w.vecLen[v] < need) {
        o.memory.put(w.vec[v]);
        w.vec[v] = static_cast<double *>(o.memory.get(need * sizeof(double)));
        if (!w.vec[v]) {
            // The pointer is null by now, so the length must say so too, or the next request would
            // hand out null as a usable buffer.
            w.vecLen[v] = 0;
            throw OutOfMemory{int64_t(need * sizeof(double))};
        }
        w.vecLen[v] = need;
    }
    return w.vec[v];
}

double *Run::mat(Work::Mat m) {
    size_t need = size_t(n) * size_t(n) + 1;
    Work &w = o.work;
    if (w.matLen[m] < need) {
        // Growing slot B throws away the stored quasi-Newton approximation, so its flag has to
        // fall with it.
        if (m == Work::B) o.haveQuasiNewton = false;
        o.memory.put(w.mat[m]);
        w.mat[m] = static_cast<double *>(o.memory.get(need * sizeof(double)));
        if (!w.mat[m]) {
            w.matLen[m] = 0;
            throw OutOfMemory{int64_t(need * sizeof(double))};
        }
        w.matLen[m] = need;
    }
    return w.mat[m];
}

// A block of caller-chosen size, shared by whoever asks; a larger request frees the old one, so
// earlier pointers from here become invalid. A count of 0 before any allocation returns null.
double *Run::extra(size_t count) {
    Work &w = o.work;
    if (w.extraLen < count) {
        o.memory.put(w.extra);
        w.extra = static_cast<double *>(o.memory.get(count * sizeof(double)));
        if (!w.extra) {
            w.extraLen = 0;
            throw OutOfMemory{int64_t(count * sizeof(double))};
        }
        w.extraLen = count;
    }
    return w.extra;
}

int *Run::indices() {
    Work &w = o.work;
    size_t need = size_t(n) + 1;
    if (w.indexLen < need) {
        o.memory.put(w.index);
        w.index = static_cast<int *>(o.memory.get(need * sizeof(int)));
        if (!w.index) {
            w.indexLen = 0;
            throw OutOfMemory{int64_t(need * sizeof(int))};
        }
        w.indexLen = need;
    }
    return w.index;
}

// Callbacks take their point from options->x, so xt is copied there first. The limit is tested
// before anything is touched, and a call that then fails still counts.
Eval Run::call(QVOptimizerFunction fn, const double *xt) {
    if (limitReached()) return Eval::Limit;
    double *xe = o.pub.options->x;
    if (xe != xt)
        for (int i = 0; i < n; ++i) xe[i] = xt[i];
    ++calls;
    int32_t rc = fn(&o.pub);
    return rc == 0 ? Eval::Ok : Eval::Fail;
}

// Tells whether the caller's records still describe xt at the given level: 1 objective, 2
// gradient, 3 Hessian. The comparison is by bits, so 0.0 and -0.0 differ, which costs at most a
// repeated evaluation.
bool Run::lastAt(const double *xt, int level) const {
    if (lastLevel < level) return false;
    for (int i = 0; i < n; ++i)
        if (std::memcmp(&lastX[i], &xt[i], sizeof(double)) != 0) return false;
    return true;
}

// The level is replaced, not raised: an objective call after a gradient at the same point brings
// it from 2 down to 1. A failure sets 0, which matches no request.
void Run::noteEval(const double *xt, int level, bool ok) {
    if (!ok) {
        lastLevel = 0;
        return;
    }
    if (xt != lastX)
        for (int i = 0; i < n; ++i) lastX[i] = xt[i];
    lastLevel = level;
}

Eval Run::objective(const double *xt, double &ft) {
    Eval e = call(o.fnObjective, xt);
    if (e != Eval::Ok) {
        noteEval(xt, 0, false);
        return e;
    }
    double v = o.point.objective;
    // A callback that reports success but delivers NaN or infinity is treated as a failed
    // evaluation. ft is written only on success.
    if (!finite(v)) {
        noteEval(xt, 0, false);
        return Eval::Fail;
    }
    ft = s.sign * v;
    noteEval(xt, 1, true);
    return Eval::Ok;
}

// Fills gt in the minimization sense, from the callback or by differencing the objective. gt may
// be partly overwritten when it fails, so pass a trial vector where the accepted gradient must
// survive. Without a callback, ft is set whatever needF says.
Eval Run::gradient(const double *xt, double *gt, double &ft, bool needF) {
    if (!o.fnGradient) {
        // Central differences of the objective.
        double *xs = vec(Work::T4);
        for (int i = 0; i < n; ++i) xs[i] = xt[i];
        double f0 = 0;
        for (int i = 0; i < n; ++i) {
            // The step grows with the parameter: about 6.06e-6 for |x| up to 1 and about 1.21e-3
            // for x = 200.
            double h = 6.0554544523933395e-06 * std::fmax(std::fabs(xt[i]), 1.0);
            double xp = xt[i] + h, xm = xt[i] - h;
            // A side that would leave the box falls back to the point itself, which makes the
            // difference one-sided. At x = up = 1 the points are 1 and 1 - h, and the divisor is
            // the real distance, about h instead of 2h.
            if (xp > up[i]) xp = xt[i];
            if (xm < lo[i]) xm = xt[i];
            // No room on either side, as for a parameter fixed by equal bounds: no difference can
            // be formed, so the slope is set to 0.
            if (xp == xm) {
                gt[i] = 0;
                continue;
            }
            double fp = 0, fm = 0;
            if (xp == xt[i] || xm == xt[i]) {
                Eval e0 = objective(xt, f0);
                if (e0 != Eval::Ok) return e0;
                if (xp == xt[i]) fp = f0;
                if (xm == xt[i]) fm = f0;
            }
            if (xp != xt[i]) {
                xs[i] = xp;
                Eval e = objective(xs, fp);
                if (e != Eval::Ok) return e;
            }
            if (xm != xt[i]) {
                xs[i] = xm;
                Eval e = objective(xs, fm);
                if (e != Eval::Ok) return e;
            }
            xs[i] = xt[i];
            gt[i] = (fp - fm) / (xp - xm);
        }
        // The last difference left the caller's records at a shifted point, so xt is evaluated
        // again. With three unfixed parameters the gradient costs 2 * 3 + 1 = 7 objective calls.
        Eval e = objective(xt, f0);
        if (e != Eval::Ok) return e;
        ft = f0;
        noteEval(xt, 2, true);
        return Eval::Ok;
    }
    if (needF && !s.gradWithObjective) {
        // The objective goes first so that the gradient callback is the last call, and both are
        // made at the same xt.
        Eval e = objective(xt, ft);
        if (e != Eval::Ok) return e;
    }
    Eval e = call(o.fnGradient, xt);
    if (e != Eval::Ok) {
        noteEval(xt, 0, false);
        return e;
    }
    const double *ge = o.point.gradient;
    for (int i = 0; i < n; ++i) {
        double v = ge[i];
        if (!finite(v)) {
            noteEval(xt, 0, false);
            return Eval::Fail;
        }
        gt[i] = s.sign * v;
    }
    if (needF && s.gradWithObjective) {
        double v = o.point.objective;
        if (!finite(v)) {
            noteEval(xt, 0, false);
            return Eval::Fail;
        }
        ft = s.sign * v;
    }
    noteEval(xt, 2, true);
    return Eval::Ok;
}

// Fills the full symmetric n x n matrix ht. gAtX must be the gradient at xt, because the
// difference branch uses it wherever one side of a difference is xt. gOut is written only when the
// callback delivers the gradient as well.
Eval Run::hessian(const double *xt, const double *gAtX, double *ht, double *gOut) {
    if (hessianCallback) {
        Eval e = call(o.fnHessian, xt);
        if (e != Eval::Ok) {
            noteEval(xt, 0, false);
            return e;
        }
        const double *pk = o.hessian.packed;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) {
                double v = pk[size_t(i) * (i + 1) / 2 + j];
                if (!finite(v)) {
                    noteEval(xt, 0, false);
                    return Eval::Fail;
                }
                ht[i * n + j] = ht[j * n + i] = s.sign * v;
            }
        if (s.hessWithGradient && gOut) {
            const double *ge = o.point.gradient;
            for (int i = 0; i < n; ++i) {
                if (!finite(ge[i])) {
                    noteEval(xt, 0, false);
                    return Eval::Fail;
                }
                gOut[i] = s.sign * ge[i];
            }
        }
        // With the objective and gradient delivered too (or just before at xt), this call
        // covers every level.
        noteEval(xt, (s.hessWithGradient || lastAt(xt, 2)) ? 3 : 0, true);
        return Eval::Ok;
    }
    // Differences of the gradient: central (form 2 or 0) or forward (form 1).
    double step = o.hessianSettings.step;
    if (missing(step) || !finite(step) || !(step > 0)) step = 6.0554544523933395e-06;
    bool central = o.hessianSettings.form != 1;
    // These three slots leave T4 free, as the gradient calls below use it when there is no
    // gradient callback.
    double *xs = vec(Work::T3);
    double *gp = vec(Work::T1);
    double *gm = vec(Work::T2);
    for (int i = 0; i < n; ++i) xs[i] = xt[i];
    double fdummy = 0;
    for (int j = 0; j < n; ++j) {
        double h = step * std::fmax(std::fabs(xt[j]), 1.0);
        double xp = xt[j] + h, xm = central ? xt[j] - h : xt[j];
        // Over the upper bound the step turns backward, in the forward form too. At xt = up the
        // pair becomes xt and xt - h, and gAtX serves for the upper side.
        if (xp > up[j]) {
            xp = xt[j];
            xm = xt[j] - h;
        }
        if (xm < lo[j]) xm = xt[j];
        if (xp == xm) {
            for (int i = 0; i < n; ++i) ht[i * n + j] = 0;
            continue;
        }
        if (xp != xt[j]) {
            xs[j] = xp;
            Eval e = gradient(xs, gp, fdummy, false);
            if (e != Eval::Ok) return e;
        } else {
            for (int i = 0; i < n; ++i) gp[i] = gAtX[i];
        }
        if (xm != xt[j]) {
            xs[j] = xm;
            Eval e = gradient(xs, gm, fdummy, false);
            if (e != Eval::Ok) return e;
        } else {
            for (int i = 0; i < n; ++i) gm[i] = gAtX[i];
        }
        xs[j] = xt[j];
        double dx = xp - xm;
        for (int i = 0; i < n; ++i) ht[i * n + j] = (gp[i] - gm[i]) / dx;
    }
    // Each column came from its own differences, so mirrored elements disagree slightly. Their
    // mean restores symmetry: 2.0 and 2.2 both become 2.1.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < i; ++j) {
            double v = 0.5 * (ht[i * n + j] + ht[j * n + i]);
            ht[i * n + j] = ht[j * n + i] = v;
        }
    return Eval::Ok;
}

void Run::project(double *xt) const {
    // Values within a few units of rounding of a bound land on it, so that a step that was
    // cut at a bound leaves the parameter exactly there (and held by the active set).
    for (int i = 0; i < n; ++i) {
        // A value already below the bound gives a negative difference and passes the same test, so
        // this one comparison handles both clipping and snapping. The tolerance scales with the
        // bound, and an absent bound is skipped.
        if (lo[i] > -kNoBound && xt[i] - lo[i] <= 4.0 * kEpsilon * std::fmax(1.0, std::fabs(lo[i])))
            xt[i] = lo[i];
        if (up[i] < kNoBound && up[i] - xt[i] <= 4.0 * kEpsilon * std::fmax(1.0, std::fabs(up[i])))
            xt[i] = up[i];
    }
}

// A parameter is held when it is fixed, or sits on a bound while descent, which goes against the
// gradient, would push it out. At a lower bound a gradient of 3 holds it and -3 frees it; 0 holds
// it. idx lists the free ones in ascending order, and their number is returned.
int Run::freeSet(const double *xt, const double *gt, double *freeFlag, int *idx) const {
    int nf = 0;
    for (int i = 0; i < n; ++i) {
        bool held = isFixed(i) || (xt[i] <= lo[i] && gt[i] >= 0) || (xt[i] >= up[i] && gt[i] <= 0);
        freeFlag[i] = held ? 0.0 : 1.0;
        if (!held) idx[nf++] = i;
    }
    return nf;
}

// Gives the largest t for which xt + t * d stays in the box, or kNoBound when no bound lies ahead.
// With xt = 1, up = 3 and d = 4 the room is 2 and t becomes 0.5. A direction leading out of a
// bound already reached gives 0.
double Run::maxFeasibleStep(const double *xt, const double *d) const {
    // Written so that no product or quotient can overflow: room / t is compared with d.
    double t = kNoBound;
    for (int i = 0; i < n; ++i) {
        if (d[i] > 0 && up[i] < kNoBound) {
            double room = up[i] - xt[i];
            if (room <= 0) return 0;
            if (room / t < d[i]) t = room / d[i];
        } else if (d[i] < 0 && lo[i] > -kNoBound) {
            double room = lo[i] - xt[i]; // <= 0
            if (room >= 0) return 0;
            if (room / t > d[i]) t = room / d[i];
        }
    }
    return t;
}

double Run::largestProjected(const double *gproj) const {
    double m = 0;
    for (int i = 0; i < n; ++i) m = std::fmax(m, std::fabs(gproj[i]));
    return m;
}

// Publishes the accepted point's value and gradient in the caller's sign even when no callback is
// bound. A nonzero answer from the callback is kept in details[0] and becomes
// QV_OPT_STOP_CALLBACK.
int32_t Run::iterationCallback(double largestGrad) {
    // A poll point of the host: an interrupt pending for this thread is delivered here.
    QVHost *host = o.extension ? o.extension->host : nullptr;
    if (host && host->qvThreadPoll) host->qvThreadPoll(host);
    o.iteration.iterations = double(iter);
    o.iteration.largestGradient = largestGrad;
    o.point.objective = s.sign * f;
    o.iteration.currentObjective = s.sign * f;
    if (o.point.gradient)
        for (int i = 0; i < n; ++i) o.point.gradient[i] = s.sign * g[i];
    if (!o.fnIteration) return 0;
    int32_t rc = o.fnIteration(&o.pub);
    if (rc != 0) {
        o.details[0] = rc;
        return QV_OPT_STOP_CALLBACK;
    }
    return 0;
}

// Records the criteria values and returns the first one met, or 0 to go on. Callers without some
// quantity pass a null pointer or a missing value, and its tests are skipped. Call it once per
// iteration, since the run counters advance with each call.
int32_t Run::criteria(const double *gproj, double gHg, double pred, const double *hdiag) {
    QVOptimizerResults &res = o.results;
    double m = missingValue();
    double ftil = std::fmax(std::fabs(f), s.fsize);
    bool moved = iter > 0;
    // ABSCONV
    res.absconv = f;
    // f is in the minimization sense, so the caller's limit is turned too: maximizing with a limit
    // of 10, a value of 12 is held as -12, and -12 <= -10 stops.
    bool absconv = s.absconvOn && f <= s.sign * s.absconv;
    // ABSFCONV, FCONV
    double df = moved ? std::fabs(f - fPrev) : m;
    res.absfconv = df;
    // Relative to the previous value, with fsize as floor: going from 100 to 99.999999 gives 1e-8,
    // which meets the default fconv of about 2.1e-8.
    double fc = moved ? std::fabs(f - fPrev) / std::fmax(std::fabs(fPrev), s.fsize) : m;
    res.fconv = fc;
    // ABSXCONV, XCONV
    double dx = 0, xr = 0;
    if (moved) {
        for (int i = 0; i < n; ++i) {
            double d = std::fabs(x[i] - xPrev[i]);
            dx = std::fmax(dx, d);
            double den = std::fmax(std::fmax(std::fabs(x[i]), std::fabs(xPrev[i])), s.xsize);
            xr = std::fmax(xr, d / den);
        }
    }
    res.absxconv = moved ? dx : m;
    res.xconv = moved ? xr : m;
    // ABSGCONV, GCONV, GCONV2, FCONV2
    double ag = gproj ? largestProjected(gproj) : m;
    res.absgconv = ag;
    bool gk = !missing(gHg) && finite(gHg);
    res.gconv = gk ? std::fabs(gHg) / ftil : m;
    bool pk = !missing(pred) && finite(pred);
    res.fconv2 = pk ? std::fabs(pred) / ftil : m;
    double g2 = m;
    if (hdiag && gproj) {
        g2 = 0;
        for (int i = 0; i < n; ++i) {
            if (gproj[i] == 0) continue;
            // The square root needs positive curvature, so one diagonal element that is not
            // positive, at a nonzero gradient component, makes the whole criterion missing. Zero
            // components, such as held parameters, are passed over.
            if (!(hdiag[i] > 0)) {
                g2 = m;
                break;
            }
            g2 = std::fmax(g2, std::fabs(gproj[i]) / std::sqrt(ftil * hdiag[i]));
        }
    }
    res.gconv2 = g2;

    // Counts consecutive successes, and a miss starts over. With need = 2, the sequence met,
    // missed, met, met counts 1, 0, 1, 2 and stops at the fourth.
    auto runOf = [&](int k, bool met, uint32_t need) {
        runs_[k] = met ? runs_[k] + 1 : 0;
        return met && runs_[k] >= need;
    };
    // All four counters are advanced before the first return, so that none falls behind when
    // another criterion is met. The order of the returns below decides which reason is reported
    // when several hold.
    bool absf = runOf(0, moved && s.absfconv > 0 && df <= s.absfconv, s.absfconvRuns);
    bool fcv = runOf(1, moved && s.fconv > 0 && fc <= s.fconv, s.fconvRuns);
    bool absx = runOf(2, moved && s.absxconv > 0 && dx <= s.absxconv, s.absxconvRuns);
    bool xcv = runOf(3, moved && s.xconv > 0 && xr <= s.xconv, s.xconvRuns);
    if (absconv) return QV_OPT_ABSCONV;
    if (absf) return QV_OPT_ABSFCONV;
    if (gproj && s.absgconv >= 0 && ag <= s.absgconv) return QV_OPT_ABSGCONV;
    if (absx) return QV_OPT_ABSXCONV;
    if (fcv) return QV_OPT_FCONV;
    if (gk && s.gconv >= 0 && std::fabs(gHg) / ftil <= s.gconv) return QV_OPT_GCONV;
    if (xcv) return QV_OPT_XCONV;
    if (pk && s.fconv2 > 0 && std::fabs(pred) / ftil <= s.fconv2) return QV_OPT_FCONV2;
    if (!missing(g2) && s.gconv2 > 0 && g2 <= s.gconv2) return QV_OPT_GCONV2;
    return 0;
}

// Applies the same rule for held parameters as freeSet but needs no scratch arrays; a change to
// one rule has to be made in both.
double Run::projectedMax(const double *xt, const double *gt) const {
    double m = 0;
    for (int i = 0; i < n; ++i) {
        bool held = isFixed(i) || (xt[i] <= lo[i] && gt[i] >= 0) || (xt[i] >= up[i] && gt[i] <= 0);
        if (!held) m = std::fmax(m, std::fabs(gt[i]));
    }
    return m;
}

// Returns 0 while the region is still usable. Once delta is negligible next to x, a small gradient
// counts as convergence at the limit of precision: for f = 500 the threshold is 5e-4. Otherwise
// the status says whether the last evaluation worked (ok) or not.
int32_t Run::collapsedRegion(double delta, bool ok) {
    if (delta > 1e-15 * std::fmax(1.0, norm2(x, n))) return 0;
    if (ok && projectedMax(x, g) <= 1e-6 * std::fmax(1.0, std::fabs(f))) {
        o.details[2] = 2;
        return QV_OPT_STOP_PRECISION;
    }
    return ok ? QV_OPT_FAIL_RADIUS : QV_OPT_FAIL_EVAL;
}

// Judges a trial by its gradient when f can no longer tell: f may rise only by rounding, and the
// largest free gradient component must strictly fall, which keeps steps from circling. It does not
// move x, and gt and ht may be overwritten even when it returns Fail.
Eval Run::precisionStep(const double *xt, double *gt, double *ht, double &ft) {
    if (precisionSteps_ >= 10) return Eval::Fail;
    Eval e = objective(xt, ft);
    if (e != Eval::Ok) return e;
    if (!(ft <= f + 10.0 * kEpsilon * std::fabs(f))) return Eval::Fail;
    double fd = 0;
    // The separate gradient call is skipped when the Hessian callback will deliver the gradient
    // into gt just below.
    if (!(ht && hessianCallback && s.hessWithGradient)) {
        e = gradient(xt, gt, fd, false);
        if (e != Eval::Ok) return e;
    }
    if (ht) {
        e = hessian(xt, gt, ht, gt);
        if (e != Eval::Ok) return e;
    }
    if (!(projectedMax(xt, gt) < projectedMax(x, g))) return Eval::Fail;
    return takePrecisionStep() ? Eval::Ok : Eval::Fail;
}

// Makes a trial the current point and keeps the old one for the change tests in criteria. A null
// gt leaves g untouched, for callers that have no gradient.
void Run::accept(const double *xt, double ft, const double *gt) {
    for (int i = 0; i < n; ++i) {
        xPrev[i] = x[i];
        x[i] = xt[i];
    }
    fPrev = f;
    f = ft;
    if (gt && gt != g)
        for (int i = 0; i < n; ++i) g[i] = gt[i];
    ++iter;
    o.haveAccepted = true;
    o.acceptedF = f;
}

// Leaves the caller's records describing the accepted point up to the given level. It evaluates
// again only when the last evaluation was elsewhere or covered less.
void Run::finish(int level) {
    double *xe = o.pub.options->x;
    if (!lastAt(x, level)) {
        // This evaluation only restores the caller's copies: the call limit does not apply.
        unlimited_ = true;
        double ft = 0;
        if (level >= 3 && hessianCallback && hdense) {
            // The gradient goes into scratch so that the accepted g is not disturbed. The results
            // of these calls are not checked, because x, f and g are written out from the stored
            // values afterwards.
            if (!s.hessWithGradient) gradient(x, vec(Work::T5), ft, true);
            hessian(x, g, hdense, nullptr);
        } else if (level >= 2 && o.fnGradient) {
            gradient(x, vec(Work::T5), ft, true);
        } else {
            objective(x, ft);
        }
        unlimited_ = false;
    }
    for (int i = 0; i < n; ++i) xe[i] = x[i];
    o.point.objective = s.sign * f;
    o.iteration.currentObjective = s.sign * f;
    if (o.point.gradient && o.fnGradient)
        for (int i = 0; i < n; ++i) o.point.gradient[i] = s.sign * g[i];
    o.acceptedF = f;
    o.haveAccepted = true;
}

// ---- shared by the trust-region techniques ----

double stepCap(Run &r) {
    return r.s.maxStep > 0 ? r.s.maxStep : 1e10 * std::fmax(1.0, norm2(r.x, r.n));
}

// Starts from the radius an earlier run kept, if there is one, and otherwise scales instep by the
// size of x: instep 1 and a norm of 5 give 5. The cap limits both.
double startRadius(Run &r, double cap) {
    const double delta = r.o.radius > 0 ? r.o.radius : r.s.instep * std::fmax(1.0, norm2(r.x, r.n));
    return std::fmin(delta, cap);
}

// True when the predicted gain drowns in the rounding of f, and also for a negative prediction.
// The tiny constant keeps a threshold above zero when f is 0.
bool belowPrecision(const Run &r, double pred) {
    return pred <= 10.0 * kEpsilon * std::fabs(r.f) + 1e-300;
}

// With delta = 2, ddn = 1.9, shrink = 0.25 and a large cap: rho = 0.9 doubles the radius to 4, rho
// = 0.5 keeps 2, and rho = 0.1 gives 0.475. Growth also needs ddn near the edge, since otherwise
// the radius did not limit the step.
double radiusAfterAcceptance(double delta, double rho, double ddn, double shrink, double cap) {
    if (rho < 0.25) return shrink * ddn;
    if (rho > 0.75 && ddn >= 0.8 * delta) return std::fmin(2.0 * delta, cap);
    return delta;
}

// Shrinks from ddn rather than from delta, so that the new region is measured against the step
// just refused. Only failed evaluations count in failures, and the 41st gives up; 0 means try
// again in the smaller region.
int32_t rejectTrial(Run &r, double &delta, double shrink, double ddn, bool ok, int &failures) {
    delta = shrink * ddn;
    if (!ok && ++failures > 40) return QV_OPT_FAIL_EVAL;
    return r.collapsedRegion(delta, ok);
}

} // namespace qvhost::optim

namespace qvhost {

// Each failure undoes the steps before it in reverse order, so a null return leaves no pool and no
// counted resource behind. A null host is allowed: nothing is counted then, and the memory comes
// from the heap.
QVExtension *optimizerLoad(QVHost *host, QVJournal *target) {
    using namespace optim;
    Memory mem;
    if (host) {
        if (!takeResource(host, Resource::Extension)) return nullptr;
        QVPoolDesc desc{};
        mem.pool = host->qvPoolCreate(host, &desc, target, "qvoptimizer extension pool");
        if (!mem.pool) {
            releaseResource(host, Resource::Extension);
            return nullptr;
        }
    }
    void *block = mem.get(sizeof(Extension));
    if (!block) {
        if (mem.pool) mem.pool->qvPoolDestroy(mem.pool);
        if (host) releaseResource(host, Resource::Extension);
        return nullptr;
    }
    Extension *ext = new (block) Extension();
    ext->host = host;
    ext->journal = target;
    ext->memory = mem;
    ext->pub.base.qvExtensionUnload = extUnload;
    ext->pub.qvOptimizerCreate = opCreate;
    return &ext->pub.base;
}

} // namespace qvhost

namespace {
// Makes "qvoptimizer" known to every reference host.
struct OptimizerRegistration {
    // Runs while globals are being initialized, so the name is registered without an explicit
    // call, provided this object is linked into the program.
    OptimizerRegistration() { qvHostRegisterExtension("qvoptimizer", qvhost::optimizerLoad); }
} g_optimizerRegistration;
} // namespace
