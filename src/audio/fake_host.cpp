/*
 * Plays back scripted answers in place of real audio devices. A FakeHost lists its added devices,
 * a FakeDevice answers from its fields, and each successful build_stream yields a FakeStream plus
 * a control block recorded in the host. Stream and test share that block, so the test can run the
 * callbacks by hand and still inspect the state after the stream is gone.
 */
#include "src/audio/fake_host.h"

namespace kelu_audio::host {
namespace {

class FakeStream final : public Stream {
public:
    FakeStream(std::shared_ptr<FakeStreamControl> c, std::optional<std::string> play_error)
        : control_(std::move(c)), play_error_(std::move(play_error)) {}
    // Clearing the callbacks releases whatever they captured, as the layer's contract demands, and
    // turns later feed and raise_error calls into no-ops.
    ~FakeStream() override {
        control_->playing = false;
        control_->closed = true;
        control_->data = nullptr;
        control_->error = nullptr;
    }
    HostResult<void> play() override {
        // A scripted failure leaves playing false and the stream open.
        if (play_error_) return tl::unexpected(*play_error_);
        control_->playing = true;
        return {};
    }

private:
    std::shared_ptr<FakeStreamControl> control_;
    std::optional<std::string> play_error_;
};

}  // namespace

std::shared_ptr<FakeDevice> FakeDevice::make(Direction d, std::optional<std::string> name,
                                             std::vector<ConfigRange> ranges) {
    auto dev = std::make_shared<FakeDevice>();
    dev->device_name = std::move(name);
    dev->direction = d;
    dev->ranges = std::move(ranges);
    return dev;
}

HostResult<std::string> FakeDevice::name() const {
    if (!device_name) return tl::unexpected(HostError(kDeviceGone));
    return *device_name;
}

HostResult<std::vector<ConfigRange>> FakeDevice::supported_configs(Direction d) const {
    if (d != direction) return std::vector<ConfigRange>{};
    // Entries are used up one per call, then ranges takes over. With a single scripted error, the
    // first pass of choose_stream_config fails and its second pass sees the normal ranges.
    if (!scripted_ranges.empty()) {
        auto next = std::move(scripted_ranges.front());
        scripted_ranges.pop_front();
        return next;
    }
    return ranges;
}

HostResult<DefaultConfig> FakeDevice::default_config(Direction d) const {
    if (d != direction) return tl::unexpected(HostError(kConfigNotSupported));
    return default_cfg;
}

HostResult<std::unique_ptr<Stream>> FakeDevice::build_stream(Direction d, const StreamConfig& config,
                                                             SampleFormat format, DataCallback data,
                                                             ErrorCallback error) {
    // Comes before the direction check, so a scripted failure wins even for the wrong direction.
    // Failed builds leave no entry in the host's streams.
    if (build_error) return tl::unexpected(*build_error);
    if (d != direction) return tl::unexpected(HostError(kConfigNotSupported));
    auto control = std::make_shared<FakeStreamControl>();
    control->direction = d;
    control->config = config;
    control->format = format;
    control->data = std::move(data);
    control->error = std::move(error);
    // A device never added to a host has no list to record in, but its stream still works.
    if (host) host->streams.push_back(control);
    return std::unique_ptr<Stream>(std::make_unique<FakeStream>(control, play_error));
}

void FakeHost::add(std::shared_ptr<FakeDevice> device, bool is_default) {
    // A plain back pointer: the host must outlive any build_stream call on the device.
    device->host = this;
    // Must come before the move below empties the pointer. A later default of the same direction
    // replaces the earlier one.
    if (is_default) (device->direction == Direction::Input ? default_input_ : default_output_) = device;
    devices_.push_back(std::move(device));
}

HostResult<std::vector<DevicePtr>> FakeHost::devices(Direction d) {
    if (list_error) return tl::unexpected(backend_error(*list_error));
    std::vector<DevicePtr> out;
    for (const auto& dev : devices_) {
        if (dev->direction != d) continue;
        // Only devices whose configurations of the direction can be read and are not empty; the
        // listing itself must not use up a scripted answer.
        const auto& r = dev->scripted_ranges.empty() ? dev->ranges : dev->scripted_ranges.front();
        if (r && !r->empty()) out.push_back(dev);
    }
    return out;
}

// Not filtered as the listing is: a default whose ranges are empty or unreadable is still
// returned.
DevicePtr FakeHost::default_device(Direction d) {
    return d == Direction::Input ? default_input_ : default_output_;
}

// Searches from the newest back, and includes streams already closed.
std::shared_ptr<FakeStreamControl> FakeHost::last_stream(Direction d) const {
    for (auto it = streams.rbegin(); it != streams.rend(); ++it)
        if ((*it)->direction == d) return *it;
    return nullptr;
}

}  // namespace kelu_audio::host
