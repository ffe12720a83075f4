// Whether a persistent volume's node affinity (its storage annotation)
// admits a node with the given labels: every required term must match.
#pragma once

#include <map>
#include <string>

#include "base/status.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::volume::util {

base::Status CheckNodeAffinity(const ::unicorv::pkg::api::v1::PersistentVolume& pv,
                               const std::map<std::string, std::string>& node_labels);

}  // namespace unicorv::pkg::volume::util
