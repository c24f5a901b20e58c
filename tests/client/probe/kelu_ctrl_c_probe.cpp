// The kelu program with two test seams, steered by its environment, for the Ctrl+C process tests:
//   KELU_PROBE_HANG_SHUTDOWN=1  the Ctrl+C watcher's node shutdown never finishes by itself;
//   KELU_PROBE_LOG_OUT=1        once the first node is up the program logs out, so a second node
//                               replaces it.
// Everything else (command line, logging, window, App, watcher) is kelu's own.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/gui/run.h"
#include "platform/rt/time.h"
#include "src/client/cli.h"
#include "src/client/program.h"

namespace {

using namespace kelu_client;

bool env_on(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && std::strcmp(v, "1") == 0;
}

rt::Task<void> hanging_shutdown(Transport) { co_await rt::sleep(std::chrono::hours(1)); }

class Probe final : public gui::Program<Message> {
public:
    Probe(LaunchOptions options, network::ShutdownFn shutdown, bool log_out)
        : inner(std::move(options), {}, std::move(shutdown)), log_out_(log_out) {}

    Task init() override { return inner.init(); }
    Task update(Message m) override {
        const auto* started = std::get_if<msg::TransportStarted>(&m.value);
        const bool first_node = started && started->result && log_out_ && !logged_out_;
        Task t = inner.update(std::move(m));
        if (!first_node) return t;
        logged_out_ = true;
        return Task::batch(std::move(t), Task::done(Message(msg::LogOut{})));
    }
    gui::Element view() const override { return inner.view(); }
    std::string title() const override { return inner.title(); }
    gui::Theme theme() const override { return inner.theme(); }
    Subscription subscription() const override { return inner.subscription(); }
    void on_exit() override { inner.on_exit(); }

    KeluProgram inner;

private:
    bool log_out_;
    bool logged_out_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const bool hang = env_on("KELU_PROBE_HANG_SHUTDOWN");
    const bool log_out = env_on("KELU_PROBE_LOG_OUT");
    return run_entry(argc, argv, stdout, stderr, [&](LaunchOptions options) {
        Probe probe(std::move(options), hang ? network::ShutdownFn(hanging_shutdown) : network::ShutdownFn(), log_out);
        return gui::run(program_settings(probe.inner), gui::main_window_settings(), probe);
    });
}
