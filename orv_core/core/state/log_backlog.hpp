#pragma once
// The log records that the main process has taken off the log queue and its
// listener has not written yet: a first-in first-out store of byte strings,
// bounded in the memory it maps. Records lie one after another in blocks
// mapped from the system (a record larger than a block gets one of its own);
// a block goes back to the system as soon as its last record is taken, so
// that memory a stall of the log file filled is given back once the file has
// caught up. Not thread-safe: its one owner locks around it.
#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace orv::core {

class LogBacklog {
public:
    // At most `max_bytes` mapped at once (at least one block's worth).
    explicit LogBacklog(size_t max_bytes);
    ~LogBacklog();
    LogBacklog(const LogBacklog&) = delete;
    LogBacklog& operator=(const LogBacklog&) = delete;

    // Keeps `record` after the others; false (and nothing kept) when it would
    // take the mapped memory past the bound, or the system maps no more.
    bool push(std::string_view record);
    // Moves the oldest record into `out`; false when none waits.
    bool pop(std::string& out);
    bool empty() const { return records_ == 0; }
    size_t records() const { return records_; }
    // What the blocks map now.
    size_t mapped() const { return mapped_; }

    // The size of an ordinary block.
    static constexpr size_t kBlock = 256 * 1024;

private:
    struct Block {
        char* data;
        size_t size;
        size_t written;  // where the next record goes
        size_t read;     // where the oldest record not taken lies
    };
    bool add_block(size_t at_least);

    std::deque<Block> blocks_;
    size_t max_bytes_;
    size_t mapped_ = 0;
    size_t records_ = 0;
};

}  // namespace orv::core
