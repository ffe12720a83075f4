// The extensions group's storage provider.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "pkg/registry/extensions/rest/thirdparty_controller.h"
#include "pkg/registry/groupkind/provider.h"

namespace unicorv::pkg::registry::extensions::rest {

namespace groupkind = ::unicorv::pkg::registry::groupkind;

class RESTStorageProvider final : public groupkind::RESTStorageProvider {
 public:
  // `third_party` (may be null: no hook) serves the third-party kinds.
  explicit RESTStorageProvider(std::shared_ptr<ResourceInterface> third_party = nullptr,
                               ThirdPartyHook::ListerFactory lister = ClientLister);
  std::string GroupName() const override;
  base::Result<std::pair<groupkind::GroupStorage, bool>> NewRESTStorage(
      const groupkind::ResourceConfig& config,
      std::shared_ptr<const server::registry::generic::RESTOptionsGetter> getter) const override;
  // The hook that keeps the third-party endpoints in line; its function is
  // null without an endpoint server.
  std::pair<std::string, server::server::PostStartHookFunc> PostStartHook() const;

 private:
  std::shared_ptr<ThirdPartyHook> hook_;
};

}  // namespace unicorv::pkg::registry::extensions::rest
