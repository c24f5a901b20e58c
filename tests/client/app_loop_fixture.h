// The program loop without a window, for tests: the App in gui::Runtime with a test backend (the
// GUI run's loop, window-free), real nodes on loopback, a relay run by the test on request.
//
//   class MyTest : public kelu_test::AppLoop {};
//   start_app({std::nullopt, data_dir(), std::nullopt});
//   ASSERT_TRUE(pump_until([&] { return app().transport.has_value(); }));
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "persistence_fixture.h"
#include "platform/gui/program.h"
#include "platform/gui/run.h"
#include "platform/gui/runtime.h"
#include "platform/rt/rt.h"
#include "src/client/app.h"
#include "src/net/iroh_transport.h"
#include "tools/relay/relay_server.h"
#include "wake_backend.h"

namespace kelu_test {

using namespace std::chrono_literals;
using kelu_client::App;
using kelu_client::LaunchOptions;
using kelu_client::Message;
using kelu_client::NodeConfigHook;
using kelu_client::Subscription;
using kelu_client::Task;
using kelu_client::Transport;
namespace it = kelu_net::iroh_transport;

// Answers the window-id query with window 7.
struct FakeBackend : WakeBackend {
    gui::ActionResult perform(const gui::Action& a) override {
        gui::ActionResult r;
        if (std::holds_alternative<gui::action::MainWindowId>(a)) r.window = gui::WindowId{7};
        return r;
    }
};

// The program object as the GUI run holds it, noting the variant of every message it handles.
struct TestProgram : gui::Program<Message> {
    LaunchOptions options;
    NodeConfigHook hook;
    std::function<void(App&)> after_init;
    std::optional<App> app;
    std::vector<std::size_t> seen;

    Task init() override {
        auto [a, start] = App::create(options, hook);
        app.emplace(std::move(a));
        if (after_init) after_init(*app);
        return std::move(start);
    }
    // Holds back the messages it returns true for (the test hands them on later).
    std::function<bool(const Message&)> hold;
    std::vector<Message> held;

    Task update(Message m) override {
        seen.push_back(m.index());
        if (hold && hold(m)) {
            held.push_back(std::move(m));
            return Task::none();
        }
        return app->update(std::move(m));
    }
    gui::Element view() const override { return app->view(); }
    std::string title() const override { return app->title(); }
    Subscription subscription() const override { return app->subscription(); }
    void on_exit() override { app.reset(); }

    std::size_t count(std::size_t variant) const { return std::count(seen.begin(), seen.end(), variant); }
};

inline it::TransportConfig loopback(it::TransportConfig cfg = {}) {
    cfg.relay_mode = p2p::RelayMode::disabled();
    cfg.bind_v4 = p2p::SocketAddr(asio::ip::address_v4::loopback(), 0);
    cfg.bind_v6.reset();
    return cfg;
}

class AppLoop : public StorageTest {
protected:
    ~AppLoop() override {
        stop_app();
        gui::detail::set_current_executor(std::nullopt);
        for (auto& n : nodes_) run(it::shutdown(n));
        nodes_.clear();
        for (auto& r : relays_) run(r->stop());
        rt_.shutdown();
    }

    template <class T>
    T run(rt::Task<T> task, std::chrono::milliseconds limit = 30s) {
        auto r = rt::block_on(rt_, rt::timeout(limit, std::move(task)));
        if (!r) throw std::runtime_error("timed out");
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }

    void start_app(LaunchOptions options, std::function<void(App&)> after_init = {}) {
        // as the GUI run does: the handlers spawn their detached work on its runtime
        gui::detail::set_current_executor(rt_.executor());
        program_ = std::make_unique<TestProgram>();
        program_->options = std::move(options);
        program_->hook = [this](it::TransportConfig& c) {
            c = loopback(std::move(c));
            if (relay_url_) c.relay_mode = p2p::RelayMode::custom({*relay_url_});
        };
        program_->after_init = std::move(after_init);
        core_ = std::make_unique<gui::Runtime<Message>>(*program_, backend_, rt_.executor());
        core_->start(program_->init());
        core_->update_subscriptions();
    }

    // Ends the run as the window's close does; the node is shut down and its stores closed, so
    // that a later start can open the same data directory.
    void stop_app() {
        if (!core_) return;
        core_->shutdown();
        std::vector<Transport> nodes;  // none or the App's (a vector: g++ 12 warns on an optional here)
        if (app().transport) nodes.push_back(*app().transport);
        program_->on_exit();
        core_.reset();
        for (auto& node : nodes) {
            auto blobs = node.blob_store();
            run(it::shutdown(node));
            run(blobs.close());
        }
    }

    App& app() { return *program_->app; }

    bool pump_until(const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
        return backend_.pump_until([&] { core_->process(); }, pred, limit);
    }

    // Waits for a condition the runtime's threads bring about (no GUI loop involved).
    static bool pump_wait(const std::function<bool()>& pred, std::chrono::seconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        return pred();
    }

    Transport node() {
        auto t = run(it::start(loopback()));
        if (!t) throw std::runtime_error(to_string(t.error()));
        nodes_.push_back(*t);
        return *t;
    }

    std::string start_relay() {
        relay_server::Config cfg;
        cfg.bind = asio::ip::make_address("127.0.0.1");
        auto s = relay_server::Server::start(rt_.executor(), cfg);
        if (!s) throw std::runtime_error("relay: " + to_string(s.error()));
        relays_.push_back(*s);
        relay_url_ = (*s)->url();
        return *relay_url_;
    }

    static p2p::EndpointAddr addr_of(const Transport& t) {
        p2p::EndpointAddr a;
        a.id = t.node_id();
        a.direct = t.endpoint().bound_addrs();
        return a;
    }

    rt::Runtime rt_{4};
    FakeBackend backend_;
    std::unique_ptr<TestProgram> program_;
    std::unique_ptr<gui::Runtime<Message>> core_;
    std::vector<Transport> nodes_;
    std::vector<std::shared_ptr<relay_server::Server>> relays_;
    std::optional<std::string> relay_url_;
};

}  // namespace kelu_test
