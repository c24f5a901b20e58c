// Byte payloads that travel in messages and chat items without being copied, and the handle of an
// image that is kept as received and decoded only when it is drawn.
//
//   SharedBytes data = share_bytes(std::move(received));   // one allocation, shared by every copy
//   ImageRef img = make_image_ref(data);                   // a new process-wide id, no decoding
//
// Both are immutable once made, so copies may move between threads freely.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/base/bytes.h"

namespace kelu_client {

using SharedBytes = std::shared_ptr<const base::Bytes>;

inline SharedBytes share_bytes(base::Bytes bytes) { return std::make_shared<const base::Bytes>(std::move(bytes)); }

// An undecoded image: its bytes and an id unique in this process (it keys the decoded texture).
struct ImageRef {
    std::uint64_t id = 0;
    SharedBytes bytes;
};

// The next value of the process-wide image id counter (never 0). Thread-safe.
std::uint64_t next_image_id();
inline ImageRef make_image_ref(SharedBytes bytes) { return ImageRef{next_image_id(), std::move(bytes)}; }

}  // namespace kelu_client
