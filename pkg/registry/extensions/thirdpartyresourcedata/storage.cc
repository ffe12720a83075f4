/*
 * Builds the store for one third-party kind and guards its writes. NewREST derives the key prefix
 * from group and kind, wraps the options getter with it and completes the generic store, which
 * then calls DataStrategy for validation. Each write method checks the frozen flag before handing
 * over to the generic store; reads are not overridden and so are unaffected by it.
 */
#include "pkg/registry/extensions/thirdpartyresourcedata/storage.h"

#include <cctype>

#include "machinery/api/errors/errors.h"
#include "pkg/api/validation/validation.h"

namespace unicorv::pkg::registry::extensions::thirdpartyresourcedata {

namespace corevalidation = ::unicorv::pkg::api::validation;
namespace field = ::unicorv::machinery::util::validation::field;
namespace apierrors = ::unicorv::machinery::api::errors;

corestore::FieldErrorList ValidateThirdPartyResourceData(const ext::ThirdPartyResourceData& obj) {
  // Only ObjectMeta is passed on, so a document that is not valid JSON is no error here.
  return corevalidation::ValidateObjectMeta(obj.ObjectMeta, true, corevalidation::NameIsDNSLabel,
                                            field::NewPath("metadata"));
}

corestore::FieldErrorList ValidateThirdPartyResourceDataUpdate(ext::ThirdPartyResourceData& obj,
                                                               ext::ThirdPartyResourceData& old) {
  return corevalidation::ValidateObjectMetaUpdate(obj.ObjectMeta, old.ObjectMeta, field::NewPath("metadata"));
}

corestore::FieldErrorList DataStrategy::ValidateNew(const corestore::Context&, ext::ThirdPartyResourceData& obj) const {
  return ValidateThirdPartyResourceData(obj);
}

corestore::FieldErrorList DataStrategy::ValidateChange(const corestore::Context&, ext::ThirdPartyResourceData& obj,
                                                       ext::ThirdPartyResourceData& old) const {
  return ValidateThirdPartyResourceDataUpdate(obj, old);
}

std::shared_ptr<const DataStrategy> Strategy() {
  // Built on first use, which the language makes thread-safe, and then shared by the stores of all
  // kinds; that works because the strategy has no fields of its own.
  static const auto s = std::make_shared<const DataStrategy>();
  return s;
}

server::storage::AttrFunc GetAttrs() {
  return server::registry::corestore::MakeAttrFunc(server::registry::corestore::AttrSpec<ext::ThirdPartyResourceData>{
      "not a ThirdPartyResourceData", true, nullptr, /*no_fields=*/true});
}

rest::Error Frozen503() { return apierrors::ToError(apierrors::NewServiceUnavailable("TPR data is temporarily frozen")); }

rest::ObjectResult REST::Create(const rest::Context& ctx, const rest::ObjectPtr& obj, bool include_uninitialized) const {
  // The flag is checked before the base class is called, so a refused write never gets as far as
  // validation or the store.
  if (Frozen()) return {nullptr, Frozen503()};
  return corestore::REST::Create(ctx, obj, include_uninitialized);
}

rest::UpdateResult REST::Update(const rest::Context& ctx, const std::string& name,
                                const rest::UpdatedObjectInfo& info) const {
  if (Frozen()) return {nullptr, false, Frozen503()};
  return corestore::REST::Update(ctx, name, info);
}

rest::DeleteResult REST::Delete(const rest::Context& ctx, const std::string& name,
                                const rest::metav1::DeleteOptions* options) const {
  // StoreDelete calls the base class by name and so bypasses this check.
  if (Frozen()) return {nullptr, false, Frozen503()};
  return corestore::REST::Delete(ctx, name, options);
}

rest::ObjectResult REST::DeleteCollection(const rest::Context& ctx, const rest::metav1::DeleteOptions* options,
                                          const rest::metainternalversion::ListOptions* list_options) const {
  if (Frozen()) return {nullptr, Frozen503()};
  return corestore::REST::DeleteCollection(ctx, options, list_options);
}

base::Result<std::shared_ptr<REST>> NewREST(Getter getter, const std::string& group, const std::string& kind) {
  std::string lower;
  // The cast matters because tolower is undefined for negative values, which a plain char can
  // hold.
  for (char c : kind) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The key segment appends "s" without any plural rule (kind Policy: "policys").
  std::string prefix = "/ThirdPartyResourceData/" + group + "/" + lower + "s";
  // The resource name is the same for every third-party kind, so the prefix is what keeps their
  // keys apart: group example.com and kind Policy give
  // "/ThirdPartyResourceData/example.com/policys".
  corestore::StoreConfig cfg = corestore::ConfigFor("thirdpartyresourcedatas", Strategy());
  // This is the group of the record type; the caller's group goes into the prefix only.
  cfg.group = "extensions";
  cfg.attrs = GetAttrs();
  cfg.new_func = [] { return machinery::runtime::MakeObject(ext::ThirdPartyResourceData{}); };
  cfg.new_list_func = [] { return machinery::runtime::MakeObject(ext::ThirdPartyResourceDataList{}); };
  // The kind is kept as given, so Kind() returns "Policy" while the prefix uses "policy".
  auto r = std::make_shared<REST>(kind);
  // The store is handed out only once completed. On failure the unfinished object is released here
  // and the caller gets the status.
  if (base::Status st = corestore::Complete(*r, UndecoratedGetter(std::move(getter), prefix), cfg); !st.ok()) return st;
  return r;
}

}  // namespace unicorv::pkg::registry::extensions::thirdpartyresourcedata
