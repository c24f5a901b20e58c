// The round-trip check shared by the fuzz targets of the room records: whatever decodes must encode
// to bytes no longer than the input (only trailing bytes may be dropped) that decode to the same value.
#pragma once

#include <cstdlib>

#include "platform/base/bytes.h"

template <class Decode, class Encode>
void check_round_trip(base::ByteView input, Decode decode, Encode encode) {
    auto value = decode(input);
    if (!value) return;
    const base::Bytes bytes = encode(*value);
    if (bytes.size() > input.size()) std::abort();
    auto again = decode(bytes);
    if (!again || !(*again == *value)) std::abort();
}
