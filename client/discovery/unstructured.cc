/*
 * Collects the served kinds into a set once, in the constructor, then answers kind queries from
 * the object itself and recognition queries from that set.
 */
#include "client/discovery/unstructured.h"

#include "machinery/apis/meta/v1/unstructured/unstructured.h"

namespace unicorv::client::discovery {

namespace us = machinery::apis::meta::v1::unstructured;
using machinery::runtime::GroupVersionKind;

UnstructuredObjectTyper::UnstructuredObjectTyper(const std::vector<APIGroupResources>& groups) {
  for (const auto& g : groups) {
    for (const auto& v : g.Group.Versions) {
      auto it = g.VersionedResources.find(v.Version);
      // A version without resources adds no kinds and is not an error.
      if (it == g.VersionedResources.end()) continue;
      // Group and version come from the enclosing group, not from the resource entry. Resources
      // that share a kind collapse into one entry.
      for (const auto& r : it->second) registered_.insert(GroupVersionKind{g.Group.Name, v.Version, r.Kind});
    }
  }
}

base::Result<GroupVersionKind> UnstructuredObjectTyper::ObjectKind(const machinery::runtime::Object& obj) const {
  if (const auto* u = obj.As<us::Unstructured>()) return u->GroupVersionKind();
  if (const auto* l = obj.As<us::UnstructuredList>()) return l->GroupVersionKind();
  return base::InvalidArgument("type " + obj.TypeName() + " is invalid for dynamic object typer");
}

base::Result<machinery::runtime::ObjectKindsResult> UnstructuredObjectTyper::ObjectKinds(
    const machinery::runtime::Object& obj) const {
  // An untyped object names its own kind, so the result holds exactly one.
  UNICORV_ASSIGN_OR_RETURN(auto gvk, ObjectKind(obj));
  return machinery::runtime::ObjectKindsResult{{gvk}, false};
}

bool UnstructuredObjectTyper::Recognizes(const GroupVersionKind& gvk) const { return registered_.contains(gvk); }

UnstructuredObjectTyper::Unversioned UnstructuredObjectTyper::IsUnversioned(const machinery::runtime::Object& obj) const {
  auto gvk = ObjectKind(obj);
  // An unsupported type gives the same answer as an unregistered kind: both fields false.
  if (!gvk.ok()) return {};
  return {false, Recognizes(*gvk)};
}

}  // namespace unicorv::client::discovery
