// GUI: building, laying out and drawing a view of 1,000 message rows, and the CPU an idle open
// window uses. Window benchmarks need a display (run under xvfb-run).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/gui/gui.h"
#include "platform/gui/shell.h"

using namespace gui;
using namespace std::chrono_literals;

namespace {

bool have_display() {
    const char* d = std::getenv("DISPLAY");
    // An unset variable gives a null pointer, so the null test has to come before the dereference.
    // A variable that is set but empty also counts as no display.
    return d && *d;
}

// A hidden 1100×700 window for frame benchmarks; skips the benchmark when none can be opened.
std::optional<std::unique_ptr<Shell>> open_bench_shell(benchmark::State& state) {
    // Both failure paths mark the benchmark as skipped and return an empty optional. Callers must
    // test it and return before their timing loop.
    if (!have_display()) {
        state.SkipWithError("no display");
        return std::nullopt;
    }
    WindowSettings ws;
    ws.size = {1100, 700};
    ws.visible = false;
    auto shell = Shell::open(Settings{}, ws, "bench");
    if (!shell) {
        state.SkipWithError(to_string(shell.error()).c_str());
        return std::nullopt;
    }
    // The window is held by a unique_ptr, which cannot be copied, so it is moved out of the result
    // and the caller becomes its owner.
    return std::move(*shell);
}

// Three parallel vectors: index i in each belongs to the same row. Benchmarks create this before
// their timing loop, so filling it is not counted.
struct Rows {
    std::vector<std::string> names, texts;
    std::vector<EditorContent> contents;
    Rows() {
        for (int i = 0; i < 1000; ++i) {
            // The remainder gives seven distinct names, "member 0" to "member 6"; row 9, for
            // example, gets "member 2".
            names.push_back("member " + std::to_string(i % 7));
            texts.push_back("message " + std::to_string(i) +
                            ": the quick brown fox jumps over the lazy dog, see https://example.org/" +
                            std::to_string(i));
            // Reads the text just pushed, so it has to come after that push for the editor content
            // to match its row.
            contents.emplace_back(texts.back());
        }
    }
};

Element message_row(const Rows& r, std::size_t i) {
    // The avatar shows the first byte of the name, which is a whole letter only because the names
    // made in Rows are ASCII.
    auto avatar = container(text(r.names[i].substr(0, 1)).size(14))
                      .width(Length(32))
                      .height(Length(32))
                      .center_x()
                      .center_y()
                      .style(ContainerStyleFn([](const Theme&) {
                          return ContainerStyle{.background = Color::rgb(0.3f, 0.4f, 0.9f), .border = Border{{}, 0, 4}};
                      }));
    auto body = column({row({text(r.names[i]).size(14), text("12:34").size(11).color(Color::rgb(0.333f, 0.333f, 0.333f))})
                            .spacing(8),
                        text_editor(r.contents[i]).on_action([i](EditorAction) { return int(i); })})
                    .spacing(2)
                    .width(Length::fill());
    return row({avatar, body}).spacing(10).padding(Padding(6, 12));
}

Element message_view(const Rows& r, bool lazy_rows = false) {
    std::vector<Element> rows;
    rows.reserve(r.texts.size());
    // The lazy key mixes the text's hash with the index, so equal texts in different rows still
    // get different keys, while an unchanged row gives the same key each frame. The builder holds
    // the rows by reference, so they must outlive any later call to it.
    for (std::size_t i = 0; i < r.texts.size(); ++i)
        rows.push_back(lazy_rows ? lazy(std::hash<std::string>{}(r.texts[i]) ^ i, [&r, i] { return message_row(r, i); })
                                 : message_row(r, i));
    return column({container(text("Kelu — #general").size(13)).height(Length(32)).width(Length::fill()),
                   scrollable(column(std::move(rows))).id("messages"),
                   text_input("Message #general", "")})
        .width(Length::fill())
        .height(Length::fill());
}

void BM_Build1000Rows(benchmark::State& state) {
    Rows rows;
    // The returned tree is a temporary that dies within the iteration, so the time covers freeing
    // the view as well as building it.
    for (auto _ : state) benchmark::DoNotOptimize(message_view(rows));
}
BENCHMARK(BM_Build1000Rows)->Unit(benchmark::kMillisecond);

void BM_BuildAndLayout1000Rows(benchmark::State& state) {
    Rows rows;
    // Created once outside the loop, so its construction is not timed and all iterations share it.
    FontSet fonts;
    for (auto _ : state) {
        Element v = message_view(rows);
        layout(v.node(), Size{1100, 700}, fonts);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_BuildAndLayout1000Rows)->Unit(benchmark::kMillisecond);

// A whole frame on the software renderer: view, layout, drawing of what is visible, and GL.
void BM_Frame1000Rows(benchmark::State& state) {
    // Declared before the window so that it is destroyed after it; the views given to the window
    // are built from these rows.
    Rows rows;
    auto shell = open_bench_shell(state);
    if (!shell) return;
    Theme theme = Theme::dark();
    (*shell)->frame(message_view(rows), theme);  // fonts and textures settle
    std::vector<double> ms;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        (*shell)->frame(message_view(rows), theme);
        // The elapsed time is computed before push_back runs, so growth of the vector stays out of
        // the sample, though not out of the library's own timing.
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    // With an even count this picks the upper of the two middle samples: four samples give index
    // 2, the third smallest. No samples give 0.
    state.counters["median_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
}
BENCHMARK(BM_Frame1000Rows)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same with every row wrapped in a lazy element keyed by its content, as a message list
// would be: unchanged rows are neither rebuilt nor laid out again.
void BM_Frame1000LazyRows(benchmark::State& state) {
    // The lazy builders keep a reference to these rows, so they are declared ahead of the window
    // and outlive it.
    Rows rows;
    auto shell = open_bench_shell(state);
    if (!shell) return;
    Theme theme = Theme::dark();
    (*shell)->frame(message_view(rows, true), theme);
    std::vector<double> ms;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        (*shell)->frame(message_view(rows, true), theme);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
}
BENCHMARK(BM_Frame1000LazyRows)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Measures itself through two messages from its subscription: 1 records the starting CPU and wall
// times, 2 records the end and asks for the window to close. The benchmark reads the four fields
// after run() returns.
struct IdleProgram : Program<int> {
    double cpu_start = 0, cpu_end = 0;
    std::chrono::steady_clock::time_point wall_start, wall_end;
    Task<int> init() override { return Task<int>::none(); }
    static double cpu_seconds() {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        // User plus system time of the whole process, all threads included. For example, 1 s of
        // user time with 200,000 µs user and 50,000 µs system gives 1.25.
        return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    }
    Task<int> update(int m) override {
        if (m == 1) {
            cpu_start = cpu_seconds();
            wall_start = std::chrono::steady_clock::now();
        }
        if (m == 2) {
            cpu_end = cpu_seconds();
            wall_end = std::chrono::steady_clock::now();
            // Both end readings are taken before the close is requested, so closing the window
            // adds nothing to the measured span.
            return Task<int>::window_close(WindowId{});
        }
        return Task<int>::none();
    }
    Element view() const override {
        return column({text("idle"), text_input("nothing typed", ""), button(text("Send"))}).padding(Padding(12));
    }
    std::string title() const override { return "idle"; }
    Subscription<int> subscription() const override {
        // The lambda captures nothing and passes the emitter by value, so the coroutine does not
        // depend on the lambda object staying alive.
        return Subscription<int>::run("marks", "", [](Emitter<int> emit) -> rt::Task<void> { return marks(emit); });
    }
    static rt::Task<void> marks(Emitter<int> emit) {
        // Work done in the first second after the subscription starts falls before mark 1 and is
        // left out.
        co_await rt::sleep(1s);
        emit(1);
        co_await rt::sleep(10s);
        emit(2);
        // Keeps the coroutine suspended long after mark 2 instead of letting it finish.
        co_await rt::sleep(1h);
    }
};

// Share of one core an open, idle window uses over 10 s.
void BM_IdleWindowCpu(benchmark::State& state) {
    if (!have_display()) {
        state.SkipWithError("no display");
        return;
    }
    for (auto _ : state) {
        IdleProgram p;
        auto r = run(app_settings(), main_window_settings(), p);
        if (!r) {
            state.SkipWithError(to_string(r.error()).c_str());
            return;
        }
        double wall = std::chrono::duration<double>(p.wall_end - p.wall_start).count();
        // 0.05 s of CPU over 10 s gives 0.5, and several busy threads can push it above 100. If
        // the marks never arrived, or only the first did, the wall time is zero or negative and -1
        // is reported.
        state.counters["idle_cpu_percent"] = wall > 0 ? 100.0 * (p.cpu_end - p.cpu_start) / wall : -1;
    }
}
// Fixed at one iteration, because each takes over 11 s of waiting.
BENCHMARK(BM_IdleWindowCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

namespace {
// The same tree drawn again: layout, drawing and GL without building or freeing a view.
void BM_FrameSameTree1000Rows(benchmark::State& state) {
    Rows rows;
    auto shell = open_bench_shell(state);
    if (!shell) return;
    Theme theme = Theme::dark();
    Element v = message_view(rows);
    // There is no settling frame before this loop, so the first frame's extra work is part of the
    // measurement.
    for (auto _ : state) (*shell)->frame(v, theme);
}
BENCHMARK(BM_FrameSameTree1000Rows)->Unit(benchmark::kMillisecond);

void BM_FrameSmallTree(benchmark::State& state) {
    auto shell = open_bench_shell(state);
    if (!shell) return;
    Theme theme = Theme::dark();
    // A single text element, giving the near-empty frame cost to set beside the 1,000-row figures.
    Element v = column({text("hello")});
    for (auto _ : state) (*shell)->frame(v, theme);
}
BENCHMARK(BM_FrameSmallTree)->Unit(benchmark::kMillisecond);
}  // namespace
