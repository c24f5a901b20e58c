// Voice end to end: two and then three nodes on loopback, each a real endpoint with a real audio
// engine on SDL's disk driver. Every node's microphone file holds a train of tone bursts at its own
// frequency; every node's speaker file must hold the bursts of all the others. Prints the latency
// from a burst going in to it coming out, and the loss (concealed ÷ delivered frames).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/sdl_test_util.h"
#include "net/node_fixture.h"
#include "net/voice_fixture.h"
#include "platform/crypto/crypto.h"
#include "platform/p2p/endpoint.h"
#include "src/audio/session.h"
#include "src/net/voice.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using rt_test::eventually;
namespace voice = kelu_net::voice;
namespace sdl_test = kelu_audio::sdl_test;

constexpr double kRate = 48'000;
constexpr double kTones[] = {600, 1500, 3300};  // one per node, far from each other's harmonics
constexpr double kFirstBurst = 0.2, kPeriod = 0.4, kBurst = 0.08;  // seconds
constexpr double kInputSeconds = 10;
constexpr std::size_t kWindow = 480;  // 10 ms
constexpr double kOnsetPower = 1e-3;  // a tone of amplitude ~0.06
constexpr int kMarkersNeeded = 4;     // per direction, after the links are up

// Goertzel power of `n` samples at `hz`, taken from every `stride`-th float from `x`.
double power_at(const float* x, std::size_t n, std::size_t stride, double hz) {
    const double c = 2 * std::cos(2 * std::numbers::pi * hz / kRate);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double s0 = x[i * stride] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / static_cast<double>(n * n);
}

// F32 stereo at 48 kHz: bursts of amplitude 0.3 at `hz`.
std::vector<float> marker_train(double hz) {
    const auto n = static_cast<std::size_t>(kInputSeconds * kRate);
    std::vector<float> out(2 * n, 0.0f);
    for (double at = kFirstBurst; at + kBurst < kInputSeconds; at += kPeriod) {
        const auto a = static_cast<std::size_t>(at * kRate), b = static_cast<std::size_t>((at + kBurst) * kRate);
        for (std::size_t i = a; i < b; ++i)
            out[2 * i] = out[2 * i + 1] =
                0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i - a) / kRate));
    }
    return out;
}

// Where bursts at `hz` begin in a stereo file, in seconds from its start.
std::vector<double> onsets(const std::vector<float>& stereo, double hz) {
    std::vector<double> out;
    bool on = false;
    for (std::size_t w = 0; (w + 1) * kWindow * 2 <= stereo.size(); ++w) {
        const bool loud = power_at(stereo.data() + w * kWindow * 2, kWindow, 2, hz) > kOnsetPower;
        if (loud && !on) out.push_back(static_cast<double>(w * kWindow) / kRate);
        on = loud;
    }
    return out;
}

struct Node {
    sdl_test::TempDir dir;
    p2p::Endpoint endpoint;
    std::optional<kelu_audio::AudioEngine> engine;
    std::optional<voice::VoiceFanout> fanout;
    Clock::time_point started;  // just before the engine opened its devices
    double hz = 0;
    // What this node received from each other node.
    std::vector<std::pair<std::size_t, std::shared_ptr<voice::ReceiveCounts>>> from;

    std::filesystem::path out_file() const { return dir.path() / "out.raw"; }
};

class VoiceEndToEnd : public node_test::NodeTest {
protected:
    void run_nodes(std::size_t n) {
        REQUIRE_DRIVER("disk");
        for (std::size_t i = 0; i < n; ++i) voice_nodes_.emplace_back();
        p2p::EndpointConfig cfg;
        cfg.bind_v4 = p2p::SocketAddr(asio::ip::address_v4::loopback(), 0);
        cfg.bind_v6.reset();
        cfg.alpns = {std::string(voice::kVoiceAlpn)};
        for (std::size_t i = 0; i < n; ++i) {
            auto& node = voice_nodes_[i];
            node.hz = kTones[i];
            node.endpoint = *p2p::Endpoint::bind(rt_.executor(), crypto::SigningKey::generate(), cfg);
            sdl_test::write_floats(node.dir.path() / "in.raw", marker_train(node.hz));
            // SDL reads these when each device opens: set right before this engine starts.
            ::setenv("SDL_DISKAUDIOFILEIN", (node.dir.path() / "in.raw").c_str(), 1);
            ::setenv("SDL_DISKAUDIOFILE", node.out_file().c_str(), 1);
            ::unsetenv("SDL_DISKAUDIODELAY");
            node.started = Clock::now();
            auto engine = kelu_audio::AudioEngine::start(rt_.executor(), std::nullopt, std::nullopt, false, false);
            ASSERT_TRUE(engine) << to_string(engine.error());
            node.engine.emplace(std::move(*engine));
            node.fanout.emplace(rt_.executor(), *node.engine->take_packet_receiver(), *node.engine->take_fanout_mixer());
        }
        // Every pair: the lower node dials, the higher one accepts; both set up a link.
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i + 1; j < n; ++j) {
                auto& a = voice_nodes_[i];
                auto& b = voice_nodes_[j];
                p2p::EndpointAddr to{b.endpoint.node_id(), std::nullopt, b.endpoint.bound_addrs()};
                auto dialled = run(a.endpoint.connect(to, std::string(voice::kVoiceAlpn)));
                ASSERT_TRUE(dialled);
                auto accepted = run(b.endpoint.accept());
                ASSERT_TRUE(accepted);
                auto ca = run(voice_test::link_up(a.fanout->handle(), *dialled, b.endpoint.node_id()));
                auto cb = run(voice_test::link_up(b.fanout->handle(), *accepted, a.endpoint.node_id()));
                ASSERT_TRUE(ca && cb);
                a.from.emplace_back(j, ca);
                b.from.emplace_back(i, cb);
            }
        }
        const auto links_up = Clock::now();

        // Start-up: the first frames of every link (jitter buffers priming) are not counted.
        std::this_thread::sleep_for(300ms);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> at_start;
        for (auto& node : voice_nodes_)
            for (auto& [peer, c] : node.from) at_start.emplace_back(c->frames.load(), c->concealed.load());

        // Wait until every output holds enough markers of every other node sent after the links
        // came up (the files grow in real time).
        auto enough = [&] {
            for (auto& node : voice_nodes_) {
                const auto out = sdl_test::read_floats(node.out_file());
                for (auto& other : voice_nodes_) {
                    if (&other == &node) continue;
                    int after_up = 0;
                    for (double t : onsets(out, other.hz))
                        if (node.started + std::chrono::duration<double>(t) > links_up + 100ms) ++after_up;
                    if (after_up < kMarkersNeeded) return false;
                }
            }
            return true;
        };
        const auto deadline = Clock::now() + 8s;
        bool done = false;
        while (!(done = enough()) && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(done) << "the outputs never held " << kMarkersNeeded << " markers of every peer";

        // What the tick reads: every other node shows as speaking (their bursts are loud most of
        // the time), and every link has a round-trip time.
        for (auto& node : voice_nodes_) {
            EXPECT_TRUE(eventually([&] { return run(node.fanout->speaking_peers()).size() == n - 1; }, 3000ms));
            auto rtt = run(node.fanout->max_rtt());
            ASSERT_TRUE(rtt);
            EXPECT_LT(*rtt, 1s);
        }

        // Loss over the steady part, read before anything stops.
        std::size_t k = 0;
        std::uint64_t frames = 0, concealed = 0;
        for (auto& node : voice_nodes_)
            for (auto& [peer, c] : node.from) {
                frames += c->frames.load() - at_start[k].first;
                concealed += c->concealed.load() - at_start[k].second;
                ++k;
            }
        // The engines go first, then the fan-outs (and with them the links).
        for (auto& node : voice_nodes_) node.engine.reset();
        for (auto& node : voice_nodes_) node.fanout.reset();

        ASSERT_GT(frames, 0u);
        const double loss = static_cast<double>(concealed) / static_cast<double>(frames);
        std::printf("[voice e2e] %zu nodes: %llu frames delivered, %llu concealed, loss %.3f %%\n", n,
                    static_cast<unsigned long long>(frames), static_cast<unsigned long long>(concealed), 100 * loss);
        EXPECT_LT(loss, 0.01);

        // Latency: each burst heard at a node, from the moment its sender's microphone took it in.
        for (auto& node : voice_nodes_) {
            const auto out = sdl_test::read_floats(node.out_file());
            for (auto& other : voice_nodes_) {
                if (&other == &node) continue;
                std::vector<double> ms;
                for (double t : onsets(out, other.hz)) {
                    const auto heard = node.started + std::chrono::duration<double>(t);
                    if (heard < links_up + 100ms) continue;
                    // The burst it came from: the latest one the sender took in before.
                    const double since_start = std::chrono::duration<double>(heard - other.started).count();
                    const double k_burst = std::floor((since_start - kFirstBurst) / kPeriod);
                    const double sent = kFirstBurst + k_burst * kPeriod;
                    ms.push_back(1000 * (since_start - sent));
                }
                ASSERT_FALSE(ms.empty());
                std::sort(ms.begin(), ms.end());
                std::printf("[voice e2e] %zu nodes: %.0f Hz heard at the %.0f Hz node: %zu markers, latency "
                            "min %.1f ms, median %.1f ms, max %.1f ms\n",
                            n, other.hz, node.hz, ms.size(), ms.front(), ms[ms.size() / 2], ms.back());
                // Printed, not asserted: the disk driver plays in real time, so on a loaded machine the
                // jitter buffers grow, and a marker is matched to its burst only within one period. The
                // latency is measured by the voice bench.
            }
        }
    }

    void TearDown() override {
        for (auto& node : voice_nodes_) node.engine.reset();
        for (auto& node : voice_nodes_) node.fanout.reset();
        for (auto& node : voice_nodes_)
            if (node.endpoint) run(node.endpoint.close());
    }

    std::deque<Node> voice_nodes_;  // never relocated: a node owns its directory
};

TEST_F(VoiceEndToEnd, TwoNodesHearEachOther) { run_nodes(2); }

TEST_F(VoiceEndToEnd, ThreeNodesEachHearBothOthers) { run_nodes(3); }

}  // namespace
