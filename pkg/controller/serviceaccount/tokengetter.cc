#include "pkg/controller/serviceaccount/tokengetter.h"

#include "pkg/api/v1/conversion.h"
#include "pkg/registry/core/secret/storage/storage.h"
#include "pkg/registry/core/serviceaccount/storage/storage.h"
#include "server/endpoints/request/context.h"
#include "server/registry/generic/options.h"
#include "server/registry/generic/storage_decorator.h"

namespace unicorv::pkg::controller::serviceaccount {

namespace {

namespace generic = ::unicorv::server::registry::generic;
namespace request = ::unicorv::server::endpoints::request;
namespace v1 = ::unicorv::pkg::api::v1;
using REST = ::unicorv::pkg::registry::core::corestore::REST;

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

class RegistryGetter final : public pkg::serviceaccount::ServiceAccountTokenGetter {
 public:
  RegistryGetter(std::shared_ptr<REST> accounts, std::shared_ptr<REST> secrets)
      : accounts_(std::move(accounts)), secrets_(std::move(secrets)) {}

  base::Result<v1::ServiceAccount> GetServiceAccount(const std::string& ns, const std::string& name) const override {
    auto [obj, err] = accounts_->Get(request::WithNamespace(request::Context(), ns), name, {});
    if (err) return err.ToStatus();
    const auto* sa = obj ? obj->As<api::ServiceAccount>() : nullptr;
    if (!sa) return base::Internal("the service-account store answered another kind");
    v1::ServiceAccount out = *sa;  // one record in both forms
    out.TypeMeta = {};
    return out;
  }

  base::Result<v1::Secret> GetSecret(const std::string& ns, const std::string& name) const override {
    auto [obj, err] = secrets_->Get(request::WithNamespace(request::Context(), ns), name, {});
    if (err) return err.ToStatus();
    const auto* s = obj ? obj->As<api::Secret>() : nullptr;
    if (!s) return base::Internal("the secret store answered another kind");
    v1::Secret out;
    UNICORV_RETURN_IF_ERROR(api::v1::Convert_api_Secret_To_v1_Secret(*s, &out));
    out.TypeMeta = {};
    return out;
  }

 private:
  std::shared_ptr<REST> accounts_, secrets_;
};

}  // namespace

base::Result<std::shared_ptr<const pkg::serviceaccount::ServiceAccountTokenGetter>> NewGetterFromStorageInterface(
    std::shared_ptr<const server::storage::storagebackend::Config> accounts_config, std::string accounts_prefix,
    std::shared_ptr<const server::storage::storagebackend::Config> secrets_config, std::string secrets_prefix) {
  UNICORV_ASSIGN_OR_RETURN(auto accounts, registry::core::serviceaccount::storage::NewREST(
                                              Options(std::move(accounts_config), std::move(accounts_prefix))));
  UNICORV_ASSIGN_OR_RETURN(auto secrets, registry::core::secret::storage::NewREST(
                                             Options(std::move(secrets_config), std::move(secrets_prefix))));
  return std::shared_ptr<const pkg::serviceaccount::ServiceAccountTokenGetter>(
      std::make_shared<RegistryGetter>(std::move(accounts), std::move(secrets)));
}

}  // namespace unicorv::pkg::controller::serviceaccount
