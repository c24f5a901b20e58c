#include "src/client/views/chat_images.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace kelu_client::views::chat {

namespace {

struct Entry {
    bool header_read = false;
    std::optional<gui::ImageSize> size;  // none: the header was refused
    ImageBox box;                        // of the last request
    gui::ImageHandle handle;             // the last finished decode
    bool queued = false;                 // a decode at `box` is waiting or running
    bool done = false;                   // a decode at `box` has finished (no handle: it failed)
    std::uint64_t shown = 0;             // when last asked for (a tick of the decoder's clock)
};

// Decoded pixels kept at most; past this the images shown longest ago are let go (and decoded
// again if they come back into view). A viewport holds far fewer.
constexpr std::size_t kKeptPixelBytes = 48u << 20;

struct Job {
    std::uint64_t id;
    ImageBox box;
    SharedBytes bytes;          // received bytes to decode, or
    gui::ImageHandle source;    // an image decoded already, to scale down
};

using FitKey = std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>;

// A scaled-down copy of a decoded image; it goes once the image it came from is gone.
struct Fit {
    std::weak_ptr<const gui::ImageData> source;
    gui::ImageHandle fitted;
    bool done = false;
};

// Whether the image is within the box already (then it is drawn as it is).
bool within(const gui::ImageData& image, ImageBox box) {
    return (!box.max_width || image.width <= box.max_width) && (!box.max_height || image.height <= box.max_height);
}

// The cache and its one decoding thread. The thread is stopped and joined at exit.
class Decoder {
public:
    ~Decoder() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (worker_.joinable()) worker_.join();
    }

    ImageState state(const ImageRef& ref) {
        if (!ref.bytes) return ImageState{nullptr, false, true, 0, 0};
        std::unique_lock lock(mu_);
        if (!cache_[ref.id].header_read) {
            // read outside the lock: the header of a large file may take a moment to find
            lock.unlock();
            auto size = gui::image_size(*ref.bytes, image_decode_limits());
            lock.lock();
            auto& e = cache_[ref.id];
            if (!e.header_read) {
                e.header_read = true;
                if (size) e.size = *size;
            }
        }
        const Entry& e = cache_[ref.id];
        if (!e.size) return ImageState{nullptr, false, true, 0, 0};
        return ImageState{e.handle, e.queued, e.done && !e.handle && !e.queued, e.size->width, e.size->height};
    }

    void request(const ImageRef& ref, ImageBox box) {
        if (!ref.bytes) return;
        std::lock_guard lock(mu_);
        auto& e = cache_[ref.id];
        e.shown = ++clock_;
        if (e.header_read && !e.size) return;
        if (e.box == box && (e.queued || e.done)) return;
        e.box = box;
        e.queued = true;
        e.done = false;
        queue_.push_back(Job{ref.id, box, ref.bytes, nullptr});
        if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
        cv_.notify_all();
    }

    DrawnImage fit(const gui::ImageHandle& image, ImageBox box) {
        if (within(*image, box)) return {image, false};
        const FitKey key{image->id, box.max_width, box.max_height};
        std::lock_guard lock(mu_);
        if (auto it = fits_.find(key); it != fits_.end() && !it->second.source.expired())
            return {it->second.fitted, !it->second.done};
        std::erase_if(fits_, [](const auto& e) { return e.second.source.expired(); });
        fits_[key] = Fit{image, nullptr, false};
        queue_.push_back(Job{image->id, box, nullptr, image});
        if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
        cv_.notify_all();
        return {nullptr, true};
    }

    // 0: not asked for, 1: being scaled, 2: ready.
    int fit_state(const gui::ImageHandle& image, ImageBox box) {
        if (within(*image, box)) return 2;
        std::lock_guard lock(mu_);
        auto it = fits_.find(FitKey{image->id, box.max_width, box.max_height});
        if (it == fits_.end() || it->second.source.expired()) return 0;
        return it->second.done ? 2 : 1;
    }

    void wait_idle() {
        std::unique_lock lock(mu_);
        idle_cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
    }

private:
    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            Job job = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            lock.unlock();
            if (job.source) {
                gui::ImageHandle out = fit_image(job.source, job.box);
                job.source.reset();
                lock.lock();
                if (auto it = fits_.find(FitKey{job.id, job.box.max_width, job.box.max_height}); it != fits_.end()) {
                    it->second.fitted = std::move(out);
                    it->second.done = true;
                }
                busy_ = false;
                if (queue_.empty()) idle_cv_.notify_all();
                continue;
            }
            gui::ImageHandle out;
            if (auto decoded = gui::decode_image(*job.bytes, image_decode_limits())) {
                out = fit_image(*decoded, job.box);
                decoded->reset();  // the full-size pixels go before the lock is taken
            }
            job.bytes.reset();
            // the decoder's scratch of tens of megabytes would otherwise stay with this thread's heap
            ::malloc_trim(0);
            lock.lock();
            auto& e = cache_[job.id];
            if (e.box == job.box) {  // else a later request for another box is queued
                if (e.handle) kept_ -= e.handle->rgba.size();
                e.handle = std::move(out);
                if (e.handle) kept_ += e.handle->rgba.size();
                e.done = true;
                e.queued = false;
                let_go_oldest(job.id);
            }
            busy_ = false;
            if (queue_.empty()) idle_cv_.notify_all();
        }
    }

    // Drops the pixels of the images shown longest ago while more than the budget is kept
    // (never those of `keep`, just decoded). Under the lock.
    void let_go_oldest(std::uint64_t keep) {
        while (kept_ > kKeptPixelBytes) {
            Entry* oldest = nullptr;
            for (auto& [id, e] : cache_)
                if (id != keep && e.handle && !e.queued && (!oldest || e.shown < oldest->shown)) oldest = &e;
            if (!oldest) return;
            kept_ -= oldest->handle->rgba.size();
            oldest->handle.reset();
            oldest->done = false;  // asked for again when shown again
        }
    }

    std::mutex mu_;
    std::condition_variable cv_, idle_cv_;
    std::uint64_t clock_ = 0;
    std::size_t kept_ = 0;  // bytes of decoded pixels held
    std::unordered_map<std::uint64_t, Entry> cache_;
    std::map<FitKey, Fit> fits_;
    std::deque<Job> queue_;
    bool busy_ = false, stop_ = false;
    std::thread worker_;
};

Decoder& decoder() {
    static Decoder d;
    return d;
}

}  // namespace

gui::ImageLimits image_decode_limits() { return gui::ImageLimits{}; }

ImageState image_state(const ImageRef& image) { return decoder().state(image); }

void request_image(const ImageRef& image, ImageBox box) { decoder().request(image, box); }

DrawnImage drawn_image(const ImageRef& image, ImageBox box) {
    request_image(image, box);
    const ImageState st = image_state(image);
    return DrawnImage{st.handle, st.pending};
}

std::uint64_t image_state_key(const ImageRef& image) {
    const ImageState st = image_state(image);
    const std::uint64_t h = hash_mix(image.id, st.handle ? st.handle->id : 0);
    return hash_mix(h, st.failed ? 3 : st.pending ? 1 : 0);
}

void wait_for_image_decodes() { decoder().wait_idle(); }

DrawnImage drawn_image(const gui::ImageHandle& image, ImageBox box) {
    if (!image) return {};
    return decoder().fit(image, box);
}

std::uint64_t image_state_key(const gui::ImageHandle& image, ImageBox box) {
    if (!image) return 0;
    return hash_mix(hash_mix(hash_mix(image->id, box.max_width), box.max_height), decoder().fit_state(image, box));
}

gui::ImageHandle fit_image(const gui::ImageHandle& image, ImageBox box) {
    if (!image || image->width == 0 || image->height == 0) return image;
    double scale = 1.0;
    if (box.max_width && image->width > box.max_width) scale = std::min(scale, double(box.max_width) / image->width);
    if (box.max_height && image->height > box.max_height)
        scale = std::min(scale, double(box.max_height) / image->height);
    if (scale >= 1.0) return image;
    const std::uint32_t sw = image->width, sh = image->height;
    const auto dw = std::max<std::uint32_t>(1, std::uint32_t(sw * scale + 0.5));
    const auto dh = std::max<std::uint32_t>(1, std::uint32_t(sh * scale + 0.5));
    std::vector<std::uint8_t> out(std::size_t(dw) * dh * 4);
    // Each target pixel averages the source pixels its area covers.
    std::vector<std::uint32_t> x0(dw + 1);
    for (std::uint32_t x = 0; x <= dw; ++x) x0[x] = std::uint32_t(std::uint64_t(x) * sw / dw);
    for (std::uint32_t y = 0; y < dh; ++y) {
        const std::uint32_t ya = std::uint32_t(std::uint64_t(y) * sh / dh);
        const std::uint32_t yb = std::max(ya + 1, std::uint32_t(std::uint64_t(y + 1) * sh / dh));
        for (std::uint32_t x = 0; x < dw; ++x) {
            const std::uint32_t xa = x0[x], xb = std::max(xa + 1, x0[x + 1]);
            std::uint64_t acc[4] = {0, 0, 0, 0};
            for (std::uint32_t sy = ya; sy < yb; ++sy) {
                const std::uint8_t* p = &image->rgba[(std::size_t(sy) * sw + xa) * 4];
                for (std::uint32_t sx = xa; sx < xb; ++sx, p += 4)
                    for (int c = 0; c < 4; ++c) acc[c] += p[c];
            }
            const std::uint64_t n = std::uint64_t(yb - ya) * (xb - xa);
            std::uint8_t* q = &out[(std::size_t(y) * dw + x) * 4];
            for (int c = 0; c < 4; ++c) q[c] = std::uint8_t(acc[c] / n);
        }
    }
    return gui::image_from_rgba(dw, dh, std::move(out));
}

}  // namespace kelu_client::views::chat
