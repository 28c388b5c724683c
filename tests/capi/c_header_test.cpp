#include <gtest/gtest.h>

// The checks written in C, compiled as C.
extern "C" {
int vn_c_round_trip(void);
int vn_c_statuses(void);
int vn_c_host_declares_arrow(void);
}

namespace {

// Each returns 0, or the line of the check that failed.
TEST(CHeader, RoundTripFromC) { EXPECT_EQ(vn_c_round_trip(), 0); }
TEST(CHeader, StatusesFromC) { EXPECT_EQ(vn_c_statuses(), 0); }
TEST(CHeader, HostWithItsOwnArrowDeclarations) { EXPECT_EQ(vn_c_host_declares_arrow(), 0); }

}  // namespace
