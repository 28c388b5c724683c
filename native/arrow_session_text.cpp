/*
 * Turns column values from an Arrow session into dates and doubles. The timestamp and day
 * converters add a scaled offset to the Unix epoch in ticks and throw an out-of-range error for a
 * result outside the supported dates; sub-second units all pass through one millisecond path.
 * Number text is handled the opposite way: whatever cannot be read becomes NaN instead of an
 * error.
 */
#include <cmath>
#include <limits>
#include <optional>

#include "core/errors.h"
#include "core/text.h"
#include "native/arrow_session_runner.h"
#include "native/date_text.h"
#include "native/number_text.h"

namespace vantor {

namespace {

constexpr int64_t kMinUnixSeconds = -62'135'596'800;
constexpr int64_t kMaxUnixSeconds = 253'402'300'799;
constexpr int64_t kMinUnixMs = -62'135'596'800'000;
constexpr int64_t kMaxUnixMs = 253'402'300'799'999;

[[noreturn]] void OutOfRange(const char* param, int64_t value) {
  throw ArgumentOutOfRangeError(param, "Value " + std::to_string(value) + " is outside the range of supported dates.");
}

// The limit is tested before the multiplication, so the product stays bounded. original is the
// value in the caller's own unit, so the error shows what the column held and not the divided
// number.
DateTime FromUnixMs(int64_t ms, const char* param, int64_t original) {
  if (ms < kMinUnixMs || ms > kMaxUnixMs) OutOfRange(param, original);
  return DateTime{DateTime::kUnixEpochTicks + ms * DateTime::kTicksPerMillisecond};
}

}  // namespace

DateTime ArrowSessionRunner::ReadDateTimeFromTimestamp(int64_t v, ArrowTimeUnit unit) {
  switch (unit) {
    case ArrowTimeUnit::Second:
      if (v < kMinUnixSeconds || v > kMaxUnixSeconds) OutOfRange("seconds", v);
      return DateTime{DateTime::kUnixEpochTicks + v * DateTime::kTicksPerSecond};
    case ArrowTimeUnit::Milli:
      return FromUnixMs(v, "milliseconds", v);
    case ArrowTimeUnit::Micro:
      // Finer parts than a millisecond are dropped (truncating toward zero).
      return FromUnixMs(v / 1000, "microseconds", v);
    // An int64 divided by 1,000,000 is at most about 9.2 trillion in size, inside both millisecond
    // limits, so the range check cannot fail for this unit.
    case ArrowTimeUnit::Nano:
      return FromUnixMs(v / 1'000'000, "nanoseconds", v);
  }
  // Reached only when unit is none of the four cases.
  OutOfRange("value", v);
}

DateTime ArrowSessionRunner::ReadDateTimeFromDate32(int32_t days) {
  constexpr int64_t kMaxDays = 3'652'058;
  int64_t d = days;
  // This symmetric bound only keeps the product small; the tick check below decides, because the
  // supported range reaches much further after 1970 than before it.
  if (d < -kMaxDays || d > kMaxDays) OutOfRange("days", d);
  int64_t ticks = DateTime::kUnixEpochTicks + d * DateTime::kTicksPerDay;
  if (!DateTime::IsValidTicks(ticks)) OutOfRange("days", d);
  return DateTime{ticks};
}

// A value that is not a whole number of days keeps its time of day.
DateTime ArrowSessionRunner::ReadDateTimeFromDate64(int64_t ms) {
  constexpr int64_t kMaxMs = 315'537'897'599'999;
  if (ms < -kMaxMs || ms > kMaxMs) OutOfRange("milliseconds", ms);
  int64_t ticks = DateTime::kUnixEpochTicks + ms * DateTime::kTicksPerMillisecond;
  if (!DateTime::IsValidTicks(ticks)) OutOfRange("milliseconds", ms);
  return DateTime{ticks};
}

DateTime ArrowSessionRunner::ParseDateTime(std::string_view text) { return DateText::ParseDataDate(text); }

namespace {
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

// Blank text and unknown words both give NaN, so a caller cannot tell a missing value from a
// malformed one. For example, " 1.5\t" is trimmed to "1.5" before parsing.
double ArrowSessionRunner::ParseDoubleOrNaN(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && IsSpace(text[b])) ++b;
  while (e > b && IsSpace(text[e - 1])) --e;
  std::string_view t = text.substr(b, e - b);
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (t.empty()) return kNaN;
  double v;
  if (ParseDecimalNumber(t, v)) return v;
  if (EqualsIgnoreCase(t, "NaN")) return kNaN;
  if (EqualsIgnoreCase(t, "Infinity")) return std::numeric_limits<double>::infinity();
  if (EqualsIgnoreCase(t, "-Infinity")) return -std::numeric_limits<double>::infinity();
  return kNaN;
}

}  // namespace vantor
