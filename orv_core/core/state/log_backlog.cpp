#include "orv_core/core/state/log_backlog.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace orv::core {

namespace {

// Each record is its length, then its bytes.
using Length = uint32_t;

constexpr size_t kPage = 4096;

size_t block_for(size_t bound) {
    const size_t sixteenth = bound / 16 / kPage * kPage;
    return std::clamp(sixteenth, kPage, LogBacklog::kBlock);
}

}  // namespace

LogBacklog::LogBacklog(size_t max_bytes) : block_(block_for(max_bytes)), max_bytes_(std::max(max_bytes, block_)) {}

LogBacklog::~LogBacklog() {
    for (char* b : ring_) ::munmap(b, block_);
    if (spare_) ::munmap(spare_, block_);
}

char* LogBacklog::take_block() {
    if (char* b = spare_) {
        spare_ = nullptr;
        return b;
    }
    if (mapped_ + block_ > max_bytes_) return nullptr;
    void* data = ::mmap(nullptr, block_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) return nullptr;
    mapped_ += block_;
    return static_cast<char*>(data);
}

void LogBacklog::give_back(char* block) {
    if (!spare_) {
        spare_ = block;
        return;
    }
    ::munmap(block, block_);
    mapped_ -= block_;
}

// The blocks the ring may still take: the spare, and what the bound allows.
size_t LogBacklog::growable() const { return (spare_ ? 1 : 0) + (max_bytes_ - mapped_) / block_; }

size_t LogBacklog::room() const {
    if (ring_.empty()) return growable() * block_;
    if (wrapped_) return read_ - write_;
    // The rest of the block being written, the blocks the ring may take,
    // then what the reading has left of its block.
    return (block_ - write_) + growable() * block_ + read_;
}

// Writes on from write_, into `fresh` blocks (the ring's next ones) while
// there are, then into what the reading left of its block.
void LogBacklog::write_bytes(const char* p, size_t n, std::deque<char*>& fresh) {
    while (n > 0) {
        if (write_ == block_) {
            if (!fresh.empty()) {
                ring_.push_back(fresh.front());
                fresh.pop_front();
            } else {
                wrapped_ = true;
            }
            write_ = 0;
        }
        const size_t limit = wrapped_ ? read_ : block_;
        const size_t k = std::min(n, limit - write_);
        std::memcpy(writer_block() + write_, p, k);
        write_ += k;
        p += k;
        n -= k;
    }
}

bool LogBacklog::push(std::string_view record) {
    if (record.size() > UINT32_MAX - sizeof(Length)) return false;
    const size_t need = sizeof(Length) + record.size();
    if (need > room()) return false;
    // The blocks the record takes beyond the one being written, taken
    // first, so that a record is kept whole or not at all.
    size_t beyond = need;
    if (!ring_.empty()) beyond = wrapped_ || need <= block_ - write_ ? 0 : need - (block_ - write_);
    const size_t wanted = std::min((beyond + block_ - 1) / block_, growable());
    std::deque<char*> fresh;
    for (size_t i = 0; i < wanted; ++i) {
        char* b = take_block();
        if (!b) {
            for (char* f : fresh) give_back(f);
            return false;
        }
        fresh.push_back(b);
    }
    if (ring_.empty()) {
        ring_.push_back(fresh.front());
        fresh.pop_front();
        read_ = write_ = 0;
    }
    const auto length = static_cast<Length>(record.size());
    write_bytes(reinterpret_cast<const char*>(&length), sizeof length, fresh);
    write_bytes(record.data(), record.size(), fresh);
    ++records_;
    return true;
}

// The reading has come to the end of its block.
void LogBacklog::leave_read_block() {
    char* b = ring_.front();
    read_ = 0;
    if (wrapped_) {
        // The writing goes on in this block, after all the others.
        ring_.pop_front();
        ring_.push_back(b);
        wrapped_ = false;
    } else if (ring_.size() > 1) {
        ring_.pop_front();
        give_back(b);
    }
    // else: the one block, read and written to its end: begun again.
}

void LogBacklog::read_bytes(char* p, size_t n) {
    while (n > 0) {
        const size_t k = std::min(n, block_ - read_);
        std::memcpy(p, ring_.front() + read_, k);
        read_ += k;
        p += k;
        n -= k;
        if (read_ == block_) leave_read_block();
    }
}

bool LogBacklog::pop(std::string& out) {
    if (records_ == 0) return false;
    Length length = 0;
    read_bytes(reinterpret_cast<char*>(&length), sizeof length);
    out.clear();
    for (size_t n = length; n > 0;) {
        const size_t k = std::min<size_t>(n, block_ - read_);
        out.append(ring_.front() + read_, k);
        read_ += k;
        n -= k;
        if (read_ == block_) leave_read_block();
    }
    if (--records_ == 0) {
        // Nothing waits: only the block being written is kept, written
        // again from its start.
        char* keep = writer_block();
        for (char* b : ring_)
            if (b != keep) give_back(b);
        ring_.assign(1, keep);
        read_ = write_ = 0;
        wrapped_ = false;
    }
    return true;
}

}  // namespace orv::core
