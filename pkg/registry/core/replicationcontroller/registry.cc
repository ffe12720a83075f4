#include "pkg/registry/core/replicationcontroller/registry.h"

#include "pkg/api/register.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::core::replicationcontroller {

namespace {

namespace runtime = ::unicorv::machinery::runtime;

class Storage final : public Registry {
 public:
  explicit Storage(std::shared_ptr<const rest::StandardStorage> storage) : storage_(std::move(storage)) {}

  corestore::Typed<api::ReplicationControllerList> ListControllers(const rest::Context& ctx,
      const metainternalversion::ListOptions* options) const override {
    if (options && options->FieldSelector && !options->FieldSelector->Empty()) {
      return {std::nullopt, rest::Error(base::InvalidArgument("field selector not supported yet"))};
    }
    auto [obj, err] = storage_->List(ctx, options);
    return corestore::AsTyped<api::ReplicationControllerList>(obj, std::move(err), "ReplicationControllerList");
  }

  std::pair<rest::WatchPtr, rest::Error> WatchControllers(const rest::Context& ctx,
      const metainternalversion::ListOptions* options) const override {
    return storage_->Watch(ctx, options);
  }

  corestore::Typed<api::ReplicationController> GetController(const rest::Context& ctx, const std::string& name,
      const metav1::GetOptions& options) const override {
    auto [obj, err] = storage_->Get(ctx, name, options);
    return corestore::AsTyped<api::ReplicationController>(obj, std::move(err), "ReplicationController");
  }

  corestore::Typed<api::ReplicationController> CreateController(const rest::Context& ctx, const api::ReplicationController& obj) const override {
    auto [out, err] = storage_->Create(ctx, runtime::MakeObject(obj), false);
    return corestore::AsTyped<api::ReplicationController>(out, std::move(err), "ReplicationController");
  }

  corestore::Typed<api::ReplicationController> UpdateController(const rest::Context& ctx, const api::ReplicationController& obj) const override {
    rest::UpdateResult r =
        storage_->Update(ctx, obj.ObjectMeta.Name, *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(obj), &api::Scheme()));
    return corestore::AsTyped<api::ReplicationController>(r.object, std::move(r.err), "ReplicationController");
  }

  rest::Error DeleteController(const rest::Context& ctx, const std::string& name) const override {
    return storage_->Delete(ctx, name, nullptr).err;
  }

 private:
  std::shared_ptr<const rest::StandardStorage> storage_;
};

}  // namespace

std::shared_ptr<const Registry> NewRegistry(std::shared_ptr<const rest::StandardStorage> storage) {
  return std::make_shared<Storage>(std::move(storage));
}

}  // namespace unicorv::pkg::registry::core::replicationcontroller
