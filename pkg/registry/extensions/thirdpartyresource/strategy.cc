/*
 * Validates third-party resource objects, collecting problems in one list instead of stopping at
 * the first. The strategy's two hooks forward to the free functions, and the update function runs
 * the create checks on the new object after comparing metadata. The shared strategy instance and
 * the attribute function are handed out at the end.
 */
#include "pkg/registry/extensions/thirdpartyresource/strategy.h"

#include <set>

#include "machinery/util/validation/validation.h"
#include "pkg/api/validation/validation.h"
#include "pkg/registry/extensions/thirdpartyresourcedata/names.h"

namespace unicorv::pkg::registry::extensions::thirdpartyresource {

namespace corevalidation = ::unicorv::pkg::api::validation;


field::ErrorList ValidateThirdPartyResource(const ext::ThirdPartyResource& obj) {
  field::ErrorList errs = corevalidation::ValidateObjectMeta(obj.ObjectMeta, false, corevalidation::NameIsDNSSubdomain,
                                                             field::NewPath("metadata"));
  const std::string& name = obj.ObjectMeta.Name;
  const size_t dot = name.find('.');
  if (!name.empty()) {
    // Counts dots: "example.com" has one, so the second search finds nothing and the name is too
    // short. The kind is extracted only from a name that passes this test, so a name never gets
    // both errors. An empty name skips both.
    if (dot == std::string::npos || name.find('.', dot + 1) == std::string::npos) {
      errs.push_back(field::Invalid(field::NewPath("metadata", "name"), name,
                                    "must be at least three segments long: <kind>.<domain>.<tld>"));
    } else if (auto kg = thirdpartyresourcedata::ExtractApiGroupAndKind(obj); !kg.ok()) {
      errs.push_back(field::Invalid(field::NewPath("metadata", "name"), name, kg.status().message()));
    }
  }
  if (obj.Versions.empty()) {
    errs.push_back(field::Required(field::NewPath("versions"), "must specify at least one version"));
  }
  // Holds the names from earlier indexes, so the error lands on the later copy: v1, v2, v1 reports
  // versions[2].
  std::set<std::string> seen;
  for (size_t i = 0; i < obj.Versions.size(); ++i) {
    const std::string& v = obj.Versions[i].Name;
    field::Path p = field::NewPath("versions").Index(static_cast<int64_t>(i)).Child("name");
    if (v.empty()) {
      errs.push_back(field::Invalid(p, v, "must not be empty"));
    } else {
      // One name can break several label rules and gets an error for each message returned.
      for (const std::string& m : machinery::util::validation::IsDNS1123Label(v)) errs.push_back(field::Invalid(p, v, m));
    }
    // An empty name repeated is a duplicate too.
    if (!seen.insert(v).second) errs.push_back(field::Duplicate(p, v));
  }
  return errs;
}

field::ErrorList ValidateThirdPartyResourceUpdate(ext::ThirdPartyResource& obj, ext::ThirdPartyResource& old) {
  field::ErrorList errs =
      corevalidation::ValidateObjectMetaUpdate(obj.ObjectMeta, old.ObjectMeta, field::NewPath("metadata"));
  // The metadata comparison runs first, so its errors come ahead of the create errors. Nothing but
  // the metadata of the old object is looked at.
  field::Append(errs, ValidateThirdPartyResource(obj));
  return errs;
}

corestore::FieldErrorList ThirdPartyResourceStrategy::ValidateNew(const corestore::Context&, ext::ThirdPartyResource& obj) const {
  return ValidateThirdPartyResource(obj);
}

corestore::FieldErrorList ThirdPartyResourceStrategy::ValidateChange(const corestore::Context&, ext::ThirdPartyResource& obj,
                                                                     ext::ThirdPartyResource& old) const {
  return ValidateThirdPartyResourceUpdate(obj, old);
}

std::shared_ptr<const ThirdPartyResourceStrategy> Strategy() {
  // Built on the first call and shared afterwards; C++ makes the initialization of a local static
  // thread-safe.
  static const auto s = std::make_shared<const ThirdPartyResourceStrategy>();
  return s;
}

server::storage::AttrFunc GetAttrs() {
  return server::registry::corestore::MakeAttrFunc(server::registry::corestore::AttrSpec<ext::ThirdPartyResource>{
      "not a ThirdPartyResource", false, nullptr, /*no_fields=*/true});
}

}  // namespace unicorv::pkg::registry::extensions::thirdpartyresource
