// The GUI thread's time for attaching a file that the page cache holds: app::attach_path as the
// dropped-file arm runs it (check, read, the envelope's size, the item shown, the selected room's
// texts rebuilt, the share task made; the share itself runs on the runtime and is not measured),
// for the largest file a room takes (20 MiB less the envelope's own bytes), into a room of 1,000
// text messages on a loopback node. Report the median of the repetitions.
// Baseline: reading the same file whole with read(2) into a buffer of its size.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/temp_dir.h"
#include "platform/rt/rt.h"
#include "src/client/app.h"
#include "src/client/files.h"
#include "src/core/room.h"
#include "src/net/doc_room.h"
#include "src/net/gossip.h"
#include "src/net/iroh_transport.h"

namespace {

using namespace std::chrono_literals;
using namespace kelu_client;
namespace it = kelu_net::iroh_transport;
namespace ng = kelu_net::gossip;

constexpr const char* kName = "largest.bin";
constexpr const char* kAuthor = "Ada";

// A room opened on a node of its own, as the create task opens it.
struct LiveRoom {
    rt::Runtime rt{2};
    std::optional<it::Transport> node;
    RoomHandle room;
    kelu_core::room::CreatedRoom created = kelu_core::room::create_room("bench");

    LiveRoom() {
        it::TransportConfig cfg;
        cfg.relay_mode = p2p::RelayMode::disabled();
        cfg.bind_v4 = p2p::SocketAddr(asio::ip::address_v4::loopback(), 0);
        cfg.bind_v6.reset();
        const crypto::SigningKey key = crypto::SigningKey::generate();
        cfg.secret_key = key.seed();
        auto started = rt::block_on(rt, it::start(std::move(cfg)));
        if (!started) throw std::runtime_error("node: " + to_string(started.error()));
        node = *started;
        room = rt::block_on(rt, open(*node, created, key));
    }
    ~LiveRoom() {
        room.reset();
        auto blobs = node->blob_store();
        rt::block_on(rt, it::shutdown(*node));
        rt::block_on(rt, blobs.close());
        node.reset();
        rt.shutdown();
    }

// g++ 12 pairs the coroutine frame's allocation with the wrong delete in its warning (see
// docs/ARCHITECTURE.md); the frame is freed correctly.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
    static rt::Task<RoomHandle> open(it::Transport t, kelu_core::room::CreatedRoom r, crypto::SigningKey key) {
        auto sub = (co_await t.subscribe_topic(r.room.topic_id, {})).value();
        auto doc = (co_await t.import_doc({})).value();
        auto chat = ng::start_chat_room(r.room.topic_id, sub.sender, std::move(sub.receiver), r.room.room_key,
                                        r.room.public_key, kelu_core::room::new_member_list(r.room.topic_id), key,
                                        t.endpoint());
        auto opened = co_await kelu_net::doc_room::open(doc.doc, doc.author, t.blob_store(), chat.room,
                                                        std::move(chat.events), t.address_book());
        if (!opened) throw std::runtime_error("open: " + to_string(opened.error()));
        co_return opened->room;
    }
#pragma GCC diagnostic pop
};

std::size_t largest_size() {
    const ng::RoomPayload empty{ng::RoomPayload::File{{}, kName, 0, std::nullopt, 0, kAuthor}};
    return ng::kMaxEnvelopeSize - ng::sealed_size(empty);
}

std::filesystem::path write_largest(const bench::TempDir& dir) {
    const auto path = dir.path / kName;
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 16, 'k');
    for (std::size_t left = largest_size(); left;) {
        const std::size_t n = std::min(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    return path;
}

void BM_AttachCachedFile(benchmark::State& state) {
    bench::TempDir dir("kelu-bench-files");
    const auto path = write_largest(dir);
    LiveRoom live;
    App app = app::initial_state();
    app.display_name = kAuthor;
    RoomState r;
    r.handle = live.room;
    r.topic = live.created.room.topic_id;
    for (int i = 0; i < 1000; ++i)
        types::insert_chat_item(r.items, "Bo", "message " + std::to_string(i), 1'700'000'000'000'000'000ULL + i);
    const RoomItems history = r.items;
    app.rooms.push_back(std::move(r));
    app.selected_room = 0;
    (void)files::read_attachment(path);  // into the page cache

    for (auto _ : state) {
        Task t = app.update(msg::FileDropped{path});
        state.PauseTiming();
        if (t.is_none() || app.rooms[0].items.size() != history.size() + 1) state.SkipWithError("not attached");
        t = Task::none();  // never run: only the GUI thread's part is measured
        app.rooms[0].items = history;
        state.ResumeTiming();
    }
    state.counters["bytes"] = static_cast<double>(largest_size());
}
BENCHMARK(BM_AttachCachedFile)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

void BM_ReadFileBaseline(benchmark::State& state) {
    bench::TempDir dir("kelu-bench-files");
    const auto path = write_largest(dir);
    std::string buf(largest_size(), '\0');
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::size_t got = 0;
        while (got < buf.size()) {
            const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        benchmark::DoNotOptimize(buf.data());
        if (got != buf.size()) state.SkipWithError("short read");
    }
}
BENCHMARK(BM_ReadFileBaseline)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace
