/*
 * Implements the host, device and stream interfaces on SDL2. The host starts the audio subsystem
 * and hands out device objects, which describe their configurations and open streams. An open
 * stream owns a heap-allocated core holding the callbacks; SDL's device thread reaches that core
 * through userdata, and the removal report reaches it through a registry keyed by device id. The
 * registry is shared between threads and guarded by its mutex.
 */
#include "src/audio/sdl_host.h"

#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include <SDL2/SDL.h>

namespace kelu_audio::host {
namespace {

std::string sdl_error() { return backend_error(SDL_GetError()); }

// Starts SDL's audio subsystem once per process; the failure text when it could not.
const std::optional<std::string>& init_audio() {
    // The outcome of the one attempt is kept, so a failed start is not retried and later callers
    // get the same text.
    static std::once_flag once;
    static std::optional<std::string> failure;
    std::call_once(once, [] {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) failure = sdl_error();
    });
    return failure;
}

// Both SDL's userdata and the registry hold raw pointers to this object, so its address must not
// change while the device is open.
struct StreamCore {
    DataCallback data;
    ErrorCallback error;
    std::size_t sample_size = 0;
    std::uint8_t silence = 0;
    bool output = false;
};

// Open streams by SDL device id, for device-loss reports from the GUI loop.
struct Registry {
    std::mutex mu;
    std::map<SDL_AudioDeviceID, StreamCore*> open;
};

Registry& registry() {
    static Registry r;
    return r;
}

// Runs on SDL's device thread. The length arrives in bytes and is passed on as a sample count over
// all channels: 3840 bytes of F32 stereo become 960 samples, or 480 frames.
void SDLCALL on_sdl_audio(void* userdata, Uint8* buffer, int len) {
    auto* core = static_cast<StreamCore*>(userdata);
    if (core->output) std::memset(buffer, core->silence, static_cast<std::size_t>(len));
    core->data(buffer, static_cast<std::size_t>(len) / core->sample_size);
}

class SdlStream final : public Stream {
public:
    SdlStream(std::unique_ptr<StreamCore> core, SDL_AudioDeviceID id) : core_(std::move(core)), id_(id) {
        std::lock_guard lk(registry().mu);
        registry().open[id_] = core_.get();
    }
    // The entry is erased first, so a removal report can no longer find the core. The lock is
    // released before closing, so nobody waits on the registry while SDL waits for the callback.
    // The core is a member and is destroyed after this body, hence after the last callback.
    ~SdlStream() override {
        {
            std::lock_guard lk(registry().mu);
            registry().open.erase(id_);
        }
        SDL_CloseAudioDevice(id_);  // waits for a running callback and ends the device thread
    }
    HostResult<void> play() override {
        if (SDL_GetAudioDeviceStatus(id_) == SDL_AUDIO_STOPPED) return tl::unexpected(HostError(kStreamDeviceGone));
        // SDL opens devices paused; this call is what lets the callback start running.
        SDL_PauseAudioDevice(id_, 0);
        return {};
    }

private:
    std::unique_ptr<StreamCore> core_;
    SDL_AudioDeviceID id_;
};

std::optional<SDL_AudioFormat> sdl_format(SampleFormat f) {
    switch (f) {
        case SampleFormat::F32: return AUDIO_F32SYS;
        case SampleFormat::I16: return AUDIO_S16SYS;
        case SampleFormat::I32: return AUDIO_S32SYS;
        case SampleFormat::U16: return AUDIO_U16SYS;
        default: return std::nullopt;
    }
}

class SdlDevice final : public Device {
public:
    // `index` < 0: the default device, opened with a null name.
    SdlDevice(Direction d, int index, std::string name) : dir_(d), index_(index), name_(std::move(name)) {}

    HostResult<std::string> name() const override {
        if (index_ >= 0) return name_;
        char* n = nullptr;
        SDL_AudioSpec spec{};
        if (SDL_GetDefaultAudioInfo(&n, &spec, capture()) != 0 || !n) return tl::unexpected(sdl_error());
        std::string out(n);
        // SDL allocates the default device's name for the caller, so it is copied and then freed.
        SDL_free(n);
        return out;
    }

    HostResult<std::vector<ConfigRange>> supported_configs(Direction d) const override {
        if (d != dir_) return std::vector<ConfigRange>{};
        // SDL mixes between any channel counts, so stereo is offered beside what the device reports.
        const std::uint16_t reported = channels_of(reported_spec());
        std::vector<ConfigRange> ranges{{reported, 8000, 192000, SampleFormat::F32}};
        // Skipped when the device already reports stereo, which would otherwise be listed twice.
        if (reported != 2) ranges.push_back({2, 8000, 192000, SampleFormat::F32});
        return ranges;
    }

    HostResult<DefaultConfig> default_config(Direction d) const override {
        if (d != dir_) return tl::unexpected(HostError(kConfigNotSupported));
        const SDL_AudioSpec spec = reported_spec();
        return DefaultConfig{channels_of(spec), spec.freq > 0 ? static_cast<std::uint32_t>(spec.freq) : 48000u,
                             SampleFormat::F32};
    }

    HostResult<std::unique_ptr<Stream>> build_stream(Direction d, const StreamConfig& config, SampleFormat format,
                                                     DataCallback data, ErrorCallback error) override {
        auto f = sdl_format(format);
        // These limits also keep the narrowing casts below exact: at most 8 channels fit Uint8,
        // and 384000 / 100 = 3840 buffer frames fit Uint16.
        if (d != dir_ || !f || config.channels == 0 || config.channels > 8 || config.rate == 0 ||
            config.rate > 384000)
            return tl::unexpected(HostError(kConfigNotSupported));
        if (const auto& failed = init_audio()) return tl::unexpected(*failed);

        auto core = std::make_unique<StreamCore>();
        core->data = std::move(data);
        core->error = std::move(error);
        core->sample_size = format_size(format);
        core->output = d == Direction::Output;

        SDL_AudioSpec want{};
        want.freq = static_cast<int>(config.rate);
        want.format = *f;
        want.channels = static_cast<Uint8>(config.channels);
        // Ten milliseconds of frames, such as 480 at 48000 Hz; a rate under 100 would divide to 0,
        // so at least one frame is requested.
        want.samples = static_cast<Uint16>(config.rate / 100 > 0 ? config.rate / 100 : 1);
        want.callback = &on_sdl_audio;
        want.userdata = core.get();
        SDL_AudioSpec got{};
        const SDL_AudioDeviceID id =
            SDL_OpenAudioDevice(index_ >= 0 ? name_.c_str() : nullptr, capture(), &want, &got, 0);
        if (id == 0) return tl::unexpected(sdl_error());
        // The silence byte is known only once the device is open. Setting it here is in time
        // because the device is still paused and the callback has not run.
        core->silence = got.silence;
        return std::unique_ptr<Stream>(std::make_unique<SdlStream>(std::move(core), id));
    }

private:
    int capture() const { return dir_ == Direction::Input ? 1 : 0; }

    static std::uint16_t channels_of(const SDL_AudioSpec& spec) { return spec.channels > 0 ? spec.channels : 2; }

    // What SDL reports for the device; zeros when the driver reports nothing.
    SDL_AudioSpec reported_spec() const {
        SDL_AudioSpec spec{};
        int rc = index_ >= 0 ? SDL_GetAudioDeviceSpec(index_, capture(), &spec)
                             : [&] {
                                   char* n = nullptr;
                                   int r = SDL_GetDefaultAudioInfo(&n, &spec, capture());
                                   if (n) SDL_free(n);
                                   return r;
                               }();
        // A failed query may leave partial values, so the spec is zeroed; callers then fall back
        // to 2 channels and 48000 Hz.
        if (rc != 0) spec = SDL_AudioSpec{};
        return spec;
    }

    Direction dir_;
    int index_;
    std::string name_;
};

class SdlHost final : public Host {
public:
    HostResult<std::vector<DevicePtr>> devices(Direction d) override {
        if (const auto& failed = init_audio()) return tl::unexpected(*failed);
        const int capture = d == Direction::Input ? 1 : 0;
        const int n = SDL_GetNumAudioDevices(capture);
        if (n < 0) return tl::unexpected(sdl_error());
        std::vector<DevicePtr> out;
        for (int i = 0; i < n; ++i)
            if (const char* name = SDL_GetAudioDeviceName(i, capture))
                out.push_back(std::make_shared<SdlDevice>(d, i, name));
        return out;
    }

    DevicePtr default_device(Direction d) override {
        if (init_audio()) return nullptr;
        // A driver that can't enumerate (-1) may still open its default device.
        if (SDL_GetNumAudioDevices(d == Direction::Input ? 1 : 0) == 0) return nullptr;
        // Index -1 selects the null device name on opening, and makes name() and reported_spec()
        // ask SDL for the current default.
        return std::make_shared<SdlDevice>(d, -1, std::string());
    }
};

}  // namespace

Host& sdl_host() {
    static SdlHost host;
    return host;
}

bool sdl_device_removed(std::uint32_t device_id) {
    // The lock is held across the error callback, so the stream's destructor cannot free the core
    // meanwhile. The callback must therefore not open or destroy a stream on this thread, as both
    // take this non-recursive mutex.
    std::lock_guard lk(registry().mu);
    auto it = registry().open.find(device_id);
    if (it == registry().open.end()) return false;
    if (it->second->error) it->second->error(kDeviceGone);
    return true;
}

}  // namespace kelu_audio::host
