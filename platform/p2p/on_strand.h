// Internal to kelu_p2p: awaiting an operation that completes on the endpoint's strand.
#pragma once

#include <cstring>
#include <exception>
#include <memory>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/p2p/quic_internal.h"

namespace p2p::detail {

// Runs `start(op)` on the strand and resumes the awaiting coroutine with the value the op is
// completed with. Cancelling the awaiting operation runs the op's `on_cancel` on the strand, and
// the waiter then sees operation_aborted, as with any Asio operation.
template <class T, class Start>
Task<T> on_strand(Strand strand, Start start) {
    auto init = [strand](auto handler, Start st) mutable {
        using H = decltype(handler);
        auto op = std::make_shared<Op<T>>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto hp = std::make_shared<H>(std::move(handler));
        op->fire = [hp, slot](std::exception_ptr e, T v) mutable {
            auto ex = asio::get_associated_executor(*hp);
            asio::post(ex, [hp, slot, e, v = std::move(v)]() mutable {
                if (slot.is_connected()) slot.clear();
                (*hp)(e, std::move(v));
            });
        };
        if (slot.is_connected()) {
            slot.assign([strand, w = std::weak_ptr<Op<T>>(op)](asio::cancellation_type) mutable {
                asio::post(strand, [w] {
                    auto o = w.lock();
                    if (o && !o->done && o->on_cancel) {
                        auto f = o->on_cancel;
                        o->cancelling = true;
                        f();
                        o->cancelling = false;
                    }
                });
            });
        }
        asio::post(strand, [op, st = std::move(st)]() mutable { st(op); });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(std::move(init), asio::use_awaitable,
                                                                         std::move(start));
}

}  // namespace p2p::detail
