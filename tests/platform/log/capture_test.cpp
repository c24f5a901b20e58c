/*
 * Installs a sink that takes errors only, puts a Capture over it, logs from several threads, and
 * then checks that the first filter and sink are back once the Capture is destroyed. The inner
 * block sets the Capture's lifetime, so what follows it tests the restored state.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/log/log.h"

namespace {

TEST(Capture, SeesEveryLevelFromEveryThreadAndRestoresThePreviousPipeline) {
    auto keep = std::make_shared<std::vector<logging::Record>>();
    struct Keep : logging::Sink {
        std::shared_ptr<std::vector<logging::Record>> out;
        std::mutex mu;
        void write(const logging::Record& r) override {
            std::lock_guard l(mu);
            out->push_back(r);
        }
    };
    auto sink = std::make_shared<Keep>();
    sink->out = keep;
    // The strict filter makes the difference visible: trace is on only while the Capture lives.
    logging::install(logging::Filter({logging::Directive{std::nullopt, logging::Level::Error}}), sink);
    {
        logging::Capture cap;
        EXPECT_TRUE(logging::enabled(logging::Level::Trace, "gui"));
        constexpr int kThreads = 8, kPer = 200;
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; ++t) {
            ts.emplace_back([t] {
                for (int i = 0; i < kPer; ++i) {
                    logging::trace("rt", {{"thread", t}, {"i", i}}, "tick {}", i);
                }
            });
        }
        // All threads must finish before the count of 8 * 200 = 1600 is exact.
        for (auto& th : ts) th.join();
        EXPECT_EQ(cap.records().size(), static_cast<std::size_t>(kThreads * kPer));
        for (const auto& r : cap.records()) EXPECT_EQ(r.level, logging::Level::Trace);
        logging::debug("kelu_net::gossip", "joined room {}", "lobby");
        auto found = cap.find("joined room", "kelu_net::gossip");
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].message, "joined room lobby");
        // The target must match in full here, unlike in a filter, where a prefix is enough.
        EXPECT_TRUE(cap.find("joined room", "kelu_net").empty());
        cap.clear();
        EXPECT_TRUE(cap.records().empty());
    }
    EXPECT_FALSE(logging::enabled(logging::Level::Warn, "gui"));
    logging::warn("gui", "dropped");
    logging::error("gui", {{"code", 7}}, "kept");
    // One record shows that neither the captured ones nor the warning reached this sink.
    ASSERT_EQ(keep->size(), 1u);
    EXPECT_EQ((*keep)[0].message, "kept");
    ASSERT_EQ((*keep)[0].fields.size(), 1u);
    EXPECT_EQ((*keep)[0].fields[0].value, "7");
}

}  // namespace
