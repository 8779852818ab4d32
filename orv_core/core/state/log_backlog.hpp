#pragma once
// The log records that the main process has taken off the log queue and its
// listener has not written yet: a first-in first-out store of byte strings,
// bounded in the memory it maps. Records lie one after another in a ring of
// blocks mapped from the system, a record running on from the end of one
// block into the next, so that every byte the listener has taken is room for
// the next record at once: once the bound is reached, a record is refused
// only while there is no room for it. The ring grows a block at a time while
// the bound allows, else the writing goes on in the bytes already taken.
// A block goes back to the system as soon as the reading has left it, so
// that memory a stall of the log file filled is given back once the file has
// caught up; the last one, and one spare, are kept, so that a backlog that
// stays nearly empty maps nothing anew. Not thread-safe: its one owner locks
// around it.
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

    // Keeps `record` after the others; false (and nothing kept) when there
    // is no room for it within the bound, or the system maps no more.
    bool push(std::string_view record);
    // Moves the oldest record into `out`; false when none waits.
    bool pop(std::string& out);
    bool empty() const { return records_ == 0; }
    size_t records() const { return records_; }
    // What the blocks map now.
    size_t mapped() const { return mapped_; }
    // The bytes a record may take now (its length's four bytes included).
    size_t room() const;
    // The size of this backlog's blocks: kBlock, or a sixteenth of a bound
    // under 4 MiB, so that a small bound is used to its end.
    size_t block_size() const { return block_; }

    // The size of an ordinary block.
    static constexpr size_t kBlock = 256 * 1024;

private:
    char* take_block();
    void give_back(char* block);
    char* writer_block() const { return wrapped_ ? ring_.front() : ring_.back(); }
    void write_bytes(const char* p, size_t n, std::deque<char*>& fresh);
    void read_bytes(char* p, size_t n);
    void leave_read_block();
    size_t growable() const;

    std::deque<char*> ring_;  // from the block being read to the one written
    char* spare_ = nullptr;   // mapped, holding nothing
    size_t block_;
    size_t max_bytes_;
    size_t mapped_ = 0;       // the ring's blocks and the spare
    size_t read_ = 0;         // where the oldest record lies, in ring_.front()
    size_t write_ = 0;        // where the next record goes, in writer_block()
    bool wrapped_ = false;    // the writing goes on in ring_.front(), before read_
    size_t records_ = 0;
};

}  // namespace orv::core
