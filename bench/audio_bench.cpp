// The audio engine's per-frame costs and the jitter buffer's latency.
//
// CPU per 20 ms frame (960 mono samples at 48 kHz) of each send-side stage: echo cancellation
// (two render and two capture blocks), noise suppression (two blocks), gain and voice activity, and
// Opus encoding at the session's settings; the mixer's tick with 10 peers (ten pushes and one mix);
// and, as the baseline of the same run, a plain sum of ten frames without the mixer.
//
// Jitter-buffer latency: a simulated session on a virtual clock. One peer sends a frame every
// 20 ms; each frame arrives after RTT/2 plus a random jitter (exponential, mean RTT/10 + 1 ms);
// the playout tick runs every 20 ms at a random phase and the application tick feeds the RTT into
// the jitter targets every 500 ms. Counters: the mean and 95th-percentile time a frame spends
// between its arrival and the tick that plays it (including the playout phase), the frames lost to
// trimming, and the underrun ticks, over 60 s of audio.
//
// Mouth-to-ear through SDL's disk driver: the whole engine with its packets decoded straight back
// into its own mixer (no network). The input file holds silence and a 1 kHz burst at 0.5 s; the
// counter is the time between the burst's start in the input file and its first audible sample in
// the output file (both files run in real time from their device's opening).
#include <benchmark/benchmark.h>
#include <opus/opus.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

#include "bench/temp_dir.h"
#include "platform/rt/runtime.h"
#include "src/audio/session.h"

#include "src/audio/codec.h"
#include "src/audio/mixer.h"
#include "src/audio/processing.h"
#include "src/audio/send_loop.h"

namespace {

using namespace kelu_audio;

std::vector<float> voice_like(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = 0.2f * std::sin(static_cast<float>(i) * 0.0314f) * std::sin(static_cast<float>(i) * 0.0004f) + noise(rng);
    return v;
}

constexpr std::size_t kFrame = 960;
constexpr std::size_t kSeconds = 10;

void BM_FrameCancellation(benchmark::State& state) {
    auto aec = EchoCanceller::create();
    const auto far = voice_like(kSeconds * 48000, 1);
    const auto mic = voice_like(kSeconds * 48000, 2);
    std::array<float, kBlockSamples> out{};
    std::size_t at = 0;
    for (auto _ : state) {
        for (std::size_t b = 0; b < kFrame; b += kBlockSamples) {
            aec->process_render(ConstBlock(far.data() + at + b, kBlockSamples));
            aec->process_capture(ConstBlock(mic.data() + at + b, kBlockSamples), Block(out));
        }
        benchmark::DoNotOptimize(out);
        at = (at + kFrame) % (far.size() - kFrame);
    }
}
BENCHMARK(BM_FrameCancellation)->Unit(benchmark::kMicrosecond);

void BM_FrameSuppression(benchmark::State& state) {
    NoiseSuppressor ns;
    auto mic = voice_like(kSeconds * 48000, 3);
    bool primed = false;
    std::vector<float> frame(kFrame);
    std::size_t at = 0;
    for (auto _ : state) {
        std::copy_n(mic.begin() + static_cast<std::ptrdiff_t>(at), kFrame, frame.begin());
        session::suppress_noise(ns, primed, frame);
        benchmark::DoNotOptimize(frame.data());
        at = (at + kFrame) % (mic.size() - kFrame);
    }
}
BENCHMARK(BM_FrameSuppression)->Unit(benchmark::kMicrosecond);

void BM_FrameGainAndVoiceActivity(benchmark::State& state) {
    auto mic = voice_like(kSeconds * 48000, 4);
    float gain = 1.0f;
    session::VoiceActivity vad;
    std::vector<float> frame(kFrame);
    std::size_t at = 0;
    for (auto _ : state) {
        std::copy_n(mic.begin() + static_cast<std::ptrdiff_t>(at), kFrame, frame.begin());
        session::apply_gain(frame, gain);
        benchmark::DoNotOptimize(vad.update(frame));
        at = (at + kFrame) % (mic.size() - kFrame);
    }
}
BENCHMARK(BM_FrameGainAndVoiceActivity)->Unit(benchmark::kMicrosecond);

void BM_FrameOpusEncode(benchmark::State& state) {
    auto enc = codec::Encoder::create();
    auto mic = voice_like(kSeconds * 48000, 5);
    std::array<std::int16_t, kFrame> pcm{};
    std::size_t at = 0, bytes = 0, frames = 0;
    for (auto _ : state) {
        session::to_pcm16(std::span<const float>(mic.data() + at, kFrame), pcm);
        auto packet = enc->encode(pcm);
        bytes += packet->size();
        ++frames;
        at = (at + kFrame) % (mic.size() - kFrame);
    }
    state.counters["bytes_per_packet"] = static_cast<double>(bytes) / static_cast<double>(std::max<std::size_t>(frames, 1));
}
BENCHMARK(BM_FrameOpusEncode)->Unit(benchmark::kMicrosecond);

// Baseline for the per-frame figures: copying one frame.
void BM_Baseline_FrameCopy(benchmark::State& state) {
    auto mic = voice_like(kFrame, 6);
    std::vector<float> frame(kFrame);
    for (auto _ : state) {
        std::copy(mic.begin(), mic.end(), frame.begin());
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Baseline_FrameCopy)->Unit(benchmark::kMicrosecond);

constexpr int kPeers = 10;

void BM_MixerTick10Peers(benchmark::State& state) {
    PeerMixer mixer(std::make_shared<std::atomic<bool>>(false));
    std::vector<base::NodeId> peers(kPeers);
    for (int p = 0; p < kPeers; ++p) peers[static_cast<std::size_t>(p)].fill(static_cast<std::uint8_t>(p + 1));
    const AudioFrame frame(1920, 0.05f);
    for (int i = 0; i < 3; ++i)
        for (const auto& p : peers) mixer.push_frame(p, frame);
    for (auto _ : state) {
        for (const auto& p : peers) mixer.push_frame(p, frame);  // the receive tasks' deliveries
        auto g = mixer.lock();
        auto out = PeerMixer::mix_peer_frames((*g)->peers);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_MixerTick10Peers)->Unit(benchmark::kMicrosecond);

// Baseline: ten frames copied and summed into one, with no lock, map, queue or clip.
void BM_Baseline_Sum10Frames(benchmark::State& state) {
    const AudioFrame frame(1920, 0.05f);
    for (auto _ : state) {
        std::vector<AudioFrame> frames(kPeers, frame);
        AudioFrame out = std::move(frames[0]);
        for (int p = 1; p < kPeers; ++p)
            for (std::size_t i = 0; i < out.size(); ++i) out[i] += frames[static_cast<std::size_t>(p)][i];
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Baseline_Sum10Frames)->Unit(benchmark::kMicrosecond);

void BM_JitterBufferLatency(benchmark::State& state) {
    const double rtt_ms = static_cast<double>(state.range(0));
    double mean = 0, p95 = 0, trimmed = 0, underruns = 0, final_target = 0;
    for (auto _ : state) {
        std::mt19937 rng(42);
        std::exponential_distribution<double> jitter(1.0 / (rtt_ms / 10.0 + 1.0));
        std::uniform_real_distribution<double> phase(0.0, 20.0);
        constexpr int kFrames = 3000;  // 60 s
        struct Arrival {
            double at;
            int seq;
        };
        std::vector<Arrival> arrivals;
        for (int i = 0; i < kFrames; ++i) arrivals.push_back({i * 20.0 + rtt_ms / 2 + jitter(rng), i});
        std::sort(arrivals.begin(), arrivals.end(), [](auto& a, auto& b) { return a.at < b.at; });

        PeerMixer mixer(std::make_shared<std::atomic<bool>>(false));
        const base::NodeId peer{};
        std::vector<double> arrived_at(kFrames, -1), latency;
        std::size_t next = 0;
        double next_update = 500.0;
        int played = 0, empty_ticks = 0;
        bool started = false;
        for (double tick = phase(rng); next < arrivals.size() || tick < arrivals.back().at + 400; tick += 20.0) {
            while (next < arrivals.size() && arrivals[next].at <= tick) {
                arrived_at[static_cast<std::size_t>(arrivals[next].seq)] = arrivals[next].at;
                mixer.push_frame(peer, AudioFrame(1, static_cast<float>(arrivals[next].seq)));
                ++next;
            }
            while (next_update <= tick) {
                mixer.update_jitter_targets(static_cast<std::uint32_t>(rtt_ms));
                next_update += 500.0;
            }
            auto g = mixer.lock();
            auto out = PeerMixer::mix_peer_frames((*g)->peers);
            if (out) {
                started = true;
                const auto seq = static_cast<std::size_t>((*out)[0]);
                latency.push_back(tick - arrived_at[seq]);
                ++played;
            } else if (started && next < arrivals.size()) {
                ++empty_ticks;
            }
            if (!(*g)->peers.empty()) final_target = static_cast<double>((*g)->peers.begin()->second.target_depth);
        }
        std::sort(latency.begin(), latency.end());
        double sum = 0;
        for (double l : latency) sum += l;
        mean = sum / static_cast<double>(latency.size());
        p95 = latency[latency.size() * 95 / 100];
        trimmed = kFrames - played;
        underruns = empty_ticks;
    }
    state.counters["latency_ms_mean"] = mean;
    state.counters["latency_ms_p95"] = p95;
    state.counters["frames_trimmed"] = trimmed;
    state.counters["underrun_ticks"] = underruns;
    state.counters["final_target_frames"] = final_target;
}
BENCHMARK(BM_JitterBufferLatency)->Arg(0)->Arg(40)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

std::vector<float> read_raw(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

void BM_MouthToEarDiskDriver(benchmark::State& state) {
    bench::TempDir dir("kelu-audio-bench");
    const auto in_file = dir.path / "in.raw";
    const auto out_file = dir.path / "out.raw";
    constexpr std::size_t kBurstAt = 24'000;  // 0.5 s, in frames
    {
        std::vector<float> stereo(2 * 48'000, 0.0f);
        for (std::size_t i = kBurstAt; i < kBurstAt + 4'800; ++i) {
            const float s = 0.5f * std::sin(2.0f * 3.14159265f * 1000.0f * static_cast<float>(i) / 48000.0f);
            stereo[2 * i] = stereo[2 * i + 1] = s;
        }
        std::ofstream(in_file, std::ios::binary)
            .write(reinterpret_cast<const char*>(stereo.data()), static_cast<std::streamsize>(stereo.size() * 4));
    }
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILEIN", in_file.c_str(), 1);
    ::setenv("SDL_DISKAUDIOFILE", out_file.c_str(), 1);
    ::unsetenv("SDL_DISKAUDIODELAY");
    double latency_ms = -1;
    for (auto _ : state) {
        rt::Runtime runtime(2);
        auto engine = AudioEngine::start(runtime.executor(), std::nullopt, std::nullopt, false, false);
        if (!engine) {
            state.SkipWithError(to_string(engine.error()).c_str());
            return;
        }
        auto packets = engine->take_packet_receiver();
        auto mixer = engine->take_fanout_mixer();
        int err = 0;
        OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
        std::vector<float> mono(960);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        while (std::chrono::steady_clock::now() < end) {
            while (auto p = packets->try_recv()) {
                const int n = opus_decode_float(dec, p->data(), static_cast<opus_int32>(p->size()), mono.data(), 960, 0);
                AudioFrame stereo(2 * static_cast<std::size_t>(std::max(n, 0)));
                for (int i = 0; i < n; ++i) stereo[2 * static_cast<std::size_t>(i)] = stereo[2 * static_cast<std::size_t>(i) + 1] = mono[static_cast<std::size_t>(i)];
                mixer->push_frame(base::NodeId{}, std::move(stereo));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        opus_decoder_destroy(dec);
        { AudioEngine gone(std::move(*engine)); }
        const auto out = read_raw(out_file);
        for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
            if (std::fabs(out[i]) > 0.02f) {
                latency_ms = (static_cast<double>(i / 2) - static_cast<double>(kBurstAt)) / 48.0;
                break;
            }
        }
    }
    state.counters["mouth_to_ear_ms"] = latency_ms;
}
BENCHMARK(BM_MouthToEarDiskDriver)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
