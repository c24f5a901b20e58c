/*
 * Decides which log calls pass and turns them into one-line text records. Directives are parsed
 * into a filter, compiled into a sorted rule table and paired with a sink in a pipeline.
 * Installing stores that pipeline in one atomic pointer; emitting loads the pointer, tests level
 * and target, then hands a record to the sink. One mutex serialises installation, and readers take
 * it just when no pipeline exists yet. A capture installs an in-memory sink and puts the earlier
 * pipeline back when destroyed, so nested captures must end innermost first.
 */
#include "platform/log/log.h"
#include "platform/text/utf8.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace logging {

namespace {

// ---- text helpers ------------------------------------------------------------------------------


std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    // The result is a view into the caller's text and must not outlive it; text of nothing but
    // whitespace gives an empty view.
    return s;
}

// An unknown word gives no value, which parse_directive uses to tell a bare level from a bare
// target.
std::optional<Level> parse_level(std::string_view s) {
    std::string lower(s);
    // std::tolower is defined for unsigned char values and EOF, so a negative char has to be cast
    // first.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "off") return Level::Off;
    if (lower == "error") return Level::Error;
    if (lower == "warn") return Level::Warn;
    if (lower == "info") return Level::Info;
    if (lower == "debug") return Level::Debug;
    if (lower == "trace") return Level::Trace;
    return std::nullopt;
}

// Appends `s` with control characters escaped, so that a record always stays on one line and
// cannot carry terminal control sequences. `quote_specials` also escapes quotes and backslashes.
void append_escaped(std::string& out, std::string_view s, bool quote_specials) {
    for (char ch : s) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the `< 0x20` test
        // below, which would break up UTF-8 text.
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            // `continue` acts on the for loop, so characters handled in these cases skip the hex
            // step after the switch.
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '"':
            case '\\':
                if (quote_specials) out += '\\';
                out += ch;
                continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += ch;
        }
    }
}

// An empty value is quoted so that it shows as `name=""`; spaces and `=` force quotes because they
// would blur where a field ends or begins.
bool needs_quotes(std::string_view v) {
    if (v.empty()) return true;
    for (char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F || ch == '"' || ch == '=' || ch == '\\') return true;
    }
    return false;
}

void append_time(std::string& out, std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
    auto secs = us / 1'000'000;
    auto frac = us % 1'000'000;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One
    // microsecond before the epoch gives secs 0 and frac -1, which become -1 and 999999, printed
    // as 23:59:59.999999 of the day before.
    if (frac < 0) {
        frac += 1'000'000;
        secs -= 1;
    }
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    // gmtime_r fills the caller's struct, whereas gmtime shares a static buffer that another
    // logging thread could overwrite.
    gmtime_r(&tt, &tm);
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

const char* level_color(Level l) {
    switch (l) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[35m";
        case Level::Off: break;
    }
    return "";
}

constexpr const char* kDim = "\x1b[2m";
constexpr const char* kReset = "\x1b[0m";

// ---- the process-wide pipeline -----------------------------------------------------------------

// The filter in a form that is quick to test: one rule per distinct target, longest target first,
// so the first rule whose target is a prefix decides; the untargeted level comes last.
class CompiledFilter {
public:
    explicit CompiledFilter(const Filter& f) {
        for (const auto& d : f.directives()) {
            if (!d.target) {
                fallback_ = static_cast<std::uint8_t>(d.level);
                has_fallback_ = true;
                continue;
            }
            auto it = std::find_if(rules_.begin(), rules_.end(), [&](const Rule& r) { return r.target == *d.target; });
            if (it != rules_.end()) {
                it->level = static_cast<std::uint8_t>(d.level);  // a later directive overrides
            } else {
                rules_.push_back(Rule{*d.target, static_cast<std::uint8_t>(d.level)});
            }
        }
        // With `p2p=warn` and `p2p::relay=info`, the longer target is tried first, so an info
        // record from `p2p::relay` passes. The order among targets of equal length does not
        // matter, as two different ones cannot both be prefixes of the same text.
        std::stable_sort(rules_.begin(), rules_.end(),
                         [](const Rule& a, const Rule& b) { return a.target.size() > b.target.size(); });
        // The highest level that some rule allows; `enabled` uses it to turn down more detailed
        // records without scanning the rules.
        for (const auto& r : rules_) max_level_ = std::max(max_level_, r.level);
        if (has_fallback_) max_level_ = std::max(max_level_, fallback_);
    }

    bool enabled(Level level, std::string_view target) const {
        // The numeric order of Level matters here: zero is taken as off, and larger numbers as
        // more detail.
        const auto l = static_cast<std::uint8_t>(level);
        if (l == 0 || l > max_level_) return false;
        for (const auto& r : rules_) {
            const auto n = r.target.size();
            // The length test comes first so that target[0] is never read from an empty target.
            // The match is on bytes and ignores `::` boundaries, so a rule for `p2p` also covers
            // `p2px`.
            if (n == 0 || (n <= target.size() && r.target[0] == target[0] &&
                           std::char_traits<char>::compare(r.target.data(), target.data(), n) == 0)) {
                // The first match settles the answer even when it refuses; shorter targets and the
                // untargeted level are then not consulted.
                return l <= r.level;
            }
        }
        return has_fallback_ && l <= fallback_;
    }

private:
    struct Rule {
        std::string target;
        std::uint8_t level;
    };
    std::vector<Rule> rules_;
    std::uint8_t fallback_ = 0;
    bool has_fallback_ = false;
    std::uint8_t max_level_ = 0;
};

// Members are initialised in declaration order, so `filter` must stay ahead of `compiled`, which
// is built from it.
struct Pipeline {
    Pipeline(Filter f, std::shared_ptr<Sink> s) : filter(std::move(f)), compiled(filter), sink(std::move(s)) {}
    Filter filter;
    CompiledFilter compiled;
    std::shared_ptr<Sink> sink;
};

// Pipelines are immutable once published and never freed, so `enabled` and `emit` can use the
// current one through a plain atomic pointer without locking. Replacing a pipeline happens a
// handful of times per process (start-up, test captures), so keeping the old ones costs little.
std::mutex g_install_mu;
// The release store pairs with the acquire load in `current`, so a thread that sees the pointer
// also sees the finished pipeline behind it.
std::atomic<const Pipeline*> g_current{nullptr};

// The vector is deliberately never destroyed, so code that logs during static destruction at exit
// still finds its pipeline.
std::vector<std::unique_ptr<Pipeline>>& retained() {
    static auto* v = new std::vector<std::unique_ptr<Pipeline>>();
    return *v;
}

// Call with g_install_mu held, as the retained list has no lock of its own. The new pipeline takes
// effect once the caller stores the returned pointer in g_current.
const Pipeline* publish(Filter filter, std::shared_ptr<Sink> sink) {
    auto p = std::make_unique<Pipeline>(std::move(filter), std::move(sink));
    const Pipeline* raw = p.get();
    retained().push_back(std::move(p));
    return raw;
}

const Pipeline* current() {
    const Pipeline* p = g_current.load(std::memory_order_acquire);
    if (p) return p;
    // Nothing installed yet: errors go uncoloured to standard output.
    std::lock_guard lock(g_install_mu);
    // Another thread may have installed a pipeline between the first load and the lock; without
    // this second look the default would replace it.
    p = g_current.load(std::memory_order_acquire);
    if (!p) {
        p = publish(Filter({Directive{std::nullopt, Level::Error}}), std::make_shared<StreamSink>(stdout, false));
        g_current.store(p, std::memory_order_release);
    }
    return p;
}

}  // namespace

std::string_view level_name(Level l) {
    switch (l) {
        case Level::Off: return "OFF";
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "?";
}

// ---- filter ------------------------------------------------------------------------------------

tl::expected<Directive, std::string> parse_directive(std::string_view text) {
    const auto s = trim(text);
    if (s.empty()) return tl::make_unexpected(std::string("empty directive"));
    const auto eq = s.find('=');
    if (eq == std::string_view::npos) {
        if (auto l = parse_level(s)) return Directive{std::nullopt, *l};
        if (s.find_first_of("[]{}\" \t") != std::string_view::npos) {
            return tl::make_unexpected(fmt::format("invalid target `{}`", s));
        }
        // A bare target lets every level through, so `net` means the same as `net=trace`.
        return Directive{std::string(s), Level::Trace};
    }
    const auto target = trim(s.substr(0, eq));
    // The split is at the first `=`, so `a=b=c` fails on the level `b=c`, and `a=` fails on an
    // empty one.
    const auto level_text = trim(s.substr(eq + 1));
    if (target.empty()) return tl::make_unexpected(std::string("missing target before `=`"));
    if (target.find_first_of("[]{}\" \t") != std::string_view::npos) {
        return tl::make_unexpected(fmt::format("invalid target `{}`", target));
    }
    auto l = parse_level(level_text);
    if (!l) {
        return tl::make_unexpected(fmt::format(
            "invalid level `{}`: expected one of off, error, warn, info, debug, trace", level_text));
    }
    return Directive{std::string(target), *l};
}

// Works on the directives as listed, with the same rules as CompiledFilter; a change to the
// matching in one belongs in the other too.
bool Filter::enabled(Level level, std::string_view target) const {
    if (level == Level::Off) return false;
    const Directive* best = nullptr;
    std::size_t best_len = 0;
    const Directive* fallback = nullptr;
    for (const auto& d : directives_) {
        if (!d.target) {
            fallback = &d;  // a later directive of the same kind overrides an earlier one
            continue;
        }
        const auto& t = *d.target;
        // Two matching targets of equal length are the same text, so `>=` lets the later directive
        // win.
        if (t.size() <= target.size() && target.compare(0, t.size(), t) == 0 && (!best || t.size() >= best_len)) {
            best = &d;
            best_len = t.size();
        }
    }
    if (!best) best = fallback;
    if (!best) return false;
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(best->level);
}

// There is no untargeted entry, so with this list alone a target outside these prefixes is
// rejected even at error level.
std::vector<Directive> builtin_directives() {
    return {
        {std::string("kelu_audio"), Level::Debug},  {std::string("kelu_net"), Level::Debug},
        {std::string("kelu_client"), Level::Debug}, {std::string("p2p"), Level::Warn},
        {std::string("p2p::socket"), Level::Info},  {std::string("p2p::relay"), Level::Info},
        {std::string("p2p::gossip"), Level::Info},
    };
}

namespace {

std::vector<std::string_view> split_pieces(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // After a trailing comma `start` equals the size, where substr still gives an empty piece;
    // `start` then passes the size and the loop ends. Empty pieces are dropped, so `a,,b` yields
    // two.
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        auto piece = trim(text.substr(start, comma - start));
        if (!piece.empty()) out.push_back(piece);
        start = comma + 1;
    }
    return out;
}

}  // namespace

// Bad pieces are skipped one by one and the good ones kept; a null `err` skips them silently.
Filter normal_mode_filter(std::optional<std::string_view> env_value, std::FILE* err) {
    std::string_view text;
    if (env_value && ::text::is_utf8(*env_value)) text = *env_value;
    std::vector<Directive> out;
    for (auto piece : split_pieces(text)) {
        auto d = parse_directive(piece);
        if (d) {
            out.push_back(std::move(*d));
        } else if (err) {
            const auto line = fmt::format("ignoring `{}`: {}\n", piece, d.error());
            std::fwrite(line.data(), 1, line.size(), err);
            std::fflush(err);
        }
    }
    // A filter without directives would reject even errors, so an unset or wholly unusable value
    // falls back to the error level.
    if (out.empty()) out.push_back(Directive{std::nullopt, Level::Error});
    return Filter(std::move(out));
}

Filter dev_mode_filter(std::optional<std::string_view> env_value) {
    if (!env_value || !::text::is_utf8(*env_value)) return Filter(builtin_directives());
    std::vector<Directive> out;
    for (auto piece : split_pieces(*env_value)) {
        auto d = parse_directive(piece);
        // Unlike normal mode, one bad piece discards the whole value in favour of the built-in
        // list.
        if (!d) return Filter(builtin_directives());
        out.push_back(std::move(*d));
    }
    return Filter(std::move(out));
}

// ---- sinks -------------------------------------------------------------------------------------

std::string format_record(const Record& r, bool color) {
    std::string out;
    out.reserve(64 + r.target.size() + r.message.size());
    if (color) out += kDim;
    append_time(out, r.time);
    if (color) out += kReset;
    out += ' ';
    const auto name = level_name(r.level);
    if (color) out += level_color(r.level);
    // Pads on the left to five characters, the length of `ERROR`, so `WARN` gets one space and the
    // targets line up.
    for (std::size_t i = name.size(); i < 5; ++i) out += ' ';
    out += name;
    if (color) out += kReset;
    out += ' ';
    if (color) out += kDim;
    append_escaped(out, r.target, false);
    out += ':';
    if (color) out += kReset;
    out += ' ';
    append_escaped(out, r.message, false);
    for (const auto& f : r.fields) {
        out += ' ';
        append_escaped(out, f.name, false);
        out += '=';
        // The value `a b` is written as `name="a b"`; quotes and backslashes are escaped only
        // inside such quotes, where they would be ambiguous.
        if (needs_quotes(f.value)) {
            out += '"';
            append_escaped(out, f.value, true);
            out += '"';
        } else {
            append_escaped(out, f.value, false);
        }
    }
    out += '\n';
    return out;
}

void StreamSink::write(const Record& r) {
    const auto line = format_record(r, color_);
    // Formatting is done before the lock is taken, so other threads wait only for the write
    // itself.
    std::lock_guard lock(mu_);
    // A stream that is not connected swallows the line; that is not an error.
    flockfile(out_);
    // The stream lock is recursive, so these calls can take it again. Holding it across both keeps
    // other users of the same FILE from writing in between.
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
    funlockfile(out_);
}

// ---- the process-wide pipeline -----------------------------------------------------------------

void install(Mode mode) {
    const char* no_color = std::getenv("NO_COLOR");
    // NO_COLOR counts whatever its text, so even `0` turns colour off; an empty value is treated
    // as unset.
    const bool color = !(no_color && *no_color && ::text::is_utf8(no_color));
    const char* env = std::getenv(kFilterEnv);
    std::optional<std::string_view> value;
    // The view borrows the environment's storage, but the parsed directives copy their targets, so
    // it is needed only until the filter is built.
    if (env) value = std::string_view(env);
    Filter filter = mode == Mode::Development ? dev_mode_filter(value) : normal_mode_filter(value, stderr);
    install(std::move(filter), std::make_shared<StreamSink>(stdout, color));
}

void install(Filter filter, std::shared_ptr<Sink> sink) {
    std::lock_guard lock(g_install_mu);
    // The replaced pipeline stays in the retained list, so a thread already inside `emit` can
    // finish with its filter and sink.
    g_current.store(publish(std::move(filter), std::move(sink)), std::memory_order_release);
}

bool enabled(Level level, std::string_view target) { return current()->compiled.enabled(level, target); }

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
    // Loaded once, so the filter and the sink come from the same pipeline even if another is
    // installed meanwhile.
    const Pipeline* p = current();
    if (!p->compiled.enabled(level, target) || !p->sink) return;
    Record r;
    r.time = std::chrono::system_clock::now();
    r.level = level;
    r.target = std::string(target);
    r.message = std::move(message);
    r.fields = std::move(fields);
    // No lock is held here, so a sink must do its own locking against concurrent writes.
    p->sink->write(r);
}

// ---- capture -----------------------------------------------------------------------------------

struct Capture::Impl final : Sink {
    mutable std::mutex mu;
    std::vector<Record> records;
    // Not owned; it stays valid because published pipelines are never freed.
    const Pipeline* previous = nullptr;

    void write(const Record& r) override {
        std::lock_guard lock(mu);
        records.push_back(r);
    }
};

Capture::Capture() : impl_(std::make_shared<Impl>()) {
    // Must come before `install`, which replaces the pointer. `current` creates the default
    // pipeline if there is none, so this is never null.
    impl_->previous = current();
    // The pipeline shares ownership of the sink, which therefore outlives this object for threads
    // still writing to it.
    install(Filter({Directive{std::nullopt, Level::Trace}}), impl_);
}

Capture::~Capture() {
    {
        std::lock_guard lock(g_install_mu);
        g_current.store(impl_->previous, std::memory_order_release);
    }
    // The retired pipeline still refers to this sink; drop the records it holds.
    clear();
}

std::vector<Record> Capture::records() const {
    std::lock_guard lock(impl_->mu);
    // The copy is made under the lock, so the caller can read it while other threads go on
    // logging.
    return impl_->records;
}

// The needle may appear anywhere in the message, but the target must match exactly, not by prefix.
// An empty needle or target accepts every record.
std::vector<Record> Capture::find(std::string_view needle, std::string_view target) const {
    std::lock_guard lock(impl_->mu);
    std::vector<Record> out;
    for (const auto& r : impl_->records) {
        if (r.message.find(needle) == std::string::npos) continue;
        if (!target.empty() && r.target != target) continue;
        out.push_back(r);
    }
    return out;
}

void Capture::clear() {
    std::lock_guard lock(impl_->mu);
    impl_->records.clear();
    // clear() alone keeps the capacity, which the retained pipeline would hold on to until the
    // process ends.
    impl_->records.shrink_to_fit();
}

}  // namespace logging
