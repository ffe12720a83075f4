/*
 * Prepares and checks replication controllers for create and update, and supplies the fields that
 * selectors can match. On the main path the client's status is discarded, the generation counts
 * changes of the spec, and annotations on the old object can block an update. The status strategy
 * puts its own check in place of the main one. Each strategy is one shared const object, which the
 * storage code fetches through the functions below.
 */
#include "pkg/registry/core/replicationcontroller/strategy.h"

#include <utility>

#include "machinery/api/equality/semantic.h"
#include "pkg/api/validation/pod.h"

namespace unicorv::pkg::registry::core::replicationcontroller {

namespace validation = ::unicorv::pkg::api::validation;
namespace field = ::unicorv::machinery::util::validation::field;
namespace equality = ::unicorv::machinery::api::equality;

void RCStrategy::PrepareCreate(const rest::Context&, api::ReplicationController& rc) const {
  // A status sent by the client is dropped: 7 replicas in a new object are stored as 0.
  rc.Status = {};
  rc.ObjectMeta.Generation = 1;
}

// A count changed from 2 to 5 takes the generation from 1 to 2; a change of labels alone does not
// raise it.
void RCStrategy::PrepareUpdate(const rest::Context&, api::ReplicationController& rc,
                               api::ReplicationController& old) const {
  rc.Status = old.Status;
  // Semantic: quantities by amount, times by instant.
  if (!equality::DeepEqual(rc.Spec, old.Spec)) rc.ObjectMeta.Generation = old.ObjectMeta.Generation + 1;
}

rest::FieldErrorList RCStrategy::ValidateNew(const rest::Context&, api::ReplicationController& rc) const {
  return validation::ValidateReplicationController(rc);
}

rest::FieldErrorList RCStrategy::ValidateChange(const rest::Context&, api::ReplicationController& rc,
                                                api::ReplicationController& old) const {
  // The new object is judged before the update check writes into it; two
  // arguments of one call have no set order.
  rest::FieldErrorList errs = validation::ValidateReplicationController(rc);
  errs = corestore::Join(std::move(errs), validation::ValidateReplicationControllerUpdate(rc, old));
  // Fields the stored version could not convert may not change.
  for (const auto& [key, value] : old.ObjectMeta.Annotations) {
    // The loop reads the old object's annotations, so a request cannot lift the restriction by
    // dropping the annotation along with its change.
    if (!key.starts_with(api::kNonConvertibleAnnotationPrefix)) continue;
    const size_t slash = key.find('/');
    // Accepts keys with exactly one slash: after the prefix, "/spec.selector" yields
    // "spec.selector", while a key with no slash or two is passed over.
    if (slash == std::string::npos || key.find('/', slash + 1) != std::string::npos) continue;
    const std::string part = key.substr(slash + 1);
    if (part.find("selector") != std::string::npos) {
      // The annotation is no error in itself: an update that keeps the selector passes, one that
      // adds tier=db is refused.
      if (!(rc.Spec.Selector == old.Spec.Selector)) {
        std::string shown;
        for (const auto& [k, v] : rc.Spec.Selector) shown += (shown.empty() ? "" : ",") + k + "=" + v;
        errs.push_back(field::Invalid(field::NewPath("spec", "selector"), shown, "cannot update non-convertible selector"));
      }
    } else {
      // No comparison is made for other fields, so the error is added even when the update touches
      // nothing but a label.
      errs.push_back(field::NotFound(field::NewPath(part), value));
      errs.back().detail = "unknown non-convertible field";
    }
  }
  return errs;
}

rest::FieldErrorList RCStatusStrategy::ValidateChange(const rest::Context&, api::ReplicationController& rc,
                                                      api::ReplicationController& old) const {
  // The annotation loop above is not run on this path, so such annotations raise no error from it
  // here.
  return validation::ValidateReplicationControllerStatusUpdate(rc, old);
}

std::shared_ptr<const RCStrategy> Strategy() {
  // Made on the first call, and once even if several threads make that call together.
  static const auto s = std::make_shared<const RCStrategy>();
  return s;
}

std::shared_ptr<const RCStatusStrategy> StatusStrategy() {
  static const auto s = std::make_shared<const RCStatusStrategy>();
  return s;
}

machinery::fields::Set ControllerToSelectableFields(const api::ReplicationController& rc) {
  // Values are text, so the count is converted: 3 replicas are matched as "3".
  return {{"metadata.name", rc.ObjectMeta.Name},
          {"metadata.namespace", rc.ObjectMeta.Namespace},
          {"status.replicas", std::to_string(rc.Status.Replicas)}};
}

server::storage::AttrFunc GetAttrs() {
  return server::registry::corestore::MakeAttrFunc(server::registry::corestore::AttrSpec<api::ReplicationController>{
      "given object is not a replication controller.", true,
      [](const api::ReplicationController& rc) { return ControllerToSelectableFields(rc); }});
}

}  // namespace unicorv::pkg::registry::core::replicationcontroller
