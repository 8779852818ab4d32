#pragma once
// The bytes of one request as a server reads them, in storage of an exact
// size. Past a few pages the storage is mapped from the system for this
// buffer alone and handed back whole when the buffer goes: requests that come
// and go in many threads at once leave nothing behind in the allocator's
// per-thread arenas, where freed memory of one thread is kept from the others
// and the process's memory stays at its peak.
// Mapped storage grows without a copy, so that a growing request never holds
// more than the storage it was last given.
#include <cstddef>
#include <string_view>

namespace orv::core {

class RequestBuffer {
public:
    RequestBuffer() = default;
    ~RequestBuffer();
    RequestBuffer(RequestBuffer&& other) noexcept;
    RequestBuffer& operator=(RequestBuffer&& other) noexcept;
    RequestBuffer(const RequestBuffer&) = delete;
    RequestBuffer& operator=(const RequestBuffer&) = delete;

    std::string_view view() const { return {data_, size_}; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The bytes the storage takes.
    size_t capacity() const { return capacity_; }

    // What storage for at least `bytes` takes (whole pages once it is mapped).
    static size_t storage_for(size_t bytes);
    // Moves the bytes to storage of storage_for(bytes); throws std::bad_alloc
    // when the system has none.
    void reserve(size_t bytes);
    // Appends, moving the bytes to storage of exactly the size they then
    // need when the capacity is short (reserve() first to grow otherwise).
    void append(std::string_view data);

private:
    // Storage of this size or more is mapped; less comes from the allocator.
    static constexpr size_t kMappedFrom = 64 << 10;
    char* data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
    void release() noexcept;
};

}  // namespace orv::core
