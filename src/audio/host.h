// The audio device layer: hosts with input and output devices, and streams that call a data
// callback on a thread of the layer. Two back-ends implement it: SDL2 (sdl_host.h) for real devices
// and a scripted fake (fake_host.h) for tests.
//
//   host::Host& h = host::sdl_host();
//   auto devices = h.devices(Direction::Input);            // names via device->name()
//   auto stream = device->build_stream(Direction::Input, {1, 48000}, SampleFormat::F32,
//                                      [](void* data, std::size_t n) { ... }, [](const std::string& e) { ... });
//   (*stream)->play();
//   stream->reset();                                        // stops it; no callback runs afterwards
//
// Contract:
// - Failures are the layer's own texts (`HostError`), passed on unchanged by the callers.
// - The data callback gets `n` interleaved samples of the stream's sample format: an input stream's
//   buffer to read, an output stream's buffer to fill. It runs on the layer's stream thread, never
//   two at once for one stream, and must not wait, lock or log.
// - The error callback runs on whichever thread reports the error (for SDL, the thread that forwards
//   a device removal); it may log.
// - Destroying a stream stops it and releases both callbacks (and whatever they own) before the
//   destructor returns.
// - Host and device operations run on the caller's thread and may block it briefly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "src/audio/sample_format.h"

namespace kelu_audio {

enum class Direction { Input, Output };

}  // namespace kelu_audio

namespace kelu_audio::host {

using HostError = std::string;
template <class T>
using HostResult = tl::expected<T, HostError>;

// Texts of the device layer's failures that callers may see (and tests compare).
inline constexpr const char* kDeviceGone =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr const char* kStreamDeviceGone = "the device associated with the stream is no longer available";
inline constexpr const char* kConfigNotSupported = "The requested stream configuration is not supported by the device.";
inline constexpr const char* kInvalidArgument =
    "The requested device does not support this capability (invalid argument)";
std::string backend_error(std::string_view description);  // "A backend-specific error has occurred: {}"

// One supported configuration range of a device for one direction.
struct ConfigRange {
    std::uint16_t channels = 0;
    std::uint32_t min_rate = 0;
    std::uint32_t max_rate = 0;
    SampleFormat format = SampleFormat::F32;

    bool contains(std::uint32_t rate) const { return min_rate <= rate && max_rate >= rate; }
};

// A device's default configuration for one direction.
struct DefaultConfig {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    SampleFormat format = SampleFormat::F32;
};

// A requested stream configuration; the buffer size is always the layer's default.
struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    bool operator==(const StreamConfig&) const = default;
};

// Readable form for records: "StreamConfig { channels: 2, sample_rate: 48000, buffer_size: Default }".
std::string describe(const StreamConfig& c);

using DataCallback = std::function<void(void* data, std::size_t samples)>;
using ErrorCallback = std::function<void(const std::string& error)>;

// A built stream. Destroying it stops it.
class Stream {
public:
    virtual ~Stream() = default;
    virtual HostResult<void> play() = 0;
};

class Device {
public:
    virtual ~Device() = default;
    virtual HostResult<std::string> name() const = 0;
    // A device of the other direction yields an empty list.
    virtual HostResult<std::vector<ConfigRange>> supported_configs(Direction d) const = 0;
    virtual HostResult<DefaultConfig> default_config(Direction d) const = 0;
    virtual HostResult<std::unique_ptr<Stream>> build_stream(Direction d, const StreamConfig& config,
                                                             SampleFormat format, DataCallback data,
                                                             ErrorCallback error) = 0;
};

using DevicePtr = std::shared_ptr<Device>;

class Host {
public:
    virtual ~Host() = default;
    // The devices that can serve `d`, in the layer's order.
    virtual HostResult<std::vector<DevicePtr>> devices(Direction d) = 0;
    // The default device of `d`, or nullptr when there is none.
    virtual DevicePtr default_device(Direction d) = 0;
};

}  // namespace kelu_audio::host
