// The room pane: a whole frame of the selected room with 1,000 and 10,000 messages (mixed rows:
// plain texts, links with preview cards, file cards and images) on the software renderer, with
// the App unchanged between frames as between two messages that do not touch the list. Needs a
// display (run under xvfb-run). Baseline: bench_gui's BM_Frame1000Rows, the toolkit's own frame.
// Also: scrolling through 10,000 messages (every frame timed; KELU_BENCH_SLOW=1 lists the frames
// over 16 ms and those whose GUI thread alone worked over 4 ms), and resident memory with 200
// received 12-megapixel photos in one room.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <time.h>
#include <unistd.h>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/gui.h"
#include "platform/gui/shell.h"
#include "src/client/app.h"
#include "src/client/views/chat.h"
#include "src/client/views/chat_images.h"
#include "src/client/views/theme.h"

using namespace kelu_client;

namespace {

SharedBytes small_png() {
    // 64 × 48 flat grey, through stb's writer into memory via a temporary file.
    std::vector<std::uint8_t> rgba(64 * 48 * 4, 120);
    auto path = std::string("/tmp/kelu_chat_bench_") + std::to_string(::getpid()) + ".png";
    gui::write_png(path, 64, 48, rgba);
    FILE* f = std::fopen(path.c_str(), "rb");
    base::Bytes out;
    if (f) {
        std::uint8_t buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
        std::fclose(f);
    }
    std::remove(path.c_str());
    return share_bytes(std::move(out));
}

App room_with(std::size_t messages) {
    App app;
    app.screen = Screen::Main;
    RoomState r;
    r.name = "general";
    const std::uint64_t ts = 1'700'000'000'000'000'000ull;
    auto img = small_png();
    auto file = share_bytes(base::Bytes(4096, 7));
    for (std::size_t i = 0; i < messages; ++i) {
        const std::string sender = "member " + std::to_string(i % 5 == 0 ? i % 7 : (i / 5) % 7);
        if (i % 50 == 10) types::insert_file_item(r.items, sender, "file.bin", file, ts + i);
        else if (i % 50 == 20) types::insert_image_item(r.items, sender, "img.png", img, ts + i);
        else if (i % 10 == 3)
            types::insert_chat_item(r.items, sender, "look at https://example.org/" + std::to_string(i % 20), ts + i);
        else
            types::insert_chat_item(r.items, sender,
                                    "message " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog",
                                    ts + i);
    }
    app.rooms.push_back(std::move(r));
    app.selected_room = 0;
    app.messages_scroll_id = "messages";
    for (int i = 0; i < 20; ++i) {
        OgPreview og;
        og.domain = "example.org";
        og.title = "Page " + std::to_string(i);
        app.previews.insert_or_assign("https://example.org/" + std::to_string(i), LinkPreviewState{preview::OpenGraph{og}});
    }
    app::rebuild_message_contents(app);
    return app;
}

// An off-screen 1100 × 700 window; none (the bench skipped) without a display.
std::unique_ptr<gui::Shell> open_window(benchmark::State& state) {
    const char* d = std::getenv("DISPLAY");
    if (!d || !*d) {
        state.SkipWithError("no display");
        return nullptr;
    }
    gui::WindowSettings ws;
    ws.size = {1100, 700};
    ws.visible = false;
    auto shell = gui::Shell::open(gui::Settings{}, ws, "bench");
    if (!shell) {
        state.SkipWithError("no window");
        return nullptr;
    }
    return std::move(*shell);
}

// Processor time of the calling thread (the GUI thread's own work, without the rasteriser's
// threads or time spent waiting for the processor).
double thread_cpu_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The median and the slowest of the frame times, as counters.
void report_frames(benchmark::State& state, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
    state.counters["max_ms"] = ms.empty() ? 0 : ms.back();
}

void BM_RoomPaneFrame(benchmark::State& state) {
    auto shell = open_window(state);
    if (!shell) return;
    App app = room_with(std::size_t(state.range(0)));
    const gui::Theme theme = views::kelu_dark();
    const auto t_open = std::chrono::steady_clock::now();
    shell->frame(views::chat::room_pane(app), theme);
    state.counters["open_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t_open).count();
    views::chat::wait_for_image_decodes();
    shell->frame(views::chat::room_pane(app), theme);  // fonts, textures and lazy rows settle
    std::vector<double> ms;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        shell->frame(views::chat::room_pane(app), theme);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    report_frames(state, std::move(ms));
}
BENCHMARK(BM_RoomPaneFrame)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Scrolling through 10,000 messages from the end to the start, a wheel step (144 pixels) per
// frame, the view built anew for every frame as after each MessagesScrolled. Every frame counts.
void BM_RoomPaneScroll10000(benchmark::State& state) {
    auto shell = open_window(state);
    if (!shell) return;
    App app = room_with(10000);
    const gui::Theme theme = views::kelu_dark();
    shell->perform(gui::action::ScrollSnap{"messages", {0, 1}});
    shell->frame(views::chat::room_pane(app), theme);
    views::chat::wait_for_image_decodes();
    shell->frame(views::chat::room_pane(app), theme);
    const float most = shell->scroll_offset("messages").value_or(gui::Point{}).y;  // scrolled to the end
    if (most <= 0) {
        state.SkipWithError("nothing to scroll");
        return;
    }
    std::vector<double> ms;
    double max_cpu = 0;  // the most processor time the GUI thread spent on one frame
    std::size_t frames = 0;
    for (auto _ : state) {
        const float at = shell->scroll_offset("messages").value_or(gui::Point{}).y;
        if (at <= 0) {
            // back at the end for the next pass
            state.PauseTiming();
            shell->perform(gui::action::ScrollSnap{"messages", {0, 1}});
            shell->frame(views::chat::room_pane(app), theme);
            state.ResumeTiming();
            continue;
        }
        // one wheel step up, given as the relative offset it lands on
        shell->perform(gui::action::ScrollSnap{"messages", {0, std::max(0.f, at - 144.f) / most}});
        const double cpu0 = thread_cpu_ms();
        auto t0 = std::chrono::steady_clock::now();
        shell->frame(views::chat::room_pane(app), theme);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        const double cpu = thread_cpu_ms() - cpu0;
        max_cpu = std::max(max_cpu, cpu);
        if (std::getenv("KELU_BENCH_SLOW") && cpu > 4.0) std::fprintf(stderr, "busy frame %zu: %.1f ms\n", frames, cpu);
        ++frames;
    }
    std::vector<double> slow;
    for (std::size_t i = 0; i < ms.size(); ++i)
        if (ms[i] > 16.0) slow.push_back(double(i));
    if (std::getenv("KELU_BENCH_SLOW"))
        for (double i : slow) std::fprintf(stderr, "slow frame %.0f: %.1f ms\n", i, ms[std::size_t(i)]);
    state.counters["frames"] = double(frames);
    state.counters["over_16ms"] = double(slow.size());
    state.counters["max_gui_thread_cpu_ms"] = max_cpu;
    report_frames(state, std::move(ms));
}
BENCHMARK(BM_RoomPaneScroll10000)->Unit(benchmark::kMillisecond)->Iterations(4000);

}  // namespace

namespace {

// Resident and peak resident memory of the process, in bytes.
double resident_bytes() {
    std::ifstream f("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    f >> size >> resident;
    return double(resident) * double(::sysconf(_SC_PAGESIZE));
}
double peak_resident_bytes() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
    return 0;
}
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A 4000 × 3000 picture as PNG bytes (smooth shading, so it stays small as received bytes).
base::Bytes twelve_megapixel_png() {
    const std::uint32_t w = 4000, h = 3000;
    std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &rgba[(std::size_t(y) * w + x) * 4];
            p[0] = std::uint8_t(x / 16), p[1] = std::uint8_t(y / 12), p[2] = std::uint8_t((x + y) / 28), p[3] = 255;
        }
    auto path = std::string("/tmp/kelu_chat_bench_photo_") + std::to_string(::getpid()) + ".png";
    gui::write_png(path, w, h, rgba);
    std::ifstream f(path, std::ios::binary);
    base::Bytes out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    return out;
}

// Resident memory with 200 received 12-megapixel photos in one room, scrolled through from the
// end to the start so that every photo is drawn (and decoded) once. Counted beyond the resident
// memory once the photos' bytes are held, before the room is first drawn.
void BM_RoomPanePhotos200Memory(benchmark::State& state) {
    auto shell = open_window(state);
    if (!shell) return;
    const gui::Theme theme = views::kelu_dark();
    for (auto _ : state) {
        const base::Bytes photo = twelve_megapixel_png();
        App app;
        app.screen = Screen::Main;
        RoomState r;
        r.name = "photos";
        const std::uint64_t ts = 1'700'000'000'000'000'000ull;
        double received = 0;
        for (int i = 0; i < 200; ++i) {
            types::insert_image_item(r.items, i % 2 ? "ada" : "bob", "photo.png", share_bytes(base::Bytes(photo)), ts + i);
            received += double(photo.size());
        }
        app.rooms.push_back(std::move(r));
        app.selected_room = 0;
        app.messages_scroll_id = "messages";
        app::rebuild_message_contents(app);
        const double before = resident_bytes();
        reset_peak_resident();

        const auto t0 = std::chrono::steady_clock::now();
        shell->perform(gui::action::ScrollSnap{"messages", {0, 1}});
        shell->frame(views::chat::room_pane(app), theme);
        const int steps = 400;  // about half a viewport per step
        for (int k = steps; k >= 0; --k) {
            shell->perform(gui::action::ScrollSnap{"messages", {0, float(k) / steps}});
            shell->frame(views::chat::room_pane(app), theme);
            views::chat::wait_for_image_decodes();
        }
        shell->frame(views::chat::room_pane(app), theme);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double mib = 1024.0 * 1024.0;
        state.counters["received_mib"] = received / mib;
        state.counters["rss_beyond_received_mib"] = (resident_bytes() - before) / mib;
        state.counters["peak_beyond_received_mib"] = (peak_resident_bytes() - before) / mib;
        state.counters["scroll_through_s"] = seconds;
    }
}
BENCHMARK(BM_RoomPanePhotos200Memory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
