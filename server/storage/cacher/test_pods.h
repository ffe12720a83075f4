// Pods for the watch cache and Cacher tests: keys "pods/<ns>/<name>",
// attributes from labels, name, namespace and node name.
#pragma once

#include <string>

#include "pkg/api/types.h"
#include "server/storage/cacher/watch_cache.h"

namespace unicorv::server::storage::cacher::testing {

namespace api = ::unicorv::pkg::api;

// Builds pods for tests and supplies the functions a WatchCache needs to key and filter them. A
// pod from MakePod becomes a shared read-only object through Ref; PodKey and PodAttrs have the
// shapes of the cache's key and attribute functions and return an error for an object of another
// type. An `rv` of 0 leaves the version string empty, which ObjectVersion reads back as 0.
inline api::Pod MakePod(std::string ns, std::string name, uint64_t rv = 0, std::string node = "",
                        std::map<std::string, std::string> labels = {}) {
  api::Pod p;
  p.ObjectMeta.Namespace = std::move(ns);
  p.ObjectMeta.Name = std::move(name);
  if (rv != 0) p.ObjectMeta.ResourceVersion = std::to_string(rv);
  p.ObjectMeta.Labels = std::move(labels);
  p.Spec.NodeName = std::move(node);
  return p;
}

inline ObjectRef Ref(api::Pod p) { return runtime::MakeObject(std::move(p)); }

inline base::Result<std::string> PodKey(const runtime::Object& obj) {
  const api::Pod* p = obj.As<api::Pod>();
  if (p == nullptr) return base::InvalidArgument("not a pod: " + obj.TypeName());
  if (p->ObjectMeta.Name.empty()) return base::InvalidArgument("name is empty");
  // Namespace "a" and name "p1" give "pods/a/p1"; an empty namespace is let through and gives
  // "pods//p1".
  return "pods/" + p->ObjectMeta.Namespace + "/" + p->ObjectMeta.Name;
}

inline base::Result<Attrs> PodAttrs(runtime::Object& obj) {
  const api::Pod* p = obj.As<api::Pod>();
  if (p == nullptr) return base::InvalidArgument("not a pod: " + obj.TypeName());
  Attrs a;
  a.Labels = p->ObjectMeta.Labels;
  a.Fields = {{"metadata.name", p->ObjectMeta.Name},
              {"metadata.namespace", p->ObjectMeta.Namespace},
              {"spec.nodeName", p->Spec.NodeName}};
  return a;
}

inline std::vector<MatchValue> PodNodeTrigger(runtime::Object& obj) {
  const api::Pod* p = obj.As<api::Pod>();
  if (p == nullptr) return {};
  return {{"spec.nodeName", p->Spec.NodeName}};
}

// `obj` must be a pod. The reference points into it and lasts no longer than the object.
inline const std::string& NameOf(const runtime::Object& obj) { return obj.As<api::Pod>()->ObjectMeta.Name; }

}  // namespace unicorv::server::storage::cacher::testing
