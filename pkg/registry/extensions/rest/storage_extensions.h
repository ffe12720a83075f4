// The extensions group's storage provider.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "pkg/registry/extensions/rest/thirdparty_controller.h"
#include "pkg/registry/groupkind/provider.h"
#include "server/registry/generic/registry/store.h"

namespace unicorv::pkg::registry::extensions::rest {

namespace groupkind = ::unicorv::pkg::registry::groupkind;

class RESTStorageProvider final : public groupkind::RESTStorageProvider, public server::server::PostStartHookProvider {
 public:
  // Builds the core group's replication-controller store.
  using ControllerStoreFactory = std::function<base::Result<std::shared_ptr<const server::registry::generic::registry::Store>>(
      std::shared_ptr<const server::registry::generic::RESTOptionsGetter>)>;

  // `third_party` (may be null: no hook) serves the third-party kinds;
  // `controllers` (may be null: no such paths) the replication-controller
  // scale, served in every served version whatever the configuration says.
  explicit RESTStorageProvider(std::shared_ptr<ResourceInterface> third_party = nullptr,
                               ThirdPartyHook::ListerFactory lister = ClientLister,
                               ControllerStoreFactory controllers = nullptr);
  std::string GroupName() const override;
  base::Result<std::pair<groupkind::GroupStorage, bool>> NewRESTStorage(
      const groupkind::ResourceConfig& config,
      std::shared_ptr<const server::registry::generic::RESTOptionsGetter> getter) const override;
  // The hook that keeps the third-party endpoints in line; its function is
  // null without an endpoint server.
  base::Result<std::pair<std::string, server::server::PostStartHookFunc>> PostStartHook() const override;

 private:
  std::shared_ptr<ThirdPartyHook> hook_;
  ControllerStoreFactory controllers_;
};

}  // namespace unicorv::pkg::registry::extensions::rest
