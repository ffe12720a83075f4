// The pod conditions "Ready" and "Initialized" from the spec, the container
// statuses and the phase. A null status list means the statuses are not
// known yet. No times are set.
#pragma once

#include <string>
#include <vector>

#include "pkg/api/v1/types.h"

namespace unicorv::pkg::corvlet::status {

namespace v1 = ::unicorv::pkg::api::v1;

v1::PodCondition GeneratePodReadyCondition(const v1::PodSpec& spec, const std::vector<v1::ContainerStatus>* statuses,
                                           const std::string& phase);
v1::PodCondition GeneratePodInitializedCondition(const v1::PodSpec& spec,
                                                 const std::vector<v1::ContainerStatus>* statuses,
                                                 const std::string& phase);

}  // namespace unicorv::pkg::corvlet::status
