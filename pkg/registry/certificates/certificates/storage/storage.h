// The certificate signing request storages. The status and approval paths
// take replacements only: they cannot read, so they offer no patch.
#pragma once

#include <memory>

#include "pkg/registry/groupkind/storage.h"

namespace unicorv::pkg::registry::certificates::certificates::storage {

namespace groupkind = ::unicorv::pkg::registry::groupkind;
namespace rest = ::unicorv::server::registry::rest;

class UpdateOnlyREST final : public rest::Updater {
 public:
  explicit UpdateOnlyREST(std::shared_ptr<const groupkind::corestore::Store> store) : store_(std::move(store)) {}
  rest::ObjectPtr New() const override { return store_->New(); }
  rest::UpdateResult Update(const rest::Context& ctx, const std::string& name,
                            const rest::UpdatedObjectInfo& info) const override {
    return store_->Update(ctx, name, info);
  }

 private:
  std::shared_ptr<const groupkind::corestore::Store> store_;
};

struct CSRStorage {
  std::shared_ptr<groupkind::REST> CSR;
  std::shared_ptr<UpdateOnlyREST> Status;
  std::shared_ptr<UpdateOnlyREST> Approval;
};

base::Result<CSRStorage> NewREST(groupkind::Getter getter);

}  // namespace unicorv::pkg::registry::certificates::certificates::storage
