/*
 * Drives the capture path from end to end without hardware: a fake input device is opened, the
 * test stands in for the device thread by feeding raw interleaved samples, and mono frames are
 * read back from the channel. Feeding and draining take turns on the test's own thread, so frame
 * counts can be checked exactly after a callback. Drop and first-callback records may be written
 * on another thread, so tests that check them either stop the stream first, which flushes them, or
 * poll. A log capture has to exist before the step whose records it is to see.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <thread>
#include <vector>

#include "audio/audio_test_util.h"
#include "src/audio/capture.h"
#include "src/audio/fake_host.h"

namespace kelu_audio {
namespace {

using capture::Frame;
using host::ConfigRange;
using host::DefaultConfig;
using host::FakeDevice;
using host::FakeHost;
using testing::field;
using F = SampleFormat;

// The test plays the input device's thread.
struct CaptureRig : testing::FakeRig<capture::OpenedCapture> {
    // Without `def` the rig leaves the device's default configuration alone, so the listed ranges
    // decide what is opened.
    explicit CaptureRig(std::vector<ConfigRange> ranges, std::optional<DefaultConfig> def = std::nullopt)
        : FakeRig(Direction::Input, "Mic", std::move(ranges), def, &capture::open_capture) {}
    // T has to match the opened sample format, since only a raw pointer and a count reach the
    // stream. The count is in interleaved samples, neither bytes nor frames.
    template <class T>
    void feed(std::vector<T> buf) {
        stream->feed(buf.data(), buf.size());
    }
    // Takes what is queued now without blocking; an empty and a closed channel both end the loop.
    std::vector<Frame> drain() {
        std::vector<Frame> out;
        while (auto f = opened->frames.try_recv()) out.push_back(std::move(*f));
        return out;
    }
};

TEST(Capture, OpensTheChosenConfigurationAndStartsTheStream) {
    CaptureRig rig({{2, 8000, 96000, F::I16}});
    ASSERT_TRUE(rig.open());
    EXPECT_TRUE(rig.stream->playing);
    EXPECT_EQ(rig.stream->config, (host::StreamConfig{2, 48000}));
    EXPECT_EQ(rig.stream->format, F::I16);
}

// Leftover samples wait for the next callback: with 700 a callback the running totals are 700,
// 1400, 2100, 2800 and 3500, which hold 0, 1, 2, 2 and 3 whole frames. For stereo the count is
// taken after folding, so 480 interleaved samples give only 240 and the first frame comes at the
// fourth callback.
TEST(Capture, CutsCallbacksOfAnySizeInto960SampleFrames) {
    struct Case {
        const char* what;
        std::uint16_t channels;
        std::size_t per_callback;            // interleaved samples
        std::vector<std::size_t> frames_after;  // total frames after each callback
    } cases[] = {
        {"mono, 480 a callback", 1, 480, {0, 1, 1, 2, 2, 3}},
        {"mono, 1920 a callback", 1, 1920, {2, 4, 6}},
        {"mono, 700 a callback", 1, 700, {0, 1, 2, 2, 3}},
        {"stereo, 1920 a callback", 2, 1920, {1, 2, 3}},
        {"stereo, 480 a callback", 2, 480, {0, 0, 0, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureRig rig({{c.channels, 48000, 48000, F::F32}});
        ASSERT_TRUE(rig.open());
        std::vector<Frame> frames;
        float next = 0;  // a ramp, so order and continuity show
        for (std::size_t total : c.frames_after) {
            std::vector<float> buf(c.per_callback);
            for (std::size_t i = 0; i < buf.size(); i += c.channels) {
                // Both channels get the same value, so folding a pair gives that value back and
                // one ramp check serves mono and stereo.
                for (std::size_t ch = 0; ch < c.channels; ++ch) buf[i + ch] = next;
                next += 1;
            }
            rig.feed(buf);
            for (auto& f : rig.drain()) frames.push_back(std::move(f));
            ASSERT_EQ(frames.size(), total);
        }
        // `want` runs on across frame borders, so a sample lost or repeated between two frames
        // fails too. The ramp stays far below 2^24, up to which float holds whole numbers exactly.
        float want = 0;
        for (const auto& f : frames) {
            ASSERT_EQ(f.size(), 960u);
            for (float s : f) ASSERT_EQ(s, want++);
        }
    }
}

TEST(Capture, ConvertsEachFormatAndFoldsStereoPairs) {
    struct Case {
        const char* what;
        F format;
        std::uint16_t channels;
        std::vector<std::uint8_t> pattern;  // raw bytes of one repeated group of samples
        float want;
    };
    // Appends the in-memory bytes of each argument in turn. The size comes from the deduced type,
    // hence the explicit std::int16_t{...} in the table: a bare literal would be an int and add
    // too many bytes.
    auto bytes = [](auto... v) {
        std::vector<std::uint8_t> out;
        (([&] {
             auto p = reinterpret_cast<const std::uint8_t*>(&v);
             out.insert(out.end(), p, p + sizeof(v));
         }()),
         ...);
        return out;
    };
    // Integers are scaled by half their span, unsigned ones after a shift by it: U16 65535 gives
    // (65535 - 32768) / 32768. I32 max comes out as 1.0 because float can't hold a value that
    // close below 1. Stereo pairs are averaged: (32767/32768 - 1) / 2 = -1/65536.
    const Case cases[] = {
        {"I16 -32768", F::I16, 1, bytes(std::int16_t{-32768}), -1.0f},
        {"I16 16384", F::I16, 1, bytes(std::int16_t{16384}), 0.5f},
        {"U16 65535", F::U16, 1, bytes(std::uint16_t{65535}), 0.999969482421875f},
        {"U16 0", F::U16, 1, bytes(std::uint16_t{0}), -1.0f},
        {"I32 max", F::I32, 1, bytes(std::int32_t{2147483647}), 1.0f},
        {"F64", F::F64, 1, bytes(0.25), 0.25f},
        {"F32 beyond 1 is not clamped", F::F32, 1, bytes(1.5f), 1.5f},
        {"stereo I16 (32767, -32768)", F::I16, 2, bytes(std::int16_t{32767}, std::int16_t{-32768}),
         -0.0000152587890625f},
        {"stereo F32 (1, 0)", F::F32, 2, bytes(1.0f, 0.0f), 0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureRig rig({{c.channels, 48000, 48000, c.format}});
        ASSERT_TRUE(rig.open());
        ASSERT_EQ(rig.stream->format, c.format);
        std::vector<std::uint8_t> buf;
        for (int i = 0; i < 960; ++i) buf.insert(buf.end(), c.pattern.begin(), c.pattern.end());
        // The stream wants samples, not bytes: 960 stereo I16 pairs are 3840 bytes, passed as
        // 1920.
        rig.stream->feed(buf.data(), buf.size() / format_size(c.format));
        auto frames = rig.drain();
        ASSERT_EQ(frames.size(), 1u);
        for (float s : frames[0]) ASSERT_EQ(s, c.want);
    }
}

TEST(Capture, AnOddStereoSampleIsIgnoredAndNotCarriedOver) {
    CaptureRig rig({{2, 48000, 48000, F::F32}});
    ASSERT_TRUE(rig.open());
    // 960 whole pairs and one stray sample. If the stray 100 were carried over, it would pair with
    // the next callback's first sample and the second frame would open with (100 - 0.25) / 2 =
    // 49.875.
    std::vector<float> odd(1921, 0.25f);
    odd.back() = 100.0f;
    rig.feed(odd);
    rig.feed(std::vector<float>(1920, -0.25f));
    auto frames = rig.drain();
    ASSERT_EQ(frames.size(), 2u);
    for (float s : frames[0]) ASSERT_EQ(s, 0.25f);
    for (float s : frames[1]) ASSERT_EQ(s, -0.25f);
}

// The number of sign changes of `x` from index `from` on.
std::size_t zero_crossings(const std::vector<float>& x, std::size_t from) {
    std::size_t n = 0;
    // Zero counts as positive, so a crossing that lands exactly on zero is counted once, not
    // twice.
    for (std::size_t i = from + 1; i < x.size(); ++i)
        if ((x[i - 1] < 0) != (x[i] < 0)) ++n;
    return n;
}

TEST(Capture, A44100HzDeviceIsResampledTo48kHzInSteps) {
    // Only a 44.1 kHz default configuration is usable.
    CaptureRig rig({{1, 48000, 48000, F::U8}}, DefaultConfig{1, 44100, F::F32});
    // Has to exist before open(), since the resampling record is written while opening.
    logging::Capture logs;
    ASSERT_TRUE(rig.open());
    EXPECT_EQ(rig.stream->config.rate, 44100u);
    EXPECT_EQ(logs.find("capture will resample from device native rate").size(), 1u);

    // 10 ms callbacks of a 1 kHz tone; nothing comes out before 1024 samples are pending.
    const std::size_t per_callback = 441;
    // `t` lives outside the lambda so the phase runs on from one callback to the next. Wrapping at
    // 44100, exactly 1000 periods, makes no jump and keeps the argument of sin small enough for
    // float.
    std::size_t t = 0;
    auto tone = [&] {
        std::vector<float> buf(per_callback);
        for (auto& s : buf) s = 0.5f * std::sin(2 * std::numbers::pi_v<float> * 1000.0f * (t++ % 44100) / 44100.0f);
        return buf;
    };
    rig.feed(tone());
    rig.feed(tone());
    EXPECT_TRUE(rig.drain().empty());  // 882 < 1024 samples

    std::vector<float> out;
    // Starts at 2 because two callbacks were already fed; 100 callbacks of 441 samples make 44100.
    for (int i = 2; i < 100; ++i) {
        rig.feed(tone());
        for (auto& f : rig.drain()) {
            ASSERT_EQ(f.size(), 960u);
            out.insert(out.end(), f.begin(), f.end());
        }
    }
    // One second in: 43 whole steps of 1024 samples, about 1115 samples out for each.
    EXPECT_GE(out.size(), 45u * 960);
    EXPECT_LE(out.size(), 50u * 960);
    // The tone is still 1 kHz at 48 kHz: two sign changes every 48 samples.
    const std::size_t skip = 4800;  // past the resampler's start-up
    // 48 samples are one millisecond. Without resampling the tone would read as about 1088 Hz,
    // 2.18 changes per millisecond, well outside the tolerance.
    const double per_ms = zero_crossings(out, skip) / ((out.size() - skip) / 48.0);
    EXPECT_NEAR(per_ms, 2.0, 0.05);
}

TEST(Capture, FramesThatDoNotFitAreDroppedAndCountedOffTheDeviceThread) {
    CaptureRig rig({{1, 48000, 48000, F::F32}});
    ASSERT_TRUE(rig.open());
    logging::Capture logs;
    // Each frame is filled with its own index, so the frames kept can be told from the ones
    // dropped.
    for (int i = 0; i < 60; ++i) rig.feed(std::vector<float>(960, static_cast<float>(i)));
    EXPECT_EQ(rig.opened->stream.dropped_frames(), 10u);
    // The channel kept the first 50, in order.
    auto frames = rig.drain();
    ASSERT_EQ(frames.size(), 50u);
    EXPECT_EQ(frames[0][0], 0.0f);
    EXPECT_EQ(frames[49][0], 49.0f);

    // A receiver that is gone drops every frame the same way.
    rig.opened->frames = rt::mpsc::Receiver<Frame>();
    for (int i = 0; i < 5; ++i) rig.feed(std::vector<float>(960, 0.0f));
    EXPECT_EQ(rig.opened->stream.dropped_frames(), 15u);

    // Stopping the stream writes what is left: the counts add up, in few records.
    rig.opened.reset();
    auto warns = logs.find("capture channel full, dropping frame", capture::kTarget);
    ASSERT_FALSE(warns.empty());
    // How the 15 drops are split over records depends on timing, so only their sum is checked
    // exactly.
    EXPECT_LE(warns.size(), 3u);
    std::uint64_t total = 0;
    for (const auto& w : warns) {
        EXPECT_EQ(w.level, logging::Level::Warn);
        total += std::stoull(field(w, "dropped").value());
    }
    EXPECT_EQ(total, 15u);
}

TEST(Capture, TheFirstDropIsReportedWithoutWaitingForTheStreamToStop) {
    CaptureRig rig({{1, 48000, 48000, F::F32}});
    ASSERT_TRUE(rig.open());
    logging::Capture logs;
    // One more than the channel holds, so exactly one frame is dropped.
    for (int i = 0; i < 51; ++i) rig.feed(std::vector<float>(960, 0.0f));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The record is written off this thread, so poll; the deadline turns a missing record into a
    // failed check instead of a hang.
    while (logs.find("capture channel full").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto warns = logs.find("capture channel full");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(field(warns[0], "dropped"), "1");
}

TEST(Capture, TheFirstCallbackIsRecordedOnce) {
    CaptureRig rig({{2, 48000, 48000, F::F32}});
    logging::Capture logs;
    ASSERT_TRUE(rig.open());
    // The two sizes differ so that data_len tells which callback was recorded. It counts
    // interleaved samples: 480 is 240 stereo pairs.
    rig.feed(std::vector<float>(480));
    rig.feed(std::vector<float>(960));
    rig.opened.reset();  // joins the record thread
    auto first = logs.find("first capture callback", capture::kTarget);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].level, logging::Level::Debug);
    EXPECT_EQ(field(first[0], "data_len"), "480");
    EXPECT_EQ(field(first[0], "channels"), "2");
    EXPECT_EQ(field(first[0], "needs_resample"), "false");
    EXPECT_EQ(field(first[0], "actual_rate"), "48000");
}

TEST(Capture, AStreamErrorIsRecordedAndCaptureCarriesOn) {
    CaptureRig rig({{1, 48000, 48000, F::F32}});
    ASSERT_TRUE(rig.open());
    logging::Capture logs;
    rig.stream->raise_error(host::kDeviceGone);
    auto warns = logs.find("input stream", capture::kTarget);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(field(warns[0], "err"), host::kDeviceGone);
    rig.feed(std::vector<float>(960, 0.5f));
    EXPECT_EQ(rig.drain().size(), 1u);
}

TEST(Capture, StoppingTheStreamEndsTheFrameChannel) {
    CaptureRig rig({{1, 48000, 48000, F::F32}});
    ASSERT_TRUE(rig.open());
    rig.feed(std::vector<float>(960, 0.5f));
    // Taken out first, because resetting `opened` would destroy the receiver along with the
    // stream.
    auto frames = std::move(rig.opened->frames);
    rig.opened.reset();
    EXPECT_TRUE(rig.stream->closed);
    EXPECT_TRUE(frames.try_recv().has_value());  // what was queued is still delivered
    auto end = frames.try_recv();
    // Closed rather than empty is what tells a consumer that no more frames will come.
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error(), rt::mpsc::TryRecvError::Closed);
}
}  // namespace
}  // namespace kelu_audio
