/*
 * Turns formula text such as 'y ~ x + c(g):z + s(t, k = 10)' into a Formula, or into an error
 * message that starts with a byte position. Parser works in two passes over shared state: lex()
 * fills toks_ from the text, then the recursive descent methods read those tokens through the
 * cursor at_. parse() runs both, the descent going from the right-hand side to items and on to
 * factors or splines, each appending what it read to the Formula. Lexing errors come back as a
 * false return, while errors in the descent are thrown as Failure and caught in parse().
 */
#include "formula.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <vector>

namespace qvdrive {

namespace {

// End closes the token list, so the descent can look ahead without testing for the end of the
// text.
enum class Tok { Name, Number, Punct, End };

// A number of the formula as the shortest text that reads back as it.
std::string formatValue(double v) {
    // The shortest round-trip form of a double takes at most 24 characters, so to_chars cannot run
    // out of room here and its error code is not read.
    char buf[32];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// For a Number, text keeps the spelling from the formula so that messages quote what was written;
// number has a meaning for that kind alone.
struct Token {
    Tok kind = Tok::End;
    std::string text;
    double number = 0.0;
    // Counted in bytes. A token from lex() has at least 1, so 0 marks one that was never filled
    // in, which parseSpline uses to tell whether an option was given.
    size_t pos = 0; // 1-based
    // Set for a name in backticks, which keeps `s` or `c` before '(' from being read as a spline
    // or a marked factor.
    bool quoted = false;
};

// Meant for a single parse() call: toks_ is appended to and at_ is not reset.
class Parser {
public:
    explicit Parser(const std::string &s) : s_(s) {}

    // Fills *f as it goes, so after a false return *f may hold the terms read before the error.
    // The End check is what refuses leftovers such as ':x' in 'y ~ 1:x', because parseRhs simply
    // stops at a token that is neither '+' nor '-'.
    bool parse(Formula *f, std::string *error) {
        if (!lex(error)) return false;
        try {
            Token r = expectName("the response");
            f->response = {r.text, r.pos};
            expectPunct("~");
            parseRhs(f);
            if (peek().kind != Tok::End) fail(peek(), "unexpected '" + peek().text + "'");
        } catch (const Failure &e) {
            *error = e.what;
            return false;
        }
        return true;
    }

private:
    struct Failure {
        std::string what;
    };

    // Unwinds the whole descent at once, so callers need no checks after a call that may fail.
    [[noreturn]] void fail(const Token &t, const std::string &what) {
        throw Failure{"position " + std::to_string(t.pos) + ": " + what};
    }

    bool lex(std::string *error) {
        size_t i = 0;
        while (i < s_.size()) {
            const char c = s_[i];
            // The cast matters: the <cctype> functions are undefined for negative values, which a
            // plain char may hold for bytes above 127.
            if (std::isspace(static_cast<unsigned char>(c))) {
                ++i;
                continue;
            }
            Token t;
            t.pos = i + 1;
            // A dot starts a name unless a digit follows: '.x' is a name, '.5' goes on to the
            // number branch.
            if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' ||
                (c == '.' &&
                 !(i + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i + 1]))))) {
                size_t j = i;
                while (j < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[j])) ||
                                         s_[j] == '_' || s_[j] == '.'))
                    ++j;
                t.kind = Tok::Name;
                t.text = s_.substr(i, j - i);
                i = j;
            } else if (c == '`') {
                const size_t j = s_.find('`', i + 1);
                if (j == std::string::npos || j == i + 1) {
                    *error = "position " + std::to_string(i + 1) + ": unterminated or empty `name`";
                    return false;
                }
                t.kind = Tok::Name;
                t.quoted = true;
                t.text = s_.substr(i + 1, j - i - 1);
                i = j + 1;
            } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
                // from_chars takes no leading '+' and stops at the first character that doesn't
                // belong, so signs stay separate tokens and '2:x' yields 2, ':' and x. A value too
                // large for a double, such as 1e999, is reported as a bad number.
                const char *b = s_.data() + i, *e = s_.data() + s_.size();
                double v = 0.0;
                const auto r = std::from_chars(b, e, v);
                if (r.ec != std::errc() || !std::isfinite(v)) {
                    *error = "position " + std::to_string(i + 1) + ": bad number";
                    return false;
                }
                t.kind = Tok::Number;
                t.number = v;
                t.text = std::string(b, r.ptr);
                i += static_cast<size_t>(r.ptr - b);
            } else if (std::string("~+-:(),=").find(c) != std::string::npos) {
                t.kind = Tok::Punct;
                t.text = std::string(1, c);
                ++i;
            } else {
                // A character of several UTF-8 bytes is shown whole; names with such
                // characters (or any other) go in backticks.
                size_t len = 1;
                const auto u = static_cast<unsigned char>(c);
                // The lead byte gives the length: 'é' is C3 A9, so 2 bytes are shown. The min
                // below keeps a sequence cut off by the end of the text within bounds.
                if (u >= 0xC0) len = u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : 2;
                len = std::min(len, s_.size() - i);
                *error =
                    "position " + std::to_string(i + 1) + ": unexpected character '" +
                    s_.substr(i, len) + "'" +
                    (u >= 0x80 ? " (a name with such characters goes in backticks: `name`)" : "");
                return false;
            }
            toks_.push_back(t);
        }
        // Placed one past the last byte, so 'y ~' reports the missing term at position 4.
        Token end;
        end.pos = s_.size() + 1;
        end.text = "end of formula";
        toks_.push_back(end);
        return true;
    }

    // Looking past the end gives the End token again. The reference stays valid through the
    // descent because toks_ no longer grows once lex() is done.
    const Token &peek(size_t ahead = 0) const {
        return toks_[std::min(at_ + ahead, toks_.size() - 1)];
    }
    // Returns a copy and does not step past End, so repeated calls there keep returning End.
    Token next() {
        Token t = peek();
        if (at_ < toks_.size() - 1) ++at_;
        return t;
    }
    bool isPunct(const char *p, size_t ahead = 0) const {
        return peek(ahead).kind == Tok::Punct && peek(ahead).text == p;
    }
    void expectPunct(const char *p) {
        if (!isPunct(p))
            fail(peek(), std::string("expected '") + p + "', found '" + peek().text + "'");
        next();
    }
    Token expectName(const std::string &what) {
        if (peek().kind != Tok::Name)
            fail(peek(), "expected " + what + ", found '" + peek().text + "'");
        return next();
    }

    // Each sign applies to the one item after it: in 'y ~ x - 1 + z' the minus reaches only the 1.
    void parseRhs(Formula *f) {
        // A leading '-' removes as any other does ('y ~ -1 + x').
        bool minus = isPunct("-");
        if (minus) next();
        bool any = false;
        for (;;) {
            parseItem(f, minus);
            any = true;
            if (isPunct("+")) {
                next();
                minus = false;
            } else if (isPunct("-")) {
                next();
                minus = true;
            } else {
                break;
            }
        }
        (void)any;
    }

    void parseItem(Formula *f, bool minus) {
        const Token &t = peek();
        if (t.kind == Tok::Number) {
            if (t.number == 1.0) {
                // The last of '1', '- 1' and '0' holds, as in R ('0 + 1' keeps the intercept).
                f->intercept = !minus;
            } else if (t.number == 0.0 && !minus) {
                f->intercept = false;
            } else {
                fail(t, "only 1 and 0 can stand as terms");
            }
            next();
            return;
        }
        if (minus) fail(t, "only the intercept can be removed ('- 1')");
        // Without the '(' an s is an ordinary column, so 'y ~ s + x' still works. This branch
        // returns without looking for ':', so a spline cannot be part of an interaction.
        if (t.kind == Tok::Name && !t.quoted && t.text == "s" && isPunct("(", 1)) {
            parseSpline(f);
            return;
        }
        // Factors joined by ':' form one effect: 'a:b + c' gives two effects, the first with two
        // factors.
        FormulaEffect e;
        for (;;) {
            parseFactor(&e);
            if (!isPunct(":")) break;
            next();
        }
        f->effects.push_back(std::move(e));
    }

    // Adds one entry to factors and one to marked, which keeps the two lists aligned by index;
    // marked is true for the c(name) form.
    void parseFactor(FormulaEffect *e) {
        const Token &t = peek();
        if (t.kind == Tok::Name && !t.quoted && t.text == "c" && isPunct("(", 1)) {
            next();
            next();
            Token n = expectName("a column name");
            expectPunct(")");
            e->factors.push_back({n.text, n.pos});
            e->marked.push_back(true);
            return;
        }
        Token n = expectName("a column name");
        e->factors.push_back({n.text, n.pos});
        e->marked.push_back(false);
    }

    double number(const char *key) {
        const Token &t = peek();
        if (t.kind != Tok::Number) fail(t, std::string("'") + key + "' takes a number");
        return next().number;
    }
    // Accepts any spelling of a whole number, so 1e1 reads as 10. The range test comes before the
    // cast because converting a double that doesn't fit int32_t is undefined.
    int32_t integer(const char *key, int32_t lo, int32_t hi) {
        const Token t = peek();
        const double v = number(key);
        if (v != std::floor(v) || v < lo || v > hi)
            fail(t, std::string(key) + " = " + t.text + " is outside its range [" +
                        std::to_string(lo) + ", " + std::to_string(hi) + "] (whole numbers)");
        return static_cast<int32_t>(v);
    }

    void parseSpline(Formula *f) {
        FormulaSpline sp;
        sp.pos = next().pos;
        expectPunct("(");
        // Covariates: names not followed by '='.
        while (peek().kind == Tok::Name && !isPunct("=", 1)) {
            Token n = next();
            sp.covariates.push_back({n.text, n.pos});
            if (!isPunct(",")) break;
            next();
        }
        if (sp.covariates.empty()) fail(peek(), "s() needs at least one covariate");
        std::vector<std::string> given;
        // Kept for the checks after the loop, which can only run once all options are read because
        // they may come in any order; they also give those errors their position.
        Token knotsKey, atKey, nknotsKey;
        while (peek().kind == Tok::Name && isPunct("=", 1)) {
            Token key = next();
            next();
            const std::string &k = key.text;
            // An option given twice is refused, as on the command line.
            if (std::find(given.begin(), given.end(), k) != given.end())
                fail(key, "the spline option '" + k + "' is given twice");
            given.push_back(k);
            if (k == "knots") knotsKey = key;
            if (k == "at") atKey = key;
            if (k == "nknots") nknotsKey = key;
            if (k == "k") {
                sp.k = integer("k", 1, kMaxSplineDim);
            } else if (k == "m") {
                sp.m = integer("m", 1, kMaxPenaltyOrder);
            } else if (k == "knots") {
                Token v = expectName("data, grid or list");
                if (v.text == "data")
                    sp.knots = KnotKind::Data;
                else if (v.text == "grid")
                    sp.knots = KnotKind::Grid;
                else if (v.text == "list")
                    sp.knots = KnotKind::List;
                else
                    fail(v, "knots must be data, grid or list, not '" + v.text + "'");
            } else if (k == "nknots") {
                sp.nknots = integer("nknots", 2, 1000000);
            } else if (k == "maxknots") {
                sp.maxknots = integer("maxknots", 1, 1000000);
            } else if (k == "at") {
                Token c = expectName("c(...)");
                if (c.text != "c") fail(c, "'at' takes c(number, ...)");
                expectPunct("(");
                for (;;) {
                    // The lexer makes '-' a token of its own, so the sign of a knot value is taken
                    // here: c(-1, 2) gives -1 and 2.
                    const bool neg = isPunct("-");
                    if (neg) next();
                    const double v = number("at");
                    sp.at.push_back(neg ? -v : v);
                    if (!isPunct(",")) break;
                    next();
                }
                expectPunct(")");
            } else if (k == "lambda" || k == "start" || k == "lower" || k == "upper") {
                const Token t = peek();
                const double v = number(k.c_str());
                if (!(v >= 0.0)) fail(t, "'" + k + "' must not be negative");
                (k == "lambda"  ? sp.lambda
                 : k == "start" ? sp.start
                 : k == "lower" ? sp.lower
                                : sp.upper) = v;
            } else if (k == "df") {
                fail(key,
                     "the engine takes no degrees of freedom for a term: fix 'lambda' instead");
            } else {
                fail(key, "unknown spline option '" + k +
                              "' (k, m, knots, nknots, maxknots, at, "
                              "lambda, start, lower, upper)");
            }
            if (!isPunct(",")) break;
            next();
        }
        expectPunct(")");
        // The knots come from one source: `at` lists them (knots = list, or no knots given),
        // nknots sizes a grid.
        const bool knotsGiven = knotsKey.pos > 0;
        if (atKey.pos > 0 && knotsGiven && sp.knots != KnotKind::List)
            fail(atKey, std::string("'at' lists the knots, but knots = ") +
                            (sp.knots == KnotKind::Data ? "data" : "grid") +
                            " takes them elsewhere: give one of them");
        // Has to follow the conflict test above and precede the nknots test below, so that 'at'
        // together with 'nknots' is refused even when 'knots' is not given.
        if (atKey.pos > 0) sp.knots = KnotKind::List;
        if (nknotsKey.pos > 0 && sp.knots != KnotKind::Grid)
            fail(nknotsKey, "'nknots' sizes a grid: it needs knots = grid");
        // Carries only the position of the s, as the error concerns two options at once.
        Token term;
        term.pos = sp.pos;
        if (sp.lower && sp.upper && *sp.lower > *sp.upper)
            fail(term, "lower = " + formatValue(*sp.lower) +
                           " is above upper = " + formatValue(*sp.upper));
        if (sp.knots == KnotKind::List && sp.at.empty())
            fail(peek(), "knots = list needs the knots in at = c(...)");
        // With two covariates, at = c(0, 1, 2, 3) holds the knots (0, 1) and (2, 3), while five
        // values are refused. The divisor is not zero, as an empty covariate list has already
        // failed.
        if (sp.knots == KnotKind::List && sp.at.size() % sp.covariates.size() != 0)
            fail(peek(), "'at' must hold a whole number of knots (" +
                             std::to_string(sp.covariates.size()) + " values each)");
        if (sp.knots == KnotKind::List) {
            // Each listed knot once: a knot listed again adds nothing to the basis but a column
            // that duplicates another.
            const size_t d = sp.covariates.size();
            std::vector<std::vector<double>> seen;
            for (size_t i = 0; i + d <= sp.at.size(); i += d) {
                std::vector<double> knot(sp.at.begin() + static_cast<long>(i),
                                         sp.at.begin() + static_cast<long>(i + d));
                // Whole knots are compared, by exact equality: (0, 1) and (0, 2) may both stand,
                // and 1 and 1.0 are the same value.
                if (std::find(seen.begin(), seen.end(), knot) != seen.end()) {
                    std::string text;
                    for (double v : knot) text += (text.empty() ? "" : ", ") + formatValue(v);
                    fail(atKey, "the knot (" + text + ") is listed twice in 'at'");
                }
                seen.push_back(std::move(knot));
            }
        }
        // Zero can stand for 'not given' because integer() accepts no nknots below 2.
        if (sp.knots == KnotKind::Grid && sp.nknots == 0) sp.nknots = 10;
        f->splines.push_back(std::move(sp));
    }

    // A reference, not a copy: the text must outlive the Parser, as it does in parseFormula.
    const std::string &s_;
    std::vector<Token> toks_;
    // Index of the next unread token; it stays within toks_ because next() stops at End.
    size_t at_ = 0;
};

} // namespace

// Resets *out first, so nothing from an earlier formula remains, whether or not this one parses.
// *error is written only on failure.
bool parseFormula(const std::string &text, Formula *out, std::string *error) {
    *out = Formula{};
    Parser p(text);
    return p.parse(out, error);
}

} // namespace qvdrive
