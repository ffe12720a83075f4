/*
 * Puts a typed face on the untyped service storage. Storage forwards its calls to one TypedStore,
 * which works with Service and ServiceList values where the storage deals in generic objects.
 * Callers get it through NewRegistry, since the class is private to this file.
 */
#include "pkg/registry/core/service/registry.h"

#include "pkg/registry/core/corestore/typed_store.h"

namespace unicorv::pkg::registry::core::service {

namespace {

class Storage final : public Registry {
 public:
  // The two names must describe the same types as the template arguments of store_, the object
  // first and its list second.
  Storage(std::shared_ptr<const rest::StandardStorage> storage, std::shared_ptr<const rest::Exporter> exporter)
      : store_(std::move(storage), "Service", "ServiceList", std::move(exporter)) {}

  corestore::Typed<api::ServiceList> ListServices(const rest::Context& ctx,
      const metainternalversion::ListOptions* options) const override {
    return store_.List(ctx, options);
  }

  std::pair<rest::WatchPtr, rest::Error> WatchServices(const rest::Context& ctx,
      const metainternalversion::ListOptions* options) const override {
    // The watch is passed on as the storage's own untyped stream; only single objects and lists
    // are typed.
    return store_.Watch(ctx, options);
  }

  corestore::Typed<api::Service> GetService(const rest::Context& ctx, const std::string& name,
      const metav1::GetOptions& options) const override {
    return store_.Get(ctx, name, options);
  }

  corestore::Typed<api::Service> CreateService(const rest::Context& ctx, const api::Service& obj) const override {
    return store_.Create(ctx, obj);
  }

  corestore::Typed<api::Service> UpdateService(const rest::Context& ctx, const api::Service& obj) const override {
    return store_.Update(ctx, obj);
  }

  rest::Error DeleteService(const rest::Context& ctx, const std::string& name) const override {
    // Takes no delete options, so a caller that needs them has to go to the storage itself.
    return store_.Delete(ctx, name);
  }

  corestore::Typed<api::Service> ExportService(const rest::Context& ctx, const std::string& name,
      const metav1::ExportOptions& options) const override {
    return store_.Export(ctx, name, options);
  }

 private:
  corestore::TypedStore<api::Service, api::ServiceList> store_;
};

}  // namespace

std::shared_ptr<const Registry> NewRegistry(std::shared_ptr<const rest::StandardStorage> storage,
                                            std::shared_ptr<const rest::Exporter> exporter) {
  // Shared as a pointer to const, which is enough because the interface's operations are const.
  return std::make_shared<Storage>(std::move(storage), std::move(exporter));
}

}  // namespace unicorv::pkg::registry::core::service
