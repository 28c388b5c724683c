/*
 * Converts between ticks since 0001-01-01, Unix times, civil dates and fixed-width text. The
 * calendar work rests on two inverse functions, DaysFromCivil and CivilFromDays, which use years
 * starting in March so that a leap day comes last. The date getters and text writers go through
 * the second. The From functions report values out of range as nullopt.
 */
#include "core/date_time.h"

namespace vantor {

namespace {
// Days between 0000-03-01-based era arithmetic and 0001-01-01.
constexpr int64_t kDaysTo0001 = 306;  // 0000-03-01 .. 0001-01-01
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && IsLeapYear(y)) return 29;
  // The month indexes the table unchecked and must be 1..12. FromParts tests the month first and
  // relies on || stopping there.
  return kDays[m - 1];
}

// Howard Hinnant's days-from-civil, shifted so that 0001-01-01 is day 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months 10 and 11 of the previous March-based year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // For 0001-01-01 the year becomes 0 and the month 10, so doy is (153 * 10 + 2) / 5 = 306, and
  // subtracting kDaysTo0001 leaves day 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - kDaysTo0001;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += kDaysTo0001;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives the year of the era. On
  // the era's last day, 146096, the final term matters: 145999 / 365 is 399, while 146000 / 365
  // would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int>(y + (m <= 2));
  month = static_cast<int>(m);
  day = static_cast<int>(d);
}

std::optional<DateTime> DateTime::FromUnixTicks(int64_t unixTicks) {
  // Bounds checked before adding so that nothing can overflow.
  if (unixTicks < -kUnixEpochTicks || unixTicks > kMaxTicks - kUnixEpochTicks) return std::nullopt;
  return DateTime{unixTicks + kUnixEpochTicks};
}

std::optional<DateTime> DateTime::FromUnixSeconds(int64_t s) {
  // The limit is compared in seconds because multiplying first could overflow. The division
  // truncates, so the last second accepted is 23:59:59 on 9999-12-31.
  constexpr int64_t lim = (kMaxTicks - kUnixEpochTicks) / kTicksPerSecond;
  if (s < -kUnixEpochTicks / kTicksPerSecond || s > lim) return std::nullopt;
  return FromUnixTicks(s * kTicksPerSecond);
}

std::optional<DateTime> DateTime::FromUnixMilliseconds(int64_t ms) {
  constexpr int64_t lim = (kMaxTicks - kUnixEpochTicks) / kTicksPerMillisecond;
  if (ms < -kUnixEpochTicks / kTicksPerMillisecond || ms > lim) return std::nullopt;
  return FromUnixTicks(ms * kTicksPerMillisecond);
}

std::optional<DateTime> DateTime::FromParts(int year, int month, int day, int hour, int minute, int second,
                                            int64_t fractionTicks) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || fractionTicks < 0 ||
      fractionTicks >= kTicksPerSecond)
    return std::nullopt;
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return DateTime{days * kTicksPerDay + hour * kTicksPerHour + minute * kTicksPerMinute + second * kTicksPerSecond +
                  fractionTicks};
}

// Plain division rounds toward zero, which would put the tick just before the Unix epoch into
// second 0. Here -1 / 10'000'000 gives 0 with a remainder and differing signs, so the result is
// -1.
static int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t DateTime::ToUnixSeconds() const { return FloorDiv(Ticks - kUnixEpochTicks, kTicksPerSecond); }
int64_t DateTime::ToUnixMilliseconds() const { return FloorDiv(Ticks - kUnixEpochTicks, kTicksPerMillisecond); }

int DateTime::Year() const {
  int y, m, d;
  CivilFromDays(DayNumber(), y, m, d);
  return y;
}
int DateTime::Month() const {
  int y, m, d;
  CivilFromDays(DayNumber(), y, m, d);
  return m;
}
int DateTime::Day() const {
  int y, m, d;
  CivilFromDays(DayNumber(), y, m, d);
  return d;
}
int DateTime::DayOfYear() const {
  int y, m, d;
  CivilFromDays(DayNumber(), y, m, d);
  return static_cast<int>(DayNumber() - DaysFromCivil(y, 1, 1)) + 1;
}

namespace {
// Writes exactly two digits, so v must be 0..99; Put4 likewise needs 0..9999.
inline void Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}
inline void Put4(char* p, int v) {
  Put2(p, v / 100);
  Put2(p + 2, v % 100);
}
}  // namespace

void DateTime::WriteDateText(char* out) const {
  int y, m, d;
  CivilFromDays(DayNumber(), y, m, d);
  Put4(out, y);
  out[4] = '-';
  Put2(out + 5, m);
  out[7] = '-';
  Put2(out + 8, d);
}

void DateTime::WriteDateTimeText(char* out) const {
  WriteDateText(out);
  out[10] = ' ';
  Put2(out + 11, Hour());
  out[13] = ':';
  Put2(out + 14, Minute());
  out[16] = ':';
  Put2(out + 17, Second());
}

std::string DateTime::ToDateTimeText() const {
  // Sized to exactly what the writer stores, which adds no terminator.
  std::string s(19, ' ');
  WriteDateTimeText(s.data());
  return s;
}

std::string DateTime::ToDateText() const {
  std::string s(10, ' ');
  WriteDateText(s.data());
  return s;
}

}  // namespace vantor
