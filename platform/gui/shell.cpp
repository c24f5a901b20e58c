/*
 * Opens one SDL window with an OpenGL 3.2 context, draws element trees into it through ImGui, and
 * collects the window system's input. wait() feeds SDL events to Impl::handle, which fills two
 * stores: Event values that take_events() hands over, and a FrameInput that the next frame() uses
 * and then resets. frame() lays the tree out when needed, lets the Renderer draw it, and presents
 * the result, or keeps it in a framebuffer object when the window is hidden. All of this belongs
 * on the GUI thread; wake() is the way in from other threads.
 */
#include "platform/gui/shell.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <unordered_map>
#include <utility>

#include <SDL2/SDL.h>
#include <SDL2/SDL_opengl.h>
#include <SDL2/SDL_syswm.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#ifdef KELU_GUI_X11
#include <X11/Xlib.h>
#endif

#include "platform/gui/fonts_impl.h"
#include "platform/gui/layout.h"
#include "platform/gui/renderer.h"
#include "platform/log/log.h"

namespace gui {

namespace {

constexpr int kResizeBorder = 5;

// The scale is the diagonal DPI over 96, rounded to quarter steps and held within 1 to 4. 110 DPI
// gives 4.58 quarters, rounded to 5, so 1.25; 72 DPI gives 0.75, raised to 1. A failed query or a
// DPI of zero counts as 1.
float display_scale(int display) {
    float ddpi = 0;
    if (SDL_GetDisplayDPI(display, &ddpi, nullptr, nullptr) != 0 || ddpi <= 0) return 1.f;
    float s = std::round(ddpi / 96.f * 4.f) / 4.f;
    return std::clamp(s, 1.f, 4.f);
}

SDL_SystemCursor system_cursor(Cursor c) {
    switch (c) {
        case Cursor::Pointer: return SDL_SYSTEM_CURSOR_HAND;
        case Cursor::Text: return SDL_SYSTEM_CURSOR_IBEAM;
        case Cursor::ResizeHorizontal: return SDL_SYSTEM_CURSOR_SIZEWE;
        case Cursor::ResizeVertical: return SDL_SYSTEM_CURSOR_SIZENS;
        case Cursor::Grab: return SDL_SYSTEM_CURSOR_SIZEALL;
        case Cursor::Default: break;
    }
    return SDL_SYSTEM_CURSOR_ARROW;
}

MouseButton button_of(Uint8 b) {
    switch (b) {
        case SDL_BUTTON_LEFT: return MouseButton::Left;
        case SDL_BUTTON_RIGHT: return MouseButton::Right;
        case SDL_BUTTON_MIDDLE: return MouseButton::Middle;
        default: return MouseButton::Other;
    }
}

// Index into the down, pressed and released arrays of FrameInput, which are ordered left, right,
// middle; SDL numbers the middle button before the right one. -1 marks a button those arrays have
// no slot for.
int button_index(Uint8 b) { return b == SDL_BUTTON_LEFT ? 0 : b == SDL_BUTTON_RIGHT ? 1 : b == SDL_BUTTON_MIDDLE ? 2 : -1; }

// Framebuffer objects come from the driver at run time.
struct FboFns {
    PFNGLGENFRAMEBUFFERSPROC gen_framebuffers = nullptr;
    PFNGLBINDFRAMEBUFFERPROC bind_framebuffer = nullptr;
    PFNGLDELETEFRAMEBUFFERSPROC delete_framebuffers = nullptr;
    PFNGLGENRENDERBUFFERSPROC gen_renderbuffers = nullptr;
    PFNGLBINDRENDERBUFFERPROC bind_renderbuffer = nullptr;
    PFNGLRENDERBUFFERSTORAGEPROC renderbuffer_storage = nullptr;
    PFNGLFRAMEBUFFERRENDERBUFFERPROC framebuffer_renderbuffer = nullptr;
    PFNGLDELETERENDERBUFFERSPROC delete_renderbuffers = nullptr;
    PFNGLCHECKFRAMEBUFFERSTATUSPROC check_status = nullptr;
    // Needs a current GL context, so open() calls it after SDL_GL_MakeCurrent. One missing entry
    // point fails the whole load, because the callers use the pointers unchecked.
    bool load() {
        gen_framebuffers = reinterpret_cast<PFNGLGENFRAMEBUFFERSPROC>(SDL_GL_GetProcAddress("glGenFramebuffers"));
        bind_framebuffer = reinterpret_cast<PFNGLBINDFRAMEBUFFERPROC>(SDL_GL_GetProcAddress("glBindFramebuffer"));
        delete_framebuffers = reinterpret_cast<PFNGLDELETEFRAMEBUFFERSPROC>(SDL_GL_GetProcAddress("glDeleteFramebuffers"));
        gen_renderbuffers = reinterpret_cast<PFNGLGENRENDERBUFFERSPROC>(SDL_GL_GetProcAddress("glGenRenderbuffers"));
        bind_renderbuffer = reinterpret_cast<PFNGLBINDRENDERBUFFERPROC>(SDL_GL_GetProcAddress("glBindRenderbuffer"));
        renderbuffer_storage = reinterpret_cast<PFNGLRENDERBUFFERSTORAGEPROC>(SDL_GL_GetProcAddress("glRenderbufferStorage"));
        framebuffer_renderbuffer =
            reinterpret_cast<PFNGLFRAMEBUFFERRENDERBUFFERPROC>(SDL_GL_GetProcAddress("glFramebufferRenderbuffer"));
        delete_renderbuffers = reinterpret_cast<PFNGLDELETERENDERBUFFERSPROC>(SDL_GL_GetProcAddress("glDeleteRenderbuffers"));
        check_status = reinterpret_cast<PFNGLCHECKFRAMEBUFFERSTATUSPROC>(SDL_GL_GetProcAddress("glCheckFramebufferStatus"));
        return gen_framebuffers && bind_framebuffer && gen_renderbuffers && bind_renderbuffer && renderbuffer_storage &&
               framebuffer_renderbuffer && check_status && delete_framebuffers && delete_renderbuffers;
    }
};

}  // namespace

struct Shell::Impl {
    SDL_Window* window = nullptr;
    SDL_GLContext gl = nullptr;
    ImGuiContext* imgui = nullptr;
    bool sdl_backend = false, gl_backend = false;
    // Declared before the renderer, which holds a reference to it and is therefore destroyed
    // first.
    std::unique_ptr<FontSet> fonts;
    std::unique_ptr<Renderer> renderer;
    Uint32 wake_event = 0;
    // True while a wake event waits in SDL's queue. Atomic because wake() may run on a thread of
    // the asynchronous runtime while handle() clears it on the GUI thread.
    std::atomic<bool> wake_pending{false};
    FrameInput input;
    std::vector<Event> events;
    WindowSettings settings;
    std::function<void(std::uint32_t)> audio_device_removed;
    std::uint64_t uploaded_generation = 0;
    Element last_root;
    bool has_root = false;
    // what the last layout was for: the same tree at the same size with the same fonts keeps
    // its boxes, so redrawing an unchanged view does not lay it out again
    Size laid_out_size;
    std::uint64_t laid_out_generation = 0;
    std::uint64_t laid_out_scrolls = 0;  // the renderer's scroll changes at that layout
    bool laid_out = false;
    std::vector<std::uint8_t> last_pixels;
    std::uint32_t last_w = 0, last_h = 0;
    bool offscreen = false;
    FboFns fbo;
    GLuint framebuffer = 0, colorbuffer = 0;
    int fbo_w = 0, fbo_h = 0;
    bool capture = false;
    // manual window move, where the window manager cannot be asked
    bool moving = false;
    int grab_x = 0, grab_y = 0;
    struct Texture {
        GLuint id = 0;
        std::uint64_t used = 0;
    };
    std::unordered_map<std::uint64_t, Texture> textures;
    std::uint64_t frame_no = 0;
    SDL_Cursor* cursors[SDL_NUM_SYSTEM_CURSORS] = {};
    Cursor current_cursor = Cursor::Default;

    // GL objects and the ImGui back ends need the GL context, the back ends need the ImGui
    // context, and the GL context needs its window, which sets this order. The font atlas belongs
    // to the member fonts, so it is still alive when DestroyContext runs in this body.
    ~Impl() {
        for (auto& [_, t] : textures) glDeleteTextures(1, &t.id);
        if (framebuffer) fbo.delete_framebuffers(1, &framebuffer);
        if (colorbuffer) fbo.delete_renderbuffers(1, &colorbuffer);
        if (gl_backend) ImGui_ImplOpenGL3_Shutdown();
        if (sdl_backend) ImGui_ImplSDL2_Shutdown();
        if (imgui) ImGui::DestroyContext(imgui);
        for (auto* c : cursors)
            if (c) SDL_FreeCursor(c);
        if (gl) SDL_GL_DeleteContext(gl);
        if (window) SDL_DestroyWindow(window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    float scale() const { return fonts->scale(); }

    // Size of the drawing area in logical pixels: 1375 physical pixels at scale 1.25 are 1100. The
    // scale comes from the font set, so fonts must exist by now.
    Size logical_size() const {
        int w = 0, h = 0;
        if (offscreen) {
            w = fbo_w;
            h = fbo_h;
        } else {
            SDL_GL_GetDrawableSize(window, &w, &h);
        }
        return {float(w) / scale(), float(h) / scale()};
    }

    // Returns the GL texture for an image, uploading it on first use. The image id alone decides
    // identity: a later call with the same id doesn't look at the pixels again.
    std::uintptr_t texture(const ImageData& img) {
        auto it = textures.find(img.id);
        if (it != textures.end()) {
            it->second.used = frame_no;
            return it->second.id;
        }
        GLuint id = 0;
        glGenTextures(1, &id);
        glBindTexture(GL_TEXTURE_2D, id);
        // One level is uploaded without mipmaps; GL's default minifying filter expects them and
        // would leave the texture incomplete.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, GLsizei(img.width), GLsizei(img.height), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     img.rgba.data());
        textures[img.id] = Texture{id, frame_no};
        return id;
    }

    // Age is counted in drawn frames, so an idle window evicts nothing. frame() calls this at
    // every 60th frame: a texture last used in frame 10 survives the check at 120 (age 110) and
    // goes at 180 (age 170).
    void evict_textures() {
        for (auto it = textures.begin(); it != textures.end();) {
            if (frame_no - it->second.used > 120) {
                glDeleteTextures(1, &it->second.id);
                it = textures.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Gives the off-screen target the wanted size in physical pixels. The GL names are created
    // once; a new size replaces just the renderbuffer's storage. Returns false when the driver
    // doesn't accept the result as complete.
    bool ensure_fbo(int w, int h) {
        if (framebuffer && w == fbo_w && h == fbo_h) return true;
        if (!framebuffer) {
            fbo.gen_framebuffers(1, &framebuffer);
            fbo.gen_renderbuffers(1, &colorbuffer);
        }
        fbo.bind_renderbuffer(GL_RENDERBUFFER, colorbuffer);
        fbo.renderbuffer_storage(GL_RENDERBUFFER, GL_RGBA8, w, h);
        fbo.bind_framebuffer(GL_FRAMEBUFFER, framebuffer);
        fbo.framebuffer_renderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colorbuffer);
        fbo_w = w;
        fbo_h = h;
        return fbo.check_status(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    }

    // Turns one SDL event into state for the next frame and, for some kinds, an Event for the
    // program's listeners. dirty asks for a redraw and closed ends the run; neither is cleared
    // here.
    void handle(const SDL_Event& e, bool& dirty, bool& closed) {
        // A wake only ends the wait, so it leaves dirty alone; the messages processed afterwards
        // decide about a redraw. The flag is cleared before the run loop empties its message
        // queue, so a message that arrives after that can send a new wake event instead of being
        // left waiting.
        if (e.type == wake_event) {
            wake_pending = false;
            return;
        }
        ImGui_ImplSDL2_ProcessEvent(&e);
        const float s = scale();
        switch (e.type) {
            case SDL_QUIT:
                events.push_back(Event{.kind = Event::Kind::CloseRequested});
                if (settings.exit_on_close_request) closed = true;
                break;
            case SDL_WINDOWEVENT:
                if (e.window.event == SDL_WINDOWEVENT_CLOSE) {
                    events.push_back(Event{.kind = Event::Kind::CloseRequested});
                    if (settings.exit_on_close_request) closed = true;
                } else if (e.window.event == SDL_WINDOWEVENT_LEAVE) {
                    input.mouse_inside = false;
                } else if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
                    events.push_back(Event{.kind = Event::Kind::WindowResized, .size = logical_size()});
                }
                dirty = true;
                break;
            case SDL_MOUSEMOTION:
                input.mouse = {float(e.motion.x) / s, float(e.motion.y) / s};
                input.mouse_inside = true;
                events.push_back(Event{.kind = Event::Kind::CursorMoved, .position = input.mouse});
                if (moving) {
                    int gx = 0, gy = 0;
                    // The window keeps its offset to the pointer: with grab_x 100, a pointer at
                    // screen x 520 puts the window at 420. Screen coordinates are needed because
                    // window-relative ones shift as the window moves. Asking for the buttons ends
                    // the move even if no release event arrived.
                    if (SDL_GetGlobalMouseState(&gx, &gy) & SDL_BUTTON_LMASK) SDL_SetWindowPosition(window, gx - grab_x, gy - grab_y);
                    else moving = false;
                }
                dirty = true;
                break;
            case SDL_MOUSEBUTTONDOWN: {
                int i = button_index(e.button.button);
                input.mouse = {float(e.button.x) / s, float(e.button.y) / s};
                input.mouse_inside = true;
                if (i >= 0) {
                    input.down[i] = true;
                    // down follows the button, while pressed stays set until frame() clears it, so
                    // a press and release that both fall between two frames still reach the
                    // renderer.
                    input.pressed[i] = true;
                }
                if (i == 0 && e.button.clicks >= 2) input.double_click = true;
                events.push_back(Event{.kind = Event::Kind::ButtonPressed, .position = input.mouse, .button = button_of(e.button.button)});
                dirty = true;
                break;
            }
            case SDL_MOUSEBUTTONUP: {
                int i = button_index(e.button.button);
                if (i >= 0) {
                    input.down[i] = false;
                    input.released[i] = true;
                }
                if (i == 0) moving = false;
                events.push_back(Event{.kind = Event::Kind::ButtonReleased, .position = input.mouse, .button = button_of(e.button.button)});
                dirty = true;
                break;
            }
            case SDL_MOUSEWHEEL:
                input.wheel_x += float(e.wheel.x);
                input.wheel_y += float(e.wheel.y);
                dirty = true;
                break;
            case SDL_KEYDOWN: {
                bool ctrl = (e.key.keysym.mod & KMOD_CTRL) != 0;
                if (ctrl && e.key.keysym.sym == SDLK_c) input.copy = true;
                if (ctrl && e.key.keysym.sym == SDLK_a) input.select_all = true;
                if (e.key.keysym.sym == SDLK_ESCAPE) input.escape = true;
                dirty = true;
                break;
            }
            case SDL_AUDIODEVICEREMOVED:
                if (audio_device_removed) audio_device_removed(e.adevice.which);
                break;
            case SDL_DROPFILE:
                if (e.drop.file) {
                    events.push_back(Event{.kind = Event::Kind::FileDropped, .path = std::filesystem::path(e.drop.file)});
                    SDL_free(e.drop.file);
                }
                dirty = true;
                break;
            default:
                dirty = true;
                break;
        }
    }

    // Runs as an action, after the press has travelled through the message queue, so the button
    // may be up again by now; starting a move then would leave the window following a free
    // pointer.
    void begin_drag() {
        int gx = 0, gy = 0;
        Uint32 buttons = SDL_GetGlobalMouseState(&gx, &gy);
        if (!(buttons & SDL_BUTTON_LMASK)) return;
#ifdef KELU_GUI_X11
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11) {
            // Ask the window manager to move the window, as a title bar press would.
            Display* d = info.info.x11.display;
            XEvent ev{};
            ev.xclient.type = ClientMessage;
            ev.xclient.window = info.info.x11.window;
            ev.xclient.message_type = XInternAtom(d, "_NET_WM_MOVERESIZE", False);
            ev.xclient.format = 32;
            ev.xclient.data.l[0] = gx;
            ev.xclient.data.l[1] = gy;
            ev.xclient.data.l[2] = 8;  // move
            ev.xclient.data.l[3] = Button1;
            ev.xclient.data.l[4] = 1;  // from a normal application
            // The press gave this client the pointer grab; the window manager can't take the
            // pointer over until it is released.
            XUngrabPointer(d, CurrentTime);
            // Requests to the window manager go to the root window with these two masks, which is
            // how it receives them for a window it manages.
            XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
            XFlush(d);
            // the window manager owns the pointer now; the release will not reach us
            input.down[0] = false;
            return;
        }
#endif
        int wx = 0, wy = 0;
        SDL_GetWindowPosition(window, &wx, &wy);
        grab_x = gx - wx;
        grab_y = gy - wy;
        moving = true;
    }
};

namespace {

// Undecorated windows get resize borders at their edges; everything else is normal client
// area, so a double click never maximises.
SDL_HitTestResult hit_test(SDL_Window* win, const SDL_Point* p, void* data) {
    auto* impl = static_cast<Shell::Impl*>(data);
    if (!impl->settings.resizable || (SDL_GetWindowFlags(win) & SDL_WINDOW_MAXIMIZED)) return SDL_HITTEST_NORMAL;
    int w = 0, h = 0;
    SDL_GetWindowSize(win, &w, &h);
    // In a window 600 wide, x 0 to 4 is the left border and 595 to 599 the right one. Corners are
    // tested before the sides, since a corner point also matches both of its sides.
    bool l = p->x < kResizeBorder, r = p->x >= w - kResizeBorder, t = p->y < kResizeBorder, b = p->y >= h - kResizeBorder;
    if (t && l) return SDL_HITTEST_RESIZE_TOPLEFT;
    if (t && r) return SDL_HITTEST_RESIZE_TOPRIGHT;
    if (b && l) return SDL_HITTEST_RESIZE_BOTTOMLEFT;
    if (b && r) return SDL_HITTEST_RESIZE_BOTTOMRIGHT;
    if (t) return SDL_HITTEST_RESIZE_TOP;
    if (b) return SDL_HITTEST_RESIZE_BOTTOM;
    if (l) return SDL_HITTEST_RESIZE_LEFT;
    if (r) return SDL_HITTEST_RESIZE_RIGHT;
    return SDL_HITTEST_NORMAL;
}

}  // namespace

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Shell::~Shell() = default;

// Builds the parts in the order they depend on each other: hints, video subsystem, GL attributes,
// window, context, fonts, ImGui, renderer. An error return drops impl, whose destructor releases
// what exists so far. Failures up to creating the window are reported as Window, those from the GL
// context on as Graphics.
tl::expected<std::unique_ptr<Shell>, RunError> Shell::open(const Settings& settings, const WindowSettings& ws,
                                                           const std::string& title) {
    auto impl = std::make_unique<Impl>();
    impl->settings = ws;
    impl->audio_device_removed = settings.audio_device_removed;
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    // Signals stay the program's: SDL would otherwise turn SIGINT and SIGTERM into a quit event.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
        return tl::unexpected(RunError{RunErrorKind::Window, SDL_GetError()});
    impl->wake_event = SDL_RegisterEvents(1);
    // GL attributes apply to windows created afterwards, so they precede SDL_CreateWindow. Version
    // 3.2 core matches the GLSL version 150 given to ImGui below.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_MULTISAMPLEBUFFERS, settings.antialiasing ? 1 : 0);
    SDL_GL_SetAttribute(SDL_GL_MULTISAMPLESAMPLES, settings.antialiasing ? 4 : 0);

    // Taken from the first display, as the window doesn't exist yet. Sizes and positions in the
    // settings are logical and get multiplied by it: 1100 × 700 at 1.25 becomes 1375 × 875.
    const float scale = display_scale(0);
    Uint32 flags = SDL_WINDOW_OPENGL;
    if (ws.resizable) flags |= SDL_WINDOW_RESIZABLE;
    if (!ws.decorations) flags |= SDL_WINDOW_BORDERLESS;
    if (!ws.visible) flags |= SDL_WINDOW_HIDDEN;
    if (ws.level == WindowLevel::AlwaysOnTop) flags |= SDL_WINDOW_ALWAYS_ON_TOP;
    int x = ws.position ? int(ws.position->x * scale) : int(SDL_WINDOWPOS_UNDEFINED);
    int y = ws.position ? int(ws.position->y * scale) : int(SDL_WINDOWPOS_UNDEFINED);
    impl->window = SDL_CreateWindow(title.c_str(), x, y, int(ws.size.width * scale), int(ws.size.height * scale), flags);
    if (!impl->window) return tl::unexpected(RunError{RunErrorKind::Window, SDL_GetError()});
    if (ws.min_size) SDL_SetWindowMinimumSize(impl->window, int(ws.min_size->width * scale), int(ws.min_size->height * scale));
    if (ws.max_size) SDL_SetWindowMaximumSize(impl->window, int(ws.max_size->width * scale), int(ws.max_size->height * scale));
    if (ws.icon) {
        // The surface borrows the icon's pixels, and SDL_SetWindowIcon makes its own copy, so the
        // surface can go at once. A failure just leaves the window without this icon.
        SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint8_t*>(ws.icon->rgba.data()),
                                                               int(ws.icon->width), int(ws.icon->height), 32,
                                                               int(ws.icon->width * 4), SDL_PIXELFORMAT_RGBA32);
        if (icon) {
            SDL_SetWindowIcon(impl->window, icon);
            SDL_FreeSurface(icon);
        }
    }
    // SDL keeps this raw pointer. It stays valid because the unique_ptr is moved into the Shell,
    // not the Impl itself.
    if (!ws.decorations) SDL_SetWindowHitTest(impl->window, hit_test, impl.get());
    SDL_EventState(SDL_DROPFILE, ws.file_drop ? SDL_ENABLE : SDL_DISABLE);

    impl->gl = SDL_GL_CreateContext(impl->window);
    if (!impl->gl) return tl::unexpected(RunError{RunErrorKind::Graphics, SDL_GetError()});
    SDL_GL_MakeCurrent(impl->window, impl->gl);
    SDL_GL_SetSwapInterval(ws.visible ? 1 : 0);
    impl->offscreen = !ws.visible;
    // The contents of a hidden window's own buffer aren't defined, so its frames are drawn into a
    // framebuffer object that can be read back.
    if (impl->offscreen) {
        if (!impl->fbo.load()) return tl::unexpected(RunError{RunErrorKind::Graphics, "no framebuffer objects"});
        if (!impl->ensure_fbo(int(ws.size.width * scale), int(ws.size.height * scale)))
            return tl::unexpected(RunError{RunErrorKind::Graphics, "framebuffer incomplete"});
    }

    // Must precede the ImGui context, which is created on this font set's atlas and doesn't own
    // it.
    impl->fonts = std::make_unique<FontSet>(scale, settings.default_text_size);
    // the settings' start fonts are the embedded ones; glyphs of the icon family at the
    // default size are made ready up front
    impl->fonts->require(Font::Icons, settings.default_text_size, "");
    impl->imgui = ImGui::CreateContext(&impl->fonts->impl().atlas);
    ImGui::SetCurrentContext(impl->imgui);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowPadding = ImVec2(0, 0);
    style.WindowBorderSize = 0;
    style.AntiAliasedFill = settings.antialiasing;
    style.AntiAliasedLines = true;
    if (!ImGui_ImplSDL2_InitForOpenGL(impl->window, impl->gl))
        return tl::unexpected(RunError{RunErrorKind::Graphics, "the SDL platform back end failed"});
    impl->sdl_backend = true;
    if (!ImGui_ImplOpenGL3_Init("#version 150"))
        return tl::unexpected(RunError{RunErrorKind::Graphics, "the OpenGL renderer failed"});
    impl->gl_backend = true;
    const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    logging::info("gui", "window open: renderer {}, scale {}", renderer ? renderer : "?", scale);

    impl->renderer = std::make_unique<Renderer>(*impl->fonts);
    Impl* raw = impl.get();
    impl->renderer->set_texture_provider([raw](const ImageData& img) { return raw->texture(img); });
    return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

// Can be called from any thread, since the flag is atomic and SDL_PushEvent is thread-safe. While
// one wake event is pending, further calls return at once, so a burst of messages doesn't fill
// SDL's queue.
void Shell::wake() {
    if (impl_->wake_pending.exchange(true)) return;
    SDL_Event e{};
    e.type = impl_->wake_event;
    SDL_PushEvent(&e);
}

// A negative timeout sleeps until an event comes, 0 just polls. After the first event the rest of
// the queue is drained too, so a burst of mouse motion leads to one frame rather than one per
// event.
void Shell::wait(int timeout_ms) {
    SDL_Event e;
    bool got = timeout_ms < 0 ? SDL_WaitEvent(&e) != 0 : SDL_WaitEventTimeout(&e, timeout_ms) != 0;
    if (got) {
        impl_->handle(e, dirty_, closed_);
        while (SDL_PollEvent(&e)) impl_->handle(e, dirty_, closed_);
    }
}

std::vector<Event> Shell::take_events() { return std::exchange(impl_->events, {}); }

// Carries out the action at once and returns its answer. The window id and clipboard text are the
// only answers filled in; the other actions return the result as constructed.
ActionResult Shell::perform(const Action& a) {
    ActionResult r;
    SDL_Window* w = impl_->window;
    std::visit(
        [&](const auto& act) {
            using A = std::decay_t<decltype(act)>;
            if constexpr (std::is_same_v<A, action::WindowDrag>) {
                impl_->begin_drag();
            } else if constexpr (std::is_same_v<A, action::WindowMinimize>) {
                if (act.minimized) SDL_MinimizeWindow(w);
                else SDL_RestoreWindow(w);
            } else if constexpr (std::is_same_v<A, action::WindowMaximize>) {
                if (act.maximized) SDL_MaximizeWindow(w);
                else SDL_RestoreWindow(w);
            } else if constexpr (std::is_same_v<A, action::WindowClose>) {
                closed_ = true;
            } else if constexpr (std::is_same_v<A, action::MainWindowId>) {
                r.window = WindowId{SDL_GetWindowID(w)};
            } else if constexpr (std::is_same_v<A, action::ClipboardRead>) {
                if (SDL_HasClipboardText()) {
                    // SDL allocates the text, so it is freed here. Empty text isn't assigned to
                    // the result.
                    char* t = SDL_GetClipboardText();
                    if (t && *t) r.text = std::string(t);
                    SDL_free(t);
                }
            } else if constexpr (std::is_same_v<A, action::ClipboardWrite>) {
                if (act.primary) SDL_SetPrimarySelectionText(act.text.c_str());
                else SDL_SetClipboardText(act.text.c_str());
            } else if constexpr (std::is_same_v<A, action::ScrollSnap>) {
                impl_->renderer->snap_to(act.scrollable, act.relative);
            } else if constexpr (std::is_same_v<A, action::ScrollTo>) {
                impl_->renderer->scroll_to(act.scrollable, act.offset);
            }
        },
        a);
    dirty_ = true;
    return r;
}

// Draws one frame in a fixed order: rebuild fonts, lay out, upload the atlas, route the pointer,
// draw, read back, present, clear the input. Layout measures with the fonts, prepare() needs the
// laid-out boxes, and ImGui's atlas must not change between NewFrame and Render.
FrameOutput Shell::frame(const Element& root, const Theme& theme) {
    Impl& m = *impl_;
    ImGui::SetCurrentContext(m.imgui);
    auto& fi = m.fonts->impl();
    fi.in_frame = false;
    if (fi.pending) fi.rebuild();
    Size size = m.logical_size();
    // The boxes can stay when the tree object, size, font generation and scroll count are all
    // unchanged. Comparing addresses works because last_root keeps the old tree alive, so a new
    // tree can't have been given its address.
    const bool same_layout = m.laid_out && m.has_root && m.last_root.ptr() == root.ptr() && m.laid_out_size == size &&
                             m.laid_out_generation == fi.generation &&
                             m.laid_out_scrolls == m.renderer->scroll_changes();
    // The previous view is let go only once this one is drawn: freeing it first would push the
    // freshly built tree out of the caches right before it is laid out.
    Element previous = std::exchange(m.last_root, root);
    m.has_root = true;
    if (!same_layout) {
        layout(root.node(), size, *m.fonts, [&m](const Node& n) { return m.renderer->layout_scroll_offset(n); });
        // Recorded before draw(), so a scroll that happens while drawing makes the counts differ
        // and the next frame lays out again.
        m.laid_out_scrolls = m.renderer->scroll_changes();
        m.laid_out = true;
        m.laid_out_size = size;
        m.laid_out_generation = fi.generation;
    }

    ImGui_ImplOpenGL3_NewFrame();
    if (fi.generation != m.uploaded_generation) {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
        m.uploaded_generation = fi.generation;
    }
    bool imgui_sees_mouse = m.renderer->prepare(root.node(), m.input);
    ImGui_ImplSDL2_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    // These overrides sit between the back end's NewFrame, which fills io, and ImGui::NewFrame,
    // which reads it. The hidden window's size need not equal the framebuffer's.
    if (m.offscreen) io.DisplaySize = ImVec2(float(m.fbo_w), float(m.fbo_h));
    // -FLT_MAX is ImGui's value for having no mouse.
    if (!imgui_sees_mouse) io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    // The wheel reaches the renderer through m.input, so ImGui must not act on it a second time.
    io.MouseWheel = io.MouseWheelH = 0;
    ImGui::NewFrame();
    fi.in_frame = true;
    FrameOutput out = m.renderer->draw(root.node(), theme, m.input, size);
    ImGui::Render();
    fi.in_frame = false;

    int dw = 0, dh = 0;
    if (m.offscreen) {
        dw = m.fbo_w;
        dh = m.fbo_h;
        m.fbo.bind_framebuffer(GL_FRAMEBUFFER, m.framebuffer);
    } else {
        SDL_GL_GetDrawableSize(m.window, &dw, &dh);
    }
    glViewport(0, 0, dw, dh);
    const Color bg = theme.palette().background;
    glClearColor(bg.r, bg.g, bg.b, 1.f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    if (m.offscreen) glFinish();  // off-screen frames are complete when frame() returns
    // Pixels are read before the swap, after which the back buffer's contents are undefined.
    if (m.capture) {
        m.last_pixels.resize(std::size_t(dw) * dh * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        if (!m.offscreen) glReadBuffer(GL_BACK);
        glReadPixels(0, 0, dw, dh, GL_RGBA, GL_UNSIGNED_BYTE, m.last_pixels.data());
        // rows come bottom-up
        std::vector<std::uint8_t> row(std::size_t(dw) * 4);
        // Swaps rows from the outside in: with 5 rows, 0 and 4 then 1 and 3 change places, and row
        // 2 stays.
        for (int y = 0; y < dh / 2; ++y) {
            auto* a = m.last_pixels.data() + std::size_t(y) * dw * 4;
            auto* b = m.last_pixels.data() + std::size_t(dh - 1 - y) * dw * 4;
            std::copy(a, a + row.size(), row.data());
            std::copy(b, b + row.size(), a);
            std::copy(row.data(), row.data() + row.size(), b);
        }
        m.last_w = std::uint32_t(dw);
        m.last_h = std::uint32_t(dh);
    }
    if (!m.offscreen) SDL_GL_SwapWindow(m.window);

    if (out.cursor != m.current_cursor) {
        auto sc = system_cursor(out.cursor);
        if (!m.cursors[sc]) m.cursors[sc] = SDL_CreateSystemCursor(sc);
        SDL_SetCursor(m.cursors[sc]);
        m.current_cursor = out.cursor;
    }
    if (out.copy_text) SDL_SetClipboardText(out.copy_text->c_str());
    if (out.ime_rect) {
        const float s = m.scale();
        SDL_Rect r{int(out.ime_rect->x * s), int(out.ime_rect->y * s), int(out.ime_rect->width * s),
                   int(out.ime_rect->height * s)};
        SDL_SetTextInputRect(&r);
    }
    // A font rebuild still pending after drawing is carried out only at the start of a frame, so
    // another frame is requested.
    if (fi.pending) out.needs_redraw = true;
    ++m.frame_no;
    // textures of images not drawn for a couple of seconds go (a long room scrolled through
    // would otherwise hold one per picture it passed)
    if (m.frame_no % 60 == 0) m.evict_textures();
    // what happened since the last frame has been seen
    for (int i = 0; i < 3; ++i) m.input.pressed[i] = m.input.released[i] = false;
    // Only one-time happenings and the wheel sums are reset. The mouse position, mouse_inside and
    // down describe a lasting state and carry over to the next frame.
    m.input.double_click = m.input.copy = m.input.select_all = m.input.escape = false;
    m.input.wheel_x = m.input.wheel_y = 0;
    dirty_ = false;
    return out;
}

void Shell::set_title(const std::string& title) { SDL_SetWindowTitle(impl_->window, title.c_str()); }
WindowId Shell::id() const { return WindowId{SDL_GetWindowID(impl_->window)}; }
Size Shell::logical_size() const { return impl_->logical_size(); }
FontSet& Shell::fonts() { return *impl_->fonts; }

// Returns a copy of the last frame drawn while capturing, as RGBA with the top row first; empty
// with size 0 × 0 if there was none.
std::vector<std::uint8_t> Shell::last_frame(std::uint32_t& width, std::uint32_t& height) const {
    width = impl_->last_w;
    height = impl_->last_h;
    return impl_->last_pixels;
}

std::optional<Point> Shell::scroll_offset(const std::string& id) const { return impl_->renderer->scroll_offset(id); }

void Shell::capture_frames(bool on) { impl_->capture = on; }

// Renders through a hidden Shell of its own and writes the last frame. Several frames let a view
// settle, for example when the first one left a font rebuild pending; a count of 0 or less still
// draws one. The image is in physical pixels: 400 × 300 at scale 2 gives 800 × 600.
tl::expected<void, std::string> render_to_png(const Element& root, Size size, const Theme& theme,
                                              const std::string& path, int frames) {
    WindowSettings ws;
    ws.size = size;
    ws.visible = false;
    ws.decorations = false;
    ws.resizable = false;
    auto shell = Shell::open(Settings{}, ws, "render");
    if (!shell) return tl::unexpected(to_string(shell.error()));
    (*shell)->capture_frames(true);
    for (int i = 0; i < std::max(1, frames); ++i) (*shell)->frame(root, theme);
    std::uint32_t w = 0, h = 0;
    auto px = (*shell)->last_frame(w, h);
    if (!write_png(path, w, h, px)) return tl::unexpected(std::string("cannot write ") + path);
    return {};
}

}  // namespace gui
