// One spelling for an error's display text: every error type has a free `to_string(const E&)` found
// by argument-dependent lookup, returning its display text ("connection failed: timed out"). The
// fmt formatter of an error type is derived from it once, with KELU_ERROR_FORMATTER at global scope:
//
//   namespace p2p { struct Error { ... }; std::string to_string(const Error& e); }
//   KELU_ERROR_FORMATTER(p2p::Error)
//
//   log::warn(kTarget, "dial failed: {}", err);     // formats through to_string
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace base {

// An error type whose display text `to_string(e)` finds by argument-dependent lookup.
template <class E>
concept DisplayError = requires(const E& e) {
    { to_string(e) } -> std::convertible_to<std::string_view>;
};

template <DisplayError E>
struct ErrorFormatter : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const E& e, Ctx& ctx) const {
        // Keep a string result alive while it is formatted.
        const auto& text = to_string(e);
        return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
    }
};

}  // namespace base

#define KELU_ERROR_FORMATTER(Type) \
    template <>                    \
    struct fmt::formatter<Type> : ::base::ErrorFormatter<Type> {}
