// The application's one message type: 85 variants in a fixed order (the index of a variant is
// its number), each a small payload struct in namespace `msg`.
//
//   Message m{msg::SelectRoom{2}};
//   if (auto* s = std::get_if<msg::SelectRoom>(&m.value)) ...
//   m.index();                                   // 20
//
// Messages are copyable values. Large or live payloads are shared, never duplicated by a copy:
// byte buffers (SharedBytes), room events and histories (shared, immutable), the node (Transport
// is itself a shared handle), room handles, a room's event slot and peer connections. All payloads
// may move between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "platform/base/bytes.h"
#include "platform/crypto/crypto.h"
#include "platform/gui/element.h"
#include "platform/gui/events.h"
#include "platform/p2p/endpoint.h"
#include "src/client/preview_state.h"
#include "src/client/shared_bytes.h"
#include "src/net/doc_room.h"
#include "src/net/endpoint_addr.h"
#include "src/net/gossip.h"
#include "src/net/iroh_transport.h"

namespace kelu_client {

using kelu_net::NodeAddress;
using kelu_net::gossip::RoomEvent;
using kelu_net::iroh_transport::Transport;
using TopicId = kelu_core::room::TopicId;

// The shared handle of a ready room's document side (which holds its chat room).
using RoomHandle = std::shared_ptr<kelu_net::doc_room::DocRoom>;
using SharedHistory = std::shared_ptr<const std::vector<RoomEvent>>;

// The first reader of a room's events, made when the room opened, waiting for the room's stream.
// The stream takes it once; later streams subscribe anew.
struct RoomEventSlot {
    std::mutex mu;
    std::optional<kelu_net::doc_room::EventReceiver> rx;  // guarded by mu

    std::optional<kelu_net::doc_room::EventReceiver> take() {
        std::lock_guard lk(mu);
        return std::exchange(rx, std::nullopt);
    }
};
using SharedEventSlot = std::shared_ptr<RoomEventSlot>;
inline SharedEventSlot make_event_slot(kelu_net::doc_room::EventReceiver rx) {
    auto s = std::make_shared<RoomEventSlot>();
    s->rx.emplace(std::move(rx));
    return s;
}

// The records of the three ways a room enters the application.
struct CreatedRoomRecord {
    std::string name;
    std::string invite;
    SharedHistory history;
    RoomHandle handle;
    crypto::PublicKey room_public_key{};
    TopicId topic{};
    crypto::Seed room_secret_key;
    SharedEventSlot events;
    std::uint64_t app_number = 0;  // App::number of the App that started the task
};
struct JoinedRoomRecord {
    std::string name;
    std::string invite;
    std::vector<base::NodeId> peer_ids;
    std::vector<std::string> peer_relay_urls;
    SharedHistory history;
    RoomHandle handle;
    crypto::PublicKey room_public_key{};
    TopicId topic{};
    SharedEventSlot events;
    std::uint64_t app_number = 0;  // App::number of the App that started the task
};
// A restore's result: the joined record's fields, taken from the saved room, and the room's
// secret key when this user created it.
struct RestoredRoom : JoinedRoomRecord {
    std::optional<crypto::Seed> room_secret_key;
};

// A link's preview: (link text, the record) or (link text, error text).
template <class T>
struct PreviewResult {
    std::string url;
    tl::expected<T, std::string> result;
};
// A fetched image: (image URL, the image decoded under the preview limits) or (image URL, error text).
struct ImageResult {
    std::string url;
    tl::expected<PreviewImage, std::string> result;
};

enum class SettingsTab : std::uint8_t { Account = 0, Appearance = 1, Audio = 2, Security = 3 };
enum class RoomTab : std::uint8_t { Chat = 0, Members = 1, Settings = 2 };

namespace msg {
// onboarding (0-8)
struct OnboardingCreateIdentity {};
struct OnboardingImportChosen {};
struct OnboardingBack {};
struct OnboardingPhraseWritten {};
struct OnboardingBackupConfirmed { std::string phrase; };
struct OnboardingImportInputChanged { std::string text; };
struct OnboardingImportSubmit {};
struct OnboardingNameChanged { std::string text; };
struct OnboardingFinish { std::string phrase; std::string display_name; };
// node (9, 10)
struct TransportStarted {
    tl::expected<Transport, std::string> result;
    std::uint64_t app_number = 0;  // App::number of the App that started the node
};
struct NodeAddrReady { NodeAddress addr; };
// rooms (11-14)
struct RoomCreated { CreatedRoomRecord room; };
struct RoomJoined { JoinedRoomRecord room; };
struct RoomRestored { RestoredRoom room; };
struct RoomRestoreFailed { std::string error; };
// network (15-19)
struct PeerRelayUrl {
    std::vector<std::pair<base::NodeId, std::optional<NodeAddress>>> peers;
    crypto::PublicKey room_public_key{};
};
struct RoomEventMsg {
    std::shared_ptr<const RoomEvent> event;
    TopicId topic{};
};
struct NetError { std::string error; };
struct CreateRoomFailed { std::string error; };
struct JoinRoomFailed { std::string error; };
// chat (20-32)
struct SelectRoom { std::size_t index = 0; };
struct ComposerChanged { std::string text; };
struct MessageTextAction { gui::EditorAction action; std::size_t index = 0; };
struct SendMessage {};
struct OpenLink { std::string url; };
struct OgPreviewFetched { PreviewResult<OgPreview> preview; };
struct OgImageLoaded { ImageResult image; };
struct TweetPreviewFetched { PreviewResult<TweetData> preview; };
struct TweetAvatarLoaded { ImageResult image; };
struct TweetPhotoLoaded { ImageResult image; };
struct YouTubePreviewFetched { PreviewResult<VideoPreview> preview; };
struct YouTubeThumbnailLoaded { ImageResult image; };
struct MessagesScrolled { gui::Viewport viewport; };
// 33
struct Tick {};
// 34, 35
struct CopyRoomInviteByName { std::string name; };
struct CopyInvite { std::string invite; };
// room dialogs (36-44)
struct ShowCreateRoom {};
struct ShowJoinRoom {};
struct CloseModal {};
struct CreateRoomNameChanged { std::string text; };
struct CreateRoomSubmit {};
struct JoinInviteChanged { std::string text; };
struct JoinRoomSubmit {};
struct PasteInvite {};
struct InvitePasted { std::optional<std::string> text; };
// room pane and layout (45-53)
struct LeaveRoom { std::size_t index = 0; };
struct SelectRoomTab { RoomTab tab = RoomTab::Chat; };
struct KickMember { base::NodeId node_id{}; };
struct ToggleRightSidebar {};
struct RoomNameChanged { std::string text; };
struct SaveRoomName {};
struct SidebarResizeStart {};
struct SidebarResizeMove { float x = 0; };
struct SidebarResizeEnd {};
// voice and settings (54-72)
struct JoinVoice {};
struct LeaveVoice {};
struct ToggleMute {};
struct ToggleDeafen {};
struct OpenVolumePopover { std::string name; base::NodeId node_id{}; };
struct CloseVolumePopover {};
struct PeerVolumeChanged { base::NodeId node_id{}; float volume = 0; };
struct VoiceLinkReady { p2p::Connection connection; TopicId topic{}; base::NodeId peer{}; };
struct IncomingVoiceConnection { p2p::Connection connection; };
struct OpenSettings {};
struct CloseSettings {};
struct SelectSettingsTab { SettingsTab tab = SettingsTab::Account; };
struct DisplayNameInputChanged { std::string text; };
struct SaveDisplayName {};
struct RegenerateIdentity {};
struct LogOut {};
struct InputDeviceSelected { std::string name; };
struct OutputDeviceSelected { std::string name; };
struct RefreshAudioDevices {};
// files (73-79)
struct FileDropped { std::filesystem::path path; };
struct PickFile {};
struct FilePicked { std::optional<std::filesystem::path> path; };
struct ImageSent { tl::expected<void, std::string> result; };
struct FileSent { tl::expected<void, std::string> result; };
struct DownloadFile { std::string name; SharedBytes bytes; };
struct FileSaved { tl::expected<std::string, std::string> result; };
// window (80-84)
struct WindowDrag {};
struct WindowMinimize {};
struct WindowToggleMaximize {};
struct WindowClose {};
struct WindowIdKnown { std::optional<gui::WindowId> window; };
}  // namespace msg

struct Message {
    using Kind = std::variant<
        msg::OnboardingCreateIdentity, msg::OnboardingImportChosen, msg::OnboardingBack, msg::OnboardingPhraseWritten,
        msg::OnboardingBackupConfirmed, msg::OnboardingImportInputChanged, msg::OnboardingImportSubmit,
        msg::OnboardingNameChanged, msg::OnboardingFinish, msg::TransportStarted, msg::NodeAddrReady, msg::RoomCreated,
        msg::RoomJoined, msg::RoomRestored, msg::RoomRestoreFailed, msg::PeerRelayUrl, msg::RoomEventMsg,
        msg::NetError, msg::CreateRoomFailed, msg::JoinRoomFailed, msg::SelectRoom, msg::ComposerChanged,
        msg::MessageTextAction, msg::SendMessage, msg::OpenLink, msg::OgPreviewFetched, msg::OgImageLoaded,
        msg::TweetPreviewFetched, msg::TweetAvatarLoaded, msg::TweetPhotoLoaded, msg::YouTubePreviewFetched,
        msg::YouTubeThumbnailLoaded, msg::MessagesScrolled, msg::Tick, msg::CopyRoomInviteByName, msg::CopyInvite,
        msg::ShowCreateRoom, msg::ShowJoinRoom, msg::CloseModal, msg::CreateRoomNameChanged, msg::CreateRoomSubmit,
        msg::JoinInviteChanged, msg::JoinRoomSubmit, msg::PasteInvite, msg::InvitePasted, msg::LeaveRoom,
        msg::SelectRoomTab, msg::KickMember, msg::ToggleRightSidebar, msg::RoomNameChanged, msg::SaveRoomName,
        msg::SidebarResizeStart, msg::SidebarResizeMove, msg::SidebarResizeEnd, msg::JoinVoice, msg::LeaveVoice,
        msg::ToggleMute, msg::ToggleDeafen, msg::OpenVolumePopover, msg::CloseVolumePopover, msg::PeerVolumeChanged,
        msg::VoiceLinkReady, msg::IncomingVoiceConnection, msg::OpenSettings, msg::CloseSettings,
        msg::SelectSettingsTab, msg::DisplayNameInputChanged, msg::SaveDisplayName, msg::RegenerateIdentity,
        msg::LogOut, msg::InputDeviceSelected, msg::OutputDeviceSelected, msg::RefreshAudioDevices,
        msg::FileDropped, msg::PickFile, msg::FilePicked, msg::ImageSent, msg::FileSent, msg::DownloadFile,
        msg::FileSaved, msg::WindowDrag, msg::WindowMinimize, msg::WindowToggleMaximize, msg::WindowClose,
        msg::WindowIdKnown>;

    Kind value;

    Message() = default;
    template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Message>>>
    Message(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: every payload converts implicitly

    std::size_t index() const { return value.index(); }
};

static_assert(std::variant_size_v<Message::Kind> == 85);

}  // namespace kelu_client
