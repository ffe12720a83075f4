/*
 * Wraps a standard storage in a typed store, so that callers pass and receive replication
 * controllers instead of generic objects. Each call goes on to that store with the caller's
 * context, and the list call alone looks at its options first. NewRegistry moves the storage in
 * and returns the wrapper as a shared pointer to the const interface.
 */
#include "pkg/registry/core/replicationcontroller/registry.h"

#include "pkg/registry/core/corestore/typed_store.h"

namespace unicorv::pkg::registry::core::replicationcontroller {

namespace {

class Storage final : public Registry {
 public:
  explicit Storage(std::shared_ptr<const rest::StandardStorage> storage)
      : store_(std::move(storage), "ReplicationController", "ReplicationControllerList") {}

  corestore::Typed<api::ReplicationControllerList> ListControllers(const rest::Context& ctx,
      const metainternalversion::ListOptions* options) const override {
    // Null options, a null selector and an empty selector all pass. A selector that asks for
    // something is refused here, before the store is read, so the caller never gets an unfiltered
    // list by mistake.
    if (options && options->FieldSelector && !options->FieldSelector->Empty()) {
      return {std::nullopt, rest::Error(base::InvalidArgument("field selector not supported yet"))};
    }
    return store_.List(ctx, options);
  }

  std::pair<rest::WatchPtr, rest::Error> WatchControllers(const rest::Context& ctx,
      const metainternalversion::ListOptions* options) const override {
    // The options go on as given, a field selector included; the refusal above holds for lists
    // alone.
    return store_.Watch(ctx, options);
  }

  corestore::Typed<api::ReplicationController> GetController(const rest::Context& ctx, const std::string& name,
      const metav1::GetOptions& options) const override {
    return store_.Get(ctx, name, options);
  }

  corestore::Typed<api::ReplicationController> CreateController(const rest::Context& ctx, const api::ReplicationController& obj) const override {
    return store_.Create(ctx, obj);
  }

  corestore::Typed<api::ReplicationController> UpdateController(const rest::Context& ctx, const api::ReplicationController& obj) const override {
    return store_.Update(ctx, obj);
  }

  rest::Error DeleteController(const rest::Context& ctx, const std::string& name) const override {
    return store_.Delete(ctx, name);
  }

 private:
  corestore::TypedStore<api::ReplicationController, api::ReplicationControllerList> store_;
};

}  // namespace

std::shared_ptr<const Registry> NewRegistry(std::shared_ptr<const rest::StandardStorage> storage) {
  return std::make_shared<Storage>(std::move(storage));
}

}  // namespace unicorv::pkg::registry::core::replicationcontroller
