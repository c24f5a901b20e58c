// Nodes started in the test process: loopback only, no relay, each test on its own runtime and
// temporary directory; a bounded block_on; log records by message.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/log/log.h"
#include "platform/rt/rt.h"
#include "platform/rt/rt_test_util.h"
#include "src/net/iroh_transport.h"

namespace node_test {

using namespace std::chrono_literals;
using kelu_net::iroh_transport::Transport;
using kelu_net::iroh_transport::TransportConfig;

inline TransportConfig loopback_config() {
    TransportConfig cfg;
    cfg.relay_mode = p2p::RelayMode::disabled();
    cfg.bind_v4 = p2p::SocketAddr(asio::ip::address_v4::loopback(), 0);
    cfg.bind_v6.reset();
    return cfg;
}

// How a node's endpoint is reached on loopback: its id and bound addresses.
inline p2p::EndpointAddr addr_of(const Transport& t) {
    p2p::EndpointAddr a;
    a.id = t.node_id();
    a.direct = t.endpoint().bound_addrs();
    return a;
}

// A log record as level, message and fields in order, comparable and printable.
struct Line {
    logging::Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    bool operator==(const Line&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Line& l) {
    os << logging::level_name(l.level) << " " << l.message;
    for (const auto& [k, v] : l.fields) os << " " << k << "=" << v;
    return os;
}

// The captured records of one target, in order.
inline std::vector<Line> lines(const logging::Capture& cap, std::string_view target = "kelu_net::iroh_transport") {
    std::vector<Line> out;
    for (const auto& r : cap.records()) {
        if (r.target != target) continue;
        Line l{r.level, r.message, {}};
        for (const auto& f : r.fields) l.fields.emplace_back(f.name, f.value);
        out.push_back(std::move(l));
    }
    return out;
}

inline base::NodeId valid_id() { return crypto::SigningKey::generate().public_key(); }

inline url::Url url_of(std::string_view text) { return *url::Url::parse(text); }

inline std::string field(const logging::Record& r, std::string_view name) {
    for (const auto& f : r.fields)
        if (f.name == name) return f.value;
    return "<missing>";
}

using rt_test::eventually;

// A fresh directory under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kelu-node-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class NodeTest : public ::testing::Test {
protected:
    NodeTest() : rt_(4) {}
    ~NodeTest() override {
        for (auto& n : nodes_) {
            try {
                run(kelu_net::iroh_transport::shutdown(n));
            } catch (...) {}
        }
        nodes_.clear();
    }

    // Runs a task to completion, failing the test if it takes longer than `limit`.
    template <class T>
    T run(rt::Task<T> task, std::chrono::milliseconds limit = 20s) {
        auto r = rt::block_on(rt_, rt::timeout(limit, std::move(task)));
        if (!r) {
            ADD_FAILURE() << "timed out";
            throw std::runtime_error("timed out");
        }
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }

    // Starts a node that the fixture shuts down at the end.
    Transport start(TransportConfig cfg = loopback_config()) {
        auto t = run(kelu_net::iroh_transport::start(std::move(cfg)));
        if (!t) throw std::runtime_error("start failed: " + to_string(t.error()));
        nodes_.push_back(*t);
        return *t;
    }

    rt::Runtime rt_;
    std::vector<Transport> nodes_;
};

}  // namespace node_test
