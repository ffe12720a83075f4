// The namespace storage and its two-phase delete: the first delete marks the
// namespace "Terminating"; only once its finalizers are gone does a delete
// remove it. Every step of a delete applies to the namespace it first read
// (a UID precondition), never to a successor of the same name.
#pragma once

#include <memory>

#include "pkg/registry/core/corestore/store.h"

namespace unicorv::pkg::registry::core::namespace_::storage {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace rest = ::unicorv::server::registry::rest;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace metainternalversion = ::unicorv::machinery::apis::meta::internalversion;
using corestore::Store;

class REST final : public rest::Getter,
                   public rest::Lister,
                   public rest::Creater,
                   public rest::Updater,
                   public rest::GracefulDeleter,
                   public rest::Watcher,
                   public rest::Exporter,
                   public rest::ShortNamesProvider {
 public:
  explicit REST(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  rest::ObjectPtr New() const override { return store_->New(); }
  rest::ObjectPtr NewList() const override { return store_->NewList(); }
  rest::ObjectResult List(const rest::Context& ctx, const metainternalversion::ListOptions* o) const override {
    return store_->List(ctx, o);
  }
  rest::ObjectResult Create(const rest::Context& ctx, const rest::ObjectPtr& obj, bool init) const override {
    return store_->Create(ctx, obj, init);
  }
  void CreateAsync(const rest::Context& ctx, const rest::ObjectPtr& obj, bool init, std::shared_ptr<base::Executor> then,
                   rest::CreatedFunc done) const override {
    store_->CreateAsync(ctx, obj, init, std::move(then), std::move(done));
  }
  rest::UpdateResult Update(const rest::Context& ctx, const std::string& name,
                            const rest::UpdatedObjectInfo& info) const override {
    return store_->Update(ctx, name, info);
  }
  void UpdateAsync(const rest::Context& ctx, const std::string& name, std::shared_ptr<const rest::UpdatedObjectInfo> info,
                   std::shared_ptr<base::Executor> then, rest::UpdatedFunc done) const override {
    store_->UpdateAsync(ctx, name, std::move(info), std::move(then), std::move(done));
  }
  rest::ObjectResult Get(const rest::Context& ctx, const std::string& name,
                         const metav1::GetOptions& o) const override {
    return store_->Get(ctx, name, o);
  }
  std::pair<rest::WatchPtr, rest::Error> Watch(const rest::Context& ctx,
                                               const metainternalversion::ListOptions* o) const override {
    return store_->Watch(ctx, o);
  }
  rest::ObjectResult Export(const rest::Context& ctx, const std::string& name,
                            const metav1::ExportOptions& o) const override {
    return store_->Export(ctx, name, o);
  }
  rest::DeleteResult Delete(const rest::Context& ctx, const std::string& name,
                            const metav1::DeleteOptions* options) const override;
  void DeleteAsync(const rest::Context& ctx, const std::string& name, std::optional<metav1::DeleteOptions> options,
                   std::shared_ptr<base::Executor> then, rest::DeletedFunc done) const override;
  std::vector<std::string> ShortNames() const override { return {"ns"}; }

 private:
  // The delete's steps once the namespace was read.
  void Read(const rest::Context& ctx, const std::string& name, const std::optional<metav1::DeleteOptions>& options,
            const rest::ObjectResult& got, const std::shared_ptr<base::Executor>& then,
            const rest::DeletedFunc& done) const;
  std::shared_ptr<Store> store_;
};

// "finalize": written, never read.
using FinalizeREST = corestore::UpdateREST;

struct NamespaceStorage {
  std::shared_ptr<REST> Namespace;
  std::shared_ptr<corestore::StatusREST> Status;
  std::shared_ptr<FinalizeREST> Finalize;
};

base::Result<NamespaceStorage> NewREST(std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter);

}  // namespace unicorv::pkg::registry::core::namespace_::storage
