/*
 * Checks conversions between calendar dates, day numbers, Unix times and the tick count held by
 * DateTime. Day 0 and tick 0 are both 1 January of year 1, and the last valid moment is the end of
 * year 9999. Conversions that can leave this range return an empty optional, so the tests probe
 * both sides of each limit.
 */
#include "core/date_time.h"

#include <gtest/gtest.h>

namespace vantor {
namespace {

TEST(DateTime, CivilRoundTripAcrossTheRange) {
  struct Case {
    int y, m, d;
    int64_t days;
  } cases[] = {{1, 1, 1, 0}, {1970, 1, 1, 719162}, {2000, 2, 29, 730178}, {2024, 12, 31, 739250}, {9999, 12, 31, 3652058}};
  for (const auto& c : cases) {
    EXPECT_EQ(DaysFromCivil(c.y, static_cast<unsigned>(c.m), static_cast<unsigned>(c.d)), c.days);
    int y, m, d;
    CivilFromDays(c.days, y, m, d);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(d, c.d);
  }
  // Every day of a leap-year cycle survives the round trip.
  for (int64_t day = 730000; day < 730000 + 1461; ++day) {
    // The 1461 days are 4 * 365 + 1 and include day 730178, 29 February 2000.
    int y, m, d;
    CivilFromDays(day, y, m, d);
    ASSERT_EQ(DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)), day);
  }
}

TEST(DateTime, UnixConversionsAndBounds) {
  EXPECT_EQ(DateTime::FromUnixSeconds(0)->Ticks, DateTime::kUnixEpochTicks);
  // One millisecond is 10,000 ticks, so 1500 ms adds 15,000,000.
  EXPECT_EQ(DateTime::FromUnixMilliseconds(1500)->Ticks, DateTime::kUnixEpochTicks + 15'000'000);
  EXPECT_EQ(DateTime::FromUnixSeconds(-62135596800)->Ticks, 0);
  // One second before year 1; the line above is the lowest accepted value, 719162 days * 86400
  // seconds before 1970.
  EXPECT_FALSE(DateTime::FromUnixSeconds(-62135596801).has_value());
  EXPECT_FALSE(DateTime::FromUnixSeconds(253402300800).has_value());
  EXPECT_TRUE(DateTime::FromUnixSeconds(253402300799).has_value());
  EXPECT_FALSE(DateTime::FromUnixSeconds(INT64_MAX).has_value());
  EXPECT_FALSE(DateTime::FromUnixMilliseconds(INT64_MIN).has_value());
  // Negative times round down: -1 ms lies in second -1, where truncation would give 0.
  EXPECT_EQ(DateTime::FromUnixMilliseconds(-1)->ToUnixSeconds(), -1);
  EXPECT_EQ(DateTime::FromUnixMilliseconds(-1)->ToUnixMilliseconds(), -1);
}

TEST(DateTime, PartsTextAndCalendar) {
  auto dt = DateTime::FromParts(2024, 3, 9, 7, 5, 3, 1234);
  ASSERT_TRUE(dt);
  EXPECT_EQ(dt->ToDateTimeText(), "2024-03-09 07:05:03");
  EXPECT_EQ(dt->ToDateText(), "2024-03-09");
  EXPECT_EQ(dt->Year(), 2024);
  EXPECT_EQ(dt->Month(), 3);
  EXPECT_EQ(dt->Day(), 9);
  EXPECT_EQ(dt->DayOfWeek(), 6);  // a Saturday
  // 31 + 29 + 9 = 69 in a leap year.
  EXPECT_EQ(dt->DayOfYear(), 69);
  EXPECT_EQ(dt->Date().ToDateTimeText(), "2024-03-09 00:00:00");
  EXPECT_EQ(DateTime{0}.ToDateTimeText(), "0001-01-01 00:00:00");
  EXPECT_EQ(DateTime{DateTime::kMaxTicks}.ToDateTimeText(), "9999-12-31 23:59:59");
  EXPECT_FALSE(DateTime::FromParts(2023, 2, 29));
  EXPECT_FALSE(DateTime::FromParts(0, 1, 1));
  EXPECT_FALSE(DateTime::FromParts(2023, 1, 1, 24));
  EXPECT_TRUE(DateTime::FromParts(2000, 2, 29));
  // 1900 is divisible by 100 but not by 400, so it has no 29 February.
  EXPECT_FALSE(DateTime::FromParts(1900, 2, 29));
}

}  // namespace
}  // namespace vantor
