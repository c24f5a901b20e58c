/*
 * Each spawn makes two tasks: a detached one starts the job on its own executor, then waits on the
 * job's handle and turns the result into at most one log record.
 */
#include "src/net/supervised.h"

#include <stdexcept>
#include <string>
#include <utility>

#include <asio/this_coro.hpp>

#include "platform/log/log.h"

namespace kelu_net::supervised {

namespace {

rt::Task<void> start_and_watch(std::string name, rt::Task<void> job) {
    auto handle = rt::spawn(co_await asio::this_coro::executor, std::move(job));
    co_await watch(std::move(name), std::move(handle));
}

}  // namespace

rt::Task<void> watch(std::string name, rt::JoinHandle<void> job) {
    auto result = co_await job.join();
    if (result.is_panic()) {
        logging::error(kLogTarget, {{"task", name}}, "supervised task panicked: {}", result.description());
    } else if (result.is_cancelled()) {
        logging::error(kLogTarget, {{"task", name}}, "supervised task cancelled: {}", result.description());
    }
}

void spawn(const asio::any_io_executor& ex, std::string_view name, rt::Task<void> job) {
    // The name becomes a std::string here because the coroutine outlives this call, and the
    // caller's string_view could dangle before the record is written.
    rt::spawn(ex, start_and_watch(std::string(name), std::move(job))).detach();
}

void spawn(std::string_view name, rt::Task<void> job) {
    auto ex = rt::current_executor();
    if (!ex) throw std::logic_error("supervised::spawn called outside the runtime");
    spawn(*ex, name, std::move(job));
}

}  // namespace kelu_net::supervised
