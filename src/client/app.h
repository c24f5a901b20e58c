// The application: its whole state (App, RoomState and the small enums), the start from the data
// directory, the update dispatch over the 85 messages, the subscriptions, the window title, the
// saves of the data directory's files and the restore of the saved rooms.
//
//   auto [app, start] = App::create(options);   // reads the data directory; starts nothing
//   runtime.start(std::move(start));            // node start + window-id query
//   auto task = app.update(message);            // one handler per variant; returns its task
//   auto subs = app.subscription();             // room streams, tick, voice connections, listeners
//
// Threads: the App lives on the GUI thread and is touched only there, with no lock. Background
// tasks hold copies of the shared handles (the node, room handles, the voice-connection slot) and
// report back through messages. `create` and `update` run inside the asynchronous runtime's
// context (gui::current_executor()), so the tasks they return and spawn run on it.
//
// Teardown: an App holds copies of the node and of room handles, whose sockets and timers belong
// to the runtime; discard the App (or `release_handles`) before that runtime is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/gui/element.h"
#include "platform/gui/file_dialog.h"
#include "platform/gui/subscription.h"
#include "platform/gui/task.h"
#include "src/client/cli.h"
#include "src/client/message.h"
#include "src/client/persistence.h"
#include "src/client/preview_state.h"
#include "src/client/restore.h"
#include "src/client/types.h"
#include "src/core/identity.h"

namespace kelu_client {

using Task = gui::Task<Message>;
using Subscription = gui::Subscription<Message>;
using kelu_core::identity::Identity;
using kelu_net::iroh_transport::TransportConfig;
using MonoTime = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kAppTarget = "kelu_client::app";
inline constexpr std::string_view kConnecting = "Connecting\xE2\x80\xA6";

enum class Screen : std::uint8_t { Onboarding = 0, Main = 1 };

namespace modal {
struct CreateRoom {
    std::string name;
    std::optional<std::string> invite;
    std::optional<std::string> error;
    bool invite_copied = false;
    bool operator==(const CreateRoom&) const = default;
};
struct JoinRoom {
    std::string input;
    std::optional<std::string> error;
    bool operator==(const JoinRoom&) const = default;
};
struct Settings {
    SettingsTab tab = SettingsTab::Account;
    bool operator==(const Settings&) const = default;
};
struct None {
    bool operator==(const None&) const = default;
};
}  // namespace modal
using Modal = std::variant<modal::CreateRoom, modal::JoinRoom, modal::Settings, modal::None>;

namespace onboarding_step {
struct Welcome {
    bool operator==(const Welcome&) const = default;
};
struct ShowPhrase {
    std::string phrase;
    bool operator==(const ShowPhrase&) const = default;
};
struct ConfirmBackup {
    std::string phrase;
    bool operator==(const ConfirmBackup&) const = default;
};
struct Import {
    std::string phrase;
    std::optional<std::string> error;  // shown under the input after a rejected submit, until the next edit
    bool operator==(const Import&) const = default;
};
struct SetName {
    std::string phrase;
    std::string name;
    bool operator==(const SetName&) const = default;
};
}  // namespace onboarding_step
using OnboardingStep = std::variant<onboarding_step::Welcome, onboarding_step::ShowPhrase,
                                    onboarding_step::ConfirmBackup, onboarding_step::Import, onboarding_step::SetName>;

// A room's voice session (audio engine, fan-out, voice links). No session exists until voice lands.
struct VoiceSession;

namespace network {
class WatchedNode;  // the node Ctrl+C shuts down (ctrl_c_watcher.h)
}

struct RoomState {
    std::string name;
    std::optional<std::string> invite;
    RoomItems items;
    RoomHandle handle;  // empty until the room is ready
    // The first reader of the room's events, made when the room opened; the room's stream takes it.
    SharedEventSlot events;
    std::vector<base::NodeId> peer_ids;
    std::vector<std::string> peer_relay_urls;  // one per peer id; empty text: not known
    std::set<base::NodeId> online;
    Members members;
    std::set<base::NodeId> voice_participants;
    std::set<base::NodeId> speaking;
    std::string name_input;
    std::uint64_t unread = 0;
    crypto::PublicKey room_public_key{};
    TopicId topic{};
    float scroll_offset = 0.0f;
    std::optional<crypto::Seed> room_secret_key;  // rooms this user created
    bool removed = false;
    RoomTab tab = RoomTab::Chat;
};

// The receiver of the current node's incoming voice connections, until the voice-connection stream
// of the same generation takes it. Storing a receiver renews the generation, so a stream of an
// older generation never takes a newer node's receiver (it ends instead; its successor takes it).
struct VoiceConnSlot {
    rt::Mutex lock;  // guards the two fields below
    std::optional<kelu_net::voice::VoiceConnReceiver> rx;
    std::uint64_t generation = 0;
};

// Adjusts the node configuration before every node start (tests bind loopback, choose relays).
using NodeConfigHook = std::function<void(TransportConfig&)>;

class App {
public:
    // Owned fields, in the order they are released.
    Modal modal = modal::None{};
    OnboardingStep onboarding_step = onboarding_step::Welcome{};
    std::optional<Identity> identity;
    std::string display_name;
    std::string node_id_hex;
    std::optional<Transport> transport;
    std::optional<NodeAddress> node_addr;
    std::vector<RoomState> rooms;
    std::string composer;
    std::string messages_scroll_id;
    std::vector<gui::EditorContent> message_contents;
    PreviewMap previews;
    // Image downloads of the previews under way (one download per image at a time).
    ImagesInFlight preview_images_in_flight;
    std::map<std::string, MonoTime> typing;
    std::map<TopicId, std::shared_ptr<VoiceSession>> voice_sessions;
    std::optional<std::pair<std::string, base::NodeId>> volume_popover;
    persistence::PeerVolumes peer_volumes;
    std::shared_ptr<VoiceConnSlot> voice_conn_rx;
    std::map<base::NodeId, MonoTime> voice_reconnect_attempts;
    std::string display_name_input;
    std::optional<std::string> selected_input_device;
    std::optional<std::string> selected_output_device;
    std::vector<std::string> input_devices;
    std::vector<std::string> output_devices;
    std::string status;
    std::optional<std::filesystem::path> data_dir;
    // Saved rooms whose restore has not succeeded yet, in saved order; saves keep them.
    std::vector<persistence::SavedRoom> pending_restores;
    // Plain values.
    std::optional<std::size_t> selected_room;
    std::optional<gui::WindowId> window_id;
    std::optional<MonoTime> last_typing_sent;
    float sidebar_width = 260.0f;
    Screen screen = Screen::Onboarding;
    bool muted = false;
    bool deafened = false;
    bool speaking = false;
    bool right_sidebar_collapsed = false;
    bool sidebar_dragging = false;
    bool maximized = false;
    // The identity of the voice-connection stream: renewed with every App and every receiver
    // stored in the slot, so the stream follows the current node.
    std::uint64_t voice_conn_generation = 0;
    // Unique to this App: room tasks carry it back, so a room started before a reset (log out,
    // regeneration) never enters the App that replaced it.
    std::uint64_t number = 0;
    NodeConfigHook node_config_hook;
    // The open and save dialogs (tests put a fake here); empty until the first dialog, which
    // takes the system's.
    std::shared_ptr<gui::FileDialogs> file_dialogs;
    // Where the program's Ctrl+C watcher finds the current node; every started node is put there.
    // None without a watcher (tests of the handlers alone).
    std::shared_ptr<network::WatchedNode> ctrl_c_node;
    // The waits of the restore tasks (tests shorten them).
    app::RestoreDeps restore_deps;
    // Where the link-preview fetches go (tests point it at a local server with a loopback guard).
    og_fetch::FetchConfig preview_fetch;

    App();
    App(App&&) noexcept;
    App& operator=(App&&) noexcept;
    ~App();

    // The program's init: the App from the data directory and the start task (node start, then
    // the window-id query). Never fails.
    static std::pair<App, Task> create(LaunchOptions options, NodeConfigHook hook = {});

    Task update(Message message);
    Subscription subscription() const;
    std::string title() const;
    gui::Element view() const;
    // The "Kelu Dark" theme (src/client/views/theme.cpp).
    gui::Theme theme() const;

    void load_og_cache();
    void load_tweet_cache();

    // Stores the node; for a different node it returns the old node's shutdown (5 s limit) as a
    // task of its own. The same node again returns no task.
    Task set_transport(Transport node);

    // Drops every copy of the node and of room handles this App holds (for teardown).
    void release_handles();
};

// ---- app module --------------------------------------------------------------------------------
namespace app {

// The default state; reads nothing, starts nothing.
App initial_state();

// The reset of log out and identity regeneration: takes the node and the data directory out,
// replaces the App with a fresh default (pending restores, rooms and previews go with the old
// one), writes the data directory and window id back and reloads the kept settings files, so a
// later save keeps what they hold. Returns the taken node for the restart task to shut down.
std::optional<Transport> reset_state(App& app);

// Reads "ui_settings.toml" and "peer_volumes.toml" of the App's data directory into the App.
void load_settings(App& app);

// Applies the `--open` value.
void route_open_screen(App& app, const std::optional<std::string>& open);

// Installs an identity: node id text, identity, display name (and its input), main screen,
// status "Connecting…".
void install_identity(App& app, Identity identity, std::string display_name);

// How long a node's shutdown may take before it is abandoned.
inline constexpr std::chrono::seconds kShutdownLimit{5};

// The node start task: a node with the given key and data directory (both optional), ending with
// Message::TransportStarted carrying `app_number` (the App::number of the App that starts it).
Task start_transport_task(std::optional<std::filesystem::path> data_dir, std::optional<crypto::Seed> key,
                          NodeConfigHook hook, std::uint64_t app_number);
// The node start itself (the task's body).
rt::Task<Message> start_node(TransportConfig cfg, std::uint64_t app_number);

// Shuts the node down, giving up after `limit`; true when the shutdown finished in time.
rt::Task<bool> shut_down_within(Transport node, std::chrono::milliseconds limit);

// ---- message text helpers

struct FoundLink {
    std::string url;
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const FoundLink&) const = default;
};
std::vector<FoundLink> find_links(std::string_view text);
void rebuild_message_contents(App& app);
// Snaps the scrollable with this id to the relative offset (0, y).
Task snap_messages_scroll(std::string scroll_id, float y);

// ---- saves

// The records "rooms.toml" gets: the live rooms with an invite, then the pending restores whose
// public key no live room has.
std::vector<persistence::SavedRoom> rooms_to_save(const App& app);
void save_rooms(const App& app);
void save_ui_settings(const App& app);
// The cache saves write the map's pages (or tweets) at once; an entry that had no time yet gets the
// save's time (now, in Unix seconds) once the file is written, and keeps it.
void save_og_cache(App& app);
void save_tweet_cache(App& app);
// The cache records of the loaded pages (with or without image) and the loaded tweets (whatever
// images arrived), in the map's order, each with its own fetch time, or `now` for an entry that no
// save has written yet.
std::vector<persistence::CachedOgEntry> og_cache_entries(const PreviewMap& previews, std::uint64_t now);
std::vector<persistence::CachedTweetEntry> tweet_cache_entries(const PreviewMap& previews, std::uint64_t now);

// The pending-restore list: a restore that succeeded (room added or dropped as a duplicate)
// leaves it; a failed one stays.
void restore_settled(App& app, const crypto::PublicKey& room_public_key);
void set_pending_restores(App& app, std::vector<persistence::SavedRoom> saved);

// A room's public key as a saved invite carries it; nothing for an invite that does not parse.
std::optional<crypto::PublicKey> saved_room_key(const persistence::SavedRoom& room);

// Seconds since 1970 on the wall clock (0 before 1970).
std::uint64_t unix_seconds_now();

// The timestamp_ns of a message this node writes: nanoseconds since 1970 on the wall clock, but
// always at least one above the last value it handed out, so no two of this process's messages
// share a document key (even with a clock before 1970 or stepped back). Thread-safe.
std::uint64_t unique_timestamp_ns();
std::uint64_t unique_timestamp_ns(std::uint64_t now_ns);  // the same, with the clock reading given

}  // namespace app
}  // namespace kelu_client
