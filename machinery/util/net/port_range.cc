/*
 * Turns text such as "30000-32767" into a base and a count, and back. Set trims the text, splits
 * it at the first hyphen, reads both ends through ParseInt and checks them before it touches the
 * fields. ParsePortRange runs Set on a fresh range and passes its error on, while
 * ParsePortRangeOrDie ends the process on one.
 */
#include "machinery/util/net/port_range.h"

#include <fmt/format.h>

#include <charconv>

#include "base/log.h"
#include "machinery/util/net/text.h"

namespace unicorv::machinery::util::net {
namespace {

// A decimal integer with an optional sign, as the flag parser reads ports.
base::Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto syntax = [&] { return base::InvalidArgument(fmt::format("parsing {}: invalid syntax", Quote(s))); };
  if (digits.empty()) return syntax();
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // A negative number may reach 2^63 and a positive one 2^63 - 1, the two ends of int64_t.
  // from_chars itself reports digits that don't fit 64 unsigned bits.
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec != std::errc() || end != digits.data() + digits.size() || magnitude > limit) {
    return base::OutOfRange(fmt::format("parsing {}: value out of range", Quote(s)));
  }
  // Negating while still unsigned lets 2^63 become the smallest int64_t without signed overflow.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace

std::string PortRange::String() const {
  if (Size == 0) return "";
  return fmt::format("{}-{}", Base, Base + Size - 1);
}

base::Status PortRange::Set(std::string_view text) {
  std::string_view value = TrimSpace(text);
  if (value.empty()) {
    Base = 0;
    Size = 0;
    return base::OkStatus();
  }
  // The first hyphen is the separator, so the low end can't be negative: "-5-10" leaves an empty
  // low part, which ParseInt refuses.
  size_t hyphen = value.find('-');
  if (hyphen == std::string_view::npos) return base::InvalidArgument("expected hyphen in port range");
  auto low = ParseInt(value.substr(0, hyphen));
  base::Result<int64_t> high = low.ok() ? ParseInt(value.substr(hyphen + 1)) : low;
  if (!high.ok()) {
    return base::InvalidArgument(
        fmt::format("unable to parse port range: {}: {}", value, high.status().message()));
  }
  if (*low > 65535 || *high > 65535) {
    return base::InvalidArgument(fmt::format("the port range cannot be greater than 65535: {}", value));
  }
  // This also catches a negative end: "5--3" gives low 5 and high -3.
  if (*high < *low) {
    return base::InvalidArgument(fmt::format("end port cannot be less than start port: {}", value));
  }
  Base = *low;
  Size = 1 + *high - *low;
  return base::OkStatus();
}

base::Result<PortRange> ParsePortRange(std::string_view text) {
  PortRange pr;
  UNICORV_RETURN_IF_ERROR(pr.Set(text));
  return pr;
}

PortRange ParsePortRangeOrDie(std::string_view text) {
  auto pr = ParsePortRange(text);
  if (!pr.ok()) {
    base::LogFatal("couldn't parse port range {}: {}", Quote(text), pr.status().message());
  }
  return *pr;
}

}  // namespace unicorv::machinery::util::net
