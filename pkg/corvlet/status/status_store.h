// The pods' API statuses as a pod's sync reads and writes them: the status
// manager holds them and patches them to the API server.
#pragma once

#include <optional>
#include <string>

#include "pkg/api/v1/types.h"

namespace unicorv::pkg::corvlet::status {

namespace v1 = ::unicorv::pkg::api::v1;

class StatusStore {
 public:
  virtual ~StatusStore() = default;
  // The status last set for the pod; none before the first.
  virtual std::optional<v1::PodStatus> GetPodStatus(const std::string& uid) const = 0;
  virtual void SetPodStatus(const v1::Pod& pod, const v1::PodStatus& status) = 0;
};

}  // namespace unicorv::pkg::corvlet::status
