// The playout clock: the "audio-playout" thread that, every 20 ms on an absolute grid, mixes one
// frame from the peer mixer, shows its left channel to the echo canceller as the far end, smooths
// the edges between sound and silence and writes 20 ms of interleaved stereo into the playback ring.
//
//   auto thread = session::spawn_playout_thread(mixer, std::move(producer), flags.stop, canceller);
//   ...
//   store(flags.stop, true);
//   thread->join();            // returns within about one tick
//
// Contract:
// - The thread writes no records, holds the mixer lock only for the mix and the canceller lock only
//   for one tick's far-end blocks, and never waits on the ring (what does not fit is dropped).
// - A poisoned mixer lock makes the tick silent; a poisoned canceller lock skips the far-end feed.
// - A late tick is not made up: the grid is re-anchored at now + 20 ms.
// - The clock and the precise wait are injectable (`PlayoutClock`) so tests can drive the grid.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "src/audio/error.h"
#include "src/audio/mixer.h"
#include "src/audio/processing.h"
#include "src/audio/ring.h"

namespace kelu_audio::session {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::milliseconds kPlayoutPeriod{20};
inline constexpr std::size_t kPlayoutFrameSamples = 1'920;  // 960 stereo pairs
inline constexpr std::size_t kEdgeSamples = 240;            // fade-in and ramp-out length

struct PlayoutClock {
    std::function<Instant()> now;
    // Returns at (or within a fraction of a millisecond after) `deadline`.
    std::function<void(Instant deadline)> wait_until;
};

// The monotonic clock with an absolute clock_nanosleep to shortly before the deadline and a short
// spin (with the processor's pause hint) for the rest.
PlayoutClock system_playout_clock();

// Shows one mixed frame to the canceller's far end: the left channel (even indices) of a frame
// longer than 960 samples, else the whole frame, cut into 480-sample blocks; a shorter tail is
// not fed. A poisoned lock skips the feed.
template <class Canceller>
void feed_far_end(PoisonLock<Canceller>& lock, std::span<const float> frame) {
    std::vector<float> mono;
    if (frame.size() > 960) {
        mono.reserve((frame.size() + 1) / 2);
        for (std::size_t i = 0; i < frame.size(); i += 2) mono.push_back(frame[i]);
    } else {
        mono.assign(frame.begin(), frame.end());
    }
    auto guard = lock.lock();
    if (!guard) return;
    for (std::size_t at = 0; at + kBlockSamples <= mono.size(); at += kBlockSamples)
        (*guard)->process_render(ConstBlock(mono.data() + at, kBlockSamples));
}

// One tick's work and the state it carries between ticks (the thread body without its clock).
class PlayoutTicker {
public:
    PlayoutTicker(PeerMixer mixer, PlaybackProducer producer, SharedCanceller canceller);

    // Mix, far-end feed, fade-in or ramp-out, ring write.
    void tick();

private:
    PeerMixer mixer_;
    PlaybackProducer producer_;
    SharedCanceller canceller_;
    bool after_gap_ = true;
    float last_sample_ = 0.0f;
};

// The clock loop around a ticker, one iteration at a time.
class PlayoutLoop {
public:
    PlayoutLoop(PlayoutTicker ticker, SharedFlag stop, PlayoutClock clock);

    // One iteration: false (and nothing done) once `stop` is set; otherwise tick, wait for the
    // deadline if it is still ahead, and advance the grid.
    bool run_once();
    // Iterates until `stop` is set.
    void run();

    Instant deadline() const { return deadline_; }

private:
    PlayoutTicker ticker_;
    SharedFlag stop_;
    PlayoutClock clock_;
    Instant deadline_;
};

// Starts the "audio-playout" thread running a PlayoutLoop on the system clock. Fails with
// AudioError::Session "failed to spawn playout thread: {}" (the system's text).
AudioResult<std::thread> spawn_playout_thread(PeerMixer mixer, PlaybackProducer producer, SharedFlag stop,
                                              SharedCanceller canceller);

}  // namespace kelu_audio::session
