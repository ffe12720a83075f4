// Nodes on create and update, with their taints and the two scheduling
// annotations they carry as JSON.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/api/types.h"
#include "pkg/api/validation/validation.h"

namespace unicorv::pkg::api::validation {

ErrorList ValidateNode(const Node& node);
// Judges the new node against the stored one. The stored node is not changed
// (it may be a shared cache copy); the new node's metadata takes what the
// metadata repair step copies from it.
ErrorList ValidateNodeUpdate(Node& now, const Node& before);
ErrorList ValidateNodeSpecificAnnotations(const std::map<std::string, std::string>& annotations, const Path& path);
ErrorList ValidateTaintsInNodeAnnotations(const std::map<std::string, std::string>& annotations, const Path& path);
ErrorList ValidateAvoidPodsInNodeAnnotations(const std::map<std::string, std::string>& annotations, const Path& path);
ErrorList validateNodeTaints(const std::vector<Taint>& taints, const Path& path);

}  // namespace unicorv::pkg::api::validation
