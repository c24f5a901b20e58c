// The URL guard: which addresses a preview request may reach.
#include <netdb.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/rt/oneshot.h"
#include "platform/rt/blocking.h"
#include "platform/rt/time.h"
#include "src/client/og_fetch.h"

namespace kelu_client::og_fetch {

namespace {

bool in_v4(std::uint32_t a, std::uint32_t net, int prefix) {
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (a & mask) == (net & mask);
}

constexpr std::uint32_t v4(int a, int b, int c, int d) {
    return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

bool ipv4_blocked(std::uint32_t a, bool allow_loopback) {
    if (allow_loopback && in_v4(a, v4(127, 0, 0, 0), 8)) return false;
    struct Range {
        std::uint32_t net;
        int prefix;
    };
    static constexpr Range kBlocked[] = {
        {v4(0, 0, 0, 0), 8},     {v4(10, 0, 0, 0), 8},     {v4(100, 64, 0, 0), 10}, {v4(127, 0, 0, 0), 8},
        {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},  {v4(192, 0, 0, 0), 24},  {v4(192, 168, 0, 0), 16},
        {v4(198, 18, 0, 0), 15},  {v4(224, 0, 0, 0), 4},    {v4(240, 0, 0, 0), 4},
    };
    for (const Range& r : kBlocked) {
        if (in_v4(a, r.net, r.prefix)) return true;
    }
    return false;
}

std::uint32_t low32(const std::array<std::uint16_t, 8>& p) { return (std::uint32_t(p[6]) << 16) | p[7]; }

// The range is half-open: `to` itself is not tested.
bool all_zero(const std::array<std::uint16_t, 8>& p, int from, int to) {
    for (int i = from; i < to; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

bool ipv6_blocked(const std::array<std::uint16_t, 8>& p, bool allow_loopback) {
    const bool loopback = all_zero(p, 0, 7) && p[7] == 1;
    if (loopback) return !allow_loopback;
    if (all_zero(p, 0, 8)) return true;  // ::
    // Addresses that carry an IPv4 address are judged by it.
    if (all_zero(p, 0, 5) && p[5] == 0xffff) return ipv4_blocked(low32(p), allow_loopback);  // ::ffff:0:0/96
    if (all_zero(p, 0, 6)) return ipv4_blocked(low32(p), allow_loopback);                    // ::/96
    if (p[0] == 0x64 && p[1] == 0xff9b && all_zero(p, 2, 6)) return ipv4_blocked(low32(p), allow_loopback);
    // 64:ff9b:1::/48, local-use NAT64: the IPv4 address in the last 32 bits, as the /96 prefixes put it
    if (p[0] == 0x64 && p[1] == 0xff9b && p[2] == 1) return ipv4_blocked(low32(p), allow_loopback);
    if (p[0] == 0x2002) return ipv4_blocked((std::uint32_t(p[1]) << 16) | p[2], allow_loopback);  // 6to4
    // The mask keeps seven bits, so pieces starting with fc and fd both match.
    if ((p[0] & 0xfe00) == 0xfc00) return true;  // fc00::/7 unique local
    // Ten bits are kept, so the first piece may be anything from 0xfe80 to 0xfebf.
    if ((p[0] & 0xffc0) == 0xfe80) return true;  // fe80::/10 link-local
    if ((p[0] & 0xffc0) == 0xfec0) return true;  // fec0::/10 site-local
    if ((p[0] & 0xff00) == 0xff00) return true;  // ff00::/8 multicast
    return false;
}

// The policy's resolver on the blocking pool, waited for until the deadline. A lookup that outlives
// it finishes on its own and is dropped.
rt::Task<tl::expected<std::vector<IpAddress>, std::string>> resolve_until(
    const Resolver& resolve, std::string host, std::chrono::steady_clock::time_point deadline) {
    using Result = tl::expected<std::vector<IpAddress>, std::string>;
    auto [tx, rx] = rt::oneshot::channel<Result>();
    auto ex = co_await asio::this_coro::executor;
    // The lookup coroutine can outlive resolve_until, so it takes the resolver, the name and the
    // sender by value and captures nothing. A reference to this frame would dangle once the
    // deadline has passed.
    auto lookup = [](Resolver fn, std::string name, rt::oneshot::Sender<Result> out) -> rt::Task<void> {
        auto blocking = rt::spawn_blocking([fn = std::move(fn), name = std::move(name)] { return fn(name); });
        Result r = co_await std::move(blocking);
        out.send(std::move(r));
    };
    rt::spawn(ex, lookup(resolve, std::move(host), std::move(tx)));
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return tl::unexpected(std::string("Operation timed out"));
    auto waited = rt::timeout(left, rx.recv());
    auto got = co_await std::move(waited);
    // The result has two layers: an empty outer one means the time ran out, an empty inner one
    // means the sender went away without a value. What lies inside may still be the resolver's own
    // error, which is passed on unchanged.
    if (!got) co_return tl::unexpected(std::string("Operation timed out while resolving the host"));
    if (!*got) co_return tl::unexpected(std::string("host lookup failed"));
    co_return std::move(**got);
}

}  // namespace

std::string to_string(const IpAddress& address) {
    if (const auto* a = std::get_if<url::Ipv4>(&address)) return url::serialize_ipv4(a->address);
    return url::serialize_ipv6(std::get<url::Ipv6>(address).pieces);
}

std::optional<std::string> check_address(const IpAddress& address, bool allow_loopback) {
    bool blocked = false;
    if (const auto* a = std::get_if<url::Ipv4>(&address)) {
        blocked = ipv4_blocked(a->address, allow_loopback);
    } else {
        blocked = ipv6_blocked(std::get<url::Ipv6>(address).pieces, allow_loopback);
    }
    if (!blocked) return std::nullopt;
    // The text shows the address as it was given, not the IPv4 address it may carry, so a refused
    // mapped address is reported in its IPv6 form.
    return fmt::format("Blocked private/reserved IP: {}", to_string(address));
}

tl::expected<std::vector<IpAddress>, std::string> system_resolve(const std::string& host) {
    addrinfo hints{};
    // Both families are asked for, since every address of the name has to be judged. Naming one
    // socket type keeps getaddrinfo from repeating each address per type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return tl::unexpected(fmt::format("failed to look up {}: {}", host, gai_strerror(rc)));
    // Owns the list from here on, so each later return frees it. On the error path above there is
    // no list to free.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(res, freeaddrinfo);
    std::vector<IpAddress> out;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        IpAddress addr;
        if (ai->ai_family == AF_INET) {
            sockaddr_in sin;
            std::memcpy(&sin, ai->ai_addr, sizeof sin);
            addr = url::Ipv4{ntohl(sin.sin_addr.s_addr)};
        } else if (ai->ai_family == AF_INET6) {
            sockaddr_in6 sin6;
            std::memcpy(&sin6, ai->ai_addr, sizeof sin6);
            url::Ipv6 v6;
            for (int i = 0; i < 8; ++i) {
                // Joins two network-order bytes into one piece whatever the machine's byte order:
                // 0xfe and 0x80 become 0xfe80.
                v6.pieces[i] = std::uint16_t((sin6.sin6_addr.s6_addr[2 * i] << 8) | sin6.sin6_addr.s6_addr[2 * i + 1]);
            }
            addr = v6;
        } else {
            continue;
        }
        // Drops duplicates while keeping the resolver's order; the linear search suits the short
        // lists a name gives.
        if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
    }
    // Reached when the lookup succeeded but held no entry of either IP family.
    if (out.empty()) return tl::unexpected(fmt::format("no address found for {}", host));
    return out;
}

// g++ 12 pairs Asio's coroutine-frame allocation with the frame's operator delete here (it frees it
// correctly).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
rt::Task<tl::expected<GuardedUrl, std::string>> validate_url(std::string url_text, GuardPolicy policy,
                                                             std::chrono::steady_clock::time_point deadline) {
    auto parsed = url::Url::parse(url_text);
    if (!parsed) co_return tl::unexpected(std::string(url::to_string(parsed.error())));
    const std::string& scheme = parsed->scheme();
    if (scheme != "http" && scheme != "https") co_return tl::unexpected(fmt::format("Blocked scheme: {}", scheme));
    if (!parsed->host() || std::holds_alternative<url::EmptyHost>(*parsed->host()))
        co_return tl::unexpected(std::string("No host in URL"));
    // The parse moves into the result here, so `parsed` and the `scheme` reference into it must
    // not be read afterwards. The host is taken again from `out.url`, which stays in place until
    // the return.
    GuardedUrl out{std::move(*parsed), {}};
    const url::Host& host = *out.url.host();
    // The URL parser has already read every IPv4 form (127.1, 0x7f.1) and bracketed IPv6 text.
    if (const auto* a = std::get_if<url::Ipv4>(&host)) {
        out.addresses.push_back(*a);
    } else if (const auto* a6 = std::get_if<url::Ipv6>(&host)) {
        out.addresses.push_back(*a6);
    } else if (const auto* d = std::get_if<url::Domain>(&host)) {
        auto found = co_await resolve_until(policy.resolve, d->name, deadline);
        if (!found) co_return tl::unexpected(std::move(found.error()));
        std::optional<std::string> first_refusal;
        for (const IpAddress& addr : *found) {
            auto refusal = check_address(addr, policy.allow_loopback);
            if (!refusal) {
                out.addresses.push_back(addr);
            } else if (!first_refusal) {
                first_refusal = std::move(refusal);
            }
        }
        if (out.addresses.empty()) {
            // The fallback text serves a resolver that returns an empty list instead of an error,
            // since then no address was there to be refused.
            co_return tl::unexpected(first_refusal.value_or(fmt::format("no address found for {}", d->name)));
        }
        co_return out;
    } else {
        co_return tl::unexpected(std::string("No host in URL"));
    }
    // Only address literals get here, with exactly one entry; the domain branch has checked its
    // own addresses and returned.
    if (auto refusal = check_address(out.addresses.front(), policy.allow_loopback)) co_return tl::unexpected(*refusal);
    co_return out;
}
#pragma GCC diagnostic pop

rt::Task<tl::expected<GuardedUrl, std::string>> validate_url(std::string url_text) {
    // The default policy uses the system resolver and refuses loopback. The deadline is fixed when
    // this coroutine's body runs, and the lookup is measured against it.
    auto inner = validate_url(std::move(url_text), GuardPolicy{}, std::chrono::steady_clock::now() + kTotalTimeout);
    co_return co_await std::move(inner);
}

}  // namespace kelu_client::og_fetch
