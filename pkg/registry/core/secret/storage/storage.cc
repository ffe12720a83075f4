/*
 * Builds the secrets REST storage by filling a corestore config with the secret strategy, object
 * factories, attributes and table output, then passing it with the options getter to
 * corestore::NewREST.
 */
#include "pkg/registry/core/secret/storage/storage.h"

#include "pkg/printers/storage/storage.h"
#include "pkg/registry/core/secret/strategy.h"

namespace unicorv::pkg::registry::core::secret::storage {

base::Result<std::shared_ptr<REST>> NewREST(std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter) {
  auto cfg = corestore::ConfigFor("secrets", secret::Strategy());
  cfg.new_func = [] { return machinery::runtime::MakeObject(api::Secret{}); };
  cfg.new_list_func = [] { return machinery::runtime::MakeObject(api::SecretList{}); };
  cfg.attrs = secret::GetAttrs();
  cfg.table = ::unicorv::pkg::printers::storage::Default();
  // Strategy() returns one shared instance, so exports are judged by the same object that
  // ConfigFor was given.
  cfg.export_strategy = secret::Strategy();
  return corestore::NewREST(std::move(getter), cfg);
}

}  // namespace unicorv::pkg::registry::core::secret::storage
