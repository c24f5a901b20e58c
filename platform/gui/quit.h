// A request to end a GUI run, made from any thread (a signal watcher, a worker).
//
//   auto quit = std::make_shared<gui::QuitRequest>();
//   settings.quit = quit;                 // the run given these settings honours it
//   std::thread([quit] { ...; quit->request(); }).detach();
//
// A request wakes the run's wait; the run then ends as after a window close (tasks and
// subscriptions stopped, the program's on_exit, window closed, runtime shut down) and `gui::run`
// returns success. A request made before the run starts ends it at its first turn; one made after
// it has ended changes nothing.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/gui/action.h"

namespace gui {

class QuitRequest {
public:
    // Thread-safe.
    void request() {
        requested_ = true;
        std::lock_guard lk(mu_);
        if (backend_) backend_->wake();
    }
    bool requested() const { return requested_; }

    // The run's side: while attached, a request wakes `backend`.
    void attach(Backend* backend) {
        std::lock_guard lk(mu_);
        backend_ = backend;
    }
    void detach() { attach(nullptr); }

private:
    std::atomic<bool> requested_{false};
    std::mutex mu_;
    Backend* backend_ = nullptr;  // guarded by mu_
};

}  // namespace gui
