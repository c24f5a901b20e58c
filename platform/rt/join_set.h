// A set of spawned tasks that it owns, joined in the order they finish.
//
//   rt::JoinSet<Bytes> fetches;
//   for (auto& peer : peers) fetches.spawn(fetch_from(peer));
//   while (auto r = co_await fetches.join_next()) {   // nullopt: the set is empty
//       if (r->is_ok()) use(std::move(*r).value());
//   }
//   co_await fetches.shutdown();                      // abort the rest and wait for them
//
// A member stays in the set (and counts in size()) until join_next() has handed out its result.
// Destroying the set aborts every member still running and forgets the others' results; the
// members end as cancelled on their own. abort_all() only requests the abort: the members' results
// (cancelled, or their value if they finished first) still come out of join_next().
//
// join_next() can be aborted (or timed out) while it waits without losing a result: the result
// stays in the set for the next call. If the members' execution context is torn down while
// join_next() waits, the waiting task is dropped with it, as a task joining a single handle is. The set itself is used by one task at a time (like any
// object); its members run on their own strands and may finish on any thread. Move-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "platform/rt/runtime.h"
#include "platform/rt/task.h"
#include "platform/rt/wait.h"

namespace rt {

namespace detail {

// Shared by the set and its members' end-of-task hooks, so a member may end after the set is gone.
struct JoinSetState final : WaitOwner {
    // Called by a member's end-of-task hook.
    void finished(std::uint64_t id, bool teardown) {
        WakeList wake;
        {
            std::lock_guard lk(mu);
            ready.push_back(id);
            waiters.take_all(wake);
        }
        // While the context is torn down nothing may be posted to it: waiters are dropped, as
        // task joiners are.
        if (teardown)
            wake.clear();
        else
            complete_all(wake);
    }

    std::deque<std::uint64_t> ready;  // ids of ended members, in the order they ended
    WaitList waiters;
};

}  // namespace detail

template <class T = void>
class JoinSet {
public:
    JoinSet() = default;
    JoinSet(const JoinSet&) = delete;
    JoinSet& operator=(const JoinSet&) = delete;
    JoinSet(JoinSet&& o) noexcept
        : st_(std::move(o.st_)), members_(std::move(o.members_)), next_id_(o.next_id_) {
        o.members_.clear();
    }
    JoinSet& operator=(JoinSet&& o) noexcept {
        if (this != &o) {
            abort_all();
            st_ = std::move(o.st_);
            members_ = std::move(o.members_);
            o.members_.clear();
            next_id_ = o.next_id_;
        }
        return *this;
    }
    ~JoinSet() { abort_all(); }

    // Starts `task` as a member, on the context behind `ex`.
    void spawn(const asio::any_io_executor& ex, Task<T> task) {
        if (!st_) st_ = std::make_shared<detail::JoinSetState>();
        const std::uint64_t id = next_id_++;
        auto hook = [st = st_, id](bool teardown) { st->finished(id, teardown); };
        members_.emplace(id, detail::launch(ex, std::move(task), std::move(hook)));
    }

    // Starts `task` as a member on the runtime of the calling worker thread; throws
    // std::logic_error off the runtime.
    void spawn(Task<T> task) {
        auto ex = current_executor();
        if (!ex) throw std::logic_error("JoinSet::spawn called outside the runtime");
        spawn(*ex, std::move(task));
    }

    // The result of the next member to end (in the order they ended), waiting for one; nullopt
    // when the set is empty.
    Task<std::optional<JoinResult<T>>> join_next() {
        for (;;) {
            if (members_.empty()) co_return std::nullopt;
            auto st = st_;
            std::optional<std::uint64_t> id;
            {
                std::lock_guard lk(st->mu);
                if (!st->ready.empty()) {
                    id = st->ready.front();
                    st->ready.pop_front();
                }
            }
            if (id) {
                auto it = members_.find(*id);
                auto member = std::move(it->second);
                members_.erase(it);
                co_return std::move(*member->result);
            }
            co_await detail::async_wait(
                *st, st->waiters, [s = st.get()] { return s->ready.empty(); }, 0, true, detail::LateCancel::Abort);
        }
    }

    // Asks every member still running to stop; their results stay in the set.
    void abort_all() {
        for (auto& [id, member] : members_) member->request_abort();
    }

    // Aborts every member and waits until all have ended, discarding their results. The set is
    // empty afterwards.
    Task<void> shutdown() {
        abort_all();
        // Not `while (co_await ...)`: g++ 12 miscompiles a co_await in a loop condition.
        for (;;) {
            auto r = co_await join_next();
            if (!r) break;
        }
    }

    // Members whose results have not been taken by join_next() yet.
    std::size_t size() const { return members_.size(); }
    bool empty() const { return members_.empty(); }

private:
    std::shared_ptr<detail::JoinSetState> st_;
    std::unordered_map<std::uint64_t, std::shared_ptr<detail::TaskState<T>>> members_;
    std::uint64_t next_id_ = 0;
};

}  // namespace rt
