// The playback ring: a lock-free single-producer, single-consumer ring of f32 samples between the
// playout thread (producer) and the output device callback (consumer).
//
//   auto [producer, consumer] = kelu_audio::PlaybackRing::create();   // 19,200 samples
//   producer.write(frame);                 // playout thread: as many as fit, from the front
//   if (auto s = consumer.pop()) { ... }   // device thread: one sample, or nullopt when empty
//
// Contract:
// - Exactly one thread writes through the producer and one thread pops through the consumer; each
//   end is movable but not copyable, and neither end ever blocks or takes a lock.
// - The ring keeps no frame boundaries: interleaved stereo (L, R, L, R, ...) goes in as a sample
//   stream and comes out in the same order.
// - The storage is allocated once at creation and freed when both ends are gone.
// - A write into a ring with less room than the samples given writes only the front part and
//   reports how many it wrote; the rest is the caller's to drop.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace kelu_audio {

// 9,600 stereo frames: 200 ms at 48 kHz.
inline constexpr std::size_t kPlaybackRingCapacity = 19'200;

namespace detail {

struct RingShared {
    explicit RingShared(std::size_t cap) : capacity(cap), storage(new float[cap]()) {}

    const std::size_t capacity;
    const std::unique_ptr<float[]> storage;
    // Positions run modulo 2 × capacity so that a full ring (tail − head = capacity) differs
    // from an empty one (head = tail). Each sits alone on its own 128-byte line.
    alignas(128) std::atomic<std::size_t> head{0};  // written by the consumer only
    alignas(128) std::atomic<std::size_t> tail{0};  // written by the producer only
};

}  // namespace detail

class PlaybackProducer;
class PlaybackConsumer;

class PlaybackRing {
public:
    // A new ring of `capacity` samples (at least 1) and its two ends.
    static std::pair<PlaybackProducer, PlaybackConsumer> create(std::size_t capacity = kPlaybackRingCapacity);
};

class PlaybackProducer {
public:
    PlaybackProducer() = default;
    PlaybackProducer(PlaybackProducer&&) noexcept = default;
    PlaybackProducer& operator=(PlaybackProducer&&) noexcept = default;
    PlaybackProducer(const PlaybackProducer&) = delete;
    PlaybackProducer& operator=(const PlaybackProducer&) = delete;

    // Writes as many samples from the front of `samples` as there is room for; returns that count.
    std::size_t write(std::span<const float> samples);
    std::size_t capacity() const { return shared_ ? shared_->capacity : 0; }
    bool valid() const { return shared_ != nullptr; }

private:
    friend class PlaybackRing;
    explicit PlaybackProducer(std::shared_ptr<detail::RingShared> s) : shared_(std::move(s)) {}

    std::shared_ptr<detail::RingShared> shared_;
    std::size_t tail_ = 0;
    std::size_t cached_head_ = 0;
};

class PlaybackConsumer {
public:
    PlaybackConsumer() = default;
    PlaybackConsumer(PlaybackConsumer&&) noexcept = default;
    PlaybackConsumer& operator=(PlaybackConsumer&&) noexcept = default;
    PlaybackConsumer(const PlaybackConsumer&) = delete;
    PlaybackConsumer& operator=(const PlaybackConsumer&) = delete;

    // The oldest sample, or nullopt when the ring is empty.
    std::optional<float> pop();
    bool valid() const { return shared_ != nullptr; }

private:
    friend class PlaybackRing;
    explicit PlaybackConsumer(std::shared_ptr<detail::RingShared> s) : shared_(std::move(s)) {}

    std::shared_ptr<detail::RingShared> shared_;
    std::size_t head_ = 0;
    std::size_t cached_tail_ = 0;
};

}  // namespace kelu_audio
