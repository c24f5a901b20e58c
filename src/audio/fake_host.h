// A scripted device layer for tests: devices with given names, ranges, default configurations and
// failures; streams that the test drives by hand on its own thread.
//
//   host::FakeHost fake;
//   fake.add(host::FakeDevice::input("Mic", {{1, 8000, 96000, SampleFormat::I16}}), /*is_default=*/true);
//   auto opened = capture::open_capture(fake, std::nullopt);
//   std::vector<std::int16_t> buf(480);
//   fake.last_stream(Direction::Input)->feed(buf.data(), buf.size());   // runs the data callback
//
// Not thread-safe: one test thread sets it up and drives it.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/audio/host.h"

namespace kelu_audio::host {

struct FakeDevice final : Device {
    std::optional<std::string> device_name;  // nullopt: the name can't be read
    Direction direction = Direction::Input;
    HostResult<std::vector<ConfigRange>> ranges = std::vector<ConfigRange>{};
    // When not empty, each supported_configs call of the device's direction takes the next entry
    // instead of `ranges`.
    mutable std::deque<HostResult<std::vector<ConfigRange>>> scripted_ranges;
    HostResult<DefaultConfig> default_cfg = tl::unexpected(HostError("no default config"));
    std::optional<std::string> build_error;  // build_stream fails with this text
    std::optional<std::string> play_error;   // play fails with this text

    static std::shared_ptr<FakeDevice> make(Direction d, std::optional<std::string> name,
                                            std::vector<ConfigRange> ranges);
    static std::shared_ptr<FakeDevice> input(std::optional<std::string> name, std::vector<ConfigRange> ranges) {
        return make(Direction::Input, std::move(name), std::move(ranges));
    }
    static std::shared_ptr<FakeDevice> output(std::optional<std::string> name, std::vector<ConfigRange> ranges) {
        return make(Direction::Output, std::move(name), std::move(ranges));
    }

    HostResult<std::string> name() const override;
    HostResult<std::vector<ConfigRange>> supported_configs(Direction d) const override;
    HostResult<DefaultConfig> default_config(Direction d) const override;
    HostResult<std::unique_ptr<Stream>> build_stream(Direction d, const StreamConfig& config, SampleFormat format,
                                                     DataCallback data, ErrorCallback error) override;

    class FakeHost* host = nullptr;
};

// The test's view of a built stream; it outlives the stream.
struct FakeStreamControl {
    Direction direction = Direction::Input;
    StreamConfig config;
    SampleFormat format = SampleFormat::F32;
    bool playing = false;
    bool closed = false;  // the stream was destroyed; its callbacks are gone
    DataCallback data;
    ErrorCallback error;

    // Runs the data callback on a buffer of `samples` samples of the stream's format.
    void feed(void* buffer, std::size_t samples) {
        if (data) data(buffer, samples);
    }
    void raise_error(const std::string& text) {
        if (error) error(text);
    }
};

class FakeHost final : public Host {
public:
    void add(std::shared_ptr<FakeDevice> device, bool is_default = false);
    std::optional<std::string> list_error;  // devices() fails with this text

    HostResult<std::vector<DevicePtr>> devices(Direction d) override;
    DevicePtr default_device(Direction d) override;

    // The stream built last for `d`, or nullptr.
    std::shared_ptr<FakeStreamControl> last_stream(Direction d) const;
    std::vector<std::shared_ptr<FakeStreamControl>> streams;

private:
    std::vector<std::shared_ptr<FakeDevice>> devices_;
    std::shared_ptr<FakeDevice> default_input_;
    std::shared_ptr<FakeDevice> default_output_;
};

}  // namespace kelu_audio::host
