/*
 * Replaces the global allocation operators of the whole program, routing them through malloc and
 * free, so that a live AllocProbe can read the largest request its own thread has made since the
 * probe was constructed.
 */
#include "alloc_probe.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool g_active = false;
thread_local std::size_t g_largest = 0;

void* counted_alloc(std::size_t n) {
    if (g_active && n > g_largest) g_largest = n;
    // malloc(0) may return null, which would be mistaken here for exhausted memory.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace wire_test {

AllocProbe::AllocProbe() {
    g_largest = 0;
    g_active = true;
}
AllocProbe::~AllocProbe() { g_active = false; }
std::size_t AllocProbe::largest() const { return g_largest; }

}  // namespace wire_test
