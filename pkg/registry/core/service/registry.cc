#include "pkg/registry/core/service/registry.h"

#include "pkg/api/register.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::core::service {

namespace {

namespace runtime = ::unicorv::machinery::runtime;

class Storage final : public Registry {
 public:
  Storage(std::shared_ptr<const rest::StandardStorage> storage, std::shared_ptr<const rest::Exporter> exporter)
      : storage_(std::move(storage)), exporter_(std::move(exporter)) {}

  corestore::Typed<api::ServiceList> ListServices(const rest::Context& ctx,
      const metainternalversion::ListOptions* options) const override {
    auto [obj, err] = storage_->List(ctx, options);
    return corestore::AsTyped<api::ServiceList>(obj, std::move(err), "ServiceList");
  }

  std::pair<rest::WatchPtr, rest::Error> WatchServices(const rest::Context& ctx,
      const metainternalversion::ListOptions* options) const override {
    return storage_->Watch(ctx, options);
  }

  corestore::Typed<api::Service> GetService(const rest::Context& ctx, const std::string& name,
      const metav1::GetOptions& options) const override {
    auto [obj, err] = storage_->Get(ctx, name, options);
    return corestore::AsTyped<api::Service>(obj, std::move(err), "Service");
  }

  corestore::Typed<api::Service> CreateService(const rest::Context& ctx, const api::Service& obj) const override {
    auto [out, err] = storage_->Create(ctx, runtime::MakeObject(obj), false);
    return corestore::AsTyped<api::Service>(out, std::move(err), "Service");
  }

  corestore::Typed<api::Service> UpdateService(const rest::Context& ctx, const api::Service& obj) const override {
    rest::UpdateResult r =
        storage_->Update(ctx, obj.ObjectMeta.Name, *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(obj), &api::Scheme()));
    return corestore::AsTyped<api::Service>(r.object, std::move(r.err), "Service");
  }

  rest::Error DeleteService(const rest::Context& ctx, const std::string& name) const override {
    return storage_->Delete(ctx, name, nullptr).err;
  }

  corestore::Typed<api::Service> ExportService(const rest::Context& ctx, const std::string& name,
      const metav1::ExportOptions& options) const override {
    auto [obj, err] = exporter_->Export(ctx, name, options);
    return corestore::AsTyped<api::Service>(obj, std::move(err), "Service");
  }

 private:
  std::shared_ptr<const rest::StandardStorage> storage_;
  std::shared_ptr<const rest::Exporter> exporter_;
};

}  // namespace

std::shared_ptr<const Registry> NewRegistry(std::shared_ptr<const rest::StandardStorage> storage, std::shared_ptr<const rest::Exporter> exporter) {
  return std::make_shared<Storage>(std::move(storage), std::move(exporter));
}

}  // namespace unicorv::pkg::registry::core::service
