// A value that lives on a thread of its own: built there, used there by one job at a time, and
// destroyed there (a database handle that must not move between threads, for example). Tasks
// hand it jobs and wait for their results through a oneshot channel without blocking a thread.
//
//   auto a = rt::ThreadActor<Db>::start([] { return open_db(); });  // expected<unique_ptr<Db>, E>
//   auto op = (*a)->call([](Db& db) { return db.count(); });
//   std::optional<std::size_t> n = co_await std::move(op);         // nullopt: stopped before it ran
//   (*a)->post([](Db& db) { db.vacuum(); });                       // nobody waits for it
//
// A job's exception is rethrown in the task that waits for it (a posted job's is dropped).
// stop() refuses new jobs and drops the queued ones (their callers get nullopt); the running job
// finishes, then the value is destroyed on the thread. The destructor stops and joins the thread;
// join() waits for the end without blocking. A caller cancelled while it waits leaves its job to
// run; the result is dropped. Jobs must not own the actor.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>

#include <tl/expected.hpp>

#include "platform/rt/oneshot.h"
#include "platform/rt/task.h"

namespace rt {

template <class T>
class ThreadActor {
public:
    // Starts the thread and runs `make` there; waits for it and returns its error, if any.
    template <class Make>
    static auto start(Make make)
        -> tl::expected<std::unique_ptr<ThreadActor>, typename std::invoke_result_t<Make&>::error_type> {
        using Made = std::invoke_result_t<Make&>;
        std::unique_ptr<ThreadActor> a(new ThreadActor());
        std::promise<std::optional<typename Made::error_type>> started;
        auto ready = started.get_future();
        a->thread_ = std::thread([self = a.get(), make = std::move(make), p = std::move(started)]() mutable {
            Made made = make();
            if (!made) {
                {
                    std::lock_guard lk(self->mu_);
                    self->stopping_ = self->ended_ = true;
                }
                p.set_value(std::move(made).error());
                return;
            }
            p.set_value(std::nullopt);
            self->main(std::move(*made));
        });
        if (auto err = ready.get()) {
            a->thread_.join();
            return tl::unexpected(std::move(*err));
        }
        return a;
    }

    ~ThreadActor() {
        stop();
        std::lock_guard lk(join_mu_);
        if (!thread_.joinable()) return;
        // A job never owns the actor, so this is never the actor's thread; stay safe if it were.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    ThreadActor(const ThreadActor&) = delete;
    ThreadActor& operator=(const ThreadActor&) = delete;

    // Runs `fn(T&)` on the thread; its result, or nullopt when the actor stopped before running it.
    template <class F>
    auto call(F fn) -> Task<std::optional<std::invoke_result_t<F&, T&>>> {
        using R = std::invoke_result_t<F&, T&>;
        static_assert(!std::is_void_v<R>, "a job returns a value");
        using Reply = std::variant<R, std::exception_ptr>;
        auto [tx, rx] = oneshot::channel<Reply>();
        if (!submit(std::make_unique<FnJob<F, Reply>>(std::move(fn), std::move(tx)))) co_return std::nullopt;
        auto reply = co_await rx.recv();
        if (!reply) co_return std::nullopt;
        if (auto* e = std::get_if<std::exception_ptr>(&*reply)) std::rethrow_exception(*e);
        co_return std::optional<R>(std::move(std::get<R>(*reply)));
    }

    // Runs `fn(T&)` on the thread without waiting for it; nothing when the actor has stopped.
    template <class F>
    void post(F fn) {
        submit(std::make_unique<PostJob<F>>(std::move(fn)));
    }

    // Refuses new jobs and drops the queued ones; the running job finishes.
    void stop() {
        std::deque<std::unique_ptr<Job>> dropped;
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
            dropped.swap(jobs_);
        }
        cv_.notify_one();
        // Their callers wake with nullopt once the jobs (and with them the reply senders) are gone.
        dropped.clear();
    }

    // Waits, without blocking the calling thread, until the thread has ended (after stop()).
    Task<void> join() {
        auto [tx, rx] = oneshot::channel<bool>();
        bool ended;
        {
            std::lock_guard lk(mu_);
            ended = ended_;
            if (!ended) on_end_.push_back(std::move(tx));
        }
        if (!ended) co_await rx.recv();
        std::lock_guard lk(join_mu_);
        if (thread_.joinable()) thread_.join();  // the thread has ended: no wait
    }

private:
    struct Job {
        virtual ~Job() = default;
        virtual void run(T& value) = 0;
    };
    template <class F, class Reply>
    struct FnJob final : Job {
        FnJob(F f, oneshot::Sender<Reply> t) : fn(std::move(f)), tx(std::move(t)) {}
        void run(T& value) override {
            try {
                tx.send(Reply(std::in_place_index<0>, fn(value)));
            } catch (...) {
                tx.send(Reply(std::in_place_index<1>, std::current_exception()));
            }
        }
        F fn;
        oneshot::Sender<Reply> tx;
    };

    template <class F>
    struct PostJob final : Job {
        explicit PostJob(F f) : fn(std::move(f)) {}
        void run(T& value) override {
            try {
                fn(value);
            } catch (...) {  // nobody waits for it
            }
        }
        F fn;
    };

    ThreadActor() = default;

    bool submit(std::unique_ptr<Job> job) {
        {
            std::lock_guard lk(mu_);
            if (stopping_) return false;
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
        return true;
    }

    void main(std::unique_ptr<T> value) {
        for (;;) {
            std::unique_ptr<Job> job;
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
                if (stopping_) break;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job->run(*value);
        }
        value.reset();  // destroyed on the thread that used it
        std::vector<oneshot::Sender<bool>> tell;
        {
            std::lock_guard lk(mu_);
            ended_ = true;
            tell.swap(on_end_);
        }
        for (auto& t : tell) t.send(true);
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<Job>> jobs_;
    bool stopping_ = false;
    bool ended_ = false;
    std::vector<oneshot::Sender<bool>> on_end_;  // told when the thread ends
    std::thread thread_;
    std::mutex join_mu_;
};

}  // namespace rt
