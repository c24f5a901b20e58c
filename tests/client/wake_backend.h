// The window-free GUI backend of the program-loop tests: performs no window action and wakes the
// test's loop (waiting on `cv` under `mu`) whenever the runtime has work for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/gui/runtime.h"

namespace kelu_test {

struct WakeBackend : gui::Backend {
    std::mutex mu;
    std::condition_variable cv;
    gui::ActionResult perform(const gui::Action&) override { return {}; }
    void wake() override {
        std::lock_guard lk(mu);
        cv.notify_all();
    }

    // Runs `process` (the runtimes' queues, on this thread) until `pred` holds or `limit` passes,
    // sleeping until the next wake (5 ms at most) between rounds.
    bool pump_until(const std::function<void()>& process, const std::function<bool()>& pred,
                    std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            process();
            if (pred()) return true;
            std::unique_lock lk(mu);
            cv.wait_for(lk, std::chrono::milliseconds(5));
        }
        return pred();
    }
};

}  // namespace kelu_test
