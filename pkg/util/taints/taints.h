// Taints written as text, "key=value:effect", and a command-line flag value
// holding a list of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "pkg/api/types.h"

namespace unicorv::pkg::util::taints {

// A qualified-name key, "=", a label value (may be empty), ":", and one of
// NoSchedule, PreferNoSchedule, NoExecute; no other "=" or ":".
base::Result<api::Taint> ParseTaint(std::string_view text);

// The flag value: reads and replaces the caller's list.
class TaintsVar {
 public:
  explicit TaintsVar(std::vector<api::Taint>* target) : target_(target) {}
  // Comma-separated taints; the list is replaced only when every piece
  // parses, else the first bad piece's error is returned.
  base::Status Set(std::string_view value);
  // "a=b:NoSchedule,c=d:NoExecute", or "<nil>" for an empty list.
  std::string String() const;
  static std::string_view Type() { return "[]api.Taint"; }

 private:
  std::vector<api::Taint>* target_;
};

}  // namespace unicorv::pkg::util::taints
