/*
 * Decides what a deployment write may change and when its generation rises. The main strategy
 * keeps the stored status on updates and counts spec and annotation changes. The status strategy
 * replaces that step with one that restores the spec and labels. Validation goes to the extensions
 * checks, which differ for create, update and status.
 */
#include "pkg/registry/extensions/deployment/strategy.h"

#include "machinery/api/equality/semantic.h"
#include "pkg/apis/extensions/validation/validation.h"

namespace unicorv::pkg::registry::extensions::deployment {

namespace validation = ::unicorv::pkg::apis::extensions::validation;
namespace equality = ::unicorv::machinery::api::equality;

void DeploymentStrategy::PrepareCreate(const rest::Context&, ext::Deployment& d) const {
  // What the client sent is dropped: a request with generation 7 and 9 status replicas is stored
  // with generation 1 and an empty status.
  d.Status = {};
  d.ObjectMeta.Generation = 1;
}

void DeploymentStrategy::PrepareUpdate(const rest::Context&, ext::Deployment& d, ext::Deployment& old) const {
  d.Status = old.Status;
  // Annotations count: rollbacks and change causes are recorded there.
  if (!equality::DeepEqual(d.Spec, old.Spec) || !equality::DeepEqual(d.ObjectMeta.Annotations, old.ObjectMeta.Annotations)) {
    // Counted from the stored value, so changing spec and annotations in one write adds one, say
    // from 2 to 3.
    d.ObjectMeta.Generation = old.ObjectMeta.Generation + 1;
  }
}

rest::FieldErrorList DeploymentStrategy::ValidateNew(const rest::Context&, ext::Deployment& d) const {
  return validation::ValidateDeployment(d);
}

rest::FieldErrorList DeploymentStrategy::ValidateChange(const rest::Context&, ext::Deployment& d,
                                                        ext::Deployment& old) const {
  return validation::ValidateDeploymentUpdate(d, old);
}

// Does not call the base version, which would put the old status back over the new one and raise
// the generation for annotation changes.
void DeploymentStatusStrategy::PrepareUpdate(const rest::Context&, ext::Deployment& d, ext::Deployment& old) const {
  d.Spec = old.Spec;
  d.ObjectMeta.Labels = old.ObjectMeta.Labels;
}

rest::FieldErrorList DeploymentStatusStrategy::ValidateChange(const rest::Context&, ext::Deployment& d,
                                                              ext::Deployment& old) const {
  return validation::ValidateDeploymentStatusUpdate(d, old);
}

std::shared_ptr<const DeploymentStrategy> Strategy() {
  static const auto s = std::make_shared<const DeploymentStrategy>();
  return s;
}

std::shared_ptr<const DeploymentStatusStrategy> StatusStrategy() {
  static const auto s = std::make_shared<const DeploymentStatusStrategy>();
  return s;
}

server::storage::AttrFunc GetAttrs() {
  return server::registry::corestore::MakeAttrFunc(
      server::registry::corestore::AttrSpec<ext::Deployment>{"given object is not a deployment.", true});
}

}  // namespace unicorv::pkg::registry::extensions::deployment
