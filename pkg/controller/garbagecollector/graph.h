// The ownership graph of the garbage collector: one node per object UID,
// edges from each owner to its dependents taken from ownerReferences. A node
// can stand for an owner not seen yet (a virtual node, made from the
// reference alone). The graph builder is the only writer of the structure;
// the collector's workers read it at the same time.
//
// Thread safety: every node field has its own lock; `owners` is replaced as
// a whole, under its lock, and read as a copy.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/runtime/object.h"
#include "machinery/runtime/schema/group_version.h"

namespace unicorv::pkg::controller::garbagecollector {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;
using machinery::runtime::schema::GroupVersionKind;

// The identity of an object: an owner reference plus the namespace.
struct ObjectReference {
  metav1::OwnerReference ref;
  std::string Namespace;
  // "[apiVersion/kind, namespace: ns, name: name, uid: uid]".
  std::string String() const;
};

// What the graph needs to know of an object, read once from whatever
// record the monitor delivered.
struct ObjectMetaView {
  std::string APIVersion, Kind;  // as the object says; empty from a typed cache
  std::string Namespace, Name, UID;
  std::vector<metav1::OwnerReference> OwnerReferences;
  std::vector<std::string> Finalizers;
  bool DeletionTimestamp = false;

  bool HasFinalizer(std::string_view f) const;
};

// The view of a typed or untyped object; nullopt when it has no metadata.
std::optional<ObjectMetaView> MetaViewOf(const machinery::runtime::Object& obj);

class Node {
 public:
  explicit Node(ObjectReference identity) : identity_(std::move(identity)) {}

  const ObjectReference& identity() const { return identity_; }

  void MarkBeingDeleted();
  bool IsBeingDeleted() const;
  void MarkDeletingDependents();
  bool IsDeletingDependents() const;

  void AddDependent(const std::shared_ptr<Node>& n);
  void DeleteDependent(const std::shared_ptr<Node>& n);
  size_t DependentsLength() const;
  std::vector<std::shared_ptr<Node>> GetDependents() const;

  std::vector<metav1::OwnerReference> Owners() const;
  void SetOwners(std::vector<metav1::OwnerReference> owners);

  // The dependents whose references to this node block its deletion; a
  // dependent naming it in two blocking references is listed twice.
  std::vector<std::shared_ptr<Node>> BlockingDependents() const;

 private:
  const ObjectReference identity_;
  mutable base::SharedMutex dependents_mu_;
  std::unordered_set<std::shared_ptr<Node>> dependents_ GUARDED_BY(dependents_mu_);
  mutable base::SharedMutex deleting_dependents_mu_;
  bool deleting_dependents_ GUARDED_BY(deleting_dependents_mu_) = false;
  mutable base::SharedMutex being_deleted_mu_;
  bool being_deleted_ GUARDED_BY(being_deleted_mu_) = false;
  mutable base::SharedMutex owners_mu_;
  std::vector<metav1::OwnerReference> owners_ GUARDED_BY(owners_mu_);
};

using NodePtr = std::shared_ptr<Node>;

class ConcurrentUIDToNode {
 public:
  void Write(const NodePtr& n);
  NodePtr Read(const std::string& uid) const;  // null when absent
  void Delete(const std::string& uid);

 private:
  mutable base::SharedMutex mu_;
  std::unordered_map<std::string, NodePtr> nodes_ GUARDED_BY(mu_);
};

enum class EventType { kAdd = 0, kUpdate = 1, kDelete = 2 };
std::string EventTypeString(int type);

struct Event {
  EventType type = EventType::kAdd;
  ObjectMetaView obj;
  std::optional<ObjectMetaView> old_obj;  // updates only
  GroupVersionKind gvk;                   // empty for virtual delete events
  // An update whose old object had no metadata: no deletion counts as
  // started by it.
  bool old_unreadable = false;
};

}  // namespace unicorv::pkg::controller::garbagecollector
