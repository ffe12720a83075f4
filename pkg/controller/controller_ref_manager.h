// Claiming: in each sync a controller keeps the objects it controls that
// still match its selector, adopts matching orphans (a strategic merge patch
// adding its controller reference, guarded by the object's UID) and releases
// controlled objects that stopped matching. Objects controlled by anybody
// else are never touched.
//
// A manager serves one sync of one worker and is then dropped; its
// can-adopt check runs at most once, on the first adoption.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "machinery/labels/labels.h"
#include "machinery/runtime/schema/group_version.h"
#include "pkg/apis/apps/v1beta1/types.h"
#include "pkg/controller/controller_utils.h"

namespace unicorv::pkg::controller {

namespace apps = ::unicorv::pkg::apis::apps::v1beta1;
using GroupVersionKind = machinery::runtime::schema::GroupVersionKind;

// The first owner reference marked as controller, or null.
const metav1::OwnerReference* GetControllerOf(const metav1::ObjectMeta& meta);

// The API version text of a kind: "v1" for the core group, else "group/version".
std::string APIVersionOf(const GroupVersionKind& gvk);

// What the adoption check and the patches need of the controller.
struct ControllerInfo {
  metav1::ObjectMeta meta;
  GroupVersionKind kind;
};

using CanAdoptFunc = std::function<Error()>;
using PodFilter = std::function<bool(const v1::Pod&)>;

class BaseControllerRefManager {
 public:
  BaseControllerRefManager(ControllerInfo controller, machinery::labels::Selector selector, CanAdoptFunc can_adopt)
      : controller_(std::move(controller)), selector_(std::move(selector)), can_adopt_func_(std::move(can_adopt)) {}

 protected:
  // Claims one object; `match`, `adopt` and `release` are the kind's.
  std::pair<bool, Error> ClaimObject(const metav1::ObjectMeta& meta, const std::function<bool()>& match,
                                     const std::function<Error()>& adopt, const std::function<Error()>& release);
  Error CanAdopt();
  std::string AdoptPatch(const std::string& object_uid) const;
  std::string ReleasePatch(const std::string& object_uid) const;

  ControllerInfo controller_;
  machinery::labels::Selector selector_;

 private:
  CanAdoptFunc can_adopt_func_;
  std::once_flag once_;
  Error can_adopt_err_;
};

class PodControllerRefManager : public BaseControllerRefManager {
 public:
  PodControllerRefManager(PodControlInterface* control, ControllerInfo controller,
                          machinery::labels::Selector selector, CanAdoptFunc can_adopt)
      : BaseControllerRefManager(std::move(controller), std::move(selector), std::move(can_adopt)),
        control_(control) {}
  // The pods this controller owns after adoption and release, in input order.
  std::pair<std::vector<std::shared_ptr<const v1::Pod>>, Error> ClaimPods(
      const std::vector<std::shared_ptr<const v1::Pod>>& pods, const std::vector<PodFilter>& filters = {});
  Error AdoptPod(const v1::Pod& pod);
  Error ReleasePod(const v1::Pod& pod);

 private:
  PodControlInterface* control_;
};

class ReplicaSetControllerRefManager : public BaseControllerRefManager {
 public:
  ReplicaSetControllerRefManager(RSControlInterface* control, ControllerInfo controller,
                                 machinery::labels::Selector selector, CanAdoptFunc can_adopt)
      : BaseControllerRefManager(std::move(controller), std::move(selector), std::move(can_adopt)),
        control_(control) {}
  std::pair<std::vector<ReplicaSetRef>, Error> ClaimReplicaSets(const std::vector<ReplicaSetRef>& sets);
  Error AdoptReplicaSet(const extensions::ReplicaSet& rs);
  Error ReleaseReplicaSet(const extensions::ReplicaSet& rs);

 private:
  RSControlInterface* control_;
};

class ControllerRevisionControllerRefManager : public BaseControllerRefManager {
 public:
  ControllerRevisionControllerRefManager(ControllerRevisionControlInterface* control, ControllerInfo controller,
                                         machinery::labels::Selector selector, CanAdoptFunc can_adopt)
      : BaseControllerRefManager(std::move(controller), std::move(selector), std::move(can_adopt)),
        control_(control) {}
  using RevisionRef = std::shared_ptr<const apps::ControllerRevision>;
  std::pair<std::vector<RevisionRef>, Error> ClaimControllerRevisions(const std::vector<RevisionRef>& revisions);
  Error AdoptControllerRevision(const apps::ControllerRevision& r);
  Error ReleaseControllerRevision(const apps::ControllerRevision& r);

 private:
  ControllerRevisionControlInterface* control_;
};

// A can-adopt check over a fresh read of the controller: refuses when the
// read fails or the controller has just been deleted.
CanAdoptFunc RecheckDeletionTimestamp(std::function<base::Result<metav1::ObjectMeta>()> fetch);

}  // namespace unicorv::pkg::controller
