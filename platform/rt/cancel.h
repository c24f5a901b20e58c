// A cancellation token: copies share one flag; cancelling wakes every waiter and cancels every
// child token (children never cancel their parent).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/rt/task.h"
#include "platform/rt/wait.h"

namespace rt {

class CancellationToken {
public:
    CancellationToken() : st_(std::make_shared<State>()) {}

    void cancel() const {
        if (!st_->latch.set()) return;
        std::vector<std::weak_ptr<State>> children;
        {
            std::lock_guard lk(st_->children_mu);
            children.swap(st_->children);
        }
        for (auto& w : children)
            if (auto c = w.lock()) CancellationToken(std::move(c)).cancel();
    }

    bool is_cancelled() const { return st_->latch.is_set(); }

    // Completes once the token is cancelled (at once if it already is). Abortable.
    Task<void> cancelled() const {
        auto st = st_;
        if (st->latch.is_set()) co_return;
        co_await st->latch.wait();
    }

    // A token cancelled with this one (or on its own); cancelling it leaves this one alone.
    CancellationToken child_token() const {
        CancellationToken child;
        bool cancel_now = false;
        {
            std::lock_guard lk(st_->children_mu);
            if (st_->latch.is_set()) {
                cancel_now = true;
            } else {
                std::erase_if(st_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
                st_->children.push_back(child.st_);
            }
        }
        if (cancel_now) child.cancel();
        return child;
    }

    bool same_as(const CancellationToken& o) const { return st_ == o.st_; }

private:
    struct State {
        detail::Latch latch;
        std::mutex children_mu;
        std::vector<std::weak_ptr<State>> children;
    };
    explicit CancellationToken(std::shared_ptr<State> st) : st_(std::move(st)) {}

    std::shared_ptr<State> st_;
};

}  // namespace rt
