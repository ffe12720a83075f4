#include "pkg/unicorv/extra_config.h"

#include "base/log.h"
#include "machinery/reflect/setter.h"

namespace unicorv::pkg::unicorv {

base::Status ExtraOptionSlice::Set(std::string_view value) {
  size_t dot = value.find('.');
  if (dot == std::string_view::npos) {
    return base::InvalidArgument("Invalid value for ExtraOption flag. Value must contain at least one period: " +
                                 std::string(value));
  }
  std::string_view rest = value.substr(dot + 1);
  size_t eq = rest.find('=');
  if (eq == std::string_view::npos) {
    return base::InvalidArgument("Invalid value for ExtraOption flag. Value must contain one equal sign: " +
                                 std::string(value));
  }
  entries_.push_back(ExtraOption{std::string(value.substr(0, dot)), std::string(rest.substr(0, eq)),
                                 std::string(rest.substr(eq + 1))});
  return base::OkStatus();
}

std::string ExtraOptionSlice::String() const {
  std::string out;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i) out += ' ';
    out += entries_[i].String();
  }
  return out;
}

std::vector<ExtraOption> ExtraOptionSlice::ForComponent(std::string_view component) const {
  std::vector<ExtraOption> out;
  for (const auto& e : entries_) {
    if (e.component == component) out.push_back(e);
  }
  return out;
}

int SetExtraConfigForComponent(const ExtraOptionSlice& entries, std::string_view component,
                               const machinery::reflect::TypeInfo* type, void* options) {
  int applied = 0;
  for (const auto& e : entries.ForComponent(component)) {
    base::LogInfo("Setting {} to {} on {}.", e.key, e.value, e.component);
    if (auto s = machinery::reflect::SetByPath(type, options, e.key, e.value); !s.ok()) {
      base::LogWarning("Unable to set {} to {}. Error: {}", e.key, e.value, s.message());
      continue;
    }
    ++applied;
  }
  return applied;
}

}  // namespace unicorv::pkg::unicorv
