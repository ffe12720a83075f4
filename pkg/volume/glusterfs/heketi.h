// A client of the Heketi REST service: volume create and delete, cluster
// and node information. Requests are signed with an HS256 token from the
// user and key when a user is set; operations the service runs in the
// background are followed through its queue until they end.
//
// Thread safety: one client per provisioning or deletion.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/http/http.h"
#include "pkg/volume/glusterfs/glusterfs.h"

namespace unicorv::pkg::volume::glusterfs {

struct HeketiVolumeRequest {
  int64_t size_gib = 0;
  std::vector<std::string> clusters;
  Durability durability;
  int64_t gid = 0;
};

struct HeketiVolume {
  std::string id, name, cluster;
  int64_t size_gib = 0;
};

class HeketiClient {
 public:
  HeketiClient(std::string url, std::string user, std::string key);

  base::Result<HeketiVolume> VolumeCreate(const HeketiVolumeRequest& req);
  base::Status VolumeDelete(const std::string& id);
  // The IDs of the cluster's nodes.
  base::Result<std::vector<std::string>> ClusterNodes(const std::string& cluster_id);
  // The node's storage host names.
  base::Result<std::vector<std::string>> NodeStorageHosts(const std::string& node_id);

  // How long a background operation may take, and the pause between looks.
  std::chrono::milliseconds queue_timeout{std::chrono::minutes(5)};
  std::chrono::milliseconds queue_poll{200};
  // Each request, whole: a service that takes the connection and stays
  // silent fails it ("...: no answer within the time-out") rather than
  // holding the operation for good. Timed on `clock` (null: the real one).
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  base::clock::Clock* clock = nullptr;

 private:
  base::Result<base::http::Response> Do(const std::string& method, const std::string& path, std::string body);
  // Follows a 202's queue entry: the final answer (303's target read).
  base::Result<base::http::Response> Wait(base::http::Response accepted);
  std::string Token(const std::string& method, const std::string& path) const;

  std::string url_, user_, key_;
  base::http::Client http_;
};

}  // namespace unicorv::pkg::volume::glusterfs
