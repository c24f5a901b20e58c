// Helpers for the runtime tests: run a coroutine to completion from the test thread with a
// hard time limit, so a hang fails the test instead of blocking the suite.
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>

#include "platform/rt/rt.h"

namespace rt_test {

using namespace std::chrono_literals;

template <class T>
T run(rt::Runtime& runtime, rt::Task<T> task, std::chrono::milliseconds limit = 10000ms) {
    std::promise<T> done;
    auto fut = done.get_future();
    rt::spawn(runtime, [](rt::Task<T> t, std::promise<T> p) -> rt::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
                p.set_value();
            } else {
                p.set_value(co_await std::move(t));
            }
        } catch (...) {
            p.set_exception(std::current_exception());
        }
    }(std::move(task), std::move(done)));
    if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("test coroutine timed out");
    return fut.get();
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

}  // namespace rt_test
