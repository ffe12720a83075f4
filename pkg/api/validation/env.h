// Container environment: single variables with literal values or references
// (pod fields, container resources, config map and secret keys), and bulk
// imports of whole config maps and secrets.
#pragma once

#include <string>
#include <vector>

#include "pkg/api/types.h"
#include "pkg/api/validation/validation.h"

namespace unicorv::pkg::api::validation {

ErrorList ValidateEnv(const std::vector<EnvVar>& vars, const Path& path);
ErrorList ValidateEnvFrom(const std::vector<EnvFromSource>& sources, const Path& path);

// Shared with downward-API volume files, which pass their own allowed sets.
ErrorList validateObjectFieldSelector(const ObjectFieldSelector& sel, const StringSet& allowed, const Path& path);
ErrorList validateContainerResourceFieldSelector(const ResourceFieldSelector& sel, const StringSet& allowed,
                                                 const Path& path, bool for_volume);

// The pod field a field selector names, as the core scheme converts it for
// the given version; an error text when the version or path has none. The
// core group must be installed into the scheme (pkg/api/install).
struct ConvertedFieldLabel {
  std::string label;
  std::string error;  // empty on success
};
ConvertedFieldLabel ConvertPodFieldLabel(std::string_view version, std::string_view label);

}  // namespace unicorv::pkg::api::validation
