#include "native/date_text.h"

#include <cerrno>
#include <ctime>
#include <string>

#include "core/errors.h"

namespace vantor {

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

// yyyy-M-d, yyyy/M/d or M/d/yyyy.
bool MatchGeneralDate(Cursor& c, Parts& p) {
  const size_t start = c.Position();
  if (c.Digits(4, 4, p.year)) {
    char sep = c.Peek();
    if (sep != '-' && sep != '/') return false;
    c.Literal(sep);
    return c.Digits(1, 2, p.month) && c.Literal(sep) && c.Digits(1, 2, p.day);
  }
  c.Reset(start);
  return c.Digits(1, 2, p.month) && c.Literal('/') && c.Digits(1, 2, p.day) && c.Literal('/') &&
         c.Digits(4, 4, p.year);
}

// The general forms: a date, then optionally (after white space or a T) H:mm, :ss and a fraction, then
// optionally Z or an offset.
bool MatchGeneral(std::string_view text, Parts& p, std::optional<int64_t>& offsetTicks) {
  Cursor c(text);
  c.SkipSpace();
  if (!MatchGeneralDate(c, p)) return false;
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
std::optional<DateTime> LocalToUtc(const DateText::Match& m) {
  std::tm t{};
  t.tm_year = m.Year - 1900;
  t.tm_mon = m.Month - 1;
  t.tm_mday = m.Day;
  t.tm_hour = m.Hour;
  t.tm_min = m.Minute;
  t.tm_sec = m.Second;
  t.tm_isdst = -1;
  errno = 0;
  std::time_t utc = std::mktime(&t);
  if (utc == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  // local and utc differ by the zone's offset at that instant.
  int64_t offset = m.Written.ToUnixSeconds() - static_cast<int64_t>(utc);
  int64_t ticks = m.Written.Ticks - offset * DateTime::kTicksPerSecond;
  if (!DateTime::IsValidTicks(ticks)) return std::nullopt;
  return DateTime{ticks};
}

// The instant's UTC clock; as written when that leaves the range of dates.
DateTime AtUtcClock(const DateText::Match& m) {
  int64_t ticks = m.Written.Ticks - *m.OffsetTicks;
  return DateTime::IsValidTicks(ticks) ? DateTime{ticks} : m.Written;
}

}  // namespace

bool DateText::TryMatch(std::string_view text, Match& out) {
  static constexpr const char* kExactForms[] = {"Y-M-D h:m:s", "Y-M-DTh:m:s", "Y-M-D", "YMD"};
  auto fill = [&](const Parts& p, Form kind, std::optional<int64_t> offset) {
    std::optional<DateTime> d = FromParts(p);
    if (!d) return false;
    out = Match{kind, *d, p.year, p.month, p.day, p.hour, p.minute, p.second, offset};
    return true;
  };
  for (const char* form : kExactForms) {
    Parts p;
    if (MatchExact(text, form, p) && fill(p, Form::Exact, std::nullopt)) return true;
  }
  Parts p;
  std::optional<int64_t> offset;
  return MatchGeneral(text, p, offset) && fill(p, Form::General, offset);
}

void DateText::ThrowNotRecognised(std::string_view text) {
  throw FormatError("The text '" + std::string(text) + "' is not a recognised date and time.");
}

DateTime DateText::ParseDataDate(std::string_view text) {
  Match m;
  if (!TryMatch(text, m)) ThrowNotRecognised(text);
  if (m.Kind == Form::Exact) return m.Written;
  if (m.OffsetTicks) return AtUtcClock(m);
  if (std::optional<DateTime> utc = LocalToUtc(m)) return *utc;
  return m.Written;
}

DateTime DateText::ParseUtcClock(std::string_view text) {
  Match m;
  if (!TryMatch(text, m)) ThrowNotRecognised(text);
  return m.OffsetTicks ? AtUtcClock(m) : m.Written;
}

}  // namespace vantor
