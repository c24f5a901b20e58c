// Link previews: the cost of one guarded fetch against a server on loopback (p50 per request),
// beside a bare libcurl GET of the same URL; and the OpenGraph reader on a 1 MiB page, beside
// gumbo's parse of the same page alone; and the job selection for a chat text with many links,
// beside the link finder alone on the same text.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gumbo.h>

#include "platform/rt/runtime.h"
#include "src/client/og_fetch.h"
#include "src/client/preview_jobs.h"
#include "tests/client/preview_server.h"

namespace og = kelu_client::og_fetch;

namespace {

preview_test::Server& server() {
    static preview_test::Server s;
    static bool routed = [] {
        s.route("/img", preview_test::Reply{200, {}, std::string(1024, 'x')});
        return true;
    }();
    (void)routed;
    return s;
}

rt::Runtime& runtime() {
    static rt::Runtime r(2);
    return r;
}

void report_p50(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
    state.counters["p50_us"] = us[us.size() / 2];
}

// Guard (a name resolved by the seam, checked and pinned) + request on the HTTP thread + 1 KiB body.
void BM_GuardedFetch_1KiB(benchmark::State& state) {
    og::FetchConfig config;
    config.guard = og::GuardPolicy::for_tests_on_loopback(
        [](const std::string&) -> tl::expected<std::vector<og::IpAddress>, std::string> {
            return std::vector<og::IpAddress>{url::Ipv4{0x7f000001}};
        });
    const std::string url = "http://bench.test:" + std::to_string(server().port()) + "/img";
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = rt::block_on(runtime(), og::fetch_image(url, config));
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
    report_p50(state, us);
}
BENCHMARK(BM_GuardedFetch_1KiB)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(400);

std::size_t sink(char*, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(size * n, 'x');
    return size * n;
}

// Baseline: a fresh easy handle per GET of the same URL, performed on the calling thread.
void BM_BareCurlGet_1KiB(benchmark::State& state) {
    const std::string url = server().url("/img");
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::string body;
        CURL* e = curl_easy_init();
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, sink);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
        if (curl_easy_perform(e) != CURLE_OK) state.SkipWithError("curl failed");
        curl_easy_cleanup(e);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        benchmark::DoNotOptimize(body);
    }
    report_p50(state, us);
}
BENCHMARK(BM_BareCurlGet_1KiB)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(400);

// A 1 MiB page: OpenGraph tags in the head, then ordinary nested markup.
const std::string& page_1mib() {
    static const std::string page = [] {
        std::string p = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>Bench &amp; page</title>
<meta property="og:title" content="Bench"><meta property="og:description" content="A large page">
<meta property="og:image" content="https://example.com/i.png"></head><body>)";
        int i = 0;
        while (p.size() < (1u << 20) - 200) {
            p += "<div class=\"row\"><p>Paragraph " + std::to_string(i++) +
                 " with <a href=\"/x\">a link</a> &amp; <b>bold</b> text.</p><ul><li>one</li><li>two</li></ul>"
                 "<img src=\"a.png\" alt=\"x\"></div>\n";
        }
        p += "</body></html>";
        return p;
    }();
    return page;
}

void BM_ParseOgMetadata_1MiB(benchmark::State& state) {
    const std::string& page = page_1mib();
    for (auto _ : state) {
        auto r = og::parse_og_metadata(page, "https://example.com/");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_ParseOgMetadata_1MiB)->Unit(benchmark::kMillisecond);

// Baseline: gumbo's parse and free of the same page, nothing read.
void BM_GumboParseOnly_1MiB(benchmark::State& state) {
    const std::string& page = page_1mib();
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    for (auto _ : state) {
        GumboOutput* out = gumbo_parse_with_options(&options, page.data(), page.size());
        benchmark::DoNotOptimize(out);
        gumbo_destroy_output(&options, out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_GumboParseOnly_1MiB)->Unit(benchmark::kMillisecond);

// A chat text with 1,000 links: pages, tweets and videos in turn.
const std::string& many_links() {
    static const std::string text = [] {
        std::string t;
        for (int i = 0; i < 1000; ++i) {
            switch (i % 3) {
                case 0: t += "see https://site" + std::to_string(i) + ".example/page?id=" + std::to_string(i); break;
                case 1: t += "and https://x.com/user/status/" + std::to_string(1000000 + i); break;
                default: t += "or https://www.youtube.com/watch?v=vid" + std::to_string(i); break;
            }
            t += ' ';
        }
        return t;
    }();
    return text;
}

// Baseline: the link finder alone.
void BM_FindLinks_1000Links(benchmark::State& state) {
    for (auto _ : state) {
        auto links = kelu_client::app::find_links(many_links());
        benchmark::DoNotOptimize(links);
    }
}
BENCHMARK(BM_FindLinks_1000Links)->Unit(benchmark::kMicrosecond);

// A text seen for the first time: three new fetches, the other links not looked at.
void BM_CollectPreviewJobs_1000Links_New(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto app = kelu_client::app::initial_state();
        state.ResumeTiming();
        auto task = kelu_client::app::collect_preview_jobs(app, many_links());
        benchmark::DoNotOptimize(task);
        state.PauseTiming();
        { auto drop = std::move(task); auto gone = std::move(app); }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CollectPreviewJobs_1000Links_New)->Unit(benchmark::kMicrosecond);

// The worst case: every link known (failed), so every one is looked up and none fetched.
void BM_CollectPreviewJobs_1000Links_AllKnown(benchmark::State& state) {
    auto app = kelu_client::app::initial_state();
    for (const auto& l : kelu_client::app::find_links(many_links()))
        app.previews.insert_or_assign(l.url, kelu_client::LinkPreviewState{kelu_client::preview::Failed{}});
    for (auto _ : state) {
        auto task = kelu_client::app::collect_preview_jobs(app, many_links());
        benchmark::DoNotOptimize(task);
    }
}
BENCHMARK(BM_CollectPreviewJobs_1000Links_AllKnown)->Unit(benchmark::kMicrosecond);

}  // namespace
