// Helpers shared by the audio tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.h"
#include "src/audio/error.h"
#include "src/audio/fake_host.h"

namespace kelu_audio::testing {

// The value of field `name` in `r`, or nullopt.
inline std::optional<std::string> field(const logging::Record& r, std::string_view name) {
    for (const auto& f : r.fields)
        if (f.name == name) return f.value;
    return std::nullopt;
}

// One fake device, the host's default, opened by `open` (capture::open_capture or
// playback::open_playback); the test then plays the device thread through `stream`.
template <class Opened>
struct FakeRig {
    using Open = AudioResult<Opened> (*)(host::Host&, const std::optional<std::string>&);

    FakeRig(Direction d, std::string name, std::vector<host::ConfigRange> ranges,
            std::optional<host::DefaultConfig> def, Open open_fn)
        : device(host::FakeDevice::make(d, std::move(name), std::move(ranges))), direction(d), open_(open_fn) {
        if (def) device->default_cfg = *def;
        fake.add(device, true);
    }

    // Opens; on failure keeps the error in `error`.
    bool open() {
        auto r = open_(fake, std::nullopt);
        if (!r) {
            error = r.error();
            return false;
        }
        opened.emplace(std::move(*r));
        stream = fake.last_stream(direction);
        return true;
    }

    host::FakeHost fake;
    std::shared_ptr<host::FakeDevice> device;
    Direction direction;
    std::optional<Opened> opened;
    std::shared_ptr<host::FakeStreamControl> stream;
    AudioError error;

private:
    Open open_;
};

}  // namespace kelu_audio::testing
