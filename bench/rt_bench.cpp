// Channel throughput: one sender fanning out to four receivers, on the runtime's channels and on
// a plain std::mutex + std::deque + std::condition_variable queue with dedicated threads.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/rt/rt.h"

namespace {

// Measures how fast one sender can hand the same run of numbers to several receivers, over three
// transports. In each variant an iteration builds fresh channels or queues, starts the receivers,
// then starts the producer, and waits until the receivers have drained everything. Receivers sum
// what they get, and the sum goes to the benchmark library so the work can't be optimised away.
// The two channel variants share one runtime, while the baseline starts new threads in each
// iteration, so its time includes creating and joining them.
constexpr int kReceivers = 4;
constexpr int kItems = 1 << 14;  // per iteration, delivered to every receiver

// Built on the first call and reused afterwards. Both callers fetch it before their timed loop, so
// its construction isn't measured. The argument is 4 + 1 = 5, matching the five tasks spawned per
// iteration.
rt::Runtime& runtime() {
    static rt::Runtime r(kReceivers + 1);
    return r;
}

// ---- runtime broadcast channel: one channel, four subscribers ----------------------------------

rt::Task<long> broadcast_consume(rt::broadcast::Receiver<long> rx) {
    long sum = 0;
    for (;;) {
        auto v = co_await rx.recv();
        if (v.is_closed()) break;
        // A result that is neither closed nor a value is skipped, so it lowers the sum without
        // ending the loop.
        if (v.is_value()) sum += v.value();
    }
    co_return sum;
}

rt::Task<void> broadcast_produce(rt::broadcast::Sender<long> tx) {
    for (long i = 0; i < kItems; ++i) tx.send(i);
    co_return;
}

void BM_RtBroadcast_1to4(benchmark::State& state) {
    auto& r = runtime();
    for (auto _ : state) {
        auto [tx, rx] = rt::broadcast::channel<long>(kItems);  // room for everything: no lag
        std::vector<rt::JoinHandle<long>> hs;
        // Three subscriptions plus the channel's own receiver make four. All are taken before the
        // producer is spawned, so none can miss the first items.
        for (int i = 1; i < kReceivers; ++i) hs.push_back(rt::spawn(r, broadcast_consume(tx.subscribe())));
        hs.push_back(rt::spawn(r, broadcast_consume(std::move(rx))));
        // The sender is moved, not copied: the consumers loop until the channel closes, so no
        // sender may stay behind here.
        auto p = rt::spawn(r, broadcast_produce(std::move(tx)));
        rt::block_on(r, p.join());
        for (auto& h : hs) benchmark::DoNotOptimize(rt::block_on(r, h.join()).value());
    }
    // Counts deliveries, not sends: 16384 * 4 = 65536 per iteration.
    state.SetItemsProcessed(state.iterations() * kItems * kReceivers);
}
BENCHMARK(BM_RtBroadcast_1to4)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- runtime mpsc channels: one bounded channel per receiver, sender fans out ------------------

rt::Task<long> mpsc_consume(rt::mpsc::Receiver<long> rx) {
    long sum = 0;
    while (auto v = co_await rx.recv()) sum += *v;
    co_return sum;
}

// Sends are awaited one after another, so a full channel holds up the receivers after it too.
rt::Task<void> mpsc_produce(std::vector<rt::mpsc::Sender<long>> txs) {
    for (long i = 0; i < kItems; ++i)
        for (auto& tx : txs) co_await tx.send(i);
}

void BM_RtMpsc_1to4(benchmark::State& state) {
    auto& r = runtime();
    const auto capacity = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        std::vector<rt::mpsc::Sender<long>> txs;
        std::vector<rt::JoinHandle<long>> hs;
        for (int i = 0; i < kReceivers; ++i) {
            auto [tx, rx] = rt::mpsc::channel<long>(capacity);
            txs.push_back(std::move(tx));
            hs.push_back(rt::spawn(r, mpsc_consume(std::move(rx))));
        }
        auto p = rt::spawn(r, mpsc_produce(std::move(txs)));
        rt::block_on(r, p.join());
        for (auto& h : hs) benchmark::DoNotOptimize(rt::block_on(r, h.join()).value());
    }
    state.SetItemsProcessed(state.iterations() * kItems * kReceivers);
}
BENCHMARK(BM_RtMpsc_1to4)->Arg(50)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- baseline: std::mutex + std::deque + std::condition_variable, one queue per receiver -------

struct PlainQueue {
    explicit PlainQueue(std::size_t cap) : capacity(cap) {}
    void push(long v) {
        std::unique_lock lk(mu);
        // Needs a capacity of at least 1; with 0 this would wait forever.
        not_full.wait(lk, [&] { return items.size() < capacity; });
        items.push_back(v);
        lk.unlock();
        not_empty.notify_one();
    }
    void close() {
        {
            // Setting the flag under the mutex keeps a consumer from testing it, missing the
            // notification and then sleeping for good.
            std::lock_guard lk(mu);
            closed = true;
        }
        not_empty.notify_all();
    }
    bool pop(long& out) {
        std::unique_lock lk(mu);
        not_empty.wait(lk, [&] { return !items.empty() || closed; });
        // Reached empty only once closed, so items queued before close() are still handed out
        // first.
        if (items.empty()) return false;
        out = items.front();
        items.pop_front();
        lk.unlock();
        not_full.notify_one();
        return true;
    }
    std::size_t capacity;
    std::mutex mu;
    std::condition_variable not_empty, not_full;
    std::deque<long> items;
    bool closed = false;
};

void BM_PlainQueue_1to4(benchmark::State& state) {
    const auto capacity = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        // Held by pointer because a queue contains a mutex and can't be moved when the vector
        // grows.
        std::vector<std::unique_ptr<PlainQueue>> qs;
        for (int i = 0; i < kReceivers; ++i) qs.push_back(std::make_unique<PlainQueue>(capacity));
        std::vector<long> sums(kReceivers);
        std::vector<std::thread> consumers;
        // The index is captured by value since the loop variable changes while the threads run;
        // each thread writes only its own slot of sums.
        for (int i = 0; i < kReceivers; ++i)
            consumers.emplace_back([&, i] {
                long v, sum = 0;
                while (qs[i]->pop(v)) sum += v;
                sums[i] = sum;
            });
        std::thread producer([&] {
            for (long i = 0; i < kItems; ++i)
                for (auto& q : qs) q->push(i);
            // Without this the consumers would never leave pop() and the joins below would hang.
            for (auto& q : qs) q->close();
        });
        producer.join();
        for (auto& t : consumers) t.join();
        benchmark::DoNotOptimize(sums.data());
    }
    state.SetItemsProcessed(state.iterations() * kItems * kReceivers);
}
// Capacity kItems matches the broadcast run (nothing ever waits for room); 50 and 1024 match the
// mpsc runs.
BENCHMARK(BM_PlainQueue_1to4)->Arg(50)->Arg(1024)->Arg(kItems)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
