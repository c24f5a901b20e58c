// Web links in message texts: candidates are found at each "://" behind a scheme; a link runs to
// the first space, control character or quote-like delimiter, stops at a closing bracket that
// closes nothing inside it, and gives up trailing punctuation. Only http and https links, with the
// scheme in lower case, are kept.
#include <cstdint>
#include <string_view>
#include <vector>

#include "src/client/app.h"

namespace kelu_client::app {

namespace {

bool is_scheme_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A byte that cannot be inside a link (multi-byte characters are allowed, except no-break space).
bool ends_link(std::string_view t, std::size_t i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c <= 0x20 || c == 0x7f) return true;
    if (c == '<' || c == '>' || c == '"' || c == '`') return true;
    if (c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0xA0) return true;
    return false;
}

// Punctuation that belongs to the sentence rather than the link when it ends it.
bool trailing_punct(unsigned char c) {
    return c == '.' || c == ',' || c == ':' || c == ';' || c == '?' || c == '!' || c == '\'' || c == '*';
}

// The end of a link whose text starts after "://" at `from`.
std::size_t link_end(std::string_view t, std::size_t from) {
    int round = 0, square = 0, curly = 0;
    std::size_t i = from;
    for (; i < t.size() && !ends_link(t, i); ++i) {
        const char c = t[i];
        if (c == '(') ++round;
        else if (c == '[') ++square;
        else if (c == '{') ++curly;
        else if (c == ')' && --round < 0) break;
        else if (c == ']' && --square < 0) break;
        else if (c == '}' && --curly < 0) break;
    }
    while (i > from && trailing_punct(static_cast<unsigned char>(t[i - 1]))) --i;
    return i;
}

}  // namespace

std::vector<FoundLink> find_links(std::string_view text) {
    std::vector<FoundLink> out;
    std::size_t pos = 0;  // nothing before this belongs to a new link
    for (std::size_t colon = text.find("://", pos); colon != std::string_view::npos;
         colon = text.find("://", pos)) {
        std::size_t start = colon;
        while (start > pos && is_scheme_char(static_cast<unsigned char>(text[start - 1]))) --start;
        while (start < colon && !is_alpha(static_cast<unsigned char>(text[start]))) ++start;
        const std::size_t body = colon + 3;
        const std::size_t end = link_end(text, body);
        if (start == colon || end == body) {
            pos = colon + 1;
            continue;
        }
        const std::string_view link = text.substr(start, end - start);
        if (link.starts_with("http://") || link.starts_with("https://"))
            out.push_back(FoundLink{std::string(link), start, end});
        pos = end;
    }
    return out;
}

}  // namespace kelu_client::app
