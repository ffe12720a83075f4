/*
 * Decides for each object of a sync whether the controller owns it, and patches owner references
 * where that has to change. The three Claim methods loop over their kind and pass ClaimObject
 * callbacks for matching, adopting and releasing; ClaimObject alone decides which of them run.
 * Adoption first passes CanAdopt, whose answer is shared by all objects of the manager, while
 * release needs no such check. A failure on one object is collected and the loop goes on, so a
 * caller can receive claimed objects and an error together.
 */
#include "pkg/controller/controller_ref_manager.h"

#include <fmt/format.h>

#include "base/log.h"
#include "machinery/api/errors/errors.h"

namespace unicorv::pkg::controller {

namespace apierrors = ::unicorv::machinery::api::errors;

// The pointer leads into `meta`, so it is valid only while that object lives and its reference
// list is unchanged. A reference whose Controller field is unset counts as not controlling.
const metav1::OwnerReference* GetControllerOf(const metav1::ObjectMeta& meta) {
  for (const auto& r : meta.OwnerReferences) {
    if (r.Controller.value_or(false)) return &r;
  }
  return nullptr;
}

// For example, group "extensions" with version "v1beta1" gives "extensions/v1beta1"; an empty
// group with "v1" gives "v1", with no slash.
std::string APIVersionOf(const GroupVersionKind& gvk) {
  return gvk.Group.empty() ? gvk.Version : gvk.Group + "/" + gvk.Version;
}

// The first answer is kept for the manager's lifetime, errors included: after one refusal each
// later adoption is refused without asking again. Without a check function the stored error stays
// empty and adoption is allowed.
Error BaseControllerRefManager::CanAdopt() {
  std::call_once(once_, [this] {
    if (can_adopt_func_) can_adopt_err_ = can_adopt_func_();
  });
  return can_adopt_err_;
}

// True means the object is owned after the call, and then the error is empty. False without an
// error means it is not owned and nothing went wrong; false with an error means a patch or the
// adoption check failed.
std::pair<bool, Error> BaseControllerRefManager::ClaimObject(const metav1::ObjectMeta& meta,
                                                             const std::function<bool()>& match,
                                                             const std::function<Error()>& adopt,
                                                             const std::function<Error()>& release) {
  const metav1::OwnerReference* ref = GetControllerOf(meta);
  if (ref != nullptr) {
    // Ownership goes by UID, not name: a controller deleted and created again under the same name
    // does not own its predecessor's objects.
    if (ref->UID != controller_.meta.UID) return {false, {}};
    if (match()) return {true, {}};
    // A controller that is itself being deleted changes no references: it neither releases here
    // nor adopts below, but still claims what it owns and matches.
    if (controller_.meta.DeletionTimestamp) return {false, {}};
    Error err = release();
    // The object is not claimed either way; an object already gone simply needs no release.
    if (err && !apierrors::IsNotFound(err)) return {false, err};
    return {false, {}};
  }
  if (controller_.meta.DeletionTimestamp || !match()) return {false, {}};
  // An orphan on its way out is not worth adopting. The test applies to orphans only; an object
  // already owned and matching was claimed above even if it is being deleted.
  if (meta.DeletionTimestamp) return {false, {}};
  Error err = adopt();
  if (err) {
    // The orphan vanished between the read and the patch, which is no error for the sync.
    if (apierrors::IsNotFound(err)) return {false, {}};
    return {false, err};
  }
  return {true, {}};
}

// Doubled braces are fmt's escape for single ones. The uid inside the reference is the
// controller's; the last one, directly under metadata, is the object's and ties the patch to that
// very object, not to a later one of the same name.
std::string BaseControllerRefManager::AdoptPatch(const std::string& object_uid) const {
  return fmt::format(
      R"({{"metadata":{{"ownerReferences":[{{"apiVersion":"{}","kind":"{}","name":"{}","uid":"{}","controller":true,"blockOwnerDeletion":true}}],"uid":"{}"}}}})",
      APIVersionOf(controller_.kind), controller_.kind.Kind, controller_.meta.Name, controller_.meta.UID, object_uid);
}

// The "$patch":"delete" entry removes just the list element with the controller's uid; references
// of other owners stay.
std::string BaseControllerRefManager::ReleasePatch(const std::string& object_uid) const {
  return fmt::format(R"({{"metadata":{{"ownerReferences":[{{"$patch":"delete","uid":"{}"}}],"uid":"{}"}}}})",
                     controller_.meta.UID, object_uid);
}

namespace {

// The code becomes FailedPrecondition whatever `why` carried, so a NotFound about the controller
// is not passed on as one about the object, which ClaimObject would drop silently.
Error CantAdopt(const char* kind, const metav1::ObjectMeta& m, const Error& why) {
  return Error(base::Status(base::Code::kFailedPrecondition,
                            fmt::format("can't adopt {} {}/{} ({}): {}", kind, m.Namespace, m.Name, m.UID, why.Text())));
}

// NotFound and Invalid answers to a release mean there is nothing left to
// release (the object is gone or was replaced).
Error ReleaseResult(Error err) {
  // Only releases go through here; an Invalid answer to an adoption is still reported as an error.
  if (apierrors::IsNotFound(err) || apierrors::IsInvalid(err)) return {};
  return err;
}

}  // namespace

std::pair<std::vector<std::shared_ptr<const v1::Pod>>, Error> PodControllerRefManager::ClaimPods(
    const std::vector<std::shared_ptr<const v1::Pod>>& pods, const std::vector<PodFilter>& filters) {
  std::vector<std::shared_ptr<const v1::Pod>> claimed;
  std::vector<Error> errs;
  for (const auto& pod : pods) {
    // Filters count as part of the match, so a pod this controller owns that fits the selector but
    // fails one filter is released, not just left out of the result.
    auto match = [&] {
      if (!selector_.Matches(pod->ObjectMeta.Labels)) return false;
      for (const auto& f : filters) {
        if (!f(*pod)) return false;
      }
      return true;
    };
    auto [ok, err] = ClaimObject(
        pod->ObjectMeta, match, [&] { return AdoptPod(*pod); }, [&] { return ReleasePod(*pod); });
    if (err) errs.push_back(err);
    if (ok) claimed.push_back(pod);
  }
  return {std::move(claimed), machinery::util::errors::NewAggregate(errs)};
}

Error PodControllerRefManager::AdoptPod(const v1::Pod& pod) {
  // The check comes before the patch, so a refused adoption sends nothing to the API.
  if (Error e = CanAdopt()) return CantAdopt("Pod", pod.ObjectMeta, e);
  return control_->PatchPod(pod.ObjectMeta.Namespace, pod.ObjectMeta.Name, AdoptPatch(pod.ObjectMeta.UID));
}

Error PodControllerRefManager::ReleasePod(const v1::Pod& pod) {
  UNICORV_V(2)("patching pod {}_{} to remove its controllerRef to {}/{}:{}", pod.ObjectMeta.Namespace,
               pod.ObjectMeta.Name, APIVersionOf(controller_.kind), controller_.kind.Kind, controller_.meta.Name);
  return ReleaseResult(
      control_->PatchPod(pod.ObjectMeta.Namespace, pod.ObjectMeta.Name, ReleasePatch(pod.ObjectMeta.UID)));
}

// Works as ClaimPods does, but the selector alone decides the match.
std::pair<std::vector<ReplicaSetRef>, Error> ReplicaSetControllerRefManager::ClaimReplicaSets(
    const std::vector<ReplicaSetRef>& sets) {
  std::vector<ReplicaSetRef> claimed;
  std::vector<Error> errs;
  for (const auto& rs : sets) {
    auto [ok, err] = ClaimObject(
        rs->ObjectMeta, [&] { return selector_.Matches(rs->ObjectMeta.Labels); },
        [&] { return AdoptReplicaSet(*rs); }, [&] { return ReleaseReplicaSet(*rs); });
    if (err) errs.push_back(err);
    if (ok) claimed.push_back(rs);
  }
  return {std::move(claimed), machinery::util::errors::NewAggregate(errs)};
}

Error ReplicaSetControllerRefManager::AdoptReplicaSet(const extensions::ReplicaSet& rs) {
  if (Error e = CanAdopt()) return CantAdopt("ReplicaSet", rs.ObjectMeta, e);
  return control_->PatchReplicaSet(rs.ObjectMeta.Namespace, rs.ObjectMeta.Name, AdoptPatch(rs.ObjectMeta.UID));
}

// Can be called without CanAdopt, since giving up an object needs no fresh look at the controller.
Error ReplicaSetControllerRefManager::ReleaseReplicaSet(const extensions::ReplicaSet& rs) {
  UNICORV_V(2)("patching ReplicaSet {}_{} to remove its controllerRef to {}/{}:{}", rs.ObjectMeta.Namespace,
               rs.ObjectMeta.Name, APIVersionOf(controller_.kind), controller_.kind.Kind, controller_.meta.Name);
  return ReleaseResult(
      control_->PatchReplicaSet(rs.ObjectMeta.Namespace, rs.ObjectMeta.Name, ReleasePatch(rs.ObjectMeta.UID)));
}

std::pair<std::vector<ControllerRevisionControllerRefManager::RevisionRef>, Error>
ControllerRevisionControllerRefManager::ClaimControllerRevisions(const std::vector<RevisionRef>& revisions) {
  std::vector<RevisionRef> claimed;
  std::vector<Error> errs;
  // Results keep the input order, and a revision whose adoption fails is left out while the rest
  // are still tried.
  for (const auto& r : revisions) {
    auto [ok, err] = ClaimObject(
        r->ObjectMeta, [&] { return selector_.Matches(r->ObjectMeta.Labels); },
        [&] { return AdoptControllerRevision(*r); }, [&] { return ReleaseControllerRevision(*r); });
    if (err) errs.push_back(err);
    if (ok) claimed.push_back(r);
  }
  return {std::move(claimed), machinery::util::errors::NewAggregate(errs)};
}

Error ControllerRevisionControllerRefManager::AdoptControllerRevision(const apps::ControllerRevision& r) {
  if (Error e = CanAdopt()) return CantAdopt("ControllerRevision", r.ObjectMeta, e);
  return control_->PatchControllerRevision(r.ObjectMeta.Namespace, r.ObjectMeta.Name, AdoptPatch(r.ObjectMeta.UID));
}

Error ControllerRevisionControllerRefManager::ReleaseControllerRevision(const apps::ControllerRevision& r) {
  UNICORV_V(2)("patching ControllerRevision {}_{} to remove its controllerRef to {}/{}:{}", r.ObjectMeta.Namespace,
               r.ObjectMeta.Name, APIVersionOf(controller_.kind), controller_.kind.Kind, controller_.meta.Name);
  return ReleaseResult(control_->PatchControllerRevision(r.ObjectMeta.Namespace, r.ObjectMeta.Name,
                                                         ReleasePatch(r.ObjectMeta.UID)));
}

// `fetch` runs when the returned function is called, not here, so the read is as late as the first
// adoption. CanAdopt then keeps it to one read per manager.
CanAdoptFunc RecheckDeletionTimestamp(std::function<base::Result<metav1::ObjectMeta>()> fetch) {
  return [fetch = std::move(fetch)]() -> Error {
    auto m = fetch();
    if (!m.ok()) {
      // Keeps the code of the failed read and only prefixes its message.
      return Error(base::Status(m.status().code(), "can't recheck DeletionTimestamp: " + m.status().message()));
    }
    if (m->DeletionTimestamp) {
      return Error(base::Status(base::Code::kFailedPrecondition,
                                fmt::format("{}/{} has just been deleted at {}", m->Namespace, m->Name,
                                            m->DeletionTimestamp->String())));
    }
    return {};
  };
}

}  // namespace unicorv::pkg::controller
