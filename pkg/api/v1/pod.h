// Helpers over v1 pods: init containers carried in annotations and the
// secrets and config maps a pod refers to.
#pragma once

#include <functional>
#include <string>

#include "base/status.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::api::v1 {

// Replaces the init containers and their statuses by the lists in the beta
// annotations, when those are not empty. On a JSON error the pod is left as
// it was.
base::Status SetInitContainersAndStatuses(Pod* pod);
// Writes the init container statuses into both status annotations, or
// removes both when there are none. Changes nothing on failure.
base::Status SetInitContainersStatusesAnnotations(Pod* pod);

// Calls `visit` with every secret (config map) name the pod refers to, in a
// fixed order; stops and returns false as soon as `visit` returns false.
using NameVisitor = std::function<bool(const std::string&)>;
bool VisitPodSecretNames(const Pod& pod, const NameVisitor& visit);
bool VisitPodConfigmapNames(const Pod& pod, const NameVisitor& visit);

}  // namespace unicorv::pkg::api::v1
