// A scripted HTTP/1.1 server on 127.0.0.1 (an OS-chosen port) for the link-preview tests: each
// request target gets its reply (status, headers, body, gzip, a delay, a slow trickle); every request
// is recorded. One thread accepts; each connection is served on its own thread and closed after one
// reply. The destructor stops everything, ending trickles and blocked reads.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <zlib.h>

namespace preview_test {

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool gzip = false;                            // body sent gzip-compressed, with Content-Encoding
    std::chrono::milliseconds delay{0};           // before the status line
    std::size_t trickle_bytes = 0;                // when set: the body in pieces of this size ...
    std::chrono::milliseconds trickle_every{0};   // ... one piece per period
    // Compared with the body as sent, after any compression. With a 10-byte body and 100 here, the
    // client is told 100, gets 10 and then sees the stream end early.
    std::size_t declared_length = 0;              // Content-Length to announce when larger than the body
};

struct SeenRequest {
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
};

// Big-endian, as PNG stores its integers: 258 becomes the bytes 00 00 01 02.
inline std::string be32(std::uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// The length field counts only the data, while the CRC covers type and data together. An empty
// chunk such as IEND therefore still takes 12 bytes.
inline std::string png_chunk(const std::string& type, const std::string& data) {
    std::string c = type + data;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(c.data()), static_cast<uInt>(c.size()));
    return be32(static_cast<std::uint32_t>(data.size())) + c + be32(static_cast<std::uint32_t>(crc));
}

// A grey PNG of w × h; with `pixels` false only its header (what a size check reads).
inline std::string png(std::uint32_t w, std::uint32_t h, bool pixels = true) {
    std::string ihdr = be32(w) + be32(h) + std::string{8, 0, 0, 0, 0};  // 8-bit grey
    std::string out = "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", ihdr);
    if (pixels) {
        std::string raw;
        // Each row starts with filter byte 0 (no filtering), then has one byte per pixel: w = 3
        // gives 00 7f 7f 7f.
        for (std::uint32_t y = 0; y < h; ++y) raw += std::string(1 + w, '\x7f').replace(0, 1, 1, '\0');
        // `n` goes in as the buffer's capacity and comes back as the compressed length, so `z`
        // must be cut to it before it is wrapped in a chunk.
        uLongf n = compressBound(static_cast<uLong>(raw.size()));
        std::string z(n, '\0');
        compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
                 static_cast<uLong>(raw.size()));
        z.resize(n);
        out += png_chunk("IDAT", z);
    }
    return out + png_chunk("IEND", "");
}

// Compresses everything in a single deflate call, which works because deflateBound sizes the
// output for the worst case. Adding 16 to the window bits selects the gzip wrapper instead of
// zlib's own.
inline std::string gzip(std::string_view data) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// `mu_` guards the routes, the recorded requests, the cut count and the socket and thread lists,
// which the test's thread shares with the accept and connection threads. Handlers run on
// connection threads, possibly several at once, so state they capture needs its own protection.
class Server {
public:
    using Handler = std::function<Reply(const SeenRequest&)>;

    // Throws when the address cannot be bound (no IPv6 loopback on the machine, for "::1").
    explicit Server(std::string address = "127.0.0.1")
        : address_(std::move(address)), acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address(address_), 0)) {
        // Binding to port 0 lets the OS choose, so the real port is read back here. The acceptor
        // already listens, so clients may connect as soon as the constructor returns.
        port_ = acceptor_.local_endpoint().port();
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

    ~Server() {
        // The order matters: the flag is set before the wake-up connection, so the accept loop
        // sees it and leaves. Once that thread is joined, no socket or thread can be added behind
        // the cleanup below.
        stop_ = true;
        {
            // wake the blocked accept
            asio::ip::tcp::socket s(io_);
            std::error_code ec;
            s.connect(asio::ip::tcp::endpoint(asio::ip::make_address(address_), port_), ec);
        }
        accept_thread_.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard lk(mu_);
            // Shutting the sockets down ends reads and writes that block in `serve`. The threads
            // are joined after the lock is released, because they may still need `mu_` to finish.
            for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
    }

    std::uint16_t port() const { return port_; }
    std::string base() const {
        const bool v6 = address_.find(':') != std::string::npos;
        return "http://" + (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_);
    }
    std::string url(std::string_view target) const { return base() + std::string(target); }

    void route(std::string target, Reply reply) {
        route(std::move(target), [reply = std::move(reply)](const SeenRequest&) { return reply; });
    }
    void route(std::string target, Handler h) {
        std::lock_guard lk(mu_);
        // Replaces an earlier route for the same target. The match is exact, query string
        // included.
        routes_[std::move(target)] = std::move(h);
    }

    std::vector<SeenRequest> requests() const {
        std::lock_guard lk(mu_);
        return seen_;
    }

    // Waits (up to `limit`) until `n` requests have come in.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lk(mu_);
        // Requests that came in before the call count too. A request is recorded before its
        // handler and delay run, so its reply may still be pending when this returns true.
        return events_.wait_for(lk, limit, [&] { return seen_.size() >= n; });
    }

    // Waits (up to `limit`) until `n` replies have been cut off by the client closing its end.
    bool wait_for_cut_replies(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lk(mu_);
        // Only a failed body write counts. A closed client shows up when a later write fails, so a
        // trickled body reveals it more readily than a short one sent at once.
        return events_.wait_for(lk, limit, [&] { return cut_replies_ >= n; });
    }

private:
    void accept_loop() {
        while (!stop_) {
            auto sock = std::make_shared<asio::ip::tcp::socket>(io_);
            std::error_code ec;
            acceptor_.accept(*sock, ec);
            // `stop_` is tested again because the destructor's wake-up connection is accepted like
            // any other.
            if (ec || stop_) break;
            std::lock_guard lk(mu_);
            sockets_.push_back(sock);
            threads_.emplace_back([this, sock] { serve(*sock); });
        }
    }

    void serve(asio::ip::tcp::socket& sock) {
        std::error_code ec;
        asio::streambuf buf;
        asio::read_until(sock, buf, "\r\n\r\n", ec);
        if (ec) return;
        std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
        SeenRequest req;
        std::size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        // The target lies between the first and last space: "GET /a?b=1 HTTP/1.1" gives "/a?b=1".
        // A line with fewer than two spaces is dropped unrecorded.
        std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
        if (sp1 == std::string::npos || sp2 <= sp1) return;
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = line_end + 2;
        while (pos < head.size()) {
            std::size_t e = head.find("\r\n", pos);
            if (e == std::string::npos || e == pos) break;
            std::string line = head.substr(pos, e - pos);
            std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                // A repeated header keeps its last value.
                req.headers[name] = value;
            }
            pos = e + 2;
        }
        Handler h;
        {
            std::lock_guard lk(mu_);
            seen_.push_back(req);
            events_.notify_all();
            auto it = routes_.find(req.target);
            // The handler is copied out so that it runs without the lock; a slow one doesn't hold
            // up other requests, and it may call the server's own methods.
            if (it != routes_.end()) h = it->second;
        }
        Reply reply = h ? h(req) : Reply{404, {}, "not found"};
        if (reply.delay.count() > 0 && !pause(reply.delay)) return;
        std::string body = reply.gzip ? gzip(reply.body) : reply.body;
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
        for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
        if (reply.gzip) out += "Content-Encoding: gzip\r\n";
        out += "Content-Length: " + std::to_string(std::max(body.size(), reply.declared_length)) + "\r\n";
        out += "Connection: close\r\n\r\n";
        asio::write(sock, asio::buffer(out), ec);
        if (ec) return;
        if (reply.trickle_bytes == 0) {
            asio::write(sock, asio::buffer(body), ec);
        } else {
            // Every piece waits first, including the first one. Ten bytes in pieces of 4 go out as
            // 4, 4 and 2.
            for (std::size_t at = 0; at < body.size() && !ec; at += reply.trickle_bytes) {
                if (!pause(reply.trickle_every)) return;
                asio::write(sock, asio::buffer(body.data() + at, std::min(reply.trickle_bytes, body.size() - at)), ec);
            }
        }
        if (ec) {
            std::lock_guard lk(mu_);
            ++cut_replies_;
            events_.notify_all();
            return;
        }
        // Ends the stream for the client, then reads until it closes its side or the destructor
        // shuts the socket down.
        sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        // let the client read everything before the socket goes
        char sink[256];
        while (!ec) sock.read_some(asio::buffer(sink), ec);
    }

    // Sleeps in small steps; false once the server is stopping.
    bool pause(std::chrono::milliseconds d) {
        // Steps of at most 10 ms let a long delay notice the stop flag quickly.
        const auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) {
            if (stop_) return false;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                std::chrono::milliseconds(10), until - std::chrono::steady_clock::now()));
        }
        return !stop_;
    }

    std::string address_;
    // Must be declared before the acceptor and sockets, which are built on it and must be
    // destroyed first.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::map<std::string, Handler> routes_;
    std::vector<SeenRequest> seen_;
    std::size_t cut_replies_ = 0;
    std::condition_variable events_;
    std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets_;
    std::vector<std::thread> threads_;
    std::thread accept_thread_;
};

}  // namespace preview_test
