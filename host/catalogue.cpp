// The message catalogue: host/catalogue/messages.txt, compiled into the library as text and
// read on first use. One message a line, "0xNNNNNNNN<TAB>text"; blank lines and lines that
// begin with '#' are comments. Texts are UTF-8 in the file and UTF-16 in memory.
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "journal_internal.h"

namespace qvhost {

extern const char *const kCatalogueText;

namespace {

// `order` exists because the map has no order of its own: it keeps the numbers of the accepted
// lines as they stand in the file. A rejected line leaves one entry in `errors` and nothing in the
// other two.
struct Catalogue {
    std::unordered_map<uint32_t, std::u16string> texts;
    std::vector<uint32_t> order;
    std::vector<std::string> errors;
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

void parseLine(Catalogue &cat, std::string_view line, size_t lineNo) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') return;
    auto fail = [&](const char *what) {
        cat.errors.push_back("line " + std::to_string(lineNo) + ": " + what + ": " +
                             std::string(line));
    };
    // The shortest valid line has 12 characters: "0x", eight digits, the tab and one character of
    // text. The check also keeps the fixed positions 2 to 10 read below inside the line.
    if (line.size() < 12 || line[0] != '0' || (line[1] != 'x' && line[1] != 'X'))
        return fail("no 0x number");
    uint32_t number = 0;
    for (size_t k = 2; k < 10; ++k) {
        int h = hexValue(line[k]);
        if (h < 0) return fail("number is not 8 hex digits");
        number = (number << 4) | static_cast<uint32_t>(h);
    }
    if (line[10] != '\t') return fail("no tab after the number");
    std::u16string text = fromUtf8(line.substr(11));
    if (text.empty()) return fail("empty text");
    bool ok = true;
    qvFormatArguments(text, &ok);
    if (!ok) return fail("text holds an unknown conversion");
    // On a duplicate, `emplace` keeps the text of the earlier line, and the return comes before
    // `order` grows, so a number is listed once.
    if (!cat.texts.emplace(number, std::move(text)).second) return fail("duplicate number");
    cat.order.push_back(number);
}

const Catalogue &catalogue() {
    static Catalogue cat;
    static std::once_flag once;
    // The first caller parses while other threads wait here; afterwards nothing changes the
    // catalogue, so it is read without a lock and pointers to its texts stay valid.
    std::call_once(once, [] {
        std::string_view all(kCatalogueText);
        size_t lineNo = 0;
        while (!all.empty()) {
            ++lineNo;
            size_t nl = all.find('\n');
            std::string_view line = all.substr(0, nl);
            parseLine(cat, line, lineNo);
            // A last line without a newline is parsed too and ends the loop here, since there is
            // no newline to step over.
            if (nl == std::string_view::npos) break;
            all.remove_prefix(nl + 1);
        }
    });
    return cat;
}

} // namespace

const std::u16string *qvCatalogueText(uint32_t number) {
    const Catalogue &cat = catalogue();
    auto it = cat.texts.find(number);
    return it == cat.texts.end() ? nullptr : &it->second;
}

std::vector<uint32_t> qvCatalogueNumbers() { return catalogue().order; }

std::vector<std::string> qvCatalogueErrors() { return catalogue().errors; }

} // namespace qvhost
