// Link-preview fetches against a scripted server on loopback: the guard, the pin, redirects, caps,
// the deadline, and the readers of pages, tweets and watch pages.
#include "src/client/og_fetch.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "client/preview_server.h"
#include "platform/rt/runtime.h"

namespace og = kelu_client::og_fetch;
using preview_test::png;
using preview_test::Reply;
using preview_test::Server;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The host goes through the URL parser, so it must be written as in a URL: IPv6 needs brackets, as
// in "[::1]". A host that is a name holds neither address type, and std::get throws
// std::bad_variant_access for it.
og::IpAddress address(const std::string& host) {
    auto u = url::Url::parse("http://" + host + "/");
    EXPECT_TRUE(u.has_value()) << host;
    if (const auto* a = std::get_if<url::Ipv4>(&*u->host())) return *a;
    return std::get<url::Ipv6>(*u->host());
}

// A resolver that knows only the names it is given.
og::Resolver fake_resolver(std::map<std::string, std::vector<std::string>> names) {
    // The closure owns the map, so it outlives the call that built it. Addresses come back in the
    // order they were listed, which the tests rely on when they expect the first refused one to be
    // named. An unlisted name gives an error that contains the name.
    return [names = std::move(names)](const std::string& host) -> tl::expected<std::vector<og::IpAddress>, std::string> {
        auto it = names.find(host);
        if (it == names.end()) return tl::unexpected("unknown host " + host);
        std::vector<og::IpAddress> out;
        for (const auto& a : it->second) out.push_back(address(a));
        return out;
    };
}

// GoogleTest builds a new fixture object for each test, so routes and recorded requests do not
// carry over from one test to the next, and every test can count requests from zero.
class Fetch : public ::testing::Test {
protected:
    template <class T>
    T run(rt::Task<T> task) {
        // Blocks the test thread until the coroutine is done and hands back its result, so the
        // test bodies read as plain sequential code.
        return rt::block_on(runtime, std::move(task));
    }

    // The test policy: loopback allowed, "preview.test" and "evil.test" known only to this resolver.
    og::FetchConfig config() {
        og::FetchConfig c;
        c.guard = og::GuardPolicy::for_tests_on_loopback(
            fake_resolver({{"preview.test", {"127.0.0.1"}}, {"evil.test", {"10.0.0.1", "192.168.0.1"}}}));
        // All three services share the one scripted server, so their routes differ only by path:
        // "/status/<id>" for tweets and "/watch?v=<id>" for watch pages, while thumbnails are
        // expected under "/vi/<id>/".
        c.tweet_api_base = server.base();
        c.video_base = server.base();
        c.thumbnail_base = server.base();
        return c;
    }

    // Declared before the server, so it is destroyed after it: members go in reverse order of
    // declaration.
    rt::Runtime runtime{2};
    Server server;
};


}  // namespace

// ---- the guard ---------------------------------------------------------------------------------

TEST(UrlGuard, AddressTableBlocksPrivateReservedAndEmbeddedPrivateAddresses) {
    struct Case {
        const char* host;
        bool blocked;
    };
    const Case cases[] = {
        {"8.8.8.8", false},           {"0.0.0.0", true},          {"0.0.0.1", true},
        {"10.1.2.3", true},           {"100.64.0.1", true},       {"100.127.255.255", true},
        {"100.128.0.1", false},       {"127.0.0.1", true},        {"127.255.0.9", true},
        {"169.254.0.1", true},        {"169.253.0.1", false},     {"172.15.0.1", false},
        {"172.16.0.1", true},         {"172.31.255.255", true},   {"172.32.0.1", false},
        {"192.0.0.8", true},          {"192.0.2.1", false},       {"192.168.1.1", true},
        {"198.18.0.1", true},         {"198.19.255.255", true},   {"198.20.0.1", false},
        {"224.0.0.1", true},          {"239.255.255.255", true},  {"240.0.0.1", true},
        {"255.255.255.255", true},    {"223.255.255.255", false},
        {"[::]", true},               {"[::1]", true},            {"[fd00::1]", true},
        {"[fc00::1]", true},          {"[fe80::1]", true},        {"[febf::1]", true},
        {"[fec0::1]", true},          {"[ff02::1]", true},        {"[2606:4700::1111]", false},
        {"[fbff::1]", false},         {"[ff00::]", true},
        // IPv4-mapped, IPv4-compatible, NAT64 and 6to4 forms are judged by the IPv4 address they carry
        {"[::ffff:192.168.1.1]", true}, {"[::ffff:8.8.8.8]", false}, {"[::ffff:127.0.0.1]", true},
        {"[::10.0.0.1]", true},         {"[::8.8.8.8]", false},
        {"[64:ff9b::10.0.0.1]", true},  {"[64:ff9b::8.8.8.8]", false}, {"[64:ff9b::127.0.0.1]", true},
        {"[64:ff9b:1::a9fe:1]", true},  {"[64:ff9b:1::808:808]", false},
        {"[2002:c0a8:101::1]", true},   {"[2002:0a00:0001::]", true},  {"[2002:808:808::1]", false},
    };
    for (const Case& c : cases) {
        // The result is an optional refusal text: a value means blocked, empty means the address
        // may be used. The second argument is the loopback exception, switched off here.
        auto refusal = og::check_address(address(c.host), false);
        EXPECT_EQ(refusal.has_value(), c.blocked) << c.host;
        if (refusal) {
            EXPECT_THAT(*refusal, StartsWith("Blocked private/reserved IP: ")) << c.host;
        }
    }
}

TEST(UrlGuard, TestPolicyLetsOnlyLoopbackThrough) {
    for (const char* host : {"127.0.0.1", "127.1.2.3", "[::1]"}) {
        EXPECT_FALSE(og::check_address(address(host), true)) << host;
    }
    for (const char* host : {"10.0.0.1", "192.168.0.1", "[fe80::1]", "0.0.0.0", "[::]"}) {
        EXPECT_TRUE(og::check_address(address(host), true)) << host;
    }
}

TEST_F(Fetch, GuardRefusesSchemesAndAddressesWithTheirTexts) {
    struct Case {
        const char* url;
        const char* error;  // nullptr: passes
    };
    const Case cases[] = {
        {"ftp://example.com/file", "Blocked scheme: ftp"},
        {"file:///etc/passwd", "Blocked scheme: file"},
        {"javascript:alert(1)", "Blocked scheme: javascript"},
        {"HTTP://8.8.8.8/", nullptr},
        {"no url at all", "relative URL without a base"},
        {"http://127.1/", "Blocked private/reserved IP: 127.0.0.1"},
        {"http://0x7f.1/", "Blocked private/reserved IP: 127.0.0.1"},
        {"http://[::1]:8080/", "Blocked private/reserved IP: ::1"},
        {"http://[::ffff:192.168.1.1]/", "Blocked private/reserved IP: ::ffff:c0a8:101"},
        {"https://[2606:4700::1111]/", nullptr},
        {"https://172.32.0.1/x", nullptr},
    };
    for (const Case& c : cases) {
        // The default policy is enough here: each row either fails on its scheme or on parsing, or
        // carries a literal address, so no expected result depends on a name lookup.
        auto r = run(og::validate_url(c.url, og::GuardPolicy{}, std::chrono::steady_clock::now() + og::kTotalTimeout));
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.url;
            EXPECT_EQ(r.error(), c.error) << c.url;
        } else {
            // The streamed r.error() is evaluated only when the check fails, so it is not read
            // from a result that holds a value.
            EXPECT_TRUE(r.has_value()) << c.url << ": " << r.error();
        }
    }
}

TEST_F(Fetch, GuardKeepsOnlyPassingAddressesOfANameAndNamesTheFirstRefusal) {
    // The names cover three outcomes: some addresses pass, the only address is refused, and
    // several are refused. The trailing false keeps loopback blocked, so inside.test must fail
    // although its name resolves.
    og::GuardPolicy policy{fake_resolver({{"mixed.test", {"10.0.0.1", "8.8.8.8", "192.168.0.1", "1.1.1.1"}},
                                          {"inside.test", {"127.0.0.1"}},
                                          {"private.test", {"192.168.0.7", "10.0.0.1"}}}),
                           false};
    // A deadline is a fixed point in time, not a duration, so the four lookups below share one
    // time budget.
    const auto deadline = std::chrono::steady_clock::now() + og::kTotalTimeout;
    auto mixed = run(og::validate_url("http://mixed.test/", policy, deadline));
    ASSERT_TRUE(mixed.has_value()) << mixed.error();
    EXPECT_EQ(mixed->addresses, (std::vector<og::IpAddress>{address("8.8.8.8"), address("1.1.1.1")}));

    auto inside = run(og::validate_url("http://inside.test/", policy, deadline));
    ASSERT_FALSE(inside.has_value());
    EXPECT_EQ(inside.error(), "Blocked private/reserved IP: 127.0.0.1");
    auto priv = run(og::validate_url("http://private.test/", policy, deadline));
    ASSERT_FALSE(priv.has_value());
    EXPECT_EQ(priv.error(), "Blocked private/reserved IP: 192.168.0.7");
    auto unknown = run(og::validate_url("http://nowhere.test/", policy, deadline));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_THAT(unknown.error(), HasSubstr("nowhere.test"));
}

TEST_F(Fetch, LocalhostIsRefusedWithoutTheTestPolicy) {
    server.route("/page", Reply{200, {}, "<title>inside</title>"});
    auto direct = run(og::fetch_og_preview("http://localhost:" + std::to_string(server.port()) + "/page"));
    ASSERT_FALSE(direct.has_value());
    EXPECT_THAT(direct.error(), StartsWith("Blocked private/reserved IP: "));
    auto literal = run(og::fetch_og_preview(server.url("/page")));
    ASSERT_FALSE(literal.has_value());
    EXPECT_EQ(literal.error(), "Blocked private/reserved IP: 127.0.0.1");
    // The route exists and would have answered, so an empty request list shows that both refusals
    // came before any request was sent.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Fetch, ANameOnlyTheResolverKnowsIsFetchedThroughThePin) {
    server.route("/page", Reply{200, {{"Content-Type", "text/html"}},
                                "<html><head><meta property='og:title' content='Pinned'></head></html>"});
    // The .test domain is reserved and not delegated in public DNS, so the request can reach the
    // server only if the connection uses the address the fake resolver gave.
    const std::string url = "http://preview.test:" + std::to_string(server.port()) + "/page";
    auto r = run(og::fetch_og_preview(url, config()));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->title, "Pinned");
    EXPECT_EQ(r->domain, "preview.test");
    auto seen = server.requests();
    // Must be an ASSERT: the next lines index seen[0], which would be out of bounds on an empty
    // list.
    ASSERT_EQ(seen.size(), 1u);
    // Pinning changes only where the connection goes. The Host header still carries the name and
    // port from the URL, which name-based virtual hosts need.
    EXPECT_EQ(seen[0].headers["host"], "preview.test:" + std::to_string(server.port()));
    EXPECT_EQ(seen[0].headers["user-agent"], "Kelu/0.1 (Link Preview)");
    EXPECT_THAT(seen[0].headers["accept-encoding"], HasSubstr("gzip"));
}

TEST_F(Fetch, AnIpv6PinIsWrittenInBrackets) {
    std::unique_ptr<Server> v6;
    try {
        // The constructor throws when it can't listen on ::1, as on machines without IPv6. The
        // test is then skipped, because that says nothing about the fetch code.
        v6 = std::make_unique<Server>("::1");
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    v6->route("/page", Reply{200, {}, "<title>over six</title>"});
    og::FetchConfig c = config();
    // Only the resolver is replaced; the loopback exception set by config() stays, and without it
    // ::1 would be refused. The brackets are there because address() parses its argument as a URL
    // host.
    c.guard.resolve = fake_resolver({{"six.test", {"[::1]"}}});
    auto r = run(og::fetch_og_preview("http://six.test:" + std::to_string(v6->port()) + "/page", c));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->title, "over six");
    EXPECT_EQ(v6->requests().size(), 1u);
}

// ---- redirects ---------------------------------------------------------------------------------

TEST_F(Fetch, RedirectTargetsPassTheGuard) {
    // The first request goes to the loopback server, which the test policy allows. The refusals
    // expected below can therefore come only from checking the Location target.
    server.route("/to-private", Reply{302, {{"Location", "http://10.0.0.1/admin"}}, ""});
    server.route("/to-evil-name", Reply{301, {{"Location", "http://evil.test/"}}, ""});
    server.route("/to-ftp", Reply{302, {{"Location", "ftp://example.com/x"}}, ""});
    struct Case {
        const char* target;
        const char* error;
    };
    const Case cases[] = {
        {"/to-private", "Blocked private/reserved IP: 10.0.0.1"},
        {"/to-evil-name", "Blocked private/reserved IP: 10.0.0.1"},
        {"/to-ftp", "Blocked scheme: ftp"},
    };
    // Pages and images must give the same refusal texts, so each target runs through both
    // fetchers. A redirect to a name has to be resolved before it can be judged: evil.test is
    // refused for its first address, 10.0.0.1.
    for (const Case& c : cases) {
        auto page = run(og::fetch_og_preview(server.url(c.target), config()));
        ASSERT_FALSE(page.has_value()) << c.target;
        EXPECT_EQ(page.error(), c.error) << c.target;
        auto image = run(og::fetch_image(server.url(c.target), config()));
        ASSERT_FALSE(image.has_value()) << c.target;
        EXPECT_EQ(image.error(), c.error) << c.target;
    }
    // the tweet service's own redirects are guarded as well
    server.route("/status/42", Reply{302, {{"Location", "http://10.0.0.1/status/42"}}, ""});
    auto tweet = run(og::fetch_tweet_preview("42", config()));
    ASSERT_FALSE(tweet.has_value());
    EXPECT_EQ(tweet.error(), "Blocked private/reserved IP: 10.0.0.1");
}

TEST_F(Fetch, FiveRedirectsAreFollowedAndASixthIsRefused) {
    // This chain has six redirects: /hop0 to /hop5 each answer 302 and /hop6 holds the page. The
    // Location values are relative, so following them also needs them resolved against the current
    // URL.
    for (int i = 0; i < 6; ++i) {
        server.route("/hop" + std::to_string(i), Reply{302, {{"Location", "/hop" + std::to_string(i + 1)}}, "moved"});
    }
    server.route("/hop6", Reply{200, {}, "<title>end of six</title>"});
    server.route("/hop5x", Reply{200, {}, "<title>end of five</title>"});
    // This chain has exactly five: /start5 to /hop1x, then /hop2x, /hop3x, /hop4x and /hop5x,
    // which holds the page. Its first step is a 307, so that status must be followed like the
    // 302s.
    server.route("/start5", Reply{307, {{"Location", "/hop1x"}}, ""});
    for (int i = 1; i < 5; ++i) {
        server.route("/hop" + std::to_string(i) + "x",
                     Reply{302, {{"Location", "/hop" + std::to_string(i + 1) + "x"}}, ""});
    }
    auto five = run(og::fetch_og_preview(server.url("/start5"), config()));
    ASSERT_TRUE(five.has_value()) << five.error();
    EXPECT_EQ(five->title, "end of five");
    auto six = run(og::fetch_og_preview(server.url("/hop0"), config()));
    ASSERT_FALSE(six.has_value());
    EXPECT_THAT(six.error(), HasSubstr("redirects"));
}

// ---- limits ------------------------------------------------------------------------------------

TEST_F(Fetch, CapsAcceptExactlyTheLimitAndRefuseOneByteMoreAfterDecompression) {
    struct Case {
        const char* name;
        std::size_t size;
        bool gzip;
        bool ok;
    };
    // Each cap is tried at its exact value and one byte above, plain and gzipped. The repeated 'x'
    // compresses to a small fraction of the cap, so a check on the transferred size would wrongly
    // accept "over-gz".
    const Case cases[] = {
        {"exact", og::kImageCap, false, true},
        {"over", og::kImageCap + 1, false, false},
        {"exact-gz", og::kImageCap, true, true},
        {"over-gz", og::kImageCap + 1, true, false},
    };
    for (const Case& c : cases) {
        server.route(std::string("/img-") + c.name, Reply{200, {}, std::string(c.size, 'x'), c.gzip});
        // fetch_image does not decode, so a body of plain 'x' bytes is good enough to test the
        // cap.
        auto r = run(og::fetch_image(server.url(std::string("/img-") + c.name), config()));
        if (c.ok) {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
            EXPECT_EQ(r->size(), c.size) << c.name;
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), "Image exceeds 5MB limit") << c.name;
        }
    }
    // page and tweet caps, gzip: a small compressed body that grows past the cap
    const std::string page = "<title>t</title>" + std::string(og::kHtmlCap - 16, ' ');
    server.route("/page-exact", Reply{200, {}, page, true});
    server.route("/page-over", Reply{200, {}, page + " ", true});
    auto exact = run(og::fetch_og_preview(server.url("/page-exact"), config()));
    ASSERT_TRUE(exact.has_value()) << exact.error();
    auto over = run(og::fetch_og_preview(server.url("/page-over"), config()));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "HTML body exceeds 1MB limit");

    std::string tweet = R"({"tweet":{"text":"hi"}})";
    // JSON allows whitespace after the value, so the padding brings the reply to exactly kTweetCap
    // bytes and it still parses.
    tweet += std::string(og::kTweetCap - tweet.size(), ' ');
    server.route("/status/1", Reply{200, {}, tweet, true});
    server.route("/status/2", Reply{200, {}, tweet + " ", true});
    auto t1 = run(og::fetch_tweet_preview("1", config()));
    ASSERT_TRUE(t1.has_value()) << t1.error();
    EXPECT_EQ(t1->text, "hi");
    auto t2 = run(og::fetch_tweet_preview("2", config()));
    ASSERT_FALSE(t2.has_value());
    EXPECT_EQ(t2.error(), "Tweet API response exceeds 1MB limit");
}

TEST_F(Fetch, OneFiveSecondDeadlineCoversASlowRedirectChain) {
    // Three waits of 1.8 s make 5.4 s. Each reply alone is well within 5 s, so a limit that
    // started again at every redirect would let the chain succeed; only one deadline across all
    // hops makes it fail.
    const auto step = std::chrono::milliseconds(1800);
    server.route("/slow1", Reply{302, {{"Location", "/slow2"}}, "", false, step});
    server.route("/slow2", Reply{302, {{"Location", "/slow3"}}, "", false, step});
    server.route("/slow3", Reply{200, {}, "<title>late</title>", false, step});
    const auto start = std::chrono::steady_clock::now();
    auto r = run(og::fetch_og_preview(server.url("/slow1"), config()));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    // Leaving out the first letter matches both "Timed out" and "timed out".
    EXPECT_THAT(r.error(), HasSubstr("imed out"));
    // The lower bound shows that the fetch ran up to the deadline, in the third wait, and did not
    // fail early for another reason. It leaves 100 ms for timer inaccuracy.
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::milliseconds(5400 + 1000));
}

TEST_F(Fetch, ABodyTrickledPastTheDeadlineFails) {
    Reply slow{200, {}, std::string(4000, 'a')};
    // One byte every 20 ms would take 80 s for 4000 bytes. Data keeps arriving, so a limit on idle
    // time would not fire; the total deadline has to end the transfer.
    slow.trickle_bytes = 1;
    slow.trickle_every = std::chrono::milliseconds(20);
    server.route("/trickle", slow);
    const auto start = std::chrono::steady_clock::now();
    auto r = run(og::fetch_image(server.url("/trickle"), config()));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error(), HasSubstr("imed out"));
    EXPECT_LT(took, std::chrono::milliseconds(6400));
}

TEST_F(Fetch, AbortingAFetchDropsItsTransfer) {
    Reply slow{200, {}, std::string(100000, 'a')};
    slow.trickle_bytes = 100;
    slow.trickle_every = std::chrono::milliseconds(20);
    server.route("/endless", slow);
    // The fetch is spawned instead of run through run(), because the test needs a handle to abort
    // it while the server is still sending.
    auto handle = rt::spawn(runtime, og::fetch_image(server.url("/endless"), config()));
    // the abort lands while the body is still coming in
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::milliseconds(3000)));
    // Must come after the wait above. An abort before the request reached the server could cancel
    // a task that had no open transfer, and the test would show nothing about dropping one.
    handle.abort();
    // Joining waits until the task has really ended, so the cancelled state is settled before the
    // server is asked whether its reply was cut off.
    auto joined = rt::block_on(runtime, handle.join());
    EXPECT_TRUE(joined.is_cancelled());
    // the connection goes long before the body (10 s of it) or the 5 s limit would end it
    EXPECT_TRUE(server.wait_for_cut_replies(1, std::chrono::milliseconds(2000)));
}

TEST_F(Fetch, ErrorStatusesFailWithoutReadingTheBody) {
    // The bodies hold a usable title, and the 404 tweet below holds valid tweet JSON, so a fetch
    // that ignored the status would succeed and fail the test.
    server.route("/gone", Reply{404, {}, "<title>not this</title>"});
    server.route("/broken", Reply{503, {}, "<title>nor this</title>"});
    server.route("/status/404", Reply{404, {}, R"({"tweet":{"text":"x"}})"});
    for (const char* target : {"/gone", "/broken"}) {
        auto r = run(og::fetch_og_preview(server.url(target), config()));
        ASSERT_FALSE(r.has_value()) << target;
        EXPECT_THAT(r.error(), HasSubstr(target == std::string("/gone") ? "404" : "503"));
    }
    auto t = run(og::fetch_tweet_preview("404", config()));
    ASSERT_FALSE(t.has_value());
    EXPECT_THAT(t.error(), HasSubstr("404"));
}

// ---- images ------------------------------------------------------------------------------------

TEST_F(Fetch, ImagesAreDecodedUnderThePreviewLimitsCheckedFromTheHeader) {
    server.route("/small.png", Reply{200, {}, png(3, 2)});
    // 30000 by 30000 is 900 million pixels, about 3.6 GB at four bytes each, so the size has to be
    // refused before memory is taken for the pixels.
    server.route("/huge.png", Reply{200, {}, png(30000, 30000, false)});
    // 8193 by 1 is tiny in area, so only a limit on the length of a side can refuse it. A check on
    // the pixel count alone would let it through.
    server.route("/wide.png", Reply{200, {}, png(8193, 1, false)});
    server.route("/text", Reply{200, {}, "this is no image"});
    auto small = run(og::load_preview_image(server.url("/small.png"), config()));
    ASSERT_TRUE(small.has_value()) << small.error();
    EXPECT_EQ((*small)->width, 3u);
    EXPECT_EQ((*small)->height, 2u);
    struct Case {
        const char* target;
        const char* error;
    };
    for (const Case& c : {Case{"/huge.png", "image too large"}, Case{"/wide.png", "image too large"},
                          Case{"/text", "unknown image format"}}) {
        auto r = run(og::load_preview_image(server.url(c.target), config()));
        ASSERT_FALSE(r.has_value()) << c.target;
        // The prefix marks a failure of the decoding step. The bytes themselves arrived, and
        // errors from the fetch itself have other texts, such as the size limit's.
        EXPECT_EQ(r.error(), std::string("Image could not be decoded: ") + c.error) << c.target;
    }
    // fetch_image itself hands back the bytes without looking at them
    auto raw = run(og::fetch_image(server.url("/text"), config()));
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(std::string(raw->begin(), raw->end()), "this is no image");
}

// ---- pages -------------------------------------------------------------------------------------

TEST(ParseOgMetadata, PagesMapOntoPreviews) {
    using O = std::optional<std::string>;
    struct Case {
        const char* name;
        std::string html;
        O title, description, image;
        // Rows that succeed leave this out. A row with an error must not have its other fields
        // compared, since the result then holds no preview.
        const char* error = nullptr;
    };
    // A missing field is nullopt and an empty one is "", and the rows keep them apart: an empty
    // og:title still counts as found and hides the title element. In "broken html" the title is
    // not closed, so the parser takes everything up to the end, the meta tag included, as title
    // text. The relative og:image comes back as written, not resolved against the page.
    const Case cases[] = {
        {"og tags", R"(<meta property="og:title" content="T"><meta property="og:description" content="D">
                       <meta property="og:image" content="https://x/i.png"><title>page</title>)",
         "T", "D", "https://x/i.png"},
        {"first og:title wins", R"(<meta property="og:title" content="one"><meta property="og:title" content="two">)",
         "one", std::nullopt, std::nullopt},
        {"title element text with entities decoded",
         "<html><head><title>Tom &amp; Jerry &lt;3&nbsp;!</title></head></html>",
         "Tom & Jerry <3\xC2\xA0!", std::nullopt, std::nullopt},
        {"title not trimmed", "<title>  spaced  </title>", "  spaced  ", std::nullopt, std::nullopt},
        {"only og:image", R"(<meta property="og:image" content="/relative.png">)", std::nullopt, std::nullopt,
         "/relative.png"},
        {"nothing", "<html><body><p>hello</p></body></html>", std::nullopt, std::nullopt, std::nullopt,
         "No OG metadata found"},
        {"only meta description", R"(<meta name="description" content="About">)", std::nullopt, "About",
         std::nullopt},
        {"empty og:title hides the title element", R"(<meta property="og:title" content=""><title>x</title>)", "",
         std::nullopt, std::nullopt},
        {"og:description over meta description",
         R"(<meta name="description" content="meta"><meta property="og:description" content="og">)", std::nullopt,
         "og", std::nullopt},
        {"property is case-sensitive", R"(<meta property="OG:title" content="no"><title>yes</title>)", "yes",
         std::nullopt, std::nullopt},
        {"tag without content skipped",
         R"(<meta property="og:title"><meta property="og:title" content="second">)", "second", std::nullopt,
         std::nullopt},
        {"attribute entities decoded", R"(<meta property="og:title" content="a &amp; b &quot;c&quot;">)",
         "a & b \"c\"", std::nullopt, std::nullopt},
        {"meta in body counts", R"(<body><div><meta property="og:title" content="late"></div></body>)", "late",
         std::nullopt, std::nullopt},
        {"markup in a comment or script is not read",
         R"(<!-- <meta property="og:title" content="c"> --><script>"<meta property='og:title' content='s'>"</script><title>real</title>)",
         "real", std::nullopt, std::nullopt},
        {"broken html recovers", R"(<html><head><title>half<meta property="og:image" content="i)", "half<meta property=\"og:image\" content=\"i",
         std::nullopt, std::nullopt},
        {"first title element", "<title>first</title><title>second</title>", "first", std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        // The mixed-case host also checks that the domain comes from the parsed URL, which
        // lowercases it.
        auto r = og::parse_og_metadata(c.html, "https://Example.COM/a");
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
        EXPECT_EQ(r->title, c.title) << c.name;
        EXPECT_EQ(r->description, c.description) << c.name;
        EXPECT_EQ(r->image_url, c.image) << c.name;
        EXPECT_EQ(r->domain, "example.com") << c.name;
    }
}

TEST(ParseOgMetadata, DomainIsTheParsedHost) {
    const std::string html = "<title>t</title>";
    EXPECT_EQ(og::parse_og_metadata(html, "http://192.168.0.1:8080/x")->domain, "192.168.0.1");
    // An IPv6 host keeps its brackets and is lowercased, as the URL parser writes it.
    EXPECT_EQ(og::parse_og_metadata(html, "http://[2001:DB8::1]/x")->domain, "[2001:db8::1]");
    // A URL that does not parse costs only the domain, which becomes empty; the rest of the
    // preview is still returned.
    EXPECT_EQ(og::parse_og_metadata(html, "not a url")->domain, "");
}

TEST(ParseOgMetadata, DeepNestingIsReadOnlyUpToTheDepthLimit) {
    std::string html = R"(<meta property="og:title" content="head">)";
    // None of these elements is closed, so the description after them sits 200000 levels deep,
    // while og:title comes before the nesting and must still be found. The time limit below
    // catches work that grows with the square of the depth.
    for (int i = 0; i < 200000; ++i) html += "<div>";
    html += R"(<meta property="og:description" content="too deep">)";
    const auto start = std::chrono::steady_clock::now();
    auto r = og::parse_og_metadata(html, "https://example.com/");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->title, "head");
    EXPECT_EQ(r->description, std::nullopt);
    // the same for nesting rebuilt from formatting elements the parser reopens
    std::string reopened;
    for (int i = 0; reopened.size() < 300000; ++i) {
        reopened += "<div>";
        // HTML parsers reopen unclosed formatting elements when text follows, so the "x" after
        // each </div> nests all earlier <b> again and the depth grows by 100 a round. The ids must
        // differ, as i * 100 + j ensures: the standard keeps at most three identical formatting
        // elements for reopening.
        for (int j = 0; j < 100; ++j) reopened += "<b id=" + std::to_string(i * 100 + j) + ">";
        reopened += "</div>x";
    }
    reopened += R"(<meta property="og:image" content="too deep">)";
    const auto start2 = std::chrono::steady_clock::now();
    auto r2 = og::parse_og_metadata(R"(<title>t</title>)" + reopened, "https://example.com/");
    EXPECT_LT(std::chrono::steady_clock::now() - start2, std::chrono::seconds(5));
    ASSERT_TRUE(r2.has_value());
    EXPECT_EQ(r2->image_url, std::nullopt);
}

TEST(ParseOgMetadata, LongSloppyPagesAreReadWhole) {
    // markup whose elements the parser closes by itself, repeated far past the depth limit
    const char* pieces[] = {
        "<p>para",
        "<ul><li>a<li>b</ul>",
        "<table><tr><td>a<td>b<tr><td>c</table>",
        "<dl><dt>a<dd>b</dl>",
        "<select><option>a<option>b</select>",
        "<div><p>x</div>",
        "<b>x</b><i>y</i>",
        "<p><b>bold</p>",
        "<table><tr><td><font size=2>x</td></tr></table>",
        "<a href=x><div>y</a></div>",
        "<span><i>x</i></span>",
        "<li>loose item",
    };
    // The depth must be that of the real tree, not a count of start tags. After 2000 "<p>para"
    // pieces the paragraphs are siblings, because each <p> closes the one before. Unclosed <b>
    // elements stay bounded too, since identical ones are reopened at most three times. If depth
    // built up, the title at the end would be missed.
    for (const char* piece : pieces) {
        std::string page = "<html><body>";
        for (int i = 0; i < 2000; ++i) page += piece;
        page += R"(<meta property="og:title" content="at the end">)";
        auto r = og::parse_og_metadata(page, "https://example.com/");
        ASSERT_TRUE(r.has_value()) << piece;
        EXPECT_EQ(r->title, "at the end") << piece;
    }
}

TEST_F(Fetch, PageBytesAreReadAsUtf8WithReplacements) {
    server.route("/latin1", Reply{200, {{"Content-Type", "text/html; charset=iso-8859-1"}},
                                  "<title>caf\xE9 cr\xE8me</title>"});
    auto r = run(og::fetch_og_preview(server.url("/latin1"), config()));
    ASSERT_TRUE(r.has_value()) << r.error();
    // The declared charset is ignored. In UTF-8, E9 and E8 each start a three-byte sequence, but a
    // space and an "m" follow, so each byte becomes one U+FFFD and the next character is kept.
    EXPECT_EQ(r->title, "caf\xEF\xBF\xBD cr\xEF\xBF\xBDme");
    EXPECT_EQ(r->domain, "127.0.0.1");
}

// ---- tweets ------------------------------------------------------------------------------------

TEST(ParseTweetJson, ResponsesMapOntoTweetData) {
    const auto full = og::parse_tweet_json(R"({"code":200,"tweet":{
        "id":"123","url":"https://x.com/a/status/123","text":"hello","created_at":"Wed Oct 10",
        "author":{"name":"Ann","screen_name":"ann","avatar_url":"https://pbs/a.jpg"},
        "likes":5,"retweets":0,"replies":7,
        "media":{"photos":[{"url":"https://pbs/1.jpg","width":640,"height":480},{"width":1},
                           "junk",{"url":"https://pbs/2.jpg","width":4294967297,"height":-3}]}}})",
                                           "123");
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->id, "123");
    EXPECT_EQ(full->url, "https://x.com/a/status/123");
    EXPECT_EQ(full->text, "hello");
    EXPECT_EQ(full->created_at, "Wed Oct 10");
    EXPECT_EQ(full->author_name, "Ann");
    EXPECT_EQ(full->author_handle, "ann");
    EXPECT_EQ(full->author_avatar_url, "https://pbs/a.jpg");
    EXPECT_EQ(full->likes, 5u);
    EXPECT_EQ(full->retweets, 0u);
    EXPECT_EQ(full->replies, 7u);
    // Four entries give two photos: the one without a url and the bare string are dropped. The
    // width 4294967297 is 2^32 + 1 and keeps only its low 32 bits, so it becomes 1; the negative
    // height becomes 0.
    EXPECT_EQ(full->photos, (std::vector<og::TweetPhoto>{{"https://pbs/1.jpg", 640, 480}, {"https://pbs/2.jpg", 1, 0}}));

    struct Case {
        const char* name;
        const char* json;
        const char* error;  // nullptr: succeeds
    };
    // Two errors are told apart: no "tweet" key at all, and a tweet with nothing to show. A tweet
    // counts as empty when both its text and its author's name are empty or missing.
    const Case failures[] = {
        {"no tweet", R"({"code":404,"message":"NOT_FOUND"})", "Missing 'tweet' field in FixTweet response"},
        {"not an object", R"([1,2])", "Missing 'tweet' field in FixTweet response"},
        {"null tweet", R"({"tweet":null})", "FixTweet returned empty tweet data"},
        {"empty text and name", R"({"tweet":{"text":"","author":{"name":""}}})", "FixTweet returned empty tweet data"},
        {"no author, empty text", R"({"tweet":{"text":""}})", "FixTweet returned empty tweet data"},
    };
    for (const Case& c : failures) {
        auto r = og::parse_tweet_json(c.json, "9");
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // In the third input a complete value is followed by "x". It must fail too, so the parser may
    // not stop at the end of the first value.
    for (const char* bad : {"", "{", R"({"tweet":{}} x)", "nul"}) {
        auto r = og::parse_tweet_json(bad, "9");
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_THAT(r.error(), HasSubstr("parse error")) << bad;
    }

    // wrong types count as missing; a photo-only tweet with a named author passes
    auto odd = og::parse_tweet_json(R"({"tweet":{"id":123,"text":"","author":{"name":"Bo","avatar_url":7},
        "likes":-1,"retweets":2.5,"replies":"3","media":{"photos":{"url":"x"}}}}  )",
                                    "777");
    // Trailing spaces are accepted, unlike the stray "x" above. The numeric id counts as missing,
    // so the id given by the caller, "777", takes its place below.
    ASSERT_TRUE(odd.has_value()) << odd.error();
    EXPECT_EQ(odd->id, "777");
    EXPECT_EQ(odd->author_name, "Bo");
    EXPECT_EQ(odd->author_avatar_url, std::nullopt);
    EXPECT_EQ(odd->likes, std::nullopt);
    EXPECT_EQ(odd->retweets, std::nullopt);
    EXPECT_EQ(odd->replies, std::nullopt);
    EXPECT_TRUE(odd->photos.empty());

    // long texts are cut after the emptiness test
    const std::string long_text(1500, 'a'), long_name(250, 'n');
    auto cut = og::parse_tweet_json(R"({"tweet":{"text":")" + long_text + R"(","author":{"name":")" + long_name + R"("}}})", "1");
    ASSERT_TRUE(cut.has_value());
    // The limit counts the text without the ellipsis: 1000 bytes are kept and three more are added
    // for the UTF-8 "…". Names are cut in the same way at 200.
    EXPECT_EQ(cut->text, std::string(1000, 'a') + "\xE2\x80\xA6");
    EXPECT_EQ(cut->author_name, std::string(200, 'n') + "\xE2\x80\xA6");
}

TEST_F(Fetch, TweetIsFetchedFromTheServiceByItsId) {
    server.route("/status/20", Reply{200, {{"Content-Type", "application/json"}},
                                     R"({"tweet":{"id":"20","text":"just setting up","author":{"name":"jack"}}})"});
    auto r = run(og::fetch_tweet_preview("20", config()));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->text, "just setting up");
    EXPECT_EQ(r->author_name, "jack");
    EXPECT_EQ(server.requests().back().headers["user-agent"], "Kelu/0.1 (Link Preview)");
    auto bad_id = run(og::fetch_tweet_preview("20/../../admin", config()));
    ASSERT_FALSE(bad_id.has_value());
    // Still one request, the one for tweet 20. The bad id was refused before it could become part
    // of a path on the service.
    EXPECT_EQ(server.requests().size(), 1u);
}

// ---- videos ------------------------------------------------------------------------------------

namespace {
// Builds a page with traps for the reader. The "reason" string holds braces, so counting braces
// without regard to strings would end the object too early, and a second object follows the first,
// so reading on to the last brace would take too much.
std::string watch_page(const std::string& details) {
    return "<html><script>var a = 1;</script><script>var ytInitialPlayerResponse = {\"playabilityStatus\":"
           "{\"status\":\"OK\",\"reason\":\"} not the end {\"},\"videoDetails\":" +
           details + "};var meta = {\"x\":1};</script></html>";
}
}  // namespace

TEST(ParseVideoPage, DetailsMapOntoVideoPreview) {
    struct Case {
        const char* name;
        std::string details;
        std::string title, channel;
        std::optional<std::uint64_t> length;
    };
    const std::string t250(250, 't');
    // The length has to be a JSON string of digits, with a "+" allowed; a number or a malformed
    // string leaves it empty without failing the page. A missing author likewise gives an empty
    // channel name. Only the title is required, as the failing pages below show.
    const Case cases[] = {
        {"full", R"({"videoId":"x","title":"Never","author":"Rick","lengthSeconds":"213"})", "Never", "Rick", 213},
        {"no author", R"({"title":"T","lengthSeconds":"+7"})", "T", "", 7},
        {"minus length", R"({"title":"T","author":"A","lengthSeconds":"-7"})", "T", "A", std::nullopt},
        {"letter in length", R"({"title":"T","lengthSeconds":"12a"})", "T", "", std::nullopt},
        {"numeric length is not text", R"({"title":"T","lengthSeconds":12})", "T", "", std::nullopt},
        {"long title", R"({"title":")" + t250 + R"("})", std::string(200, 't') + "\xE2\x80\xA6", "", std::nullopt},
        {"escaped quote and brace", R"({"title":"a \"}\" b"})", "a \"}\" b", "", std::nullopt},
    };
    for (const Case& c : cases) {
        auto r = og::parse_video_page(watch_page(c.details), "dQw4w9WgXcQ", "https://i.ytimg.com");
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
        EXPECT_EQ(r->title, c.title) << c.name;
        EXPECT_EQ(r->channel_name, c.channel) << c.name;
        EXPECT_EQ(r->length_seconds, c.length) << c.name;
        EXPECT_EQ(r->video_id, "dQw4w9WgXcQ");
        EXPECT_EQ(r->thumbnail_url, "https://i.ytimg.com/vi/dQw4w9WgXcQ/hqdefault.jpg");
    }
    // Four ways to fail: no player data, details without a title, an object cut off before its
    // end, and player data without videoDetails. Only the common prefix is compared.
    for (const std::string& page : {std::string("<html>no data</html>"), watch_page(R"({"author":"A"})"),
                                    std::string("ytInitialPlayerResponse = {\"videoDetails\":"),
                                    std::string("ytInitialPlayerResponse = {\"playabilityStatus\":{}}")}) {
        auto r = og::parse_video_page(page, "dQw4w9WgXcQ", "https://i.ytimg.com");
        ASSERT_FALSE(r.has_value()) << page;
        EXPECT_THAT(r.error(), StartsWith("Failed to get YouTube info: ")) << page;
    }
}

TEST_F(Fetch, VideoDetailsComeFromTheWatchPage) {
    server.route("/watch?v=dQw4w9WgXcQ", Reply{200, {}, watch_page(R"({"title":"Song","author":"Rick","lengthSeconds":"213"})")});
    auto r = run(og::fetch_youtube_preview("dQw4w9WgXcQ", config()));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->title, "Song");
    EXPECT_EQ(r->channel_name, "Rick");
    EXPECT_EQ(r->length_seconds, 213u);
    EXPECT_EQ(r->thumbnail_url, server.base() + "/vi/dQw4w9WgXcQ/hqdefault.jpg");
    EXPECT_EQ(server.requests().back().headers["user-agent"], "Kelu/0.1 (Link Preview)");

    // Ids must have 11 characters from a limited set. "short" and "dQw4w9WgXcQQ" have the wrong
    // length, but "dQw4w9WgXc!" and "../../admin" have exactly 11, so only the check of the
    // characters refuses them.
    for (const char* id : {"short", "dQw4w9WgXc!", "dQw4w9WgXcQQ", "../../admin"}) {
        auto bad = run(og::fetch_youtube_preview(id, config()));
        ASSERT_FALSE(bad.has_value()) << id;
        EXPECT_THAT(bad.error(), StartsWith("Failed to create YouTube video: ")) << id;
    }
    // This id is well formed, so it passes the check and reaches the server, which has no route
    // for it and answers 404. The different prefix tells a failed fetch from a refused id.
    auto missing = run(og::fetch_youtube_preview("aaaaaaaaaaa", config()));
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error(), StartsWith("Failed to get YouTube info: "));
    EXPECT_THAT(missing.error(), HasSubstr("404"));
    server.route("/watch?v=bbbbbbbbbbb", Reply{302, {{"Location", "http://192.168.1.1/"}}, ""});
    auto redirected = run(og::fetch_youtube_preview("bbbbbbbbbbb", config()));
    ASSERT_FALSE(redirected.has_value());
    // The guard's text is kept whole behind the video prefix, so the reason for the refusal is
    // still visible to the caller.
    EXPECT_EQ(redirected.error(), "Failed to get YouTube info: Blocked private/reserved IP: 192.168.1.1");
}

// ---- texts -------------------------------------------------------------------------------------

TEST(TruncateText, CutsAtACharacterBoundaryAndAddsAnEllipsis) {
    const std::string ell = "\xE2\x80\xA6";
    struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    };
    const std::string two = "\xC3\xA9";  // é
    // The limit counts bytes, and the ellipsis comes on top of it. With 199 'a' and a two-byte é,
    // a cut at 200 would split the é, so it moves back to 199. For two é and a limit of 1 it moves
    // back to 0 and only the ellipsis is left. Text that fits, such as "" at limit 0, gets no
    // ellipsis.
    const Case cases[] = {
        {std::string(200, 'a'), 200, std::string(200, 'a')},
        {std::string(201, 'a'), 200, std::string(200, 'a') + ell},
        {std::string(250, 'a'), 200, std::string(200, 'a') + ell},
        {std::string(199, 'a') + two + "b", 200, std::string(199, 'a') + ell},  // é spans bytes 200 and 201
        {std::string(198, 'a') + two + "bc", 200, std::string(198, 'a') + two + ell},
        {two + two, 1, ell},
        {"", 0, ""},
        {"x", 0, ell},
    };
    for (const Case& c : cases) EXPECT_EQ(og::truncate_text(c.in, c.max), c.out) << c.in.size() << "/" << c.max;
}

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    // One replacement stands for the longest start of a valid sequence, otherwise for a single
    // byte. E2 82 could begin a character, so it gives one. ED can't be followed by A0, nor F4 by
    // 90, so every byte there is replaced separately: three and four marks. "a\xFF" and "b" are
    // separate literals because b is a hex digit and would be read into the escape.
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xC0\xAF", r + r},                       // overlong
        {"\xED\xA0\x80", r + r + r},               // surrogate
        {"\xE2\x82", r},                           // truncated at the end
        {"\xE2\x82x", r + "x"},                    // truncated in the middle
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // emoji
        {"\xF4\x90\x80\x80", r + r + r + r},       // above U+10FFFF
    };
    for (const Case& c : cases) EXPECT_EQ(og::utf8_lossy(c.in), c.out);
}

TEST(ParseLengthSeconds, AcceptsDigitsWithAnOptionalPlus) {
    EXPECT_EQ(og::parse_length_seconds("213"), 213u);
    EXPECT_EQ(og::parse_length_seconds("+7"), 7u);
    // The largest 64-bit value, 2^64 - 1, must still parse. The list below holds the next number
    // up, which has to be refused and not wrap around to 0.
    EXPECT_EQ(og::parse_length_seconds("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "+", "-", "-1", "1a", " 1", "18446744073709551616", "++1", "1.0"}) {
        EXPECT_EQ(og::parse_length_seconds(bad), std::nullopt) << bad;
    }
}
