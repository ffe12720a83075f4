// The service accounts and token secrets that service-account tokens name,
// read straight from the store through the typed registries of the two
// resources (no watch cache in between), for the API server's token
// authenticator, which cannot call its own API.
#pragma once

#include <memory>
#include <string>

#include "pkg/serviceaccount/jwt.h"
#include "server/storage/storagebackend/config.h"

namespace unicorv::pkg::controller::serviceaccount {

// Store errors (NotFound included) come back unchanged.
base::Result<std::shared_ptr<const pkg::serviceaccount::ServiceAccountTokenGetter>> NewGetterFromStorageInterface(
    std::shared_ptr<const server::storage::storagebackend::Config> accounts_config, std::string accounts_prefix,
    std::shared_ptr<const server::storage::storagebackend::Config> secrets_config, std::string secrets_prefix);

}  // namespace unicorv::pkg::controller::serviceaccount
