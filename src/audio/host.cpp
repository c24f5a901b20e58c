/*
 * Formats two fixed texts of the device layer; the doubled braces in the format string print as
 * single literal ones.
 */
#include "src/audio/host.h"

#include <fmt/format.h>

namespace kelu_audio::host {

std::string backend_error(std::string_view description) {
    return fmt::format("A backend-specific error has occurred: {}", description);
}

std::string describe(const StreamConfig& c) {
    return fmt::format("StreamConfig {{ channels: {}, sample_rate: {}, buffer_size: Default }}", c.channels, c.rate);
}

}  // namespace kelu_audio::host
