#pragma once
// The large blocks that a server's requests free go back to the system.
//
// The texts and parses of large requests come and go in many threads at
// once. With its usual rules the allocator (glibc's malloc) gives each thread
// an arena of its own, serves a large block from it once a mapped block as
// large has been freed, and keeps what is freed there for that arena, above
// all at its top, which only the main arena hands back on request: a burst
// of large requests would leave the process at twice what they held, past
// the servers' memory budgets. Mapping every large block instead (a fixed
// threshold) would cost each process of the service its pages' faults at
// every large block it uses (a table read, a parse, a matcher built).
//
// So the allocator keeps its rules and thresholds; in a process that runs a
// server, threads made from then on share the arenas that exist, and the
// server hands the free memory back each time what its requests hold has
// fallen by a part of its budget (see ByteBudget::hand_back_every).
//
// A child a thread forks allocates in that thread's arena all its life.
// The process's long-lived copies of itself (the analysis workers'
// templates) are forked from a thread that took an arena of its own before
// the arenas were shared (processes/fork_thread.hpp), not from one given the
// main arena, among whose start-up leftovers their allocations would spread.
namespace orv::core {

// From now on, threads that this process starts share the arenas it has
// (the main one first, each in turn) rather than each taking one of its own.
// Takes effect only before the allocator has fixed its count of arenas
// (while a process has made few threads); nothing where the allocator has no
// such setting.
void share_arenas();

// Hands the free memory of the allocator's arenas back to the system,
// keeping what is in use. Nothing where the allocator has no such call.
void return_free_blocks();

}  // namespace orv::core
