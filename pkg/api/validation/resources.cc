/*
 * Holds the sets of known resource names and the rules for names and amounts that containers,
 * quotas and limit ranges build on. A name is first checked for form and against the general set;
 * the container and quota checks then add a narrower set on top. Amounts are checked for sign and,
 * for countable resources, for being whole. The check on container requirements joins both and
 * also compares limits with requests.
 */
#include "pkg/api/validation/resources.h"

#include "pkg/api/validation/features.h"

namespace unicorv::pkg::api::validation {

namespace uv = machinery::util::validation;
using field::Append;
using field::Forbidden;
using field::Invalid;

// Built on the first call and shared afterwards. C++ makes that initialisation thread-safe, and
// the returned reference stays valid for callers that keep it.
const StringSet& StandardResourceNames() {
  static const StringSet s{"cpu",     "memory",   "requests.cpu", "requests.memory", "limits.cpu",
                           "limits.memory",       "pods",         "resourcequotas",  "services",
                           "replicationcontrollers", "secrets",   "configmaps",      "persistentvolumeclaims",
                           "storage", "requests.storage"};
  return s;
}

const StringSet& StandardContainerResourceNames() {
  static const StringSet s{"cpu", "memory"};
  return s;
}

const StringSet& StandardQuotaResourceNames() {
  static const StringSet s{"cpu",           "memory",     "requests.cpu",          "requests.memory",
                           "requests.storage", "limits.cpu", "limits.memory",      "pods",
                           "resourcequotas", "services",  "replicationcontrollers", "secrets",
                           "persistentvolumeclaims", "configmaps", "services.nodeports", "services.loadbalancers"};
  return s;
}

const StringSet& IntegerResourceNames() {
  static const StringSet s{"pods",    "resourcequotas", "services",           "replicationcontrollers",
                           "secrets", "configmaps",     "persistentvolumeclaims", "services.nodeports",
                           "services.loadbalancers"};
  return s;
}

// Opaque integer resources are recognised by prefix, since their full names are open-ended and
// cannot be listed in a set.
bool IsIntegerResourceName(std::string_view name) {
  return IntegerResourceNames().contains(std::string(name)) || name.starts_with(kOpaqueIntResourcePrefix);
}

ErrorList ValidateNonnegativeQuantity(const Quantity& q, const Path& path) {
  if (q.Sign() < 0) return {Invalid(path, q.String(), "must be greater than or equal to 0")};
  return {};
}

ErrorList ValidateResourceQuantityValue(std::string_view name, const Quantity& q, const Path& path) {
  ErrorList errs = ValidateNonnegativeQuantity(q, path);
  // A whole amount leaves no remainder in thousandths: 1.5 gives 1500, and 1500 % 1000 is 500, an
  // error. Negative amounts work too: -1 fails only the sign check, while -1500m fails both.
  if (IsIntegerResourceName(name) && q.MilliValue() % 1000 != 0) {
    errs.push_back(Invalid(path, BadValue::Literal(q.String()), "must be an integer"));
  }
  return errs;
}

ErrorList validateBasicResource(const Quantity& q, const Path& path) {
  int64_t v = q.Value();
  if (v < 0) return {Invalid(path, v, "must be a valid resource quantity")};
  return {};
}

ErrorList validateResourceName(std::string_view name, const Path& path) {
  ErrorList errs;
  for (const std::string& m : uv::IsQualifiedName(name)) errs.push_back(Invalid(path, name, m));
  // A malformed name stops here, so it does not also get the standard-type error.
  if (!errs.empty()) return errs;
  if (name.find('/') == std::string_view::npos && !StandardResourceNames().contains(std::string(name))) {
    errs.push_back(Invalid(path, name, "must be a standard resource type or fully qualified"));
  }
  return errs;
}

// The second check runs even after the first failed. An unknown name without a slash therefore
// gets two errors, while storage, which is standard but not for containers, gets one. Qualified
// names skip the narrower set.
ErrorList validateContainerResourceName(std::string_view name, const Path& path) {
  ErrorList errs = validateResourceName(name, path);
  if (name.find('/') == std::string_view::npos && !StandardContainerResourceNames().contains(std::string(name))) {
    errs.push_back(Invalid(path, name, "must be a standard resource for containers"));
  }
  return errs;
}

// Works like the container check but with the quota set, so storage is refused here while
// requests.storage passes.
ErrorList ValidateResourceQuotaResourceName(std::string_view name, const Path& path) {
  ErrorList errs = validateResourceName(name, path);
  if (name.find('/') == std::string_view::npos && !StandardQuotaResourceNames().contains(std::string(name))) {
    errs.push_back(Invalid(path, name, "must be a standard resource for quota"));
  }
  return errs;
}

// Limits are visited first and compared with the request of the same name; a request without a
// limit is checked only for its name and amount. Errors from the comparison point at the whole
// list, not at the entry's key.
ErrorList ValidateResourceRequirements(const ResourceList& limits, const ResourceList& requests, const Path& path) {
  ErrorList errs;
  Path lim = path.Child("limits");
  Path req = path.Child("requests");
  for (const auto& [name, q] : limits) {
    Path key = lim.Key(name);
    Append(errs, validateContainerResourceName(name, key));
    Append(errs, ValidateResourceQuantityValue(name, q, key));
    if (auto r = requests.find(name); r != requests.end()) {
      // This resource needs equal amounts, where others only need a limit no smaller than the
      // request: cpu with limit 1 and request 500m passes.
      if (name == kResourceNvidiaGPU) {
        if (q.Cmp(r->second) != 0) {
          errs.push_back(Invalid(req, r->second.String(), "must be equal to " + std::string(kResourceNvidiaGPU) + " limit"));
        }
      } else if (q.Cmp(r->second) < 0) {
        errs.push_back(Invalid(lim, q.String(), "must be greater than or equal to " + name + " request"));
      }
    }
    // The name contains a slash, so the container name check lets it through and only this gate
    // can refuse it.
    if (name == kResourceStorageOverlay && !FeatureEnabled(kFeatureLocalStorageCapacityIsolation)) {
      errs.push_back(Forbidden(lim, "ResourceStorageOverlay field disabled by feature-gate for ResourceRequirements"));
    }
  }
  for (const auto& [name, q] : requests) {
    Path key = req.Key(name);
    Append(errs, validateContainerResourceName(name, key));
    Append(errs, ValidateResourceQuantityValue(name, q, key));
  }
  return errs;
}

}  // namespace unicorv::pkg::api::validation
