/*
 * Starts and stops voice sessions around one shared count of the background stops still running. A
 * stop is counted on the calling thread, then handed through a coroutine to a blocking-pool
 * thread, which drops the session handle and lowers the count. A start waits on that same count
 * before it opens the devices.
 */
#include "src/client/voice_session.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/gui/run.h"
#include "platform/rt/blocking.h"
#include "platform/rt/runtime.h"

#include "src/client/app.h"

namespace kelu_client {

namespace {

// Sessions being stopped in the background; a start waits until none is left.
struct Stopping {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t pending = 0;

    void begin() {
        std::lock_guard lk(mu);
        ++pending;
    }
    void end() {
        {
            std::lock_guard lk(mu);
            --pending;
        }
        cv.notify_all();
    }
    // Returns at once when nothing is pending. Running out of time is not reported, so a start
    // goes on to open the devices even if a stop is still running.
    void wait(std::chrono::milliseconds limit) {
        std::unique_lock lk(mu);
        cv.wait_for(lk, limit, [&] { return pending == 0; });
    }
};

Stopping& stopping() {
    static Stopping s;
    return s;
}

// One background stop: counted until the session is released, also when the job is dropped
// unrun (a runtime that shuts down first).
struct StopJob {
    // Counting here, before the job is spawned, lets a start that follows directly see this stop
    // as pending.
    explicit StopJob(std::shared_ptr<VoiceSession> s) : session(std::move(s)) { stopping().begin(); }
    StopJob(const StopJob&) = delete;
    StopJob& operator=(const StopJob&) = delete;
    ~StopJob() { run(); }
    void run() {
        // The handle goes before the count drops; the other way round, a waiting start could wake
        // while the devices are still open.
        session.reset();
        // The destructor calls run() again after a normal run; the cleared flag keeps the count
        // from dropping twice.
        if (std::exchange(counted, false)) stopping().end();
    }
    std::shared_ptr<VoiceSession> session;
    bool counted = true;
};

rt::Task<void> stop_task(std::shared_ptr<StopJob> job) {
    auto stop = rt::spawn_blocking([job = std::move(job)] {
        job->run();
        return true;
    });
    (void)co_await std::move(stop);
}

}  // namespace

void VoiceSession::wait_until_stopped(std::chrono::milliseconds limit) { stopping().wait(limit); }

void VoiceSession::stop_in_background(std::shared_ptr<VoiceSession> session) {
    if (!session) return;
    auto ex = gui::current_executor();
    if (!ex) return;  // released here, with the last handle
    rt::spawn(*ex, stop_task(std::make_shared<StopJob>(std::move(session))));
}

VoiceSession::VoiceSession(kelu_audio::AudioEngine e, kelu_net::voice::VoiceFanout f)
    : fanout(std::move(f)), engine(std::move(e)) {}

tl::expected<std::shared_ptr<VoiceSession>, std::string> VoiceSession::start(
    const asio::any_io_executor& executor, const std::optional<std::string>& input_device,
    const std::optional<std::string>& output_device, bool muted, bool deafened) {
    wait_until_stopped(std::chrono::seconds(2));
    auto engine = kelu_audio::AudioEngine::start(executor, input_device, output_device, muted, deafened);
    if (!engine) return tl::unexpected(to_string(engine.error()));
    // Both are taken out before the engine is moved into the session below.
    auto packets = engine->take_packet_receiver();
    auto mixer = engine->take_fanout_mixer();
    kelu_net::voice::VoiceFanout fanout(executor, std::move(*packets), std::move(*mixer));
    return std::make_shared<VoiceSession>(std::move(*engine), std::move(fanout));
}

namespace voice {

void stop_all_sessions(App& app) {
    if (app.voice_sessions.empty()) return;
    std::optional<base::NodeId> own;
    if (app.identity) own = app.identity->public_key;
    // Looks topics up in voice_sessions, so it has to run before the map is cleared.
    for (auto& room : app.rooms)
        if (own && app.voice_sessions.count(room.topic)) room.voice_participants.erase(*own);
    for (auto& [topic, session] : app.voice_sessions) VoiceSession::stop_in_background(std::move(session));
    app.voice_sessions.clear();
    app.muted = app.deafened = app.speaking = false;
}

}  // namespace voice
}  // namespace kelu_client
