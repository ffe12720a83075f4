// The typed listers: read-only views of one kind over its informer's cache.
// They answer from memory with the cached records themselves (shared with
// every other reader: never change them).
//
//   PodLister pods = factory.Core().V1().Pods().Lister();
//   auto [pod, err] = pods.Pods("default").Get("web");
//   if (machinery::api::errors::IsNotFound(err)) ...
//
// Thread safety: listers hold only the indexer, which has its own lock.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/tools/cache/listers.h"

namespace unicorv::client::listers {

using cache_Error = tools::cache::Error;
using machinery::labels::Selector;

template <typename T>
using Ref = std::shared_ptr<const T>;

// The record inside a cached object (null when it holds another type).
template <typename T>
Ref<T> As(const tools::cache::ObjectRef& o) {
  if (!o) return nullptr;
  const T* t = o->As<T>();
  return t ? Ref<T>(o, t) : nullptr;
}

// A cached object of another type than the lister's is an error (a cache
// fed by the wrong informer), never a crash.
inline cache_Error WrongType(const tools::cache::ObjectRef& o, const machinery::reflect::TypeInfo* want) {
  return cache_Error(base::Internal("cached object is a " + (o ? o->TypeName() : std::string("<nil>")) + ", not a " +
                                    want->name));
}

template <typename T>
std::pair<std::vector<Ref<T>>, cache_Error> Typed(std::pair<std::vector<tools::cache::ObjectRef>, cache_Error> in) {
  std::vector<Ref<T>> out;
  out.reserve(in.first.size());
  for (const auto& o : in.first) {
    auto t = As<T>(o);
    if (!t) return {std::move(out), WrongType(o, machinery::reflect::TypeOf<T>())};
    out.push_back(std::move(t));
  }
  return {std::move(out), std::move(in.second)};
}

template <typename T>
std::pair<Ref<T>, cache_Error> TypedOne(std::pair<tools::cache::ObjectRef, cache_Error> in) {
  if (in.second) return {nullptr, std::move(in.second)};
  auto t = As<T>(in.first);
  if (!t) return {nullptr, WrongType(in.first, machinery::reflect::TypeOf<T>())};
  return {std::move(t), {}};
}

// One namespace of a namespaced kind; the empty namespace lists every
// namespace and finds no name.
template <typename T>
class NamespaceLister {
 public:
  explicit NamespaceLister(tools::cache::GenericNamespaceLister l) : l_(std::move(l)) {}
  std::pair<std::vector<Ref<T>>, cache_Error> List(const Selector& selector) const { return Typed<T>(l_.List(selector)); }
  std::pair<Ref<T>, cache_Error> Get(const std::string& name) const { return TypedOne<T>(l_.Get(name)); }

 private:
  tools::cache::GenericNamespaceLister l_;
};

// A cluster-scoped kind: List and Get by name. `resource` names the kind in
// NotFound errors (group and lower-case kind).
template <typename T>
class Lister {
 public:
  Lister(std::shared_ptr<const tools::cache::Indexer> indexer, machinery::runtime::schema::GroupResource resource)
      : l_(std::move(indexer), std::move(resource)) {}
  std::pair<std::vector<Ref<T>>, cache_Error> List(const Selector& selector) const { return Typed<T>(l_.List(selector)); }
  std::pair<Ref<T>, cache_Error> Get(const std::string& name) const { return TypedOne<T>(l_.Get(name)); }

 protected:
  tools::cache::GenericLister l_;
};

// A namespaced kind: List over every namespace, and one namespace's lister.
template <typename T>
class NamespacedLister {
 public:
  NamespacedLister(std::shared_ptr<const tools::cache::Indexer> indexer,
                   machinery::runtime::schema::GroupResource resource)
      : l_(std::move(indexer), std::move(resource)) {}
  std::pair<std::vector<Ref<T>>, cache_Error> List(const Selector& selector) const { return Typed<T>(l_.List(selector)); }
  NamespaceLister<T> ByNamespace(std::string ns) const { return NamespaceLister<T>(l_.ByNamespace(std::move(ns))); }

 protected:
  tools::cache::GenericLister l_;
};

}  // namespace unicorv::client::listers
