// The document store's own thread: the Store (and with it SQLite) is created, used and destroyed
// there only, one job at a time, never on the runtime's workers. Coroutines hand a job over and
// wait for its reply through a oneshot channel without blocking their thread:
//
//   auto actor = Actor::start([] { return Store::memory(); });          // built on the thread
//   auto op = (*actor)->call([](Store& s) { return s.create_namespace(); });
//   auto ns = co_await std::move(op);          // Closed when the actor stopped before running it
//
// stop() refuses new jobs and drops the queued ones (their callers get Closed); the running job
// finishes, then the store is destroyed on the thread and the thread is joined. A caller that is
// cancelled while it waits leaves its job to run; the reply is dropped.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "platform/docs/store.h"
#include "platform/rt/oneshot.h"
#include "platform/rt/task.h"

namespace docs {

class Actor {
public:
    using Factory = std::function<Result<std::unique_ptr<Store>>()>;

    // Starts the thread and builds the store on it; waits for that and returns its error.
    static Result<std::unique_ptr<Actor>> start(Factory make);
    // Stops and joins the thread.
    ~Actor();
    Actor(const Actor&) = delete;
    Actor& operator=(const Actor&) = delete;

    // Runs `fn(Store&)`, which returns a Result, on the thread and waits for its result.
    template <class F>
    auto call(F fn) -> rt::Task<std::invoke_result_t<F&, Store&>> {
        using R = std::invoke_result_t<F&, Store&>;
        auto [tx, rx] = rt::oneshot::channel<R>();
        if (!submit(std::make_unique<FnJob<F, R>>(std::move(fn), std::move(tx)))) co_return fail(ErrorKind::Closed);
        auto reply = co_await rx.recv();
        if (!reply) co_return fail(ErrorKind::Closed);
        co_return std::move(*reply);
    }

    // Refuses new jobs, drops the queued ones and joins the thread (after the running job).
    void stop();

private:
    struct Job {
        virtual ~Job() = default;
        virtual void run(Store& s) = 0;
    };
    template <class F, class R>
    struct FnJob final : Job {
        FnJob(F f, rt::oneshot::Sender<R> t) : fn(std::move(f)), tx(std::move(t)) {}
        void run(Store& s) override {
            try {
                tx.send(fn(s));
            } catch (const std::exception& e) {  // out of memory, mostly
                tx.send(R(fail(ErrorKind::Database, e.what())));
            }
        }
        F fn;
        rt::oneshot::Sender<R> tx;
    };

    Actor() = default;
    bool submit(std::unique_ptr<Job> job);
    void main(Factory make, std::function<void(Result<void>)> started);

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<Job>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
    std::mutex join_mu_;
};

}  // namespace docs
