/*
 * Tests the path from captured frames to encoded packets, first step by step and then as a whole.
 * Gain, 16-bit conversion, voice activity, noise suppression and echo cancellation are called
 * directly, with small fakes in place of the audio processors. VoiceSender then runs the chain on
 * single frames, where the mute and speaking flags and the log lines are checked. Last, the send
 * loop runs as a task between two bounded channels, and the tests close either end or abort it to
 * see how it finishes.
 */
#include "src/audio/send_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "platform/log/log.h"
#include "platform/rt/rt_test_util.h"
#include "platform/rt/runtime.h"

namespace kelu_audio::session {
namespace {

using rt_test::eventually;

std::vector<float> constant(float v, std::size_t n = 960) { return std::vector<float>(n, v); }

struct GainCase {
    const char* name;
    float level;   // constant input, so rms = |level|
    int frames;
    float want_gain;
    float tolerance;
};

TEST(SendLoopGain, MovesThreePercentTowardTheTargetAndHoldsItWithinQuarterToEight) {
    // The wanted gains follow from a target of 0.1 / rms. At rms 0.0625 the target is 1.6, so one
    // frame moves the gain from 1 to 1 + 0.03 * 0.6 = 1.018. At rms 0.5 the target 0.2 lies below
    // the floor, and at 0.004 the target 25 lies above the ceiling. A tolerance of 0 demands that
    // the gain was not touched at all.
    const GainCase cases[] = {
        {"one frame at rms 0.0625", 0.0625f, 1, 1.018f, 2e-7f},
        {"steady rms 0.05 settles at 2", 0.05f, 400, 2.0f, 1e-4f},
        {"loud rms 0.5 settles at the 0.25 floor", 0.5f, 400, 0.25f, 1e-4f},
        {"quiet rms 0.004 settles at the 8 ceiling", 0.004f, 400, 8.0f, 2e-3f},
        {"rms 0.003 leaves the gain alone", 0.003f, 50, 1.0f, 0.0f},
        {"silence leaves the gain alone", 0.0f, 50, 1.0f, 0.0f},
        {"NaN leaves the gain alone", std::numeric_limits<float>::quiet_NaN(), 5, 1.0f, 0.0f},
    };
    for (const auto& c : cases) {
        float gain = 1.0f;
        for (int i = 0; i < c.frames; ++i) {
            // A fresh frame each time, because apply_gain scales the samples in place and reusing
            // the buffer would change the measured level.
            auto f = constant(c.level);
            apply_gain(f, gain);
        }
        EXPECT_NEAR(gain, c.want_gain, c.tolerance) << c.name;
    }
}

TEST(SendLoopGain, AppliesTheCurrentGainAndClampsToPointNineFiveEvenWithoutAnUpdate) {
    float gain = 2.0f;
    std::vector<float> quiet(960, 0.0f);  // rms 0.0023: no update
    quiet[0] = 0.06f;
    quiet[1] = -0.04f;
    apply_gain(quiet, gain);
    EXPECT_EQ(gain, 2.0f);
    EXPECT_FLOAT_EQ(quiet[0], 0.12f);
    EXPECT_FLOAT_EQ(quiet[1], -0.08f);
    // At a gain near 8 even 0.3 becomes more than 2, so all three samples hit the limit whether or
    // not this frame also moves the gain.
    std::vector<float> loud = {0.9f, -0.9f, 0.3f};
    float g2 = 8.0f;
    apply_gain(loud, g2);
    EXPECT_EQ(loud[0], 0.95f);
    EXPECT_EQ(loud[1], -0.95f);
    EXPECT_EQ(loud[2], 0.95f);
}

TEST(SendLoopConversion, MapsToSixteenBitsWithTruncationAndNeverMinus32768) {
    // The scale here is 32767, so both ends are symmetric: 0.95 gives 31128.65 and is cut to
    // 31128, and -0.5 gives -16383.5 and is cut to -16383.
    const std::pair<float, std::int16_t> cases[] = {
        {0.95f, 31128},  {-0.5f, -16383}, {1.0f, 32767},   {-1.0f, -32767}, {2.0f, 32767},
        {-7.0f, -32767}, {0.0f, 0},       {1e-5f, 0},      {-1e-5f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},      {std::numeric_limits<float>::infinity(), 32767},
    };
    std::vector<float> frame;
    for (auto& c : cases) frame.push_back(c.first);
    std::array<std::int16_t, kCaptureFrameSamples> pcm{};
    to_pcm16(frame, pcm);
    // The input is shorter than the output array, so only the converted samples are compared.
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(pcm[i], cases[i].second) << "input " << cases[i].first;
}

TEST(SendLoopVoiceActivity, SpeakingHoldsThroughFourteenQuietFramesAndEndsOnTheFifteenth) {
    // Each string is a run of frames: L loud, q quiet; the second line the expected flag per frame.
    struct Run {
        const char* frames;
        const char* speaking;
    };
    // In the first run the loud frame and 14 quiet ones give fifteen 1s, then the flag drops. The
    // second starts without a loud frame and still reports speaking for 14 frames, so a new
    // detector begins in the speaking state.
    const Run runs[] = {
        {"Lqqqqqqqqqqqqqqqq", "11111111111111100"},
        {"qqqqqqqqqqqqqqqq", "1111111111111100"},  // opens in silence
        {"LqqqqqqqqqqqqqqLqqqq", "11111111111111111111"},  // a loud frame restarts the count
    };
    for (const auto& r : runs) {
        VoiceActivity vad;
        std::string got;
        for (const char* p = r.frames; *p; ++p) {
            auto f = constant(*p == 'L' ? 0.1f : 0.01f);  // mean squares 0.01 and 0.0001
            got += vad.update(f) ? '1' : '0';
        }
        EXPECT_EQ(got, r.speaking) << r.frames;
    }
    VoiceActivity vad;
    // A span without samples has no mean to compute, yet it must still advance the quiet count.
    EXPECT_TRUE(vad.update(std::span<const float>{}));  // empty counts as quiet (1 of 15)
    EXPECT_EQ(vad.quiet_frames, 1u);
}

// Identity suppressor that records what it was given.
struct RecordingSuppressor {
    // Keeps the input of all calls in order, so its size tells how many full blocks were handed
    // over.
    std::vector<float> seen;
    float process(ConstBlock in, Block out) {
        seen.insert(seen.end(), in.begin(), in.end());
        std::copy(in.begin(), in.end(), out.begin());
        return 0.0f;
    }
};

TEST(SendLoopSuppression, TheFirstFullBlockInTheLoopsLifeBecomesSilenceAndLaterBlocksAreRescaled) {
    RecordingSuppressor ns;
    bool primed = false;
    // Blocks are 480 samples, so 300 pass through unchanged and the silenced first block is still
    // to come.
    auto short_frame = constant(0.25f, 300);  // no full block: priming not spent
    suppress_noise(ns, primed, short_frame);
    EXPECT_FALSE(primed);
    EXPECT_EQ(short_frame, constant(0.25f, 300));
    EXPECT_TRUE(ns.seen.empty());

    auto first = constant(0.5f);
    suppress_noise(ns, primed, first);
    EXPECT_TRUE(primed);
    // Both halves of the frame reach the suppressor, although the output of the first is replaced
    // by zeros. Its internal state therefore sees the real signal from the start.
    ASSERT_EQ(ns.seen.size(), 960u);
    EXPECT_EQ(ns.seen[0], 16384.0f);    // handed over at 16-bit scale, the zeroed block too
    EXPECT_EQ(ns.seen[959], 16384.0f);
    for (std::size_t i = 0; i < 480; ++i) ASSERT_EQ(first[i], 0.0f);
    for (std::size_t i = 480; i < 960; ++i) ASSERT_EQ(first[i], 0.5f);

    // 1000 samples make two blocks and a tail of 40. The odd value at the end shows that the tail
    // keeps its own samples.
    auto odd = constant(0.5f, 1000);
    odd[999] = 0.125f;
    suppress_noise(ns, primed, odd);
    EXPECT_EQ(ns.seen.size(), 1920u);   // the last 40 samples are not seen
    EXPECT_EQ(odd[0], 0.5f);
    EXPECT_EQ(odd[999], 0.125f);
}

// Halving makes processed samples recognisable: 0.5 comes out as 0.25, while a skipped tail stays
// 0.5.
struct FakeCanceller {
    bool refuse = false;
    int calls = 0;
    int process_capture(ConstBlock near, Block out) {
        ++calls;
        // Leaves the output unwritten, so the silence expected after a refusal has to come from
        // cancel_echo itself.
        if (refuse) return -1;
        for (std::size_t i = 0; i < kBlockSamples; ++i) out[i] = near[i] * 0.5f;
        return 0;
    }
};

TEST(SendLoopEchoCancellation, FullBlocksGoThroughARefusedBlockIsSilenceAndAShortTailPasses) {
    PoisonLock<FakeCanceller> lock{FakeCanceller{}};
    auto frame = constant(0.5f, 1000);
    cancel_echo(lock, frame);
    EXPECT_EQ((*lock.lock())->calls, 2);
    EXPECT_EQ(frame[0], 0.25f);
    EXPECT_EQ(frame[959], 0.25f);
    EXPECT_EQ(frame[960], 0.5f);
    EXPECT_EQ(frame[999], 0.5f);

    (*lock.lock())->refuse = true;
    auto refused = constant(0.5f);
    cancel_echo(lock, refused);
    EXPECT_EQ(refused, constant(0.0f));

    try {
        auto g = lock.lock();
        // Unwinding destroys the guard while an exception is in flight, which is what poisons the
        // lock.
        throw 1;
    } catch (int) {
    }
    auto after = constant(0.5f);
    cancel_echo(lock, after);  // poisoned: skipped from now on
    EXPECT_EQ(after, constant(0.5f));
}

// The flags are declared before the sender because members are initialised in order and the sender
// is built from them.
struct SenderFixture {
    EngineFlags flags = EngineFlags::make();
    VoiceSender sender{*codec::Encoder::create(), flags.muted, flags.speaking, nullptr};
};

TEST(SendLoopChain, MutedFramesAreCountedAndWatchedButProduceNoPacketAndClearSpeaking) {
    logging::Capture cap;
    SenderFixture f;
    store(f.flags.speaking, true);
    store(f.flags.muted, true);
    EXPECT_FALSE(f.sender.process(constant(0.2f)));
    EXPECT_FALSE(load(f.flags.speaking));
    EXPECT_EQ(f.sender.frames_seen(), 1u);
    // An audible frame at rms 0.2 would have moved the gain toward 0.5, so an unchanged 1.0 shows
    // that muted frames stop before the gain step.
    EXPECT_EQ(f.sender.gain(), 1.0f);
    const auto first = cap.find("send_loop: first capture frame received", "kelu_audio::session");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0].fields.size(), 1u);
    EXPECT_EQ(first[0].fields[0].name, "len");
    EXPECT_EQ(first[0].fields[0].value, "960");
    store(f.flags.muted, false);
    EXPECT_TRUE(f.sender.process(constant(0.2f)));
    // The muted frame already used up this message; unmuting does not log it again.
    EXPECT_EQ(cap.find("first capture frame").size(), 1u);
}

TEST(SendLoopChain, FiftySilentFramesWarnOnceAtTheFiftiethAndOneAudibleFramePreventsIt) {
    const char* kWarn = "first 50 capture frames are silent — microphone may be blocked by OS permissions";
    // Indexes count from 0: -1 means no audible frame, and 49 is the fiftieth frame, the last that
    // can still prevent the warning.
    for (int audible_at : {-1, 0, 49}) {
        logging::Capture cap;
        SenderFixture f;
        store(f.flags.muted, true);  // the watch runs before the mute test
        // Runs well past 100 frames so that a warning repeated every 50 would be counted twice.
        for (int i = 0; i < 120; ++i) {
            f.sender.process(constant(i == audible_at ? 0.01f : 0.0f));
            if (i == 48) {
                EXPECT_TRUE(cap.find(kWarn).empty());
            }
        }
        EXPECT_EQ(cap.find(kWarn, "kelu_audio::session").size(), audible_at < 0 ? 1u : 0u) << audible_at;
    }
}

TEST(SendLoopChain, AFrameOfTheWrongLengthIsProcessedThenRefusedWithAWarning) {
    logging::Capture cap;
    SenderFixture f;
    EXPECT_FALSE(f.sender.process(constant(0.2f, 480)));
    EXPECT_EQ(cap.find("opus encode error: invalid frame size: expected 960, got 480", "kelu_audio::session").size(), 1u);
    EXPECT_TRUE(load(f.flags.speaking));  // steps before the encode still ran
    // The refusal concerns one frame only; the same sender encodes the next one of the right
    // length.
    EXPECT_TRUE(f.sender.process(constant(0.2f)));
}

TEST(SendLoopChain, NanSamplesNeitherStopTheLoopNorReachTheEncoderAsGarbage) {
    SenderFixture f;
    auto bad = constant(std::numeric_limits<float>::quiet_NaN());
    // A packet still comes out, since NaN leaves the gain alone and converts to 0 before encoding.
    EXPECT_TRUE(f.sender.process(bad));
    EXPECT_TRUE(f.sender.process(constant(0.2f)));
}

struct LoopFixture {
    // Declared first, so it is destroyed last, after the task handle and the channel ends.
    rt::Runtime runtime{2};
    EngineFlags flags = EngineFlags::make();
    // Optional so that a test can drop one channel end with reset() and leave the rest of the
    // fixture alive.
    std::optional<rt::mpsc::Sender<AudioFrame>> frames_tx;
    std::optional<rt::mpsc::Receiver<Packet>> packets_rx;
    rt::JoinHandle<void> loop;

    LoopFixture() {
        auto [ftx, frx] = rt::mpsc::channel<AudioFrame>(kFrameChannelCapacity);
        auto [ptx, prx] = rt::mpsc::channel<Packet>(kPacketChannelCapacity);
        frames_tx.emplace(std::move(ftx));
        packets_rx.emplace(std::move(prx));
        loop = rt::spawn(runtime, send_loop(*codec::Encoder::create(), std::move(frx), std::move(ptx), flags.muted,
                                            flags.speaking, nullptr));
    }
    rt::JoinResult<void> join() { return rt::block_on(runtime, loop.join()); }
};

TEST(SendLoopTask, ProcessesTheFramesStillQueuedWhenCaptureGoesAwayThenEnds) {
    LoopFixture f;
    for (int i = 0; i < 10; ++i) ASSERT_EQ(f.frames_tx->try_send(constant(0.1f)), rt::mpsc::TrySendResult::Ok);
    f.frames_tx.reset();  // capture stream dropped
    // Joining before reading works because the ten packets fit in the channel; with more than it
    // holds, the loop would wait for room and the join would not return.
    EXPECT_TRUE(f.join().is_ok());
    int packets = 0;
    while (f.packets_rx->try_recv()) ++packets;
    EXPECT_EQ(packets, 10);
    // Its packet sender is released: the channel reads closed.
    EXPECT_EQ(f.packets_rx->try_recv().error(), rt::mpsc::TryRecvError::Closed);
}

TEST(SendLoopTask, WaitsForRoomRatherThanDroppingPacketsAndEndsWhenTheFanOutGoesAway) {
    LoopFixture f;
    for (int i = 0; i < 50; ++i) ASSERT_EQ(f.frames_tx->try_send(constant(0.1f)), rt::mpsc::TrySendResult::Ok);
    // 50 packets fill the channel; 5 more frames wait behind the one packet the loop holds.
    int queued = 0;
    // The frame channel can be full until the loop takes something, so each poll retries and adds
    // at most one frame.
    ASSERT_TRUE(eventually([&] {
        if (queued < 5 && f.frames_tx->try_send(constant(0.1f)) == rt::mpsc::TrySendResult::Ok) ++queued;
        return queued == 5 && f.packets_rx->len() == kPacketChannelCapacity;
    }));
    // A full packet channel must make the loop wait, not finish.
    EXPECT_FALSE(f.loop.is_finished());
    int drained = 0;
    ASSERT_TRUE(eventually([&] {
        while (f.packets_rx->try_recv()) ++drained;
        // 50 + 5 frames in, 55 packets out. The count lives outside the lambda because the loop
        // refills the channel between polls.
        return drained == 55;
    }));
    f.packets_rx.reset();  // the fan-out is gone
    // The loop is idle by now; this frame gives it a packet to send into the closed channel, which
    // ends it normally.
    ASSERT_EQ(f.frames_tx->try_send(constant(0.1f)), rt::mpsc::TrySendResult::Ok);
    EXPECT_TRUE(f.join().is_ok());
}

TEST(SendLoopTask, AbortEndsTheLoopWhileItWaitsForAFrame) {
    LoopFixture f;
    // No frame was sent and the sender is still held, so only the abort can end the task, and the
    // join reports cancellation, not success.
    f.loop.abort();
    EXPECT_TRUE(f.join().is_cancelled());
}

}  // namespace
}  // namespace kelu_audio::session
