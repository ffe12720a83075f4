/*
 * Keeps the failure record of one name and turns it into a go-ahead or a refusal. Update stores
 * the error, its time and the next wait; SafeToRetry and GenerateNoRetriesPermittedMsg read them,
 * so their texts describe the latest Update. Both write times and waits through FormatTime and
 * FormatDuration, which share Fraction for the digits after the dot.
 */
#include "pkg/util/operationmap/exponentialbackoff/exponential_backoff.h"

#include <fmt/format.h>

#include <ctime>

#include "machinery/util/validation/field/field.h"

namespace unicorv::pkg::util::operationmap::exponentialbackoff {
namespace {

using machinery::util::validation::field::Quote;

// What IsExponentialBackoff recognises; the message names the operation.
constexpr base::ErrorKind kErrBackingOff{base::Code::kUnavailable, "operation backing off after an error"};

// Digits of `frac` (of `digits` places) without trailing zeros, after a dot.
std::string Fraction(uint64_t frac, int digits) {
  if (frac == 0) return "";
  // Padding keeps the place value: 5 of 3 places becomes "005" and then ".005", while 500 becomes
  // ".5".
  std::string s = fmt::format("{:0{}}", frac, digits);
  while (!s.empty() && s.back() == '0') s.pop_back();
  return "." + s;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating after the cast to unsigned also covers the smallest int64_t, whose positive
  // counterpart does not fit in int64_t.
  uint64_t u = ns < 0 ? -static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (u < 1000) return fmt::format("{}{}ns", sign, u);
  if (u < 1000000) return fmt::format("{}{}{}µs", sign, u / 1000, Fraction(u % 1000, 3));
  if (u < 1000000000) return fmt::format("{}{}{}ms", sign, u / 1000000, Fraction(u % 1000000, 6));
  uint64_t secs = u / 1000000000, frac = u % 1000000000;
  std::string out = sign;
  if (secs >= 3600) out += fmt::format("{}h", secs / 3600);
  // Once hours are shown the minutes are too, even at zero: 3600 s gives "1h0m0s", and 3725 s
  // gives 62 % 60 = 2, so "1h2m5s".
  if (secs >= 60) out += fmt::format("{}m", secs / 60 % 60);
  out += fmt::format("{}{}s", secs % 60, Fraction(frac, 9));
  return out;
}

std::string FormatTime(Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. Borrowing a
  // second makes it positive: -0.5 s becomes -1 s plus 500000000 ns, printed as 1969-12-31
  // 23:59:59.5.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} +0000 UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, Fraction(frac, 9));
}

base::Status ExponentialBackoff::SafeToRetry(std::string_view operation_name,
                                             const machinery::util::clock::PassiveClock& clk) const {
  if (last_error_time_ == Time{}) return base::OkStatus();
  // Strictly greater: exactly 500 ms after a first failure the run is still refused.
  if (clk.Since(last_error_time_) > duration_before_retry_) return base::OkStatus();
  return base::Status(
      kErrBackingOff,
      fmt::format("Failed to create operation with name {}. An operation with that name failed at {}. No retries "
                  "permitted until {} ({}). Last error: {}.",
                  Quote(operation_name), FormatTime(last_error_time_),
                  FormatTime(last_error_time_ + duration_before_retry_), FormatDuration(duration_before_retry_),
                  Quote(last_error_.message())));
}

void ExponentialBackoff::Update(const base::Status& err, const machinery::util::clock::PassiveClock& clk) {
  if (duration_before_retry_ == Duration::zero()) {
    duration_before_retry_ = kInitialDurationBeforeRetry;
  } else {
    // The cap applies after doubling: the eighth failure in a row waits 64 s, and the ninth gets
    // min(128 s, 122 s) = 122 s.
    duration_before_retry_ = std::min(2 * duration_before_retry_, kMaxDurationBeforeRetry);
  }
  last_error_ = err;
  last_error_time_ = clk.Now();
}

// Has to follow the Update of the failure it reports. The error text goes in as it is, where
// SafeToRetry quotes it.
std::string ExponentialBackoff::GenerateNoRetriesPermittedMsg(std::string_view operation_name) const {
  return fmt::format("Operation for {} failed. No retries permitted until {} (durationBeforeRetry {}). Error: {}",
                     Quote(operation_name), FormatTime(last_error_time_ + duration_before_retry_),
                     FormatDuration(duration_before_retry_), last_error_.message());
}

bool IsExponentialBackoff(const base::Status& err) { return base::Is(err, kErrBackingOff); }

}  // namespace unicorv::pkg::util::operationmap::exponentialbackoff
