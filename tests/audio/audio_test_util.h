// Helpers shared by the audio tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/log/log.h"

namespace kelu_audio::testing {

// The value of field `name` in `r`, or nullopt.
inline std::optional<std::string> field(const logging::Record& r, std::string_view name) {
    for (const auto& f : r.fields)
        if (f.name == name) return f.value;
    return std::nullopt;
}

}  // namespace kelu_audio::testing
