// Drives a wire::Reader over arbitrary bytes: the first byte of each step picks the read kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/wire/wire.h"
#include "platform/text/utf8.h"

// Treats the input as a small program for the reader: a selector byte picks a read, and the bytes
// after it feed that read. A failed read ends the run quietly, while a result outside its bounds
// aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    wire::Reader r(base::ByteView(data, size));
    while (!r.at_end()) {
        const std::size_t before = r.remaining();
        auto op = r.u8();
        // at_end() was false, so one byte must be readable.
        if (!op) std::abort();
        bool ok = true;
        switch (*op % 15) {
            case 0: ok = r.u8().has_value(); break;
            case 1: ok = r.u16().has_value(); break;
            case 2: ok = r.u32().has_value(); break;
            case 3: ok = r.u64().has_value(); break;
            case 4: ok = r.i64().has_value(); break;
            case 5: ok = r.f32().has_value(); break;
            case 6: ok = r.boolean().has_value(); break;
            case 7: ok = r.array<32>().has_value(); break;
            case 8: {
                auto b = r.bytes();
                ok = b.has_value();
                if (b && b->size() > before) std::abort();
                break;
            }
            case 9: {
                auto v = r.bytes_view();
                ok = v.has_value();
                // The view has to lie wholly inside the input buffer, since it points there
                // instead of owning a copy.
                if (v && (v->data() < data || v->data() + v->size() > data + size)) std::abort();
                break;
            }
            case 10: {
                auto s = r.str();
                ok = s.has_value();
                if (s && !text::is_utf8(*s)) std::abort();
                break;
            }
            // Selectors here are 11 modulo 15 and therefore 1 modulo 5: the call is variant(2),
            // and only 0 and 1 may come back.
            case 11: {
                auto v = r.variant(*op % 5 + 1);
                ok = v.has_value();
                if (v && *v > *op % 5) std::abort();
                break;
            }
            case 12: {
                auto n = r.seq_len();
                ok = n.has_value();
                // However large the announced count, the number to reserve may not exceed the
                // bytes left.
                if (n && r.bounded_reserve(*n, 1 + *op % 40, 1 << 14) > r.remaining()) std::abort();
                break;
            }
            case 13: ok = r.option_tag().has_value(); break;
            default: {
                // A sequence of length-prefixed texts, reserved the bounded way.
                auto n = r.seq_len();
                if (!n) return 0;
                std::vector<std::string> items;
                items.reserve(r.bounded_reserve(*n, 8, 1024));
                // The count may be huge, such as 2^40; the loop still stops at the first text that
                // cannot be read.
                for (std::uint64_t i = 0; i < *n; ++i) {
                    auto s = r.str();
                    if (!s) return 0;
                    items.push_back(std::move(*s));
                }
                break;
            }
        }
        if (r.remaining() >= before) std::abort();  // every step consumed its selector at least
        if (!ok) return 0;
    }
    return 0;
}
