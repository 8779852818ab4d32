// Which failed KT attempts keep their record for another attempt: those
// that could not reach KT, until the record has failed that way often
// enough while KT took others.
#include <gtest/gtest.h>

#include "orv_core/exchange/kt_sender.hpp"

using orv::core::http::Error;
using orv::core::http::ErrorKind;
using orv::exchange::keep_unreached;
using orv::exchange::kKtUnreachedAttempts;
using orv::exchange::KtUpload;

TEST(KtUnreached, KeptOnlyWhenKtCouldNotBeReached) {
    const struct {
        ErrorKind kind;
        bool kept;
    } cases[] = {
        {ErrorKind::Connection, true},       {ErrorKind::Proxy, true},
        {ErrorKind::ConnectTimeout, true},   {ErrorKind::ReadTimeout, true},
        {ErrorKind::SSL, false},             {ErrorKind::AnswerTooLarge, false},
        {ErrorKind::InvalidURL, false},      {ErrorKind::InvalidHeader, false},
        {ErrorKind::TooManyRedirects, false}, {ErrorKind::RedirectRefused, false},
        {ErrorKind::Other, false},
    };
    for (const auto& c : cases) {
        KtUpload upload;
        EXPECT_EQ(keep_unreached(upload, Error(c.kind, "x"), true), c.kept) << static_cast<int>(c.kind);
    }
}

TEST(KtUnreached, CountedOnlyWhileKtTakesOthers) {
    KtUpload upload;
    const Error reset(ErrorKind::Connection, "ConnectionError: reset");
    // An outage: however long, nothing counts against the record.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(keep_unreached(upload, reset, false));
    for (int i = 1; i < kKtUnreachedAttempts; ++i) {
        EXPECT_TRUE(keep_unreached(upload, reset, true)) << i;
        EXPECT_TRUE(keep_unreached(upload, reset, false)) << i;
    }
    EXPECT_FALSE(keep_unreached(upload, reset, true));
    EXPECT_EQ(upload.client_refusals, 0);
}
