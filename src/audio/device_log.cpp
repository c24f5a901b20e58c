/*
 * Moves logging off the device thread: callbacks change atomic counters and bump a signal, and one
 * worker thread turns the counters into records. The worker alone remembers what it has already
 * reported, so that needs no lock. Destruction sets the stop flag, wakes the worker from either of
 * its two waits and joins it after a last write.
 */
#include "src/audio/device_log.h"

#include <chrono>

namespace kelu_audio {

DeviceLog::DeviceLog(std::string target, std::string first_message, std::vector<logging::Field> first_fields)
    : target_(std::move(target)), first_message_(std::move(first_message)), first_fields_(std::move(first_fields)) {
    thread_ = std::thread([this] { run(); });
}

DeviceLog::~DeviceLog() {
    {
        // Setting the flag under the mutex keeps the notification from falling between the pause's
        // check of the flag and its sleep.
        std::lock_guard lk(mu_);
        stop_.store(true, std::memory_order_relaxed);
    }
    cv_.notify_all();
    wake();
    thread_.join();
}

void DeviceLog::wake() noexcept {
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_one();
}

void DeviceLog::first_callback(std::size_t data_len) noexcept {
    std::uint64_t expected = 0;
    // Stored plus one so that zero can mean "not yet called": a buffer of 480 is kept as 481, an
    // empty one as 1.
    if (first_len_.compare_exchange_strong(expected, static_cast<std::uint64_t>(data_len) + 1,
                                           std::memory_order_relaxed))
        wake();
}

void DeviceLog::dropped_frame() noexcept {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    wake();
}

bool DeviceLog::write_pending(std::uint64_t& reported, bool& first_written) {
    if (!first_written) {
        if (auto len = first_len_.load(std::memory_order_relaxed); len != 0) {
            first_written = true;
            if (logging::enabled(logging::Level::Debug, target_)) {
                auto fields = first_fields_;
                fields.insert(fields.begin(), logging::Field("data_len", len - 1));
                logging::emit(logging::Level::Debug, target_, first_message_, std::move(fields));
            }
        }
    }
    const auto dropped = dropped_.load(std::memory_order_relaxed);
    if (dropped == reported) return false;
    // Logs the difference only: with 3 reported and 10 counted, the record says 7.
    logging::warn(target_, {{"dropped", dropped - reported}}, "capture channel full, dropping frame");
    reported = dropped;
    return true;
}

void DeviceLog::run() {
    std::uint64_t reported = 0;
    bool first_written = false;
    // Read before the counters are checked, so an event arriving after the check changes the
    // signal and the wait returns at once.
    std::uint32_t seen = signal_.load(std::memory_order_acquire);
    for (;;) {
        if (write_pending(reported, first_written)) {
            // At most one drop record a second.
            std::unique_lock lk(mu_);
            cv_.wait_for(lk, std::chrono::seconds(1), [&] { return stop_.load(std::memory_order_relaxed); });
        }
        if (stop_.load(std::memory_order_relaxed)) break;
        signal_.wait(seen, std::memory_order_acquire);
        seen = signal_.load(std::memory_order_acquire);
    }
    // Picks up what was counted during the pause or just before the stop.
    write_pending(reported, first_written);
}

}  // namespace kelu_audio
