/*
 * Checks storage classes on create and on update and returns the problems found as a list of field
 * errors, empty when the object is acceptable. The create path joins the results for metadata,
 * provisioner and parameters in that order; the update path compares the new object with the old
 * one.
 */
#include "pkg/apis/storage/validation/validation.h"

#include "machinery/api/validation/objectmeta.h"
#include "machinery/util/net/text.h"
#include "machinery/util/validation/validation.h"
#include "pkg/api/validation/validation.h"

namespace unicorv::pkg::apis::storage::validation {

namespace field = machinery::util::validation::field;
namespace mvalidation = machinery::api::validation;
namespace core = api::validation;

ErrorList ValidateStorageClass(const StorageClass& sc) {
  // The false marks the kind as not namespaced, so a class with a namespace set gets an error.
  ErrorList errs =
      core::ValidateObjectMeta(sc.ObjectMeta, false, mvalidation::NameIsDNSSubdomain, field::NewPath("metadata"));
  field::Append(errs, ValidateProvisioner(sc.Provisioner, field::NewPath("provisioner")));
  field::Append(errs, ValidateParameters(sc.Parameters, field::NewPath("parameters")));
  return errs;
}

ErrorList ValidateStorageClassUpdate(StorageClass& sc, StorageClass& old) {
  ErrorList errs = core::ValidateObjectMetaUpdate(sc.ObjectMeta, old.ObjectMeta, field::NewPath("metadata"));
  if (sc.Parameters != old.Parameters) {
    errs.push_back(field::Forbidden(field::NewPath("parameters"), "updates to parameters are forbidden."));
  }
  if (sc.Provisioner != old.Provisioner) {
    errs.push_back(field::Forbidden(field::NewPath("provisioner"), "updates to provisioner are forbidden."));
  }
  return errs;
}

ErrorList ValidateProvisioner(const std::string& provisioner, const Path& path) {
  ErrorList errs;
  if (provisioner.empty()) {
    errs.push_back(field::Required(path, ""));
    return errs;
  }
  // Lower-cased so that a domain prefix written in capitals passes.
  for (const std::string& m : machinery::util::validation::IsQualifiedName(machinery::util::net::ToLower(provisioner))) {
    // The error quotes the name as given, not the lower-cased copy that was checked.
    errs.push_back(field::Invalid(path, provisioner, m));
  }
  return errs;
}

ErrorList ValidateParameters(const std::optional<std::map<std::string, std::string>>& params, const Path& path) {
  ErrorList errs;
  if (!params) return errs;
  if (params->size() > kMaxProvisionerParameterCount) {
    errs.push_back(field::TooLong(path, "Provisioner Parameters exceeded max allowed", kMaxProvisionerParameterCount));
    // Past the count limit the entries are not walked, so 513 parameters give one error even when
    // some key is empty.
    return errs;
  }
  size_t total = 0;
  for (const auto& [k, v] : *params) {
    if (k.empty()) errs.push_back(field::Invalid(path, k, "field can not be empty."));
    // Keys count too: a one-byte key with a value of 262143 bytes totals 262144, which still
    // passes.
    total += k.size() + v.size();
  }
  if (total > kMaxProvisionerParameterSize) errs.push_back(field::TooLong(path, "", kMaxProvisionerParameterSize));
  return errs;
}

}  // namespace unicorv::pkg::apis::storage::validation
