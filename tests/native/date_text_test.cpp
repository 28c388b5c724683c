/*
 * Checks two readings of date text against one table: ParseUtcClock, whose result must not depend
 * on the host zone, and ParseDataDate, whose result may. The table is run once per zone, with Zone
 * switching TZ around each pass. The refused texts follow and must give the same message from both
 * readings.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "native/date_text.h"
#include "test_util.h"

namespace vantor {
namespace {

// The parts must form a real date, as the result is dereferenced unchecked. The fraction counts
// 100 ns steps: .1234567 s is 1234567.
DateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int64_t fraction = 0) {
  return *DateTime::FromParts(y, mo, d, h, mi, s, fraction);
}

// Sets the time zone of the whole process for one scope; tzset makes the C library take up the
// changed variable.
struct Zone {
  explicit Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    unsetenv("TZ");
    tzset();
  }
};

// Segment bounds: the UTC clock of a text with an offset, every other text as written, in any host zone.
// Data dates share the grammar; only their zone-less general forms differ (local time, converted).
TEST(DateText, OneGrammarTwoReadings) {
  struct Case {
    const char* text;
    DateTime utcClock;
    DateTime dataDateInShanghai;
  };
  // "2024-1-2" is a general form: midnight in Shanghai, UTC+8, is 16:00 the day before. An offset
  // is subtracted in both readings, so 09:30 -0130 becomes 11:00.
  const Case cases[] = {
      {"2024-01-02", At(2024, 1, 2), At(2024, 1, 2)},
      {"20240102", At(2024, 1, 2), At(2024, 1, 2)},
      {" 2024-01-02   09:30:00 ", At(2024, 1, 2, 9, 30), At(2024, 1, 2, 9, 30)},
      {"2024-1-2", At(2024, 1, 2), At(2024, 1, 1, 16)},
      {"2024/01/02 9:30", At(2024, 1, 2, 9, 30), At(2024, 1, 2, 1, 30)},
      {"1/2/2024", At(2024, 1, 2), At(2024, 1, 1, 16)},
      {"12/31/2023 23:59:59.1234567", At(2023, 12, 31, 23, 59, 59, 1234567), At(2023, 12, 31, 15, 59, 59, 1234567)},
      {"2024-01-02T09:30:00Z", At(2024, 1, 2, 9, 30), At(2024, 1, 2, 9, 30)},
      {"2024-01-02 09:30 z", At(2024, 1, 2, 9, 30), At(2024, 1, 2, 9, 30)},
      {"2024-01-02T09:30:00+08:00", At(2024, 1, 2, 1, 30), At(2024, 1, 2, 1, 30)},
      {"1/2/2024 09:30 -0130", At(2024, 1, 2, 11, 0), At(2024, 1, 2, 11, 0)},
      {"2024-01-02 09:30 +05", At(2024, 1, 2, 4, 30), At(2024, 1, 2, 4, 30)},
      // Out of the range of dates once converted: as written.
      {"0001-01-01T03:00:00+08:00", At(1, 1, 1, 3), At(1, 1, 1, 3)},
  };
  for (const char* zone : {"UTC", "Asia/Shanghai"}) {
    Zone z(zone);
    const bool shanghai = std::string(zone) != "UTC";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(zone) + " " + c.text);
      EXPECT_EQ(DateText::ParseUtcClock(c.text), c.utcClock);
      // Under UTC, local time needs no shift, so the first column serves both readings.
      EXPECT_EQ(DateText::ParseDataDate(c.text), shanghai ? c.dataDateInShanghai : c.utcClock);
    }
  }
  for (const char* bad : {"", "1/2/24", "13/1/2024", "2/30/2024", "2024-01-02T", "2024-01-02 9", "2024-01-02 09:30 +15",
                          "2024.01.02", "1/2/2024T", "next week"}) {
    SCOPED_TRACE(bad);
    testing::ExpectError([&] { DateText::ParseUtcClock(bad); }, ErrorKind::Format,
                std::string("The text '") + bad + "' is not a recognised date and time.");
    testing::ExpectError([&] { DateText::ParseDataDate(bad); }, ErrorKind::Format,
                std::string("The text '") + bad + "' is not a recognised date and time.");
  }
}

}  // namespace
}  // namespace vantor
