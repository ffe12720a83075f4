/*
 * Formats taints as text and decides whether a toleration covers a taint.
 */
#include "pkg/api/types.h"

#include "fmt/format.h"

namespace unicorv::pkg::api {

std::string Taint::ToString() const {
  if (Value.empty()) return fmt::format("{}:{}", Key, Effect);
  return fmt::format("{}={}:{}", Key, Value, Effect);
}

bool Toleration::ToleratesTaint(const Taint& taint) const {
  if (!Effect.empty() && Effect != taint.Effect) return false;
  if (!Key.empty() && Key != taint.Key) return false;
  // An empty key with this operator still needs equal values; only Exists skips the value.
  if (Operator.empty() || Operator == kTolerationOpEqual) return Value == taint.Value;
  return Operator == kTolerationOpExists;
}

}  // namespace unicorv::pkg::api
