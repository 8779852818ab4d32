#pragma once
// The events the event collector holds: taken from q_ec for its batch and
// not yet through their post. A collector that is killed takes them with
// it, while the records still on q_ec wait there for the next one; the main
// process, which starts it again, says how many were lost. Counted in memory
// that every process of the service shares, as the collector cannot say it
// once it is gone.
#include <cstddef>

namespace orv::core {

// Makes the shared count. Called once by the core module's start-up, before
// any child is forked. Before it, the calls below count nothing.
void make_event_tally();

// The collector: a record is being taken for the batch (counted before the
// take: once asked for, it has left q_ec), or a take or its row failed (the
// record is reported, not held).
void event_taken();
void event_not_taken();
// The batch's post has begun: whether its events arrive is no longer known
// to the collector until the post returns.
void events_sending();
// The cycle is over: its batch has been posted or dropped. Also the main
// process, once it has read what an ended collector held.
void events_settled();

struct HeldEvents {
    size_t count = 0;
    bool sending = false;  // the post of those events had begun
};
HeldEvents events_held();

}  // namespace orv::core
