// Rolling a deployment back to the template of an earlier revision.
#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/reflect/print.h"
#include "pkg/controller/deployment/deployment_controller.h"

namespace unicorv::pkg::controller::deployment {

namespace {

namespace record = ::unicorv::client::tools::record;

// The event recorder gets a copy with its kind and API version filled in, so the caller's
// deployment keeps its own TypeMeta unchanged.
machinery::runtime::Object AsObject(const Deployment& d) {
  Deployment copy = d;
  copy.TypeMeta.APIVersion = "extensions/v1beta1";
  copy.TypeMeta.Kind = "Deployment";
  return machinery::runtime::Object::From(std::move(copy));
}

}  // namespace

// The finished rollback and the abandoned ones in Rollback all end here, so the request is cleared
// in the same write that stores any template change. On success *d becomes the object the server
// returned. On failure *d keeps its local edits, with RollbackTo already gone, although the server
// has not stored them.
Error DeploymentController::UpdateDeploymentAndClearRollbackTo(Deployment* d) {
  UNICORV_V(4)("Cleans up rollbackTo of deployment {}", base::strings::Quote(d->ObjectMeta.Name));
  d->Spec.RollbackTo.reset();
  auto [updated, err] = api_->UpdateDeployment(*d);
  if (!err) *d = std::move(updated);
  return err;
}

void DeploymentController::EmitRollbackWarningEvent(const Deployment& d, const std::string& reason,
                                                    const std::string& message) {
  recorder_->Event(AsObject(d), record::kEventTypeWarning, reason, message);
}

void DeploymentController::EmitRollbackNormalEvent(const Deployment& d, const std::string& message) {
  recorder_->Event(AsObject(d), record::kEventTypeNormal, "DeploymentRollback", message);
}

// The flag says whether the template differed, not whether the rollback was stored: {true, error}
// means that d was edited but the update failed. Callers have to test both halves before they
// report a rollback.
std::pair<bool, Error> DeploymentController::RollbackToTemplate(Deployment* d, const ReplicaSet& rs) {
  // The comparison leaves out the pod template hash, because GetNewReplicaSet adds that label to a
  // replica set's template but not to the deployment's own. A plain comparison would see a
  // difference even for the revision now running.
  bool changed = !util::EqualIgnoreHash(d->Spec.Template, rs.Spec.Template);
  if (changed) {
    UNICORV_V(4)("Rolling back deployment {} to template spec {}", base::strings::Quote(d->ObjectMeta.Name),
                 machinery::reflect::FieldsText(rs.Spec.Template.Spec));
    util::SetFromReplicaSetTemplate(d, rs.Spec.Template);
    util::SetDeploymentAnnotationsTo(d, rs);
  } else {
    UNICORV_V(4)(
        "Rolling back to a revision that contains the same template as current deployment {}, skipping "
        "rollback...",
        base::strings::Quote(d->ObjectMeta.Name));
    // An unchanged template is not an error: the user gets a warning event, and the update below
    // still runs to drop the request.
    EmitRollbackWarningEvent(*d, "DeploymentRollbackTemplateUnchanged",
                             fmt::format("The rollback revision contains the same template as current deployment "
                                         "{}",
                                         base::strings::Quote(d->ObjectMeta.Name)));
  }
  return {changed, UpdateDeploymentAndClearRollbackTo(d)};
}

// RollbackTo must be set on entry, as its Revision is read directly. An unknown revision gives a
// warning event and a cleared request rather than an error, so the result reports only failed
// work.
Error DeploymentController::Rollback(Deployment* d, const std::vector<RSRef>& sets) {
  // Passing true creates a replica set for the current template if it has none, so the template
  // about to be replaced is recorded as a revision too.
  auto [rs, err] = GetAllReplicaSetsAndSyncRevision(d, sets, true);
  if (err) return err;
  auto all = rs.All();
  // Revision 0 asks for the last revision. The same 0 coming back from LastRevision means there is
  // none to return to, which ends the request.
  if (d->Spec.RollbackTo->Revision == 0) {
    d->Spec.RollbackTo->Revision = util::LastRevision(all);
    if (d->Spec.RollbackTo->Revision == 0) {
      EmitRollbackWarningEvent(*d, "DeploymentRollbackRevisionNotFound", "Unable to find last revision.");
      return UpdateDeploymentAndClearRollbackTo(d);
    }
  }
  int64_t want = d->Spec.RollbackTo->Revision;
  for (const auto& r : all) {
    auto v = util::Revision(r->ObjectMeta);
    if (!v.ok()) {
      UNICORV_V(4)("Unable to extract revision from deployment's replica set {}: {}",
                   base::strings::Quote(r->ObjectMeta.Name),
                   v.status().message());
      // A set whose revision can't be read is passed over, so one bad annotation does not block a
      // rollback to another set.
      continue;
    }
    if (*v != want) continue;
    UNICORV_V(4)("Found replica set {} with desired revision {}", base::strings::Quote(r->ObjectMeta.Name), want);
    auto [rolled_back, uerr] = RollbackToTemplate(d, *r);
    if (rolled_back && !uerr) {
      EmitRollbackNormalEvent(*d, fmt::format("Rolled back deployment {} to revision {}",
                                              base::strings::Quote(d->ObjectMeta.Name), want));
    }
    // The first set with the wanted revision decides the outcome. With sets at revisions 3, 4 and
    // 5 and a request for 4, the set at 5 is not looked at.
    return uerr;
  }
  EmitRollbackWarningEvent(*d, "DeploymentRollbackRevisionNotFound", "Unable to find the revision to rollback to.");
  return UpdateDeploymentAndClearRollbackTo(d);
}

}  // namespace unicorv::pkg::controller::deployment
