// Structured logging: records with a UTC time, a level, a target (the module path, such as
// `kelu_net::gossip` or `p2p::endpoint`), a message and named fields, filtered by directives and
// written as one line each to standard output.
//
//   logging::info("kelu_net::gossip", "joined room {}", name);
//   logging::warn("kelu_net::gossip", {{"peer", peer_hex}, {"room", room}}, "verification failed: {}", err);
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace logging {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level l);  // "ERROR", "WARN", ...

struct Field {
    std::string name;
    std::string value;

    Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
    Field(std::string_view n, std::string_view v) : name(n), value(v) {}
    Field(std::string_view n, const char* v) : name(n), value(v) {}
    template <class T>
    Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
};

struct Record {
    std::chrono::system_clock::time_point time;
    Level level = Level::Info;
    std::string target;
    std::string message;
    std::vector<Field> fields;
};

// ---- filter ------------------------------------------------------------------------------------

// One directive: an optional target prefix and the most verbose level let through for it.
struct Directive {
    std::optional<std::string> target;
    Level level = Level::Error;
    bool operator==(const Directive&) const = default;
};

// Parses "target=level", "level" or "target" (which means TRACE). Levels are case-insensitive:
// trace, debug, info, warn, error, off.
tl::expected<Directive, std::string> parse_directive(std::string_view text);

class Filter {
public:
    Filter() = default;
    explicit Filter(std::vector<Directive> d) : directives_(std::move(d)) {}
    // The most specific directive whose target is a text prefix of `target` decides (the longest
    // target; a directive without a target comes last). No match: dropped.
    bool enabled(Level level, std::string_view target) const;
    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;
};

// The built-in directives of development mode.
std::vector<Directive> builtin_directives();

// Normal mode: lenient; invalid pieces are reported on `err` as "ignoring `{}`: {}" and skipped;
// no remaining directive gives ERROR for every target.
Filter normal_mode_filter(std::optional<std::string_view> env_value, std::FILE* err = stderr);
// Development mode: strict; the variable is used only when set and entirely valid, else the built-ins.
Filter dev_mode_filter(std::optional<std::string_view> env_value);

// ---- sinks -------------------------------------------------------------------------------------

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Record& r) = 0;
};

// Formats one record as a line: time, level, target, message and fields.
std::string format_record(const Record& r, bool color);

// Writes formatted lines to a FILE* (standard output by default), flushing each one.
class StreamSink final : public Sink {
public:
    explicit StreamSink(std::FILE* out, bool color) : out_(out), color_(color) {}
    void write(const Record& r) override;

private:
    std::FILE* out_;
    bool color_;
    std::mutex mu_;
};

// ---- the process-wide pipeline -----------------------------------------------------------------

enum class Mode { Normal, Development };

// Reads KELU_LOG and NO_COLOR and installs the filter and the standard-output sink. Called once, first.
void install(Mode mode);
// Installs a given filter and sink (tests, tools).
void install(Filter filter, std::shared_ptr<Sink> sink);

// The name of the log-filter environment variable.
inline constexpr const char* kFilterEnv = "KELU_LOG";

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});

// Captures records for tests while alive, with every level let through (the previous pipeline
// is restored on destruction). Captures from every thread.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::vector<Record> records() const;
    // Records whose message contains `needle` (and target equals `target` when given).
    std::vector<Record> find(std::string_view needle, std::string_view target = {}) const;
    void clear();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// ---- call helpers ------------------------------------------------------------------------------

template <class... Args>
void log(Level l, std::string_view target, std::initializer_list<Field> fields, fmt::format_string<Args...> f,
         Args&&... args) {
    if (!enabled(l, target)) return;
    emit(l, target, fmt::format(f, std::forward<Args>(args)...), std::vector<Field>(fields));
}

#define KELU_LOG_LEVEL_FN(name, lvl)                                                                             \
    template <class... Args>                                                                                     \
    void name(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {                          \
        log(lvl, target, {}, f, std::forward<Args>(args)...);                                                    \
    }                                                                                                            \
    template <class... Args>                                                                                     \
    void name(std::string_view target, std::initializer_list<Field> fields, fmt::format_string<Args...> f,       \
              Args&&... args) {                                                                                  \
        log(lvl, target, fields, f, std::forward<Args>(args)...);                                                \
    }

KELU_LOG_LEVEL_FN(error, Level::Error)
KELU_LOG_LEVEL_FN(warn, Level::Warn)
KELU_LOG_LEVEL_FN(info, Level::Info)
KELU_LOG_LEVEL_FN(debug, Level::Debug)
KELU_LOG_LEVEL_FN(trace, Level::Trace)
#undef KELU_LOG_LEVEL_FN

}  // namespace logging
