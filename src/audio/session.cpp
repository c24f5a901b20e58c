/*
 * Assembles one voice session and takes it apart again. Both `start` overloads end in
 * `start_pipeline`, which wires captured frames through the send loop into a packet channel, and
 * the peer mixer through the playout thread into the ring's producer. The two directions meet in
 * the canceller, handed to both the loop and the thread, and in the flags. The take methods each
 * hand one part to the fan-out, and the destructor stops the workers before it lets go of the
 * devices.
 */
#include "src/audio/session.h"

#include "platform/log/log.h"
#include "src/audio/codec.h"
#include "src/audio/playback.h"
#include "src/audio/playout.h"
#include "src/audio/sdl_host.h"

namespace kelu_audio {

namespace {
constexpr const char* kTarget = "kelu_audio::session";
}

AudioResult<AudioEngine> AudioEngine::start(const asio::any_io_executor& executor,
                                            const std::optional<std::string>& input_device,
                                            const std::optional<std::string>& output_device, bool muted,
                                            bool deafened) {
    return start(host::sdl_host(), executor, input_device, output_device, muted, deafened, EchoCanceller::create);
}

AudioResult<AudioEngine> AudioEngine::start(host::Host& host, const asio::any_io_executor& executor,
                                            const std::optional<std::string>& input_device,
                                            const std::optional<std::string>& output_device, bool muted,
                                            bool deafened, const CancellerFactory& make_canceller) {
    auto input = capture::open_capture(host, input_device);
    if (!input) return tl::unexpected(input.error());
    // On any failure below, `input` (and `output`) go out of scope: the devices are released
    // before the error reaches the caller.
    auto output = playback::open_playback(host, output_device);
    if (!output) return tl::unexpected(output.error());
    // Only the frame receiver and the producer are moved out here. The streams stay in the locals
    // until the pipeline has started.
    auto engine = start_pipeline(executor, std::move(input->frames), std::move(output->producer),
                                 EngineFlags::make(muted, deafened), make_canceller);
    if (!engine) return engine;
    engine->capture_stream_.emplace(std::move(input->stream));
    engine->playback_stream_.emplace(std::move(output->stream));
    return engine;
}

AudioResult<AudioEngine> AudioEngine::start_pipeline(const asio::any_io_executor& executor,
                                                     rt::mpsc::Receiver<capture::Frame> frames,
                                                     PlaybackProducer producer, EngineFlags flags,
                                                     const CancellerFactory& make_canceller) {
    // Made before any task or thread exists, so a failure here has nothing to stop.
    auto encoder = codec::Encoder::create();
    if (!encoder) return tl::unexpected(encoder.error());

    auto [packets_tx, packets_rx] = rt::mpsc::channel<session::Packet>(session::kPacketChannelCapacity);

    // Stays null when the factory fails; the loop and the playout thread then both get the null
    // pointer and run without cancellation.
    SharedCanceller canceller;
    auto made = make_canceller();
    if (made) {
        canceller = std::make_shared<PoisonLock<EchoCanceller>>(std::move(*made));
    } else {
        logging::warn(kTarget, "AEC init failed, running without echo cancellation: {}", made.error());
    }

    PeerMixer mixer(flags.deafened);

    AudioEngine engine;
    engine.send_loop_ = rt::spawn(executor, session::send_loop(std::move(*encoder), std::move(frames),
                                                               std::move(packets_tx), flags.muted, flags.speaking,
                                                               canceller));

    auto playout = session::spawn_playout_thread(mixer, std::move(producer), flags.stop, canceller);
    if (!playout) {
        // The send loop is left to end by itself once its frame channel closes.
        engine.send_loop_.detach();
        return tl::unexpected(playout.error());
    }
    engine.playout_.emplace(std::move(*playout));
    // Stored only once the thread runs. An engine dropped by the error return above still has
    // default flags and no thread, so its destructor has nothing to join.
    engine.flags_ = std::move(flags);
    engine.mixer_.emplace(mixer);
    engine.packets_.emplace(std::move(packets_rx));
    engine.fanout_mixer_.emplace(std::move(mixer));
    return engine;
}

std::optional<rt::mpsc::Receiver<session::Packet>> AudioEngine::take_packet_receiver() {
    std::optional<rt::mpsc::Receiver<session::Packet>> taken;
    if (packets_) taken.emplace(std::move(*packets_));
    // Moving out of an optional leaves it engaged, so this reset is what makes a second call
    // return nullopt instead of a moved-from receiver.
    packets_.reset();
    return taken;
}

std::optional<PeerMixer> AudioEngine::take_fanout_mixer() {
    std::optional<PeerMixer> taken;
    if (fanout_mixer_) taken.emplace(std::move(*fanout_mixer_));
    fanout_mixer_.reset();
    return taken;
}

AudioEngine::~AudioEngine() {
    send_loop_.abort();
    // `stop` has to be set before the join, which otherwise waits for a thread that was not told
    // to end. In a moved-from engine `playout_` can still be engaged but holds an empty thread,
    // hence the `joinable` test: joining that would throw.
    if (flags_.stop) store(flags_.stop, true);
    if (playout_ && playout_->joinable()) playout_->join();
    capture_stream_.reset();
    playback_stream_.reset();
    send_loop_ = {};
    playout_.reset();
    flags_ = {};
    mixer_.reset();
}

}  // namespace kelu_audio
