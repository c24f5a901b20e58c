// Records the largest single heap allocation made by the current thread while a probe is active.
#pragma once

#include <cstddef>

namespace wire_test {

struct AllocProbe {
    AllocProbe();
    ~AllocProbe();
    std::size_t largest() const;
};

}  // namespace wire_test
