#include "orv_core/core/state/log_backlog.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

namespace orv::core {

namespace {

// Each record is its length, then its bytes.
using Length = uint32_t;

size_t page_rounded(size_t n) {
    constexpr size_t kPage = 4096;
    return (n + kPage - 1) / kPage * kPage;
}

}  // namespace

LogBacklog::LogBacklog(size_t max_bytes) : max_bytes_(max_bytes < kBlock ? kBlock : max_bytes) {}

LogBacklog::~LogBacklog() {
    for (const Block& b : blocks_) ::munmap(b.data, b.size);
}

bool LogBacklog::add_block(size_t at_least) {
    const size_t size = at_least <= kBlock ? kBlock : page_rounded(at_least);
    if (mapped_ + size > max_bytes_) return false;
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) return false;
    blocks_.push_back(Block{static_cast<char*>(data), size, 0, 0});
    mapped_ += size;
    return true;
}

bool LogBacklog::push(std::string_view record) {
    if (record.size() > UINT32_MAX - sizeof(Length)) return false;
    const size_t need = sizeof(Length) + record.size();
    if ((blocks_.empty() || blocks_.back().size - blocks_.back().written < need) && !add_block(need)) return false;
    Block& b = blocks_.back();
    const auto length = static_cast<Length>(record.size());
    std::memcpy(b.data + b.written, &length, sizeof length);
    std::memcpy(b.data + b.written + sizeof length, record.data(), record.size());
    b.written += need;
    ++records_;
    return true;
}

bool LogBacklog::pop(std::string& out) {
    if (records_ == 0) return false;
    // A block whose records have all been taken is gone already, except the
    // last one while records may still be written to it.
    Block& b = blocks_.front();
    Length length = 0;
    std::memcpy(&length, b.data + b.read, sizeof length);
    out.assign(b.data + b.read + sizeof length, length);
    b.read += sizeof length + length;
    --records_;
    if (b.read == b.written && (blocks_.size() > 1 || records_ == 0)) {
        ::munmap(b.data, b.size);
        mapped_ -= b.size;
        blocks_.pop_front();
    }
    return true;
}

}  // namespace orv::core
