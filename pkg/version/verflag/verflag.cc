/*
 * Converts the flag's text to one of three values and back. Words are matched exactly, so "tRUE"
 * is refused.
 */
#include "pkg/version/verflag/verflag.h"

#include <fmt/format.h>

#include "base/strings/quote.h"

namespace unicorv::pkg::version::verflag {

base::Status VersionFlag::Set(std::string_view text) {
  if (text == "raw") {
    value_ = VersionValue::kRaw;
    return base::OkStatus();
  }
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) {
      value_ = VersionValue::kTrue;
      return base::OkStatus();
    }
  }
  // Stored before the false words are checked, so a refused text also leaves the flag false, even
  // if it was true before.
  value_ = VersionValue::kFalse;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == f) return base::OkStatus();
  return base::InvalidArgument(fmt::format("parsing {}: invalid syntax", base::strings::Quote(text)));
}

std::string VersionFlag::String() const {
  switch (value_) {
    case VersionValue::kRaw:
      return "raw";
    case VersionValue::kTrue:
      return "true";
    default:
      return "false";
  }
}

VersionFlag& ProcessVersionFlag() {
  // Created on first use and never deleted, so the reference stays valid during program exit.
  static VersionFlag* flag = new VersionFlag(VersionValue::kFalse);
  return *flag;
}

}  // namespace unicorv::pkg::version::verflag
