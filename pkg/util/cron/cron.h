// Cron schedules: the standard five fields (minute, hour, day of month,
// month, day of week) with lists, ranges, steps, "*" / "?", month and day
// names, and the descriptors @yearly, @annually, @monthly, @weekly, @daily,
// @midnight, @hourly and "@every <duration>".
//
// The cron job controller and the cron job validation use the same parser,
// so a stored schedule always parses. Thread safety: schedules are values;
// Next is const.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/status.h"
#include "machinery/apis/meta/v1/time.h"

namespace unicorv::pkg::util::cron {

class Schedule {
 public:
  // The earliest activation strictly after t, in t's zone: second 0 of a
  // matching minute (for fixed intervals, t to the second plus the
  // interval). When both day fields are restricted a day matching either
  // counts. The zero time when nothing activates within five years.
  machinery::apis::meta::v1::Time Next(const machinery::apis::meta::v1::Time& t) const;

 private:
  friend base::Result<Schedule> ParseStandard(std::string_view spec);
  uint64_t second_ = 1;  // second 0 only
  uint64_t minute_ = 0, hour_ = 0, dom_ = 0, month_ = 0, dow_ = 0;
  int64_t every_seconds_ = 0;  // > 0: a fixed interval instead of fields
};

// Parses a schedule; the error message says what is wrong ("Empty spec
// string", "Expected exactly 5 fields, found 4: ...", "End of range (60)
// above maximum (59): 60", ...).
base::Result<Schedule> ParseStandard(std::string_view spec);

}  // namespace unicorv::pkg::util::cron
