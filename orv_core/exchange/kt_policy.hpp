#pragma once
// What a KT upload attempt means, in one place: what becomes of its record,
// what the attempt's line adds to say so, and what the attempts together say
// about KT (taking records, refusing a few, or down) and so how long a
// sender pauses. Plain C++, no I/O: the sender that carries it out
// (exchange/kt_sender) and the backlog's sender threads (orv/kt_backlog)
// both follow it.
#include <string>

#include "orv_core/core/http/session.hpp"

namespace orv::exchange {

// Seconds before a record KT refused is sent again, and the pause after an
// attempt that failed; unscaled (the callers' sleeps apply wait_scale).
inline constexpr double kKtRetryWait = 30;
inline constexpr double kKtErrorPause = 5;

// A record KT refuses as the client's fault (4xx) this often, or whose
// attempts could not reach KT this often while KT took others, is given up.
inline constexpr int kKtClientRefusals = 5;
inline constexpr int kKtUnreachedAttempts = 5;

// How an attempt ended.
enum class KtOutcome {
    Accepted,       // a 20x answer
    Refused,        // any other answer but a 4xx
    ClientRefused,  // a 4xx answer
    Unreached,      // KT could not be reached: a refused, reset or unresolvable
                    // connection, the proxy, a connect or read time-out
    Failed,         // any other error (TLS, an answer past its bound, ...)
};

// The outcome of an attempt whose request raised `kind`.
KtOutcome outcome_of_error(core::http::ErrorKind kind);
// The outcome of an attempt that was answered with `status_code`.
KtOutcome outcome_of_status(long status_code);

// What becomes of the record after it.
enum class KtFate {
    Delivered,
    Retried,  // sent again kKtRetryWait after the refusal
    Kept,     // KT could not be reached: sent again after kKtErrorPause
    GivenUp,
};

// What counts against one record, across its attempts.
struct KtRecordCounts {
    int client_refusals = 0;
    int unreached_while_taking = 0;
};

// Who carries the record: the sender of the exported function drops a
// record at the first failed request, as its callers expect; the backlog
// keeps one KT could not be reached with.
enum class KtCarrier { OneBatch, Backlog };

// The record's fate after `outcome`, counting what counts against it.
// `kt_takes_others`: KT accepted the attempt that ended before this one, so
// a failure to reach it is the record's, not KT's; through an outage nothing
// counts against a record.
KtFate record_fate(KtRecordCounts& counts, KtOutcome outcome, KtCarrier carrier, bool kt_takes_others);

// What the attempt's line adds, after the answer or the error it names, to
// say what became of the record: "" for a delivered
// record and a refusal (its line says it is retried), else " (the record is
// kept for another attempt)" or " (the record has been given up...)" with
// the reason when it is one of the counts above.
std::string fate_words(KtOutcome outcome, KtFate fate, KtCarrier carrier);

// What the attempts of all senders say about KT. Down: the last attempts
// all failed, as many in a row as senders run and at least two, so no
// sender is getting records through; one accepted attempt ends it at once.
// Sporadic refusals while others are accepted never make it down with many
// senders, and with few its only cost is a short pause. Times are seconds
// on a monotonic clock, in the waits' own scale (as kKtRetryWait).
class KtLink {
public:
    // After every attempt, with the number of senders running.
    void ended(KtOutcome outcome, int senders, double now);
    bool down(int senders) const;
    // KT accepted the attempt that ended last.
    bool takes_others() const { return failures_in_a_row_ == 0; }
    // The pause of the sender whose attempt ended so, before its next: none
    // after an accepted attempt, nor after a refusal while KT takes others
    // (the refused record waits its 30 s without holding the sender);
    // kKtErrorPause after a request that failed; while KT is down, after a
    // refusal, as long as KT has been down (at least kKtFirstProbePause, at
    // most kKtRetryWait): the sender left tries again after 0.5 s, 1 s, 2 s,
    // ..., so that a burst of refusals costs about its own length and an
    // outage one request every 30 s. The attempts that other senders had
    // under way when it began fail with it and add nothing.
    double pause_after(KtOutcome outcome, double now) const;

private:
    int failures_in_a_row_ = 0;
    bool down_ = false;
    double down_since_ = 0;
};

// The first pause of a sender while KT is down after a refusal.
inline constexpr double kKtFirstProbePause = 0.5;

}  // namespace orv::exchange
