// Tasks: work an update hands to the runtime, whose results come back as messages. A task that
// is dropped before the runtime got it never runs; one the runtime runs is aborted when the run
// ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/gui/action.h"
#include "platform/rt/task.h"

namespace gui {

template <class M>
class Task {
public:
    using Future = rt::Task<std::optional<M>>;
    using MapResult = std::function<std::optional<M>(const ActionResult&)>;
    struct Op {
        Action action;
        MapResult map;
    };
    struct Chain;
    using Body = std::variant<std::monostate, M, Future, std::vector<Task>, std::shared_ptr<Chain>, Op>;
    struct Chain {
        Task first, second;
    };

    Task() = default;
    static Task none() { return Task(); }
    // A message delivered at once (after the current one).
    static Task done(M message) { return Task(Body(std::in_place_index<1>, std::move(message))); }
    // A future on the asynchronous runtime whose output is the next message.
    static Task future(rt::Task<M> f) { return Task(Body(std::in_place_index<2>, wrap(std::move(f)))); }
    // A future that may have nothing to say.
    static Task optional(rt::Task<std::optional<M>> f) { return Task(Body(std::in_place_index<2>, std::move(f))); }
    // A future mapped to a message by `f`.
    template <class T, class F>
    static Task perform(rt::Task<T> f, F map) {
        return Task(Body(std::in_place_index<2>, mapped<T, F>(std::move(f), std::move(map))));
    }
    static Task batch(std::vector<Task> tasks) {
        return Task(Body(std::in_place_index<3>, std::move(tasks)));
    }
    // batch(a, b, c): tasks are move-only, so they cannot come in a braced list.
    template <class... Rest>
    static Task batch(Task first, Rest... rest) {
        std::vector<Task> v;
        v.reserve(1 + sizeof...(rest));
        v.push_back(std::move(first));
        (v.push_back(std::move(rest)), ...);
        return batch(std::move(v));
    }
    // Runs `next` once this task has delivered everything.
    Task then(Task next) && {
        auto c = std::make_shared<Chain>(Chain{std::move(*this), std::move(next)});
        return Task(Body(std::in_place_index<4>, std::move(c)));
    }

    // Window operations; each runs once on the GUI thread.
    static Task window_drag(WindowId w) { return op(action::WindowDrag{w}); }
    static Task window_minimize(WindowId w, bool minimized) { return op(action::WindowMinimize{w, minimized}); }
    static Task window_maximize(WindowId w, bool maximized) { return op(action::WindowMaximize{w, maximized}); }
    static Task window_close(WindowId w) { return op(action::WindowClose{w}); }
    // The main window's id, given to `f` (absent when there is no window).
    template <class F>
    static Task main_window_id(F f) {
        return op(action::MainWindowId{}, [f = std::move(f)](const ActionResult& r) -> std::optional<M> { return f(r.window); });
    }
    static Task clipboard_write(std::string text) { return op(action::ClipboardWrite{std::move(text)}); }
    // The primary selection (X11, Wayland); nothing where the platform has none.
    static Task primary_write(std::string text) { return op(action::ClipboardWrite{std::move(text), true}); }
    // The clipboard's text, given to `f` (absent when the clipboard holds no text).
    template <class F>
    static Task clipboard_read(F f) {
        return op(action::ClipboardRead{}, [f = std::move(f)](const ActionResult& r) -> std::optional<M> { return f(r.text); });
    }
    // Moves a scrollable (by id) to a relative offset; 0..1 on each axis, larger values clamp.
    static Task snap_to(std::string scrollable, Point relative) {
        return op(action::ScrollSnap{std::move(scrollable), relative});
    }
    // Moves a scrollable (by id) to an offset in pixels from the start, clamped to its content.
    static Task scroll_to(std::string scrollable, Point offset) {
        return op(action::ScrollTo{std::move(scrollable), offset});
    }

    bool is_none() const { return body_.index() == 0; }
    Body& body() { return body_; }

private:
    explicit Task(Body b) : body_(std::move(b)) {}
    static Task op(Action a, MapResult map = {}) { return Task(Body(std::in_place_index<5>, Op{std::move(a), std::move(map)})); }
    static Future wrap(rt::Task<M> f) { co_return std::optional<M>(co_await std::move(f)); }
    template <class T, class F>
    static Future mapped(rt::Task<T> f, F map) {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(f);
            co_return std::optional<M>(map());
        } else {
            co_return std::optional<M>(map(co_await std::move(f)));
        }
    }

    Body body_;
};

}  // namespace gui
