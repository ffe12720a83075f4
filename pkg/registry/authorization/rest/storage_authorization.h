// The authorization.cvz.internal group's storage provider.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "pkg/registry/groupkind/provider.h"
#include "server/authorization/authorizer/authorizer.h"

namespace unicorv::pkg::registry::authorization::rest {

namespace groupkind = ::unicorv::pkg::registry::groupkind;

// Hands one authorizer on to the review storages built for the group's versions.
class RESTStorageProvider final : public groupkind::RESTStorageProvider {
 public:
  // Null is accepted: NewRESTStorage then gives an empty group and false.
  explicit RESTStorageProvider(std::shared_ptr<const server::authorization::authorizer::Authorizer> authorizer) : authorizer_(std::move(authorizer)) {}
  std::string GroupName() const override;
  // The second value says whether the group is served; read it only when the result is ok.
  base::Result<std::pair<groupkind::GroupStorage, bool>> NewRESTStorage(
      const groupkind::ResourceConfig& config,
      std::shared_ptr<const server::registry::generic::RESTOptionsGetter> getter) const override;

 private:
  // Shared with the storages, so they can outlive this provider.
  std::shared_ptr<const server::authorization::authorizer::Authorizer> authorizer_;
};

}  // namespace unicorv::pkg::registry::authorization::rest
