/*
 * Gives callers typed access to service accounts over a generic storage. Each call is forwarded to
 * one TypedStore, which stands between the typed objects and the storage. Callers see only the
 * Registry interface, because the class behind it is local to this file.
 */
#include "pkg/registry/core/serviceaccount/registry.h"

#include "pkg/registry/core/corestore/typed_store.h"

namespace unicorv::pkg::registry::core::serviceaccount {

namespace {

// Holds nothing but the typed store, and all methods are const, so one instance can be shared
// through a pointer to const.
class Storage final : public Registry {
 public:
  explicit Storage(std::shared_ptr<const rest::StandardStorage> storage)
      : store_(std::move(storage), "ServiceAccount", "ServiceAccountList") {}

  corestore::Typed<api::ServiceAccountList> ListServiceAccounts(const rest::Context& ctx,
      const metainternalversion::ListOptions* options) const override {
    return store_.List(ctx, options);
  }

  std::pair<rest::WatchPtr, rest::Error> WatchServiceAccounts(const rest::Context& ctx,
      const metainternalversion::ListOptions* options) const override {
    return store_.Watch(ctx, options);
  }

  corestore::Typed<api::ServiceAccount> GetServiceAccount(const rest::Context& ctx, const std::string& name,
      const metav1::GetOptions& options) const override {
    return store_.Get(ctx, name, options);
  }

  // Only the error comes back. A caller that needs the object as stored has to read it with
  // GetServiceAccount.
  rest::Error CreateServiceAccount(const rest::Context& ctx, const api::ServiceAccount& obj) const override {
    return store_.CreateOnly(ctx, obj);
  }

  rest::Error UpdateServiceAccount(const rest::Context& ctx, const api::ServiceAccount& obj) const override {
    return store_.UpdateOnly(ctx, obj);
  }

  rest::Error DeleteServiceAccount(const rest::Context& ctx, const std::string& name) const override {
    return store_.Delete(ctx, name);
  }

 private:
  corestore::TypedStore<api::ServiceAccount, api::ServiceAccountList> store_;
};

}  // namespace

// The returned registry takes over the caller's share of the storage and so keeps it alive.
std::shared_ptr<const Registry> NewRegistry(std::shared_ptr<const rest::StandardStorage> storage) {
  return std::make_shared<Storage>(std::move(storage));
}

}  // namespace unicorv::pkg::registry::core::serviceaccount
