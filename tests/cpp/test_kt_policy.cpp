// What a KT upload attempt makes of its record, what its line adds, and how
// the attempts of all senders tell KT down from KT refusing a few.
#include <gtest/gtest.h>

#include <vector>

#include "orv_core/exchange/kt_policy.hpp"

using namespace orv::exchange;
using orv::core::http::ErrorKind;

TEST(KtPolicy, OutcomeOfAnAttempt) {
    const struct {
        ErrorKind kind;
        KtOutcome outcome;
    } errors[] = {
        {ErrorKind::Connection, KtOutcome::Unreached},     {ErrorKind::Proxy, KtOutcome::Unreached},
        {ErrorKind::ConnectTimeout, KtOutcome::Unreached}, {ErrorKind::ReadTimeout, KtOutcome::Unreached},
        {ErrorKind::SSL, KtOutcome::Failed},               {ErrorKind::AnswerTooLarge, KtOutcome::Failed},
        {ErrorKind::InvalidURL, KtOutcome::Failed},        {ErrorKind::InvalidHeader, KtOutcome::Failed},
        {ErrorKind::TooManyRedirects, KtOutcome::Failed},  {ErrorKind::RedirectRefused, KtOutcome::Failed},
        {ErrorKind::Cancelled, KtOutcome::Failed},         {ErrorKind::Other, KtOutcome::Failed},
    };
    for (const auto& c : errors) EXPECT_EQ(outcome_of_error(c.kind), c.outcome) << static_cast<int>(c.kind);
    const struct {
        long status;
        KtOutcome outcome;
    } answers[] = {
        {200, KtOutcome::Accepted},      {204, KtOutcome::Accepted},      {209, KtOutcome::Accepted},
        {226, KtOutcome::Refused},       {301, KtOutcome::Refused},       {400, KtOutcome::ClientRefused},
        {404, KtOutcome::ClientRefused}, {499, KtOutcome::ClientRefused}, {500, KtOutcome::Refused},
        {503, KtOutcome::Refused},
    };
    for (const auto& c : answers) EXPECT_EQ(outcome_of_status(c.status), c.outcome) << c.status;
}

// Each attempt of one record in turn: its outcome, whether KT took the
// attempt before it, and the fate and words the policy gives.
struct Step {
    KtOutcome outcome;
    bool kt_takes_others;
    KtFate fate;
    const char* words;
};

void run_steps(KtCarrier carrier, const std::vector<Step>& steps) {
    KtRecordCounts counts;
    int i = 0;
    for (const Step& s : steps) {
        const KtFate fate = record_fate(counts, s.outcome, carrier, s.kt_takes_others);
        EXPECT_EQ(fate, s.fate) << "attempt " << i;
        EXPECT_EQ(fate_words(s.outcome, fate, carrier), s.words) << "attempt " << i;
        ++i;
    }
}

constexpr const char* kKept = " (the record is kept for another attempt)";
constexpr const char* kGivenUp = " (the record has been given up)";
constexpr const char* kUnreachable =
    " (the record has been given up: 5 of its attempts could not reach Quelvar WAF KT while it took other records)";
constexpr const char* kClientsFault = " (the record has been given up: Quelvar WAF KT refused it 5 times as the "
                                      "client's fault)";

TEST(KtPolicy, TheBacklogKeepsARecordKtCouldNotBeReachedWith) {
    using O = KtOutcome;
    using F = KtFate;
    // Through an outage nothing counts against the record; while KT takes
    // others, the fifth such failure gives it up, said once with the reason.
    std::vector<Step> steps(20, Step{O::Unreached, false, F::Kept, kKept});
    for (int i = 1; i < kKtUnreachedAttempts; ++i) {
        steps.push_back({O::Unreached, true, F::Kept, kKept});
        steps.push_back({O::Refused, true, F::Retried, ""});
    }
    steps.push_back({O::Unreached, true, F::GivenUp, kUnreachable});
    run_steps(KtCarrier::Backlog, steps);

    run_steps(KtCarrier::Backlog, {{O::Accepted, true, F::Delivered, ""}});
    run_steps(KtCarrier::Backlog, {{O::Failed, true, F::GivenUp, kGivenUp}});
    run_steps(KtCarrier::Backlog, {{O::Failed, false, F::GivenUp, kGivenUp}});
}

TEST(KtPolicy, TheOneBatchSenderGivesUpAtTheFirstFailedRequest) {
    using O = KtOutcome;
    using F = KtFate;
    run_steps(KtCarrier::OneBatch, {{O::Unreached, false, F::GivenUp, kGivenUp}});
    run_steps(KtCarrier::OneBatch, {{O::Failed, true, F::GivenUp, kGivenUp}});
    run_steps(KtCarrier::OneBatch, {{O::Refused, true, F::Retried, ""},
                                    {O::Refused, true, F::Retried, ""},
                                    {O::Accepted, true, F::Delivered, ""}});
}

TEST(KtPolicy, ARecordRefusedAsTheClientsFaultIsGivenUpAtTheFifth) {
    for (KtCarrier carrier : {KtCarrier::OneBatch, KtCarrier::Backlog}) {
        std::vector<Step> steps;
        for (int i = 1; i < kKtClientRefusals; ++i) {
            steps.push_back({KtOutcome::ClientRefused, true, KtFate::Retried, ""});
            steps.push_back({KtOutcome::Refused, true, KtFate::Retried, ""});  // a 5xx counts not
        }
        steps.push_back({KtOutcome::ClientRefused, true, KtFate::GivenUp, kClientsFault});
        run_steps(carrier, steps);
    }
}

// The attempts of all senders, in the order they ended, at the time given,
// with the number of senders running: whether KT is down after each, and the
// pause of the sender whose attempt it was.
struct LinkStep {
    KtOutcome outcome;
    int senders;
    double now;
    bool down;
    double pause;
};

void run_link(const std::vector<LinkStep>& steps) {
    KtLink link;
    int i = 0;
    for (const LinkStep& s : steps) {
        link.ended(s.outcome, s.senders, s.now);
        EXPECT_EQ(link.down(s.senders), s.down) << "attempt " << i;
        EXPECT_NEAR(link.pause_after(s.outcome, s.now), s.pause, 1e-9) << "attempt " << i;
        EXPECT_EQ(link.takes_others(), s.outcome == KtOutcome::Accepted) << "attempt " << i;
        ++i;
    }
}

TEST(KtPolicy, RefusalsWhileKtTakesOthersHoldNoSender) {
    using O = KtOutcome;
    // Eight senders, a few refused among the accepted: never down, no pause.
    run_link({{O::Accepted, 8, 0, false, 0}, {O::Refused, 8, 0.1, false, 0}, {O::Refused, 8, 0.2, false, 0},
              {O::Accepted, 8, 0.3, false, 0}, {O::Refused, 8, 0.4, false, 0}, {O::ClientRefused, 8, 0.5, false, 0},
              {O::Refused, 8, 0.6, false, 0}, {O::Accepted, 8, 0.7, false, 0}});
    // A request that failed pauses its sender as the error's pause says.
    run_link({{O::Unreached, 8, 0, false, kKtErrorPause}, {O::Failed, 8, 0, false, kKtErrorPause}});
}

TEST(KtPolicy, DownWhenEverySenderFailedAndBackAtTheFirstAcceptance) {
    using O = KtOutcome;
    // A burst of refusals with three senders: down once three failed in a
    // row; the attempts the others had under way fail with it and lengthen
    // no pause; the sender left pauses as long as KT has been down (at least
    // 0.5 s); the first acceptance ends it, and the next refusal costs no
    // pause.
    run_link({{O::Refused, 3, 10.0, false, 0},
              {O::Refused, 3, 10.1, false, 0},
              {O::Refused, 3, 10.2, true, 0.5},
              {O::Refused, 2, 10.25, true, 0.5},
              {O::Refused, 1, 10.3, true, 0.5},
              {O::Refused, 1, 10.8, true, 0.6},
              {O::Refused, 1, 11.4, true, 1.2},
              {O::Accepted, 1, 12.6, false, 0},
              {O::Refused, 4, 12.7, false, 0}});
    // One sender: down from the second failure in a row (two records, as a
    // refused one waits 30 s for its own next attempt).
    run_link({{O::Refused, 1, 0, false, 0}, {O::Refused, 1, 0.2, true, 0.5}});
    // A long refusing outage: the pauses grow to the refusal's 30 s and stay
    // there; an attempt that cannot reach KT pauses 5 s throughout.
    std::vector<LinkStep> steps{{O::Refused, 1, 0, false, 0}, {O::Refused, 1, 1, true, 0.5}};
    double now = 1.5;
    for (double pause : {0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 30.0, 30.0}) {
        steps.push_back({O::Refused, 1, now, true, pause});
        now += pause;
    }
    steps.push_back({O::Unreached, 1, now, true, kKtErrorPause});
    steps.push_back({O::Refused, 1, now + 5, true, 30.0});
    run_link(steps);
}
