// Real SDL devices without sound hardware: the dummy driver (silence in, nothing out) and the disk
// driver (a raw file in, a raw file out). SDL picks its driver once per process, so a test that
// needs another driver than the one already running skips; CTest runs every test in a process of
// its own.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "audio/audio_test_util.h"
#include "audio/sdl_test_util.h"
#include "platform/rt/rt_test_util.h"
#include "src/audio/capture.h"
#include "src/audio/playback.h"
#include "src/audio/sdl_host.h"

namespace kelu_audio {
namespace {

using namespace std::chrono_literals;
using rt_test::eventually;
using testing::field;
using sdl_test::read_floats;
using sdl_test::TempDir;

TEST(SdlDummy, ListsOneDeviceEachWay) {
    REQUIRE_DRIVER("dummy");
    EXPECT_EQ(capture::list_input_devices().size(), 1u);
    EXPECT_EQ(playback::list_output_devices().size(), 1u);
}

TEST(SdlDummy, TheDefaultDevicesOpenAt48kHzAndTheirCallbacksRun) {
    REQUIRE_DRIVER("dummy");
    logging::Capture logs;
    auto in = capture::open_capture(std::nullopt);
    ASSERT_TRUE(in.has_value()) << to_string(in.error());
    auto out = playback::open_playback(std::nullopt);
    ASSERT_TRUE(out.has_value()) << to_string(out.error());
    // The drivers report nothing of their devices: F32 stereo at 48 kHz is asked for, without resampling.
    EXPECT_TRUE(logs.find("will resample").empty());
    for (const char* selected : {"selected input config", "selected output config"}) {
        auto r = logs.find(selected);
        ASSERT_EQ(r.size(), 1u) << selected;
        EXPECT_EQ(field(r[0], "channels"), "2");
        EXPECT_EQ(field(r[0], "sample_format"), "F32");
    }

    // Silence comes in as whole frames.
    std::optional<capture::Frame> frame;
    ASSERT_TRUE(eventually([&] {
        if (auto f = in->frames.try_recv()) frame = std::move(*f);
        return frame.has_value();
    }));
    EXPECT_EQ(*frame, capture::Frame(960, 0.0f));

    // The output callback drains the ring: a full ring gets room again.
    std::vector<float> full(kPlaybackRingCapacity, 0.1f);
    ASSERT_EQ(out->producer.write(full), full.size());
    EXPECT_TRUE(eventually([&] { return out->producer.write(std::vector<float>{0.1f, 0.1f}) == 2; }));
}

TEST(SdlDummy, ANamedDeviceOpensAndAnUnknownNameFallsBackToTheDefault) {
    REQUIRE_DRIVER("dummy");
    const auto names = capture::list_input_devices();
    ASSERT_EQ(names.size(), 1u);
    auto named = capture::open_capture(names[0]);
    ASSERT_TRUE(named.has_value()) << to_string(named.error());
    named.value().stream = RunningStream();
    auto unknown = playback::open_playback(std::string("no such speakers"));
    ASSERT_TRUE(unknown.has_value()) << to_string(unknown.error());
}

TEST(SdlDummy, ADeviceRemovalFromTheGuiLoopReachesTheStreamsErrorCallback) {
    REQUIRE_DRIVER("dummy");
    auto out = playback::open_playback(std::nullopt);
    ASSERT_TRUE(out.has_value()) << to_string(out.error());
    logging::Capture logs;
    EXPECT_FALSE(host::sdl_device_removed(0));
    // Ids are SDL's own; one of the first few is the device just opened.
    bool matched = false;
    for (std::uint32_t id = 1; id < 32 && !matched; ++id) matched = host::sdl_device_removed(id);
    ASSERT_TRUE(matched);
    auto warns = logs.find("output stream", playback::kTarget);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(field(warns[0], "err"), host::kDeviceGone);
    // Once the stream is gone, the id no longer matches anything.
    out.value().stream = RunningStream();
    for (std::uint32_t id = 1; id < 32; ++id) EXPECT_FALSE(host::sdl_device_removed(id));
}

TEST(SdlDummy, AFormatSdlLacksIsRefusedWhenTheStreamIsBuilt) {
    REQUIRE_DRIVER("dummy");
    auto devices = host::sdl_host().devices(Direction::Output);
    ASSERT_TRUE(devices.has_value());
    ASSERT_FALSE(devices->empty());
    auto stream = devices->front()->build_stream(Direction::Output, {2, 48000}, SampleFormat::F64,
                                                 [](void*, std::size_t) {}, [](const std::string&) {});
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error(), host::kConfigNotSupported);
}

TEST(SdlDisk, ATonePlayedIntoTheInputFileComesOutAsFrames) {
    REQUIRE_DRIVER("disk");
    TempDir dir;
    // The device runs F32 stereo at 48 kHz (what capture asks of SDL); the file is raw device data.
    const std::size_t frames = 10 * 960;
    std::vector<float> tone(frames);
    for (std::size_t i = 0; i < frames; ++i)
        tone[i] = 0.5f * std::sin(2 * std::numbers::pi_v<float> * 440.0f * static_cast<float>(i) / 48000.0f);
    std::vector<float> stereo;
    for (float s : tone) stereo.insert(stereo.end(), {s, s});
    const auto in_file = dir.path() / "in.raw";
    std::ofstream(in_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(stereo.data()), static_cast<std::streamsize>(stereo.size() * 4));
    ::setenv("SDL_DISKAUDIOFILEIN", in_file.c_str(), 1);
    ::setenv("SDL_DISKAUDIOFILE", (dir.path() / "out.raw").c_str(), 1);
    ::setenv("SDL_DISKAUDIODELAY", "1", 1);

    auto in = capture::open_capture(std::nullopt);
    ASSERT_TRUE(in.has_value()) << to_string(in.error());
    std::vector<float> got;
    ASSERT_TRUE(eventually([&] {
        while (auto f = in->frames.try_recv()) got.insert(got.end(), f->begin(), f->end());
        return got.size() >= frames + 960;
    }));
    // The file exactly, then silence.
    EXPECT_TRUE(std::equal(tone.begin(), tone.end(), got.begin()));
    EXPECT_TRUE(std::all_of(got.begin() + frames, got.begin() + frames + 960, [](float s) { return s == 0.0f; }));
}

TEST(SdlDisk, SamplesWrittenToTheRingReachTheOutputFile) {
    REQUIRE_DRIVER("disk");
    TempDir dir;
    const auto out_file = dir.path() / "out.raw";
    ::setenv("SDL_DISKAUDIOFILE", out_file.c_str(), 1);
    ::setenv("SDL_DISKAUDIOFILEIN", (dir.path() / "in.raw").c_str(), 1);
    ::setenv("SDL_DISKAUDIODELAY", "1", 1);

    auto out = playback::open_playback(std::nullopt);
    ASSERT_TRUE(out.has_value()) << to_string(out.error());
    // One mixed frame of a ramp, left and right apart.
    std::vector<float> mix(1920);
    for (std::size_t i = 0; i < 960; ++i) {
        mix[2 * i] = static_cast<float>(i + 1) / 1024.0f;
        mix[2 * i + 1] = -static_cast<float>(i + 1) / 1024.0f;
    }
    auto size = [&] {
        std::error_code ec;
        auto n = std::filesystem::file_size(out_file, ec);
        return ec ? std::uintmax_t{0} : n;
    };
    const auto before = size();
    ASSERT_EQ(out->producer.write(mix), mix.size());
    // The device drains the ring into the file; wait until the frame and some silence went out.
    ASSERT_TRUE(eventually([&] { return size() >= before + (1920 + 960) * sizeof(float); }));
    out.value().stream = RunningStream();
    const auto written = read_floats(out_file);
    auto at = std::search(written.begin(), written.end(), mix.begin(), mix.end());
    ASSERT_NE(at, written.end()) << "the frame is not in the output file";
    EXPECT_TRUE(std::all_of(written.begin(), at, [](float s) { return s == 0.0f; }));
}

}  // namespace
}  // namespace kelu_audio
