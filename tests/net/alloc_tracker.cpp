/*
 * Forwards global new and delete to malloc and free, counting in thread-local variables that all
 * trackers on a thread share, so only one should be alive per thread at a time.
 */
#include "net/alloc_tracker.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {
thread_local bool g_track = false;
thread_local std::size_t g_count = 0;
thread_local std::size_t g_largest = 0;
}  // namespace

void* operator new(std::size_t n) {
    if (g_track) {
        ++g_count;
        g_largest = std::max(g_largest, n);
    }
    // malloc(0) may return null, which would look like exhaustion here, so empty requests ask for
    // one byte.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace test_support {

AllocTracker::AllocTracker() {
    g_count = 0;
    g_largest = 0;
    g_track = true;
}
AllocTracker::~AllocTracker() { g_track = false; }
std::size_t AllocTracker::count() const { return g_count; }
std::size_t AllocTracker::largest() const { return g_largest; }

}  // namespace test_support
