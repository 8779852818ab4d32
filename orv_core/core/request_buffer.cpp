#include "orv_core/core/request_buffer.hpp"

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
    : small_(std::move(other.small_)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

RequestBuffer& RequestBuffer::operator=(RequestBuffer&& other) noexcept {
    if (this != &other) {
        release();
        small_ = std::move(other.small_);
        mapped_ = std::exchange(other.mapped_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void RequestBuffer::release() {
    if (mapped_) ::munmap(mapped_, capacity_);
    mapped_ = nullptr;
    size_ = capacity_ = 0;
}

std::string_view RequestBuffer::view() const {
    return mapped_ ? std::string_view(mapped_, size_) : std::string_view(small_);
}

size_t RequestBuffer::storage_for(size_t bytes) {
    if (bytes < kMappedFrom) return bytes;
    const size_t page = page_size();
    return (bytes + page - 1) / page * page;
}

void RequestBuffer::reserve(size_t bytes) {
    if (bytes <= capacity()) return;
    const size_t capacity = storage_for(bytes);
    if (capacity < kMappedFrom) {
        // A new string of the exact size: reserve() on the old one may round
        // up to twice its capacity.
        std::string bigger;
        bigger.reserve(capacity);
        bigger.append(small_);
        small_.swap(bigger);
        return;
    }
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | kPrefault, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    std::string_view now = view();
    std::memcpy(p, now.data(), now.size());
    const size_t size = now.size();
    release();
    small_ = std::string();
    mapped_ = static_cast<char*>(p);
    size_ = size;
    capacity_ = capacity;
}

void RequestBuffer::append(std::string_view data) {
    if (!mapped_) {
        small_.append(data);
        return;
    }
    if (data.size() > capacity_ - size_) reserve(size_ + data.size());
    std::memcpy(mapped_ + size_, data.data(), data.size());
    size_ += data.size();
}

}  // namespace orv::core
