#include "pkg/apis/extensions/validation/validation.h"

#include "pkg/api/validation/validation.h"

namespace unicorv::pkg::apis::extensions::validation {

namespace field = machinery::util::validation::field;
namespace corevalidation = ::unicorv::pkg::api::validation;

field::ErrorList ValidateScale(const Scale& scale) {
  field::ErrorList errs = corevalidation::ValidateObjectMeta(scale.ObjectMeta, true, corevalidation::NameIsDNSSubdomain,
                                                             field::NewPath("metadata"));
  if (scale.Spec.Replicas < 0) {
    errs.push_back(field::Invalid(field::NewPath("spec", "replicas"), scale.Spec.Replicas,
                                  "must be greater than or equal to 0"));
  }
  return errs;
}

field::ErrorList ValidateDeploymentRollback(const DeploymentRollback& rollback) {
  field::ErrorList errs =
      corevalidation::ValidateAnnotations(rollback.UpdatedAnnotations, field::NewPath("updatedAnnotations"));
  if (rollback.Name.empty()) errs.push_back(field::Required(field::NewPath("name"), "name is required"));
  auto rev = corevalidation::ValidateNonnegativeField(rollback.RollbackTo.Revision,
                                                      field::NewPath("rollbackTo", "revision"));
  errs.insert(errs.end(), rev.begin(), rev.end());
  return errs;
}

}  // namespace unicorv::pkg::apis::extensions::validation
