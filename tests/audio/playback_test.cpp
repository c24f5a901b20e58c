/*
 * Tests the playback path from the ring to the device buffer on a fake output device. A test opens
 * a PlaybackRig, writes interleaved stereo samples through the ring's producer, then calls pull,
 * which runs the device callback on the test's own thread and returns what it wrote. Some rigs
 * offer a usable 48 kHz range, while others offer only U8, which forces the default configuration
 * and with it the resampler or odd channel counts. Log captures check what opening and the
 * callback record.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "audio/audio_test_util.h"
#include "src/audio/fake_host.h"
#include "src/audio/playback.h"

namespace kelu_audio {
namespace {

using host::ConfigRange;
using host::DefaultConfig;
using host::FakeDevice;
using host::FakeHost;
using testing::field;
using F = SampleFormat;

// The test plays the output device's thread.
struct PlaybackRig : testing::FakeRig<playback::OpenedPlayback> {
    // Without def the device has no default configuration, so opening can succeed only through one
    // of the ranges.
    explicit PlaybackRig(std::vector<ConfigRange> ranges, std::optional<DefaultConfig> def = std::nullopt)
        : FakeRig(Direction::Output, "Speakers", std::move(ranges), def, &playback::open_playback) {}
    // One device callback asking for `samples` samples of type T, the buffer pre-filled with `fill`.
    template <class T>
    std::vector<T> pull(std::size_t samples, T fill = T{}) {
        // A fill value other than silence lets a test tell samples the callback wrote from samples
        // it left alone.
        std::vector<T> buf(samples, fill);
        stream->feed(buf.data(), buf.size());
        return buf;
    }
};

TEST(Playback, A48kHzStereoDeviceGetsTheRingsSamplesOneForOne) {
    PlaybackRig rig({{2, 48000, 48000, F::F32}});
    ASSERT_TRUE(rig.open());
    EXPECT_TRUE(rig.stream->playing);
    std::vector<float> mix(1920);
    // Multiples of 1/4096 are exact in float and differ from each other, so the comparison below
    // can be exact and would catch a lost, repeated or swapped sample.
    for (std::size_t i = 0; i < mix.size(); ++i) mix[i] = static_cast<float>(i) / 4096.0f;
    ASSERT_EQ(rig.opened->producer.write(mix), 1920u);
    auto a = rig.pull<float>(960);
    auto b = rig.pull<float>(960);
    a.insert(a.end(), b.begin(), b.end());
    EXPECT_EQ(a, mix);
    // The ring is empty now: silence.
    EXPECT_EQ(rig.pull<float>(4, 9.0f), std::vector<float>(4, 0.0f));
}

// Integer formats scale by full range and saturate: 0.5 in I16 is 16384, while 1.0 in I32 would be
// 2147483648 and stops one below. Mono takes the mean of a pair, (0.5 + 0.25) / 2 = 0.375, and
// channels past the second get the format's silence. Only whole device frames are written, so the
// filler 7 survives in an incomplete one.
TEST(Playback, WritesWholeFramesForEachChannelLayoutAndFormat) {
    struct Case {
        const char* what;
        std::uint16_t channels;
        F format;
        std::vector<float> ring;       // L, R, L, R …
        std::size_t samples;           // the device buffer
        std::vector<double> want;      // the device buffer afterwards, as numbers
    } cases[] = {
        {"mono averages", 1, F::F32, {0.5f, -0.5f, 0.5f, 0.25f}, 2, {0.0, 0.375}},
        {"six-channel I16", 6, F::I16, {0.5f, -1.0f}, 6, {16384, -32768, 0, 0, 0, 0}},
        {"four-channel U16", 4, F::U16, {0.0f, 1.0f}, 4, {32768, 65535, 32768, 32768}},
        {"I32 full scale", 2, F::I32, {1.0f, -1.0f}, 2, {2147483647, -2147483648.0}},
        {"F64 widened", 2, F::F64, {0.1f, 0.2f}, 2, {static_cast<double>(0.1f), static_cast<double>(0.2f)}},
        {"3 samples on stereo: the third is untouched", 2, F::I16, {0.5f, 0.5f, 0.5f, 0.5f}, 3,
         {16384, 16384, 7}},
        {"1 sample on stereo: nothing written", 2, F::I16, {0.5f, 0.5f}, 1, {7}},
        {"empty ring on U16: silence is 32768", 2, F::U16, {}, 4, {32768, 32768, 32768, 32768}},
        {"empty ring half way on I16", 2, F::I16, {0.5f}, 4, {16384, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PlaybackRig rig({{c.channels, 48000, 48000, c.format}});
        ASSERT_TRUE(rig.open());
        ASSERT_EQ(rig.opened->producer.write(c.ring), c.ring.size());
        // Double holds every value of these sample types exactly, so one vector type can serve all
        // formats without rounding.
        std::vector<double> got;
        // The callback writes into a raw buffer, so the type given to pull must match the format
        // the rig was opened with.
        switch (c.format) {
            case F::F32: for (auto v : rig.pull<float>(c.samples, 7)) got.push_back(v); break;
            case F::F64: for (auto v : rig.pull<double>(c.samples, 7)) got.push_back(v); break;
            case F::I16: for (auto v : rig.pull<std::int16_t>(c.samples, 7)) got.push_back(v); break;
            case F::I32: for (auto v : rig.pull<std::int32_t>(c.samples, 7)) got.push_back(v); break;
            case F::U16: for (auto v : rig.pull<std::uint16_t>(c.samples, 7)) got.push_back(v); break;
            default: FAIL();
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST(Playback, A44100HzDeviceTakesTheRingInBlocksOf1024FramesAndKeepsTheTone) {
    PlaybackRig rig({{2, 48000, 48000, F::U8}}, DefaultConfig{2, 44100, F::F32});
    logging::Capture logs;
    ASSERT_TRUE(rig.open());
    EXPECT_EQ(rig.stream->config.rate, 44100u);
    EXPECT_EQ(logs.find("playback will resample to device native rate").size(), 1u);

    // A full ring of a 1 kHz tone, left and right equal.
    std::size_t t = 0;
    // t carries on across calls, so successive blocks join without a phase jump. Wrapping at 48000
    // is harmless too, as one second holds exactly 1000 periods, and it keeps the sine's argument
    // small.
    auto tone = [&](std::size_t frames) {
        std::vector<float> buf;
        for (std::size_t i = 0; i < frames; ++i, ++t) {
            const float s = 0.5f * std::sin(2 * std::numbers::pi_v<float> * 1000.0f * (t % 48000) / 48000.0f);
            buf.push_back(s);
            buf.push_back(s);
        }
        return buf;
    };
    ASSERT_EQ(rig.opened->producer.write(tone(9600)), 19200u);

    // One 10 ms callback: whole 2,048-sample blocks leave the ring.
    rig.pull<float>(2 * 441);
    // The ring was full, so the number of samples this write accepts is the number the callback
    // took out. 441 frames at 44.1 kHz need about 480 at 48 kHz, yet the ring gives up whole
    // blocks of 1024 frames.
    const std::size_t drained = rig.opened->producer.write(std::vector<float>(19200));  // refills with a gap
    EXPECT_GT(drained, 0u);
    EXPECT_EQ(drained % 2048, 0u);

    // Keep the ring fed with the tone and listen for a while.
    std::vector<float> left;
    // Each round takes 441 output frames and puts back 480 input frames, the same 10 ms at either
    // rate, so the ring level holds steady. 200 rounds give 88200 frames, of which the last 44100
    // are examined.
    for (int i = 0; i < 200; ++i) {
        auto buf = rig.pull<float>(2 * 441);
        for (std::size_t f = 0; f < buf.size(); f += 2) {
            ASSERT_EQ(buf[f], buf[f + 1]);
            left.push_back(buf[f]);
        }
        rig.opened->producer.write(tone(480));
    }
    // After the ring's first contents and the gap have played out, a 1 kHz tone at 44.1 kHz: two
    // sign changes every 44.1 samples.
    std::vector<float> tail(left.end() - 44100, left.end());
    // One second of 1 kHz has about 2000 sign changes, so the quotient below is near 2, and the
    // tolerance allows 50 crossings either way.
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < tail.size(); ++i)
        if ((tail[i - 1] < 0) != (tail[i] < 0)) ++crossings;
    EXPECT_NEAR(crossings / 1000.0, 2.0, 0.05);
}

// Zero channels means there is no whole frame to write, so the filler 7 must come back even though
// the ring holds samples.
TEST(Playback, ADefaultConfigurationWithoutChannelsWritesNothingInsteadOfDividingByZero) {
    PlaybackRig rig({{2, 48000, 48000, F::U8}}, DefaultConfig{0, 48000, F::F32});
    ASSERT_TRUE(rig.open());
    EXPECT_EQ(rig.stream->config.channels, 0u);
    rig.opened->producer.write(std::vector<float>{0.5f, 0.5f});
    EXPECT_EQ(rig.pull<float>(4, 7.0f), std::vector<float>(4, 7.0f));
}

TEST(Playback, AnEmptyRingGivesSilenceThroughTheResamplerToo) {
    PlaybackRig rig({{1, 48000, 48000, F::U8}}, DefaultConfig{1, 48010, F::I16});
    // Capturing starts before open, so a resampling notice from opening would be seen. The later
    // record with needs_resample set to true shows that the resampler runs all the same.
    logging::Capture logs;
    ASSERT_TRUE(rig.open());
    EXPECT_TRUE(logs.find("resample").empty());  // 48,010 Hz is within the tolerance, yet resampled
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rig.pull<std::int16_t>(480, 7), std::vector<std::int16_t>(480, 0));
    rig.opened.reset();
    auto first = logs.find("first playback callback", playback::kTarget);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(field(first[0], "needs_resample"), "true");
    EXPECT_EQ(field(first[0], "actual_rate"), "48010");
}

// The callbacks differ in size on purpose: one record with data_len 960 shows both that the first
// was logged and that the second was not.
TEST(Playback, TheFirstCallbackIsRecordedOnceWithItsBufferLength) {
    PlaybackRig rig({{2, 48000, 48000, F::F32}});
    logging::Capture logs;
    ASSERT_TRUE(rig.open());
    rig.pull<float>(960);
    rig.pull<float>(480);
    rig.opened.reset();
    auto first = logs.find("first playback callback", playback::kTarget);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].level, logging::Level::Debug);
    EXPECT_EQ(field(first[0], "data_len"), "960");
    EXPECT_EQ(field(first[0], "out_channels"), "2");
    EXPECT_EQ(field(first[0], "needs_resample"), "false");
}

// The capture begins after open, so it holds only what the error causes. Afterwards the stream
// must still be playing and still pass ring samples to the device.
TEST(Playback, AStreamErrorIsOnlyRecorded) {
    PlaybackRig rig({{2, 48000, 48000, F::F32}});
    ASSERT_TRUE(rig.open());
    logging::Capture logs;
    rig.stream->raise_error(host::kDeviceGone);
    auto warns = logs.find("output stream", playback::kTarget);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(field(warns[0], "err"), host::kDeviceGone);
    EXPECT_TRUE(rig.stream->playing);
    rig.opened->producer.write(std::vector<float>{0.25f, 0.25f});
    EXPECT_EQ(rig.pull<float>(2), (std::vector<float>{0.25f, 0.25f}));
}

}  // namespace
}  // namespace kelu_audio
