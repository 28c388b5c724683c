/*
 * Groups a series into calendar buckets by date and reduces each bucket to one number.
 * EvaluateCore parses the frequency into a step, a unit and a week start, maps each row's date to
 * the start of its bucket, and collects values while that key stays the same. When the key
 * changes, or the rows end, the collected values are aggregated and written to the bucket's first
 * row; the other rows stay NaN. Buckets are counted from the start of the calendar, not from the
 * first row, so a date's key does not depend on the data around it.
 */
#include "nodes/t_resample_node.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.h"
#include "core/text.h"

namespace vantor {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

enum class AggFunc { Sum, Mean, Min, Max, First, Last, Prod, Median, Var, Std, Count };

// Matches exactly against lower-case names, so callers normalize first; "avg" is not in the table
// and becomes "mean" in NormalizeFunc.
std::optional<AggFunc> ResolveFunc(std::string_view name) {
  static constexpr std::pair<std::string_view, AggFunc> kNames[] = {
      {"sum", AggFunc::Sum},   {"mean", AggFunc::Mean}, {"min", AggFunc::Min},       {"max", AggFunc::Max},
      {"first", AggFunc::First}, {"last", AggFunc::Last}, {"prod", AggFunc::Prod}, {"median", AggFunc::Median},
      {"var", AggFunc::Var},   {"std", AggFunc::Std},   {"count", AggFunc::Count}};
  for (const auto& [n, f] : kNames)
    if (n == name) return f;
  return std::nullopt;
}

// Expects values without NaN, as EvaluateCore collects them. The vector is not const because the
// median sorts it in place.
double AggregateWith(AggFunc f, std::vector<double>& values) {
  const size_t n = values.size();
  // Count comes before the empty check: a bucket without values counts 0, while the other
  // functions give NaN.
  if (f == AggFunc::Count) return static_cast<double>(n);
  if (n == 0) return kNaN;
  switch (f) {
    case AggFunc::Sum:
    case AggFunc::Mean: {
      double sum = 0;
      for (double v : values) sum += v;
      return f == AggFunc::Sum ? sum : sum / static_cast<double>(n);
    }
    case AggFunc::Min: {
      double m = values[0];
      for (double v : values)
        if (v < m) m = v;
      return m;
    }
    case AggFunc::Max: {
      double m = values[0];
      for (double v : values)
        if (v > m) m = v;
      return m;
    }
    case AggFunc::First:
      return values.front();
    case AggFunc::Last:
      return values.back();
    case AggFunc::Prod:
      return TResampleNode::AggregateProd(values);
    case AggFunc::Median:
      return TResampleNode::AggregateMedian(values);
    case AggFunc::Var:
      return TResampleNode::AggregateVar(values, false);
    case AggFunc::Std:
      return TResampleNode::AggregateVar(values, true);
    // Already answered above; the case is listed so that the switch names each enumerator.
    case AggFunc::Count:
      break;
  }
  return static_cast<double>(n);
}

[[noreturn]] void UnknownFunc(std::string_view name) {
  throw NotSupportedError("TResample func '" + std::string(name) + "' is not supported.");
}

// Decimal digits as a UTF-16 code unit classifies them: ASCII and Basic Multilingual Plane Nd characters.
bool IsDecimalDigit(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  // Digits beyond U+FFFF are not counted as digits, so they end the number and fall into the unit
  // text.
  return cp <= 0xFFFF && u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER;
}

// text split at '-' into at most two parts, each trimmed, empty parts dropped; the second part is the rest
// of the text after the first part and any empty parts that follow it.
std::vector<std::string_view> SplitFrequency(std::string_view text) {
  // "W-FRI" and "W--FRI" both give "W" and "FRI", while "W-FRI-X" gives "W" and "FRI-X". The parts
  // are views into the given text, which must outlive them.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dash = text.find('-', start);
    if (dash == std::string_view::npos || parts.size() == 1) {
      std::string_view rest = TrimView(text.substr(start));
      if (parts.size() == 1) {
        // Skip the empty parts between the first part and the rest.
        while (!rest.empty() && rest.front() == '-') rest = TrimView(rest.substr(1));
      }
      if (!rest.empty()) parts.push_back(rest);
      return parts;
    }
    std::string_view part = TrimView(text.substr(start, dash - start));
    if (!part.empty()) parts.push_back(part);
    start = dash + 1;
  }
}

// Names are looked up after case folding, so "m" and "M" both mean month, and minutes need "T" or
// "MIN". Start and end spellings such as "MS" and "ME" map to the same unit, because buckets are
// keyed by their start either way.
const std::pair<std::string_view, TResampleNode::ResampleUnit> kUnits[] = {
    {"T", TResampleNode::ResampleUnit::Minute},     {"MIN", TResampleNode::ResampleUnit::Minute},
    {"MINS", TResampleNode::ResampleUnit::Minute},  {"MINUTE", TResampleNode::ResampleUnit::Minute},
    {"MINUTES", TResampleNode::ResampleUnit::Minute}, {"H", TResampleNode::ResampleUnit::Hour},
    {"HR", TResampleNode::ResampleUnit::Hour},      {"HOUR", TResampleNode::ResampleUnit::Hour},
    {"HOURS", TResampleNode::ResampleUnit::Hour},   {"D", TResampleNode::ResampleUnit::Day},
    {"DAY", TResampleNode::ResampleUnit::Day},      {"DAYS", TResampleNode::ResampleUnit::Day},
    {"W", TResampleNode::ResampleUnit::Week},       {"WK", TResampleNode::ResampleUnit::Week},
    {"WEEK", TResampleNode::ResampleUnit::Week},    {"WEEKS", TResampleNode::ResampleUnit::Week},
    {"M", TResampleNode::ResampleUnit::Month},      {"MS", TResampleNode::ResampleUnit::Month},
    {"ME", TResampleNode::ResampleUnit::Month},     {"MON", TResampleNode::ResampleUnit::Month},
    {"MONTH", TResampleNode::ResampleUnit::Month},  {"MONTHS", TResampleNode::ResampleUnit::Month},
    {"Q", TResampleNode::ResampleUnit::Quarter},    {"QS", TResampleNode::ResampleUnit::Quarter},
    {"QE", TResampleNode::ResampleUnit::Quarter},   {"QUARTER", TResampleNode::ResampleUnit::Quarter},
    {"QUARTERS", TResampleNode::ResampleUnit::Quarter}, {"A", TResampleNode::ResampleUnit::Year},
    {"Y", TResampleNode::ResampleUnit::Year},       {"AS", TResampleNode::ResampleUnit::Year},
    {"AE", TResampleNode::ResampleUnit::Year},      {"YS", TResampleNode::ResampleUnit::Year},
    {"YE", TResampleNode::ResampleUnit::Year},      {"YEAR", TResampleNode::ResampleUnit::Year},
    {"YEARS", TResampleNode::ResampleUnit::Year},
};

// Day 0 is 0001-01-01, the same origin the week, month and year arithmetic counts from.
DateTime FromDays(int64_t days) { return DateTime{days * DateTime::kTicksPerDay}; }

DateTime FirstOfMonth(int64_t year, int64_t month) {
  return FromDays(DaysFromCivil(year, static_cast<unsigned>(month), 1));
}

[[noreturn]] void ThrowOverflow() { throw OverflowError("Arithmetic operation resulted in an overflow."); }

// A step of 0 would divide by zero, and ticks outside the calendar would overflow the day arithmetic.
void CheckStep(int32_t step) {
  if (step <= 0) throw ArgumentOutOfRangeError("step");
}
void CheckCalendarDate(DateTime date) {
  if (!DateTime::IsValidTicks(date.Ticks)) throw ArgumentOutOfRangeError("date");
}

}  // namespace

// Only null and blank arguments are rejected here. The frequency and function texts are
// interpreted at evaluation, so an unsupported one does not stop construction.
TResampleNode::TResampleNode(NodePtr x, std::string_view freq, std::string_view func) : x_(std::move(x)) {
  if (!x_) throw ArgumentNullError("x");
  if (IsBlank(freq)) throw InvalidArgumentError("freq cannot be empty.", "freq");
  if (IsBlank(func)) throw InvalidArgumentError("func cannot be empty.", "func");
  freq_ = Trim(freq);
  func_ = Trim(func);
}

void TResampleNode::CollectFields(CaseInsensitiveSet& fields) const { x_->CollectFields(fields); }
// Passes on the operand's window unchanged: no extra rows are requested to complete the first or
// last bucket.
WindowPair TResampleNode::GetExtendedWindowSize() const { return x_->GetExtendedWindowSize(); }

TResampleNode::ResampleRule TResampleNode::ParseRule(std::string_view freq) {
  if (IsBlank(freq)) throw NotSupportedError("TResample frequency is empty.");
  // The parts below are views into this string, so it has to stay alive until the rule is built.
  const std::string text = FoldCase(TrimView(freq));
  const std::vector<std::string_view> parts = SplitFrequency(text);
  std::string quoted(1, '\'');
  quoted.append(freq).push_back('\'');
  if (parts.empty()) throw NotSupportedError("TResample frequency " + quoted + " is not supported.");

  const std::string_view first = parts[0];
  // digitsEnd marks the end of the leading digits, in bytes. The loop advances by whole code
  // points, so a multi-byte digit is not cut in half.
  size_t pos = 0, digitsEnd = 0;
  bool asciiOnly = true;
  while (pos < first.size()) {
    size_t next = pos;
    char32_t cp = DecodeUtf8(first, next);
    if (!IsDecimalDigit(cp)) break;
    if (cp >= 0x80) asciiOnly = false;
    pos = digitsEnd = next;
  }
  ResampleRule rule;
  if (digitsEnd > 0) {
    const std::string_view run = first.substr(0, digitsEnd);
    // Digits of other scripts are taken into the number and then rejected, so they raise a format
    // error instead of an unknown unit.
    if (!asciiOnly) throw FormatError("The input string '" + std::string(run) + "' was not in a correct format.");
    int64_t step = 0;
    for (char c : run) {
      step = step * 10 + (c - '0');
      // Checked after each digit, so the 64-bit value stays far from its own limit however long
      // the number is; 2147483648 is the first to throw.
      if (step > std::numeric_limits<int32_t>::max())
        throw OverflowError("Value was either too large or too small for an Int32.");
    }
    // Catches "0D". Without any digits this block is skipped and the rule keeps its default step.
    if (step <= 0) throw NotSupportedError("TResample frequency " + quoted + " has an invalid step.");
    rule.Step = static_cast<int32_t>(step);
  }
  const std::string_view unit = first.substr(digitsEnd);
  // A number alone, such as "15", names no unit.
  if (unit.empty()) throw NotSupportedError("TResample frequency " + quoted + " is not supported.");
  const auto it = std::find_if(std::begin(kUnits), std::end(kUnits), [&](const auto& u) { return u.first == unit; });
  if (it == std::end(kUnits)) throw NotSupportedError("TResample freq " + quoted + " is not supported.");
  rule.Unit = it->second;
  // Only weeks read the part after the dash; "Q-DEC" gives the same rule as "Q".
  if (rule.Unit == ResampleUnit::Week)
    rule.WeekStart = ParseWeekStart(parts.size() > 1 ? std::optional<std::string_view>(parts[1]) : std::nullopt);
  return rule;
}

int32_t TResampleNode::ParseWeekStart(std::optional<std::string_view> anchor) {
  // Weeks start on Monday unless an anchor is given. Days are numbered from Sunday as 0, to agree
  // with DayOfWeek in StartOfWeek.
  if (!anchor || IsBlank(*anchor)) return 1;
  const std::string a = FoldCase(TrimView(*anchor));
  static constexpr std::pair<std::string_view, int32_t> kDays[] = {
      {"SUN", 0}, {"SUNDAY", 0},   {"MON", 1}, {"MONDAY", 1},   {"TUE", 2}, {"TUESDAY", 2}, {"WED", 3},
      {"WEDNESDAY", 3}, {"THU", 4}, {"THURSDAY", 4}, {"FRI", 5}, {"FRIDAY", 5}, {"SAT", 6}, {"SATURDAY", 6}};
  // The anchor is the first day of the bucket: "W-FRI" gives 5, and its weeks run from Friday to
  // Thursday.
  for (const auto& [name, day] : kDays)
    if (name == a) return day;
  throw NotSupportedError("TResample weekly anchor '" + std::string(*anchor) + "' is not supported.");
}

std::string TResampleNode::NormalizeFunc(std::string_view func) {
  std::string name = ToLowerInvariant(TrimView(func));
  return name == "avg" ? std::string("mean") : name;
}

double TResampleNode::Aggregate(std::string_view name, std::vector<double>& values) {
  // The name must already be normalized. An unknown one throws even if there are no values.
  const std::optional<AggFunc> f = ResolveFunc(name);
  if (!f) UnknownFunc(name);
  return AggregateWith(*f, values);
}

double TResampleNode::AggregateProd(const std::vector<double>& values) {
  if (values.empty()) return kNaN;
  double p = 1.0;
  for (double v : values) p *= v;
  return p;
}

double TResampleNode::AggregateVar(const std::vector<double>& values, bool takeSquareRoot) {
  const size_t n = values.size();
  // The divisor is n - 1, so a single value has no variance and gives NaN. For 1 and 3 the mean is
  // 2, the squares add up to 2 and the variance is 2 / 1 = 2.
  if (n <= 1) return kNaN;
  double sum = 0;
  for (double v : values) sum += v;
  const double mean = sum / static_cast<double>(n);
  double ss = 0;
  for (double v : values) ss += (v - mean) * (v - mean);
  const double var = ss / static_cast<double>(n - 1);
  return takeSquareRoot ? std::sqrt(var) : var;
}

double TResampleNode::AggregateMedian(std::vector<double>& values) {
  const size_t n = values.size();
  if (n == 0) return kNaN;
  // Reorders the caller's vector. Sorted, 4, 1, 3, 2 has 2 and 3 in the middle and gives 2.5.
  std::sort(values.begin(), values.end());
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) * 0.5;
}

DateTime TResampleNode::FloorTicks(DateTime date, int64_t stepTicks) {
  if (stepTicks <= 0) throw ArgumentOutOfRangeError("stepTicks");
  // Integer division drops the remainder, so with a step of 30 minutes 10:47 becomes 10:30. It
  // truncates toward zero, which is rounding down only for ticks that are not negative.
  return DateTime{(date.Ticks / stepTicks) * stepTicks};
}

DateTime TResampleNode::StartOfWeek(DateTime date, int32_t weekStart) {
  // Adding 7 keeps the remainder from going negative: for a Wednesday (3) and weeks from Friday
  // (5), (3 - 5 + 7) % 7 = 5 days back.
  const int64_t back = (date.DayOfWeek() - weekStart + 7) % 7;
  const int64_t day = date.DayNumber() - back;
  // The first days of the calendar can belong to a week that began before it: 0001-01-01 with
  // weeks from Sunday would give day -1.
  if (day < 0)
    throw ArgumentOutOfRangeError("value", "The added or subtracted value results in an un-representable DateTime.");
  return FromDays(day);
}

DateTime TResampleNode::GetWeekAnchor(int32_t weekStart) {
  // 0001-01-01 is a Monday.
  return FromDays(((weekStart - 1) % 7 + 7) % 7);
}

DateTime TResampleNode::GetWeekBucketStart(DateTime date, int32_t step, int32_t weekStart) {
  CheckStep(step);
  const int64_t start = StartOfWeek(date, weekStart).DayNumber();
  const int64_t origin = GetWeekAnchor(weekStart).DayNumber();
  // Start and origin fall on the same weekday, so the division is exact. StartOfWeek has thrown
  // for dates before the origin, so the count is not negative.
  const int64_t weeks = (start - origin) / 7;
  if (weeks > std::numeric_limits<int32_t>::max() || weeks < std::numeric_limits<int32_t>::min()) ThrowOverflow();
  const int64_t w = weeks;
  // Rounds the week number down to a multiple of step: with a step of 2, week 5 falls in the
  // bucket that starts at week 4, 28 days after the origin.
  return FromDays(origin + 7 * (step * (w / step)));
}

DateTime TResampleNode::GetMonthBucketStart(DateTime date, int32_t step) {
  CheckStep(step);
  CheckCalendarDate(date);
  int y, m, d;
  CivilFromDays(date.DayNumber(), y, m, d);
  // Months are numbered from January of year 1 as 0. May 2024 is 2023 * 12 + 4 = 24280; a step of
  // 3 rounds it down to 24279, which converts back to April 2024.
  const int64_t index = (static_cast<int64_t>(y) - 1) * 12 + (m - 1);
  const int64_t b = step * (index / step);
  return FirstOfMonth(b / 12 + 1, b % 12 + 1);
}

DateTime TResampleNode::GetQuarterBucketStart(DateTime date, int32_t step) {
  CheckStep(step);
  CheckCalendarDate(date);
  int y, m, d;
  CivilFromDays(date.DayNumber(), y, m, d);
  // The same scheme in quarters: August 2024 is 2023 * 4 + 2 = 8094, which a step of 2 leaves as
  // it is, and the remainder 2 converts to month 7, July 2024.
  const int64_t index = (static_cast<int64_t>(y) - 1) * 4 + (m - 1) / 3;
  const int64_t b = step * (index / step);
  return FirstOfMonth(b / 4 + 1, (b % 4) * 3 + 1);
}

DateTime TResampleNode::GetYearBucketStart(DateTime date, int32_t step) {
  CheckStep(step);
  CheckCalendarDate(date);
  int y, m, d;
  CivilFromDays(date.DayNumber(), y, m, d);
  // Counted from year 1, so steps of 5 begin in years like 2021, not 2020: 2023 / 5 = 404, 404 * 5
  // = 2020, plus 1.
  const int64_t b = step * ((static_cast<int64_t>(y) - 1) / step);
  return FirstOfMonth(b + 1, 1);
}

DateTime TResampleNode::GetBucketKey(DateTime date, const ResampleRule& rule) {
  int64_t stepTicks;
  switch (rule.Unit) {
    case ResampleUnit::Minute:
      return FloorTicks(date, static_cast<int64_t>(rule.Step) * DateTime::kTicksPerMinute);
    case ResampleUnit::Hour:
      // The product is checked, so a step too large for 64-bit ticks throws instead of wrapping to
      // a wrong bucket width.
      if (__builtin_mul_overflow(static_cast<int64_t>(rule.Step), DateTime::kTicksPerHour, &stepTicks)) ThrowOverflow();
      return FloorTicks(date, stepTicks);
    case ResampleUnit::Day:
      if (__builtin_mul_overflow(static_cast<int64_t>(rule.Step), DateTime::kTicksPerDay, &stepTicks)) ThrowOverflow();
      return FloorTicks(date, stepTicks);
    case ResampleUnit::Week:
      return GetWeekBucketStart(date, rule.Step, rule.WeekStart);
    case ResampleUnit::Month:
      return GetMonthBucketStart(date, rule.Step);
    case ResampleUnit::Quarter:
      return GetQuarterBucketStart(date, rule.Step);
    case ResampleUnit::Year:
      return GetYearBucketStart(date, rule.Step);
  }
  // Reached only when Unit holds a value outside the enumeration.
  throw ArgumentOutOfRangeError("Unit");
}

Series TResampleNode::EvaluateCore(EvalContext& context) const {
  const Array<DateTime>& dates = context.Data().Dates();
  if (dates.IsNull()) throw NotSupportedError("TResample requires FactorData.Dates to be provided.");
  DoubleArray values = SeriesUtil::ToDoubleArray(x_->Evaluate(context));
  // Dates and values are paired by row index, so their counts must agree before the loop reads
  // both.
  if (dates.Size() != values.Size()) throw InvalidOperationError("Dates length does not match series length.");
  const int32_t n = dates.Size();
  double* result;
  DoubleArray out = DoubleArray::Allocate(n, result);
  // Rows that do not open a bucket keep this NaN, so the result is as long as the input.
  std::fill(result, result + n, kNaN);

  // A bad frequency fails even without rows; an unknown function only when a bucket closes.
  const ResampleRule rule = ParseRule(freq_);
  const std::string name = NormalizeFunc(func_);
  const std::optional<AggFunc> func = ResolveFunc(name);

  std::vector<double> bucket;
  // -1 means that no bucket is open yet; a separate marker is needed because 0 is a possible key.
  int32_t bucketStart = -1;
  int64_t bucketKey = 0;
  // Needs an open bucket, since bucketStart is the row it writes. Clearing leaves the vector ready
  // for the next bucket.
  auto close = [&] {
    if (!func) UnknownFunc(name);
    result[bucketStart] = AggregateWith(*func, bucket);
    bucket.clear();
  };
  for (int32_t i = 0; i < n; ++i) {
    const int64_t key = GetBucketKey(dates[i], rule).Ticks;
    if (bucketStart < 0) {
      bucketStart = i;
      bucketKey = key;
    } else if (key != bucketKey) {
      // Must run before bucketStart moves, or the finished bucket's value would land on the new
      // bucket's first row.
      close();
      bucketStart = i;
      bucketKey = key;
    }
    const double v = values[i];
    // A NaN row can still open a bucket but adds no value, so "first" and "last" pick the
    // outermost values that are not NaN.
    if (!std::isnan(v)) bucket.push_back(v);
  }
  // The last bucket has no later key to close it. Without rows nothing is open and the result is
  // empty.
  if (bucketStart >= 0) close();
  return Series::From(out);
}

}  // namespace vantor
