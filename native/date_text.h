#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/date_time.h"

namespace vantor {

// The one grammar of date-time texts, shared by data dates and segment bounds. Accepted: the exact forms
// yyyy-MM-dd HH:mm:ss, yyyy-MM-ddTHH:mm:ss, yyyy-MM-dd and yyyyMMdd; otherwise yyyy-M-d, yyyy/M/d or
// M/d/yyyy, optionally followed (after white space or a T) by H:mm[:ss[.fffffff]] and then optionally Z or
// an offset +hh, +hhmm or +hh:mm. White space is allowed around every part.
struct DateText {
  enum class Form { Exact, General };
  struct Match {
    Form Kind = Form::Exact;
    // The date-time as written.
    DateTime Written{};
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
    // Z gives 0; absent when the text names no zone.
    std::optional<int64_t> OffsetTicks;
  };

  // False when the text is in no accepted form or names no real date and time.
  static bool TryMatch(std::string_view text, Match& out);

  // A data date: exact forms as written; with Z or an offset the UTC clock of that instant; a general
  // form without a zone is local time of the process, converted to UTC. A conversion that leaves the range
  // of dates keeps the date-time as written.
  static DateTime ParseDataDate(std::string_view text);

  // A segment bound: with an offset the UTC clock of that instant (never the host's local time); with Z
  // or without a zone the date-time as written.
  static DateTime ParseUtcClock(std::string_view text);

  // FormatError "The text '...' is not a recognised date and time."
  [[noreturn]] static void ThrowNotRecognised(std::string_view text);
};

}  // namespace vantor
