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

template <typename T>
std::pair<std::vector<Ref<T>>, cache_Error> Typed(std::pair<std::vector<tools::cache::ObjectRef>, cache_Error> in) {
  std::vector<Ref<T>> out;
  out.reserve(in.first.size());
  for (const auto& o : in.first) {
    if (auto t = As<T>(o)) out.push_back(std::move(t));
  }
  return {std::move(out), std::move(in.second)};
}

// One namespace of a namespaced kind; the empty namespace lists every
// namespace and finds no name.
template <typename T>
class NamespaceLister {
 public:
  explicit NamespaceLister(tools::cache::GenericNamespaceLister l) : l_(std::move(l)) {}
  std::pair<std::vector<Ref<T>>, cache_Error> List(const Selector& selector) const { return Typed<T>(l_.List(selector)); }
  std::pair<Ref<T>, cache_Error> Get(const std::string& name) const {
    auto [o, err] = l_.Get(name);
    return {As<T>(o), std::move(err)};
  }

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
  std::pair<Ref<T>, cache_Error> Get(const std::string& name) const {
    auto [o, err] = l_.Get(name);
    return {As<T>(o), std::move(err)};
  }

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
