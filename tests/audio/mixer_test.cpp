/*
 * Drives the per-peer jitter buffers and the mix by hand, with no thread or clock: frames go in
 * through push_frame, and each call of tick stands for one playout step that takes at most one
 * frame from a peer. The tests follow a buffer from filling, through primed playback and underrun,
 * to removal, and check the queue bound, the soft clip and the depth targets. Buffer state is read
 * directly under the mixer's lock, so a guard must be gone before tick or another locking call
 * runs.
 */
#include "src/audio/mixer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace kelu_audio {
namespace {

// Fills the whole id with one byte, so different values of b give different peers.
base::NodeId peer_id(std::uint8_t b) {
    base::NodeId id{};
    id.fill(b);
    return id;
}

AudioFrame frame_of(float v, std::size_t n = 1920) { return AudioFrame(n, v); }

// Mixes while the guard is held. An empty result has two causes that callers can't tell apart
// here: the lock is poisoned, or no peer had a frame to give.
std::optional<AudioFrame> tick(PeerMixer& m) {
    auto g = m.lock();
    if (!g) return std::nullopt;
    return PeerMixer::mix_peer_frames((*g)->peers);
}

struct Fixture {
    SharedFlag deafened = std::make_shared<std::atomic<bool>>(false);
    // Initialised from deafened, so that member must stay declared first; the test and the mixer
    // then share one flag.
    PeerMixer mixer{deafened};
};

TEST(PeerMixer, ANewPeerPlaysNothingUntilThreeFramesAreQueuedThenPlaysTheOldest) {
    Fixture f;
    const auto a = peer_id(1);
    EXPECT_FALSE(tick(f.mixer));  // empty map
    f.mixer.push_frame(a, frame_of(0.1f));
    EXPECT_FALSE(tick(f.mixer));
    f.mixer.push_frame(a, frame_of(0.2f));
    EXPECT_FALSE(tick(f.mixer));
    f.mixer.push_frame(a, frame_of(0.3f));
    auto out = tick(f.mixer);
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)[0], 0.1f);
    auto g = f.mixer.lock();
    ASSERT_TRUE(g);
    EXPECT_TRUE((*g)->peers.at(a).primed);
    EXPECT_EQ((*g)->peers.at(a).queue.size(), 2u);
}

// Priming happens once per buffer: running dry does not clear it, so a single frame pushed after
// the underrun plays at the next tick.
TEST(PeerMixer, APrimedBufferUnderrunsToNothingAndPlaysTheNextFrameWithoutRefilling) {
    Fixture f;
    const auto a = peer_id(1);
    for (float v : {0.1f, 0.2f, 0.3f}) f.mixer.push_frame(a, frame_of(v));
    for (float want : {0.1f, 0.2f, 0.3f}) {
        auto out = tick(f.mixer);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->front(), want);
    }
    EXPECT_FALSE(tick(f.mixer));  // underrun
    f.mixer.push_frame(a, frame_of(0.4f));
    auto out = tick(f.mixer);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->front(), 0.4f);
}

TEST(PeerMixer, ABurstIsTrimmedToTwiceTheTargetDroppingTheOldest) {
    Fixture f;
    const auto a = peer_id(1);
    // The target is 3, so the bound is 6: pushes 7 and 8 each push out the oldest frame, leaving 3
    // to 8.
    for (int i = 1; i <= 8; ++i) f.mixer.push_frame(a, frame_of(static_cast<float>(i)));
    {
        auto g = f.mixer.lock();
        EXPECT_EQ((*g)->peers.at(a).queue.size(), 6u);
    }
    auto out = tick(f.mixer);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->front(), 3.0f);  // frames 1 and 2 are gone
}

TEST(PeerMixer, ALowerTargetTightensTheBoundAtTheNextPush) {
    Fixture f;
    const auto a = peer_id(1);
    // The peer must exist before the update, since the lowered target is stored in its buffer. Of
    // the seven frames pushed in all, four remain.
    f.mixer.push_frame(a, frame_of(0.0f));
    f.mixer.update_jitter_targets(0);  // target 2, bound 4
    for (int i = 0; i < 6; ++i) f.mixer.push_frame(a, frame_of(0.0f));
    auto g = f.mixer.lock();
    EXPECT_EQ((*g)->peers.at(a).queue.size(), 4u);
}

struct ClipCase {
    std::vector<float> voices;  // one primed peer per value
    float want;
};

// The sum is clipped, not each voice. Two voices at 0.25 sum to 0.5, and 0.5 * 27.25 / 29.25 gives
// 0.46581197; two at 0.5 sum to 1, and 28 / 36 gives 0.7777778. A lone 1.5 stays above full scale
// because one voice skips the clip.
TEST(PeerMixer, TwoOrMoreVoicesAreSoftClippedAndASingleVoicePassesUnchanged) {
    const ClipCase cases[] = {
        {{1.5f}, 1.5f},         {{0.25f, 0.25f}, 0.46581197f}, {{0.5f, 0.5f}, 0.7777778f},
        {{1.5f, 1.5f}, 1.0f},   {{2.0f, 2.0f}, 1.0f},          {{-1.5f, -1.5f}, -1.0f},
        {{0.0f, 0.0f}, 0.0f},   {{0.5f, -0.5f}, 0.0f},         {{1.0f, 1.0f, 1.0f, 1.0f}, 1.0f},
    };
    for (const auto& c : cases) {
        Fixture f;
        // Each voice gets its own id, starting at 1, and three frames, so that all peers are
        // primed for the single tick.
        for (std::size_t p = 0; p < c.voices.size(); ++p)
            for (int i = 0; i < 3; ++i) f.mixer.push_frame(peer_id(static_cast<std::uint8_t>(p + 1)), frame_of(c.voices[p]));
        auto out = tick(f.mixer);
        ASSERT_TRUE(out);
        ASSERT_EQ(out->size(), 1920u);
        for (float s : *out) ASSERT_FLOAT_EQ(s, c.want) << "voices " << c.voices.size() << " first " << c.voices[0];
    }
}

TEST(PeerMixer, SoftClipMeetsPlusMinusOneAtThree) {
    EXPECT_FLOAT_EQ(soft_clip(3.0f), 1.0f);
    EXPECT_FLOAT_EQ(soft_clip(-3.0f), -1.0f);
    EXPECT_FLOAT_EQ(soft_clip(3.0001f), 1.0f);
}

// Which peer is taken first is left open, so both lengths are accepted. If the short frame comes
// first, the second loop has nothing to check. If the long one does, its tail is clipped although
// only one voice sounds there: the clip depends on the number of voices in the mix, not on the
// sample.
TEST(PeerMixer, FramesOfDifferentLengthsSumOverTheShorterAndKeepTheFirstTakensLength) {
    Fixture f;
    for (int i = 0; i < 3; ++i) {
        f.mixer.push_frame(peer_id(1), frame_of(0.25f, 1920));
        f.mixer.push_frame(peer_id(2), frame_of(0.25f, 960));
    }
    auto out = tick(f.mixer);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->size() == 1920 || out->size() == 960);
    for (std::size_t i = 0; i < 960; ++i) ASSERT_FLOAT_EQ((*out)[i], 0.46581197f);
    // Past the shorter frame, only the long one: clipped alone.
    for (std::size_t i = 960; i < out->size(); ++i) ASSERT_FLOAT_EQ((*out)[i], soft_clip(0.25f));
}

TEST(PeerMixer, DeafenDiscardsNewFramesWhileQueuedOnesPlayOut) {
    Fixture f;
    const auto a = peer_id(1);
    for (int i = 0; i < 3; ++i) f.mixer.push_frame(a, frame_of(0.5f));
    // Deafening acts at push, not at mix, which is why the three frames queued before this line
    // still play.
    f.deafened->store(true);
    f.mixer.push_frame(a, frame_of(0.9f));
    f.mixer.push_frame(peer_id(2), frame_of(0.9f));  // no buffer is created while deafened
    for (int i = 0; i < 3; ++i) {
        auto out = tick(f.mixer);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->front(), 0.5f);
    }
    EXPECT_FALSE(tick(f.mixer));
    f.deafened->store(false);
    f.mixer.push_frame(a, frame_of(0.7f));
    auto out = tick(f.mixer);  // still primed: plays at once
    ASSERT_TRUE(out);
    EXPECT_EQ(out->front(), 0.7f);
    EXPECT_EQ((*f.mixer.lock())->peers.size(), 1u);
}

// After the first tick two frames are still queued, and removal discards them along with the
// primed state. The single frame pushed afterwards therefore waits for two more.
TEST(PeerMixer, RemovingABufferDropsItsFramesAndTheNextFrameFillsAgain) {
    Fixture f;
    const auto a = peer_id(1);
    f.mixer.remove_buffer(a);  // missing: no error
    for (int i = 0; i < 3; ++i) f.mixer.push_frame(a, frame_of(0.5f));
    ASSERT_TRUE(tick(f.mixer));
    f.mixer.remove_buffer(a);
    EXPECT_FALSE(tick(f.mixer));
    f.mixer.push_frame(a, frame_of(0.5f));
    EXPECT_FALSE(tick(f.mixer));  // a fresh buffer is filling
}

struct JitterCase {
    const char* name;
    float start;
    std::uint32_t rtt;
    int updates;
    float smoothed;
    std::size_t target;
};

// Each update keeps nine tenths of the old delay and adds a tenth of the new round trip: from 20
// with rtt 40 it goes 22, 23.8, 25.42, 26.878. The wanted depths fit three times that delay over
// 20 ms, rounded down: 25.42 gives 3.81, so 3, and 26.878 gives 4.03, so 4. At 150 the result
// would be 22, but the cap holds it at 15 frames.
TEST(PeerMixer, JitterTargetsFollowTheSmoothedRoundTripTime) {
    const JitterCase cases[] = {
        {"rtt 0", 20.0f, 0, 1, 18.0f, 2},
        {"rtt 20", 20.0f, 20, 1, 20.0f, 3},
        {"rtt 100", 20.0f, 100, 1, 28.0f, 4},
        {"rtt 40 three ticks", 20.0f, 40, 3, 25.42f, 3},
        {"rtt 40 four ticks", 20.0f, 40, 4, 26.878f, 4},
        {"rtt 40 eleven ticks", 20.0f, 40, 11, 33.72f, 5},
        {"held at 150", 150.0f, 150, 1, 150.0f, 15},
        {"capped at 300 ms", 1000.0f, 1000, 1, 1000.0f, 15},
    };
    for (const auto& c : cases) {
        Fixture f;
        const auto a = peer_id(1);
        f.mixer.push_frame(a, frame_of(0.0f));
        (*f.mixer.lock())->peers.at(a).smoothed_delay_ms = c.start;
        for (int i = 0; i < c.updates; ++i) f.mixer.update_jitter_targets(c.rtt);
        auto g = f.mixer.lock();
        const auto& buf = (*g)->peers.at(a);
        EXPECT_NEAR(buf.smoothed_delay_ms, c.smoothed, 0.005f) << c.name;
        EXPECT_EQ(buf.target_depth, c.target) << c.name;
    }
}

TEST(PeerMixer, APoisonedMixerDoesNothingAndRaisesNoError) {
    Fixture f;
    const auto a = peer_id(1);
    for (int i = 0; i < 3; ++i) f.mixer.push_frame(a, frame_of(0.5f));
    try {
        // The guard must live inside the try block: its destruction while the exception unwinds is
        // what poisons the lock.
        auto g = f.mixer.lock();
        ASSERT_TRUE(g);
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(f.mixer.is_poisoned());
    EXPECT_FALSE(f.mixer.lock());
    f.mixer.push_frame(a, frame_of(0.5f));
    f.mixer.update_jitter_targets(0);
    f.mixer.remove_buffer(a);
    EXPECT_FALSE(tick(f.mixer));
}

TEST(PeerMixer, CopiesOfTheHandleShareOneMap) {
    Fixture f;
    PeerMixer copy = f.mixer;
    for (int i = 0; i < 3; ++i) copy.push_frame(peer_id(9), frame_of(0.5f));
    EXPECT_TRUE(tick(f.mixer));
}

}  // namespace
}  // namespace kelu_audio
