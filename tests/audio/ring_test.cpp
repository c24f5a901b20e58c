/*
 * Checks the playback ring between its two halves, a producer that writes spans and a consumer
 * that pops single samples. Table cases write counting values, pop some, then drain the rest, so
 * loss, repetition or reordering shows as a wrong number. Two more tests cover the empty ring and
 * two threads running at once.
 */
#include "src/audio/ring.h"

#include <gtest/gtest.h>

#include <cctype>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

using kelu_audio::PlaybackRing;

std::vector<float> ramp(std::size_t n, float start) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

// Pops until the ring reports empty, so the result is complete only when nobody is writing
// meanwhile.
std::vector<float> drain(kelu_audio::PlaybackConsumer& c) {
    std::vector<float> out;
    while (auto s = c.pop()) out.push_back(*s);
    return out;
}

// Each step writes `write` samples (values continue from the previous step), then pops `pop`.
struct Step {
    std::size_t write;
    // Less than write when room runs out: with 6 of 8 slots taken, a write of 5 stores 2.
    std::size_t expect_written;
    std::size_t pop;
};

struct RingCase {
    const char* name;
    std::size_t capacity;
    std::vector<Step> steps;
};

class RingTable : public testing::TestWithParam<RingCase> {};

TEST_P(RingTable, WritesWhatFitsAndPopsInOrderAcrossTheWrap) {
    const auto& c = GetParam();
    auto [producer, consumer] = PlaybackRing::create(c.capacity);
    float next_in = 0, next_out = 0;
    for (const auto& s : c.steps) {
        auto data = ramp(s.write, next_in);
        const auto written = producer.write(data);
        EXPECT_EQ(written, s.expect_written) << c.name;
        // Advances by what was stored, not offered, so the refused tail is offered again by the
        // next step and the popped values stay gapless.
        next_in += static_cast<float>(written);
        for (std::size_t i = 0; i < s.pop; ++i) {
            auto v = consumer.pop();
            ASSERT_TRUE(v) << c.name;
            EXPECT_EQ(*v, next_out++) << c.name;
        }
    }
    auto rest = drain(consumer);
    EXPECT_EQ(rest, ramp(rest.size(), next_out)) << c.name;
    // Popped plus drained must equal the total accepted; the order check alone would miss samples
    // lost at the end.
    EXPECT_EQ(next_out + static_cast<float>(rest.size()), next_in) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Ring, RingTable,
    testing::Values(
        RingCase{"exact fill", 8, {{8, 8, 0}}},
        RingCase{"over capacity keeps the front", 8, {{11, 8, 0}}},
        RingCase{"full ring takes nothing", 8, {{8, 8, 0}, {3, 0, 0}}},
        RingCase{"partial room", 8, {{6, 6, 0}, {5, 2, 0}}},
        RingCase{"wrap inside one write", 8, {{6, 6, 5}, {6, 6, 7}}},
        RingCase{"many laps", 5, {{3, 3, 3}, {4, 4, 4}, {5, 5, 5}, {5, 5, 2}, {4, 2, 5}, {5, 5, 5}}},
        RingCase{"the production size: 1,920 into 1,000 free", 19'200, {{18'200, 18'200, 0}, {1'920, 1'000, 0}}},
        RingCase{"production size over many ticks", 19'200,
                 {{1'920, 1'920, 960}, {19'200, 18'240, 19'200}, {1'920, 1'920, 1'000}}}),
    [](const auto& info) {
        std::string n = info.param.name;
        // GoogleTest accepts only letters, digits and underscores in parameter names.
        for (auto& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(Ring, EmptyRingPopsNothingAndStaysUsable) {
    auto [producer, consumer] = PlaybackRing::create(4);
    EXPECT_FALSE(consumer.pop());
    EXPECT_EQ(producer.write(std::vector<float>{1.5f}), 1u);
    EXPECT_EQ(consumer.pop(), 1.5f);
    EXPECT_FALSE(consumer.pop());
    EXPECT_EQ(producer.capacity(), 4u);
}

TEST(Ring, OneProducerAndOneConsumerOnTwoThreadsKeepEverySampleInOrder) {
    auto [producer, consumer] = PlaybackRing::create(64);
    constexpr std::size_t kTotal = 200'000;
    std::thread writer([&p = producer] {
        std::size_t sent = 0;
        std::vector<float> chunk(37);
        while (sent < kTotal) {
            const std::size_t n = std::min(chunk.size(), kTotal - sent);
            for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<float>((sent + i) % 100'000);
            // A write may be partial. Only the accepted count is added, and the next round
            // rebuilds the chunk from there.
            sent += p.write(std::span<const float>(chunk.data(), n));
        }
    });
    std::size_t got = 0;
    bool in_order = true;
    while (got < kTotal) {
        if (auto v = consumer.pop()) {
            // Collected in a flag because leaving the test early would destroy a thread not yet
            // joined, which terminates the process.
            in_order = in_order && *v == static_cast<float>(got % 100'000);
            ++got;
        }
    }
    writer.join();
    EXPECT_TRUE(in_order);
    EXPECT_FALSE(consumer.pop());
}

}  // namespace
