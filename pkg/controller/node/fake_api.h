// Fakes for the tests of this folder: an API server of nodes and pods that
// records every write, and an event recorder that keeps what it is given.
#pragma once

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "client/tools/record/event.h"
#include "machinery/api/errors/errors.h"
#include "pkg/controller/node/api.h"

namespace unicorv::pkg::controller::node::testing {

// The first three fields name the object. They stay empty for an object that is not a reference, a
// pod or a node.
struct RecordedEvent {
  std::string kind, ns, name, type, reason, message;
};

// Can be shared between the code under test and the test's own thread: the list is read and
// written under the mutex, and readers get copies.
class FakeRecorder final : public client::tools::record::EventRecorder {
 public:
  void Event(const machinery::runtime::Object& object, const std::string& type, const std::string& reason,
             const std::string& message) override {
    RecordedEvent e{"", "", "", type, reason, message};
    if (const auto* ref = object.As<v1::ObjectReference>()) {
      // A reference brings its own kind and namespace, while for pods and nodes the kind is filled
      // in here. A node is given no namespace.
      e.kind = ref->Kind, e.ns = ref->Namespace, e.name = ref->Name;
    } else if (const auto* pod = object.As<v1::Pod>()) {
      e.kind = "Pod", e.ns = pod->ObjectMeta.Namespace, e.name = pod->ObjectMeta.Name;
    } else if (const auto* node = object.As<v1::Node>()) {
      e.kind = "Node", e.name = node->ObjectMeta.Name;
    }
    // Locked only for the append; the event is built from the arguments beforehand.
    base::MutexLock l(mu_);
    events_.push_back(e);
  }
  // The given time is dropped, so a past event looks like any other in the list.
  void PastEvent(const machinery::runtime::Object& object, base::clock::Time, const std::string& type,
                 const std::string& reason, const std::string& message) override {
    Event(object, type, reason, message);
  }
  std::vector<RecordedEvent> Events() {
    base::MutexLock l(mu_);
    return events_;
  }
  std::vector<std::string> Reasons() {
    std::vector<std::string> out;
    // Goes through Events, which locks and copies, so no lock is taken here.
    for (const auto& e : Events()) out.push_back(e.reason);
    return out;
  }
  void Clear() {
    base::MutexLock l(mu_);
    events_.clear();
  }

 private:
  base::Mutex mu_;
  std::vector<RecordedEvent> events_ GUARDED_BY(mu_);
};

// Keeps nodes and pods in maps behind one mutex. The Fail methods arm failures that later calls
// consume or obey. The Wait methods sleep on changed_, which is signalled by a successful pod
// deletion, node deletion or node update, and not by the Put methods or status writes.
class FakeAPI final : public API {
 public:
  void PutPod(const v1::Pod& p) {
    base::MutexLock l(mu_);
    // Keyed "namespace/name", the form that FailPodStatus, Pod and Deleted use as well. A second
    // pod with the same key replaces the first.
    pods_[p.ObjectMeta.Namespace + "/" + p.ObjectMeta.Name] = p;
  }
  void PutNode(const v1::Node& n) {
    base::MutexLock l(mu_);
    nodes_[n.ObjectMeta.Name] = n;
  }
  // The next n pod deletions fail with `err`.
  void FailPodDeletes(int n, Error err) {
    base::MutexLock l(mu_);
    delete_failures_ = n;
    delete_err_ = std::move(err);
  }
  // Status writes of pod `key` fail with `err`; no error: they succeed again.
  void FailPodStatus(const std::string& key, Error err) {
    base::MutexLock l(mu_);
    if (!err) {
      status_errs_.erase(key);
      return;
    }
    status_errs_[key] = std::move(err);
  }
  // The next n node status writes fail with a conflict, as if the node had changed in between.
  void FailNodeStatus(int n) {
    base::MutexLock l(mu_);
    node_status_failures_ = n;
  }
  void FailNodeLists(bool fail) {
    base::MutexLock l(mu_);
    fail_node_lists_ = fail;
  }
  std::vector<std::string> Deleted() {
    base::MutexLock l(mu_);
    return deleted_;
  }
  // Runs parallel to Deleted: entry i is the grace period passed for deleted pod i, or nullopt
  // where the caller gave none.
  std::vector<std::optional<int64_t>> DeleteGraces() {
    base::MutexLock l(mu_);
    return graces_;
  }
  // Lists the attempted writes, including those that FailPodStatus made fail.
  std::vector<v1::Pod> PodStatusWrites() {
    base::MutexLock l(mu_);
    return pod_status_;
  }
  std::vector<v1::Node> NodeStatusWrites() {
    base::MutexLock l(mu_);
    return node_status_;
  }
  // Entries begin with the node's name; those from PatchNodeStatus have " status " between the
  // name and the patch.
  std::vector<std::string> Patches() {
    base::MutexLock l(mu_);
    return patches_;
  }
  std::optional<v1::Pod> Pod(const std::string& key) {
    base::MutexLock l(mu_);
    auto it = pods_.find(key);
    if (it == pods_.end()) return std::nullopt;
    return it->second;
  }
  // Counts failed calls too, so it can be higher than the number of pods in Deleted.
  int DeleteCalls() {
    base::MutexLock l(mu_);
    return delete_calls_;
  }
  // Has no time limit, so a test whose deletions never come hangs here; WaitDeletedFor is the
  // bounded form. `n` counts from the start of the fake, not from the call.
  void WaitDeleted(size_t n) {
    base::MutexLock l(mu_);
    changed_.Wait(l, [&]() REQUIRES(mu_) { return deleted_.size() >= n; });
  }
  // As WaitDeleted, giving up after `limit`; false then.
  bool WaitDeletedFor(size_t n, base::clock::Duration limit) {
    base::MutexLock l(mu_);
    return changed_.WaitFor(l, limit, [&]() REQUIRES(mu_) { return deleted_.size() >= n; });
  }

  // The second argument is ignored: the answer is always the node as stored now.
  std::pair<v1::Node, Error> Get(const std::string& name, const std::string&) override {
    base::MutexLock l(mu_);
    auto it = nodes_.find(name);
    if (it == nodes_.end()) return {v1::Node{}, Error(machinery::api::errors::NewNotFound({"", "nodes"}, name))};
    return {it->second, {}};
  }
  Error Patch(const std::string& name, const std::string& patch) override;
  // The next n pod lists fail.
  void FailPodLists(int n) {
    base::MutexLock l(mu_);
    fail_pod_lists_ = n;
  }
  // Pod lists throw `what` from now on.
  void ThrowOnPodLists(std::string what) {
    base::MutexLock l(mu_);
    throw_pod_lists_ = std::move(what);
  }
  std::pair<std::vector<v1::Pod>, Error> ListPodsOnNode(const std::string& node) override {
    base::MutexLock l(mu_);
    // An empty text means no throwing. This is checked before the counted failures, so a throw
    // does not use one up, and the lock is released as the exception leaves.
    if (!throw_pod_lists_.empty()) throw std::runtime_error(throw_pod_lists_);
    if (fail_pod_lists_ > 0) {
      --fail_pod_lists_;
      return {{}, Error(base::Unavailable("server down"))};
    }
    std::vector<v1::Pod> out;
    for (const auto& [k, p] : pods_) {
      // Matches on the pod's node name. The map's order makes the result sorted by
      // "namespace/name".
      if (p.Spec.NodeName == node) out.push_back(p);
    }
    return {out, {}};
  }
  Error DeletePod(const std::string& ns, const std::string& name, std::optional<int64_t> grace) override {
    base::MutexLock l(mu_);
    ++delete_calls_;
    // A planned failure is used up before the pod is looked for, so it hits a missing pod as well
    // and leaves an existing one stored.
    if (delete_failures_ > 0) {
      --delete_failures_;
      return delete_err_;
    }
    auto key = ns + "/" + name;
    // erase returns the number removed, so zero means there was no such pod. A second deletion of
    // the same pod therefore gets NotFound and is not recorded.
    if (!pods_.erase(key)) return Error(machinery::api::errors::NewNotFound({"", "pods"}, name));
    deleted_.push_back(key);
    graces_.push_back(grace);
    changed_.NotifyAll();
    return {};
  }
  std::pair<v1::Pod, Error> UpdatePodStatus(const v1::Pod& pod) override {
    base::MutexLock l(mu_);
    auto key = pod.ObjectMeta.Namespace + "/" + pod.ObjectMeta.Name;
    // Recorded before the failure check, so a test can see a write that was refused. The stored
    // pod changes only on success.
    pod_status_.push_back(pod);
    if (auto it = status_errs_.find(key); it != status_errs_.end()) return {v1::Pod{}, it->second};
    // Stores the pod even if it was not there before, so a status write can bring back a deleted
    // pod.
    pods_[key] = pod;
    return {pod, {}};
  }
  std::pair<v1::Node, Error> UpdateNodeStatus(const v1::Node& node) override {
    base::MutexLock l(mu_);
    node_status_.push_back(node);
    if (node_status_failures_ > 0) {
      --node_status_failures_;
      // The refused write is already in the list above, but the stored node keeps its old value.
      return {v1::Node{}, Error(machinery::api::errors::NewConflict({"", "nodes"}, node.ObjectMeta.Name,
                                                                    base::Unavailable("changed")))};
    }
    nodes_[node.ObjectMeta.Name] = node;
    return {node, {}};
  }
  std::pair<std::vector<v1::Node>, Error> ListNodes() override {
    base::MutexLock l(mu_);
    if (fail_node_lists_) return {{}, Error(base::Unavailable("server down"))};
    std::vector<v1::Node> out;
    for (const auto& [k, n] : nodes_) out.push_back(n);
    return {out, {}};
  }
  // Unlike DeletePod, an unknown name succeeds and is recorded as deleted.
  Error DeleteNode(const std::string& name) override {
    base::MutexLock l(mu_);
    if (fail_node_deletes_) return Error(base::Unavailable("server down"));
    nodes_.erase(name);
    deleted_nodes_.push_back(name);
    changed_.NotifyAll();
    return {};
  }
  void FailNodeDeletes(bool fail) {
    base::MutexLock l(mu_);
    fail_node_deletes_ = fail;
  }
  void WaitNodeDeleted(const std::string& name) {
    base::MutexLock l(mu_);
    // Looks in the record of deletions and not for the node's absence, so a node that was never
    // stored does not end the wait.
    changed_.Wait(l, [&]() REQUIRES(mu_) {
      return std::find(deleted_nodes_.begin(), deleted_nodes_.end(), name) != deleted_nodes_.end();
    });
  }
  std::vector<std::string> DeletedNodes() {
    base::MutexLock l(mu_);
    return deleted_nodes_;
  }
  // Replaces the whole stored node and wakes waiters such as WaitPodCIDR. A refused update is
  // recorded but neither stored nor signalled.
  std::pair<v1::Node, Error> UpdateNode(const v1::Node& node) override {
    base::MutexLock l(mu_);
    node_updates_.push_back(node);
    if (node_update_failures_ > 0) {
      --node_update_failures_;
      return {v1::Node{}, node_update_error_};
    }
    nodes_[node.ObjectMeta.Name] = node;
    changed_.NotifyAll();
    return {node, {}};
  }
  Error PatchNodeStatus(const std::string& name, const std::string& patch) override {
    base::MutexLock l(mu_);
    // Only the text is kept. The patch is not applied, so a later Get does not show the new
    // condition.
    patches_.push_back(name + " status " + patch);
    return {};
  }
  // The next `n` node updates fail with `err`.
  void FailNodeUpdates(int n, Error err = Error(base::Unavailable("update refused"))) {
    base::MutexLock l(mu_);
    node_update_failures_ = n;
    node_update_error_ = std::move(err);
  }
  // Includes refused updates, so its size counts attempts.
  std::vector<v1::Node> NodeUpdates() {
    base::MutexLock l(mu_);
    return node_updates_;
  }
  // Waits until the stored node has a pod range.
  std::string WaitPodCIDR(const std::string& node) {
    base::MutexLock l(mu_);
    // The count comes first so that the subscript does not create an empty node. The wait ends for
    // a range that is already there, whether it came from PutNode or from an update.
    changed_.Wait(l, [&]() REQUIRES(mu_) { return nodes_.count(node) && !nodes_[node].Spec.PodCIDR.empty(); });
    return nodes_[node].Spec.PodCIDR;
  }

 private:
  base::Mutex mu_;
  // Shared by the different waits; a waiter woken by another kind of change checks its own
  // condition again and sleeps on.
  base::CondVar changed_;
  std::map<std::string, v1::Pod> pods_ GUARDED_BY(mu_);
  std::map<std::string, v1::Node> nodes_ GUARDED_BY(mu_);
  std::map<std::string, Error> status_errs_ GUARDED_BY(mu_);
  // The int failure fields count down to zero as calls use them up, whereas the two bools further
  // down hold until a test switches them off.
  int delete_failures_ GUARDED_BY(mu_) = 0;
  int fail_pod_lists_ GUARDED_BY(mu_) = 0;
  std::string throw_pod_lists_ GUARDED_BY(mu_);
  int delete_calls_ GUARDED_BY(mu_) = 0;
  int node_status_failures_ GUARDED_BY(mu_) = 0;
  Error delete_err_ GUARDED_BY(mu_);
  std::vector<std::string> deleted_ GUARDED_BY(mu_);
  std::vector<std::optional<int64_t>> graces_ GUARDED_BY(mu_);
  std::vector<v1::Pod> pod_status_ GUARDED_BY(mu_);
  std::vector<v1::Node> node_status_ GUARDED_BY(mu_);
  std::vector<std::string> patches_ GUARDED_BY(mu_);
  std::vector<v1::Node> node_updates_ GUARDED_BY(mu_);
  std::vector<std::string> deleted_nodes_ GUARDED_BY(mu_);
  int node_update_failures_ GUARDED_BY(mu_) = 0;
  Error node_update_error_ GUARDED_BY(mu_);
  bool fail_node_lists_ GUARDED_BY(mu_) = false;
  bool fail_node_deletes_ GUARDED_BY(mu_) = false;
};

// Records the patch; the node stays as it was.
inline Error FakeAPI::Patch(const std::string& name, const std::string& patch) {
  base::MutexLock l(mu_);
  // Without the word "status", so that tests can tell this patch from one sent through
  // PatchNodeStatus.
  patches_.push_back(name + " " + patch);
  return {};
}

}  // namespace unicorv::pkg::controller::node::testing
