/*
 * Runs HTTP GETs on one background thread that owns a libcurl multi handle. A caller's request
 * becomes a shared transfer, is queued under a mutex and announced with a wake-up, and the caller
 * then awaits a oneshot channel. The thread moves queued transfers into its active map, lets
 * libcurl feed their bodies through the write callback, and sends each outcome back. Redirects are
 * reported rather than followed, so the caller can check the next target before connecting. A
 * caller that goes away sets an atomic flag, and the thread then drops the transfer.
 */
#include "src/client/og_fetch_http.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "platform/rt/oneshot.h"
#include "src/client/og_fetch.h"

namespace kelu_client::og_fetch::http {

namespace {

using Outcome = tl::expected<Response, Failure>;

// Shared by the waiting coroutine and the driver. libcurl keeps raw pointers to this object and
// its error buffer, so it must not move or die while the handle is in use. After submission the
// driver thread works on the fields, and `cancelled` is the one the waiter still writes.
struct Transfer {
    Request request;
    rt::oneshot::Sender<Outcome> tx;
    CURL* easy = nullptr;
    curl_slist* resolve = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string body;
    bool cap_exceeded = false;
    bool stopped = false;  // a redirect or an error status: the body is not wanted
    bool status_checked = false;
    std::atomic<bool> cancelled{false};

    // The handle goes first because libcurl does not copy the resolve list and may refer to it
    // until cleanup. By now the handle must be out of the multi handle.
    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (resolve) curl_slist_free_all(resolve);
    }
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * count;
    // The final headers are in by the first body bytes, so the status is looked at once, here. A
    // 3xx without a Location target is not stopped and its body is read like any other.
    if (!t->status_checked) {
        t->status_checked = true;
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location);
        if (status >= 400 || (status >= 300 && status < 400 && location)) t->stopped = true;
    }
    if (t->stopped) return 0;  // ends the transfer; reported as the status, not as an error
    // Written as a subtraction so that no sum can overflow; the body never exceeds the cap, so it
    // cannot wrap either. With a cap of 1048576 and 1048000 bytes held, 576 more are accepted and
    // 577 are refused.
    if (len > t->request.cap - t->body.size()) {
        t->cap_exceeded = true;
        return 0;
    }
    t->body.append(data, len);
    return len;
}

// Drives every transfer of the process on one thread.
class Driver {
public:
    Driver() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        // Started last, since run() uses the multi handle at once.
        thread_ = std::thread([this] { run(); });
    }
    ~Driver() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        curl_multi_wakeup(multi_);
        // active_ belongs to the driver thread and may be touched here only after the join.
        // Handles then leave the multi handle before clearing the map can destroy them.
        thread_.join();
        for (auto& [easy, t] : active_) curl_multi_remove_handle(multi_, easy);
        active_.clear();  // the senders go: waiting receivers get nothing
        curl_multi_cleanup(multi_);
    }

    static Driver& instance() {
        static Driver driver;
        return driver;
    }

    void submit(std::shared_ptr<Transfer> t) {
        {
            std::lock_guard lk(mu_);
            pending_.push_back(std::move(t));
        }
        // curl_multi_wakeup may be called from any thread, and it ends a poll that could otherwise
        // sleep up to 10 seconds.
        curl_multi_wakeup(multi_);
    }

    void wake() { curl_multi_wakeup(multi_); }

private:
    void run() {
        for (;;) {
            std::vector<std::shared_ptr<Transfer>> incoming;
            {
                std::lock_guard lk(mu_);
                if (stop_) return;
                // Taking the whole queue at once keeps the lock short; transfers are started
                // without it, so submitters do not wait on libcurl.
                incoming.swap(pending_);
            }
            for (auto& t : incoming) start(std::move(t));
            int running = 0;
            curl_multi_perform(multi_, &running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                // The message is no longer valid once finish removes the handle, so its fields are
                // passed as values and `msg` is not read again.
                finish(msg->easy_handle, msg->data.result);
            }
            reap_cancelled();
            // While transfers run, bounded so an aborted waiter's transfer goes soon even without a
            // wake-up; idle, submissions wake it.
            curl_multi_poll(multi_, nullptr, 0, active_.empty() ? 10000 : 100, nullptr);
        }
    }

    void start(std::shared_ptr<Transfer> t) {
        // A waiter may have gone while its request was still queued; no connection is opened for
        // it.
        if (t->cancelled.load()) return;
        t->easy = curl_easy_init();
        if (!t->easy) {
            t->tx.send(tl::unexpected(Failure{Failure::Kind::Transport, "could not create an HTTP request"}));
            return;
        }
        CURL* e = t->easy;
        const Request& r = t->request;
        curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        // Zero would mean no time limit to libcurl, so a spent budget, say 0 or -20 ms, becomes 1
        // ms.
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, r.timeout.count())));
        // Keeps libcurl from using signals for timeouts, which would be unsafe in a program with
        // several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
        // Proxies come from the environment (libcurl's default). Through a proxy the name in the URL
        // is resolved by the proxy, so the pin below does not hold there.
        if (r.pin) {
            // The list has to last as long as the handle uses it, so the transfer owns it and
            // frees it in its destructor.
            t->resolve = curl_slist_append(nullptr, r.pin->c_str());
            curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve);
        }
        if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
            t->tx.send(tl::unexpected(Failure{Failure::Kind::Transport, "could not start an HTTP request"}));
            return;
        }
        active_.emplace(e, std::move(t));
    }

    void finish(CURL* easy, CURLcode result) {
        auto it = active_.find(easy);
        if (it == active_.end()) return;
        // Holding the transfer here keeps the easy handle alive for the queries below, after the
        // map entry is gone.
        std::shared_ptr<Transfer> t = std::move(it->second);
        active_.erase(it);
        curl_multi_remove_handle(multi_, easy);
        // Tested before the result code, because stopping at the cap also shows up as a write
        // error.
        if (t->cap_exceeded) {
            t->tx.send(tl::unexpected(Failure{Failure::Kind::CapExceeded, "body exceeds its limit"}));
            return;
        }
        // A write error with `stopped` set was caused by on_write itself and counts as success: a
        // 404 reaches the caller as a response with status 404 and no body, not as a failure.
        if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t->stopped)) {
            std::string text = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(result));
            t->tx.send(tl::unexpected(Failure{Failure::Kind::Transport, std::move(text)}));
            return;
        }
        Response resp;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &resp.status);
        if (resp.status >= 300 && resp.status < 400) {
            char* location = nullptr;
            curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
            // Copied because the string belongs to the easy handle. It is asked for again here
            // since a redirect without a body never calls on_write.
            if (location) resp.redirect_url = std::string(location);
        }
        if (!t->stopped) resp.body = std::move(t->body);
        t->tx.send(std::move(resp));
    }

    void reap_cancelled() {
        for (auto it = active_.begin(); it != active_.end();) {
            // Either sign means nobody is waiting, so no outcome is sent. The handle leaves the
            // multi handle before the erase, which may destroy it.
            if (it->second->cancelled.load() || it->second->tx.is_closed()) {
                curl_multi_remove_handle(multi_, it->first);
                it = active_.erase(it);
            } else {
                ++it;
            }
        }
    }

    CURLM* multi_ = nullptr;
    // Guards stop_ and pending_, the members shared between submitters and the driver thread.
    std::mutex mu_;
    bool stop_ = false;
    std::vector<std::shared_ptr<Transfer>> pending_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // driver thread only
    std::thread thread_;
};

// Marks the transfer dropped when its waiter goes away first (the task was aborted).
struct DropOnExit {
    std::shared_ptr<Transfer> t;
    ~DropOnExit() {
        // Also runs after a normal finish, where the flag has no effect because the transfer has
        // already left the active map.
        if (!t->cancelled.exchange(true)) Driver::instance().wake();
    }
};

}  // namespace

rt::Task<tl::expected<Response, Failure>> perform(Request request) {
    auto t = std::make_shared<Transfer>();
    t->request = std::move(request);
    auto [tx, rx] = rt::oneshot::channel<Outcome>();
    t->tx = std::move(tx);
    Driver& driver = Driver::instance();
    // Set up before the submission, so an abort during the wait below destroys it with the frame
    // and cancels the transfer.
    DropOnExit drop{t};
    driver.submit(t);
    auto received = rx.recv();
    std::optional<Outcome> outcome = co_await std::move(received);
    // Empty when the driver let the sender go without an outcome, as its destructor does for
    // transfers still active.
    if (!outcome) co_return tl::unexpected(Failure{Failure::Kind::Transport, "HTTP request dropped"});
    co_return std::move(*outcome);
}

}  // namespace kelu_client::og_fetch::http
