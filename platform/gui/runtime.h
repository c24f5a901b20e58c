// The program loop: a FIFO message queue handled in batches on the GUI thread. Each update's
// task is handed to the runtime before the next message; after a batch the subscriptions are
// diffed by identity. Window-independent, so it also runs under tests with a fake backend.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "platform/gui/action.h"
#include "platform/gui/program.h"
#include "platform/log/log.h"
#include "platform/rt/runtime.h"

namespace gui {

template <class M>
class Runtime {
public:
    Runtime(Program<M>& program, Backend& backend, asio::any_io_executor executor)
        : program_(program), backend_(backend), executor_(std::move(executor)), shared_(std::make_shared<Shared>()) {
        shared_->backend = &backend_;
    }
    ~Runtime() { shutdown(); }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Stops every subscription and aborts every running task; nothing more is delivered.
    // Once it returns, no thread touches the backend again through this runtime.
    void shutdown() {
        std::deque<Entry> dropped;
        {
            std::lock_guard lk(shared_->mu);
            shared_->closed = true;
            shared_->backend = nullptr;
            dropped.swap(shared_->queue);
        }
        dropped.clear();
        subs_.clear();
        tasks_.clear();
    }

    // Hands a task to the runtime; `done` runs on the GUI thread when it has delivered all.
    void start(Task<M> task, std::function<void()> done = {}) {
        auto& body = task.body();
        switch (body.index()) {
            case 0:
                if (done) post_done(std::move(done));
                break;
            case 1:
                push(Entry{std::move(std::get<1>(body)), std::move(done), 0});
                break;
            case 2: spawn_future(std::move(std::get<2>(body)), std::move(done)); break;
            case 3: {
                auto& tasks = std::get<3>(body);
                if (tasks.empty()) {
                    if (done) post_done(std::move(done));
                    break;
                }
                auto left = std::make_shared<std::size_t>(tasks.size());
                auto all = std::make_shared<std::function<void()>>(std::move(done));
                for (auto& t : tasks)
                    start(std::move(t), [left, all] {
                        if (--*left == 0 && *all) (*all)();
                    });
                break;
            }
            case 4: {
                auto chain = std::get<4>(body);
                start(std::move(chain->first), [this, chain, done = std::move(done)]() mutable {
                    start(std::move(chain->second), std::move(done));
                });
                break;
            }
            case 5: {
                auto& op = std::get<5>(body);
                ActionResult r = backend_.perform(op.action);
                std::optional<M> m;
                if (op.map) m = op.map(r);
                if (m) push(Entry{std::move(*m), std::move(done), 0});
                else if (done) post_done(std::move(done));
                break;
            }
        }
    }

    // Queues a message from any thread.
    void queue(M m) { push(Entry{std::move(m), {}, 0}); }

    // Queues the messages a frame produced.
    void queue_any(std::vector<std::any>& messages) {
        for (auto& a : messages) queue(std::any_cast<M>(std::move(a)));
    }

    // Handles everything queued so far as one batch, then re-reads the subscriptions.
    // Returns the number of entries handled.
    std::size_t process() {
        std::deque<Entry> batch;
        {
            std::lock_guard lk(shared_->mu);
            batch.swap(shared_->queue);
            shared_->woken = false;
        }
        for (auto& e : batch) {
            if (e.finished_task) tasks_.erase(e.finished_task);
            if (e.message) {
                Task<M> t = program_.update(std::move(*e.message));
                start(std::move(t));
            }
            if (e.done) e.done();
        }
        if (!batch.empty()) update_subscriptions();
        return batch.size();
    }

    // Starts new subscriptions, keeps those whose identity is still listed, stops the rest.
    void update_subscriptions() {
        Subscription<M> wanted = program_.subscription();
        std::map<std::string, Running> next;
        for (auto& r : wanted.recipes()) {
            if (next.count(r.identity)) continue;  // listed twice: the first wins
            auto it = subs_.find(r.identity);
            if (it != subs_.end()) {
                next.emplace(r.identity, std::move(it->second));
                subs_.erase(it);
                continue;
            }
            Running run;
            if (r.listener) {
                run.listener = std::move(r.listener);
            } else if (r.body) {
                Emitter<M> emit(sink());
                run.handle = rt::spawn(executor_, r.body(std::move(emit)), rt::AbortOnDrop::Yes);
            }
            next.emplace(r.identity, std::move(run));
        }
        subs_ = std::move(next);  // what is left in the old map is dropped, which aborts it
    }

    // Offers a window or pointer event to the listeners.
    void dispatch(const Event& e, EventStatus status, WindowId window) {
        for (auto& [_, run] : subs_)
            if (run.listener)
                if (auto m = run.listener(e, status, window)) queue(std::move(*m));
    }

    std::size_t running_subscriptions() const { return subs_.size(); }
    bool has_pending() const {
        std::lock_guard lk(shared_->mu);
        return !shared_->queue.empty();
    }
    std::size_t running_tasks() const { return tasks_.size(); }

private:
    struct Entry {
        std::optional<M> message;
        std::function<void()> done;
        std::uint64_t finished_task = 0;
    };
    struct Shared {
        std::mutex mu;
        std::deque<Entry> queue;
        bool closed = false;
        bool woken = false;
        Backend* backend = nullptr;
        // The wake-up goes out under the lock, so that shutdown (which takes it) cannot
        // return while a runtime thread is still inside the backend.
        void push(Entry e) {
            std::unique_lock lk(mu);
            if (closed) return;
            queue.push_back(std::move(e));
            if (!std::exchange(woken, true) && backend) backend->wake();
        }
    };
    struct Running {
        rt::JoinHandle<void> handle;
        typename Subscription<M>::Listener listener;
    };

    void push(Entry e) { shared_->push(std::move(e)); }
    void post_done(std::function<void()> done) { push(Entry{std::nullopt, std::move(done), 0}); }

    std::function<void(M)> sink() {
        std::weak_ptr<Shared> weak = shared_;
        return [weak](M m) {
            if (auto s = weak.lock()) s->push(Entry{std::move(m), {}, 0});
        };
    }

    static rt::Task<void> run_future(std::weak_ptr<Shared> weak, typename Task<M>::Future fut,
                                     std::function<void()> done, std::uint64_t id) {
        std::optional<M> m;
        bool failed = false;
        try {
            m = co_await std::move(fut);
        } catch (const asio::system_error& e) {
            if (e.code() == asio::error::operation_aborted) throw;  // aborted: ends quietly
            failed = true;
            logging::error("gui", "task failed: {}", e.what());
        } catch (const std::exception& e) {
            failed = true;
            logging::error("gui", "task failed: {}", e.what());
        }
        (void)failed;
        if (auto s = weak.lock()) s->push(Entry{std::move(m), std::move(done), id});
    }

    void spawn_future(typename Task<M>::Future fut, std::function<void()> done) {
        std::uint64_t id = ++next_task_;
        tasks_.emplace(id, rt::spawn(executor_, run_future(shared_, std::move(fut), std::move(done), id),
                                     rt::AbortOnDrop::Yes));
    }

    Program<M>& program_;
    Backend& backend_;
    asio::any_io_executor executor_;
    std::shared_ptr<Shared> shared_;
    std::map<std::string, Running> subs_;
    std::map<std::uint64_t, rt::JoinHandle<void>> tasks_;
    std::uint64_t next_task_ = 0;
};

}  // namespace gui
