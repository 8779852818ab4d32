#pragma once
// The bytes of one request as a server reads them, in storage of an exact
// size. Past a few pages the storage is mapped from the system for this
// buffer alone and handed back whole when the buffer goes: requests that come
// and go in many threads at once leave nothing behind in the allocator's
// per-thread arenas, where freed memory of one thread is kept from the others
// and the process's memory stays at its peak.
#include <cstddef>
#include <string>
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

    std::string_view view() const;
    size_t size() const { return mapped_ ? size_ : small_.size(); }
    bool empty() const { return size() == 0; }
    // The bytes the storage takes.
    size_t capacity() const { return mapped_ ? capacity_ : small_.capacity(); }

    // What storage for at least `bytes` takes (whole pages once it is mapped).
    static size_t storage_for(size_t bytes);
    // Moves the bytes to storage of storage_for(bytes); throws std::bad_alloc
    // when the system has none.
    void reserve(size_t bytes);
    // Appends within the capacity (reserve() first when it is short).
    void append(std::string_view data);

private:
    static constexpr size_t kMappedFrom = 64 << 10;
    std::string small_;
    char* mapped_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
    void release();
};

}  // namespace orv::core
