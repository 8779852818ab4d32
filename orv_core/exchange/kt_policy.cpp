/*
 * Classifies each KT upload attempt and derives from it the record's fate, the words its log line
 * adds, and the pause its sender takes. outcome_of_error and outcome_of_status turn an error kind
 * or a status into a KtOutcome. record_fate updates the KtRecordCounts that the caller keeps
 * across one record's attempts. A KtLink holds what all senders share: failures in a row and when
 * KT went down; pause_after reads the down state that ended last set.
 */
#include "orv_core/exchange/kt_policy.hpp"

#include <algorithm>

namespace orv::exchange {

KtOutcome outcome_of_error(core::http::ErrorKind kind) {
    using core::http::ErrorKind;
    switch (kind) {
        case ErrorKind::Proxy:
        case ErrorKind::Connection:
        case ErrorKind::ConnectTimeout:
        // Only these kinds mean KT was not reached; any other kind counts as Failed.
        case ErrorKind::ReadTimeout: return KtOutcome::Unreached;
        default: return KtOutcome::Failed;
    }
}

KtOutcome outcome_of_status(long status_code) {
    // Success is tested first. Example: 404 gives ClientRefused, and 500 gives Refused.
    if (core::http::is_success_status(status_code)) return KtOutcome::Accepted;
    return status_code >= 400 && status_code < 500 ? KtOutcome::ClientRefused : KtOutcome::Refused;
}

KtFate record_fate(KtRecordCounts& counts, KtOutcome outcome, KtCarrier carrier, bool kt_takes_others) {
    switch (outcome) {
        case KtOutcome::Accepted: return KtFate::Delivered;
        case KtOutcome::Refused: return KtFate::Retried;
        case KtOutcome::ClientRefused:
            // The pre-increment counts this refusal, so with kKtClientRefusals at 5 the first four
            // give Retried and the fifth gives GivenUp.
            return ++counts.client_refusals >= kKtClientRefusals ? KtFate::GivenUp : KtFate::Retried;
        case KtOutcome::Unreached:
            // A one-batch sender gives up at the first unreached attempt, without counting it.
            if (carrier == KtCarrier::OneBatch) return KtFate::GivenUp;
            // Counted only when KT accepted the previous attempt. Through an outage the count
            // stays put and the record is Kept again and again.
            if (kt_takes_others) ++counts.unreached_while_taking;
            return counts.unreached_while_taking >= kKtUnreachedAttempts ? KtFate::GivenUp : KtFate::Kept;
        case KtOutcome::Failed: return KtFate::GivenUp;
    }
    // Reached only for a value outside the enum.
    return KtFate::GivenUp;
}

std::string fate_words(KtOutcome outcome, KtFate fate, KtCarrier carrier) {
    switch (fate) {
        case KtFate::Delivered:
        case KtFate::Retried: return "";
        case KtFate::Kept: return " (the record is kept for another attempt)";
        case KtFate::GivenUp: break;
    }
    switch (outcome) {
        case KtOutcome::ClientRefused:
            return " (the record has been given up: Quelvar WAF KT refused it " + std::to_string(kKtClientRefusals) +
                   " times as the client's fault)";
        case KtOutcome::Unreached:
            // Falls through to the plain given-up words.
            if (carrier == KtCarrier::OneBatch) break;  // at its first failure, as any other
            return " (the record has been given up: " + std::to_string(kKtUnreachedAttempts) +
                   " of its attempts could not reach Quelvar WAF KT while it took other records)";
        default: break;
    }
    return " (the record has been given up)";
}

void KtLink::ended(KtOutcome outcome, int senders, double now) {
    if (outcome == KtOutcome::Accepted) {
        // One accepted attempt clears both the run of failures and the down state at once.
        failures_in_a_row_ = 0;
        down_ = false;
        return;
    }
    ++failures_in_a_row_;
    // down_since_ is set only at the transition, so further failures while down do not move it.
    if (!down_ && down(senders)) {
        down_ = true;
        down_since_ = now;
    }
}

// At least two failures in a row even with one sender; with three senders it takes three.
bool KtLink::down(int senders) const { return failures_in_a_row_ >= std::max(2, senders); }

double KtLink::pause_after(KtOutcome outcome, double now) const {
    switch (outcome) {
        case KtOutcome::Accepted: return 0;
        case KtOutcome::Unreached:
        // A failed request pauses kKtErrorPause whether or not KT is down.
        case KtOutcome::Failed: return kKtErrorPause;
        case KtOutcome::Refused:
        case KtOutcome::ClientRefused: break;
    }
    // While KT is up, a refusal costs the sender nothing, because the record does its own waiting.
    if (!down_) return 0;
    // The pause grows with the outage's length: down 0.2 s gives 0.5, down 10 s gives 10, and down
    // 100 s gives 30.
    return std::clamp(now - down_since_, kKtFirstProbePause, kKtRetryWait);
}

}  // namespace orv::exchange
