/*
 * Holds the ownership graph's nodes and the index that finds them by UID, and flattens any runtime
 * object into the plain view the graph is built from. MetaViewOf reads an object once, so later
 * steps need neither its concrete type nor its accessors. Nodes link only from owner to dependent;
 * the way back is by UID, through a node's owner references and the index. Accessors lock one
 * field at a time, so two successive calls may see different moments of the graph.
 */
#include "pkg/controller/garbagecollector/graph.h"

#include <fmt/format.h>

#include <algorithm>

#include "machinery/api/meta/accessor.h"
#include "machinery/apis/meta/v1/unstructured/unstructured.h"

namespace unicorv::pkg::controller::garbagecollector {

std::string ObjectReference::String() const {
  // APIVersion may itself hold a slash: "apps/v1" with kind "ReplicaSet" gives
  // "[apps/v1/ReplicaSet, namespace: ...".
  return fmt::format("[{}/{}, namespace: {}, name: {}, uid: {}]", ref.APIVersion, ref.Kind, Namespace, ref.Name,
                     ref.UID);
}

bool ObjectMetaView::HasFinalizer(std::string_view f) const {
  return std::find(Finalizers.begin(), Finalizers.end(), f) != Finalizers.end();
}

std::optional<ObjectMetaView> MetaViewOf(const machinery::runtime::Object& obj) {
  ObjectMetaView v;
  // An untyped object always yields a view, with unreadable parts left empty; nullopt can come
  // only from the typed path below.
  if (const auto* u = obj.As<machinery::apis::meta::v1::unstructured::Unstructured>()) {
    v.APIVersion = u->GetAPIVersion();
    v.Kind = u->GetKind();
    v.Namespace = u->GetNamespace();
    v.Name = u->GetName();
    v.UID = u->GetUID();
    auto refs = u->GetOwnerReferences();
    if (refs.ok()) v.OwnerReferences = *refs;  // malformed references read as none
    v.Finalizers = u->GetFinalizers().value_or(std::vector<std::string>{});
    v.DeletionTimestamp = u->GetDeletionTimestamp().has_value();
    return v;
  }
  // The accessor only points into the object; nothing here writes through it.
  auto& mutable_obj = const_cast<machinery::runtime::Object&>(obj);
  auto meta = machinery::api::meta::Accessor(mutable_obj);
  if (!meta.ok()) return std::nullopt;
  auto type = machinery::api::meta::TypeAccessor(mutable_obj);
  v.APIVersion = type.GetAPIVersion();
  v.Kind = type.GetKind();
  v.Namespace = (*meta)->Namespace;
  v.Name = (*meta)->Name;
  v.UID = (*meta)->UID;
  v.OwnerReferences = (*meta)->OwnerReferences;
  v.Finalizers = (*meta)->Finalizers;
  v.DeletionTimestamp = (*meta)->DeletionTimestamp.has_value();
  return v;
}

void Node::MarkBeingDeleted() {
  base::WriterLock l(being_deleted_mu_);
  being_deleted_ = true;
}
bool Node::IsBeingDeleted() const {
  base::ReaderLock l(being_deleted_mu_);
  return being_deleted_;
}
void Node::MarkDeletingDependents() {
  base::WriterLock l(deleting_dependents_mu_);
  deleting_dependents_ = true;
}
bool Node::IsDeletingDependents() const {
  base::ReaderLock l(deleting_dependents_mu_);
  return deleting_dependents_;
}
void Node::AddDependent(const std::shared_ptr<Node>& n) {
  base::WriterLock l(dependents_mu_);
  dependents_.insert(n);
}
void Node::DeleteDependent(const std::shared_ptr<Node>& n) {
  base::WriterLock l(dependents_mu_);
  dependents_.erase(n);
}
size_t Node::DependentsLength() const {
  base::ReaderLock l(dependents_mu_);
  return dependents_.size();
}
std::vector<std::shared_ptr<Node>> Node::GetDependents() const {
  base::ReaderLock l(dependents_mu_);
  // The copy shares ownership, so its nodes stay valid after the lock is released, even if they
  // leave the graph meanwhile.
  return {dependents_.begin(), dependents_.end()};
}
std::vector<metav1::OwnerReference> Node::Owners() const {
  base::ReaderLock l(owners_mu_);
  return owners_;
}
void Node::SetOwners(std::vector<metav1::OwnerReference> owners) {
  base::WriterLock l(owners_mu_);
  owners_ = std::move(owners);
}

std::vector<std::shared_ptr<Node>> Node::BlockingDependents() const {
  std::vector<std::shared_ptr<Node>> out;
  // Walking a copy means this node's dependents lock is already released when each dependent's
  // owners lock is taken, so the two are never held together here.
  for (const auto& d : GetDependents()) {
    for (const auto& r : d->Owners()) {
      // An unset BlockOwnerDeletion counts as not blocking.
      if (r.UID == identity_.ref.UID && r.BlockOwnerDeletion.value_or(false)) out.push_back(d);
    }
  }
  return out;
}

void ConcurrentUIDToNode::Write(const NodePtr& n) {
  base::WriterLock l(mu_);
  // A node already stored under this UID is replaced, not merged, so its dependents would drop out
  // of the index with it.
  nodes_[n->identity().ref.UID] = n;
}
NodePtr ConcurrentUIDToNode::Read(const std::string& uid) const {
  base::ReaderLock l(mu_);
  auto it = nodes_.find(uid);
  return it == nodes_.end() ? nullptr : it->second;
}
void ConcurrentUIDToNode::Delete(const std::string& uid) {
  base::WriterLock l(mu_);
  nodes_.erase(uid);
}

std::string EventTypeString(int type) {
  switch (type) {
    case 0:
      return "add";
    case 1:
      return "update";
    case 2:
      return "delete";
    default:
      return fmt::format("unknown({})", type);
  }
}

}  // namespace unicorv::pkg::controller::garbagecollector
