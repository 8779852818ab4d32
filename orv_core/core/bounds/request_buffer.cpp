#include "orv_core/core/bounds/request_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <utility>

namespace orv::core {

namespace {
// The storage is filled as soon as it is made (the buffer doubles only when
// it is full): its pages are made in one go rather than one fault at a time.
#ifdef MAP_POPULATE
constexpr int kPrefault = MAP_POPULATE;
#else
constexpr int kPrefault = 0;
#endif

size_t page_size() {
    static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}
}  // namespace

RequestBuffer::~RequestBuffer() { release(); }

RequestBuffer::RequestBuffer(RequestBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

RequestBuffer& RequestBuffer::operator=(RequestBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void RequestBuffer::release() noexcept {
    if (capacity_ >= kMappedFrom) ::munmap(data_, capacity_);
    else delete[] data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
}

size_t RequestBuffer::storage_for(size_t bytes) {
    if (bytes < kMappedFrom) return bytes;
    const size_t page = page_size();
    return (bytes + page - 1) / page * page;
}

void RequestBuffer::reserve(size_t bytes) {
    if (bytes <= capacity_) return;
    const size_t capacity = storage_for(bytes);
#ifdef __linux__
    // Mapped storage grows in place or moves by its page tables: the old and
    // the new storage are never held at once.
    if (capacity_ >= kMappedFrom) {
        void* p = ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<char*>(p);
        capacity_ = capacity;
        return;
    }
#endif
    char* storage = nullptr;
    if (capacity < kMappedFrom) {
        storage = new char[capacity];
    } else {
        void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | kPrefault, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        storage = static_cast<char*>(p);
    }
    if (size_ > 0) std::memcpy(storage, data_, size_);
    const size_t size = size_;
    release();
    data_ = storage;
    size_ = size;
    capacity_ = capacity;
}

void RequestBuffer::append(std::string_view data) {
    if (data.empty()) return;
    if (data.size() > capacity_ - size_) reserve(size_ + data.size());
    std::memcpy(data_ + size_, data.data(), data.size());
    size_ += data.size();
}

}  // namespace orv::core
