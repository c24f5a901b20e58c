// The whole engine on real SDL devices without sound hardware: the dummy driver (silence in) and
// the disk driver (a raw file in, a raw file out, read and written in real time).
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/sdl_test_util.h"
#include "platform/rt/rt_test_util.h"
#include "platform/rt/runtime.h"
#include "src/audio/session.h"

namespace kelu_audio {
namespace {

using namespace std::chrono_literals;
using rt_test::eventually;

// Tears the engine down now (as leaving voice does).
void drop(AudioResult<AudioEngine>& engine) { AudioEngine gone(std::move(*engine)); }

TEST(AudioEngineSdl, StartsOnTheDummyDriverDeliversPacketsAndDrops) {
    REQUIRE_DRIVER("dummy");
    rt::Runtime runtime(2);
    auto engine = AudioEngine::start(runtime.executor(), std::nullopt, std::nullopt, false, false);
    ASSERT_TRUE(engine) << to_string(engine.error());
    auto packets = engine->take_packet_receiver();
    ASSERT_TRUE(packets);
    // The dummy capture device delivers silence in real time: frames become packets.
    int got = 0;
    EXPECT_TRUE(eventually([&] {
        while (packets->try_recv()) ++got;
        return got >= 2;
    }));
    drop(engine);
    // Teardown ended the send loop: its packet sender is gone.
    auto r = packets->try_recv();
    while (r) r = packets->try_recv();
    EXPECT_TRUE(eventually([&] {
        auto next = packets->try_recv();
        return !next && next.error() == rt::mpsc::TryRecvError::Closed;
    }));
}

// Power of `x` at `hz` (Goertzel), normalised by the length.
double tone_power(const std::vector<float>& x, double hz) {
    const double w = 2 * std::numbers::pi * hz / 48000.0;
    const double c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        const double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / static_cast<double>(x.size() * x.size());
}

TEST(AudioEngineSdl, ATonePlayedIntoTheDiskInputLeavesAsPacketsThatDecodeToTheTone) {
    REQUIRE_DRIVER("disk");
    sdl_test::TempDir dir;
    // Half a second of 440 Hz, F32 stereo at 48 kHz (what capture asks of SDL), then silence.
    const std::size_t n = 24'000;
    std::vector<float> stereo;
    for (std::size_t i = 0; i < n; ++i) {
        const float s = 0.3f * std::sin(2 * std::numbers::pi_v<float> * 440.0f * static_cast<float>(i) / 48000.0f);
        stereo.insert(stereo.end(), {s, s});
    }
    sdl_test::write_floats(dir.path() / "in.raw", stereo);
    ::setenv("SDL_DISKAUDIOFILEIN", (dir.path() / "in.raw").c_str(), 1);
    ::setenv("SDL_DISKAUDIOFILE", (dir.path() / "out.raw").c_str(), 1);
    ::unsetenv("SDL_DISKAUDIODELAY");

    rt::Runtime runtime(2);
    auto engine = AudioEngine::start(runtime.executor(), std::nullopt, std::nullopt, false, false);
    ASSERT_TRUE(engine) << to_string(engine.error());
    auto packets = engine->take_packet_receiver();
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
    ASSERT_EQ(err, OPUS_OK);
    std::vector<float> decoded;
    std::vector<float> pcm(960);
    ASSERT_TRUE(eventually([&] {
        while (auto p = packets->try_recv()) {
            const int got = opus_decode_float(dec, p->data(), static_cast<opus_int32>(p->size()), pcm.data(), 960, 0);
            if (got > 0) decoded.insert(decoded.end(), pcm.begin(), pcm.begin() + got);
        }
        return decoded.size() >= n;
    }));
    opus_decoder_destroy(dec);
    drop(engine);
    // The tone's own frequency carries far more power than its neighbours.
    const std::vector<float> body(decoded.begin() + 4800, decoded.begin() + static_cast<std::ptrdiff_t>(n));
    const double at_tone = tone_power(body, 440.0);
    EXPECT_GT(at_tone, 1e-4);
    for (double other : {220.0, 330.0, 660.0, 1000.0, 3000.0}) EXPECT_GT(at_tone, 50 * tone_power(body, other)) << other;
}

TEST(AudioEngineSdl, AFramePushedIntoTheMixerAppearsInTheDiskOutput) {
    REQUIRE_DRIVER("disk");
    sdl_test::TempDir dir;
    const auto out_file = dir.path() / "out.raw";
    ::setenv("SDL_DISKAUDIOFILE", out_file.c_str(), 1);
    sdl_test::write_floats(dir.path() / "in.raw", {});  // the microphone: silence
    ::setenv("SDL_DISKAUDIOFILEIN", (dir.path() / "in.raw").c_str(), 1);
    ::setenv("SDL_DISKAUDIODELAY", "1", 1);

    rt::Runtime runtime(2);
    auto engine = AudioEngine::start(runtime.executor(), std::nullopt, std::nullopt, false, false);
    ASSERT_TRUE(engine) << to_string(engine.error());
    auto mixer = engine->take_fanout_mixer();
    std::vector<float> frame(1920);
    for (std::size_t i = 0; i < 960; ++i) {
        frame[2 * i] = static_cast<float>(i + 1) / 1024.0f;
        frame[2 * i + 1] = -static_cast<float>(i + 1) / 1024.0f;
    }
    for (int i = 0; i < 3; ++i) mixer->push_frame(base::NodeId{}, frame);  // primes at three
    // The first played frame is faded in over 240 samples; the rest is played as it is.
    const std::vector<float> unfaded(frame.begin() + 240, frame.end());
    auto contains_frame = [&] {
        const auto written = sdl_test::read_floats(out_file);
        return std::search(written.begin(), written.end(), unfaded.begin(), unfaded.end()) != written.end();
    };
    EXPECT_TRUE(eventually(contains_frame));
    drop(engine);
}

}  // namespace
}  // namespace kelu_audio
