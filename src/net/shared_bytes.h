// A received buffer shared by reference count, and the range of it that is still of interest.
// Taking a header off the front (advance) or a part out (slice) copies nothing.
//
//   net::SharedBytes d(std::move(datagram));   // takes the vector over
//   d.advance(1);                              // what follows the first byte
//   use(d.view());                             // borrowed; valid while `d` (or a copy) lives
//
// Copies share the buffer; the bytes are never written after construction, so copies may be read
// on any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <utility>

#include "platform/base/bytes.h"

namespace kelu_net {

class SharedBytes {
public:
    SharedBytes() = default;
    explicit SharedBytes(base::Bytes bytes)
        : buf_(std::make_shared<const base::Bytes>(std::move(bytes))), off_(0), len_(buf_->size()) {}

    base::ByteView view() const { return buf_ ? base::ByteView(buf_->data() + off_, len_) : base::ByteView(); }
    std::size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }

    // Drops the first `n` bytes of the range (at most all of them).
    void advance(std::size_t n) {
        if (n > len_) n = len_;
        off_ += n;
        len_ -= n;
    }
    // The part [pos, pos + n) of the range, sharing the buffer; throws past the end (a bug).
    SharedBytes slice(std::size_t pos, std::size_t n) const {
        if (pos > len_ || n > len_ - pos) throw std::out_of_range("SharedBytes::slice past the end");
        SharedBytes s = *this;
        s.off_ += pos;
        s.len_ = n;
        return s;
    }

private:
    std::shared_ptr<const base::Bytes> buf_;
    std::size_t off_ = 0;
    std::size_t len_ = 0;
};

}  // namespace kelu_net
