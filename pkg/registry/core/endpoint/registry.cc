#include "pkg/registry/core/endpoint/registry.h"

#include "pkg/api/register.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::core::endpoint {

namespace {

namespace runtime = ::unicorv::machinery::runtime;

class Storage final : public Registry {
 public:
  explicit Storage(std::shared_ptr<const rest::StandardStorage> storage) : storage_(std::move(storage)) {}

  corestore::Typed<api::EndpointsList> ListEndpoints(const rest::Context& ctx,
      const metainternalversion::ListOptions* options) const override {
    auto [obj, err] = storage_->List(ctx, options);
    return corestore::AsTyped<api::EndpointsList>(obj, std::move(err), "EndpointsList");
  }

  std::pair<rest::WatchPtr, rest::Error> WatchEndpoints(const rest::Context& ctx,
      const metainternalversion::ListOptions* options) const override {
    return storage_->Watch(ctx, options);
  }

  corestore::Typed<api::Endpoints> GetEndpoints(const rest::Context& ctx, const std::string& name,
      const metav1::GetOptions& options) const override {
    auto [obj, err] = storage_->Get(ctx, name, options);
    return corestore::AsTyped<api::Endpoints>(obj, std::move(err), "Endpoints");
  }

  rest::Error UpdateEndpoints(const rest::Context& ctx, const api::Endpoints& obj) const override {
    rest::UpdateResult r =
        storage_->Update(ctx, obj.ObjectMeta.Name, *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(obj), &api::Scheme()));
    return r.err;
  }

  rest::Error DeleteEndpoints(const rest::Context& ctx, const std::string& name) const override {
    return storage_->Delete(ctx, name, nullptr).err;
  }

 private:
  std::shared_ptr<const rest::StandardStorage> storage_;
};

}  // namespace

std::shared_ptr<const Registry> NewRegistry(std::shared_ptr<const rest::StandardStorage> storage) {
  return std::make_shared<Storage>(std::move(storage));
}

}  // namespace unicorv::pkg::registry::core::endpoint
