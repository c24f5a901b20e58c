// The store's own thread: every use of a Backend (SQLite, files, hashing of added values) runs
// there, one job at a time, never on the runtime's workers (an rt::ThreadActor). Coroutines hand
// a job over and wait for its result without blocking their thread:
//
//   auto t = StoreThread::start([] { return storage::memory(); });     // builds the backend there
//   auto op = (*t)->call<std::uint64_t>([](storage::Backend& b) -> Result<std::uint64_t> { ... });
//   auto r = co_await std::move(op);          // Closed when the thread stopped before running it
//
// A job that throws (out of memory, mostly) gives Io. stop() refuses new jobs and drops the queued
// ones (their callers get Closed); the job that runs finishes. The backend is destroyed on the
// thread when it ends. Jobs must not own the StoreThread.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "platform/blobs/storage.h"
#include "platform/rt/task.h"
#include "platform/rt/thread_actor.h"

namespace blobs::detail {

class StoreThread {
public:
    using Factory = std::function<Result<std::unique_ptr<storage::Backend>>()>;

    // Starts the thread and builds the backend on it; waits for that and returns its error.
    static Result<std::unique_ptr<StoreThread>> start(Factory make) {
        auto a = rt::ThreadActor<storage::Backend>::start(std::move(make));
        if (!a) return tl::unexpected(a.error());
        std::unique_ptr<StoreThread> t(new StoreThread());
        t->a_ = std::move(*a);
        return t;
    }

    // Runs `fn` (Result<T>(Backend&)) on the thread and waits for its result.
    template <class T, class F>
    rt::Task<Result<T>> call(F fn) {
        auto op = a_->call([fn = std::move(fn)](storage::Backend& b) mutable -> Result<T> {
            try {
                return fn(b);
            } catch (const std::exception& e) {
                return storage::fail(ErrorKind::Io, e.what());
            }
        });
        auto r = co_await std::move(op);
        if (!r) co_return storage::fail(ErrorKind::Closed);
        co_return std::move(*r);
    }

    // Runs `fn` (void(Backend&)) on the thread without waiting for it; nothing when stopped.
    template <class F>
    void post(F fn) {
        a_->post(std::move(fn));
    }

    // Refuses new jobs and drops the queued ones.
    void stop() { a_->stop(); }
    // Waits (without blocking the calling thread) until the thread has ended, then joins it.
    rt::Task<void> join() { return a_->join(); }

private:
    StoreThread() = default;
    std::unique_ptr<rt::ThreadActor<storage::Backend>> a_;
};

}  // namespace blobs::detail
