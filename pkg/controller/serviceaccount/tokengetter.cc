/*
 * Adapts the account and secret registries to the interface through which token checks look up
 * both objects. NewGetterFromStorageInterface turns each config and prefix into REST options,
 * opens the account store and then the secret store, and hands their registries to RegistryGetter.
 * Its two reads put the namespace into a new request context, pass a registry error on as a
 * status, and clear the type fields of what they return.
 */
#include "pkg/controller/serviceaccount/tokengetter.h"

#include "pkg/api/v1/conversion.h"
#include "pkg/registry/core/secret/registry.h"
#include "pkg/registry/core/secret/storage/storage.h"
#include "pkg/registry/core/serviceaccount/registry.h"
#include "pkg/registry/core/serviceaccount/storage/storage.h"
#include "server/endpoints/request/context.h"
#include "server/registry/generic/options.h"
#include "server/registry/generic/storage_decorator.h"

namespace unicorv::pkg::controller::serviceaccount {

namespace {

namespace generic = ::unicorv::server::registry::generic;
namespace request = ::unicorv::server::endpoints::request;
namespace v1 = ::unicorv::pkg::api::v1;
namespace secret = ::unicorv::pkg::registry::core::secret;
namespace accounts = ::unicorv::pkg::registry::core::serviceaccount;

// The getter only reads, so garbage collection is off and there are no workers for collection
// deletes. The prefix has to be the one the records were written under, or lookups would miss
// them.
std::shared_ptr<const generic::RESTOptions> Options(std::shared_ptr<const server::storage::storagebackend::Config> c,
                                                    std::string prefix) {
  auto o = std::make_shared<generic::RESTOptions>();
  o->StorageConfig = std::move(c);
  o->Decorator = generic::UndecoratedStorage;
  o->EnableGarbageCollection = false;
  o->DeleteCollectionWorkers = 0;
  o->ResourcePrefix = std::move(prefix);
  return o;
}

// Shares ownership of two const registries and changes no state of its own in a read.
class RegistryGetter final : public pkg::serviceaccount::ServiceAccountTokenGetter {
 public:
  RegistryGetter(std::shared_ptr<const accounts::Registry> accounts, std::shared_ptr<const secret::Registry> secrets)
      : accounts_(std::move(accounts)), secrets_(std::move(secrets)) {}

  base::Result<v1::ServiceAccount> GetServiceAccount(const std::string& ns, const std::string& name) const override {
    // The registry takes the namespace from the request context and not as an argument, so without
    // this wrapping the lookup would not know where to look.
    auto got = accounts_->GetServiceAccount(request::WithNamespace(request::Context(), ns), name, {});
    if (got.err) return got.err.ToStatus();
    // Copied so that clearing the type fields leaves the registry's object as it was.
    v1::ServiceAccount out = *got.object;  // one record in both forms
    out.TypeMeta = {};
    return out;
  }

  base::Result<v1::Secret> GetSecret(const std::string& ns, const std::string& name) const override {
    auto got = secrets_->GetSecret(request::WithNamespace(request::Context(), ns), name, {});
    if (got.err) return got.err.ToStatus();
    v1::Secret out;
    // Unlike accounts, secrets have separate internal and v1 forms, so this read has one more step
    // that can fail after the lookup itself succeeded.
    UNICORV_RETURN_IF_ERROR(api::v1::Convert_api_Secret_To_v1_Secret(*got.object, &out));
    out.TypeMeta = {};
    return out;
  }

 private:
  std::shared_ptr<const accounts::Registry> accounts_;
  std::shared_ptr<const secret::Registry> secrets_;
};

}  // namespace

base::Result<std::shared_ptr<const pkg::serviceaccount::ServiceAccountTokenGetter>> NewGetterFromStorageInterface(
    std::shared_ptr<const server::storage::storagebackend::Config> accounts_config, std::string accounts_prefix,
    std::shared_ptr<const server::storage::storagebackend::Config> secrets_config, std::string secrets_prefix) {
  // If either store cannot be opened, its status is returned and no getter is built; an account
  // store already opened is released with its local variable.
  UNICORV_ASSIGN_OR_RETURN(auto account_store,
                           accounts::storage::NewREST(Options(std::move(accounts_config), std::move(accounts_prefix))));
  UNICORV_ASSIGN_OR_RETURN(auto secret_store,
                           secret::storage::NewREST(Options(std::move(secrets_config), std::move(secrets_prefix))));
  return std::shared_ptr<const pkg::serviceaccount::ServiceAccountTokenGetter>(std::make_shared<RegistryGetter>(
      accounts::NewRegistry(std::move(account_store)), secret::NewRegistry(std::move(secret_store))));
}

}  // namespace unicorv::pkg::controller::serviceaccount
