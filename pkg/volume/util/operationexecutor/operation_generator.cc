/*
 * Builds the mount, unmount, attach, detach and verify operations for volumes as callables that
 * run later. Most builders first look up the plug-in and create its mounter, attacher or detacher,
 * so a failure there comes back as an error instead of an Operation. The lambda then does the
 * storage work and records the outcome in the actual-state updater, in that order, so the record
 * follows what happened. The two bulk checks differ: they log errors and return OK. Lambdas copy
 * the volume description but hold the updater as a plain pointer, and several hold the generator
 * too, so both must outlive the run.
 */
#include "pkg/volume/util/operationexecutor/operation_generator.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/api/errors/errors.h"
#include "pkg/features/features.h"
#include "pkg/volume/util/node_affinity.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::util::operationexecutor {
namespace {

using base::strings::Quote;
namespace record = ::unicorv::client::tools::record;

// Event reason shared by the mount failures and by a failed attach, so a pod waiting on an attach
// shows the same reason as one whose mount failed.
constexpr char kFailedMount[] = "FailedMount";

// Holds no per-volume state: its fields are set once in the constructor, and what an operation
// needs is captured by its lambda. Lambdas that capture this use it for events, node look-ups or
// plug-in look-ups at run time, so the generator has to stay alive until they finish.
class Generator final : public OperationGenerator {
 public:
  Generator(GetNodeFunc get_node, const VolumePluginMgr* plugins, std::shared_ptr<record::EventRecorder> rec,
            bool check_caps)
      : get_node_(std::move(get_node)), plugins_(plugins), recorder_(std::move(rec)), check_caps_(check_caps) {}

  base::Result<Operation> GenerateAttachVolumeFunc(const VolumeToAttach& v,
                                                   ActualStateOfWorldAttacherUpdater* asw) override;
  Operation GenerateBulkVolumeVerifyFunc(const SpecsByNode& by_node, const std::string& plugin_name,
                                         const SpecNames& names, ActualStateOfWorldAttacherUpdater* asw) override;
  base::Result<Operation> GenerateDetachVolumeFunc(const AttachedVolume& v, bool verify,
                                                   ActualStateOfWorldAttacherUpdater* asw) override;
  base::Result<Operation> GenerateMountVolumeFunc(std::chrono::milliseconds timeout, const VolumeToMount& v,
                                                  ActualStateOfWorldMounterUpdater* asw, bool remount) override;
  base::Result<Operation> GenerateUnmountDeviceFunc(const AttachedVolume& v, ActualStateOfWorldMounterUpdater* asw,
                                                    mount::Interface* mounter) override;
  base::Result<Operation> GenerateUnmountVolumeFunc(const MountedVolume& v,
                                                    ActualStateOfWorldMounterUpdater* asw) override;
  Operation GenerateVerifyControllerAttachedVolumeFunc(const VolumeToMount& v, const std::string& node,
                                                       ActualStateOfWorldAttacherUpdater* asw) override;
  Operation GenerateVolumesAreAttachedFunc(const std::vector<AttachedVolume>& volumes, const std::string& node,
                                           ActualStateOfWorldAttacherUpdater* asw) override;
  const VolumePluginMgr* GetVolumePluginMgr() const override { return plugins_; }

 private:
  // The simple text as the whole message.
  void PodEvent(const std::shared_ptr<const v1::Pod>& pod, const std::string& type, const std::string& reason,
                const std::string& msg) const {
    // Events are optional: a null recorder or a null pod drops the event, so callers report
    // failures without testing for either.
    if (!recorder_ || !pod) return;
    // The pod is shared and const, so the kind and version that identify it in the event are set
    // on a copy.
    v1::Pod copy = *pod;
    copy.TypeMeta.Kind = "Pod";
    copy.TypeMeta.APIVersion = "v1";
    recorder_->Event(machinery::runtime::Object::From(std::move(copy)), type, reason, msg);
  }

  // With PersistentLocalVolumes on, the node must match a persistent
  // volume's node affinity; a refusal is also an event on the pod.
  base::Status CheckVolumeNodeAffinity(const VolumeToMount& v) const;
  // A plug-in without mount options refuses a volume that carries some,
  // with an event on the pod.
  base::Status CheckMountOptionSupport(const VolumeToMount& v, const VolumePlugin& plugin) const;

  // May be empty, as NodeGetterFromClient returns nullptr without a client. Users test it first
  // and turn an empty function into an Unavailable error.
  GetNodeFunc get_node_;
  // Borrowed and dereferenced without a null test, both while building and inside lambdas; it must
  // be non-null and outlive the operations.
  const VolumePluginMgr* plugins_;
  std::shared_ptr<record::EventRecorder> recorder_;
  // Read by the mount path, where it decides whether CanMount runs before SetUp.
  bool check_caps_;
};

// Stands in as the cause when there is no status to pass on: a null spec, a look-up that is ok but
// holds null, or a plug-in manager without a host.
base::Status None() { return base::UnknownError("no plug-in"); }
// A look-up that failed or found nothing, as one error.
template <typename P>
base::Status LookupError(const base::Result<P>& found) {
  // Callers come here after Found returned false, so an ok result means a null plug-in. Example: a
  // look-up that is ok with nullptr yields "no plug-in", while a failed one yields its own status.
  return found.ok() ? None() : found.status();
}
// Both halves matter: the result must be ok before it is dereferenced, and an ok result may still
// hold null.
template <typename P>
bool Found(const base::Result<P>& found) {
  return found.ok() && *found;
}

// Checks that need no device, such as node affinity and mount option support, run while building,
// so a volume that can't be mounted here is refused before any Operation exists. The lambda then
// works from the device to the pod: wait for attach, mount the device, record it, SetUp for the
// pod, record that. The first failure ends the run, and the steps already done are not rolled back
// here.
base::Result<Operation> Generator::GenerateMountVolumeFunc(std::chrono::milliseconds timeout, const VolumeToMount& v,
                                                           ActualStateOfWorldMounterUpdater* asw, bool remount) {
  if (!v.VolumeSpec) return v.GenerateErrorDetailed("MountVolume.FindPluginBySpec failed", None());
  auto plugin = plugins_->FindPluginBySpec(*v.VolumeSpec);
  if (!Found(plugin)) return v.GenerateErrorDetailed("MountVolume.FindPluginBySpec failed", LookupError(plugin));
  // CheckVolumeNodeAffinity dereferences PersistentVolume, so the null test has to come first; an
  // inline volume skips the affinity check.
  if (v.VolumeSpec->PersistentVolume &&
      features::ProcessFeatureGate().Enabled(features::kPersistentLocalVolumes)) {
    UNICORV_RETURN_IF_ERROR(CheckVolumeNodeAffinity(v));
  }
  auto mounter = (*plugin)->NewMounter(*v.VolumeSpec, v.Pod, VolumeOptions{});
  if (!mounter.ok()) {
    // Err carries two texts: the simple one goes into the pod event, the detailed one is returned
    // to the caller. The other failures that raise events follow the same pattern.
    Err e = v.GenerateError("MountVolume.NewMounter initialization failed", mounter.status());
    PodEvent(v.Pod, record::kEventTypeWarning, kFailedMount, e.simple.message());
    return e.detailed;
  }
  UNICORV_RETURN_IF_ERROR(CheckMountOptionSupport(v, **plugin));
  // Without an attacher the device steps are skipped.
  std::shared_ptr<Attacher> attacher;
  if (auto ap = plugins_->FindAttachablePluginBySpec(*v.VolumeSpec); Found(ap)) {
    if (auto a = (*ap)->NewAttacher(); a.ok()) attacher = std::move(*a);
  }
  // Stays nullopt unless the pod sets FSGroup, so SetUp can tell "no group asked for" from a group
  // whose id is 0.
  std::optional<int64_t> fs_group;
  if (v.Pod && v.Pod->Spec.SecurityContext && v.Pod->Spec.SecurityContext->FSGroup) {
    fs_group = *v.Pod->Spec.SecurityContext->FSGroup;
  }
  // Held by shared_ptr so that the lambda can copy it and the same mounter that ran SetUp can be
  // handed to MarkVolumeAsMounted.
  std::shared_ptr<Mounter> m = std::move(*mounter);
  bool check_caps = check_caps_;
  return Operation([this, v, asw, remount, timeout, m, attacher, fs_group, check_caps]() -> base::Status {
    if (attacher) {
      base::LogInfo("{}", v.GenerateMsgDetailed("MountVolume.WaitForAttach entering",
                                                fmt::format("DevicePath {}", Quote(v.DevicePath))));
      // The timeout bounds this wait alone. MountDevice gets the path returned here, not
      // v.DevicePath, which is just the input to the wait.
      auto device = attacher->WaitForAttach(*v.VolumeSpec, v.DevicePath, timeout);
      if (!device.ok()) return v.GenerateErrorDetailed("MountVolume.WaitForAttach failed", device.status());
      base::LogInfo("{}", v.GenerateMsgDetailed("MountVolume.WaitForAttach succeeded", ""));
      auto global = attacher->GetDeviceMountPath(*v.VolumeSpec);
      if (!global.ok()) return v.GenerateErrorDetailed("MountVolume.GetDeviceMountPath failed", global.status());
      if (auto st = attacher->MountDevice(*v.VolumeSpec, *device, *global); !st.ok()) {
        Err e = v.GenerateError("MountVolume.MountDevice failed", st);
        PodEvent(v.Pod, record::kEventTypeWarning, kFailedMount, e.simple.message());
        return e.detailed;
      }
      base::LogInfo("{}", v.GenerateMsgDetailed("MountVolume.MountDevice succeeded",
                                                fmt::format("device mount path {}", Quote(*global))));
      // Recorded before SetUp, so if SetUp then fails the state still shows the device mount that
      // exists on the node. If the record itself fails, the pod's SetUp is not tried.
      if (auto st = asw->MarkDeviceAsMounted(v.VolumeName); !st.ok()) {
        return v.GenerateErrorDetailed("MountVolume.MarkDeviceAsMounted failed", st);
      }
    }
    if (check_caps) {
      if (auto st = m->CanMount(); !st.ok()) {
        // Puts a hint for the user in front of the message but keeps the original code, so callers
        // that branch on the code see no difference.
        auto why = base::Status(st.code(), fmt::format("Verify that your node machine has the required components "
                                                       "before attempting to mount this volume type. {}",
                                                       st.message()));
        Err e = v.GenerateError("MountVolume.CanMount failed", why);
        PodEvent(v.Pod, record::kEventTypeWarning, kFailedMount, e.simple.message());
        return e.detailed;
      }
    }
    // The step for the pod itself. It runs with or without an attacher; with one, the device is
    // already mounted at the global path by now.
    if (auto st = m->SetUp(fs_group); !st.ok()) {
      Err e = v.GenerateError("MountVolume.SetUp failed", st);
      PodEvent(v.Pod, record::kEventTypeWarning, kFailedMount, e.simple.message());
      return e.detailed;
    }
    Msg ok = v.GenerateMsg("MountVolume.SetUp succeeded", "");
    // A remount repeats a mount the pod already has, so it raises no event and logs at level 7; a
    // first mount raises SuccessfulMountVolume and logs at level 1.
    if (remount) {
      UNICORV_V(7)("{}", ok.detailed);
    } else {
      PodEvent(v.Pod, record::kEventTypeNormal, "SuccessfulMountVolume", ok.simple);
      UNICORV_V(1)("{}", ok.detailed);
    }
    // Comes last, so a volume is recorded as mounted only once SetUp has succeeded. A failed
    // record makes the whole operation fail although the mount is in place. A null pod gives no
    // UID to record.
    if (auto st = asw->MarkVolumeAsMounted(v.PodName, v.Pod ? v.Pod->ObjectMeta.UID : "", v.VolumeName, m,
                                           v.OuterVolumeSpecName, v.VolumeGidValue);
        !st.ok()) {
      return v.GenerateErrorDetailed("MountVolume.MarkVolumeAsMounted failed", st);
    }
    return base::OkStatus();
  });
}

base::Status Generator::CheckVolumeNodeAffinity(const VolumeToMount& v) const {
  VolumeHost* host = plugins_->Host();
  // A missing host becomes an error rather than an empty label map, so the mount is refused
  // instead of being matched against no labels.
  auto labels = host ? host->GetNodeLabels() : base::Result<std::map<std::string, std::string>>(None());
  if (!labels.ok()) return v.GenerateErrorDetailed("Error getting node labels", labels.status());
  // PersistentVolume is dereferenced unchecked; GenerateMountVolumeFunc calls this only when it is
  // set.
  if (auto st = CheckNodeAffinity(*v.VolumeSpec->PersistentVolume, *labels); !st.ok()) {
    Err e = v.GenerateError("Storage node affinity check failed", st);
    PodEvent(v.Pod, record::kEventTypeWarning, kFailedMount, e.simple.message());
    return e.detailed;
  }
  return base::OkStatus();
}

base::Status Generator::CheckMountOptionSupport(const VolumeToMount& v, const VolumePlugin& plugin) const {
  // Passes when there are no options to honour or the plug-in takes them. Example: a volume with
  // one option on a plug-in whose SupportsMountOption is false falls through to the refusal.
  if (MountOptionFromSpec(*v.VolumeSpec).empty() || plugin.SupportsMountOption()) return base::OkStatus();
  Err e = v.GenerateError("Mount options are not supported for this volume type", base::OkStatus());
  PodEvent(v.Pod, record::kEventTypeWarning, "UnsupportedMountOption", e.simple.message());
  return e.detailed;
}

// Works from plug-in name and pod UID, not from a spec, so a volume can be unmounted when its spec
// is no longer at hand.
base::Result<Operation> Generator::GenerateUnmountVolumeFunc(const MountedVolume& v,
                                                             ActualStateOfWorldMounterUpdater* asw) {
  auto plugin = plugins_->FindPluginByName(v.PluginName);
  if (!Found(plugin)) return v.GenerateErrorDetailed("UnmountVolume.FindPluginByName failed", LookupError(plugin));
  auto unmounter = (*plugin)->NewUnmounter(v.InnerVolumeSpecName, v.PodUID);
  if (!unmounter.ok()) return v.GenerateErrorDetailed("UnmountVolume.NewUnmounter failed", unmounter.status());
  std::shared_ptr<Unmounter> u = std::move(*unmounter);
  // Does not capture this, as it raises no events; the updater still has to outlive it. A failed
  // TearDown returns before the record is touched, so the volume stays recorded as mounted.
  return Operation([v, asw, u]() -> base::Status {
    if (auto st = u->TearDown(); !st.ok()) return v.GenerateErrorDetailed("UnmountVolume.TearDown failed", st);
    base::LogInfo(
        "UnmountVolume.TearDown succeeded for volume {} (OuterVolumeSpecName: {}) pod {} (UID: {}). "
        "InnerVolumeSpecName {}. PluginName {}, VolumeGidValue {}",
        Quote(v.VolumeName), Quote(v.OuterVolumeSpecName), Quote(v.PodName), Quote(v.PodUID),
        Quote(v.InnerVolumeSpecName), Quote(v.PluginName), Quote(v.VolumeGidValue));
    // The volume is down: a failed record is logged, and the next pass sees
    // the pod still mounted and unmounts again.
    if (auto st = asw->MarkVolumeAsUnmounted(v.PodName, v.VolumeName); !st.ok()) {
      base::LogError("{}", v.GenerateErrorDetailed("UnmountVolume.MarkVolumeAsUnmounted failed", st).message());
    }
    return base::OkStatus();
  });
}

// Undoes the device mount that pods share, as opposed to GenerateUnmountVolumeFunc, which takes
// down one pod's mount. The order is fixed: check for other references, unmount, check that the
// device is closed, then record.
base::Result<Operation> Generator::GenerateUnmountDeviceFunc(const AttachedVolume& v,
                                                             ActualStateOfWorldMounterUpdater* asw,
                                                             mount::Interface* mounter) {
  if (!v.VolumeSpec) return v.GenerateErrorDetailed("UnmountDevice.FindAttachablePluginBySpec failed", None());
  auto plugin = plugins_->FindAttachablePluginBySpec(*v.VolumeSpec);
  if (!Found(plugin)) {
    return v.GenerateErrorDetailed("UnmountDevice.FindAttachablePluginBySpec failed", LookupError(plugin));
  }
  auto detacher = (*plugin)->NewDetacher();
  if (!detacher.ok()) return v.GenerateErrorDetailed("UnmountDevice.NewDetacher failed", detacher.status());
  // The attacher is needed for GetDeviceMountPath, which gives the same global path that the mount
  // operation used; the detacher does the unmounting.
  auto attacher = (*plugin)->NewAttacher();
  if (!attacher.ok()) return v.GenerateErrorDetailed("UnmountDevice.NewAttacher failed", attacher.status());
  std::shared_ptr<AttachableVolumePlugin> p = *plugin;
  std::shared_ptr<Detacher> d = std::move(*detacher);
  std::shared_ptr<Attacher> a = std::move(*attacher);
  return Operation([v, asw, mounter, p, d, a]() -> base::Status {
    auto global = a->GetDeviceMountPath(*v.VolumeSpec);
    if (!global.ok()) return v.GenerateErrorDetailed("GetDeviceMountPath failed", global.status());
    // Read before the unmount, so that a device mount still used from elsewhere is refused while
    // nothing has changed yet.
    auto refs = p->GetDeviceMountRefs(*global);
    if (!refs.ok()) return v.GenerateErrorDetailed("GetDeviceMountRefs check failed", refs.status());
    // A reference counts as this mount's own only at or below it.
    if (HasMountRefs(*global, *refs)) {
      return v.GenerateErrorDetailed(
          "GetDeviceMountRefs check failed",
          base::FailedPrecondition(fmt::format("The device mount path {} is still mounted by other references [{}]",
                                               Quote(*global), fmt::join(*refs, " "))));
    }
    if (auto st = d->UnmountDevice(*global); !st.ok()) return v.GenerateErrorDetailed("UnmountDevice failed", st);
    // The open check is skipped only on a clear answer that the path is no device. If PathIsDevice
    // itself fails, control goes on to DeviceOpened, which then decides.
    auto is_device = mounter->PathIsDevice(v.DevicePath);
    if (is_device.ok() && !*is_device) {
      UNICORV_V(3)("Not checking device path {}", v.DevicePath);
    } else {
      auto open = mounter->DeviceOpened(v.DevicePath);
      if (!open.ok()) return v.GenerateErrorDetailed("UnmountDevice.DeviceOpened failed", open.status());
      // An open device at this point fails the operation although the unmount is done.
      // MarkDeviceAsUnmounted is then not reached, so the state goes on showing the device as
      // mounted.
      if (*open) {
        return v.GenerateErrorDetailed(
            "UnmountDevice failed",
            base::FailedPrecondition("the device is in use when it was no longer expected to be in use"));
      }
    }
    base::LogInfo("{}", v.GenerateMsgDetailed("UnmountDevice succeeded", ""));
    if (auto st = asw->MarkDeviceAsUnmounted(v.VolumeName); !st.ok()) {
      return v.GenerateErrorDetailed("MarkDeviceAsUnmounted failed", st);
    }
    return base::OkStatus();
  });
}

// Attaches nothing itself: it confirms from the node's status that the volume is attached, and
// copies the device path from there into the actual state. All work, including the node fetch,
// happens when the operation runs.
Operation Generator::GenerateVerifyControllerAttachedVolumeFunc(const VolumeToMount& v, const std::string& node,
                                                                ActualStateOfWorldAttacherUpdater* asw) {
  return [this, v, node, asw]() -> base::Status {
    // Nothing attaches such a volume, so there is no node status to wait for; it is recorded as
    // attached at once and later steps can treat both kinds alike.
    if (!v.PluginIsAttachable) {
      if (auto st = asw->MarkVolumeAsAttached(v.VolumeName, v.VolumeSpec, node, ""); !st.ok()) {
        return v.GenerateErrorDetailed("VerifyControllerAttachedVolume.MarkVolumeAsAttachedByUniqueVolumeName failed",
                                       st);
      }
      return base::OkStatus();
    }
    // The flag is part of the copied v, so it has the value from when the operation was built; a
    // run that stops here needs a newly built operation to see a change. VolumesInUse is also the
    // list that VerifySafeToDetach reads before a detach.
    if (!v.ReportedInUse) {
      return v.GenerateErrorDetailed(
          "Volume has not been added to the list of VolumesInUse in the node's volume status", base::OkStatus());
    }
    // Result can hold a status in place of a node, so an empty getter and a failed fetch share the
    // error path below.
    auto n = get_node_ ? get_node_(node) : base::Result<v1::Node>(base::Unavailable("no API client"));
    if (!n.ok()) {
      return v.GenerateErrorDetailed("VerifyControllerAttachedVolume failed fetching node from API server",
                                     n.status());
    }
    // The first entry with a matching name settles the outcome. An empty list or one without the
    // name reaches the error at the end, which means not attached yet as far as the status shows.
    for (const auto& attached : n->Status.VolumesAttached) {
      if (attached.Name != v.VolumeName) continue;
      auto st = asw->MarkVolumeAsAttached("", v.VolumeSpec, node, attached.DevicePath);
      base::LogInfo("{}", v.GenerateMsgDetailed("Controller attach succeeded",
                                                fmt::format("device path: {}", Quote(attached.DevicePath))));
      if (!st.ok()) return v.GenerateErrorDetailed("VerifyControllerAttachedVolume.MarkVolumeAsAttached failed", st);
      return base::OkStatus();
    }
    return v.GenerateErrorDetailed("Volume not attached according to node status", base::OkStatus());
  };
}

base::Result<Operation> Generator::GenerateAttachVolumeFunc(const VolumeToAttach& v,
                                                            ActualStateOfWorldAttacherUpdater* asw) {
  if (!v.VolumeSpec) return v.GenerateErrorDetailed("AttachVolume.FindAttachablePluginBySpec failed", None());
  auto plugin = plugins_->FindAttachablePluginBySpec(*v.VolumeSpec);
  if (!Found(plugin)) {
    return v.GenerateErrorDetailed("AttachVolume.FindAttachablePluginBySpec failed", LookupError(plugin));
  }
  auto attacher = (*plugin)->NewAttacher();
  if (!attacher.ok()) return v.GenerateErrorDetailed("AttachVolume.NewAttacher failed", attacher.status());
  std::shared_ptr<Attacher> a = std::move(*attacher);
  // The attacher is created while building, so this lambda needs the generator just for pod
  // events.
  return Operation([this, v, asw, a]() -> base::Status {
    auto device = a->Attach(*v.VolumeSpec, v.NodeName);
    if (!device.ok()) {
      Err e = v.GenerateError("AttachVolume.Attach failed", device.status());
      // One attach serves several waiting pods, so the failure is reported on all scheduled pods;
      // null entries are dropped by PodEvent.
      for (const auto& pod : v.ScheduledPods) PodEvent(pod, record::kEventTypeWarning, kFailedMount, e.simple.message());
      return e.detailed;
    }
    base::LogInfo("{}", v.GenerateMsgDetailed("AttachVolume.Attach succeeded", ""));
    // The device path returned by Attach goes into the state here. If this fails, the operation
    // returns an error even though the volume is attached.
    if (auto st = asw->MarkVolumeAsAttached("", v.VolumeSpec, v.NodeName, *device); !st.ok()) {
      return v.GenerateErrorDetailed("AttachVolume.MarkVolumeAsAttached failed", st);
    }
    return base::OkStatus();
  });
}

}  // namespace

// Decides from the node's own status whether a detach may go ahead. A node that no longer exists
// can't object, so NotFound passes with a warning; other fetch errors, and an empty getter,
// refuse, because use of the volume can't be ruled out. It sits outside the unnamed namespace,
// which is closed before it and reopened after it.
base::Status VerifySafeToDetach(const GetNodeFunc& get_node, const AttachedVolume& v) {
  auto n = get_node ? get_node(v.NodeName) : base::Result<v1::Node>(base::Unavailable("no API client"));
  if (!n.ok() && n.status().code() == base::Code::kNotFound) {
    base::LogWarning("{}",
                     v.GenerateMsgDetailed("Node not found on API server. DetachVolume will skip safe to detach check",
                                           ""));
    return base::OkStatus();
  }
  if (!n.ok()) return v.GenerateErrorDetailed("DetachVolume failed fetching node from API server", n.status());
  const auto& in_use = n->Status.VolumesInUse;
  // Example: with VolumesInUse of {a, b}, a detach of b is refused with FailedPrecondition, while
  // a detach of c passes.
  if (std::find(in_use.begin(), in_use.end(), v.VolumeName) != in_use.end()) {
    return v.GenerateErrorDetailed("DetachVolume failed",
                                   base::FailedPrecondition("volume is still in use by node, according to Node status"));
  }
  base::LogInfo("{}", v.GenerateMsgDetailed("Verified volume is safe to detach", ""));
  return base::OkStatus();
}

namespace {

base::Result<Operation> Generator::GenerateDetachVolumeFunc(const AttachedVolume& v, bool verify,
                                                            ActualStateOfWorldAttacherUpdater* asw) {
  std::shared_ptr<AttachableVolumePlugin> plugin;
  std::string name;
  // Two ways to the same pair of plug-in and volume name. With a spec, the plug-in derives the
  // name itself; without one, both are split out of the unique volume name, so a volume known just
  // by its name can still be detached.
  if (v.VolumeSpec) {
    auto p = plugins_->FindAttachablePluginBySpec(*v.VolumeSpec);
    if (!Found(p)) return v.GenerateErrorDetailed("DetachVolume.FindAttachablePluginBySpec failed", LookupError(p));
    auto n = (*p)->GetVolumeName(*v.VolumeSpec);
    if (!n.ok()) return v.GenerateErrorDetailed("DetachVolume.GetVolumeName failed", n.status());
    plugin = *p;
    name = *n;
  } else {
    auto split = SplitUniqueName(v.VolumeName);
    if (!split.ok()) return v.GenerateErrorDetailed("DetachVolume.SplitUniqueName failed", split.status());
    auto p = plugins_->FindAttachablePluginByName(split->plugin);
    if (!Found(p)) return v.GenerateErrorDetailed("DetachVolume.FindAttachablePluginBySpec failed", LookupError(p));
    plugin = *p;
    name = split->volume;
  }
  auto detacher = plugin->NewDetacher();
  if (!detacher.ok()) return v.GenerateErrorDetailed("DetachVolume.NewDetacher failed", detacher.status());
  std::shared_ptr<Detacher> d = std::move(*detacher);
  return Operation([this, v, verify, asw, d, name]() -> base::Status {
    // With verify false the node is not consulted at all. A refused check and a failed Detach
    // share the error path below, so either one puts the volume back on the list to report and
    // leaves it recorded as attached.
    base::Status st = verify ? VerifySafeToDetach(get_node_, v) : base::OkStatus();
    if (st.ok()) st = d->Detach(name, v.NodeName);
    if (!st.ok()) {
      asw->AddVolumeToReportAsAttached(v.VolumeName, v.NodeName);  // still attached: reported again
      return v.GenerateErrorDetailed("DetachVolume.Detach failed", st);
    }
    base::LogInfo("{}", v.GenerateMsgDetailed("DetachVolume.Detach succeeded", ""));
    // Runs after Detach has succeeded, never before, so the state does not call a volume detached
    // while it may still be on the node.
    asw->MarkVolumeAsDetached(v.VolumeName, v.NodeName);
    return base::OkStatus();
  });
}

// Groups one node's volumes by plug-in so that one VolumesAreAttached call covers a whole group.
// Volumes that can't be grouped are logged and left out, so their recorded state stays as it is.
Operation Generator::GenerateVolumesAreAttachedFunc(const std::vector<AttachedVolume>& volumes,
                                                    const std::string& node, ActualStateOfWorldAttacherUpdater* asw) {
  std::map<std::string, std::vector<SpecPtr>> by_plugin;
  SpecNames names;
  for (const auto& v : volumes) {
    if (!v.VolumeSpec) {
      base::LogError("VerifyVolumesAreAttached.GenerateVolumesAreAttachedFunc: nil spec for volume {}", v.VolumeName);
      continue;
    }
    auto p = plugins_->FindPluginBySpec(*v.VolumeSpec);
    if (!Found(p)) {
      base::LogError("{}", v.GenerateErrorDetailed("VolumesAreAttached.FindPluginBySpec failed", LookupError(p))
                               .message());
      continue;
    }
    by_plugin[(*p)->GetPluginName()].push_back(v.VolumeSpec);
    // Keyed by the spec's address, not its content, so answers are matched by pointer. by_plugin
    // is copied into the lambda along with names and holds the specs that these keys point to. If
    // one spec object occurs twice, the later volume name wins.
    names[v.VolumeSpec.get()] = v.VolumeName;
  }
  return [this, by_plugin, names, node, asw]() -> base::Status {
    for (const auto& [plugin_name, specs] : by_plugin) {
      // Looked up anew when the operation runs. The grouping above used the general look-up, so a
      // plug-in that can't attach gets this far and is dropped here; the loop goes on with the
      // next plug-in.
      auto p = plugins_->FindAttachablePluginByName(plugin_name);
      if (!Found(p)) {
        base::LogError("VolumeAreAttached.FindAttachablePluginBySpec failed for plugin {} with: {}", Quote(plugin_name),
                       LookupError(p).message());
        continue;
      }
      auto a = (*p)->NewAttacher();
      if (!a.ok()) {
        base::LogError("VolumesAreAttached.NewAttacher failed for getting plugin {} with: {}", Quote(plugin_name),
                       a.status().message());
        continue;
      }
      auto attached = (*a)->VolumesAreAttached(specs, node);
      if (!attached.ok()) {
        base::LogError("VolumesAreAttached failed for checking on node {} with: {}", Quote(node),
                       attached.status().message());
        continue;
      }
      // Only a clear false marks a volume detached; a spec that the answer leaves out is not
      // touched. GenerateBulkVolumeVerifyFunc treats a missing spec differently.
      for (const auto& [spec, ok] : *attached) {
        if (ok) continue;
        auto it = names.find(spec);
        if (it == names.end()) continue;
        asw->MarkVolumeAsDetached(it->second, node);
        UNICORV_V(1)(
            "VerifyVolumesAreAttached determined volume {} (spec.Name: {}) is no longer attached to node {}, "
            "therefore it was marked as detached.",
            Quote(it->second), Quote(spec->Name()), Quote(node));
      }
    }
    return base::OkStatus();
  };
}

// Checks one plug-in's volumes across many nodes with a single call, where
// GenerateVolumesAreAttachedFunc checks one node across plug-ins. Until the answer is in hand each
// failure returns OK with nothing marked, so a broken check does not turn into detached volumes.
Operation Generator::GenerateBulkVolumeVerifyFunc(const SpecsByNode& by_node, const std::string& plugin_name,
                                                  const SpecNames& names, ActualStateOfWorldAttacherUpdater* asw) {
  return [this, by_node, plugin_name, names, asw]() -> base::Status {
    auto p = plugins_->FindAttachablePluginByName(plugin_name);
    if (!Found(p)) {
      base::LogError("BulkVerifyVolume.FindAttachablePluginBySpec failed for plugin {} with: {}", Quote(plugin_name),
                     LookupError(p).message());
      return base::OkStatus();
    }
    auto a = (*p)->NewAttacher();
    if (!a.ok()) {
      base::LogError("BulkVerifyVolume.NewAttacher failed for getting plugin {} with: {}", Quote(plugin_name),
                     a.status().message());
      return base::OkStatus();
    }
    // Bulk checking is an extra interface that an attacher may or may not have, hence the runtime
    // cast. The pointer is borrowed from a, which keeps the attacher alive to the end of the
    // lambda.
    auto* bulk = dynamic_cast<BulkVolumeVerifier*>(a->get());
    if (!bulk) {
      base::LogError("BulkVerifyVolume failed to type assert attacher {}", Quote(plugin_name));
      return base::OkStatus();
    }
    auto answer = bulk->BulkVerifyVolumes(by_node);
    if (!answer.ok()) {
      base::LogError("BulkVerifyVolume.BulkVerifyVolumes Error checking volumes are attached with {}",
                     answer.status().message());
      return base::OkStatus();
    }
    // Walks what was asked, not what was answered, so missing entries are noticed. Example: asked
    // for n1 with {a, b} and n2 with {c}, and answered n1 with {a: true}: a stays attached, b is
    // marked detached because n1 was answered without it, and c stays attached because n2 was not
    // answered at all.
    for (const auto& [node, specs] : by_node) {
      auto node_it = answer->find(node);
      for (const auto& spec : specs) {
        if (node_it == answer->end()) {
          UNICORV_V(2)("VerifyVolumesAreAttached.BulkVerifyVolumes failed for node {} and leaving volume {} as attached",
                       Quote(node), Quote(spec->Name()));
          continue;
        }
        auto s = node_it->second.find(spec.get());
        if (s != node_it->second.end() && s->second) continue;
        UNICORV_V(2)("VerifyVolumesAreAttached.BulkVerifyVolumes failed for node {} and volume {}", Quote(node),
                     Quote(spec->Name()));
        // A spec without a name in names can't be recorded and is passed over; as above, the key
        // is the spec's address.
        if (auto n = names.find(spec.get()); n != names.end()) asw->MarkVolumeAsDetached(n->second, node);
      }
    }
    return base::OkStatus();
  };
}

}  // namespace

// Returns an empty function when there is no client, which the users of the getter report as
// Unavailable. Otherwise the lambda shares ownership of the client, so it stays valid as long as
// the getter does.
GetNodeFunc NodeGetterFromClient(std::shared_ptr<client::corvane::Clientset> client) {
  if (!client) return nullptr;
  return [client](const std::string& name) -> base::Result<v1::Node> {
    auto [node, err] = client->CoreV1()->Nodes().Get(name, {});
    // NotFound is mapped explicitly because VerifySafeToDetach branches on that code: it lets a
    // detach go ahead when the node is gone, and other errors block it.
    if (machinery::api::errors::IsNotFound(err)) return base::NotFound(err.Text());
    if (err) return err.ToStatus();
    return node;
  };
}

// The caller owns the generator, but plugins stays borrowed. Both get_node and rec may be empty:
// node checks then fail as Unavailable, and pod events are dropped.
std::unique_ptr<OperationGenerator> NewOperationGenerator(GetNodeFunc get_node, const VolumePluginMgr* plugins,
                                                          std::shared_ptr<record::EventRecorder> rec,
                                                          bool check_node_capabilities) {
  return std::make_unique<Generator>(std::move(get_node), plugins, std::move(rec), check_node_capabilities);
}

}  // namespace unicorv::pkg::volume::util::operationexecutor
