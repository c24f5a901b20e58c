/*
 * Moves float samples from one producer thread to one consumer thread without locks, through
 * storage that both ends co-own. Each end advances its own position and publishes it with a
 * release store, while keeping a cached copy of the other's position that it reloads only when the
 * cache suggests no room or no data.
 */
#include "src/audio/ring.h"

#include <algorithm>
#include <stdexcept>

namespace kelu_audio {

namespace {

// One subtraction is enough because k never exceeds cap: with cap 4, position 6 plus 3 gives 9,
// which wraps to 1.
std::size_t advance(std::size_t p, std::size_t k, std::size_t cap) {
    const std::size_t n = p + k;
    return n < 2 * cap ? n : n - 2 * cap;
}

// With cap 4, head 6 and tail 1 the tail has wrapped, so the fill is 1 + 8 - 6 = 3.
std::size_t fill(std::size_t head, std::size_t tail, std::size_t cap) {
    return tail >= head ? tail - head : tail + 2 * cap - head;
}

std::size_t slot(std::size_t p, std::size_t cap) { return p < cap ? p : p - cap; }

}  // namespace

std::pair<PlaybackProducer, PlaybackConsumer> PlaybackRing::create(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("playback ring capacity must be at least 1");
    auto shared = std::make_shared<detail::RingShared>(capacity);
    return {PlaybackProducer(shared), PlaybackConsumer(shared)};
}

std::size_t PlaybackProducer::write(std::span<const float> samples) {
    if (!shared_ || samples.empty()) return 0;
    const std::size_t cap = shared_->capacity;
    std::size_t room = cap - fill(cached_head_, tail_, cap);
    if (room < samples.size()) {
        cached_head_ = shared_->head.load(std::memory_order_acquire);
        room = cap - fill(cached_head_, tail_, cap);
    }
    const std::size_t k = std::min(samples.size(), room);
    if (k == 0) return 0;
    const std::size_t start = slot(tail_, cap);
    const std::size_t first = std::min(k, cap - start);
    float* store = shared_->storage.get();
    // The copy splits where the storage ends; the second part is empty when the run fits.
    std::copy_n(samples.data(), first, store + start);
    std::copy_n(samples.data() + first, k - first, store);
    tail_ = advance(tail_, k, cap);
    // The release store comes after the copies, so a consumer that acquires this tail also sees
    // the samples.
    shared_->tail.store(tail_, std::memory_order_release);
    return k;
}

std::optional<float> PlaybackConsumer::pop() {
    if (!shared_) return std::nullopt;
    const std::size_t cap = shared_->capacity;
    if (head_ == cached_tail_) {
        cached_tail_ = shared_->tail.load(std::memory_order_acquire);
        if (head_ == cached_tail_) return std::nullopt;
    }
    const float s = shared_->storage[slot(head_, cap)];
    head_ = advance(head_, 1, cap);
    shared_->head.store(head_, std::memory_order_release);
    return s;
}

}  // namespace kelu_audio
