/*
 * Records which secrets, config maps and claims the pods of each node refer to, and which claim
 * each volume is bound to, so that HasPath can tell whether a node needs an object. Changes take
 * the writer lock and queries the reader lock. Every key in pods_by_node_ also has an entry in
 * pods_, which is what lets the queries use at() without a check.
 */
#include "plugin/pkg/auth/authorizer/node/graph.h"

#include "pkg/api/v1/pod.h"

namespace unicorv::plugin::pkg::auth::authorizer::node {

void Graph::AddPod(const v1::Pod& pod) {
  const std::string key = Key(pod.ObjectMeta.Namespace, pod.ObjectMeta.Name);
  PodRefs refs;
  refs.node = pod.Spec.NodeName;
  // The comma drops the result of insert and returns true, so the walk goes on to the next name.
  v1::VisitPodSecretNames(pod, [&](const std::string& n) { return refs.secrets.insert(n), true; });
  v1::VisitPodConfigmapNames(pod, [&](const std::string& n) { return refs.config_maps.insert(n), true; });
  for (const auto& v : pod.Spec.Volumes) {
    if (v.VolumeSource.PersistentVolumeClaim) refs.claims.insert(v.VolumeSource.PersistentVolumeClaim->ClaimName);
  }
  base::WriterLock l(mu_);
  // An update may move the pod or drop references, so the old entry goes first. Doing this before
  // the node check also clears a pod that no longer has a node.
  RemovePodLocked(key);
  if (refs.node.empty()) return;
  pods_by_node_[refs.node].insert(key);
  pods_[key] = std::move(refs);
}

void Graph::DeletePod(const std::string& ns, const std::string& name) {
  base::WriterLock l(mu_);
  RemovePodLocked(Key(ns, name));
}

// The caller must hold mu_ for writing. The node comes from the stored entry, since an update may
// already name another one.
void Graph::RemovePodLocked(const std::string& key) {
  auto it = pods_.find(key);
  if (it == pods_.end()) return;
  auto n = pods_by_node_.find(it->second.node);
  if (n != pods_by_node_.end()) {
    n->second.erase(key);
    if (n->second.empty()) pods_by_node_.erase(n);
  }
  pods_.erase(it);
}

void Graph::AddPV(const v1::PersistentVolume& pv) {
  base::WriterLock l(mu_);
  const auto& ref = pv.Spec.ClaimRef;
  if (ref && !ref->Name.empty()) {
    pv_claims_[pv.ObjectMeta.Name] = Key(ref->Namespace, ref->Name);
  } else {
    // A volume without a claim loses its old entry, which would otherwise keep giving nodes a path
    // to it.
    pv_claims_.erase(pv.ObjectMeta.Name);
  }
}

void Graph::DeletePV(const std::string& name) {
  base::WriterLock l(mu_);
  pv_claims_.erase(name);
}

// The caller must hold mu_. Claims are stored by bare name and belong to the pod's namespace: pod
// "team/web" with claim "data" yields "team/data".
bool Graph::NodeUsesClaimLocked(const std::string& node, const std::string& claim_key) const {
  auto n = pods_by_node_.find(node);
  if (n == pods_by_node_.end()) return false;
  for (const auto& pod_key : n->second) {
    const PodRefs& refs = pods_.at(pod_key);
    const std::string ns = pod_key.substr(0, pod_key.find('/'));
    for (const auto& c : refs.claims) {
      if (Key(ns, c) == claim_key) return true;
    }
  }
  return false;
}

bool Graph::HasPath(const std::string& node, VertexType type, const std::string& ns, const std::string& name) const {
  if (node.empty() || name.empty()) return false;
  base::ReaderLock l(mu_);
  // Goes from volume to claim to pods; ns plays no part, as volumes have no namespace.
  if (type == VertexType::kPersistentVolume) {
    auto pv = pv_claims_.find(name);
    return pv != pv_claims_.end() && NodeUsesClaimLocked(node, pv->second);
  }
  if (type == VertexType::kPersistentVolumeClaim) return NodeUsesClaimLocked(node, Key(ns, name));
  if (type == VertexType::kPod) {
    auto it = pods_.find(Key(ns, name));
    return it != pods_.end() && it->second.node == node;
  }
  auto n = pods_by_node_.find(node);
  if (n == pods_by_node_.end()) return false;
  for (const auto& pod_key : n->second) {
    // Including the slash keeps "team" from matching the pod "team-b/web".
    if (pod_key.compare(0, ns.size() + 1, ns + "/") != 0) continue;
    const PodRefs& refs = pods_.at(pod_key);
    const auto& names = type == VertexType::kSecret ? refs.secrets : refs.config_maps;
    if (names.contains(name)) return true;
  }
  return false;
}

}  // namespace unicorv::plugin::pkg::auth::authorizer::node
