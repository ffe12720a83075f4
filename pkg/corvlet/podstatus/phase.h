// A pod's API status from what the runtime reports: its phase from the
// container states and restart policy, the container statuses (newest
// instance for the state, the one before for the last termination), and the
// reason cache that keeps each container's last failed start.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "client/tools/record/lru.h"
#include "pkg/api/v1/types.h"
#include "pkg/corvlet/container/runtime.h"

namespace unicorv::pkg::corvlet::podstatus {

namespace v1 = ::unicorv::pkg::api::v1;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

// "Pending", "Running", "Succeeded" or "Failed" from regular and init
// container statuses in one list.
std::string GetPhase(const v1::PodSpec& spec, const std::vector<v1::ContainerStatus>& statuses);

// Why each container's last start failed, by pod UID and name; at most
// 1000 entries, the least recently used dropped first.
class ReasonCache {
 public:
  static constexpr size_t kMaxEntries = 1000;
  struct Info {
    std::string reason, message;
  };
  // A failed "StartContainer" step stores its error; a successful one removes it.
  void Update(const std::string& uid, const container::PodSyncResult& result);
  std::optional<Info> Get(const std::string& uid, const std::string& name);
  void Remove(const std::string& uid, const std::string& name);

 private:
  void Add(const std::string& uid, const std::string& name, Info info);
  base::Mutex mu_;
  client::tools::record::LRU<Info> cache_ GUARDED_BY(mu_){kMaxEntries};
};

// The pod's IP, QoS class and container statuses from the runtime's status.
// The runtime's container statuses are sorted newest first in place.
v1::PodStatus ConvertStatusToAPIStatus(const v1::Pod& pod, container::PodStatus& status, ReasonCache& reasons);

// What a pod sync handler answers about a pod.
struct EvictAnswer {
  bool evict = false;
  std::string reason, message;
};
struct StatusInputs {
  std::vector<std::function<EvictAnswer(const v1::Pod&)>> sync_handlers;
  std::function<void(const std::string& uid, v1::PodStatus&)> update_ready;  // the probes' readiness
  std::function<base::Result<std::string>()> host_ip;  // null: stand-alone
  metav1::Time now;
};
// The pod's API status. `pod_status` is the pod record's own status: it gets
// the "PodScheduled" condition (so the next generation copies it).
v1::PodStatus GenerateAPIPodStatus(const v1::Pod& pod, v1::PodStatus& pod_status, container::PodStatus& status,
                                   ReasonCache& reasons, const StatusInputs& in);

}  // namespace unicorv::pkg::corvlet::podstatus
