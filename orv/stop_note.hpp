#pragma once
// What a stop of the service (SIGTERM, Ctrl-C) loses, said in its log: the
// training records still waiting for KT, in the main loop's backlog and on
// q_kt, once the service's processes have ended:
//
//   Quelvar AI ORV is stopping: the N training records waiting for Quelvar
//   WAF KT have been lost
//
// (level "warn"; nothing when none waited). Only the process that prepared
// the note says it (the templates and workers it forks never do), once. The
// stop runs in a signal handler, where the interpreter's logging cannot be
// used: the line is formatted there as the log's own lines are, dated in the
// local time of the last refresh's offset, and handed to a thread of its own
// that appends it to the log file. The stop waits for that thread within
// what is left of its graces and no longer, so that a log file that takes no
// writes (a stalled disk, a hung mount) cannot hold the service's end: the
// line is then said on standard output instead. No event is sent: the event
// collector has ended by then.
//
// Before it, the stop gives the log's listener what is left of its graces to
// write the log records that wait, as long as it gets on with them, and says
// on standard output how many it leaves unwritten, when any:
//
//   Quelvar AI ORV is stopping: the N log records not yet written to
//   /var/log/qwaf/orv.log have been lost
#include <string>

namespace orv::service {

// Makes the note ready for stops of this process, its line to be appended to
// `log_file`, and starts the thread that writes it. Without that thread (it
// could not be started) the line goes to standard output.
void prepare_stop_note(const std::string& log_file);

// Reads the local time's offset from UTC again (the main loop, each cycle),
// so that the note's date follows a change of daylight saving time.
void refresh_stop_note_clock();

}  // namespace orv::service
