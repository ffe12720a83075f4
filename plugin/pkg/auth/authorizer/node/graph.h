// What each node may reach: the pods bound to it and, through them, the
// secrets, config maps and claims they use, and the volumes bound to those
// claims. Kept current from pod and persistent-volume events.
//
// Thread safety: every method from any thread; readers share a lock.
#pragma once

#include <map>
#include <set>
#include <string>

#include "base/mutex.h"
#include "pkg/api/v1/types.h"

namespace unicorv::plugin::pkg::auth::authorizer::node {

namespace v1 = ::unicorv::pkg::api::v1;

enum class VertexType { kPod, kSecret, kConfigMap, kPersistentVolumeClaim, kPersistentVolume };

class Graph {
 public:
  // Adds or replaces the pod. A pod not yet bound to a node reaches nothing.
  void AddPod(const v1::Pod& pod);
  void DeletePod(const std::string& ns, const std::string& name);
  void AddPV(const v1::PersistentVolume& pv);
  void DeletePV(const std::string& name);

  // Whether `node` reaches the object (ns empty for volumes).
  bool HasPath(const std::string& node, VertexType type, const std::string& ns, const std::string& name) const;

 private:
  struct PodRefs {
    std::string node;
    std::set<std::string> secrets, config_maps, claims;
  };
  static std::string Key(const std::string& ns, const std::string& name) { return ns + "/" + name; }
  void RemovePodLocked(const std::string& key) REQUIRES(mu_);
  bool NodeUsesClaimLocked(const std::string& node, const std::string& claim_key) const REQUIRES_SHARED(mu_);

  mutable base::SharedMutex mu_;
  std::map<std::string, PodRefs> pods_ GUARDED_BY(mu_);                      // ns/name
  std::map<std::string, std::set<std::string>> pods_by_node_ GUARDED_BY(mu_);  // node -> ns/name
  std::map<std::string, std::string> pv_claims_ GUARDED_BY(mu_);              // volume -> ns/name of its claim
};

}  // namespace unicorv::plugin::pkg::auth::authorizer::node
