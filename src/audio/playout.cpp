/*
 * Produces one frame of stereo sound or silence per 20 ms period and writes it to the playback
 * ring. The loop owns the timing and the stop flag: each iteration runs one tick, waits for the
 * deadline and moves it on. The tick mixes, feeds the canceller and shapes the edges around gaps
 * with two fields carried over from the tick before. The spawned thread owns both objects, so that
 * carried state needs no lock.
 */
#include "src/audio/playout.h"

#include <pthread.h>
#include <time.h>

#include <cmath>
#include <system_error>

#include <fmt/format.h>

namespace kelu_audio::session {

namespace {

// The native sleep ends this long before the deadline; the rest is spun.
constexpr std::chrono::microseconds kSpinMargin{500};

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

void precise_wait_until(Instant deadline) {
    // steady_clock is CLOCK_MONOTONIC on Linux.
    const auto sleep_to = deadline - kSpinMargin;
    if (std::chrono::steady_clock::now() < sleep_to) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sleep_to.time_since_epoch()).count();
        timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        // The time is absolute, so a sleep cut short by a signal resumes with the same value and
        // doesn't grow longer. The call returns its error code directly and leaves errno alone.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
    while (std::chrono::steady_clock::now() < deadline) cpu_relax();
}

}  // namespace

PlayoutClock system_playout_clock() {
    return PlayoutClock{[] { return std::chrono::steady_clock::now(); }, precise_wait_until};
}

PlayoutTicker::PlayoutTicker(PeerMixer mixer, PlaybackProducer producer, SharedCanceller canceller)
    : mixer_(std::move(mixer)), producer_(std::move(producer)), canceller_(std::move(canceller)) {}

void PlayoutTicker::tick() {
    std::optional<AudioFrame> frame;
    // The guard lives only for this statement, so pushes can go on during the far-end feed and the
    // ring write. With no guard the tick takes the silent branch.
    if (auto guard = mixer_.lock()) frame = PeerMixer::mix_peer_frames((*guard)->peers);

    if (frame) {
        auto& f = *frame;
        if (canceller_) feed_far_end(*canceller_, f);  // as mixed, before the fade
        if (after_gap_) {
            // The count is of interleaved values: 240 are 120 stereo pairs, or 2.5 ms at 48 kHz.
            // The gain starts at 0 and ends at 239/240.
            const std::size_t n = std::min(f.size(), kEdgeSamples);
            for (std::size_t i = 0; i < n; ++i) f[i] *= static_cast<float>(i) / static_cast<float>(kEdgeSamples);
        }
        after_gap_ = false;
        if (!f.empty()) last_sample_ = f.back();
    } else {
        frame.emplace(kPlayoutFrameSamples, 0.0f);
        // Only the first silent tick after sound ramps down. From a last value of 0.5 it writes
        // 0.5 at index 0 and 0.25 at index 120, and zeros from 240 on.
        if (!after_gap_ && std::fabs(last_sample_) > 0.001f) {
            for (std::size_t i = 0; i < kEdgeSamples; ++i)
                (*frame)[i] = (1.0f - static_cast<float>(i) / static_cast<float>(kEdgeSamples)) * last_sample_;
        }
        after_gap_ = true;
        last_sample_ = 0.0f;
    }
    producer_.write(*frame);
}

PlayoutLoop::PlayoutLoop(PlayoutTicker ticker, SharedFlag stop, PlayoutClock clock)
    : ticker_(std::move(ticker)), stop_(std::move(stop)), clock_(std::move(clock)) {
    deadline_ = clock_.now() + kPlayoutPeriod;
}

bool PlayoutLoop::run_once() {
    if (load(stop_)) return false;
    ticker_.tick();
    if (clock_.now() < deadline_) clock_.wait_until(deadline_);
    // Stepping from the old deadline keeps small delays from adding up. With a deadline of 100 ms,
    // waking at 103 gives 120; waking at 125 finds 120 already past and gives 145.
    deadline_ += kPlayoutPeriod;
    const Instant now = clock_.now();
    if (deadline_ < now) deadline_ = now + kPlayoutPeriod;
    return true;
}

void PlayoutLoop::run() {
    while (run_once()) {
    }
}

AudioResult<std::thread> spawn_playout_thread(PeerMixer mixer, PlaybackProducer producer, SharedFlag stop,
                                              SharedCanceller canceller) {
    try {
        return std::thread([mixer = std::move(mixer), producer = std::move(producer), stop = std::move(stop),
                            canceller = std::move(canceller)]() mutable {
            pthread_setname_np(pthread_self(), "audio-playout");
            // A failure inside the thread ends it quietly; the engine's teardown still joins it.
            try {
                // Built inside the thread, so the first deadline counts from when the thread runs,
                // not from the spawn.
                PlayoutLoop loop(PlayoutTicker(std::move(mixer), std::move(producer), std::move(canceller)),
                                 std::move(stop), system_playout_clock());
                loop.run();
            } catch (...) {
            }
        });
    } catch (const std::system_error& e) {
        return tl::unexpected(
            AudioError::session(fmt::format("failed to spawn playout thread: {}", e.code().message())));
    }
}

}  // namespace kelu_audio::session
