// The storage served at "services": in front of the service store, it gives
// each service its cluster IP and node ports on create, keeps them in step
// with the spec on update, and gives them back when the service is removed.
//
// Node ports, the health-check node port included, are taken and given back
// through one port operation per request: what a failed request took is
// returned, what it gave up is released only once the store write
// succeeded. A type change that gains or loses the cluster IP allocates or
// releases it the same way.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/api/types.h"
#include "pkg/registry/core/endpoint/registry.h"
#include "pkg/registry/core/service/ipallocator/allocator.h"
#include "pkg/registry/core/service/portallocator/allocator.h"
#include "server/registry/rest/rest.h"

namespace unicorv::pkg::registry::core::service {

namespace rest = ::unicorv::server::registry::rest;
namespace api = ::unicorv::pkg::api;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace metainternalversion = ::unicorv::machinery::apis::meta::internalversion;

class REST final : public rest::Getter,
                   public rest::Lister,
                   public rest::Creater,
                   public rest::Updater,
                   public rest::GracefulDeleter,
                   public rest::Watcher,
                   public rest::Exporter,
                   public rest::Redirector,
                   public rest::ShortNamesProvider,
                   public rest::CategoriesProvider {
 public:
  // `registry` and `endpoints` are the service and endpoints stores.
  REST(std::shared_ptr<const rest::StandardStorage> registry, std::shared_ptr<const rest::Exporter> exporter,
       std::shared_ptr<const rest::StandardStorage> endpoints, std::shared_ptr<ipallocator::Range> service_ips,
       std::shared_ptr<portallocator::PortAllocator> node_ports,
       std::shared_ptr<machinery::util::net::RoundTripper> proxy_transport = nullptr);

  rest::ObjectPtr New() const override;
  rest::ObjectPtr NewList() const override;
  rest::ObjectResult Get(const rest::Context& ctx, const std::string& name,
                         const metav1::GetOptions& options) const override;
  rest::ObjectResult List(const rest::Context& ctx, const metainternalversion::ListOptions* options) const override;
  std::pair<rest::WatchPtr, rest::Error> Watch(const rest::Context& ctx,
                                               const metainternalversion::ListOptions* options) const override;
  rest::ObjectResult Export(const rest::Context& ctx, const std::string& name,
                            const metav1::ExportOptions& options) const override;
  // Create, update and delete answer on `then` once the store answered:
  // each step (an address or a port taken or given back, the service's own
  // write) starts the next when its store write is answered, so none waits
  // on a thread.
  rest::ObjectResult Create(const rest::Context& ctx, const rest::ObjectPtr& obj, bool) const override;
  void CreateAsync(const rest::Context& ctx, const rest::ObjectPtr& obj, bool include_uninitialized,
                   std::shared_ptr<base::Executor> then, rest::CreatedFunc done) const override;
  rest::UpdateResult Update(const rest::Context& ctx, const std::string& name,
                            const rest::UpdatedObjectInfo& info) const override;
  void UpdateAsync(const rest::Context& ctx, const std::string& name, std::shared_ptr<const rest::UpdatedObjectInfo> info,
                   std::shared_ptr<base::Executor> then, rest::UpdatedFunc done) const override;
  // Never graceful; the address and ports are given back only when the store
  // really removed the service (not while finalizers hold it).
  rest::DeleteResult Delete(const rest::Context& ctx, const std::string& name,
                            const metav1::DeleteOptions* options) const override;
  void DeleteAsync(const rest::Context& ctx, const std::string& name, std::optional<metav1::DeleteOptions> options,
                   std::shared_ptr<base::Executor> then, rest::DeletedFunc done) const override;
  // "[scheme:]name[:port]" to a ready endpoint of the service; endpoint
  // addresses that are loopback or link-local are never targets.
  std::pair<rest::Location, rest::Error> ResourceLocation(const rest::Context& ctx,
                                                          const std::string& id) const override;
  std::vector<std::string> ShortNames() const override { return {"svc"}; }
  std::vector<std::string> Categories() const override { return {"all"}; }

  const std::shared_ptr<const rest::StandardStorage>& registry() const { return registry_; }

 private:
  struct Updating;
  // An update's steps: spec ports i and on, the health-check port, the
  // store's write.
  void UpdatePorts(std::shared_ptr<Updating> u, size_t i) const;
  void UpdateHealthCheck(std::shared_ptr<Updating> u) const;
  void UpdateWrite(std::shared_ptr<Updating> u) const;
  std::shared_ptr<const rest::StandardStorage> registry_;
  std::shared_ptr<const rest::Exporter> exporter_;
  std::shared_ptr<const rest::StandardStorage> endpoint_store_;
  std::shared_ptr<const endpoint::Registry> endpoints_;
  std::shared_ptr<ipallocator::Range> service_ips_;
  std::shared_ptr<portallocator::PortAllocator> node_ports_;
  std::shared_ptr<machinery::util::net::RoundTripper> proxy_transport_;
};

bool ShouldAssignNodePorts(const api::Service& svc);
// Every non-zero node port of the spec ports, in order, repeats kept.
std::vector<int64_t> CollectServiceNodePorts(const api::Service& svc);

}  // namespace unicorv::pkg::registry::core::service
