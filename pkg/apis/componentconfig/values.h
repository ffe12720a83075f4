// Value types of the component configuration records and the small flag
// values the components' command lines use.
//
// `Duration` wraps a span so that --extra-config reaches it as
// "<Field>.Duration"; its JSON form is the plain duration text. The flag
// values follow the command-line parser's contract: Set from a text, String,
// and Type naming the value type.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/status.h"
#include "machinery/apis/meta/v1/time.h"
#include "machinery/reflect/type.h"

namespace unicorv::pkg::apis::componentconfig {

namespace metav1 = machinery::apis::meta::v1;

// A span of nanoseconds; one member so that dotted paths end in ".Duration".
struct Duration {
  metav1::Duration Duration;
  bool operator==(const struct Duration&) const = default;
};
UNICORV_DECLARE_RECORD(Duration);

template <typename Rep, typename Period>
struct Duration Span(std::chrono::duration<Rep, Period> d) {
  return {metav1::Duration{std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()}};
}

// Receives an IP address text into *Val. Set aborts when Val is null.
struct IPVar {
  std::string* Val = nullptr;
  base::Status Set(std::string_view text);
  std::string String() const { return Val == nullptr ? std::string() : *Val; }
  static std::string Type() { return "ip"; }
};

// Receives a port-range text ("begin-end") into *Val, stored as given.
struct PortRangeVar {
  std::string* Val = nullptr;
  base::Status Set(std::string_view text);
  std::string String() const { return Val == nullptr ? std::string() : *Val; }
  static std::string Type() { return "port-range"; }
};

inline constexpr char kProxyModeUserspace[] = "userspace";
inline constexpr char kProxyModeIPTables[] = "iptables";

// The service proxy's mode; any text is kept. JSON and text form: the text.
struct ProxyMode {
  std::string Value;
  base::Status Set(std::string_view text) {
    Value = std::string(text);
    return base::OkStatus();
  }
  std::string String() const { return Value; }
  static std::string Type() { return "ProxyMode"; }
  bool operator==(const ProxyMode&) const = default;
};
UNICORV_DECLARE_LEAF(ProxyMode);

// A text-to-text map set from "k=v,k2=v2" (entries accumulate). JSON form:
// an object; text form (--extra-config): the same list Set takes.
class ConfigurationMap : public std::map<std::string, std::string> {
 public:
  using std::map<std::string, std::string>::map;
  // Never fails.
  base::Status Set(std::string_view text);
  // key=value items sorted as whole texts, joined by ",".
  std::string String() const;
  static std::string Type() { return "mapStringString"; }
};
UNICORV_DECLARE_LEAF(ConfigurationMap);

}  // namespace unicorv::pkg::apis::componentconfig
