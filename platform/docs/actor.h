// The document store's own thread: the Store (and with it SQLite) is created, used and destroyed
// there only, one job at a time, never on the runtime's workers (an rt::ThreadActor).
//
//   auto actor = Actor::start([] { return Store::memory(); });
//   auto op = (*actor)->call([](Store& s) { return s.create_namespace(); });
//   auto ns = co_await std::move(op);          // Closed when the actor stopped before running it
//
// stop() refuses new jobs and drops the queued ones; join() waits until the store is closed.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>

#include "platform/docs/store.h"
#include "platform/rt/task.h"
#include "platform/rt/thread_actor.h"

namespace docs {

class Actor {
public:
    static Result<std::unique_ptr<Actor>> start(std::function<Result<std::unique_ptr<Store>>()> make) {
        auto a = rt::ThreadActor<Store>::start(std::move(make));
        if (!a) return tl::unexpected(a.error());
        std::unique_ptr<Actor> actor(new Actor());
        actor->a_ = std::move(*a);
        return actor;
    }

    // Runs `fn(Store&)`, which returns a Result, on the thread and waits for its result.
    template <class F>
    auto call(F fn) -> rt::Task<std::invoke_result_t<F&, Store&>> {
        auto op = a_->call(std::move(fn));
        auto r = co_await std::move(op);
        if (!r) co_return fail(ErrorKind::Closed);
        co_return std::move(*r);
    }

    void stop() { a_->stop(); }
    rt::Task<void> join() { return a_->join(); }

private:
    Actor() = default;
    std::unique_ptr<rt::ThreadActor<Store>> a_;
};

}  // namespace docs
