/*
 * Builds, resets and saves the client's application state, and starts and stops the network node
 * behind it. `App::create` reads the saved files, installs an identity if there is one and returns
 * the state with its first tasks; the node arrives later in a `TransportStarted` message carrying
 * the number of the App that asked for it. `reset_state` swaps in a fresh App, carries a few
 * members across and hands the old node to its caller to shut down. The save functions turn live
 * state into plain entries and log failures rather than return them. `PreviewMap` supplies the
 * link previews and fetch times that the two cache files hold.
 */
#include "src/client/app.h"

#include <atomic>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "platform/crypto/crypto.h"
#include "platform/log/log.h"
#include "platform/rt/time.h"
#include "src/client/voice_session.h"
#include "src/core/room.h"

namespace kelu_client {

namespace {

// Process-wide, so an App made by `reset_state` gets other values than the one it replaces.
// `fetch_add` returns the old value, hence the `+ 1` at each use: the first App gets number 1 and
// "messages-scroll-1".
std::atomic<std::uint64_t> g_scroll_ids{0};
std::atomic<std::uint64_t> g_voice_generations{0};
std::atomic<std::uint64_t> g_app_numbers{0};

std::string new_scroll_id() { return fmt::format("messages-scroll-{}", g_scroll_ids.fetch_add(1) + 1); }

}  // namespace

std::uint64_t next_voice_generation() { return g_voice_generations.fetch_add(1) + 1; }

App::App() : messages_scroll_id(new_scroll_id()), voice_conn_rx(std::make_shared<VoiceConnSlot>()) {
    number = g_app_numbers.fetch_add(1) + 1;
    // The same generation goes into the App and its slot, so the two agree from the start.
    // `release_handles` keeps this pairing when it replaces the slot.
    voice_conn_generation = next_voice_generation();
    voice_conn_rx->generation = voice_conn_generation;
}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

void App::release_handles() {
    transport.reset();
    for (auto& r : rooms) {
        r.handle.reset();
        r.events.reset();
    }
    rooms.clear();
    voice_sessions.clear();
    // A new slot rather than a cleared one: whoever still shares the old slot keeps it with its
    // old generation, which no longer equals the App's.
    voice_conn_rx = std::make_shared<VoiceConnSlot>();
    voice_conn_rx->generation = voice_conn_generation = next_voice_generation();
}

namespace app {

App initial_state() { return App(); }

std::uint64_t unix_seconds_now() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a
    // huge time.
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Gives strictly rising values across threads even when the clock stalls or steps back. With the
// last value at 100, a clock reading of 100 or 90 gives 101, and 250 gives 250. When another
// thread wins the exchange, `prev` is reloaded with its value and `next` is worked out again, so
// two callers can't leave with the same number. Relaxed order is enough because no other data is
// published through `last`.
std::uint64_t unique_timestamp_ns(std::uint64_t now_ns) {
    static std::atomic<std::uint64_t> last{0};
    std::uint64_t prev = last.load(std::memory_order_relaxed);
    std::uint64_t next;
    do {
        next = std::max(now_ns, prev + 1);
    } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
    return next;
}

std::uint64_t unique_timestamp_ns() { return unique_timestamp_ns(kelu_net::gossip::timestamp_ns_now()); }

// Everything that must outlive the reset is taken out before the assignment, which destroys
// whatever is left in the old App, and is put back after it. The node is returned instead of
// restored, so the caller can shut it down. The new App has a new number, so callers that start
// the next node must read `app.number` after this call, as the log-out path does.
std::optional<Transport> reset_state(App& app) {
    std::optional<Transport> node = std::exchange(app.transport, std::nullopt);
    std::optional<std::filesystem::path> dir = std::exchange(app.data_dir, std::nullopt);
    const std::optional<gui::WindowId> window = app.window_id;
    NodeConfigHook hook = app.node_config_hook;
    std::shared_ptr<gui::FileDialogs> dialogs = std::move(app.file_dialogs);
    RestoreDeps deps = app.restore_deps;
    og_fetch::FetchConfig fetch = std::move(app.preview_fetch);
    std::shared_ptr<network::WatchedNode> watched = std::move(app.ctrl_c_node);
    app = initial_state();
    app.preview_fetch = std::move(fetch);
    app.data_dir = std::move(dir);
    app.window_id = window;
    app.node_config_hook = std::move(hook);
    app.file_dialogs = std::move(dialogs);
    app.restore_deps = std::move(deps);
    app.ctrl_c_node = std::move(watched);
    // Needs `data_dir` back in place. Sidebar settings and peer volumes are read from disk again,
    // not carried over in memory.
    load_settings(app);
    return node;
}

void load_settings(App& app) {
    const auto ui = persistence::load_ui_settings(app.data_dir);
    app.sidebar_width = ui.sidebar_width;
    app.right_sidebar_collapsed = ui.right_sidebar_collapsed;
    app.peer_volumes = persistence::load_peer_volumes(app.data_dir);
}

void install_identity(App& app, Identity identity, std::string display_name) {
    // Read before the identity is moved into the App on the next line.
    app.node_id_hex = crypto::hex_encode(identity.public_key);
    app.identity.emplace(std::move(identity));
    app.display_name_input = display_name;
    app.display_name = std::move(display_name);
    app.screen = Screen::Main;
    app.status = std::string(kConnecting);
}

// An unknown value is only logged and the screen stays as it was. `App::create` calls this after
// `install_identity`, which sets `Screen::Main` and would otherwise undo "onboarding".
void route_open_screen(App& app, const std::optional<std::string>& open) {
    if (!open) return;
    const std::string& v = *open;
    if (v == "settings" || v == "settings:account") app.modal = modal::Settings{SettingsTab::Account};
    else if (v == "settings:appearance") app.modal = modal::Settings{SettingsTab::Appearance};
    else if (v == "settings:security") app.modal = modal::Settings{SettingsTab::Security};
    else if (v == "new-room") app.modal = modal::CreateRoom{};
    else if (v == "join-room") app.modal = modal::JoinRoom{};
    else if (v == "invite-ready")
        app.modal = modal::CreateRoom{{}, std::string("kelu:v1:example-invite-string-for-testing"), std::nullopt, false};
    else if (v == "onboarding") app.screen = Screen::Onboarding;
    else logging::warn(kAppTarget, "unknown --open value: {}", v);
}

// Success and failure travel in the same message, the failure as text, so a start that fails still
// reaches the update code. The parameters are values because the coroutine can outlive the
// caller's scope.
rt::Task<Message> start_node(TransportConfig cfg, std::uint64_t app_number) {
    auto t = kelu_net::iroh_transport::start(std::move(cfg));
    auto r = co_await std::move(t);
    if (!r) co_return Message(msg::TransportStarted{tl::unexpected(to_string(r.error())), app_number});
    co_return Message(msg::TransportStarted{std::move(*r), app_number});
}

Task start_transport_task(std::optional<std::filesystem::path> data_dir, std::optional<crypto::Seed> key,
                          NodeConfigHook hook, std::uint64_t app_number) {
    TransportConfig cfg;
    cfg.data_dir = std::move(data_dir);
    cfg.secret_key = std::move(key);
    // Runs last, so the hook sees the data directory and key and can override them.
    if (hook) hook(cfg);
    return Task::future(start_node(std::move(cfg), app_number));
}

// True when the shutdown finished within `limit`, false when time ran out. The node is moved in,
// so the caller has no handle left to retry with.
rt::Task<bool> shut_down_within(Transport node, std::chrono::milliseconds limit) {
    auto t = rt::timeout(limit, kelu_net::iroh_transport::shutdown(std::move(node)));
    auto r = co_await std::move(t);
    co_return r.has_value();
}

}  // namespace app

// Uses the overload that takes a time, so a preview keeps the age it had on disk. Without it the
// entry would have no time, and the next save would write it as fetched just then. A failed load
// leaves the map as it was.
void App::load_og_cache() {
    auto entries = persistence::load_og_cache(data_dir);
    if (!entries) {
        logging::warn(kAppTarget, "Failed to load OG cache: {}", to_string(entries.error()));
        return;
    }
    for (auto& e : *entries) {
        OgPreview og{std::move(e.domain), std::move(e.title), std::move(e.description), std::move(e.image_url)};
        previews.insert_or_assign(std::move(e.url), LinkPreviewState{preview::OpenGraph{std::move(og)}}, e.fetched_at);
    }
}

void App::load_tweet_cache() {
    auto entries = persistence::load_tweet_cache(data_dir);
    if (!entries) {
        logging::warn(kAppTarget, "Failed to load tweet cache: {}", to_string(entries.error()));
        return;
    }
    for (auto& e : *entries)
        previews.insert_or_assign(std::move(e.url), LinkPreviewState{preview::Tweet{std::move(e.data)}}, e.fetched_at);
}

std::pair<App, Task> App::create(LaunchOptions options, NodeConfigHook hook) {
    App a = app::initial_state();
    a.node_config_hook = std::move(hook);
    a.data_dir = options.data_dir;

    std::optional<persistence::IdentityFile> saved;
    if (!options.dev) {
        auto loaded = persistence::load_identity(options.data_dir);
        if (!loaded) logging::warn(kAppTarget, "Failed to load saved identity: {}", to_string(loaded.error()));
        else saved = std::move(*loaded);
    }

    app::load_settings(a);
    // The tweet cache is loaded second, so a URL present in both files ends up as the tweet.
    a.load_og_cache();
    a.load_tweet_cache();

    std::optional<Identity> identity;
    std::string name;
    // A dev launch skips the identity file altogether: the identity comes from the number, and 2
    // gives the name "DevUser-2". A saved phrase that doesn't yield an identity leaves `identity`
    // empty, and the launch goes on as if none were saved.
    if (options.dev) {
        identity.emplace(kelu_core::identity::dev_identity(*options.dev));
        name = fmt::format("DevUser-{}", unsigned(*options.dev));
    } else if (saved) {
        auto id = kelu_core::identity::from_mnemonic(saved->identity.phrase.view());
        if (id) {
            identity.emplace(std::move(*id));
            name = saved->identity.display_name;
        }
    }

    Task node;
    if (identity) {
        // Copied out first, because the next line moves the identity away while the node still
        // needs the key.
        crypto::Seed key = identity->signing_key.seed();
        app::install_identity(a, std::move(*identity), std::move(name));
        app::route_open_screen(a, options.open);
        node = app::start_transport_task(a.data_dir, std::move(key), a.node_config_hook, a.number);
    } else {
        // Without an identity the node gets neither a key nor a data directory, although
        // `a.data_dir` itself stays set.
        node = app::start_transport_task(std::nullopt, std::nullopt, a.node_config_hook, a.number);
    }
    Task window = Task::main_window_id([](std::optional<gui::WindowId> w) -> std::optional<Message> {
        return Message(msg::WindowIdKnown{w});
    });
    return {std::move(a), Task::batch(std::move(node), std::move(window))};
}

namespace {

rt::Task<Message> shut_down_replaced(Transport old) {
    // A steady clock, so a change of the system time during the shutdown can't distort the logged
    // duration.
    const auto started = std::chrono::steady_clock::now();
    auto t = app::shut_down_within(std::move(old), app::kShutdownLimit);
    const bool done = co_await std::move(t);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (done) {
        logging::info(kAppTarget, {{"elapsed_ms", ms.count()}}, "replaced node shut down");
    } else {
        logging::warn(kAppTarget, {{"elapsed_ms", ms.count()}}, "replaced node did not shut down within 5 s");
    }
    // The task has to produce a message; the outcome has already gone to the log.
    co_return Message(msg::Tick{});
}

}  // namespace

// The new node is in place before the old one begins to close, and the closing runs as a task, so
// the caller doesn't wait for it. Being given the node already held must do nothing: going on
// would shut down the very node in use.
Task App::set_transport(Transport node) {
    if (transport && *transport == node) return Task::none();
    std::optional<Transport> old = std::exchange(transport, std::move(node));
    if (!old) return Task::none();
    return Task::future(shut_down_replaced(std::move(*old)));
}

std::string App::title() const {
    if (screen != Screen::Main) return "Kelu \xE2\x80\x94 Setup";
    // `selected_room` is an index and may point past the end of the list; the title then falls
    // back to the plain name.
    if (selected_room && *selected_room < rooms.size())
        return fmt::format("Kelu \xE2\x80\x94 #{}", rooms[*selected_room].name);
    return "Kelu";
}

// ---- message text helpers ------------------------------------------------------------------------

namespace app {

// Builds one editor content per item in the same order, so content `i` belongs to item `i` of the
// selected room. It has to run again when the selection or the items change. With no valid
// selection the list becomes empty.
void rebuild_message_contents(App& app) {
    std::vector<gui::EditorContent> contents;
    if (app.selected_room && *app.selected_room < app.rooms.size()) {
        const auto& items = app.rooms[*app.selected_room].items;
        contents.reserve(items.size());
        for (const auto& item : items) contents.emplace_back(item.text);
    }
    app.message_contents = std::move(contents);
}

Task snap_messages_scroll(std::string scroll_id, float y) { return Task::snap_to(std::move(scroll_id), gui::Point{0.0f, y}); }

// ---- saves ---------------------------------------------------------------------------------------

std::optional<crypto::PublicKey> saved_room_key(const persistence::SavedRoom& room) {
    // An invite that doesn't parse gives nullopt. Such a saved room matches no live room, so
    // `rooms_to_save` keeps writing it back and `restore_settled` passes over it.
    auto inv = kelu_core::room::parse_invite(room.invite_str, kelu_core::room::InviteVersions::WithLegacyV1);
    if (!inv) return std::nullopt;
    return inv->room_key;
}

// Saves the live rooms plus the saved ones still waiting to be restored. Without the second part,
// a save made during start-up would erase rooms that haven't come back yet. With A live and A, B
// and C pending, the keys in `live` drop the pending A, so the result is the live A, then B and C.
std::vector<persistence::SavedRoom> rooms_to_save(const App& app) {
    std::vector<persistence::SavedRoom> out;
    std::set<crypto::PublicKey> live;
    for (const auto& r : app.rooms) {
        live.insert(r.room_public_key);
        if (!r.invite) continue;
        persistence::SavedRoom s;
        s.invite_str = *r.invite;
        for (const auto& id : r.peer_ids) s.peer_ids.push_back(crypto::hex_encode(id));
        s.peer_relay_urls = r.peer_relay_urls;
        if (r.room_secret_key) s.room_sk_hex.emplace(crypto::hex_encode(r.room_secret_key->view()));
        out.push_back(std::move(s));
    }
    for (const auto& p : app.pending_restores) {
        auto key = saved_room_key(p);
        if (key && live.count(*key)) continue;
        out.push_back(p);
    }
    return out;
}

void save_rooms(const App& app) {
    if (auto r = persistence::save_rooms(app.data_dir, rooms_to_save(app)); !r)
        logging::warn(kAppTarget, "Failed to save rooms: {}", to_string(r.error()));
}

void save_ui_settings(const App& app) {
    auto fail = [](const std::string& text) { logging::warn(kAppTarget, "failed to save UI settings: {}", text); };
    auto path = persistence::ui_settings_path(app.data_dir);
    // `fail` returns void like this function, so each `return fail(...)` logs one cause and skips
    // the remaining steps.
    if (!path) return fail(std::string(persistence::kNoConfigDir));
    auto text = persistence::serialize_ui_settings({app.sidebar_width, app.right_sidebar_collapsed});
    if (!text) return fail(fmt::format("serialize ui settings: {}", to_string(text.error())));
    if (auto w = persistence::write_atomic(*path, *text); !w)
        return fail(fmt::format("write ui settings: {}", w.error().message()));
}

std::vector<persistence::CachedOgEntry> og_cache_entries(const PreviewMap& previews, std::uint64_t now) {
    std::vector<persistence::CachedOgEntry> out;
    // `open_graph()` matches with or without a loaded image, but only the preview's text fields
    // and image URL are written. An entry without a fetch time is written with `now`; the map is
    // const here, so its own times don't change.
    for (const auto& e : previews)
        if (const OgPreview* og = e.state.open_graph())
            out.push_back({e.url, og->title, og->description, og->image_url, og->domain, e.fetched_at.value_or(now)});
    return out;
}

std::vector<persistence::CachedTweetEntry> tweet_cache_entries(const PreviewMap& previews, std::uint64_t now) {
    std::vector<persistence::CachedTweetEntry> out;
    for (const auto& e : previews)
        if (const TweetData* t = e.state.tweet()) out.push_back({e.url, *t, e.fetched_at.value_or(now)});
    return out;
}

void save_og_cache(App& app) {
    // Read once, so the file and the stamping below use the same time. A failed save returns
    // before the stamping and leaves the times in memory alone.
    const std::uint64_t now = unix_seconds_now();
    if (auto r = persistence::save_og_cache(app.data_dir, og_cache_entries(app.previews, now)); !r) {
        logging::warn(kAppTarget, "Failed to save OG cache: {}", to_string(r.error()));
        return;
    }
    app.previews.stamp_unsaved(now, [](const LinkPreviewState& s) { return s.open_graph() != nullptr; });
}

void save_tweet_cache(App& app) {
    const std::uint64_t now = unix_seconds_now();
    if (auto r = persistence::save_tweet_cache(app.data_dir, tweet_cache_entries(app.previews, now)); !r) {
        logging::warn(kAppTarget, "Failed to save tweet cache: {}", to_string(r.error()));
        return;
    }
    // The test picks the same entries that `tweet_cache_entries` writes, so previews belonging to
    // the other cache aren't stamped by this save.
    app.previews.stamp_unsaved(now, [](const LinkPreviewState& s) { return s.tweet() != nullptr; });
}

void set_pending_restores(App& app, std::vector<persistence::SavedRoom> saved) { app.pending_restores = std::move(saved); }

// Once its pending entry is gone, a room reaches the saved file through `app.rooms` alone. Without
// a match nothing changes.
void restore_settled(App& app, const crypto::PublicKey& room_public_key) {
    auto& p = app.pending_restores;
    for (auto it = p.begin(); it != p.end(); ++it) {
        auto key = saved_room_key(*it);
        if (key && *key == room_public_key) {
            p.erase(it);
            // Returning at once matters: `erase` invalidates the iterator the loop would go on to
            // advance. One call removes one entry.
            return;
        }
    }
}

}  // namespace app

// ---- preview state -------------------------------------------------------------------------------

const OgPreview* LinkPreviewState::open_graph() const {
    // Both stages, before and after the image arrives, count as the same preview. The pointer
    // reaches into the variant, so it dangles once the state is replaced by another kind.
    if (auto* s = std::get_if<preview::OpenGraph>(&value)) return &s->og;
    if (auto* s = std::get_if<preview::OpenGraphWithImage>(&value)) return &s->og;
    return nullptr;
}

const VideoPreview* LinkPreviewState::video() const {
    if (auto* s = std::get_if<preview::Video>(&value)) return &s->video;
    if (auto* s = std::get_if<preview::VideoWithThumbnail>(&value)) return &s->video;
    return nullptr;
}

const TweetData* LinkPreviewState::tweet() const {
    if (auto* s = std::get_if<preview::Tweet>(&value)) return &s->data;
    if (auto* s = std::get_if<preview::TweetWithAvatar>(&value)) return &s->data;
    if (auto* s = std::get_if<preview::TweetWithPhoto>(&value)) return &s->data;
    return nullptr;
}

namespace {
// True for just the two kinds that the cache files hold; a video preview doesn't count.
bool loaded(const LinkPreviewState& s) { return s.open_graph() || s.tweet(); }
}  // namespace

namespace {
// Replaces or appends; `at` is the entry's new time.
template <class Entries, class Index>
void put(Entries& entries, Index& index, std::string url, LinkPreviewState state, std::optional<std::uint64_t> at) {
    // `index` maps a URL to its position in `entries`. Replacing keeps the position and new URLs
    // go at the end, so stored positions stay right; removing or reordering entries would mean
    // rewriting the index.
    auto it = index.find(url);
    if (it != index.end()) {
        entries[it->second].state = std::move(state);
        entries[it->second].fetched_at = at;
        return;
    }
    // Must come before the `push_back`: the size at this point is the new entry's position (2 when
    // two entries exist), and `url` is still intact to be copied as the key.
    index.emplace(url, entries.size());
    entries.push_back({std::move(url), std::move(state), at});
}
}  // namespace

// Keeps the entry's time unless the preview has just become loaded. An Open Graph preview fetched
// at 1000 that gains its image stays at 1000. One that goes from an unloaded state to a tweet
// loses any earlier time, so the next cache save writes the current one.
void PreviewMap::insert_or_assign(std::string url, LinkPreviewState state) {
    auto it = index_.find(url);
    const bool was_loaded = it != index_.end() && loaded(entries_[it->second].state);
    std::optional<std::uint64_t> at = it != index_.end() ? entries_[it->second].fetched_at : std::nullopt;
    if (loaded(state) && !was_loaded) at.reset();
    put(entries_, index_, std::move(url), std::move(state), at);
}

void PreviewMap::insert_or_assign(std::string url, LinkPreviewState state, std::uint64_t fetched_at) {
    put(entries_, index_, std::move(url), std::move(state), fetched_at);
}

std::optional<std::uint64_t> PreviewMap::fetched_at(const std::string& url) const {
    auto it = index_.find(url);
    // nullopt has two meanings here: the URL is unknown, or its entry has no time yet.
    if (it == index_.end()) return std::nullopt;
    return entries_[it->second].fetched_at;
}

// The pointer goes into the entries' storage, and a later insert of a new URL may move that
// storage. Look it up again after inserting.
const LinkPreviewState* PreviewMap::find(const std::string& url) const {
    auto it = index_.find(url);
    return it == index_.end() ? nullptr : &entries_[it->second].state;
}

// Writing through this pointer leaves the entry's time as it was; clearing it for a newly loaded
// preview is done by `insert_or_assign`.
LinkPreviewState* PreviewMap::find(const std::string& url) {
    auto it = index_.find(url);
    return it == index_.end() ? nullptr : &entries_[it->second].state;
}

}  // namespace kelu_client
