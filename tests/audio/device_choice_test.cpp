/*
 * Pins down how a device and its stream configuration are chosen, using fake devices and checking
 * both results and log records. A device is picked by exact name or else as the host's default.
 * Its configuration is then sought in stages: listed ranges that hold 48 kHz, then usable ranges
 * without it, with 48 kHz requested anyway, then the device's default, and otherwise an error with
 * diagnostics. The records matter because a requested 48 kHz looks the same in the result whether
 * the device listed it or not. The rate check and the device lists are tested on their own.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "audio/audio_test_util.h"
#include "src/audio/device.h"
#include "src/audio/fake_host.h"

namespace kelu_audio {
namespace {

using host::ConfigRange;
using host::DefaultConfig;
using host::FakeDevice;
using host::FakeHost;
using testing::field;
using F = SampleFormat;

// ---- device choice ---------------------------------------------------------------------------

struct DeviceCase {
    const char* what;
    Direction dir;
    std::optional<std::string> name;
    // Makes the fake host's enumeration fail; the default device can still be asked for.
    bool list_fails;
    // Applies to both directions: Built-in Mic and Speakers are either both defaults or neither.
    bool has_default;
    std::string want;  // the chosen device's name, or "error: <text>"
};

TEST(DeviceChoice, PicksTheExactNameElseTheDefaultSilently) {
    // Case, blanks and prefixes are not forgiven, and a miss falls back to the default. It becomes
    // an error only if there is no default, and then the text names the device asked for. A failed
    // listing is different: with a name it is an error even though a default exists, because the
    // name can't be looked up.
    const DeviceCase cases[] = {
        {"exact name", Direction::Input, "USB Mic", false, true, "USB Mic"},
        {"no name: default", Direction::Input, std::nullopt, false, true, "Built-in Mic"},
        {"case differs", Direction::Input, "usb mic", false, true, "Built-in Mic"},
        {"surrounding blanks", Direction::Input, " USB Mic ", false, true, "Built-in Mic"},
        {"prefix only", Direction::Input, "USB", false, true, "Built-in Mic"},
        {"output exact name", Direction::Output, "Headset", false, true, "Headset"},
        {"an input name is not an output", Direction::Output, "USB Mic", false, true, "Speakers"},
        {"no match, no default", Direction::Input, "Gone", false, false, "error: input device 'Gone' not found"},
        {"no match, no default (output)", Direction::Output, "Gone", false, false,
         "error: output device 'Gone' not found"},
        {"no name, no default", Direction::Input, std::nullopt, false, false, "error: no input device available"},
        {"no name, no default (output)", Direction::Output, std::nullopt, false, false,
         "error: no output device available"},
        {"listing fails with a name", Direction::Input, "USB Mic", true, true,
         "error: A backend-specific error has occurred: enumeration broke"},
        {"listing fails, no name: the default needs no listing", Direction::Input, std::nullopt, true, true,
         "Built-in Mic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost fake;
        const std::vector<ConfigRange> mono48{{1, 48000, 48000, F::F32}};
        const std::vector<ConfigRange> stereo48{{2, 48000, 48000, F::F32}};
        // Comes first in the list, so a search by name has to get past it to reach USB Mic.
        fake.add(FakeDevice::input(std::nullopt, mono48));  // a device whose name can't be read
        fake.add(FakeDevice::input("Built-in Mic", mono48), c.has_default);
        fake.add(FakeDevice::input("USB Mic", mono48));
        fake.add(FakeDevice::output("Speakers", stereo48), c.has_default);
        fake.add(FakeDevice::output("Headset", stereo48));
        if (c.list_fails) fake.list_error = "enumeration broke";

        // Created after the set-up and fresh for each case, so the record count below covers this
        // one choice alone.
        logging::Capture logs;
        auto dev = device::choose_device(fake, c.dir, c.name);
        if (c.want.starts_with("error: ")) {
            ASSERT_FALSE(dev.has_value());
            // 7 is the length of "error: ".
            EXPECT_EQ(dev.error(), c.want.substr(7));
            continue;
        }
        ASSERT_TRUE(dev.has_value()) << dev.error();
        EXPECT_EQ((*dev)->name().value(), c.want);
        // Only the DEBUG record tells which device was used; nothing mentions a missing name.
        const auto word = c.dir == Direction::Input ? "using input device" : "using output device";
        // The target follows the direction, so input and output choices can be told apart in the
        // log.
        auto used = logs.find(word, device::log_target(c.dir));
        ASSERT_EQ(used.size(), 1u);
        EXPECT_EQ(used[0].level, logging::Level::Debug);
        EXPECT_EQ(field(used[0], "device"), "\"" + c.want + "\"");
        // Counts records of every level and target, so a warning about a name that wasn't found
        // would fail here.
        EXPECT_EQ(logs.records().size(), 1u);
    }
}

TEST(DeviceChoice, ADefaultDeviceWithoutAReadableNameIsUsedWithAnEmptyDeviceField) {
    FakeHost fake;
    // Reached as the default and not by name, so the missing name is no obstacle to using it.
    fake.add(FakeDevice::input(std::nullopt, {{1, 48000, 48000, F::F32}}), true);
    logging::Capture logs;
    auto dev = device::choose_device(fake, Direction::Input, std::nullopt);
    ASSERT_TRUE(dev.has_value());
    auto used = logs.find("using input device");
    ASSERT_EQ(used.size(), 1u);
    // The field is present but empty, without the quotes that a readable name gets; a missing
    // field would be nullopt and fail.
    EXPECT_EQ(field(used[0], "device"), "");
}

// ---- configuration choice ----------------------------------------------------------------------

struct ConfigCase {
    const char* what;
    Direction dir;
    // In listing order, which decides between ranges of equal rank.
    std::vector<ConfigRange> ranges;
    // Consulted only when no listed range is usable; nullopt stands for a device without one.
    std::optional<DefaultConfig> def;
    std::optional<device::ChosenConfig> want;  // nullopt: fails with "no suitable … config"
    std::vector<std::string> warns;            // the WARN messages, in order
};

TEST(ConfigChoice, FormatFirstThenChannelsThen48kHzThenTheDefault) {
    using C = device::ChosenConfig;
    // Format outranks channels: F32 stereo beats I16 mono even on input. Between equal formats,
    // input prefers mono and output stereo. Holding 48 kHz outranks both: F32 up to 44.1 kHz loses
    // to U16 up to 48 kHz, since the first pass skips ranges without it. The default keeps its own
    // rate and format, with channels cut to 2 for input or 8 for output: {6, 44100, I16} on input
    // becomes {2, 44100, I16}.
    const ConfigCase cases[] = {
        {"F32 stereo beats I16 mono on input", Direction::Input,
         {{1, 8000, 48000, F::I16}, {2, 8000, 48000, F::F32}}, std::nullopt, C{{2, 48000}, F::F32}, {}},
        {"I16 mono beats I16 stereo on input", Direction::Input,
         {{2, 8000, 48000, F::I16}, {1, 8000, 48000, F::I16}}, std::nullopt, C{{1, 48000}, F::I16}, {}},
        {"I16 stereo beats I16 mono on output", Direction::Output,
         {{1, 8000, 48000, F::I16}, {2, 8000, 48000, F::I16}}, std::nullopt, C{{2, 48000}, F::I16}, {}},
        {"format rank: I32 over F64 over U16", Direction::Output,
         {{2, 48000, 48000, F::U16}, {2, 48000, 48000, F::F64}, {2, 48000, 48000, F::I32}}, std::nullopt,
         C{{2, 48000}, F::I32}, {}},
        {"output: three channels (5) beat eight (10)", Direction::Output,
         {{8, 48000, 48000, F::F32}, {3, 48000, 48000, F::F32}}, std::nullopt, C{{3, 48000}, F::F32}, {}},
        {"output: six channels are accepted", Direction::Output, {{6, 48000, 48000, F::F32}}, std::nullopt,
         C{{6, 48000}, F::F32}, {}},
        {"output: nine channels are not", Direction::Output, {{9, 48000, 48000, F::F32}},
         DefaultConfig{9, 48000, F::F32}, C{{8, 48000}, F::F32}, {"using device default config as fallback"}},
        {"pass 1 prefers a range holding 48 kHz over a better format without it", Direction::Input,
         {{1, 8000, 44100, F::F32}, {1, 8000, 48000, F::U16}}, std::nullopt, C{{1, 48000}, F::U16}, {}},
        {"pass 2 requests 48 kHz from a 44.1 kHz-only device", Direction::Input, {{1, 44100, 44100, F::F32}},
         std::nullopt, C{{1, 48000}, F::F32}, {"device doesn't list 48kHz; requesting it anyway (OS may resample)"}},
        {"input: six channels only, default clamped to two", Direction::Input, {{6, 8000, 96000, F::F32}},
         DefaultConfig{6, 44100, F::I16}, C{{2, 44100}, F::I16}, {"using device default config as fallback"}},
        {"unusable formats only, default usable", Direction::Input,
         {{1, 48000, 48000, F::U8}, {2, 48000, 48000, F::I64}}, DefaultConfig{1, 48000, F::I16},
         C{{1, 48000}, F::I16}, {"using device default config as fallback"}},
        {"unusable formats and default: diagnostics list every range", Direction::Input,
         {{1, 48000, 48000, F::U8}, {2, 8000, 96000, F::U8}}, DefaultConfig{2, 48000, F::U8}, std::nullopt,
         {"available input config", "available input config", "device default input config"}},
        {"no channels accepted and no default", Direction::Output, {{0, 48000, 48000, F::F32}}, std::nullopt,
         std::nullopt, {"available output config"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto dev = FakeDevice::make(c.dir, "Dev", c.ranges);
        if (c.def) dev->default_cfg = *c.def;
        logging::Capture logs;
        auto chosen = device::choose_stream_config(c.dir, *dev);
        if (c.want) {
            ASSERT_TRUE(chosen.has_value()) << chosen.error();
            EXPECT_EQ(chosen->config, c.want->config);
            EXPECT_EQ(chosen->format, c.want->format);
        } else {
            // The error names only the direction and the device; what was on offer goes into the
            // warnings.
            ASSERT_FALSE(chosen.has_value());
            EXPECT_EQ(chosen.error(), c.dir == Direction::Input ? "no suitable input config found for device 'Dev'"
                                                                : "no suitable output config found for device 'Dev'");
        }
        std::vector<std::string> warns;
        for (const auto& r : logs.records()) {
            // Checked for Debug records too, though only warnings are collected for the comparison
            // below.
            EXPECT_EQ(r.target, device::log_target(c.dir));
            if (r.level == logging::Level::Warn) warns.push_back(r.message);
        }
        // Order and number count as well as text: two unusable ranges give two "available" records
        // ahead of the one for the default, and a device without a default gets no such record.
        EXPECT_EQ(warns, c.warns);
    }
}

TEST(ConfigChoice, RecordsCarryTheChosenRangeAndTheFallbacksFields) {
    {
        SCOPED_TRACE("same format and channels: the first listed range wins");
        // The ranges have equal rank and neither holds 48 kHz, so the second pass decides between
        // them. Their rates differ so that the record shows which one was taken.
        auto dev = FakeDevice::input("Dev", {{1, 44100, 44100, F::F32}, {1, 32000, 32000, F::F32}});
        logging::Capture logs;
        ASSERT_TRUE(device::choose_stream_config(Direction::Input, *dev).has_value());
        auto warn = logs.find("doesn't list 48kHz");
        ASSERT_EQ(warn.size(), 1u);
        // The warning gives the range as the device listed it, while the selected configuration
        // further down asks for 48000, which lies outside that range.
        EXPECT_EQ(field(warn[0], "min_rate"), "44100");
        EXPECT_EQ(field(warn[0], "max_rate"), "44100");
        auto selected = logs.find("selected input config");
        ASSERT_EQ(selected.size(), 1u);
        EXPECT_EQ(selected[0].level, logging::Level::Debug);
        EXPECT_EQ(field(selected[0], "channels"), "1");
        EXPECT_EQ(field(selected[0], "sample_format"), "F32");
        EXPECT_NE(field(selected[0], "config")->find("48000"), std::string::npos);
    }
    {
        SCOPED_TRACE("fallback fields");
        // U8 is not a usable format, so both passes come up empty and the default is taken.
        auto dev = FakeDevice::output("Dev", {{2, 48000, 48000, F::U8}});
        dev->default_cfg = DefaultConfig{12, 44100, F::I16};
        logging::Capture logs;
        ASSERT_TRUE(device::choose_stream_config(Direction::Output, *dev).has_value());
        auto warn = logs.find("using device default config as fallback", "kelu_audio::playback");
        ASSERT_EQ(warn.size(), 1u);
        // 12 channels are cut to 8, the output limit. The record shows the count after the cut,
        // next to the default's unchanged rate.
        EXPECT_EQ(field(warn[0], "channels"), "8");
        EXPECT_EQ(field(warn[0], "sample_format"), "I16");
        EXPECT_EQ(field(warn[0], "native_rate"), "44100");
    }
    {
        SCOPED_TRACE("diagnostics: an unreadable name is <unknown>, fields per range");
        auto dev = FakeDevice::input(std::nullopt, {{2, 8000, 96000, F::U8}});
        // U32 is unusable as well, so the default can't rescue the choice and appears only in the
        // diagnostics.
        dev->default_cfg = DefaultConfig{2, 22050, F::U32};
        logging::Capture logs;
        auto chosen = device::choose_stream_config(Direction::Input, *dev);
        ASSERT_FALSE(chosen.has_value());
        EXPECT_EQ(chosen.error(), "no suitable input config found for device '<unknown>'");
        auto avail = logs.find("available input config");
        // One record for one range, although two passes went over it: the ranges are listed only
        // once the choice has failed.
        ASSERT_EQ(avail.size(), 1u);
        EXPECT_EQ(field(avail[0], "device_name"), "<unknown>");
        EXPECT_EQ(field(avail[0], "format"), "U8");
        EXPECT_EQ(field(avail[0], "min_rate"), "8000");
        EXPECT_EQ(field(avail[0], "max_rate"), "96000");
        auto def = logs.find("device default input config");
        ASSERT_EQ(def.size(), 1u);
        EXPECT_EQ(field(def[0], "format"), "U32");
        EXPECT_EQ(field(def[0], "rate"), "22050");
    }
}

TEST(ConfigChoice, EachPassReadsTheRangesAnewAndAFailedReadMovesOn) {
    {
        SCOPED_TRACE("pass 1 read fails, pass 2 reads a usable range");
        auto dev = FakeDevice::input("Dev", {});
        // Queued results are handed out one per read: the first pass gets the error, the second
        // the range. That range holds 48 kHz and would have won the first pass, so choosing it
        // shows that the second pass reads again instead of reusing an earlier result.
        dev->scripted_ranges.push_back(tl::unexpected(std::string("busy")));
        dev->scripted_ranges.push_back(std::vector<ConfigRange>{{1, 48000, 48000, F::I16}});
        logging::Capture logs;
        auto chosen = device::choose_stream_config(Direction::Input, *dev);
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(chosen->format, F::I16);
        auto records = logs.records();
        ASSERT_FALSE(records.empty());
        // The failed read is warned of before anything else is recorded, with the backend's text
        // in `e`.
        EXPECT_EQ(records[0].level, logging::Level::Warn);
        EXPECT_EQ(field(records[0], "e"), "busy");
    }
    {
        SCOPED_TRACE("every read fails, no default: diagnostics say so and the open fails");
        auto dev = FakeDevice::input("Dev", {});
        // Set in `ranges` itself rather than queued, so the failure lasts however often the ranges
        // are read.
        dev->ranges = tl::unexpected(std::string("busy"));
        logging::Capture logs;
        auto chosen = device::choose_stream_config(Direction::Input, *dev);
        ASSERT_FALSE(chosen.has_value());
        std::size_t with_e = 0, with_name = 0;
        for (const auto& r : logs.records()) {
            // A record without the field yields nullopt, which doesn't equal a string, so
            // unrelated records aren't counted.
            if (field(r, "e") == "busy") ++with_e;
            if (field(r, "device_name") == "Dev") ++with_name;
        }
        EXPECT_EQ(with_e, 3u);  // two passes and the diagnostics
        // The device is named in a single record, however many reads failed.
        EXPECT_EQ(with_name, 1u);
    }
    {
        SCOPED_TRACE("an empty list is said to be empty");
        auto dev = FakeDevice::output("Dev", {});
        logging::Capture logs;
        ASSERT_FALSE(device::choose_stream_config(Direction::Output, *dev).has_value());
        auto warns = logs.records();
        // An empty list is not a read error, so the two passes stay silent and only the closing
        // diagnostics speak.
        ASSERT_EQ(warns.size(), 1u);
        EXPECT_EQ(field(warns[0], "device_name"), "Dev");
    }
    {
        SCOPED_TRACE("a device of the other direction offers nothing");
        // The range would suit an output stream at once, so the failure comes from the direction
        // alone.
        auto dev = FakeDevice::output("Dev", {{2, 48000, 48000, F::F32}});
        EXPECT_FALSE(device::choose_stream_config(Direction::Input, *dev).has_value());
    }
}

// ---- rate check ------------------------------------------------------------------------------

TEST(RateCheck, WarnsOnlyBeyondATenthOfAPercent) {
    // The limit applies to how far 48000 / rate is from 1, so it isn't quite even on both sides:
    // 48048 gives 0.999001, off by 0.000999, and stays quiet, while 47952, also 48 Hz away, gives
    // 1.001001 and warns.
    struct Case {
        Direction dir;
        std::uint32_t rate;
        bool warns;
    } cases[] = {
        {Direction::Input, 48000, false}, {Direction::Input, 47990, false}, {Direction::Input, 48010, false},
        {Direction::Input, 48048, false}, {Direction::Input, 44100, true},  {Direction::Output, 44100, true},
        {Direction::Output, 96000, true}, {Direction::Output, 47952, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        logging::Capture logs;
        // Returned whether or not a warning is written. It is 48000 / rate in both directions, so
        // for playback, which goes from 48 kHz to the device's rate, it is the inverse of the
        // conversion factor.
        const double ratio = device::check_rate(c.dir, c.rate);
        EXPECT_DOUBLE_EQ(ratio, 48000.0 / c.rate);
        auto records = logs.records();
        ASSERT_EQ(records.size(), c.warns ? 1u : 0u);
        if (!c.warns) continue;
        EXPECT_EQ(records[0].message, c.dir == Direction::Input ? "capture will resample from device native rate"
                                                                : "playback will resample to device native rate");
        EXPECT_EQ(records[0].target, device::log_target(c.dir));
        EXPECT_EQ(field(records[0], "actual_rate"), std::to_string(c.rate));
        EXPECT_EQ(field(records[0], "target_rate"), "48000");
    }
    logging::Capture logs;
    device::check_rate(Direction::Input, 44100);
    // The tolerance asks for about 15 significant digits in the logged text; a ratio rounded to
    // float or to a few decimals would fail.
    EXPECT_NEAR(std::stod(*field(logs.records().at(0), "resample_ratio")), 1.08843537414966, 1e-14);
}

// ---- device lists ----------------------------------------------------------------------------

TEST(DeviceLists, NamesInOrderWithDuplicatesAndNothingOnFailure) {
    FakeHost fake;
    // B comes before A and appears again later, so sorting the names or removing duplicates would
    // change the result.
    fake.add(FakeDevice::input("B", {{1, 48000, 48000, F::F32}}));
    // Has no name to list, so it is passed over, and without a warning.
    fake.add(FakeDevice::input(std::nullopt, {{1, 48000, 48000, F::F32}}));
    fake.add(FakeDevice::input("A", {{1, 48000, 48000, F::U8}}));  // listed: the layer lists any range
    fake.add(FakeDevice::input("Empty", {}));                        // not listed: no configurations
    fake.add(FakeDevice::input("B", {{2, 48000, 48000, F::F32}}));
    fake.add(FakeDevice::output("Out", {{2, 48000, 48000, F::F32}}));
    logging::Capture logs;
    EXPECT_EQ(device::list_devices(fake, Direction::Input), (std::vector<std::string>{"B", "A", "B"}));
    EXPECT_EQ(device::list_devices(fake, Direction::Output), (std::vector<std::string>{"Out"}));
    // Set after two good calls, so a list kept from an earlier call would be noticed.
    fake.list_error = "gone";
    // To the caller a failed listing looks the same as a host without devices, and the check below
    // shows that it isn't logged either.
    EXPECT_TRUE(device::list_devices(fake, Direction::Input).empty());
    EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace kelu_audio
