#include "csv_io.h"

#include <csv.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <malloc.h>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <thread>

#include "qvmissing.h"

namespace qvdrive {

int64_t gStreamLimitBytes = 0;

namespace {

constexpr int64_t kAll = std::numeric_limits<int64_t>::max();
constexpr size_t kReadBytes = size_t(1) << 18; // one read of a chunk
constexpr int64_t kMinChunk = int64_t(1) << 20;

// Runs body(i) for i in [0, n) on up to `threads` threads (the caller's among them), each
// taking the next index when done with one.
template <class Body> void parallelFor(int threads, size_t n, Body body) {
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < n;) body(i);
    };
    const size_t extra = std::min<size_t>(n, static_cast<size_t>(std::max(threads, 1))) - 1;
    std::vector<std::thread> pool;
    pool.reserve(extra);
    for (size_t t = 0; t < extra; ++t) pool.emplace_back(work);
    work();
    for (std::thread &t : pool) t.join();
}

// Doubles in blocks that grow from a few values to 1 MiB, so that the column they end in can be
// made while they are handed back block by block: reading needs little more than the columns'
// own size, and a part of a column that holds a few values takes a few hundred bytes (a wide
// file has a part of every column in every chunk). Small blocks come from the allocator, the
// large ones are mapped.
class DoubleBlocks {
public:
    static constexpr size_t kFirst = 16;                // doubles of the first block
    static constexpr size_t kBlock = size_t(1) << 17;   // doubles of the largest (1 MiB)
    static constexpr size_t kMapFrom = size_t(1) << 13; // blocks from 64 KiB on are mapped
    DoubleBlocks() = default;
    DoubleBlocks(const DoubleBlocks &) = delete;
    DoubleBlocks &operator=(const DoubleBlocks &) = delete;
    DoubleBlocks(DoubleBlocks &&o) noexcept
        : blocks_(std::move(o.blocks_)), cur_(o.cur_), room_(o.room_), n_(o.n_) {
        o.blocks_.clear();
        o.cur_ = nullptr;
        o.room_ = o.n_ = 0;
    }
    DoubleBlocks &operator=(DoubleBlocks &&o) noexcept {
        if (this != &o) {
            release();
            std::swap(blocks_, o.blocks_);
            std::swap(cur_, o.cur_);
            std::swap(room_, o.room_);
            std::swap(n_, o.n_);
        }
        return *this;
    }
    ~DoubleBlocks() { release(); }
    void push(double v) {
        if (room_ == 0) grow();
        *cur_++ = v;
        --room_;
        ++n_;
    }
    size_t size() const { return n_; }
    // Appends the values to *out, each block handed back once copied.
    void moveTo(std::vector<double> *out) {
        size_t left = n_;
        for (Block &b : blocks_) {
            const size_t m = std::min(left, b.size);
            out->insert(out->end(), b.values, b.values + m);
            left -= m;
            free(&b);
        }
        release();
    }
    void release() {
        for (Block &b : blocks_) free(&b);
        blocks_.clear();
        cur_ = nullptr;
        room_ = n_ = 0;
    }

private:
    struct Block {
        double *values;
        size_t size;
    };
    static void free(Block *b) {
        if (!b->values) return;
        if (b->size >= kMapFrom)
            munmap(b->values, b->size * sizeof(double));
        else
            std::free(b->values);
        b->values = nullptr;
    }
    void grow() {
        const size_t size = blocks_.empty() ? kFirst : std::min(kBlock, 2 * blocks_.back().size);
        void *p = nullptr;
        if (size >= kMapFrom) {
            p = mmap(nullptr, size * sizeof(double), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) p = nullptr;
        } else {
            p = std::malloc(size * sizeof(double));
        }
        if (!p) throw std::bad_alloc();
        blocks_.push_back({static_cast<double *>(p), size});
        cur_ = blocks_.back().values;
        room_ = size;
    }
    std::vector<Block> blocks_;
    double *cur_ = nullptr;
    size_t room_ = 0, n_ = 0;
};

enum class Kind { Missing, Finite, NonFinite, Other };

// A field as the reader sees it: blanks around it ignored; empty, NA and '.' missing; a
// number is the whole field (a leading '+' allowed). Inf, nan and numbers beyond the double
// range read as numbers that are not finite.
inline Kind classify(const char *b, size_t len, double *v) {
    const char *e = b + len;
    while (b < e && (*b == ' ' || *b == '\t')) ++b;
    while (e > b && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r')) --e;
    const size_t n = static_cast<size_t>(e - b);
    if (n == 0 || (n == 2 && b[0] == 'N' && b[1] == 'A') || (n == 1 && b[0] == '.'))
        return Kind::Missing;
    if (*b == '+') ++b;
    const auto r = std::from_chars(b, e, *v);
    if (r.ptr != e) return Kind::Other;
    if (r.ec == std::errc()) return std::isfinite(*v) ? Kind::Finite : Kind::NonFinite;
    if (r.ec != std::errc::result_out_of_range) return Kind::Other;
    // Out of range: a number too small for a double reads as 0 (with its sign), as R's
    // read.csv reads it; one too large is not finite.
    const std::string text(b, e);
    const double u = std::strtod(text.c_str(), nullptr);
    if (std::fabs(u) < 1.0) {
        *v = u;
        return Kind::Finite;
    }
    return Kind::NonFinite;
}

// One column's part of one chunk: numbers until a field that is not one (or until another
// chunk found one in this column), then the texts of the rest.
struct ColumnPart {
    bool text = false;
    int64_t textFrom = kAll; // chunk row from which texts are kept
    DoubleBlocks numbers;    // window rows before textFrom
    std::vector<std::string> texts;
    int64_t numberFields = 0, otherFields = 0;
    int64_t badRow = -1; // chunk row of the first field neither missing nor finite
    std::string bad;
};

// The parse of one chunk. Rows are counted from the chunk's first record; only the window
// [lo, hi) is kept. In text-only mode, column j keeps the texts of rows [lo, textUntil[j]).
struct ChunkParse {
    size_t ncol = 0;               // fields of a record
    const int32_t *slot = nullptr; // per field, its kept column, or -1 when it is not kept
    int64_t lo = 0, hi = kAll;
    int64_t stopAt = kAll; // rows after which the parse may stop
    int64_t row = 0;
    size_t col = 0;
    bool wrongCount = false; // row `row` has `col` fields
    bool textOnly = false;
    // Records of one line each: a line with an odd number of quotes (a quoted field holding a
    // line break, or an unbalanced quote) stops the parse, `spansLines` set, `row` its rows
    // before it.
    bool oneLine = false;
    bool spansLines = false;
    std::vector<int64_t> textUntil;           // per kept column
    std::vector<ColumnPart> cols;             // per kept column
    std::atomic<uint8_t> *textSeen = nullptr; // per kept column, shared by the chunks
    // The outcome.
    bool malformed = false;
    std::string failure; // malformed: libcsv's reason; otherwise a read or memory failure
};

void onField(void *s, size_t len, void *data) {
    auto *p = static_cast<ChunkParse *>(data);
    if (p->wrongCount) return;
    const size_t field = p->col++;
    if (field >= p->ncol || p->row < p->lo || p->row >= p->hi || p->slot[field] < 0) return;
    const size_t j = static_cast<size_t>(p->slot[field]);
    const char *b = s ? static_cast<const char *>(s) : "";
    if (!s) len = 0;
    ColumnPart &c = p->cols[j];
    double v;
    if (p->textOnly) {
        if (p->row < p->textUntil[j]) {
            if (classify(b, len, &v) == Kind::Missing)
                c.texts.emplace_back();
            else
                c.texts.emplace_back(b, len);
        }
        return;
    }
    const Kind k = classify(b, len, &v);
    if (!c.text) {
        if (k == Kind::Finite ||
            (k == Kind::Missing && !p->textSeen[j].load(std::memory_order_relaxed))) {
            c.numbers.push(k == Kind::Finite ? v : qvMissing());
            c.numberFields += k == Kind::Finite;
            return;
        }
        c.text = true;
        c.textFrom = p->row;
        p->textSeen[j].store(1, std::memory_order_relaxed);
    }
    if (k == Kind::Missing) {
        c.texts.emplace_back();
        return;
    }
    c.texts.emplace_back(b, len);
    if (k == Kind::Finite || k == Kind::NonFinite)
        ++c.numberFields;
    else
        ++c.otherFields;
    if (k != Kind::Finite && c.badRow < 0) {
        c.badRow = p->row;
        c.bad.assign(b, len);
    }
}

void onRow(int, void *data) {
    auto *p = static_cast<ChunkParse *>(data);
    if (p->wrongCount) return;
    if (p->col != p->ncol) {
        p->wrongCount = true;
        return;
    }
    p->col = 0;
    ++p->row;
}

// Reads n bytes at off; false with errno set on a read failure or an early end.
bool readAt(int fd, char *buf, size_t n, int64_t off) {
    while (n > 0) {
        const ssize_t r = pread(fd, buf, n, off);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r == 0) errno = EIO;
            return false;
        }
        buf += r;
        n -= static_cast<size_t>(r);
        off += r;
    }
    return true;
}

// Parses the records of bytes [begin, end), which start at a record boundary; stops once the
// window is complete.
void parseChunk(int fd, int64_t begin, int64_t end, ChunkParse *p) {
    csv_parser parser;
    if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI | CSV_EMPTY_IS_NULL) != 0) {
        p->failure = "cannot start the CSV reader";
        return;
    }
    // A long field grows the parser's buffer by this much at a time (libcsv's default of 128
    // bytes copies a megabyte field thousands of times over).
    csv_set_blk_size(&parser, 1 << 16);
    try {
        std::unique_ptr<char[]> buf(new char[kReadBytes]);
        bool stopped = false;
        bool inQuote = false; // one-line records: an odd number of quotes so far in the line
        for (int64_t off = begin; off < end && !stopped;) {
            size_t n = static_cast<size_t>(std::min<int64_t>(end - off, kReadBytes));
            if (!readAt(fd, buf.get(), n, off)) {
                p->failure = std::string("read failed: ") + std::strerror(errno);
                break;
            }
            off += static_cast<int64_t>(n);
            if (p->oneLine)
                for (size_t i = 0; i < n; ++i) {
                    const char c = buf[i];
                    if (c == '"') {
                        inQuote = !inQuote;
                    } else if (inQuote && (c == '\n' || c == '\r')) {
                        // The records before the line are parsed; the line's is not counted.
                        n = i;
                        p->spansLines = true;
                        break;
                    }
                }
            if (csv_parse(&parser, buf.get(), n, onField, onRow, p) != n) {
                p->malformed = true;
                p->failure = csv_strerror(csv_error(&parser));
                break;
            }
            stopped = p->wrongCount || p->row >= p->stopAt || p->spansLines;
        }
        if (!stopped && p->failure.empty() && csv_fini(&parser, onField, onRow, p) != 0) {
            p->malformed = true;
            p->failure = csv_strerror(csv_error(&parser));
        }
    } catch (const std::bad_alloc &) {
        p->failure = "out of memory";
    }
    csv_free(&parser);
}

// Quotes in [begin, end), counted on up to `threads` threads; false on a read failure.
bool countQuotes(int fd, int64_t begin, int64_t end, int threads, int64_t *count) {
    const int64_t span =
        std::max<int64_t>(kMinChunk, (end - begin) / (4 * std::max(threads, 1)) + 1);
    const size_t k = end > begin ? static_cast<size_t>((end - begin + span - 1) / span) : 0;
    std::vector<int64_t> counts(k, 0);
    std::atomic<bool> ok{true};
    parallelFor(threads, k, [&](size_t i) {
        std::unique_ptr<char[]> buf(new char[kReadBytes]);
        const int64_t a = begin + static_cast<int64_t>(i) * span, b = std::min(end, a + span);
        for (int64_t off = a; off < b;) {
            const size_t n = static_cast<size_t>(std::min<int64_t>(b - off, kReadBytes));
            if (!readAt(fd, buf.get(), n, off)) {
                ok = false;
                return;
            }
            counts[i] += std::count(buf.get(), buf.get() + n, '"');
            off += static_cast<int64_t>(n);
        }
    });
    *count = 0;
    for (int64_t c : counts) *count += c;
    return ok;
}

// The first record boundary at or after `at` (the byte after a CR or LF outside quotes),
// scanning from `at` inside quotes or not; `limit` when there is none before it.
bool nextBoundary(int fd, int64_t at, bool inQuote, int64_t limit, int64_t *boundary) {
    char buf[1 << 14];
    for (int64_t off = at; off < limit;) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(limit - off, sizeof buf));
        if (!readAt(fd, buf, n, off)) return false;
        for (size_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (c == '"') {
                inQuote = !inQuote;
            } else if (!inQuote && (c == '\n' || c == '\r')) {
                *boundary = off + static_cast<int64_t>(i) + 1;
                return true;
            }
        }
        off += static_cast<int64_t>(n);
    }
    *boundary = limit;
    return true;
}

// Splits [begin, end), which starts at a record boundary, into chunks of about `span` bytes at
// record boundaries: a CR or LF ends a record where the quotes before it in the span are even
// (a doubled quote inside a quoted field counts twice); with `oneLine`, every CR or LF (the
// quotes are not counted, so that only the bytes at the cuts are read twice). Boundaries,
// chunk i = [b[i], b[i+1]).
bool splitRecords(int fd, int64_t begin, int64_t end, int threads, bool oneLine,
                  std::vector<int64_t> *b) {
    const int64_t span =
        std::max<int64_t>(kMinChunk, (end - begin) / (4 * std::max(threads, 1)) + 1);
    const size_t k = end > begin ? static_cast<size_t>((end - begin + span - 1) / span) : 1;
    std::vector<int64_t> quotes(k, 0);
    std::atomic<bool> ok{true};
    if (k > 1 && !oneLine)
        parallelFor(threads, k - 1, [&](size_t i) {
            const int64_t a = begin + static_cast<int64_t>(i) * span;
            if (!countQuotes(fd, a, std::min(end, a + span), 1, &quotes[i])) ok = false;
        });
    if (!ok) return false;
    b->assign(1, begin);
    int64_t before = 0;
    for (size_t i = 1; i < k; ++i) {
        before += quotes[i - 1];
        int64_t at;
        if (!nextBoundary(fd, begin + static_cast<int64_t>(i) * span, before % 2 != 0, end, &at))
            return false;
        b->push_back(std::max(at, b->back()));
    }
    b->push_back(end);
    return true;
}

struct Header {
    std::vector<std::string> names;
    int64_t dataStart = 0; // the byte after the header record
    bool malformed = false, found = false;
    std::string failure;
};

void onHeaderField(void *s, size_t len, void *data) {
    auto *h = static_cast<Header *>(data);
    h->names.emplace_back(s ? static_cast<const char *>(s) : "", s ? len : 0);
}

void onHeaderRow(int, void *data) { static_cast<Header *>(data)->found = true; }

// The header: the first record, after a UTF-8 byte-order mark. Fed to the parser a byte at a
// time, so that the byte after it is known.
bool readHeader(int fd, int64_t size, Header *h) {
    csv_parser parser;
    if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI | CSV_EMPTY_IS_NULL) != 0) {
        h->failure = "cannot start the CSV reader";
        return false;
    }
    char buf[1 << 12];
    int64_t off = 0;
    bool first = true;
    while (off < size && !h->found && !h->malformed) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(size - off, sizeof buf));
        if (!readAt(fd, buf, n, off)) {
            h->failure = std::string("read failed: ") + std::strerror(errno);
            csv_free(&parser);
            return false;
        }
        size_t i = 0;
        if (first && n >= 3 && std::memcmp(buf, "\xEF\xBB\xBF", 3) == 0) i = 3;
        first = false;
        for (; i < n && !h->found; ++i)
            if (csv_parse(&parser, buf + i, 1, onHeaderField, onHeaderRow, h) != 1) {
                h->malformed = true;
                break;
            }
        off += static_cast<int64_t>(i);
    }
    if (!h->found && !h->malformed && csv_fini(&parser, onHeaderField, onHeaderRow, h) != 0)
        h->malformed = true;
    if (h->malformed) h->failure = csv_strerror(csv_error(&parser));
    csv_free(&parser);
    h->dataStart = off;
    return !h->malformed;
}

std::string trim(const std::string &s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
    return s.substr(a, b - a);
}

class Reader {
public:
    Reader(const std::string &path, int threads) : path_(path), where_(path) {
        threads_ = threads > 0 ? threads : static_cast<int>(std::thread::hardware_concurrency());
        threads_ = std::max(threads_, 1);
    }
    ~Reader() {
        if (fd_ >= 0) close(fd_);
    }
    bool read(const RowRange *rows, const ByteRange *bytes, CsvData *out, std::string *error);
    std::vector<std::string> asText;
    std::vector<std::string> only; // the columns to keep (empty: every column)

private:
    bool fail(std::string why) {
        error_ = where_ + ": " + why;
        return false;
    }
    bool open();
    enum class Pass { Count, Keep, Texts };
    bool parseAll(Pass pass, int64_t lo, int64_t hi);
    bool firstFailure();
    void assemble(CsvData *out);

    std::string path_, where_, error_;
    int threads_ = 1;
    int fd_ = -1;
    int64_t size_ = 0;
    Header header_;
    std::vector<int64_t> bounds_;    // chunk i is bytes [bounds_[i], bounds_[i + 1])
    std::vector<ChunkParse> chunks_; // the last pass over them
    std::vector<int64_t> rowStart_;  // the first row of each chunk, and the total
    std::unique_ptr<std::atomic<uint8_t>[]> textSeen_;
    std::vector<size_t> kept_;  // the header's columns that are kept, in order
    std::vector<int32_t> slot_; // per header column, its place among kept_, or -1
    bool oneLine_ = false;      // records of one line each (a share of the parts)
};

// Half the memory available now (MemAvailable, else the machine's memory): the most bytes a
// pipe or device is copied.
int64_t streamLimit() {
    int64_t kib = -1;
    if (std::FILE *f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "MemAvailable: %" SCNd64, &kib) == 1) break;
        std::fclose(f);
    }
    const int64_t bytes = kib > 0 ? kib * 1024
                                  : static_cast<int64_t>(sysconf(_SC_PHYS_PAGES)) *
                                        static_cast<int64_t>(sysconf(_SC_PAGESIZE));
    return std::max<int64_t>(bytes / 2, int64_t(1) << 20);
}

bool Reader::open() {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return fail(std::string("cannot open: ") + std::strerror(errno));
    struct stat st;
    if (fstat(fd_, &st) != 0) return fail(std::string("cannot open: ") + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return fail("is a directory, not a data file");
    size_ = static_cast<int64_t>(st.st_size);
    if (S_ISREG(st.st_mode)) return true;
    // A pipe or a device is read whole into an anonymous file once, so that the chunks can
    // be read at their offsets like those of a regular file; the copy, held in memory, stops
    // at a bound (one that never ends, such as /dev/zero, would fill the memory).
    const int64_t limit = gStreamLimitBytes > 0 ? gStreamLimitBytes : streamLimit();
    const int m = memfd_create("qvdrive-csv", MFD_CLOEXEC);
    if (m < 0) return fail(std::string("cannot buffer: ") + std::strerror(errno));
    std::vector<char> buf(1 << 16);
    size_ = 0;
    for (;;) {
        if (size_ > limit) {
            close(m);
            return fail("a pipe or device that holds more than " + std::to_string(limit) +
                        " bytes (" +
                        (gStreamLimitBytes > 0 ? std::string("the limit")
                                               : std::string("half the memory available")) +
                        "), which is read into memory: give the data as a regular file");
        }
        const ssize_t r = ::read(fd_, buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            close(m);
            return fail(std::string("cannot read: ") + std::strerror(errno));
        }
        if (r == 0) break;
        for (ssize_t at = 0; at < r;) {
            const ssize_t w = ::write(m, buf.data() + at, static_cast<size_t>(r - at));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                close(m);
                return fail(std::string("cannot buffer: ") + std::strerror(errno));
            }
            at += w;
        }
        size_ += r;
    }
    close(fd_);
    fd_ = m;
    return true;
}

// One pass of every chunk. Count: every record checked and counted, none kept. Keep: rows
// [lo, hi) of the whole read (counted over the chunks in order; rowStart_ holds the chunks'
// first rows unless the window is everything). Texts: the texts of the rows of text columns
// that the Keep pass held as numbers.
bool Reader::parseAll(Pass pass, int64_t lo, int64_t hi) {
    const size_t ncol = kept_.size();
    const size_t k = bounds_.size() - 1;
    std::vector<ChunkParse> prev = std::move(chunks_);
    chunks_ = std::vector<ChunkParse>(k);
    const bool whole = lo == 0 && hi == kAll;
    const bool textOnly = pass == Pass::Texts;
    for (size_t i = 0; i < k; ++i) {
        ChunkParse &p = chunks_[i];
        p.ncol = header_.names.size();
        p.slot = slot_.data();
        p.cols.resize(ncol);
        p.textSeen = textSeen_.get();
        p.oneLine = oneLine_;
        if (pass == Pass::Count) {
            p.hi = 0;
            continue;
        }
        if (!whole) {
            p.lo = std::clamp<int64_t>(lo - rowStart_[i], 0, rowStart_[i + 1] - rowStart_[i]);
            p.hi = std::clamp<int64_t>(hi - rowStart_[i], 0, rowStart_[i + 1] - rowStart_[i]);
            p.stopAt = p.hi;
        }
        if (textOnly) {
            p.textOnly = true;
            p.textUntil.assign(ncol, 0);
            for (size_t j = 0; j < ncol; ++j)
                if (textSeen_[j]) p.textUntil[j] = std::min(prev[i].cols[j].textFrom, p.hi);
            p.stopAt = *std::max_element(p.textUntil.begin(), p.textUntil.end());
        }
    }
    parallelFor(threads_, k, [&](size_t i) {
        ChunkParse &p = chunks_[i];
        if (pass == Pass::Count || p.stopAt > p.lo) parseChunk(fd_, bounds_[i], bounds_[i + 1], &p);
    });
    if (textOnly) {
        // The texts of the rows before each part switched to texts, then the part's own.
        for (size_t i = 0; i < k; ++i)
            for (size_t j = 0; j < ncol; ++j) {
                ColumnPart &fresh = chunks_[i].cols[j];
                ColumnPart &old = prev[i].cols[j];
                if (!textSeen_[j]) {
                    fresh = std::move(old);
                    continue;
                }
                fresh.text = true;
                fresh.texts.reserve(fresh.texts.size() + old.texts.size());
                std::move(old.texts.begin(), old.texts.end(), std::back_inserter(fresh.texts));
                fresh.numberFields = old.numberFields;
                fresh.otherFields = old.otherFields;
                fresh.badRow = old.badRow;
                fresh.bad = std::move(old.bad);
            }
        for (size_t i = 0; i < k; ++i)
            if (!chunks_[i].failure.empty()) return firstFailure();
        return true;
    }
    return firstFailure();
}

// The first failure in the file's order, with its data row counted over the chunks before.
bool Reader::firstFailure() {
    int64_t rows = 0;
    for (const ChunkParse &p : chunks_) {
        if (p.spansLines)
            return fail("data row " + std::to_string(rows + p.row + 1) +
                        " holds a line break inside quotes (or an unbalanced quote): a share of "
                        "one file is cut at line ends, which needs every record on one line; "
                        "give each data node a file of its own (--data-pattern)");
        if (p.malformed)
            return fail("malformed CSV after data row " + std::to_string(rows + p.row) + ": " +
                        p.failure);
        if (!p.failure.empty()) return fail(p.failure);
        if (p.wrongCount)
            return fail("data row " + std::to_string(rows + p.row + 1) + " has " +
                        std::to_string(p.col) + " fields, the header has " +
                        std::to_string(p.ncol));
        rows += p.row;
    }
    return true;
}

bool Reader::read(const RowRange *rows, const ByteRange *bytes, CsvData *out, std::string *error) {
    const bool ok = [&] {
        if (!open()) return false;
        if (size_ == 0) return fail("the file is empty (no header row)");
        if (!readHeader(fd_, size_, &header_)) {
            if (header_.malformed)
                return fail("malformed CSV after data row 0: " + header_.failure);
            return fail(header_.failure);
        }
        if (!header_.found) return fail("the file is empty (no header row)");
        // A UTF-16 file reads as fields of bytes with NULs between them: said as such.
        size_t headerBytes = 0, headerNuls = 0, nulColumn = 0;
        for (size_t j = 0; j < header_.names.size(); ++j) {
            const std::string &name = header_.names[j];
            const size_t nuls = static_cast<size_t>(std::count(name.begin(), name.end(), '\0'));
            headerBytes += name.size();
            headerNuls += nuls;
            if (nuls > 0 && nulColumn == 0) nulColumn = j + 1;
        }
        if (headerNuls > 0) {
            unsigned char start[2] = {0, 0};
            if (size_ >= 2) readAt(fd_, reinterpret_cast<char *>(start), 2, 0);
            const bool bom =
                (start[0] == 0xFF && start[1] == 0xFE) || (start[0] == 0xFE && start[1] == 0xFF);
            if (bom || 3 * headerNuls >= headerBytes)
                return fail("the file looks like UTF-16 (NUL bytes between its characters): "
                            "save it as UTF-8");
            return fail("the name of column " + std::to_string(nulColumn) + " holds a NUL byte");
        }
        std::map<std::string, size_t> seen;
        for (size_t j = 0; j < header_.names.size(); ++j) {
            const std::string name = trim(header_.names[j]);
            if (name.empty()) return fail("column " + std::to_string(j + 1) + " has no name");
            auto [it, fresh] = seen.emplace(name, j);
            if (!fresh)
                return fail("column '" + name + "' appears twice (columns " +
                            std::to_string(it->second + 1) + " and " + std::to_string(j + 1) + ")");
        }
        int64_t begin = header_.dataStart, end = size_;
        // A share of several parts is found from its own bytes: its ends are the first line
        // ends at or after them, which needs every record on one line (checked as it is
        // parsed).
        oneLine_ = bytes && bytes->parts > 1;
        const bool oneLine = oneLine_;
        if (bytes) {
            // The records that start in the range: its ends moved to the next boundary, with
            // the quotes before them telling whether they fall inside a quoted field.
            const int64_t dataStart = begin;
            auto boundary = [&](int64_t x, int64_t *at) {
                // The first boundary at or after x: the scan starts at byte x - 1, inside
                // quotes when an odd number of them precede it.
                if (x <= dataStart || x >= size_) {
                    *at = std::clamp<int64_t>(x, dataStart, size_);
                    return true;
                }
                if (oneLine) return nextBoundary(fd_, x - 1, false, size_, at);
                int64_t q = 0;
                return countQuotes(fd_, dataStart, x - 1, threads_, &q) &&
                       nextBoundary(fd_, x - 1, q % 2 != 0, size_, at);
            };
            int64_t from = bytes->begin, to = bytes->end;
            if (bytes->parts > 0) {
                // Equal shares of the data bytes; the last part reads to the end.
                const auto share = [&](int32_t k) {
                    return dataStart +
                           static_cast<int64_t>(static_cast<__int128>(size_ - dataStart) * k /
                                                bytes->parts);
                };
                from = share(bytes->part);
                to = bytes->part + 1 >= bytes->parts ? -1 : share(bytes->part + 1);
            }
            int64_t rb = 0, re = 0;
            if (!boundary(from, &rb) || !boundary(to < 0 ? size_ : to, &re))
                return fail(std::string("read failed: ") + std::strerror(errno));
            begin = rb;
            end = std::max(rb, re);
            where_ = path_ + " (bytes " + std::to_string(from) + " to " +
                     (to < 0 ? std::string("the end") : std::to_string(to)) + ")";
        }
        if (!splitRecords(fd_, begin, end, threads_, oneLine, &bounds_))
            return fail(std::string("read failed: ") + std::strerror(errno));
        // The columns kept: those named in `only` (every column when it is empty); the fields
        // of the others are parsed and counted, never stored.
        slot_.assign(header_.names.size(), -1);
        kept_.clear();
        const std::set<std::string> wanted(only.begin(), only.end());
        for (size_t j = 0; j < header_.names.size(); ++j)
            if (wanted.empty() || wanted.count(trim(header_.names[j]))) {
                slot_[j] = static_cast<int32_t>(kept_.size());
                kept_.push_back(j);
            }
        const size_t ncol = kept_.size();
        textSeen_ = std::make_unique<std::atomic<uint8_t>[]>(ncol);
        for (size_t j = 0; j < ncol; ++j)
            textSeen_[j] = std::find(asText.begin(), asText.end(), trim(header_.names[kept_[j]])) !=
                           asText.end();
        const bool all = !rows || (rows->first <= 0 && rows->count < 0);
        int64_t lo = 0, hi = kAll;
        if (!all) {
            // A first pass counts the rows of each chunk (and checks every record).
            if (!parseAll(Pass::Count, 0, 0)) return false;
            rowStart_.assign(1, 0);
            for (const ChunkParse &p : chunks_) rowStart_.push_back(rowStart_.back() + p.row);
            const int64_t total = rowStart_.back();
            lo = std::min(std::max<int64_t>(rows->first, 0), total);
            hi = rows->count < 0 ? total : std::min(total, lo + std::max<int64_t>(rows->count, 0));
        }
        if (!parseAll(Pass::Keep, lo, hi)) return false;
        if (all) {
            rowStart_.assign(1, 0);
            for (const ChunkParse &p : chunks_) rowStart_.push_back(rowStart_.back() + p.row);
        }
        bool again = false;
        for (size_t j = 0; j < ncol; ++j)
            if (textSeen_[j])
                for (const ChunkParse &p : chunks_)
                    again |= std::min(p.cols[j].textFrom, p.hi) > p.lo;
        if (again && !parseAll(Pass::Texts, lo, hi)) return false;
        assemble(out);
        out->firstRow = all ? 0 : lo;
        return true;
    }();
    if (!ok) *error = error_;
    return ok;
}

// The chunks' parts joined into whole columns, each part handed back once copied.
void Reader::assemble(CsvData *out) {
    const size_t ncol = kept_.size();
    *out = CsvData{};
    out->totalRows = rowStart_.back();
    out->firstText.assign(ncol, "");
    out->firstTextRow.assign(ncol, -1);
    out->numberFields.assign(ncol, 0);
    out->otherFields.assign(ncol, 0);
    out->table.columns.resize(ncol);
    // Column by column on the threads: each column's parts are its own.
    parallelFor(threads_, ncol, [&](size_t j) {
        QVRefColumn &col = out->table.columns[j];
        col.name = trim(header_.names[kept_[j]]);
        col.isText = textSeen_[j] != 0;
        size_t n = 0;
        for (size_t i = 0; i < chunks_.size(); ++i) {
            const ColumnPart &c = chunks_[i].cols[j];
            n += col.isText ? c.texts.size() : c.numbers.size();
            out->numberFields[j] += c.numberFields;
            out->otherFields[j] += c.otherFields;
            if (c.badRow >= 0 && out->firstTextRow[j] < 0) {
                out->firstText[j] = c.bad;
                out->firstTextRow[j] = rowStart_[i] + c.badRow + 1;
            }
        }
        if (col.isText) {
            col.texts.reserve(n);
            for (ChunkParse &p : chunks_) {
                std::move(p.cols[j].texts.begin(), p.cols[j].texts.end(),
                          std::back_inserter(col.texts));
                p.cols[j] = ColumnPart{};
            }
        } else {
            col.numbers.reserve(n);
            for (ChunkParse &p : chunks_) p.cols[j].numbers.moveTo(&col.numbers);
        }
    });
    chunks_.clear();
    // Texts of the chunks' own, moved or freed: the allocator keeps freed small blocks for the
    // process unless told to hand them back.
    malloc_trim(0);
}

} // namespace

bool readCsv(const std::string &path, const RowRange &range, CsvData *out, std::string *error,
             int threads, const std::vector<std::string> &only) {
    Reader r(path, threads);
    r.only = only;
    return r.read(&range, nullptr, out, error);
}

bool readCsvBytes(const std::string &path, const ByteRange &bytes, CsvData *out, std::string *error,
                  int threads, const std::vector<std::string> &asText) {
    Reader r(path, threads);
    r.asText = asText;
    return r.read(nullptr, &bytes, out, error);
}

std::string shownField(const std::string &field) {
    constexpr size_t kShown = 200;
    if (field.size() <= kShown) return field;
    size_t n = kShown;
    while (n > 0 && (static_cast<unsigned char>(field[n]) & 0xC0) == 0x80) --n;
    return field.substr(0, n) + "... (" + std::to_string(field.size()) + " bytes)";
}

std::string csvField(const std::string &text) {
    bool quote = !text.empty() && (text.front() == ' ' || text.back() == ' ');
    for (char c : text)
        if (c == ',' || c == '"' || c == '\n' || c == '\r') quote = true;
    if (!quote) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string csvNumber(double value) {
    if (qvIsMissing(value) || !std::isfinite(value)) return "";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

std::string partPath(const std::string &path) {
    const std::filesystem::path target(path);
    return (target.parent_path() / ("." + target.filename().string() + ".part" +
                                    std::to_string(static_cast<long>(getpid()))))
        .string();
}

bool writeFileAtomic(const std::string &path, const std::string &content, std::string *error,
                     const std::function<void()> &beforeRename) {
    namespace fs = std::filesystem;
    const fs::path target(path);
    const fs::path tmp = partPath(path);
    {
        std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
        if (!o) {
            *error = path + ": cannot write: " + std::strerror(errno);
            return false;
        }
        o.write(content.data(), static_cast<std::streamsize>(content.size()));
        o.flush();
        if (!o) {
            *error = path + ": write failed: " + std::strerror(errno);
            o.close();
            std::error_code ec;
            fs::remove(tmp, ec);
            return false;
        }
    }
    if (beforeRename) beforeRename();
    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (ec) {
        *error = path + ": cannot rename into place: " + ec.message();
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

} // namespace qvdrive
