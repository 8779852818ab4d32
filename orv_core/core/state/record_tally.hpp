#pragma once
// How many training records wait on q_kt, counted in memory that every
// process of the service shares: the analysis workers count each record they
// have put, the main loop each one it has taken. The queue lives in the
// shared state's manager process, so when that process is lost, the records
// waiting in it are lost with it, and this says how many.
#include <cstddef>

namespace orv::core {

// Makes the shared count. Called once by the core module's start-up, before
// any child is forked: the children count into the same memory. Before it,
// the calls below count nothing.
void make_record_tally();

// A training record has been put on q_kt.
void record_put();
// A record has been taken from q_kt.
void record_taken();

// The records put and not yet taken (none when more were taken than put:
// records put on q_kt by other code).
size_t records_waiting();

}  // namespace orv::core
