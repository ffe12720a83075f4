/*
 * Passes the checks of a controller revision to the apps validators through two overrides, and
 * provides the shared strategy and attribute reader that storage needs.
 */
#include "pkg/registry/apps/controllerrevision/strategy.h"

#include "pkg/apis/apps/validation/validation.h"

namespace unicorv::pkg::registry::apps::controllerrevision {

namespace validation = ::unicorv::pkg::apis::apps::validation;

rest::FieldErrorList RevisionStrategy::ValidateNew(const rest::Context&, api::ControllerRevision& r) const {
  return validation::ValidateControllerRevision(r);
}

// Needs the stored object as well, because fixed data can be judged only by comparison: new bytes
// are refused, while a revision number going from 1 to 2 passes.
rest::FieldErrorList RevisionStrategy::ValidateChange(const rest::Context&, api::ControllerRevision& r,
                                                      api::ControllerRevision& old) const {
  return validation::ValidateControllerRevisionUpdate(r, old);
}

std::shared_ptr<const RevisionStrategy> Strategy() {
  static const auto s = std::make_shared<const RevisionStrategy>();
  return s;
}

server::storage::AttrFunc GetAttrs() {
  return server::registry::corestore::MakeAttrFunc(server::registry::corestore::AttrSpec<api::ControllerRevision>{
      "supplied object is not an ControllerRevision", true});
}

}  // namespace unicorv::pkg::registry::apps::controllerrevision
