// The node's "OutOfDisk", "MemoryPressure", "DiskPressure" and "Ready"
// conditions, set on the node record of one status cycle. `event` is called
// with the reason of a status change ("NodeReady", "NodeHasDiskPressure",
// ...).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pkg/api/v1/types.h"

namespace unicorv::pkg::corvlet::nodestatus {

namespace v1 = ::unicorv::pkg::api::v1;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
using EventFunc = std::function<void(const std::string& reason)>;

struct ReadyInputs {
  std::vector<std::string> runtime_errors, network_errors;
  bool apparmor_enabled = false;
  std::string soft_requirements_error;  // empty: none
};
void SetReadyCondition(v1::Node& node, const ReadyInputs& in, metav1::Time now, const EventFunc& event);
void SetMemoryPressureCondition(v1::Node& node, bool under_pressure, metav1::Time now, const EventFunc& event);
void SetDiskPressureCondition(v1::Node& node, bool under_pressure, metav1::Time now, const EventFunc& event);
// Back to "False" only `frequency` after turning "True".
void SetOutOfDiskCondition(v1::Node& node, bool out_of_disk, metav1::Time now, std::chrono::nanoseconds frequency,
                           const EventFunc& event);

}  // namespace unicorv::pkg::corvlet::nodestatus
