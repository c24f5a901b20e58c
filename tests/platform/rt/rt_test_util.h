// Helpers for the runtime tests: run a coroutine to completion from the test thread with a
// hard time limit, so a hang fails the test instead of blocking the suite.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/rt/rt.h"

namespace rt_test {

using namespace std::chrono_literals;

template <class T>
T run(rt::Runtime& runtime, rt::Task<T> task, std::chrono::milliseconds limit = 10000ms) {
    using stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    struct Outcome {
        std::mutex mu;
        std::condition_variable cv;
        bool ended = false;
        std::optional<stored> value;
        std::exception_ptr error;
    };
    auto out = std::make_shared<Outcome>();
    rt::spawn(runtime, [](rt::Task<T> t, std::shared_ptr<Outcome> out) -> rt::Task<void> {
        std::optional<stored> value;
        std::exception_ptr error;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
                value.emplace();
            } else {
                value.emplace(co_await std::move(t));
            }
        } catch (...) {
            error = std::current_exception();
        }
        // Handed over once the handler has let go of the exception, and moved out by the test
        // thread, which so holds its only reference (a promise would drop its reference on
        // either thread, a race ThreadSanitizer reports inside the exception's refcount).
        {
            std::lock_guard lk(out->mu);
            out->value = std::move(value);
            out->error = std::move(error);
            out->ended = true;
        }
        out->cv.notify_all();
    }(std::move(task), out));
    std::unique_lock lk(out->mu);
    if (!out->cv.wait_for(lk, limit, [&] { return out->ended; }))
        throw std::runtime_error("test coroutine timed out");
    if (out->error) std::rethrow_exception(std::exchange(out->error, nullptr));
    if constexpr (!std::is_void_v<T>) return std::move(*out->value);
}

// Polls `pred` until it holds or `limit` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Runs `body(call)` as a task on a runtime that is destroyed while `call`, a blocking call that
// ignores cancellation, still runs (the shutdown gives up on the task after its grace period).
// Returns the task's handle once the runtime is gone and the call has been let go; `started`
// tells whether the call was running when the runtime went.
template <class Body>
rt::JoinHandle<void> spawn_and_drop_the_runtime_under_a_blocking_call(Body body, bool& started) {
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto running = std::make_shared<std::atomic<bool>>(false);
    rt::JoinHandle<void> h;
    {
        rt::Runtime r(2);
        auto call = rt::spawn_blocking([gate, running] {
            running->store(true);
            gate.wait();
        });
        h = rt::spawn(r, body(std::move(call)));
        started = eventually([&] { return running->load(); });
    }
    release.set_value();
    return h;
}

}  // namespace rt_test
