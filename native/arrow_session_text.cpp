#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>
#include <optional>

#include "core/errors.h"
#include "core/text.h"
#include "native/arrow_session_runner.h"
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
    case ArrowTimeUnit::Nano:
      return FromUnixMs(v / 1'000'000, "nanoseconds", v);
  }
  OutOfRange("value", v);
}

DateTime ArrowSessionRunner::ReadDateTimeFromDate32(int32_t days) {
  constexpr int64_t kMaxDays = 3'652'058;
  int64_t d = days;
  if (d < -kMaxDays || d > kMaxDays) OutOfRange("days", d);
  int64_t ticks = DateTime::kUnixEpochTicks + d * DateTime::kTicksPerDay;
  if (!DateTime::IsValidTicks(ticks)) OutOfRange("days", d);
  return DateTime{ticks};
}

DateTime ArrowSessionRunner::ReadDateTimeFromDate64(int64_t ms) {
  constexpr int64_t kMaxMs = 315'537'897'599'999;
  if (ms < -kMaxMs || ms > kMaxMs) OutOfRange("milliseconds", ms);
  int64_t ticks = DateTime::kUnixEpochTicks + ms * DateTime::kTicksPerMillisecond;
  if (!DateTime::IsValidTicks(ticks)) OutOfRange("milliseconds", ms);
  return DateTime{ticks};
}

namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  // Skips white space; returns how much was skipped.
  size_t SkipSpace() {
    size_t start = i_;
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
    return i_ - start;
  }
  bool Literal(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Between min and max digits (exactly n when min == max).
  bool Digits(size_t min, size_t max, int& value) {
    size_t start = i_;
    int v = 0;
    while (i_ < s_.size() && i_ - start < max && s_[i_] >= '0' && s_[i_] <= '9') v = v * 10 + (s_[i_++] - '0');
    if (i_ - start < min) {
      i_ = start;
      return false;
    }
    value = v;
    return true;
  }
  bool AtEnd() const { return i_ == s_.size(); }
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  size_t Position() const { return i_; }
  void Reset(size_t p) { i_ = p; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

struct Parts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t fraction = 0;  // ticks
};

// One exact form: 'Y' four digits, 'M' 'D' 'h' 'm' 's' two digits each, ' ' at least one white-space
// character, anything else a literal; white space is allowed around every part.
bool MatchExact(std::string_view text, const char* form, Parts& p) {
  Cursor c(text);
  for (const char* f = form; *f != '\0'; ++f) {
    size_t skipped = c.SkipSpace();
    switch (*f) {
      case 'Y': if (!c.Digits(4, 4, p.year)) return false; break;
      case 'M': if (!c.Digits(2, 2, p.month)) return false; break;
      case 'D': if (!c.Digits(2, 2, p.day)) return false; break;
      case 'h': if (!c.Digits(2, 2, p.hour)) return false; break;
      case 'm': if (!c.Digits(2, 2, p.minute)) return false; break;
      case 's': if (!c.Digits(2, 2, p.second)) return false; break;
      case ' ': if (skipped == 0) return false; break;
      default: if (!c.Literal(*f)) return false; break;
    }
  }
  c.SkipSpace();
  return c.AtEnd();
}

// ISO-8601-like date-times: yyyy-M-d or yyyy/M/d, then optionally (after white space or a T) H:mm, :ss and
// a fraction, then optionally Z or an offset +hh, +hhmm or +hh:mm.
bool MatchGeneral(std::string_view text, Parts& p, std::optional<int64_t>& offsetTicks) {
  Cursor c(text);
  c.SkipSpace();
  if (!c.Digits(4, 4, p.year)) return false;
  char sep = c.Peek();
  if (sep != '-' && sep != '/') return false;
  c.Literal(sep);
  if (!c.Digits(1, 2, p.month) || !c.Literal(sep) || !c.Digits(1, 2, p.day)) return false;
  size_t beforeTime = c.Position();
  bool spaced = c.SkipSpace() > 0;
  bool hasT = !spaced && (c.Literal('T') || c.Literal('t'));
  if (spaced || hasT) {
    if (hasT) c.SkipSpace();
    if (c.Digits(1, 2, p.hour)) {
      if (!c.Literal(':') || !c.Digits(2, 2, p.minute)) return false;
      if (c.Literal(':')) {
        if (!c.Digits(2, 2, p.second)) return false;
        if (c.Literal('.')) {
          int64_t scale = DateTime::kTicksPerSecond / 10;
          bool any = false;
          while (c.Peek() >= '0' && c.Peek() <= '9') {
            p.fraction += (c.Peek() - '0') * scale;  // digits past the seventh are dropped
            scale /= 10;
            c.Reset(c.Position() + 1);
            any = true;
          }
          if (!any) return false;
        }
      }
      c.SkipSpace();
      char z = c.Peek();
      if (z == 'Z' || z == 'z') {
        c.Literal(z);
        offsetTicks = 0;
      } else if (z == '+' || z == '-') {
        c.Literal(z);
        int oh = 0, om = 0;
        if (!c.Digits(2, 2, oh)) return false;
        if (c.Literal(':')) {
          if (!c.Digits(2, 2, om)) return false;
        } else {
          c.Digits(2, 2, om);
        }
        if (oh > 14 || om > 59) return false;
        int64_t t = oh * DateTime::kTicksPerHour + om * DateTime::kTicksPerMinute;
        offsetTicks = z == '-' ? -t : t;
      }
    } else if (hasT) {
      return false;
    } else {
      c.Reset(beforeTime);
    }
  }
  c.SkipSpace();
  return c.AtEnd();
}

std::optional<DateTime> FromParts(const Parts& p) {
  return DateTime::FromParts(p.year, p.month, p.day, p.hour, p.minute, p.second, p.fraction);
}

// The UTC wall clock of a local clock time of the process's time zone.
std::optional<DateTime> LocalToUtc(const Parts& p, DateTime local) {
  std::tm t{};
  t.tm_year = p.year - 1900;
  t.tm_mon = p.month - 1;
  t.tm_mday = p.day;
  t.tm_hour = p.hour;
  t.tm_min = p.minute;
  t.tm_sec = p.second;
  t.tm_isdst = -1;
  errno = 0;
  std::time_t utc = std::mktime(&t);
  if (utc == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  // local and utc differ by the zone's offset at that instant.
  int64_t localSeconds = local.ToUnixSeconds();
  int64_t offset = localSeconds - static_cast<int64_t>(utc);
  int64_t ticks = local.Ticks - offset * DateTime::kTicksPerSecond;
  if (!DateTime::IsValidTicks(ticks)) return std::nullopt;
  return DateTime{ticks};
}

}  // namespace

DateTime ArrowSessionRunner::ParseDateTime(std::string_view text) {
  static constexpr const char* kExactForms[] = {"Y-M-D h:m:s", "Y-M-DTh:m:s", "Y-M-D", "YMD"};
  for (const char* form : kExactForms) {
    Parts p;
    if (MatchExact(text, form, p))
      if (auto d = FromParts(p)) return *d;
  }
  Parts p;
  std::optional<int64_t> offset;
  if (MatchGeneral(text, p, offset)) {
    if (auto written = FromParts(p)) {
      if (offset) {
        int64_t ticks = written->Ticks - *offset;
        if (DateTime::IsValidTicks(ticks)) return DateTime{ticks};
      } else if (auto utc = LocalToUtc(p, *written)) {
        return *utc;
      }
      // The conversion left the range of dates: the date-time as written.
      return *written;
    }
  }
  throw FormatError("The text '" + std::string(text) + "' is not a recognised date and time.");
}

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
