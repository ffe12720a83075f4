#include "pkg/registry/core/secret/registry.h"

#include "pkg/api/register.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::core::secret {

namespace {

namespace runtime = ::unicorv::machinery::runtime;

class Storage final : public Registry {
 public:
  explicit Storage(std::shared_ptr<const rest::StandardStorage> storage) : storage_(std::move(storage)) {}

  corestore::Typed<api::SecretList> ListSecrets(const rest::Context& ctx,
      const metainternalversion::ListOptions* options) const override {
    auto [obj, err] = storage_->List(ctx, options);
    return corestore::AsTyped<api::SecretList>(obj, std::move(err), "SecretList");
  }

  std::pair<rest::WatchPtr, rest::Error> WatchSecrets(const rest::Context& ctx,
      const metainternalversion::ListOptions* options) const override {
    return storage_->Watch(ctx, options);
  }

  corestore::Typed<api::Secret> GetSecret(const rest::Context& ctx, const std::string& name,
      const metav1::GetOptions& options) const override {
    auto [obj, err] = storage_->Get(ctx, name, options);
    return corestore::AsTyped<api::Secret>(obj, std::move(err), "Secret");
  }

  corestore::Typed<api::Secret> CreateSecret(const rest::Context& ctx, const api::Secret& obj) const override {
    auto [out, err] = storage_->Create(ctx, runtime::MakeObject(obj), false);
    return corestore::AsTyped<api::Secret>(out, std::move(err), "Secret");
  }

  corestore::Typed<api::Secret> UpdateSecret(const rest::Context& ctx, const api::Secret& obj) const override {
    rest::UpdateResult r =
        storage_->Update(ctx, obj.ObjectMeta.Name, *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(obj), &api::Scheme()));
    return corestore::AsTyped<api::Secret>(r.object, std::move(r.err), "Secret");
  }

  rest::Error DeleteSecret(const rest::Context& ctx, const std::string& name) const override {
    return storage_->Delete(ctx, name, nullptr).err;
  }

 private:
  std::shared_ptr<const rest::StandardStorage> storage_;
};

}  // namespace

std::shared_ptr<const Registry> NewRegistry(std::shared_ptr<const rest::StandardStorage> storage) {
  return std::make_shared<Storage>(std::move(storage));
}

}  // namespace unicorv::pkg::registry::core::secret
