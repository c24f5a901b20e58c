/*
 * Checks the audio engine against a fake host, so the whole path runs without sound hardware:
 * samples fed to the fake input stream come out as packets, and frames pushed to a mixer come out
 * of the fake output stream. The engine works on the fixture's runtime threads, so results that
 * cross a thread are polled for with eventually, while the closing of streams is checked at once.
 * The remaining tests cover start failures, the initial flags and a second start on the same host.
 */
#include "src/audio/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "platform/log/log.h"
#include "platform/rt/rt_test_util.h"
#include "platform/rt/runtime.h"
#include "src/audio/fake_host.h"

namespace kelu_audio {
namespace {

using namespace std::chrono_literals;
using host::ConfigRange;
using host::FakeDevice;
using host::FakeHost;
using rt_test::eventually;

// Members are destroyed in reverse order, so the runtime outlives the fake host and its devices. A
// test declares its engine after the fixture, which makes the engine go first while the runtime
// still exists.
struct EngineFixture {
    rt::Runtime runtime{2};
    FakeHost fake;
    std::shared_ptr<FakeDevice> mic = FakeDevice::input("Mic", {{1, 8000, 96000, SampleFormat::F32}});
    std::shared_ptr<FakeDevice> speakers = FakeDevice::output("Speakers", {{2, 8000, 96000, SampleFormat::F32}});

    EngineFixture() {
        fake.add(mic, true);
        fake.add(speakers, true);
    }
    AudioResult<AudioEngine> start(const CancellerFactory& make_canceller = EchoCanceller::create) {
        return AudioEngine::start(fake, runtime.executor(), std::nullopt, std::nullopt, false, false, make_canceller);
    }
    void speak(int frames) {
        std::vector<float> buf(960);
        for (int f = 0; f < frames; ++f) {
            // The phase runs on across frames: frame 1 starts at index 960, right after index 959
            // of frame 0, so the tone has no jump at a frame border.
            for (std::size_t i = 0; i < buf.size(); ++i)
                buf[i] = 0.3f * std::sin(static_cast<float>(f * 960 + static_cast<int>(i)) * 0.0576f);
            fake.last_stream(Direction::Input)->feed(buf.data(), buf.size());
        }
    }
};

// Tears the engine down now (as leaving voice does).
void drop(AudioResult<AudioEngine>& engine) { AudioEngine gone(std::move(*engine)); }

// Empties the queue on each poll and keeps the sum, so a surplus packet already queued also shows
// up: with 6 waiting and 5 wanted it returns 6. On a timeout it returns the smaller number
// reached.
std::size_t count_packets(rt::mpsc::Receiver<session::Packet>& rx, std::size_t want) {
    std::size_t got = 0;
    eventually([&] {
        while (rx.try_recv()) ++got;
        return got >= want;
    });
    return got;
}

TEST(AudioEngine, CarriesMicrophoneFramesToPacketsAndMixedVoicesToTheSpeakersUntilDropped) {
    EngineFixture f;
    auto engine = f.start();
    ASSERT_TRUE(engine) << to_string(engine.error());
    auto packets = engine->take_packet_receiver();
    ASSERT_TRUE(packets);
    EXPECT_FALSE(engine->take_packet_receiver());
    auto fanout_mixer = engine->take_fanout_mixer();
    ASSERT_TRUE(fanout_mixer);

    f.speak(5);
    EXPECT_EQ(count_packets(*packets, 5), 5u);

    for (int i = 0; i < 3; ++i) fanout_mixer->push_frame(base::NodeId{}, AudioFrame(1920, 0.5f));
    auto out = f.fake.last_stream(Direction::Output);
    std::vector<float> buf(960);
    // Early buffers may be filled before the mixer's output arrives, so the test keeps feeding.
    // 0.5 has an exact float value, and a single voice has to pass through unscaled, so plain
    // equality works.
    EXPECT_TRUE(eventually([&] {
        out->feed(buf.data(), buf.size());
        for (float s : buf)
            if (s == 0.5f) return true;
        return false;
    }));

    auto in = f.fake.last_stream(Direction::Input);
    drop(engine);
    EXPECT_TRUE(in->closed);
    EXPECT_TRUE(out->closed);
    // The send loop is gone with its packet sender.
    EXPECT_TRUE(eventually([&] {
        auto r = packets->try_recv();
        return !r && r.error() == rt::mpsc::TryRecvError::Closed;
    }));
}

TEST(AudioEngine, TheInitialMuteAndDeafenValuesAreTheFlagsOfTheRunningEngine) {
    EngineFixture f;
    auto engine = AudioEngine::start(f.fake, f.runtime.executor(), std::nullopt, std::nullopt, true, true,
                                     EchoCanceller::create);
    ASSERT_TRUE(engine);
    EXPECT_TRUE(load(engine->flags().muted));
    EXPECT_TRUE(load(engine->flags().deafened));
    EXPECT_FALSE(load(engine->flags().speaking));
    EXPECT_FALSE(load(engine->flags().stop));
    // Deafened: a delivered frame is discarded.
    engine->mixer().push_frame(base::NodeId{}, AudioFrame(1920, 0.5f));
    EXPECT_TRUE((*engine->mixer().lock())->peers.empty());
}

TEST(AudioEngine, AnOutputThatFailsToOpenReleasesTheMicrophoneBeforeTheErrorReturns) {
    EngineFixture f;
    f.speakers->build_error = "The requested stream configuration is not supported by the device.";
    auto engine = f.start();
    ASSERT_FALSE(engine);
    EXPECT_EQ(to_string(engine.error()),
              "playback error: The requested stream configuration is not supported by the device.");
    // A recorded input stream shows that the microphone was opened before the speakers failed;
    // closed is read without polling because the release must be finished when start returns.
    auto in = f.fake.last_stream(Direction::Input);
    ASSERT_TRUE(in);
    EXPECT_TRUE(in->closed);
}

TEST(AudioEngine, AnInputThatFailsToOpenOpensNothingElse) {
    EngineFixture f;
    f.mic->build_error = "A backend-specific error has occurred: busy";
    auto engine = f.start();
    ASSERT_FALSE(engine);
    EXPECT_EQ(to_string(engine.error()), "capture error: A backend-specific error has occurred: busy");
    EXPECT_TRUE(f.fake.streams.empty());
}

TEST(AudioEngine, ACancellerThatFailsToStartWarnsOnceAndThePipelineRunsWithoutIt) {
    logging::Capture cap;
    EngineFixture f;
    auto engine = f.start([] { return AudioResult<EchoCanceller>(tl::unexpected(AudioError::codec("AEC init: boom"))); });
    ASSERT_TRUE(engine) << to_string(engine.error());
    const auto warns = cap.find("AEC init failed", "kelu_audio::session");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].level, logging::Level::Warn);
    EXPECT_EQ(warns[0].message, "AEC init failed, running without echo cancellation: codec error: AEC init: boom");
    auto packets = engine->take_packet_receiver();
    f.speak(3);
    EXPECT_EQ(count_packets(*packets, 3), 3u);
    auto mixer = engine->take_fanout_mixer();
    for (int i = 0; i < 3; ++i) mixer->push_frame(base::NodeId{}, AudioFrame(1920, 0.25f));
    auto out = f.fake.last_stream(Direction::Output);
    std::vector<float> buf(960);
    EXPECT_TRUE(eventually([&] {
        out->feed(buf.data(), buf.size());
        return buf.back() == 0.25f;
    }));
}

TEST(AudioEngine, ASecondStartBuildsAFreshMixer) {
    EngineFixture f;
    {
        // The inner scope ends the first engine, with a peer in its mixer, before the second start
        // on the same host and runtime; a mixer shared between starts would still list that peer.
        auto first = f.start();
        ASSERT_TRUE(first);
        first->mixer().push_frame(base::NodeId{}, AudioFrame(1920, 0.5f));
    }
    auto second = f.start();
    ASSERT_TRUE(second);
    EXPECT_TRUE((*second->mixer().lock())->peers.empty());
}

}  // namespace
}  // namespace kelu_audio
