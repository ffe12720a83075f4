// The storage of definitions and of their status. The first delete of a
// definition only marks it (deletion time, the cleanup finalizer, the
// "Terminating" condition) so that its custom resources go first; a
// collection delete goes through the same delete for every definition, so
// none is removed with its custom resources left behind.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "machinery/runtime/scheme.h"
#include "server/registry/generic/options.h"
#include "server/registry/generic/registry/store.h"
#include "server/registry/rest/rest.h"

namespace unicorv::extensions_server::registry::customresourcedefinition {

namespace rest = ::unicorv::server::registry::rest;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
using Store = ::unicorv::server::registry::generic::registry::Store;

class REST final : public Store, public rest::ShortNamesProvider {
 public:
  std::vector<std::string> ShortNames() const override { return {"crd"}; }
  rest::DeleteResult Delete(const rest::Context& ctx, const std::string& name,
                            const metav1::DeleteOptions* options) const override;
  // Delete without waiting for the store: the read, and the mark or the
  // delete, answered on `then`.
  void DeleteAsync(const rest::Context& ctx, const std::string& name, std::optional<metav1::DeleteOptions> options,
                   std::shared_ptr<base::Executor> then, rest::DeletedFunc done) const override;

 private:
  // The delete's steps once the definition was read.
  void Read(const rest::Context& ctx, const std::string& name, const std::optional<metav1::DeleteOptions>& options,
            const rest::ObjectResult& got, const std::shared_ptr<base::Executor>& then,
            const rest::DeletedFunc& done) const;
};

// "customresourcedefinitions/status": replace only.
class StatusREST final : public rest::Updater {
 public:
  explicit StatusREST(std::shared_ptr<const Store> store) : store_(std::move(store)) {}
  rest::ObjectPtr New() const override { return store_->New(); }
  rest::UpdateResult Update(const rest::Context& ctx, const std::string& name,
                            const rest::UpdatedObjectInfo& info) const override {
    return store_->Update(ctx, name, info);
  }
  void UpdateAsync(const rest::Context& ctx, const std::string& name, std::shared_ptr<const rest::UpdatedObjectInfo> info,
                   std::shared_ptr<base::Executor> then, rest::UpdatedFunc done) const override {
    store_->UpdateAsync(ctx, name, std::move(info), std::move(then), std::move(done));
  }

 private:
  std::shared_ptr<const Store> store_;
};

struct Storage {
  std::shared_ptr<REST> CustomResourceDefinition;
  std::shared_ptr<StatusREST> Status;
};

// Completes both stores over one storage; a completion failure is returned.
base::Result<Storage> NewStorage(const machinery::runtime::Scheme* scheme,
                                 std::shared_ptr<const ::unicorv::server::registry::generic::RESTOptionsGetter> getter);

}  // namespace unicorv::extensions_server::registry::customresourcedefinition
