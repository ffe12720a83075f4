// The pod storage: one store over pods and the records of its subresources,
// all sharing that store (the status store is its copy with the status
// strategy, over the same keys).
#pragma once

#include <memory>

#include "pkg/registry/core/corestore/store.h"
#include "pkg/registry/core/pod/storage/binding.h"
#include "pkg/registry/core/pod/rest/subresources.h"
#include "pkg/registry/core/pod/storage/eviction.h"

namespace unicorv::pkg::registry::core::pod::storage {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
using StatusREST = corestore::StatusREST;

// The main pod storage: short name "po", category "all"; resolves the
// target of "pods/proxy".
class REST final : public corestore::REST, public rest::Redirector {
 public:
  explicit REST(std::shared_ptr<machinery::util::net::RoundTripper> transport)
      : corestore::REST({"po"}, {"all"}), transport_(std::move(transport)) {}
  std::pair<rest::Location, rest::Error> ResourceLocation(const rest::Context& ctx,
                                                          const std::string& id) const override;

 private:
  std::shared_ptr<machinery::util::net::RoundTripper> transport_;
};

struct PodStorage {
  std::shared_ptr<REST> Pod;
  std::shared_ptr<BindingREST> Binding;
  std::shared_ptr<EvictionREST> Eviction;  // null without a budget client
  std::shared_ptr<StatusREST> Status;
  std::shared_ptr<pod::rest::ProxyREST> Proxy;
  // Null without a node connection getter.
  std::shared_ptr<pod::rest::LogREST> Log;
  std::shared_ptr<pod::rest::StreamREST> Exec;
  std::shared_ptr<pod::rest::StreamREST> Attach;
  std::shared_ptr<pod::rest::StreamREST> PortForward;
};

struct PodStorageOptions {
  // Absent when the policy group is not served: no eviction path.
  std::shared_ptr<const DisruptionBudgetClient> budgets;
  // The transport of "pods/proxy"; null: the default one.
  std::shared_ptr<machinery::util::net::RoundTripper> proxy_transport;
  // How node agents are reached, for exec, attach and port-forward.
  std::shared_ptr<const ConnectionInfoGetter> connections;
  // Makes the proxying handlers; empty: pod::rest::UpgradeAwareProxy().
  pod::rest::ProxyHandlerFactory proxy;
  // The pod table; null: the store's default name-and-age table.
  std::shared_ptr<const rest::TableConvertor> table;
};

base::Result<PodStorage> NewStorage(std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter,
                                    PodStorageOptions options);

}  // namespace unicorv::pkg::registry::core::pod::storage
