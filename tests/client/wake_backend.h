// The window-free GUI backend of the program-loop tests: performs no window action and wakes the
// test's loop (waiting on `cv` under `mu`) whenever the runtime has work for it.
#pragma once

#include <condition_variable>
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
};

}  // namespace kelu_test
