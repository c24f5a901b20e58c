#include "platform/docs/actor.h"

#include <future>

namespace docs {

Result<std::unique_ptr<Actor>> Actor::start(Factory make) {
    std::unique_ptr<Actor> a(new Actor());
    std::promise<Result<void>> started;
    auto ready = started.get_future();
    a->thread_ = std::thread([self = a.get(), make = std::move(make), p = std::move(started)]() mutable {
        self->main(std::move(make), [&p](Result<void> r) { p.set_value(std::move(r)); });
    });
    auto r = ready.get();
    if (!r) {
        a->thread_.join();
        return tl::unexpected(r.error());
    }
    return a;
}

Actor::~Actor() { stop(); }

bool Actor::submit(std::unique_ptr<Job> job) {
    {
        std::lock_guard lk(mu_);
        if (stopping_) return false;
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
}

void Actor::stop() {
    std::deque<std::unique_ptr<Job>> dropped;
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
        dropped.swap(jobs_);
    }
    cv_.notify_one();
    // Their callers wake with Closed once the jobs (and with them the reply senders) are gone.
    dropped.clear();
    std::lock_guard lk(join_mu_);
    if (!thread_.joinable()) return;
    // A job never owns the actor, so this is never the actor's thread; stay safe if it were.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void Actor::main(Factory make, std::function<void(Result<void>)> started) {
    std::unique_ptr<Store> store;
    if (auto s = make()) {
        store = std::move(*s);
        started({});
    } else {
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
        }
        started(tl::unexpected(s.error()));
        return;
    }
    for (;;) {
        std::unique_ptr<Job> job;
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_) break;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job->run(*store);
    }
    // The database is closed on the thread that used it.
    store.reset();
}

}  // namespace docs
