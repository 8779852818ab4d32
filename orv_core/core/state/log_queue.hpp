#pragma once
// The inter-process queue of log records: every process of the service (the
// main one, the event collector, the analysis server's templates and
// workers) puts its records on it, and the log listener of the main process
// takes them and writes the log file.
//
// A record travels as one message of a Unix packet socket that every process
// shares. The kernel queues a message whole or not at all, so a put takes no
// lock that another process could hold, and a process killed at any moment,
// in the middle of a put included, loses only its own records that had not
// gone yet: no other process waits for it, and the listener never meets half
// a record. A record too large for one message goes in an anonymous file
// that the message carries, made as it is sent.
//
// A put never waits: while the socket is full, or the descriptors in flight
// between processes are at the system's limit for the service's user, a
// process's records wait in it, in their order, and a thread of its own
// (started then, ended once they have gone, never touching the interpreter)
// sends them as the socket takes them. A child forked meanwhile starts with
// none waiting: they are its parent's to send.
//
// In the main process, a reader thread (started by the listener's first get,
// never touching the interpreter) takes every record off the socket as soon
// as it comes, into a backlog (core/state/log_backlog.hpp) bounded by the
// setting log_backlog_bytes, and the listener takes them from there. So a
// log file that stalls holds up nobody's records but its own: the socket
// stays drained, and processes that end hand theirs on at once. The reader
// takes everything the socket holds at each wake-up, in batches, so that a
// busy log costs a wake-up per batch, not per record. Past the bound, a
// record is dropped while there is no room for it, and counted (so is a
// record whose file the kernel dropped from its message: this process was
// at its limit of open files), and the listener's next records
// say so in the log ("An error occurred while storing log records to queue:
// N records were lost: ..."), as they say the records that ending processes
// of the service could not hand on in time, summed over the processes.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "orv_core/core/processes/unique_fd.hpp"

namespace orv::core {

namespace py = pybind11;

class LogQueue {
public:
    // A new socket, whose sending end every child of the service keeps
    // (keep_in_children). Throws the interpreter's OSError.
    LogQueue();
    // Stops this process's reader, if it has one.
    ~LogQueue();
    LogQueue(const LogQueue&) = delete;
    LogQueue& operator=(const LogQueue&) = delete;

    // Any thread of any process: puts the record (pickled; a log record as
    // the fields its line shows: name, levelno, levelname, msg, created,
    // msecs, exc_text, stack_info). Never waits. GIL held.
    void put(py::handle record);

    // The listener: the next record; waits for one without end when `block`
    // is true and `timeout` is None, otherwise at most `timeout` seconds
    // (none when `block` is false), then raises queue.Empty. GIL held.
    py::object get(bool block, std::optional<double> timeout);
    // The listener has handled the record it took last (written it, or met
    // the file's failure): it no longer waits. GIL held.
    void task_done();

    struct Reader;

private:
    std::shared_ptr<Reader> reader_;           // shared with its thread
    std::shared_ptr<const UniqueFd> sending_;  // shared with the records waiting to go
};

// How long a process that ends gives its records still waiting to go
// (seconds): the main process's reader takes a full socket's worth in a
// moment.
inline constexpr double kLogRecordsEndWait = 1;

// In a process about to end: waits until the records it put have gone, at
// most kLogRecordsEndWait. Those still waiting then are dropped, and a line
// on standard output says how many, at most once a second, summed over every
// process of the service ("An error occurred while storing log records to
// queue: N records of ending processes were not taken within 1 s"); the
// main process's reader says the rest of the count once its second is over,
// and hands the count to the log as well.
// Never raises; needs no GIL.
void send_waiting_log_records();

// At a stop of the process whose listener writes the log (its signal
// handler, once its children have ended): waits while the listener writes
// the records that wait, as long as it gets on with them (a log file that
// takes no writes holds it up at most kStopProgressMs, a quarter of a
// second) and at most `ms_left`, then counts the records left unwritten:
// those in the backlog and the listener's hands, those still in the socket
// (taken off it), this process's own not sent, and those lost earlier that
// no line has said yet (which no line will say now). Async-signal-safe.
uint64_t unwritten_log_records(long ms_left);

}  // namespace orv::core
