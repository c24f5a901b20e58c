// Early return on error for tl::expected.
//
// Plain functions (a GNU statement expression; g++ and clang accept it):
//
//   tl::expected<Header, Error> read_header(wire::Reader& r) {
//       auto magic = KELU_TRY(r.u32());        // returns the error to our caller, or the value
//       KELU_TRY(check_magic(magic));          // works for expected<void, E> too
//       ...
//   }
//
// Coroutines (a declaration, not an expression):
//
//   rt::Task<Result<Bytes>> fetch(...) {
//       KELU_CO_TRY(auto conn, co_await ep.connect(addr, alpn));
//       KELU_CO_TRY_VOID(co_await send.finish());
//       ...
//   }
//
// What they cannot do:
// - KELU_TRY must not be used in a coroutine: a `return` inside it is ill-formed there, and g++ 12
//   mishandles `co_await` inside statement expressions. Use KELU_CO_TRY.
// - KELU_CO_TRY declares a variable, so it is a statement of its own: it cannot stand inside a larger
//   expression, and it cannot be the only statement under an `if` without braces.
// - The error is passed on as `tl::unexpected(e)`: the caller's error type must be constructible from
//   the callee's (the same type, or one with a converting constructor). Anything else is a compile error.
#pragma once

#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

namespace base::detail {

template <class R>
decltype(auto) try_take(R&& r) {
    using T = typename std::remove_cvref_t<R>::value_type;
    if constexpr (std::is_void_v<T>)
        return;
    else
        return T(std::move(*r));
}

}  // namespace base::detail

#define KELU_TRY_CONCAT_(a, b) a##b
#define KELU_TRY_CONCAT(a, b) KELU_TRY_CONCAT_(a, b)

#define KELU_TRY(...)                                                                        \
    ({                                                                                       \
        auto&& kelu_try_r_ = (__VA_ARGS__);                                                  \
        if (!kelu_try_r_) return ::tl::unexpected(std::move(kelu_try_r_).error());           \
        ::base::detail::try_take(std::move(kelu_try_r_));                                    \
    })

#define KELU_CO_TRY_IMPL_(decl, tmp, ...)                                                    \
    auto tmp = (__VA_ARGS__);                                                                \
    if (!tmp) co_return ::tl::unexpected(std::move(tmp).error());                            \
    decl = std::move(*tmp)

#define KELU_CO_TRY(decl, ...) KELU_CO_TRY_IMPL_(decl, KELU_TRY_CONCAT(kelu_co_try_, __COUNTER__), __VA_ARGS__)

#define KELU_CO_TRY_VOID_IMPL_(tmp, ...)                                                     \
    auto tmp = (__VA_ARGS__);                                                                \
    if (!tmp) co_return ::tl::unexpected(std::move(tmp).error())

#define KELU_CO_TRY_VOID(...) KELU_CO_TRY_VOID_IMPL_(KELU_TRY_CONCAT(kelu_co_try_, __COUNTER__), __VA_ARGS__)
