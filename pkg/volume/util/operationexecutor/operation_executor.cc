/*
 * Turns requests on volumes into operations, run on threads of their own under a table that
 * refuses conflicting ones, and builds the messages the volume records use in logs, events and
 * errors. A request first has the generator build its operation on the caller's thread, then
 * offers it to the table under a volume and pod key; the choice of key decides what may run side
 * by side. The returned status tells whether the operation was started, not how it ended.
 * Attachment checks are sorted per plug-in into bulk checks or per-node ones.
 */
#include "pkg/volume/util/operationexecutor/operation_executor.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/util/operationmap/exponentialbackoff/exponential_backoff.h"

namespace unicorv::pkg::volume::util::operationexecutor {
namespace {

using base::strings::Quote;
namespace npo = ::unicorv::pkg::volume::util::nestedpendingoperations;

// The leading colon belongs to the suffix, so a message without an error ends with no stray colon:
// "boom" gives ": boom", an OK status gives "".
std::string ErrSuffix(const base::Status& err) { return err.ok() ? "" : ": " + err.message(); }

// Prefix "Attach failed", name d1, details (UniqueName: "u") and suffix ": boom" give: Attach
// failed for volume "d1" (UniqueName: "u") : boom. The space before the suffix is there even when
// the suffix is empty.
std::string Detailed(const std::string& prefix, const std::string& name, const std::string& details,
                     const std::string& suffix) {
  return fmt::format("{} for volume {} {} {}", prefix, Quote(name), details, suffix);
}
std::string Simple(const std::string& prefix, const std::string& name, const std::string& suffix) {
  return fmt::format("{} for volume {} {}", prefix, Quote(name), suffix);
}
// The built text is the whole message: a '%' in it stays as it is.
base::Status AsError(const base::Status& err, std::string text) {
  // The cause's code is kept so callers can still branch on it. An OK cause becomes kUnknown,
  // since keeping its code would turn a reported failure into a success.
  return base::Status(err.ok() ? base::Code::kUnknown : err.code(), std::move(text));
}
// A volume known only from a node's status may have no spec, and its messages must still be
// printable.
std::string SpecDisplay(const SpecPtr& spec) { return spec ? spec->Name() : "nil"; }

}  // namespace

bool IsExponentialBackoff(const base::Status& err) {
  return pkg::util::operationmap::exponentialbackoff::IsExponentialBackoff(err);
}

// The four message operations of every record, from its display name and
// its details.
#define UNICORV_VOLUME_MESSAGES(Record, DISPLAY, DETAILS)                                                \
  std::string Record::GenerateMsgDetailed(const std::string& prefix, const std::string& suffix) const {  \
    return Detailed(prefix, DISPLAY, DETAILS, suffix);                                                   \
  }                                                                                                      \
  Msg Record::GenerateMsg(const std::string& prefix, const std::string& suffix) const {                  \
    return {Simple(prefix, DISPLAY, suffix), Detailed(prefix, DISPLAY, DETAILS, suffix)};                \
  }                                                                                                      \
  base::Status Record::GenerateErrorDetailed(const std::string& prefix, const base::Status& err) const { \
    return AsError(err, GenerateMsgDetailed(prefix, ErrSuffix(err)));                                    \
  }                                                                                                      \
  Err Record::GenerateError(const std::string& prefix, const base::Status& err) const {                  \
    Msg m = GenerateMsg(prefix, ErrSuffix(err));                                                         \
    return {AsError(err, m.simple), AsError(err, m.detailed)};                                           \
  }

// The display and details arguments are pasted into member functions, so they name the record's
// own fields directly. They are evaluated anew for each message, which is why the pod's fields are
// guarded against a null pod there.
UNICORV_VOLUME_MESSAGES(VolumeToAttach, SpecDisplay(VolumeSpec),
                        fmt::format("(UniqueName: {}) from node {}", Quote(VolumeName), Quote(NodeName)))
UNICORV_VOLUME_MESSAGES(AttachedVolume, SpecDisplay(VolumeSpec),
                        fmt::format("(UniqueName: {}) on node {}", Quote(VolumeName), Quote(NodeName)))
UNICORV_VOLUME_MESSAGES(VolumeToMount, SpecDisplay(VolumeSpec),
                        fmt::format("(UniqueName: {}) pod {} (UID: {})", Quote(VolumeName),
                                    Quote(Pod ? Pod->ObjectMeta.Name : ""), Quote(Pod ? Pod->ObjectMeta.UID : "")))
UNICORV_VOLUME_MESSAGES(MountedVolume, OuterVolumeSpecName,
                        fmt::format("(UniqueName: {}) pod {} (UID: {})", Quote(VolumeName), Quote(PodName),
                                    Quote(PodUID)))
#undef UNICORV_VOLUME_MESSAGES

namespace {

// Holds the table and the generator for the executor's whole life. Whole-volume work uses an empty
// pod in its key, and work for a single pod uses the pod's UID, so two pods can proceed on one
// volume while device work excludes both.
class Executor final : public OperationExecutor {
 public:
  // The callback is set before an operation can start. It runs under the table's lock, so it must
  // not call back into this executor, not even to ask whether something is pending.
  Executor(std::unique_ptr<OperationGenerator> g, std::function<void()> on_done) : pending_(true), gen_(std::move(g)) {
    if (on_done) pending_.OnComplete(std::move(on_done));
  }
  // Members are destroyed in reverse order, so gen_ goes before pending_. Waiting here keeps the
  // generator alive until the running operations have finished; the table's own wait would come
  // too late.
  ~Executor() override { pending_.WaitIdle(); }

  base::Status AttachVolume(const VolumeToAttach& v, ActualStateOfWorldAttacherUpdater* asw) override {
    return Start(gen_->GenerateAttachVolumeFunc(v, asw), v.VolumeName, "");
  }
  base::Status DetachVolume(const AttachedVolume& v, bool verify, ActualStateOfWorldAttacherUpdater* asw) override {
    return Start(gen_->GenerateDetachVolumeFunc(v, verify, asw), v.VolumeName, "");
  }
  bool IsOperationPending(const UniqueVolumeName& volume, const UniquePodName& pod) const override {
    return pending_.IsOperationPending(volume, pod);
  }
  base::Status MountVolume(std::chrono::milliseconds timeout, const VolumeToMount& v,
                           ActualStateOfWorldMounterUpdater* asw, bool remount) override {
    // An attachable volume's mount includes its device: one per volume.
    std::string pod = v.PluginIsAttachable || !v.Pod ? "" : v.Pod->ObjectMeta.UID;
    // The operation is built even when the key turns out to be busy; the table then refuses it and
    // it is dropped unrun.
    return Start(gen_->GenerateMountVolumeFunc(timeout, v, asw, remount), v.VolumeName, pod);
  }
  base::Status UnmountDevice(const AttachedVolume& v, ActualStateOfWorldMounterUpdater* asw,
                             mount::Interface* mounter) override {
    return Start(gen_->GenerateUnmountDeviceFunc(v, asw, mounter), v.VolumeName, "");
  }
  base::Status UnmountVolume(const MountedVolume& v, ActualStateOfWorldMounterUpdater* asw) override {
    // Keyed by the pod's UID, like a mount that is not attachable, so a mount and an unmount for
    // the same pod and volume cannot overlap.
    return Start(gen_->GenerateUnmountVolumeFunc(v, asw), v.VolumeName, v.PodUID);
  }
  base::Status VerifyControllerAttachedVolume(const VolumeToMount& v, const std::string& node,
                                              ActualStateOfWorldAttacherUpdater* asw) override {
    // The generator hands back the operation itself here, with no build error to check first, so
    // Start is not needed.
    return pending_.Run(v.VolumeName, "", gen_->GenerateVerifyControllerAttachedVolumeFunc(v, node, asw));
  }
  base::Status VerifyVolumesAreAttachedPerNode(const std::vector<AttachedVolume>& volumes, const std::string& node,
                                               ActualStateOfWorldAttacherUpdater* asw) override {
    // An empty volume name conflicts with nothing in the table, so checks of several nodes can run
    // at the same time.
    return pending_.Run("", "", gen_->GenerateVolumesAreAttachedFunc(volumes, node, asw));
  }
  void VerifyVolumesAreAttached(const std::map<std::string, std::vector<AttachedVolume>>& by_node,
                                ActualStateOfWorldAttacherUpdater* asw) override;
  // Waits for running operations only. Waiting for an empty table could block for good, as a
  // failed entry stays until a later run of its key succeeds.
  void Wait() override { pending_.WaitIdle(); }

 private:
  // A build error is returned before the table is reached, so it leaves no entry and no back-off
  // behind.
  base::Status Start(base::Result<Operation> op, const std::string& volume, const std::string& pod) {
    if (!op.ok()) return op.status();
    return pending_.Run(volume, pod, std::move(*op));
  }

  npo::NestedPendingOperations pending_;
  std::unique_ptr<OperationGenerator> gen_;
};

// Sorts volumes in one pass, then starts one bulk check per plug-in. With a node listing A (bulk),
// B (not bulk) and C (bulk), A is put in the bulk set, B starts a check of the node's whole list,
// and C is not visited; A is thus covered by both checks. Problems are logged and do not stop the
// rest.
void Executor::VerifyVolumesAreAttached(const std::map<std::string, std::vector<AttachedVolume>>& by_node,
                                        ActualStateOfWorldAttacherUpdater* asw) {
  std::map<std::string, SpecsByNode> bulk;
  std::map<std::string, SpecNames> names;
  const VolumePluginMgr* plugins = gen_->GetVolumePluginMgr();
  for (const auto& [node, volumes] : by_node) {
    for (const auto& v : volumes) {
      // A plug-in can only be looked up by spec, so a volume without one is passed over.
      if (!v.VolumeSpec) {
        base::LogError("VerifyVolumesAreAttached: nil spec for volume {}", v.VolumeName);
        continue;
      }
      auto plugin = plugins->FindPluginBySpec(*v.VolumeSpec);
      if (!plugin.ok() || !*plugin) {
        base::LogError(
            "VolumesAreAttached.FindPluginBySpec failed for volume {} (spec.Name: {}) on node {} with error: {}",
            Quote(v.VolumeName), Quote(v.VolumeSpec->Name()), Quote(v.NodeName),
            plugin.ok() ? "no plug-in" : plugin.status().message());
        continue;
      }
      if ((*plugin)->SupportsBulkVolumeVerification()) {
        std::string name = (*plugin)->GetPluginName();
        bulk[name][node].push_back(v.VolumeSpec);
        // Keyed by the address of the spec object, so the check can get from a spec back to its
        // unique volume name.
        names[name][v.VolumeSpec.get()] = v.VolumeName;
        continue;
      }
      // This node's whole list is checked one by one instead.
      if (auto st = VerifyVolumesAreAttachedPerNode(volumes, node, asw); !st.ok()) {
        base::LogError("BulkVerifyVolumes.VerifyVolumesAreAttached verifying volumes on node {} with {}", Quote(node),
                       st.message());
      }
      // Leaves this node's list, as the check just requested covers all of it; the outer loop goes
      // on with the next node.
      break;
    }
  }
  for (const auto& [plugin, specs] : bulk) {
    // names has an entry for every plug-in in bulk, because the two are filled together above.
    Operation op = gen_->GenerateBulkVolumeVerifyFunc(specs, plugin, names[plugin], asw);
    // The plug-in's name keys the check: one bulk check per plug-in at a time.
    if (auto st = pending_.Run(plugin, "", std::move(op)); !st.ok()) {
      base::LogError("BulkVerifyVolumes.Run Error bulk volume verification for plugin {}  with {}", Quote(plugin),
                     st.message());
    }
  }
}

}  // namespace

std::unique_ptr<OperationExecutor> NewOperationExecutor(std::unique_ptr<OperationGenerator> generator,
                                                        std::function<void()> on_done) {
  // The executor takes over the generator, and an empty on_done simply means no callback is set.
  return std::make_unique<Executor>(std::move(generator), std::move(on_done));
}

}  // namespace unicorv::pkg::volume::util::operationexecutor
