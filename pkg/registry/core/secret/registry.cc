/*
 * Adapts a shared standard storage to the typed Registry interface. NewRegistry builds a Storage,
 * which moves the pointer into store_, and each method then hands its arguments to the matching
 * store_ call and returns the result as it is. This layer does no validation, locking or caching
 * of its own, and store_ is its only state.
 */
#include "pkg/registry/core/secret/registry.h"

#include "pkg/registry/core/corestore/typed_store.h"

namespace unicorv::pkg::registry::core::secret {

namespace {

class Storage final : public Registry {
 public:
  explicit Storage(std::shared_ptr<const rest::StandardStorage> storage)
      : store_(std::move(storage), "Secret", "SecretList") {}

  corestore::Typed<api::SecretList> ListSecrets(const rest::Context& ctx,
      const metainternalversion::ListOptions* options) const override {
    // `options` is forwarded as a pointer without a check, so a null reaches the store as null.
    return store_.List(ctx, options);
  }

  std::pair<rest::WatchPtr, rest::Error> WatchSecrets(const rest::Context& ctx,
      const metainternalversion::ListOptions* options) const override {
    return store_.Watch(ctx, options);
  }

  corestore::Typed<api::Secret> GetSecret(const rest::Context& ctx, const std::string& name,
      const metav1::GetOptions& options) const override {
    return store_.Get(ctx, name, options);
  }

  corestore::Typed<api::Secret> CreateSecret(const rest::Context& ctx, const api::Secret& obj) const override {
    return store_.Create(ctx, obj);
  }

  corestore::Typed<api::Secret> UpdateSecret(const rest::Context& ctx, const api::Secret& obj) const override {
    return store_.Update(ctx, obj);
  }

  rest::Error DeleteSecret(const rest::Context& ctx, const std::string& name) const override {
    return store_.Delete(ctx, name);
  }

 private:
  corestore::TypedStore<api::Secret, api::SecretList> store_;
};

}  // namespace

std::shared_ptr<const Registry> NewRegistry(std::shared_ptr<const rest::StandardStorage> storage) {
  // Storage is local to this file, so callers can hold it only through the const Registry
  // interface.
  return std::make_shared<Storage>(std::move(storage));
}

}  // namespace unicorv::pkg::registry::core::secret
