// The storage of one installed third-party kind: its objects as
// ThirdPartyResourceData records under
// "/ThirdPartyResourceData/<group>/<lower-case kind>s", validated for their
// metadata only, without a watch cache. Freezing it refuses every write
// (503) while reads go on; the server freezes a kind before it moves or
// deletes its data.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "pkg/apis/extensions/types.h"
#include "pkg/registry/core/corestore/store.h"
#include "pkg/registry/core/corestore/strategy.h"
#include "pkg/registry/extensions/thirdpartyresourcedata/getter.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::extensions::thirdpartyresourcedata {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace ext = ::unicorv::pkg::apis::extensions;
namespace rest = ::unicorv::server::registry::rest;

// The create rules: namespaced metadata whose name is a DNS label.
corestore::FieldErrorList ValidateThirdPartyResourceData(const ext::ThirdPartyResourceData& obj);
// The metadata update rules only; the document itself is not checked.
corestore::FieldErrorList ValidateThirdPartyResourceDataUpdate(ext::ThirdPartyResourceData& obj,
                                                               ext::ThirdPartyResourceData& old);

class DataStrategy final : public corestore::Strategy<ext::ThirdPartyResourceData> {
 protected:
  corestore::FieldErrorList ValidateNew(const corestore::Context&, ext::ThirdPartyResourceData& obj) const override;
  corestore::FieldErrorList ValidateChange(const corestore::Context&, ext::ThirdPartyResourceData& obj,
                                           ext::ThirdPartyResourceData& old) const override;
};
std::shared_ptr<const DataStrategy> Strategy();
// Labels only: no field is selectable.
server::storage::AttrFunc GetAttrs();

// The 503 of a write to frozen data.
rest::Error Frozen503();

class REST final : public corestore::REST {
 public:
  // Use NewREST.
  explicit REST(std::string kind) : kind_(std::move(kind)) {}
  const std::string& Kind() const { return kind_; }
  void Freeze() { frozen_.store(true); }
  bool Frozen() const { return frozen_.load(); }

  rest::ObjectResult Create(const rest::Context& ctx, const rest::ObjectPtr& obj, bool include_uninitialized) const override;
  void CreateAsync(const rest::Context& ctx, const rest::ObjectPtr& obj, bool include_uninitialized,
                   std::shared_ptr<base::Executor> then, rest::CreatedFunc done) const override {
    if (Frozen()) return done({nullptr, Frozen503()});
    corestore::REST::CreateAsync(ctx, obj, include_uninitialized, std::move(then), std::move(done));
  }
  rest::UpdateResult Update(const rest::Context& ctx, const std::string& name,
                            const rest::UpdatedObjectInfo& info) const override;
  void UpdateAsync(const rest::Context& ctx, const std::string& name, std::shared_ptr<const rest::UpdatedObjectInfo> info,
                   std::shared_ptr<base::Executor> then, rest::UpdatedFunc done) const override {
    if (Frozen()) return done({nullptr, false, Frozen503()});
    corestore::REST::UpdateAsync(ctx, name, std::move(info), std::move(then), std::move(done));
  }
  rest::DeleteResult Delete(const rest::Context& ctx, const std::string& name,
                            const rest::metav1::DeleteOptions* options) const override;
  void DeleteAsync(const rest::Context& ctx, const std::string& name, std::optional<rest::metav1::DeleteOptions> options,
                   std::shared_ptr<base::Executor> then, rest::DeletedFunc done) const override {
    if (Frozen()) return done({nullptr, false, Frozen503()});
    corestore::REST::DeleteAsync(ctx, name, std::move(options), std::move(then), std::move(done));
  }
  rest::ObjectResult DeleteCollection(const rest::Context& ctx, const rest::metav1::DeleteOptions* options,
                                      const rest::metainternalversion::ListOptions* list_options) const override;
  void DeleteCollectionAsync(const rest::Context& ctx, std::optional<rest::metav1::DeleteOptions> options,
                             std::optional<rest::metainternalversion::ListOptions> list_options,
                             std::shared_ptr<base::Executor> then, rest::DeletedCollectionFunc done) const override {
    if (Frozen()) return done({nullptr, Frozen503()});
    corestore::REST::DeleteCollectionAsync(ctx, std::move(options), std::move(list_options), std::move(then),
                                           std::move(done));
  }
  // The store's own delete, which a freeze does not block.
  rest::DeleteResult StoreDelete(const rest::Context& ctx, const std::string& name) const {
    return corestore::REST::Delete(ctx, name, nullptr);
  }

 private:
  std::string kind_;
  std::atomic<bool> frozen_{false};
};

base::Result<std::shared_ptr<REST>> NewREST(Getter getter, const std::string& group, const std::string& kind);

}  // namespace unicorv::pkg::registry::extensions::thirdpartyresourcedata
