// Link previews: reading what the fetches bring back (HTML, the tweet service's JSON, a watch page).
#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gumbo.h>
#include <nlohmann/json.hpp>

#include "src/client/og_fetch.h"

namespace kelu_client::og_fetch {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
bool ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool starts_with_ci(std::string_view s, std::size_t at, std::string_view prefix) {
    if (s.size() - at < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (ascii_lower(s[at + i]) != prefix[i]) return false;
    }
    return true;
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) {
        if (n == name) return true;
    }
    return false;
}

// Where the document has to end so that no more than `max_depth` elements are open at once. A quick
// reading of the markup, not the HTML5 tree builder: it skips comments, raw-text elements and quoted
// attribute values, and closes an element on its end tag only. Implied ends (<p>, <li> …) are not
// applied, so it may count deeper than the real tree, never shallower for plain nesting.
std::size_t depth_limited_length(std::string_view html, std::size_t max_depth) {
    std::vector<std::string> open;
    std::size_t i = 0;
    const std::size_t n = html.size();
    while (i < n) {
        const std::size_t lt = html.find('<', i);
        if (lt == std::string_view::npos || lt + 1 >= n) return n;
        i = lt + 1;
        if (html.compare(i, 3, "!--") == 0) {
            const std::size_t end = html.find("-->", i + 3);
            if (end == std::string_view::npos) return n;
            i = end + 3;
            continue;
        }
        if (html[i] == '!' || html[i] == '?') {
            const std::size_t end = html.find('>', i);
            if (end == std::string_view::npos) return n;
            i = end + 1;
            continue;
        }
        const bool closing = html[i] == '/';
        if (closing) ++i;
        if (i >= n || !ascii_alpha(html[i])) continue;
        std::string name;
        while (i < n && html[i] != '>' && html[i] != '/' && html[i] != ' ' && html[i] != '\t' && html[i] != '\n' &&
               html[i] != '\r' && html[i] != '\f') {
            name += ascii_lower(html[i]);
            ++i;
        }
        // the rest of the tag, quoted values included
        bool self_closing = false;
        char quote = 0;
        for (; i < n; ++i) {
            const char c = html[i];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                self_closing = i > 0 && html[i - 1] == '/';
                break;
            }
        }
        if (i >= n) return n;
        ++i;
        if (closing) {
            for (std::size_t k = open.size(); k-- > 0;) {
                if (open[k] == name) {
                    open.resize(k);
                    break;
                }
            }
            continue;
        }
        if (one_of(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param",
                          "source", "track", "wbr", "keygen", "basefont", "bgsound", "frame"}) ||
            self_closing) {
            continue;
        }
        if (name == "plaintext") return n;
        if (one_of(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript"})) {
            // raw text up to the matching end tag
            std::size_t j = i;
            for (;;) {
                j = html.find("</", j);
                if (j == std::string_view::npos) return n;
                if (starts_with_ci(html, j + 2, name)) break;
                j += 2;
            }
            i = j;
            continue;
        }
        open.push_back(std::move(name));
        if (open.size() > max_depth) return lt;
    }
    return n;
}

void append_text(const GumboNode* node, std::string& out) {
    std::vector<const GumboNode*> stack{node};
    while (!stack.empty()) {
        const GumboNode* cur = stack.back();
        stack.pop_back();
        switch (cur->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
            case GUMBO_NODE_CDATA:
                out += cur->v.text.text;
                break;
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE: {
                const GumboVector& kids = cur->v.element.children;
                for (unsigned k = kids.length; k-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids.data[k]));
                break;
            }
            default:
                break;
        }
    }
}

struct GumboDoc {
    GumboOptions options;
    GumboOutput* out;
    explicit GumboDoc(std::string_view html) : options(kGumboDefaultOptions) {
        options.max_errors = 0;  // recording errors copies the open-element stack each time
        out = gumbo_parse_with_options(&options, html.data(), html.size());
    }
    ~GumboDoc() { gumbo_destroy_output(&options, out); }
    GumboDoc(const GumboDoc&) = delete;
    GumboDoc& operator=(const GumboDoc&) = delete;
};

std::optional<std::string> attribute(const GumboElement& el, const char* name) {
    const GumboAttribute* a = gumbo_get_attribute(&el.attributes, name);
    if (!a) return std::nullopt;
    return std::string(a->value);
}

using Json = nlohmann::json;

const Json* member(const Json& obj, const char* name) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& obj, const char* name) {
    const Json* v = member(obj, name);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::uint64_t> count_member(const Json& obj, const char* name) {
    const Json* v = member(obj, name);
    if (!v || !v->is_number_unsigned()) return std::nullopt;
    return v->get<std::uint64_t>();
}

// The extent of the JSON object that starts at `from` ('{'), strings and escapes respected.
std::optional<std::string_view> json_object_at(std::string_view s, std::size_t from) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = from; i < s.size(); ++i) {
        const char c = s[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return s.substr(from, i + 1 - from);
        }
    }
    return std::nullopt;
}

}  // namespace

// ---- texts -------------------------------------------------------------------------------------

std::string truncate_text(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    std::size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string out(text.substr(0, cut));
    out += "\xE2\x80\xA6";
    return out;
}

std::string utf8_lossy(std::string_view in) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    const std::size_t n = in.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    while (i < n) {
        const unsigned char b = byte(i);
        if (b < 0x80) {
            out += char(b);
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        // the longest valid prefix is replaced as one
        std::size_t got = 0;
        while (got < need && i + 1 + got < n) {
            const unsigned char c = byte(i + 1 + got);
            const unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
            if (c < l || c > h) break;
            ++got;
        }
        if (got == need) {
            out.append(in.substr(i, need + 1));
        } else {
            out += kReplacement;
        }
        i += got + 1;
    }
    return out;
}

std::optional<std::uint64_t> parse_length_seconds(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = std::uint64_t(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// ---- pages -------------------------------------------------------------------------------------

tl::expected<OgPreview, std::string> parse_og_metadata(std::string_view html, std::string_view page_url) {
    html = html.substr(0, depth_limited_length(html, kMaxHtmlDepth));
    GumboDoc doc(html);

    std::vector<std::pair<std::string, std::string>> og;  // first occurrence of each property
    auto og_value = [&og](std::string_view property) -> const std::string* {
        for (const auto& [p, v] : og) {
            if (p == property) return &v;
        }
        return nullptr;
    };
    const GumboNode* first_title = nullptr;
    std::optional<std::string> meta_description;
    bool have_meta_description = false;

    // Every element in document order.
    std::vector<const GumboNode*> stack{doc.out->document};
    while (!stack.empty()) {
        const GumboNode* node = stack.back();
        stack.pop_back();
        const GumboVector* kids = nullptr;
        if (node->type == GUMBO_NODE_DOCUMENT) {
            kids = &node->v.document.children;
        } else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
            const GumboElement& el = node->v.element;
            kids = &el.children;
            if (el.tag == GUMBO_TAG_META) {
                auto property = attribute(el, "property");
                if (property && property->starts_with("og:")) {
                    auto content = attribute(el, "content");
                    if (content && !og_value(*property)) og.emplace_back(std::move(*property), std::move(*content));
                }
                if (!have_meta_description) {
                    auto name = attribute(el, "name");
                    if (name && *name == "description") {
                        have_meta_description = true;
                        meta_description = attribute(el, "content");
                    }
                }
            } else if (el.tag == GUMBO_TAG_TITLE && !first_title) {
                first_title = node;
            }
        }
        if (kids) {
            for (unsigned k = kids->length; k-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids->data[k]));
        }
    }

    OgPreview p;
    if (const std::string* t = og_value("og:title")) {
        p.title = *t;
    } else if (first_title) {
        std::string text;
        append_text(first_title, text);
        p.title = std::move(text);
    }
    if (const std::string* d = og_value("og:description")) {
        p.description = *d;
    } else {
        p.description = std::move(meta_description);
    }
    if (const std::string* i = og_value("og:image")) p.image_url = *i;
    if (!p.title && !p.description && !p.image_url) return tl::unexpected(std::string("No OG metadata found"));
    if (auto u = url::Url::parse(page_url)) p.domain = u->host_str();
    return p;
}

// ---- tweets ------------------------------------------------------------------------------------

tl::expected<TweetData, std::string> parse_tweet_json(std::string_view body, std::string_view requested_id) {
    Json doc;
    try {
        doc = Json::parse(body);
    } catch (const Json::exception& e) {
        return tl::unexpected(std::string(e.what()));
    }
    const Json* tweet = member(doc, "tweet");
    if (!tweet) return tl::unexpected(std::string("Missing 'tweet' field in FixTweet response"));

    TweetData d;
    d.id = string_member(*tweet, "id").value_or(std::string(requested_id));
    d.url = string_member(*tweet, "url").value_or("");
    std::string text = string_member(*tweet, "text").value_or("");
    d.created_at = string_member(*tweet, "created_at").value_or("");
    std::string author_name;
    if (const Json* author = member(*tweet, "author"); author && author->is_object()) {
        author_name = string_member(*author, "name").value_or("");
        d.author_handle = string_member(*author, "screen_name").value_or("");
        d.author_avatar_url = string_member(*author, "avatar_url");
    }
    d.likes = count_member(*tweet, "likes");
    d.retweets = count_member(*tweet, "retweets");
    d.replies = count_member(*tweet, "replies");
    if (const Json* media = member(*tweet, "media")) {
        const Json* photos = member(*media, "photos");
        if (photos && photos->is_array()) {
            for (const Json& ph : *photos) {
                auto url = string_member(ph, "url");
                if (!url) continue;
                auto dim = [&ph](const char* name) { return std::uint32_t(count_member(ph, name).value_or(0)); };
                d.photos.push_back(TweetPhoto{std::move(*url), dim("width"), dim("height")});
            }
        }
    }
    if (text.empty() && author_name.empty()) return tl::unexpected(std::string("FixTweet returned empty tweet data"));
    d.text = truncate_text(text, 1000);
    d.author_name = truncate_text(author_name, 200);
    return d;
}

// ---- videos ------------------------------------------------------------------------------------

tl::expected<VideoPreview, std::string> parse_video_page(std::string_view page, std::string_view video_id,
                                                         std::string_view thumbnail_base) {
    auto fail = [](std::string_view why) { return tl::unexpected(fmt::format("Failed to get YouTube info: {}", why)); };
    static constexpr std::string_view kMarker = "ytInitialPlayerResponse";
    std::optional<std::string_view> object;
    for (std::size_t at = page.find(kMarker); at != std::string_view::npos && !object;
         at = page.find(kMarker, at + kMarker.size())) {
        std::size_t i = at + kMarker.size();
        while (i < page.size() && (page[i] == ' ' || page[i] == '\t' || page[i] == '\n' || page[i] == '\r')) ++i;
        if (i >= page.size() || page[i] != '=') continue;
        ++i;
        while (i < page.size() && (page[i] == ' ' || page[i] == '\t' || page[i] == '\n' || page[i] == '\r')) ++i;
        if (i >= page.size() || page[i] != '{') continue;
        object = json_object_at(page, i);
    }
    if (!object) return fail("no player data in the watch page");
    Json doc;
    try {
        doc = Json::parse(*object);
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
    const Json* details = member(doc, "videoDetails");
    if (!details || !details->is_object()) return fail("the watch page has no video details");
    auto title = string_member(*details, "title");
    if (!title) return fail("the video details have no title");

    VideoPreview v;
    v.video_id = std::string(video_id);
    v.title = truncate_text(*title, 200);
    v.channel_name = truncate_text(string_member(*details, "author").value_or(""), 200);
    if (auto length = string_member(*details, "lengthSeconds")) v.length_seconds = parse_length_seconds(*length);
    v.thumbnail_url = fmt::format("{}/vi/{}/hqdefault.jpg", thumbnail_base, video_id);
    return v;
}

}  // namespace kelu_client::og_fetch
