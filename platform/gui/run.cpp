/*
 * Keeps the asynchronous runtime's executor per thread and one frame hook for the process; run()
 * sets the executor and reads the hook each frame.
 */
#include "platform/gui/run.h"

namespace gui {

namespace {
thread_local std::optional<asio::any_io_executor> g_executor;
detail::FrameHook g_hook;
}  // namespace

std::optional<asio::any_io_executor> current_executor() { return g_executor; }

namespace detail {
void set_current_executor(std::optional<asio::any_io_executor> ex) { g_executor = std::move(ex); }
void set_frame_hook(FrameHook hook) { g_hook = std::move(hook); }
const FrameHook& frame_hook() { return g_hook; }
}  // namespace detail

}  // namespace gui
