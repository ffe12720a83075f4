// The node's registration and its heartbeat: the least the frame needs for
// the cluster to see the node (labels, capacity, addresses, the agent's
// port and a Ready condition renewed every NodeStatusUpdateFrequency).
#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/log.h"
#include "base/stop.h"
#include "machinery/api/errors/errors.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/corvlet/cloud_node.h"
#include "pkg/corvlet/corvlet.h"

namespace unicorv::pkg::corvlet {
namespace {

namespace errors = ::unicorv::machinery::api::errors;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
using machinery::api::resource::MustParse;

int64_t MemoryBytes() {
  std::ifstream in("/proc/meminfo");
  std::string key, unit;
  int64_t kb = 0;
  while (in >> key >> kb >> unit) {
    if (key == "MemTotal:") return kb * 1024;
  }
  return 0;
}

std::string Arch() {
  utsname u{};
  if (uname(&u) != 0) return "amd64";
  std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64") return "arm64";
  return m;
}

void SetCondition(v1::NodeStatus& s, const std::string& type, const std::string& status, const std::string& reason,
                  const std::string& message, metav1::Time now) {
  for (auto& c : s.Conditions) {
    if (c.Type == type) {
      if (c.Status != status) c.LastTransitionTime = now;
      c.Status = status;
      c.Reason = reason;
      c.Message = message;
      c.LastHeartbeatTime = now;
      return;
    }
  }
  s.Conditions.push_back({type, status, now, now, reason, message});
}

}  // namespace

base::Status Corvlet::RegisterOrUpdateNode(bool create, cloudprovider::Interface* cloud) {
  auto nodes = deps_.CorvClient->CoreV1()->Nodes();
  metav1::Time now = metav1::Now();
  auto fill = [&](v1::Node& n) {
    n.ObjectMeta.Labels[api::kLabelHostname] = node_.NodeName;
    n.ObjectMeta.Labels["beta.corvane.internal/os"] = "linux";
    n.ObjectMeta.Labels["beta.corvane.internal/arch"] = Arch();
    for (const auto& [k, v] : config_.NodeLabels) n.ObjectMeta.Labels[k] = v;
    auto& s = n.Status;
    unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    s.Capacity["cpu"] = MustParse(std::to_string(cpus));
    s.Capacity["memory"] = MustParse(std::to_string(MemoryBytes()));
    s.Capacity["pods"] = MustParse(std::to_string(config_.MaxPods));
    s.Allocatable = s.Capacity;
    s.Addresses.clear();
    if (!node_.NodeIP.empty()) s.Addresses.push_back({"InternalIP", node_.NodeIP});
    s.Addresses.push_back({"Hostname", node_.NodeName});
    s.DaemonEndpoints.CorvletEndpoint.Port = config_.Port;
    s.NodeInfo.OperatingSystem = "linux";
    s.NodeInfo.Architecture = Arch();
    s.NodeInfo.CorvletVersion = "v1.7.0";
    SetCondition(s, "Ready", "True", "CorvletReady", "corvlet is posting ready status", now);
  };
  base::Status cloud_err;
  auto fill_all = [&](v1::Node& n) {
    fill(n);
    if (cloud) cloud_err = ApplyCloudFacts(*cloud, node_.NodeName, n);
  };
  if (create) {
    v1::Node n;
    n.ObjectMeta.Name = node_.NodeName;
    fill_all(n);
    UNICORV_RETURN_IF_ERROR(cloud_err);
    auto [made, err] = nodes.Create(n);
    if (!err) {
      base::LogInfo("Successfully registered node {}", node_.NodeName);
      // The status of a created node is the server's: post it as well.
    } else if (!errors::IsAlreadyExists(err)) {
      return err.ToStatus().WithContext(fmt::format("unable to register node {} with API server", node_.NodeName));
    }
  }
  auto [n, err] = nodes.Get(node_.NodeName, {});
  // Deleted since it was registered: register it again, at once.
  if (err && errors::IsNotFound(err) && !create) {
    base::LogWarning("Node {} is gone from the API server; registering it again", node_.NodeName);
    return RegisterOrUpdateNode(true, cloud);
  }
  if (err) return err.ToStatus().WithContext(fmt::format("error getting node {}", node_.NodeName));
  v1::Node before = n;
  fill_all(n);
  UNICORV_RETURN_IF_ERROR(cloud_err);
  if (!(before.ObjectMeta.Labels == n.ObjectMeta.Labels) || before.Spec.ProviderID != n.Spec.ProviderID) {
    auto [updated, uerr] = nodes.Update(n);
    if (uerr) return uerr.ToStatus().WithContext("updating node labels");
    updated.Status = n.Status;
    n = std::move(updated);
  }
  auto [posted, serr] = nodes.UpdateStatus(n);
  if (!serr) {
    base::MutexLock lock(node_mu_);
    node_object_ = std::make_shared<const v1::Node>(std::move(posted));
  }
  return serr.ToStatus();
}

void Corvlet::NodeStatusLoop(std::stop_token stop) {
  bool registered = false;
  auto period = std::chrono::milliseconds(config_.NodeStatusUpdateFrequency.Duration.nanos / 1000000);
  if (period <= std::chrono::milliseconds::zero()) period = std::chrono::seconds(10);
  const auto cloud = NodeCloud(config_);
  while (!stop.stop_requested()) {
    // Up to five tries per beat: a write conflicts with the node
    // controllers' own writes now and then.
    base::Status st;
    for (int i = 0; i < 5 && !stop.stop_requested(); ++i) {
      st = RegisterOrUpdateNode(!registered, cloud.get());
      if (st.ok()) break;
    }
    if (st.ok()) {
      registered = true;
    } else if (!stop.stop_requested()) {
      base::LogError("Error updating node status, will retry: {}", st.message());
    }
    if (!base::SleepFor(stop, registered ? period : std::chrono::milliseconds(500))) return;
  }
}

}  // namespace unicorv::pkg::corvlet
