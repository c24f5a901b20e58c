/*
 * Draws one sample widget tree in two ways, off screen into a PNG and in a real window, and checks
 * pixels of the saved images against the colours the tree was given. The window tests run the
 * program loop with a frame hook, which acts at chosen frame numbers and must close the window so
 * that the run returns. Tests that draw skip themselves without a display; the settings test at
 * the end needs none.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <SDL2/SDL.h>

#include "platform/gui/gui.h"
#include "platform/gui/icons.h"
#include "platform/gui/shell.h"

using namespace gui;
using namespace std::chrono_literals;

namespace {

// A DISPLAY variable that is set but empty counts as no display.
bool have_display() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

// Creating a directory that already exists is not an error, so each test can call this without
// regard to order.
std::filesystem::path out_dir() {
    auto p = std::filesystem::temp_directory_path() / "kelu_gui_test";
    std::filesystem::create_directories(p);
    return p;
}

struct Pixel {
    int r, g, b;
};

struct Png {
    int w = 0, h = 0;
    std::vector<unsigned char> px;
    // Four bytes per pixel, rows from the top, alpha left out of the result. In an 800 wide image
    // (400, 16) starts at byte (16 * 800 + 400) * 4 = 52800. There is no range check, so tests
    // assert the loaded size before they read pixels.
    Pixel at(int x, int y) const {
        const unsigned char* p = px.data() + (std::size_t(y) * w + x) * 4;
        return {p[0], p[1], p[2]};
    }
};

// When decoding fails the result stays 0 by 0 with no pixels, which the callers' width assertion
// then reports.
Png load_png(const std::filesystem::path& path) {
    Png out;
    std::ifstream f(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (auto img = decode_image(bytes)) {
        out.w = int((*img)->width);
        out.h = int((*img)->height);
        out.px = (*img)->rgba;
    }
    return out;
}

// Adding 0.5 rounds to nearest: 0.945 gives 240.975 and so 241, where plain truncation would give
// 240.
int to_byte(float v) { return int(v * 255.f + 0.5f); }

// Each channel may differ by tol, which absorbs small rounding differences in drawing. kPrimary is
// (99, 102, 241) in bytes, so a red value from 96 to 102 passes.
bool near(Pixel p, Color c, int tol = 3) {
    return std::abs(p.r - to_byte(c.r)) <= tol && std::abs(p.g - to_byte(c.g)) <= tol && std::abs(p.b - to_byte(c.b)) <= tol;
}

const Color kBar = Color::rgb(0.051f, 0.051f, 0.051f);
const Color kPrimary = Color::rgb(0.388f, 0.4f, 0.945f);

Theme kelu_dark() {
    return Theme("Kelu Dark", Palette{Color::rgb(0.039f, 0.039f, 0.039f), Color::white(), kPrimary,
                                      Color::rgb(0.063f, 0.725f, 0.506f), Color::rgb(0.725f, 0.11f, 0.11f)});
}

// A title bar, a sidebar with a selected row and a message list, like the main window's.
Element sample_view(const std::string& title) {
    auto bar_style = [](const Theme&) {
        return ContainerStyle{.background = kBar, .border = Border{Color::rgb(0.149f, 0.149f, 0.149f), 1, 0}};
    };
    // The label turns white while hovered or pressed, but the background is filled only while
    // hovered.
    auto ghost = [](const Theme&, Status s) {
        ButtonStyle b;
        b.text_color = s == Status::Hovered || s == Status::Pressed ? Color::white() : Color::rgb(0.533f, 0.533f, 0.533f);
        if (s == Status::Hovered) b.background = Color::rgb(0.102f, 0.102f, 0.102f);
        b.border.radius = 2;
        return b;
    };
    // The title area takes all the width the three buttons leave, so pressing anywhere left of
    // them sends "drag". Like the button messages it is a plain string, and WindowProgram just
    // records it.
    Element title_bar =
        container(row({mouse_area(row({container(text(title).size(13).color(Color::rgb(0.533f, 0.533f, 0.533f)))
                                           .padding(Padding(0, 0, 0, 12))})
                                      .width(Length::fill())
                                      .height(Length(32))
                                      .align_y(Align::Center))
                           .on_press(std::string("drag")),
                       row({button(icon(icons::dash, 14)).padding(Padding(4, 14)).style(ButtonStyleFn(ghost)).on_press(std::string("min")),
                            button(icon(icons::fullscreen, 12)).padding(Padding(4, 14)).style(ButtonStyleFn(ghost)).on_press(std::string("max")),
                            button(icon(icons::x_lg, 12)).padding(Padding(4, 14)).style(ButtonStyleFn(ghost)).on_press(std::string("close"))})
                           .align_y(Align::Center)})
                      .height(Length(32))
                      .align_y(Align::Center))
            .width(Length::fill())
            .style(ContainerStyleFn(bar_style));
    // The id lets the screenshot test look up where this row was laid out instead of hard-coding
    // its position.
    Element selected = container(text("# general")).width(Length::fill()).padding(Padding(8))
                           .style(ContainerStyleFn([](const Theme&) { return ContainerStyle{.background = kPrimary}; }))
                           .id("selected-room");
    Element sidebar = column({selected, text("# random").padding(Padding(8))}).width(Length(240)).height(Length::fill());
    std::vector<Element> rows;
    // The 199 gaps of 6 pixels alone add up to 1194, more than either window height used here, so
    // the list has to scroll.
    for (int i = 0; i < 200; ++i)
        rows.push_back(text_editor(EditorContent("message number " + std::to_string(i) + " with some text")).on_action(
            [](EditorAction) { return std::string("act"); }));
    Element list = scrollable(column(rows).spacing(6).padding(Padding(12))).id("messages");
    return column({title_bar, row({sidebar, column({list, text_input("Message #general", "").id("composer")}).spacing(4)})
                                  .height(Length::fill())})
        .width(Length::fill())
        .height(Length::fill());
}

}  // namespace

TEST(Screenshot, RendersATreeOffScreenWithItsColoursWhereTheyBelong) {
    if (!have_display()) GTEST_SKIP() << "no display";
    auto path = out_dir() / "sample.png";
    // The tree is kept in a variable because its nodes are searched after the render for the
    // bounds they were given.
    Element root = sample_view("Kelu — #general");
    auto r = render_to_png(root, Size{800, 500}, kelu_dark(), path.string());
    ASSERT_TRUE(r) << r.error();
    Png png = load_png(path);
    ASSERT_EQ(png.w, 800);
    ASSERT_EQ(png.h, 500);
    // the window background, the title bar and the selected sidebar row
    EXPECT_TRUE(near(png.at(700, 300), Color::rgb(0.039f, 0.039f, 0.039f)));
    // Row 16 is the middle of the 32 pixel bar, and x = 400 lies between the title on the left and
    // the buttons on the right.
    EXPECT_TRUE(near(png.at(400, 16), kBar));
    Rect sel = find_id(root.node(), "selected-room").bounds();
    // Both offsets are smaller than the row's padding of 8, so the sample hits plain background
    // and not the label.
    EXPECT_TRUE(near(png.at(int(sel.right()) - 5, int(sel.y) + 3), kPrimary));
    // the title text draws lighter pixels inside its box
    Rect t = find_text(root.node(), "Kelu — #general").bounds();
    // The title's grey is about 136 and the bar behind it about 13, so a red value above 60 counts
    // glyph pixels, partly covered edges included, but not the bar.
    int lit = 0;
    for (int y = int(t.y); y < int(t.bottom()); ++y)
        for (int x = int(t.x); x < int(t.right()); ++x)
            if (png.at(x, y).r > 60) ++lit;
    EXPECT_GT(lit, 20);
    // the close icon is drawn (not an empty box): some lit pixels at its button
    Rect close = find_kind(root.node(), Kind::Button).path().back()->bounds;  // first button: minimise
    int icon_lit = 0;
    for (int y = int(close.y); y < int(close.bottom()); ++y)
        for (int x = int(close.x); x < int(close.right()); ++x)
            if (png.at(x, y).r > 60) ++icon_lit;
    EXPECT_GT(icon_lit, 3);
}

namespace {

// Messages are appended to the log in the order they arrive and start no further tasks, so the log
// shows what the run delivered.
struct WindowProgram : Program<std::string> {
    std::vector<std::string> log;
    std::optional<WindowId> id;
    // Turns the lookup of the main window into a message, so a missing window shows up in the log
    // as "no window".
    Task<std::string> init() override {
        return Task<std::string>::main_window_id(
            [](std::optional<WindowId> w) { return w ? std::string("window") : std::string("no window"); });
    }
    Task<std::string> update(std::string m) override {
        log.push_back(m);
        return Task<std::string>::none();
    }
    Element view() const override { return sample_view(title()); }
    std::string title() const override { return "Kelu — Setup"; }
    Theme theme() const override { return kelu_dark(); }
    // The regular tick keeps frames coming without user input. The hooks below wait for later
    // frames, and a window that stopped drawing would never reach the one that closes it.
    Subscription<std::string> subscription() const override {
        return Subscription<std::string>::every(15ms, [] { return std::string("tick"); });
    }
};

}  // namespace

TEST(Window, MainWindowOpensDrawsAndSavesAScreenshot) {
    if (!have_display()) GTEST_SKIP() << "no display";
    WindowProgram program;
    auto png_path = out_dir() / "window.png";
    Size seen;
    bool saved = false;
    detail::set_frame_hook([&](Shell& shell, std::uint64_t frame) {
        // Capturing has to be on before the frame that is read back, so it starts at frame 0 and
        // the pixels are taken at frame 4.
        if (frame == 0) shell.capture_frames(true);
        if (frame == 4) {
            seen = shell.logical_size();
            std::uint32_t w = 0, h = 0;
            auto px = shell.last_frame(w, h);
            saved = write_png(png_path.string(), w, h, px);
            // Closing the window is what lets run() return; the pixels and the size are taken
            // before that.
            shell.perform(action::WindowClose{shell.id()});
        }
    });
    auto result = run(app_settings(), main_window_settings(), program);
    // The hook refers to locals of this test, so it is removed before they go away, and ahead of
    // the assertions, since a failed ASSERT returns at once.
    detail::set_frame_hook({});
    ASSERT_TRUE(result) << to_string(result.error());
    EXPECT_TRUE(saved);
    EXPECT_EQ(seen, (Size{1100, 700}));
    // the start task ran once the window existed, and the clock beat drove redraws
    ASSERT_FALSE(program.log.empty());
    // A tick delivered ahead of the start task's message would be first in the log and fail this.
    EXPECT_EQ(program.log.front(), "window");
    Png png = load_png(png_path);
    ASSERT_EQ(png.w, 1100);
    EXPECT_TRUE(near(png.at(600, 16), kBar));
}

TEST(Window, AudioDeviceRemovalReachesTheRunsHandlerOnTheGuiThread) {
    if (!have_display()) GTEST_SKIP() << "no display";
    WindowProgram program;
    std::vector<std::uint32_t> removed;
    std::thread::id handler_thread;
    auto settings = app_settings();
    // Records the calling thread as well as the id, to be compared with the thread that runs the
    // frame hook.
    settings.audio_device_removed = [&](std::uint32_t id) {
        removed.push_back(id);
        handler_thread = std::this_thread::get_id();
    };
    std::thread::id gui_thread;
    detail::set_frame_hook([&](Shell& shell, std::uint64_t frame) {
        if (frame == 0) {
            gui_thread = std::this_thread::get_id();
            // A made-up event stands for unplugging a device, so no audio hardware is needed. SDL
            // copies the event into its queue, so the local may go out of scope.
            SDL_Event e{};
            e.type = SDL_AUDIODEVICEREMOVED;
            e.adevice.which = 7;
            SDL_PushEvent(&e);
        }
        // Closes as soon as the handler has run. The limit of 200 frames turns a lost event into a
        // failed check instead of an endless run.
        if (!removed.empty() || frame > 200) shell.perform(action::WindowClose{shell.id()});
    });
    auto result = run(settings, main_window_settings(), program);
    detail::set_frame_hook({});
    ASSERT_TRUE(result) << to_string(result.error());
    // Comparing the whole vector also catches a handler called twice or with another id.
    EXPECT_EQ(removed, std::vector<std::uint32_t>{7});
    EXPECT_EQ(handler_thread, gui_thread);
}

TEST(WindowSettings, MainWindowIsUndecoratedWithMinimumSizeAndIcon) {
    WindowSettings w = main_window_settings();
    EXPECT_EQ(w.size, (Size{1100, 700}));
    ASSERT_TRUE(w.min_size);
    EXPECT_EQ(*w.min_size, (Size{600, 400}));
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.resizable);
    EXPECT_TRUE(w.file_drop);
    // Stops here if there is no icon, because the next lines dereference it.
    ASSERT_TRUE(w.icon);
    EXPECT_EQ(w.icon->width, 256u);
    // Four bytes for each of 256 * 256 pixels, 262144 in all.
    EXPECT_EQ(w.icon->rgba.size(), 256u * 256u * 4u);
    // a broken icon leaves the window without one
    std::vector<std::uint8_t> broken = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3};
    EXPECT_FALSE(main_window_settings(broken).icon);
    Settings s = app_settings();
    EXPECT_EQ(s.default_text_size, 16.f);
    EXPECT_FALSE(s.antialiasing);
    EXPECT_EQ(to_string(RunError{RunErrorKind::Graphics, "no GL"}), "the graphics could not be set up: no GL");
}
