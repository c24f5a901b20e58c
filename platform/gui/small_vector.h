// A vector that keeps its first N elements inside itself, for the children and text spans of
// nodes: most nodes have one or two, and views make thousands of nodes per frame.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <new>
#include <utility>

namespace gui {

// Stores up to N elements in a buffer inside the object and moves them to a heap block once more
// are needed. `data_` points at whichever storage is in use, so element access is the same for
// both, and comparing it with `local()` decides whether there is a block to free. Growth goes
// through `reserve`, while `release` returns the object to its empty inline state, which `take`
// relies on before it moves another vector's contents in.
template <class T, std::size_t N>
class SmallVector {
public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    SmallVector() noexcept = default;
    SmallVector(std::initializer_list<T> init) { assign(init.begin(), init.end()); }
    SmallVector(const SmallVector& o) { assign(o.begin(), o.end()); }
    SmallVector(SmallVector&& o) noexcept { take(std::move(o)); }
    // Without the self check, `clear` would destroy the very elements about to be copied. Capacity
    // already gained is kept and reused.
    SmallVector& operator=(const SmallVector& o) {
        if (this != &o) {
            clear();
            assign(o.begin(), o.end());
        }
        return *this;
    }
    SmallVector& operator=(SmallVector&& o) noexcept {
        if (this != &o) {
            release();
            take(std::move(o));
        }
        return *this;
    }
    SmallVector& operator=(std::initializer_list<T> init) {
        clear();
        assign(init.begin(), init.end());
        return *this;
    }
    ~SmallVector() { release(); }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }
    T& front() noexcept { return data_[0]; }
    const T& front() const noexcept { return data_[0]; }
    // Needs a non-empty vector: with `size_` 0 the index wraps around.
    T& back() noexcept { return data_[size_ - 1]; }
    const T& back() const noexcept { return data_[size_ - 1]; }

    // Moves the elements one by one into a block of exactly `n` slots, so earlier pointers,
    // references and iterators go stale. Never shrinks.
    void reserve(std::size_t n) {
        if (n <= capacity_) return;
        T* fresh = static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
        for (std::size_t i = 0; i < size_; ++i) {
            ::new (fresh + i) T(std::move(data_[i]));
            data_[i].~T();
        }
        if (data_ != local()) ::operator delete(data_, std::align_val_t(alignof(T)));
        data_ = fresh;
        capacity_ = n;
    }
    template <class... A>
    T& emplace_back(A&&... args) {
        // Doubles when full: with N = 2, the third element moves everything to a block of 4, the
        // fifth to one of 8.
        if (size_ == capacity_) reserve(std::max<std::size_t>(capacity_ * 2, N + 1));
        T* p = ::new (data_ + size_) T(std::forward<A>(args)...);
        ++size_;
        return *p;
    }
    void push_back(const T& v) { emplace_back(v); }
    void push_back(T&& v) { emplace_back(std::move(v)); }
    void clear() noexcept {
        std::destroy(data_, data_ + size_);
        size_ = 0;
    }

private:
    T* local() noexcept { return reinterpret_cast<T*>(buf_); }
    template <class It>
    void assign(It first, It last) {
        // Appends, so callers start from an empty vector. Reserving first means the loop never
        // reallocates.
        reserve(std::size_t(last - first));
        for (; first != last; ++first) emplace_back(*first);
    }
    void release() noexcept {
        clear();
        if (data_ != local()) ::operator delete(data_, std::align_val_t(alignof(T)));
        data_ = local();
        capacity_ = N;
    }
    void take(SmallVector&& o) noexcept {
        // A heap block changes hands by pointer, leaving `o` empty and inline; inline elements
        // have to be moved singly.
        if (o.data_ != o.local()) {
            data_ = std::exchange(o.data_, o.local());
            capacity_ = std::exchange(o.capacity_, N);
            size_ = std::exchange(o.size_, 0);
            return;
        }
        for (std::size_t i = 0; i < o.size_; ++i) ::new (local() + i) T(std::move(o.data_[i]));
        size_ = o.size_;
        // Moved-from elements still need their destructors run.
        o.clear();
    }

    alignas(T) unsigned char buf_[N * sizeof(T)];
    T* data_ = local();
    std::size_t size_ = 0;
    std::size_t capacity_ = N;
};

}  // namespace gui
