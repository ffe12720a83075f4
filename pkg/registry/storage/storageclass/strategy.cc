/*
 * Supplies the validation rules and attribute function for storage classes, wrapped in one shared
 * strategy. Unlike pod presets, which quietly restore the stored spec, nothing here rewrites an
 * update: a forbidden change reaches validation and comes back as an error.
 */
#include "pkg/registry/storage/storageclass/strategy.h"

#include <utility>

#include "machinery/api/equality/semantic.h"
#include "pkg/apis/storage/validation/validation.h"

namespace unicorv::pkg::registry::storage::storageclass {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace equality = ::unicorv::machinery::api::equality;
namespace validation = ::unicorv::pkg::apis::storage::validation;

namespace {
groupkind::PlainRules<api::StorageClass> Rules() {
  groupkind::PlainRules<api::StorageClass> r;
  // Makes the kind cluster-scoped; the false flag in GetAttrs has to agree with it.
  r.namespaced = false;
  r.validate = [](api::StorageClass& sc) { return validation::ValidateStorageClass(sc); };
  r.validate_update = [](api::StorageClass& sc, api::StorageClass& old) {
    // Judged as sent before the update check writes into it: two arguments
    // of one call have no set order.
    auto errs = validation::ValidateStorageClass(sc);
    return groupkind::Both(std::move(errs), validation::ValidateStorageClassUpdate(sc, old));
  };
  return r;
}
}  // namespace

std::shared_ptr<const groupkind::PlainStrategy<api::StorageClass>> Strategy() {
  // Created once, on first use, and shared by every caller.
  static const auto s = std::make_shared<const groupkind::PlainStrategy<api::StorageClass>>(Rules());
  return s;
}

server::storage::AttrFunc GetAttrs() {
  return server::registry::corestore::MakeAttrFunc(
      server::registry::corestore::AttrSpec<api::StorageClass>{"given object is not of type StorageClass", false});
}

}  // namespace unicorv::pkg::registry::storage::storageclass
