// Counts the heap allocations that the current thread makes while a tracker is alive, so a test
// can check how often and how much a piece of code allocates. Replaces the global operator new of
// the test program; outside a tracker it only forwards to malloc.
#pragma once

#include <cstddef>

namespace test_support {

class AllocTracker {
public:
    AllocTracker();
    ~AllocTracker();
    AllocTracker(const AllocTracker&) = delete;
    AllocTracker& operator=(const AllocTracker&) = delete;

    // Allocations made since the tracker was created.
    std::size_t count() const;
    // The largest single allocation in bytes.
    std::size_t largest() const;
};

}  // namespace test_support
