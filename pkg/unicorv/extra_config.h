// --extra-config entries: "<component>.<dotted field path>=<value>", kept in
// command-line order and handed to each component when it builds its options.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "machinery/reflect/type.h"

namespace unicorv::pkg::unicorv {

struct ExtraOption {
  std::string component;  // before the first dot
  std::string key;        // between the first dot and the first "=" after it
  std::string value;      // everything after that "="

  std::string String() const { return component + "." + key + "=" + value; }
  friend bool operator==(const ExtraOption&, const ExtraOption&) = default;
};

class ExtraOptionSlice {
 public:
  // Parses one flag value and appends it.
  base::Status Set(std::string_view value);
  std::string String() const;
  static std::string_view Type() { return "ExtraOption"; }

  // The entries for exactly `component`, in order.
  std::vector<ExtraOption> ForComponent(std::string_view component) const;
  const std::vector<ExtraOption>& entries() const { return entries_; }

 private:
  std::vector<ExtraOption> entries_;
};

// Applies every entry of `component`, in order, to the option record described
// by `type` at `options`: each is logged, and one that fails is logged as a
// warning and skipped, so a bad entry never stops a component from starting.
// Returns how many entries were applied.
int SetExtraConfigForComponent(const ExtraOptionSlice& entries, std::string_view component,
                               const machinery::reflect::TypeInfo* type, void* options);

template <typename T>
int SetExtraConfigForComponent(const ExtraOptionSlice& entries, std::string_view component, T* options) {
  return SetExtraConfigForComponent(entries, component, machinery::reflect::TypeOf<T>(), options);
}

}  // namespace unicorv::pkg::unicorv
