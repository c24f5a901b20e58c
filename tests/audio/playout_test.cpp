#include "src/audio/playout.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <vector>

namespace kelu_audio::session {
namespace {

using namespace std::chrono_literals;

struct TickerFixture {
    SharedFlag deafened = std::make_shared<std::atomic<bool>>(false);
    PeerMixer mixer{deafened};
    PlaybackConsumer consumer;
    std::optional<PlayoutTicker> ticker;

    explicit TickerFixture(std::size_t ring = kPlaybackRingCapacity) {
        auto [p, c] = PlaybackRing::create(ring);
        consumer = std::move(c);
        ticker.emplace(mixer, std::move(p), nullptr);
    }
    // Queues `frames` frames for one primed peer (its first tick pops the first).
    void queue(const std::vector<AudioFrame>& frames) {
        for (const auto& f : frames) mixer.push_frame(base::NodeId{}, f);
    }
    std::vector<float> drain() {
        std::vector<float> out;
        while (auto s = consumer.pop()) out.push_back(*s);
        return out;
    }
};

TEST(PlayoutTick, WithNoPeersEachTickWritesTwentyMillisecondsOfSilence) {
    TickerFixture f;
    for (int i = 0; i < 3; ++i) {
        f.ticker->tick();
        EXPECT_EQ(f.drain(), std::vector<float>(1920, 0.0f));
    }
}

// A tick sequence: 'S' a sound frame of the given level, '-' no frame. Checks the ring contents.
TEST(PlayoutTick, FadesInAfterAGapAndRampsOutIntoSilence) {
    TickerFixture f;
    f.queue({AudioFrame(1920, 0.5f), AudioFrame(1920, 0.5f), AudioFrame(1920, 0.5f)});
    std::vector<std::vector<float>> ticks;
    for (int i = 0; i < 6; ++i) {  // three sound ticks, then silence
        f.ticker->tick();
        ticks.push_back(f.drain());
        if (i == 4) f.queue({AudioFrame(1920, -0.25f)});  // a primed peer plays it at once
    }
    ASSERT_EQ(ticks.size(), 6u);
    // Tick 0: the first frame is faded in over 240 interleaved samples.
    EXPECT_EQ(ticks[0][0], 0.0f);
    EXPECT_FLOAT_EQ(ticks[0][120], 0.25f);
    EXPECT_FLOAT_EQ(ticks[0][239], 0.5f * 239.0f / 240.0f);
    EXPECT_EQ(ticks[0][240], 0.5f);
    // Tick 1: no fade.
    EXPECT_EQ(ticks[1][0], 0.5f);
    // Tick 3: silence ramps down from the last played sample, both channels alike.
    EXPECT_FLOAT_EQ(ticks[3][0], 0.5f);
    EXPECT_FLOAT_EQ(ticks[3][1], 0.5f * (1.0f - 1.0f / 240.0f));
    EXPECT_FLOAT_EQ(ticks[3][120], 0.25f);
    EXPECT_EQ(ticks[3][240], 0.0f);
    EXPECT_EQ(ticks[3][1919], 0.0f);
    // Tick 4: a second silent tick has no ramp.
    EXPECT_EQ(ticks[4], std::vector<float>(1920, 0.0f));
    // Tick 5: sound after the gap fades in from 0 again.
    EXPECT_EQ(ticks[5][0], 0.0f);
    EXPECT_FLOAT_EQ(ticks[5][120], -0.125f);
    EXPECT_EQ(ticks[5][1919], -0.25f);
}

TEST(PlayoutTick, ALastSampleAtOrBelowTheThresholdGivesNoRamp) {
    for (float last : {0.0005f, 0.001f, -0.001f}) {
        TickerFixture f;
        AudioFrame quiet(1920, 0.5f);
        quiet.back() = last;
        f.queue({quiet, quiet, quiet});
        for (int i = 0; i < 3; ++i) f.ticker->tick();
        f.drain();
        f.ticker->tick();
        EXPECT_EQ(f.drain(), std::vector<float>(1920, 0.0f)) << last;
    }
}

TEST(PlayoutTick, AFullRingKeepsTheFrontOfTheTickAndDropsTheRest) {
    TickerFixture f(1000);
    f.ticker->tick();
    EXPECT_EQ(f.drain().size(), 1000u);
}

TEST(PlayoutTick, APoisonedMixerGivesSilentTicks) {
    TickerFixture f;
    f.queue({AudioFrame(1920, 0.5f), AudioFrame(1920, 0.5f), AudioFrame(1920, 0.5f)});
    try {
        auto g = f.mixer.lock();
        throw std::runtime_error("receive task failed");
    } catch (const std::runtime_error&) {
    }
    f.ticker->tick();
    EXPECT_EQ(f.drain(), std::vector<float>(1920, 0.0f));
}

struct RecordingRender {
    std::vector<std::vector<float>> blocks;
    int process_render(ConstBlock far) {
        blocks.emplace_back(far.begin(), far.end());
        return 0;
    }
};

TEST(PlayoutFarEnd, FeedsTheLeftChannelInWholeBlocksAndDropsAShortTail) {
    struct Case {
        std::size_t n;
        std::size_t blocks;
    };
    for (const Case c : {Case{1920, 2}, Case{700, 1}, Case{960, 2}, Case{479, 0}, Case{1922, 2}}) {
        PoisonLock<RecordingRender> lock{RecordingRender{}};
        std::vector<float> frame(c.n);
        for (std::size_t i = 0; i < c.n; ++i) frame[i] = (i % 2 == 0) ? static_cast<float>(i) : -1.0f;
        feed_far_end(lock, frame);
        const auto& blocks = (*lock.lock())->blocks;
        ASSERT_EQ(blocks.size(), c.blocks) << c.n;
        if (c.n > 960) {
            EXPECT_EQ(blocks[0][1], 2.0f);  // left samples only
            EXPECT_EQ(blocks[1][479], 1918.0f);
        }
        if (c.n <= 960 && !blocks.empty()) {
            EXPECT_EQ(blocks[0][1], -1.0f);  // the frame as it is
        }
    }
}

// A clock whose time moves only when the loop waits, or when the test moves it.
struct FakeClock {
    Instant t = Instant{} + 1000s;
    std::vector<Instant> waits;
    PlayoutClock clock() {
        return PlayoutClock{[this] { return t; },
                            [this](Instant d) {
                                waits.push_back(d);
                                t = d;
                            }};
    }
};

TEST(PlayoutClockLoop, TicksOnAnAbsoluteGridAndReanchorsAfterALateTickWithoutCatchingUp) {
    FakeClock fc;
    const Instant t0 = fc.t;
    auto [p, c] = PlaybackRing::create();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    PlayoutLoop loop(PlayoutTicker(PeerMixer(std::make_shared<std::atomic<bool>>(false)), std::move(p), nullptr),
                     stop, fc.clock());
    ASSERT_TRUE(loop.run_once());
    ASSERT_TRUE(loop.run_once());
    EXPECT_EQ(fc.waits, (std::vector<Instant>{t0 + 20ms, t0 + 40ms}));
    // The next tick ends 45 ms after its deadline (t0 + 60 ms).
    fc.t = t0 + 105ms;
    ASSERT_TRUE(loop.run_once());
    EXPECT_EQ(fc.waits.size(), 2u);  // no wait
    EXPECT_EQ(loop.deadline(), t0 + 125ms);
    ASSERT_TRUE(loop.run_once());    // starts at once, then waits for the new grid
    ASSERT_TRUE(loop.run_once());
    EXPECT_EQ(fc.waits, (std::vector<Instant>{t0 + 20ms, t0 + 40ms, t0 + 125ms, t0 + 145ms}));
    std::size_t samples = 0;
    while (c.pop()) ++samples;
    EXPECT_EQ(samples, 5u * 1920u);  // one tick per iteration, none made up
    stop->store(true);
    EXPECT_FALSE(loop.run_once());
    EXPECT_FALSE(c.pop());  // no mix after stop
}

TEST(PlayoutThread, IsNamedAudioPlayoutWritesTicksAndEndsOnStop) {
    auto [p, c] = PlaybackRing::create();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto thread = spawn_playout_thread(PeerMixer(std::make_shared<std::atomic<bool>>(false)), std::move(p), stop,
                                       nullptr);
    ASSERT_TRUE(thread);
    // Wait for the first tick's silence.
    std::size_t got = 0;
    while (got < 1920) {
        if (c.pop()) {
            ++got;
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    char name[32] = {};
    ASSERT_EQ(pthread_getname_np(thread->native_handle(), name, sizeof name), 0);
    EXPECT_STREQ(name, "audio-playout");
    stop->store(true);
    thread->join();
}

TEST(PlayoutThread, TheSystemWaitEndsAtOrJustAfterItsDeadline) {
    auto clock = system_playout_clock();
    for (int i = 0; i < 3; ++i) {
        const Instant deadline = clock.now() + 3ms;
        clock.wait_until(deadline);
        EXPECT_GE(clock.now(), deadline);
    }
}

}  // namespace
}  // namespace kelu_audio::session
