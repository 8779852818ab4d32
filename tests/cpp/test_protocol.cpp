// The protocol's names stand on their own: this file sees nothing of the
// interpreter, so the header must not bring it in.
#include "orv_core/core/bounds/protocol.hpp"

#ifdef PYBIND11_VERSION_MAJOR
#error "core/bounds/protocol.hpp brings in pybind11"
#endif

#include <gtest/gtest.h>

#include <string_view>

using namespace orv::core;

TEST(Protocol, EachZoneIsOfItsKinds) {
    struct Case {
        std::string_view zone;
        bool b64, kv;
    };
    const Case cases[] = {
        {"uri", true, false},   {"args", true, true},           {"ua", false, false},  {"cookie", true, true},
        {"referer", false, false}, {"other_headers", true, true}, {"body", true, true},
    };
    ASSERT_EQ(std::size(cases), kZones.size());
    for (size_t i = 0; i < kZones.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(kZones[i], c.zone);
        EXPECT_TRUE(is_zone(c.zone));
        EXPECT_EQ(is_b64_zone(c.zone), c.b64) << c.zone;
        EXPECT_EQ(is_kv_zone(c.zone), c.kv) << c.zone;
    }
    EXPECT_FALSE(is_zone("URI"));
    EXPECT_FALSE(is_b64_zone("uri "));
}
