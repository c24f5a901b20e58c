// The steady clock and its timers, as the endpoint uses them outside tests.
#include "platform/p2p/path.h"

#include <asio/steady_timer.hpp>

namespace p2p::detail {

namespace {

class AsioTimer final : public Timer {
public:
    explicit AsioTimer(Strand strand) : timer_(std::move(strand)) {}

    void arm(std::uint64_t at_ns, std::function<void()> fn) override {
        // Moving the expiry cancels a pending wait: its handler sees operation_aborted.
        timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at_ns)));
        timer_.async_wait([fn = std::move(fn)](const std::error_code& ec) {
            if (!ec) fn();
        });
    }
    void cancel() override { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

class SteadyClock final : public Clock {
public:
    std::uint64_t now_ns() const override {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    }
    std::unique_ptr<Timer> make_timer(Strand strand) override { return std::make_unique<AsioTimer>(std::move(strand)); }
};

}  // namespace

std::shared_ptr<Clock> steady_clock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
    return clock;
}

}  // namespace p2p::detail
