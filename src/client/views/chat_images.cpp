#include "src/client/views/chat_images.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace kelu_client::views::chat {

namespace {

struct Key {
    std::uint64_t id;
    std::uint32_t w, h;
    bool operator<(const Key& o) const { return std::tie(id, w, h) < std::tie(o.id, o.w, o.h); }
};

struct Entry {
    gui::ImageHandle handle;
    bool done = false;  // decoded or failed
};

struct Job {
    Key key;
    SharedBytes bytes;
};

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

    DrawnImage get(const ImageRef& ref, ImageBox box) {
        if (!ref.bytes) return {};
        Key key{ref.id, box.max_width, box.max_height};
        std::lock_guard lock(mu_);
        auto [it, fresh] = cache_.try_emplace(key);
        if (!fresh) return DrawnImage{it->second.handle, !it->second.done};
        queue_.push_back(Job{key, ref.bytes});
        if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
        cv_.notify_all();
        return DrawnImage{nullptr, true};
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
            gui::ImageHandle out;
            if (auto decoded = gui::decode_image(*job.bytes, image_decode_limits()))
                out = fit_image(*decoded, ImageBox{job.key.w, job.key.h});
            lock.lock();
            auto& e = cache_[job.key];
            e.handle = std::move(out);
            e.done = true;
            busy_ = false;
            if (queue_.empty()) idle_cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_, idle_cv_;
    std::map<Key, Entry> cache_;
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

DrawnImage drawn_image(const ImageRef& image, ImageBox box) { return decoder().get(image, box); }

std::uint64_t image_state_key(const ImageRef& image, ImageBox box) {
    auto d = drawn_image(image, box);
    return hash_mix(image.id, d.handle ? 2 : d.pending ? 1 : 3);
}

void wait_for_image_decodes() { decoder().wait_idle(); }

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
