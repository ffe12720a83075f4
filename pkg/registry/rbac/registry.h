// The stores of the four RBAC resources (roles, role bindings, cluster
// roles, cluster role bindings) and what is served in front of them: a
// storage that refuses to write a role whose rules the writer does not
// hold, or a binding to such a role unless the writer may "bind" it.
// Members of "system:masters" skip the checks.
//
// The rule resolver of the checks reads the stores directly, so it always
// sees the stored objects.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "pkg/apis/rbac/types.h"
#include "pkg/registry/rbac/validation/rule.h"
#include "server/authorization/authorizer/authorizer.h"
#include "server/registry/generic/options.h"
#include "server/registry/generic/registry/store.h"

namespace unicorv::pkg::registry::rbac {

namespace api = ::unicorv::pkg::apis::rbac;
namespace srest = ::unicorv::server::registry::rest;
namespace generic = ::unicorv::server::registry::generic;
namespace authz = ::unicorv::server::authorization::authorizer;
using Store = ::unicorv::server::registry::generic::registry::Store;

// The escalation-checking storage served for one resource: create and
// update are checked, every other verb is the store's.
class PolicyBasedStorage final : public srest::StandardStorage, public srest::Scoper {
 public:
  // Null when the new object may be written; an API status error otherwise.
  using Check = std::function<srest::Error(const srest::Context& ctx, const machinery::runtime::Object& obj)>;
  using Checked = std::function<void(srest::Error)>;
  // The same check holding no thread while it waits on the stored roles or
  // the authorizer: `done` gets its answer, on `then` once a wait ended (on
  // the calling thread when nothing waited). The request's end ends it.
  using LaterCheck = std::function<void(const srest::Context& ctx, srest::ObjectPtr obj,
                                        std::shared_ptr<base::Executor> then, Checked done)>;
  PolicyBasedStorage(std::shared_ptr<Store> store, Check check, LaterCheck later_check)
      : store_(std::move(store)), check_(std::move(check)), later_check_(std::move(later_check)) {}

  srest::ObjectPtr New() const override { return store_->New(); }
  srest::ObjectPtr NewList() const override { return store_->NewList(); }
  bool NamespaceScoped() const override { return store_->NamespaceScoped(); }
  srest::ObjectResult Get(const srest::Context& ctx, const std::string& name,
                         const srest::metav1::GetOptions& options) const override {
    return store_->Get(ctx, name, options);
  }
  srest::ObjectResult List(const srest::Context& ctx, const srest::metainternalversion::ListOptions* options) const override {
    return store_->List(ctx, options);
  }
  std::pair<srest::WatchPtr, srest::Error> Watch(const srest::Context& ctx,
                                               const srest::metainternalversion::ListOptions* options) const override {
    return store_->Watch(ctx, options);
  }
  srest::DeleteResult Delete(const srest::Context& ctx, const std::string& name,
                            const srest::metav1::DeleteOptions* options) const override {
    return store_->Delete(ctx, name, options);
  }
  void DeleteAsync(const srest::Context& ctx, const std::string& name,
                   std::optional<srest::metav1::DeleteOptions> options, std::shared_ptr<base::Executor> then,
                   srest::DeletedFunc done) const override {
    store_->DeleteAsync(ctx, name, std::move(options), std::move(then), std::move(done));
  }
  srest::ObjectResult DeleteCollection(const srest::Context& ctx, const srest::metav1::DeleteOptions* options,
                                      const srest::metainternalversion::ListOptions* list_options) const override {
    return store_->DeleteCollection(ctx, options, list_options);
  }
  void DeleteCollectionAsync(const srest::Context& ctx, std::optional<srest::metav1::DeleteOptions> options,
                             std::optional<srest::metainternalversion::ListOptions> list_options,
                             std::shared_ptr<base::Executor> then, srest::DeletedCollectionFunc done) const override {
    store_->DeleteCollectionAsync(ctx, std::move(options), std::move(list_options), std::move(then), std::move(done));
  }
  srest::ObjectResult Create(const srest::Context& ctx, const srest::ObjectPtr& obj, bool include_uninitialized) const override;
  void CreateAsync(const srest::Context& ctx, const srest::ObjectPtr& obj, bool include_uninitialized,
                   std::shared_ptr<base::Executor> then, srest::CreatedFunc done) const override;
  srest::UpdateResult Update(const srest::Context& ctx, const std::string& name,
                            const srest::UpdatedObjectInfo& info) const override;
  void UpdateAsync(const srest::Context& ctx, const std::string& name,
                   std::shared_ptr<const srest::UpdatedObjectInfo> info, std::shared_ptr<base::Executor> then,
                   srest::UpdatedFunc done) const override;

 private:
  struct LaterUpdate;
  // `info` with the check after it, on this thread.
  std::shared_ptr<const srest::UpdatedObjectInfo> CheckedHere(std::shared_ptr<const srest::UpdatedObjectInfo> info) const;
  // A pass of the update through the store; when it stopped for the check,
  // the check, then the pass again.
  void UpdatePass(std::shared_ptr<LaterUpdate> u) const;

  const std::shared_ptr<Store> store_;
  const Check check_;
  const LaterCheck later_check_;
};

struct Storage {
  std::shared_ptr<Store> roles, role_bindings, cluster_roles, cluster_role_bindings;
  // Reads the four stores.
  std::shared_ptr<const validation::DefaultRuleResolver> resolver;
  // What is served, by resource name.
  std::map<std::string, std::shared_ptr<PolicyBasedStorage>> served;
};

// The stores over `options` (asked per group and resource), with the bind
// checks asking `authorizer` (may be null: nobody may bind without the rules).
base::Result<Storage> NewStorage(std::shared_ptr<const generic::RESTOptionsGetter> options,
                                 authz::AuthorizerPtr authorizer);

}  // namespace unicorv::pkg::registry::rbac
