// UTF-8 validation shared by every layer that accepts text from outside.
#pragma once

#include <string_view>

namespace text {

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view s) noexcept;

}  // namespace text
