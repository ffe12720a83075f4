#include "pkg/api/validation/containers.h"

#include <string>

namespace unicorv::pkg::api::validation {

namespace uv = machinery::util::validation;
using field::Invalid;
using field::NotSupported;
using field::Required;
using machinery::util::intstr::IntOrString;
using machinery::util::intstr::Type;

ErrorList ValidatePortNumOrName(const IntOrString& port, const Path& path) {
  ErrorList errs;
  if (port.type == Type::kInt) {
    for (const std::string& m : uv::IsValidPortNum(port.intVal)) errs.push_back(Invalid(path, port.intVal, m));
  } else if (port.type == Type::kString) {
    for (const std::string& m : uv::IsValidPortName(port.strVal)) errs.push_back(Invalid(path, port.strVal, m));
  } else {
    errs.push_back(field::InternalError(
        path, base::Status(base::Code::kInternal, "unknown type: " + std::to_string(static_cast<int64_t>(port.type)))));
  }
  return errs;
}

ErrorList validatePullPolicy(std::string_view policy, const Path& path) {
  if (policy.empty()) return {Required(path, "")};
  if (KnownPullPolicies().contains(std::string(policy))) return {};
  return {NotSupported(path, policy, List(KnownPullPolicies()))};
}

}  // namespace unicorv::pkg::api::validation
