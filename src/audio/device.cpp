/*
 * Picks a device and stream settings for one direction and logs the outcome under that direction's
 * target. The full path is choose: choose_device finds the device, choose_stream_config reduces
 * its listed ranges to one configuration, and check_rate compares the resulting rate with 48 kHz.
 * The first step that fails ends the path, and its text goes back unchanged. The helpers at the
 * top hold the rules that differ between input and output. No state survives a call, so a later
 * call can give another answer when the devices have changed.
 */
#include "src/audio/device.h"

#include <cmath>

#include <fmt/format.h>

#include "platform/log/log.h"

namespace kelu_audio::device {
namespace {

// Both views point at string literals, so a Side can be copied and kept freely.
struct Side {
    std::string_view target;
    std::string_view word;  // "input" / "output"
};

Side side(Direction d) {
    if (d == Direction::Input) return {"kelu_audio::capture", "input"};
    return {"kelu_audio::playback", "output"};
}

// Hard limit, applied before any scoring: a 4-channel range is dropped for input but stays a
// candidate for output.
bool channels_accepted(Direction d, std::uint16_t ch) {
    if (d == Direction::Input) return ch == 1 || ch == 2;
    return ch >= 1 && ch <= 8;
}

// Lower preferred: input by count; output stereo 0, mono 1, n channels n + 2.
int channel_score(Direction d, std::uint16_t ch) {
    if (d == Direction::Input) return ch;
    if (ch == 2) return 0;
    if (ch == 1) return 1;
    return ch + 2;
}

// Used only for the device default, where too many channels are reduced instead of refused: a
// 6-channel input default is requested with 2.
std::uint16_t clamp_channels(Direction d, std::uint16_t ch) {
    const std::uint16_t max = d == Direction::Input ? 2 : 8;
    return ch < max ? ch : max;
}

// Format rank decides first and channel score only breaks ties; a full tie keeps the range listed
// earlier. With equal ranks on output, 6 channels score 8 and stereo scores 0, so stereo replaces
// it. Empty when no range passes the filters.
std::optional<host::ConfigRange> best_range(Direction d, const std::vector<host::ConfigRange>& ranges,
                                            bool need_target_rate) {
    std::optional<host::ConfigRange> best;
    for (const auto& r : ranges) {
        auto rank = format_rank(r.format);
        if (!rank || !channels_accepted(d, r.channels)) continue;
        if (need_target_rate && !r.contains(kTargetRate)) continue;
        if (!best) {
            best = r;
            continue;
        }
        // The dereference relies on the filter above: best only ever holds a range whose format
        // has a rank.
        const int best_rank = *format_rank(best->format);
        if (*rank < best_rank || (*rank == best_rank && channel_score(d, r.channels) < channel_score(d, best->channels)))
            best = r;
    }
    return best;
}

}  // namespace

std::string_view log_target(Direction d) { return side(d).target; }

// A failed listing is returned as an error at once; the default device is tried only when the
// listing worked but held no match.
tl::expected<host::DevicePtr, std::string> choose_device(host::Host& host, Direction d,
                                                         const std::optional<std::string>& name) {
    const Side s = side(d);
    host::DevicePtr chosen;
    if (name) {
        auto devices = host.devices(d);
        if (!devices) return tl::unexpected(devices.error());
        for (const auto& dev : *devices) {
            auto n = dev->name();
            // Devices whose name can't be read are passed over, and the first of several equal
            // names wins.
            if (n && *n == *name) {
                chosen = dev;
                break;
            }
        }
        if (!chosen) chosen = host.default_device(d);
        if (!chosen) return tl::unexpected(fmt::format("{} device '{}' not found", s.word, *name));
    } else {
        chosen = host.default_device(d);
        if (!chosen) return tl::unexpected(fmt::format("no {} device available", s.word));
    }
    auto n = chosen->name();
    // An unreadable name doesn't fail the choice; the record then carries an empty device field.
    logging::debug(s.target, {{"device", n ? fmt::format("{:?}", *n) : std::string()}}, "using {} device", s.word);
    return chosen;
}

tl::expected<ChosenConfig, std::string> choose_stream_config(Direction d, const host::Device& device) {
    const Side s = side(d);
    for (bool need_target_rate : {true, false}) {
        // Read again in each pass, so a failure in the first pass still leaves the second a
        // chance.
        auto ranges = device.supported_configs(d);
        if (!ranges) {
            logging::warn(s.target, {{"e", ranges.error()}},
                          "reading the supported {} configurations failed; trying the next fallback", s.word);
            continue;
        }
        auto best = best_range(d, *ranges, need_target_rate);
        if (!best) continue;
        // Reached only in the second pass. A device listing just 44100 to 44100 is still asked for
        // 48000, with this warning.
        if (!best->contains(kTargetRate))
            logging::warn(s.target, {{"min_rate", best->min_rate}, {"max_rate", best->max_rate}},
                          "device doesn't list 48kHz; requesting it anyway (OS may resample)");
        ChosenConfig chosen{{best->channels, kTargetRate}, best->format};
        logging::debug(s.target,
                       {{"config", host::describe(chosen.config)},
                        {"channels", best->channels},
                        {"sample_format", format_name(best->format)}},
                       "selected {} config", s.word);
        return chosen;
    }

    // Unlike the passes above, this fallback keeps the device's own rate, so it is the one result
    // that can make check_rate warn when called from choose.
    auto def = device.default_config(d);
    if (def && is_consumable(def->format)) {
        ChosenConfig chosen{{clamp_channels(d, def->channels), def->rate}, def->format};
        logging::warn(s.target,
                      {{"config", host::describe(chosen.config)},
                       {"channels", chosen.config.channels},
                       {"sample_format", format_name(def->format)},
                       {"native_rate", def->rate}},
                      "using device default config as fallback");
        return chosen;
    }

    // Nothing fits: say what the device offers, then fail.
    auto n = device.name();
    // The name is only for the texts below, so failing to read it must not hide the real failure.
    const std::string device_name = n ? *n : std::string("<unknown>");
    auto ranges = device.supported_configs(d);
    if (!ranges) {
        logging::warn(s.target, {{"device_name", device_name}, {"e", ranges.error()}},
                      "reading the supported {} configurations failed during diagnostics", s.word);
    } else {
        for (const auto& r : *ranges)
            logging::warn(s.target,
                          {{"device_name", device_name},
                           {"format", format_name(r.format)},
                           {"channels", r.channels},
                           {"min_rate", r.min_rate},
                           {"max_rate", r.max_rate}},
                          "available {} config", s.word);
        if (ranges->empty())
            logging::warn(s.target, {{"device_name", device_name}}, "the device lists no supported {} configurations",
                          s.word);
    }
    // Shows a default that was refused above because its format is not consumable; a default that
    // can't be read is left out.
    auto again = device.default_config(d);
    if (again)
        logging::warn(s.target,
                      {{"device_name", device_name},
                       {"format", format_name(again->format)},
                       {"channels", again->channels},
                       {"rate", again->rate}},
                      "device default {} config", s.word);
    return tl::unexpected(fmt::format("no suitable {} config found for device '{}'", s.word, device_name));
}

// 44100 gives about 1.088 and warns; 47990 gives about 1.0002 and stays quiet. A rate of 0 gives
// infinity instead of a division by zero, and so warns too.
double check_rate(Direction d, std::uint32_t stream_rate) {
    const double ratio = stream_rate == 0 ? HUGE_VAL : static_cast<double>(kTargetRate) / static_cast<double>(stream_rate);
    if (std::abs(ratio - 1.0) > 0.001) {
        const bool input = d == Direction::Input;
        logging::warn(side(d).target,
                      {{"actual_rate", stream_rate}, {"target_rate", kTargetRate}, {"resample_ratio", ratio}},
                      "{}", input ? "capture will resample from device native rate"
                                  : "playback will resample to device native rate");
    }
    return ratio;
}

tl::expected<Choice, std::string> choose(host::Host& host, Direction d, const std::optional<std::string>& name) {
    auto device = choose_device(host, d, name);
    if (!device) return tl::unexpected(device.error());
    auto chosen = choose_stream_config(d, **device);
    if (!chosen) return tl::unexpected(chosen.error());
    check_rate(d, chosen->config.rate);
    // The device pointer is moved out last, after choose_stream_config has finished using the
    // device.
    return Choice{std::move(*device), *chosen};
}

// Equal names can't be told apart later: choose_device given such a name takes the first device
// that has it.
std::vector<std::string> list_devices(host::Host& host, Direction d) {
    std::vector<std::string> names;
    auto devices = host.devices(d);
    if (!devices) return names;
    for (const auto& dev : *devices)
        if (auto n = dev->name()) names.push_back(std::move(*n));
    return names;
}

}  // namespace kelu_audio::device
