/*
 * Checks the audio layer's error texts and its shared control flags without opening a device. One
 * test compares finished strings, built both by to_string and by fmt, so the two routes must agree
 * on the prefix of an error kind. Another walks Opus codes through opus_error_text, and the last
 * writes flags from a second thread through a copy of EngineFlags and reads them back through the
 * first object.
 */
#include "src/audio/error.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <set>
#include <string>
#include <thread>

namespace kelu_audio {
namespace {

struct DisplayCase {
    std::string shown;
    std::string want;
};

TEST(AudioErrors, DisplayAFixedPrefixAroundTheCarriedText) {
    const DisplayCase cases[] = {
        {to_string(AudioError::capture("no input device available")), "capture error: no input device available"},
        {to_string(AudioError::playback("no output device available")),
         "playback error: no output device available"},
        {to_string(AudioError::codec(fmt::format("AEC init: {}", "bad config"))), "codec error: AEC init: bad config"},
        {to_string(AudioError::codec(to_string(CodecError::encoder(std::string(opus_error_text(-1)))))),
         "codec error: encoder error: invalid argument"},
        {to_string(AudioError::session("failed to spawn playout thread: EAGAIN")),
         "session error: failed to spawn playout thread: EAGAIN"},
        {to_string(CodecError::invalid_frame_size(960, 480)), "invalid frame size: expected 960, got 480"},
        {fmt::format("{}", AudioError::playback("x")), "playback error: x"},
        {fmt::format("{}", CodecError::encoder("y")), "encoder error: y"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.shown, c.want);
}

// The set counts distinct texts: seven inserts that leave seven entries rule out a duplicate.
// Codes outside the range, here -8, -100 and the positive 1, fall back to one shared text.
TEST(AudioErrors, EveryOpusCodeFromMinusOneToMinusSevenHasItsOwnTextAndOthersShareOne) {
    std::set<std::string_view> seen;
    for (int code = -1; code >= -7; --code) {
        auto text = opus_error_text(code);
        EXPECT_FALSE(text.empty());
        EXPECT_NE(text, opus_error_text(-8)) << code;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 7u);
    EXPECT_EQ(opus_error_text(-8), opus_error_text(-100));
    EXPECT_EQ(opus_error_text(1), opus_error_text(-8));
    EXPECT_EQ(opus_error_text(-7), "memory allocation failed");
}

TEST(EngineFlags, StartWithTheGivenMuteAndDeafenAndAreSharedByEveryCopy) {
    auto flags = EngineFlags::make(true, false);
    EXPECT_TRUE(load(flags.muted));
    EXPECT_FALSE(load(flags.deafened));
    EXPECT_FALSE(load(flags.speaking));
    EXPECT_FALSE(load(flags.stop));
    EngineFlags copy = flags;
    // The thread writes through the copy, and join orders both stores before the loads below, so
    // the original shows them only if the two objects share storage.
    std::thread writer([&] { store(copy.stop, true); store(copy.deafened, true); });
    writer.join();
    EXPECT_TRUE(load(flags.stop));
    EXPECT_TRUE(load(flags.deafened));
    // A second engine's flags are its own.
    auto other = EngineFlags::make();
    EXPECT_FALSE(load(other.stop));
}

}  // namespace
}  // namespace kelu_audio
