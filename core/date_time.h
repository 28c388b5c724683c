#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantor {

// A count of 100-nanosecond ticks since 0001-01-01 00:00:00 (proleptic Gregorian), without a zone.
struct DateTime {
  int64_t Ticks = 0;

  static constexpr int64_t kTicksPerMillisecond = 10'000;
  static constexpr int64_t kTicksPerSecond = 10'000'000;
  static constexpr int64_t kTicksPerMinute = 60 * kTicksPerSecond;
  static constexpr int64_t kTicksPerHour = 60 * kTicksPerMinute;
  static constexpr int64_t kTicksPerDay = 24 * kTicksPerHour;
  static constexpr int64_t kUnixEpochTicks = 621'355'968'000'000'000;
  // 9999-12-31 23:59:59.9999999
  static constexpr int64_t kMaxTicks = 3'155'378'975'999'999'999;

  friend constexpr bool operator==(DateTime a, DateTime b) { return a.Ticks == b.Ticks; }
  friend constexpr auto operator<=>(DateTime a, DateTime b) { return a.Ticks <=> b.Ticks; }

  static bool IsValidTicks(int64_t ticks) { return ticks >= 0 && ticks <= kMaxTicks; }
  // Absent when the result falls outside 0001-01-01 .. 9999-12-31.
  static std::optional<DateTime> FromUnixSeconds(int64_t seconds);
  static std::optional<DateTime> FromUnixMilliseconds(int64_t ms);
  static std::optional<DateTime> FromUnixTicks(int64_t unixTicks);
  // Civil parts; absent when out of range or not a real date/time.
  static std::optional<DateTime> FromParts(int year, int month, int day, int hour = 0, int minute = 0,
                                           int second = 0, int64_t fractionTicks = 0);

  int64_t ToUnixSeconds() const;  // floor
  int64_t ToUnixMilliseconds() const;  // floor

  int Year() const;
  int Month() const;
  int Day() const;
  int Hour() const { return static_cast<int>((Ticks / kTicksPerHour) % 24); }
  int Minute() const { return static_cast<int>((Ticks / kTicksPerMinute) % 60); }
  int Second() const { return static_cast<int>((Ticks / kTicksPerSecond) % 60); }
  // Sunday 0 .. Saturday 6.
  int DayOfWeek() const { return static_cast<int>((Ticks / kTicksPerDay + 1) % 7); }
  int DayOfYear() const;
  DateTime Date() const { return DateTime{Ticks - Ticks % kTicksPerDay}; }
  int64_t DayNumber() const { return Ticks / kTicksPerDay; }

  // "yyyy-MM-dd HH:mm:ss"
  std::string ToDateTimeText() const;
  // "yyyy-MM-dd"
  std::string ToDateText() const;
  // Writes "yyyy-MM-dd HH:mm:ss" (19 chars) or "yyyy-MM-dd" (10 chars) into out.
  void WriteDateTimeText(char* out) const;
  void WriteDateText(char* out) const;
};

// Days since 0001-01-01 of a proleptic Gregorian date (month 1..12); no validation.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
void CivilFromDays(int64_t days, int& year, int& month, int& day);
int DaysInMonth(int year, int month);
bool IsLeapYear(int year);

}  // namespace vantor
