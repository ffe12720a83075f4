#include "pkg/registry/core/endpoint/registry.h"

#include "pkg/registry/core/corestore/typed_store.h"

namespace unicorv::pkg::registry::core::endpoint {

namespace {

class Storage final : public Registry {
 public:
  explicit Storage(std::shared_ptr<const rest::StandardStorage> storage)
      : store_(std::move(storage), "Endpoints", "EndpointsList") {}

  corestore::Typed<api::EndpointsList> ListEndpoints(const rest::Context& ctx,
      const metainternalversion::ListOptions* options) const override {
    return store_.List(ctx, options);
  }

  std::pair<rest::WatchPtr, rest::Error> WatchEndpoints(const rest::Context& ctx,
      const metainternalversion::ListOptions* options) const override {
    return store_.Watch(ctx, options);
  }

  corestore::Typed<api::Endpoints> GetEndpoints(const rest::Context& ctx, const std::string& name,
      const metav1::GetOptions& options) const override {
    return store_.Get(ctx, name, options);
  }

  rest::Error UpdateEndpoints(const rest::Context& ctx, const api::Endpoints& obj) const override {
    return store_.UpdateOnly(ctx, obj);
  }

  rest::Error DeleteEndpoints(const rest::Context& ctx, const std::string& name) const override {
    return store_.Delete(ctx, name);
  }

 private:
  corestore::TypedStore<api::Endpoints, api::EndpointsList> store_;
};

}  // namespace

std::shared_ptr<const Registry> NewRegistry(std::shared_ptr<const rest::StandardStorage> storage) {
  return std::make_shared<Storage>(std::move(storage));
}

}  // namespace unicorv::pkg::registry::core::endpoint
