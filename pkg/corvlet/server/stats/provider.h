// What the statistics routes and the summary read of the node agent.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "pkg/api/v1/types.h"
#include "pkg/corvlet/container/sync_result.h"
#include "pkg/corvlet/statscollector/types.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::corvlet::server::stats {

namespace v1 = ::unicorv::pkg::api::v1;
namespace sc = ::unicorv::pkg::corvlet::statscollector;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

// The agent's three cgroup names (empty: none).
struct NodeCgroups {
  std::string RuntimeCgroupsName, SystemCgroupsName, CorvletCgroupsName;
};

using VolumeMap = std::map<std::string, std::shared_ptr<volume::MetricsProvider>>;

class StatsProvider {
 public:
  virtual ~StatsProvider() = default;
  virtual base::Result<sc::ContainerInfo> GetContainerInfo(const std::string& pod_full_name, const std::string& uid,
                                                           const std::string& container_name,
                                                           const sc::ContainerInfoRequest& req) = 0;
  // Partial results may come with an error.
  virtual std::pair<std::map<std::string, sc::ContainerInfoV2>, base::Status> GetContainerInfoV2(
      const std::string& name, const sc::RequestOptions& opts) = 0;
  virtual base::Result<v1::Node> GetNode() = 0;
  virtual NodeCgroups GetNodeConfig() = 0;
  virtual std::optional<v1::Pod> GetPodByName(const std::string& ns, const std::string& name) = 0;
  virtual std::vector<v1::Pod> GetPods() = 0;
  // Partial results may come with an error.
  virtual std::pair<std::map<std::string, sc::ContainerInfo>, base::Status> GetRawContainerInfo(
      const std::string& name, const sc::ContainerInfoRequest& req, bool subcontainers) = 0;
  virtual base::Result<sc::FsInfo> ImagesFsInfo() = 0;
  virtual std::optional<VolumeMap> ListVolumesForPod(const std::string& uid) = 0;
  virtual base::Result<sc::FsInfo> RootFsInfo() = 0;
};

// The runtime's "no matching container"; the routes answer it with 404.
using container::kErrContainerNotFound;

}  // namespace unicorv::pkg::corvlet::server::stats
