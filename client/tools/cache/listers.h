// Reading an informer's cache by label selector, namespace and name instead
// of asking the server: the list functions and the generic listers that the
// typed listers are built on. Results are the cached objects themselves,
// shared with every other reader: never change them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/tools/cache/store.h"
#include "machinery/labels/labels.h"
#include "machinery/runtime/schema/group_version.h"
#include "machinery/util/errors/errors.h"

namespace unicorv::client::tools::cache {

using AppendFunc = std::function<void(const ObjectRef&)>;
using Error = machinery::util::errors::Error;

// Every object of the store whose labels match; an object without metadata
// stops the walk with the accessor's error (those passed before stay passed).
base::Status ListAll(const Store& store, const machinery::labels::Selector& selector, const AppendFunc& append);
// Through the "namespace" index; the empty namespace is every namespace. An
// indexer without that index is scanned whole (with a warning).
base::Status ListAllByNamespace(const Indexer& indexer, const std::string& ns,
                                const machinery::labels::Selector& selector, const AppendFunc& append);

class GenericNamespaceLister {
 public:
  GenericNamespaceLister(std::shared_ptr<const Indexer> indexer, std::string ns,
                         machinery::runtime::schema::GroupResource resource)
      : indexer_(std::move(indexer)), ns_(std::move(ns)), resource_(std::move(resource)) {}
  // The matches collected, beside the error that stopped the walk, if any.
  std::pair<std::vector<ObjectRef>, Error> List(const machinery::labels::Selector& selector) const;
  // The object ns/name, or the NotFound status error naming `name`.
  std::pair<ObjectRef, Error> Get(const std::string& name) const;

 private:
  std::shared_ptr<const Indexer> indexer_;
  std::string ns_;
  machinery::runtime::schema::GroupResource resource_;
};

class GenericLister {
 public:
  GenericLister(std::shared_ptr<const Indexer> indexer, machinery::runtime::schema::GroupResource resource)
      : indexer_(std::move(indexer)), resource_(std::move(resource)) {}
  std::pair<std::vector<ObjectRef>, Error> List(const machinery::labels::Selector& selector) const;
  // By the bare name: cluster-scoped objects.
  std::pair<ObjectRef, Error> Get(const std::string& name) const;
  GenericNamespaceLister ByNamespace(std::string ns) const { return {indexer_, std::move(ns), resource_}; }

 private:
  std::shared_ptr<const Indexer> indexer_;
  machinery::runtime::schema::GroupResource resource_;
};

// The NotFound error a lister answers for a missing name.
Error NotFoundError(const machinery::runtime::schema::GroupResource& resource, const std::string& name);

}  // namespace unicorv::client::tools::cache
