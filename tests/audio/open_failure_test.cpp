// Every failure to open a device stream is the engine error of its direction, and nothing stays open.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "audio/audio_test_util.h"
#include "src/audio/capture.h"
#include "src/audio/playback.h"

namespace kelu_audio {
namespace {

using host::ConfigRange;
using host::DefaultConfig;
using host::FakeDevice;
using host::FakeHost;
using F = SampleFormat;

// Shared by both directions, which differ only in the Opened type. An ASSERT failure in here
// returns from this helper alone, not from the calling test.
template <class Opened>
void expect_open_fails(testing::FakeRig<Opened>& rig, const std::function<void(FakeHost&, FakeDevice&)>& setup,
                       const std::string& want) {
    // Runs after the rig is built and before open, so it can override the working host or device
    // that the rig started with.
    setup(rig.fake, *rig.device);
    ASSERT_FALSE(rig.open());
    EXPECT_EQ(to_string(rig.error), want);
    // When no stream was created the list is empty and the loop checks nothing. It matters for a
    // failure after creation, such as a stream that is built but does not start.
    for (const auto& s : rig.fake.streams) EXPECT_TRUE(s->closed);
}

TEST(OpenFailures, AreTheDirectionsErrorAndLeaveNothingOpen) {
    const auto in = Direction::Input;
    const auto out = Direction::Output;
    // Each row breaks one thing through setup and gives the full error text. The same label serves
    // both directions, so a failing row is told apart by the prefix in its text.
    struct Case {
        const char* what;
        Direction dir;
        std::function<void(FakeHost&, FakeDevice&)> setup;
        std::string want;
    } cases[] = {
        {"no device", in, [](FakeHost& h, FakeDevice&) { h = FakeHost(); }, "capture error: no input device available"},
        {"no device", out, [](FakeHost& h, FakeDevice&) { h = FakeHost(); },
         "playback error: no output device available"},
        {"no usable configuration", in,
         [](FakeHost&, FakeDevice& d) { d.ranges = std::vector<ConfigRange>{{1, 48000, 48000, F::U8}}; },
         "capture error: no suitable input config found for device 'Dev'"},
        {"no usable configuration", out,
         [](FakeHost&, FakeDevice& d) { d.ranges = std::vector<ConfigRange>{{2, 48000, 48000, F::U8}}; },
         "playback error: no suitable output config found for device 'Dev'"},
        {"the layer refuses the stream", in, [](FakeHost&, FakeDevice& d) { d.build_error = host::kConfigNotSupported; },
         std::string("capture error: ") + host::kConfigNotSupported},
        {"the layer refuses the stream", out, [](FakeHost&, FakeDevice& d) { d.build_error = host::kInvalidArgument; },
         std::string("playback error: ") + host::kInvalidArgument},
        {"the stream does not start", in, [](FakeHost&, FakeDevice& d) { d.play_error = host::kStreamDeviceGone; },
         std::string("capture error: ") + host::kStreamDeviceGone},
        {"the stream does not start", out, [](FakeHost&, FakeDevice& d) { d.play_error = host::kStreamDeviceGone; },
         std::string("playback error: ") + host::kStreamDeviceGone},
        {"a default rate of 0", in,
         [](FakeHost&, FakeDevice& d) {
             // With U8 as the only range there is no usable configuration, so opening falls back
             // to the default one and meets its rate of 0. Without this line the working range
             // would be chosen and the default never tried.
             d.ranges = std::vector<ConfigRange>{{1, 48000, 48000, F::U8}};
             d.default_cfg = DefaultConfig{1, 0, F::F32};
         },
         "capture error: cannot resample from 0 Hz: sample rate must be greater than 0"},
        {"a default rate of 0", out,
         [](FakeHost&, FakeDevice& d) {
             // Same fallback for output. Here the device rate is the target of the conversion,
             // hence "to 0 Hz" where capture says "from 0 Hz".
             d.ranges = std::vector<ConfigRange>{{2, 48000, 48000, F::U8}};
             d.default_cfg = DefaultConfig{2, 0, F::F32};
         },
         "playback error: cannot resample to 0 Hz: sample rate must be greater than 0"},
    };
    // The opener's result type is a template argument, so the direction has to pick the rig in a
    // branch. Each row gets a fresh rig, and nothing carries over from the row before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.dir == in) {
            // This 48 kHz mono F32 range can be opened as it is, so a failure comes from setup and
            // not from the starting state.
            testing::FakeRig<capture::OpenedCapture> rig(in, "Dev", {{1, 48000, 48000, F::F32}}, std::nullopt,
                                                         &capture::open_capture);
            expect_open_fails(rig, c.setup, c.want);
        } else {
            testing::FakeRig<playback::OpenedPlayback> rig(out, "Dev", {{2, 48000, 48000, F::F32}}, std::nullopt,
                                                           &playback::open_playback);
            expect_open_fails(rig, c.setup, c.want);
        }
    }
}

}  // namespace
}  // namespace kelu_audio
