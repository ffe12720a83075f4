// What the generic initializer hands to plugins: the loopback client, the
// shared informers and the authorizer.
//
// The client library has no typed clientset or informer factory yet, so
// these are the narrow views the plugins of this tree read through; the
// server assembly wires them to the loopback REST client and the shared
// informers' caches.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/tools/cache/store.h"
#include "machinery/util/errors/errors.h"
#include "pkg/api/v1/types.h"
#include "server/endpoints/request/context.h"

namespace unicorv::server::admission::initializer {

using Error = machinery::util::errors::Error;
using NamespacePtr = std::shared_ptr<const pkg::api::v1::Namespace>;

// A namespace, or the error (a NotFound status error when there is none).
struct NamespaceResult {
  NamespacePtr ns;
  Error err;
};

// Cached reads; safe from any thread.
class NamespaceLister {
 public:
  virtual ~NamespaceLister() = default;
  virtual NamespaceResult Get(const std::string& name) const = 0;
};

// Live reads through the server's loopback client.
class ExternalClientSet {
 public:
  virtual ~ExternalClientSet() = default;
  virtual NamespaceResult GetNamespace(const endpoints::request::Context& ctx, const std::string& name) = 0;
};

class ExternalInformerFactory {
 public:
  virtual ~ExternalInformerFactory() = default;
  // Asking registers the namespace informer, so that starting the factory
  // starts it.
  virtual std::shared_ptr<const initializer::NamespaceLister> Namespaces() = 0;
  virtual std::function<bool()> NamespacesHaveSynced() = 0;
};

// A lister over an informer's indexer of namespaces (keyed by name).
std::shared_ptr<const initializer::NamespaceLister> NewIndexerNamespaceLister(
    std::shared_ptr<const client::tools::cache::Indexer> indexer);

}  // namespace unicorv::server::admission::initializer
