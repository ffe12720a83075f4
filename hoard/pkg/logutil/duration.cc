/*
 * Formats a duration by taking its sign off, choosing a form by magnitude and putting the sign
 * back in front. Below one second a single unit is used; from there on, hours and minutes precede
 * seconds with a fraction.
 */
#include "hoard/pkg/logutil/duration.h"

#include <cstdint>
#include <cstdlib>

namespace unicorv::hoard::pkg::logutil {
namespace {

// Writes v / 10^prec with the fraction's trailing zeros removed.
std::string Fixed(uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  if (prec == 0) return digits;
  // Pads so that at least one digit stands before the point: 10,000,000 with prec 9 becomes
  // "0010000000", giving "0" and "01", hence "0.01".
  if (static_cast<int>(digits.size()) <= prec) digits.insert(0, prec - digits.size() + 1, '0');
  std::string whole = digits.substr(0, digits.size() - prec);
  std::string frac = digits.substr(digits.size() - prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? whole : whole + "." + frac;
}

}  // namespace

std::string DurationString(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // The magnitude of the most negative value still fits an unsigned value.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = Fixed(u, 3) + "\u00b5s";
    } else {
      out = Fixed(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1'000'000'000ULL;
    uint64_t frac = u % 1'000'000'000ULL;
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    if (h > 0) out += std::to_string(h) + "h";
    // Once hours are printed, zero minutes are too: 3602 s gives "1h0m2s".
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    // For 62.5 s, s is 2 and frac 500,000,000, so Fixed turns 2,500,000,000 into "2.5" and the
    // result is "1m2.5s".
    out += Fixed(s * 1'000'000'000ULL + frac, 9) + "s";
  }
  return neg ? "-" + out : out;
}

}  // namespace unicorv::hoard::pkg::logutil
