#include "platform/blobs/store_thread.h"

#include <future>

namespace blobs::detail {

Result<std::unique_ptr<StoreThread>> StoreThread::start(Factory make) {
    std::unique_ptr<StoreThread> t(new StoreThread());
    std::promise<Result<void>> started;
    auto ready = started.get_future();
    t->thread_ = std::thread([self = t.get(), make = std::move(make), p = std::move(started)]() mutable {
        self->main(std::move(make), [&p](Result<void> r) { p.set_value(std::move(r)); });
    });
    auto r = ready.get();
    if (!r) {
        t->thread_.join();
        return tl::unexpected(r.error());
    }
    return t;
}

StoreThread::~StoreThread() {
    stop();
    std::lock_guard lk(join_mu_);
    if (!thread_.joinable()) return;
    // A job never owns its thread, so this is never the store thread; stay safe if it were.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

bool StoreThread::submit(std::unique_ptr<Job> job) {
    {
        std::lock_guard lk(mu_);
        if (stopping_) return false;
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
}

void StoreThread::stop() {
    std::deque<std::unique_ptr<Job>> dropped;
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
        dropped.swap(jobs_);
    }
    cv_.notify_one();
    // Their callers wake with Closed once the jobs (and with them the result senders) are gone.
    dropped.clear();
}

rt::Task<void> StoreThread::join() {
    auto ch = rt::oneshot::channel<bool>();
    bool ended;
    {
        std::lock_guard lk(mu_);
        ended = ended_;
        if (!ended) on_end_.push_back(std::move(ch.first));
    }
    if (!ended) co_await ch.second.recv();
    std::lock_guard lk(join_mu_);
    if (thread_.joinable()) thread_.join();  // the thread has ended: no wait
}

void StoreThread::main(Factory make, std::function<void(Result<void>)> started) {
    std::unique_ptr<storage::Backend> backend;
    if (auto b = make()) {
        backend = std::move(*b);
        started({});
    } else {
        {
            std::lock_guard lk(mu_);
            stopping_ = ended_ = true;
        }
        started(tl::unexpected(b.error()));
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
        job->run(*backend);
    }
    // The database is closed on the thread that used it.
    backend.reset();
    std::vector<rt::oneshot::Sender<bool>> tell;
    {
        std::lock_guard lk(mu_);
        ended_ = true;
        tell.swap(on_end_);
    }
    for (auto& t : tell) t.send(true);
}

}  // namespace blobs::detail
