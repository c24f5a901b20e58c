// Records about a device thread, written off that thread. A device callback must not reach the
// synchronous logger, so it only counts: `first_callback` and `dropped_frame` are a few atomic
// operations and a futex wake. A small thread of the stream writes:
//   - DEBUG "first capture callback" / "first playback callback" once, with the fields given at
//     creation and the first buffer's `data_len`;
//   - WARN "capture channel full, dropping frame" for the first dropped frame, then at most once a
//     second, with `dropped`: the frames dropped since the previous record.
// Destroying it writes what is still unwritten, then joins its thread.
//
//   auto log = std::make_shared<DeviceLog>("kelu_audio::capture", "first capture callback", fields);
//   // device thread:  log->first_callback(n);  log->dropped_frame();
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "src/audio/host.h"

namespace kelu_audio {

class DeviceLog {
public:
    DeviceLog(std::string target, std::string first_message, std::vector<logging::Field> first_fields);
    ~DeviceLog();
    DeviceLog(const DeviceLog&) = delete;
    DeviceLog& operator=(const DeviceLog&) = delete;

    // Device thread. The first call counts; later ones do nothing.
    void first_callback(std::size_t data_len) noexcept;
    // Device thread.
    void dropped_frame() noexcept;

    // Frames dropped so far (any thread).
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    void run();
    void wake() noexcept;
    // Writes the pending records; returns true when a drop record was written.
    bool write_pending(std::uint64_t& reported, bool& first_written);

    const std::string target_;
    const std::string first_message_;
    const std::vector<logging::Field> first_fields_;

    std::atomic<std::uint64_t> first_len_{0};  // data_len + 1 once the first callback ran
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint32_t> signal_{0};  // bumped on every event the thread must look at
    std::atomic<bool> stop_{false};

    std::mutex mu_;  // only for the stop wake-up during the one-second pause
    std::condition_variable cv_;
    std::thread thread_;
};

}  // namespace kelu_audio

namespace kelu_audio {

// A started stream of the device layer with the records of its device thread. Destroying it stops
// the stream first (its callbacks and their state are released), then writes what the device
// thread left unwritten.
class RunningStream {
public:
    RunningStream() = default;
    RunningStream(std::unique_ptr<host::Stream> stream, std::shared_ptr<DeviceLog> log)
        : log_(std::move(log)), stream_(std::move(stream)) {}
    RunningStream(RunningStream&&) noexcept = default;
    RunningStream& operator=(RunningStream&& o) noexcept {
        if (this != &o) {
            stream_ = std::move(o.stream_);
            log_ = std::move(o.log_);
        }
        return *this;
    }
    ~RunningStream() { stream_.reset(); }

    explicit operator bool() const { return stream_ != nullptr; }
    // Frames the capture callback could not queue so far (0 for an output stream).
    std::uint64_t dropped_frames() const { return log_ ? log_->dropped() : 0; }

private:
    std::shared_ptr<DeviceLog> log_;         // outlives the stream: its callbacks write to it
    std::unique_ptr<host::Stream> stream_;
};

}  // namespace kelu_audio
