// Long-lived background loops that nobody joins. `spawn` runs the job as a task of its own,
// watched by a detached supervising task that writes one ERROR record (target
// `kelu_net::supervised`, field `task` = the loop's name) if the job panics or is cancelled, and
// nothing when it ends normally. A loop that ends stays ended: nothing is restarted.
#pragma once

#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "platform/rt/rt.h"

namespace kelu_net::supervised {

inline constexpr std::string_view kLogTarget = "kelu_net::supervised";

// Starts `job` under `name` (a "module::function" text) on the runtime of the calling worker
// thread and returns at once. Calling it off the runtime is a bug: std::logic_error.
void spawn(std::string_view name, rt::Task<void> job);

// The same on the context behind `ex`.
void spawn(const asio::any_io_executor& ex, std::string_view name, rt::Task<void> job);

// The supervising task's body: waits for the job's task and logs a panic or a cancellation.
// It runs later than it is called, so it takes its own copy of the name.
rt::Task<void> watch(std::string name, rt::JoinHandle<void> job);

}  // namespace kelu_net::supervised
