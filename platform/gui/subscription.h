// Subscriptions: event sources a program listens to, listed anew after every batch of
// updates. The runtime keeps a running source while its identity stays listed, starts new
// identities and stops the ones that are gone.
#pragma once

#include <algorithm>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gui/events.h"
#include "platform/rt/broadcast.h"
#include "platform/rt/mpsc.h"
#include "platform/rt/task.h"
#include "platform/rt/time.h"

namespace gui {

// Hands messages from a running source to the GUI thread. Thread-safe; copies share the sink.
template <class M>
class Emitter {
public:
    explicit Emitter(std::function<void(M)> sink) : sink_(std::move(sink)) {}
    void operator()(M m) const { sink_(std::move(m)); }

private:
    std::function<void(M)> sink_;
};

template <class M>
class Subscription {
public:
    using Listener = std::function<std::optional<M>(const Event&, EventStatus, WindowId)>;
    using Body = std::function<rt::Task<void>(Emitter<M>)>;
    struct Recipe {
        std::string identity;
        Body body;          // a stream run on the asynchronous runtime
        Listener listener;  // or a listener run on the GUI thread
    };

    Subscription() = default;
    static Subscription none() { return {}; }
    static Subscription batch(std::vector<Subscription> subs) {
        Subscription out;
        for (auto& s : subs)
            for (auto& r : s.recipes_) out.recipes_.push_back(std::move(r));
        return out;
    }

    // A source run as a task: `body` emits messages until it returns. The identity is the
    // kind of source `kind` plus `key` (any bytes).
    static Subscription run(std::string kind, std::string key, Body body) {
        Subscription s;
        s.recipes_.push_back(Recipe{identity(kind, key), std::move(body), {}});
        return s;
    }

    // A clock: each beat, every `period` from the start, yields `f()`. Periods below one
    // millisecond are taken as one millisecond, so a zero period cannot spin a runtime thread.
    template <class F>
    static Subscription every(std::chrono::nanoseconds period, F f) {
        period = std::max<std::chrono::nanoseconds>(period, std::chrono::milliseconds(1));
        std::string key(reinterpret_cast<const char*>(&period), sizeof(period));
        return run("every", key, [period, f = std::move(f)](Emitter<M> emit) -> rt::Task<void> {
            return ticks(period, f, std::move(emit));
        });
    }

    // A stream over a broadcast receiver subscribed now, so nothing sent after this call is
    // missed; `map` turns each value into an optional message. Lagged values are skipped;
    // the stream ends when the channel closes.
    template <class T, class F>
    static Subscription from_broadcast(std::string kind, std::string key, rt::broadcast::Receiver<T> rx, F map) {
        auto shared = std::make_shared<rt::broadcast::Receiver<T>>(std::move(rx));
        return run(std::move(kind), std::move(key), [shared, map = std::move(map)](Emitter<M> emit) -> rt::Task<void> {
            return broadcast_loop<T, F>(shared, map, std::move(emit));
        });
    }

    // A stream over an mpsc receiver; ends when every sender is gone.
    template <class T, class F>
    static Subscription from_channel(std::string kind, std::string key, rt::mpsc::Receiver<T> rx, F map) {
        auto shared = std::make_shared<rt::mpsc::Receiver<T>>(std::move(rx));
        return run(std::move(kind), std::move(key), [shared, map = std::move(map)](Emitter<M> emit) -> rt::Task<void> {
            return channel_loop<T, F>(shared, map, std::move(emit));
        });
    }

    // A listener of window and pointer events, identified by the function itself.
    static Subscription events(std::optional<M> (*fn)(const Event&, EventStatus, WindowId)) {
        Subscription s;
        auto addr = reinterpret_cast<std::uintptr_t>(fn);
        s.recipes_.push_back(
            Recipe{identity("events", std::string(reinterpret_cast<const char*>(&addr), sizeof(addr))), {}, Listener(fn)});
        return s;
    }

    std::vector<Recipe>& recipes() { return recipes_; }
    const std::vector<Recipe>& recipes() const { return recipes_; }

private:
    static std::string identity(const std::string& kind, const std::string& key) {
        std::string id = kind;
        id.push_back('\0');
        id += key;
        return id;
    }
    template <class F>
    static rt::Task<void> ticks(std::chrono::nanoseconds period, F f, Emitter<M> emit) {
        auto next = rt::Clock::now();
        for (;;) {
            next += std::chrono::duration_cast<rt::Duration>(period);
            auto now = rt::Clock::now();
            // a late beat skips the missed ones rather than bursting
            while (next + std::chrono::duration_cast<rt::Duration>(period) <= now)
                next += std::chrono::duration_cast<rt::Duration>(period);
            co_await rt::sleep_until(next);
            emit(f());
        }
    }
    template <class T, class F>
    static rt::Task<void> broadcast_loop(std::shared_ptr<rt::broadcast::Receiver<T>> rx, F map, Emitter<M> emit) {
        for (;;) {
            auto r = co_await rx->recv();
            if (r.is_value()) {
                std::optional<M> m = map(std::move(std::get<0>(r)));
                if (m) emit(std::move(*m));
            } else if (std::holds_alternative<rt::broadcast::Closed>(r)) {
                co_return;
            }
            // Lagged: the overwritten values are skipped silently
        }
    }
    template <class T, class F>
    static rt::Task<void> channel_loop(std::shared_ptr<rt::mpsc::Receiver<T>> rx, F map, Emitter<M> emit) {
        for (;;) {
            auto v = co_await rx->recv();
            if (!v) co_return;
            std::optional<M> m = map(std::move(*v));
            if (m) emit(std::move(*m));
        }
    }

    std::vector<Recipe> recipes_;
};

}  // namespace gui
