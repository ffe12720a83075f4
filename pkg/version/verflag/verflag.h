// The value of the "version" command-line flag: true, false or "raw". The
// flag may be given without a value, which means true.
//
// Thread safety: set while the command line is parsed, read afterwards.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace unicorv::pkg::version::verflag {

enum class VersionValue : int { kFalse = 0, kTrue = 1, kRaw = 2 };

class VersionFlag {
 public:
  explicit VersionFlag(VersionValue initial = VersionValue::kFalse) : value_(initial) {}

  // "raw", or one of the boolean words; any other text sets false and fails.
  base::Status Set(std::string_view text);
  std::string String() const;
  static std::string_view Type() { return "version"; }
  static bool IsBoolFlag() { return true; }
  // What a bare "--version" means.
  static std::string_view NoOptDefault() { return "true"; }
  VersionValue Get() const { return value_; }

 private:
  VersionValue value_;
};

inline constexpr std::string_view kFlagName = "version";
inline constexpr std::string_view kUsage = "Print version information and quit";

// The process's "version" flag value, initially false; the launcher binds it
// to its command line.
VersionFlag& ProcessVersionFlag();

}  // namespace unicorv::pkg::version::verflag
