/*
 * Turns pod and node events into changes of two shared caches, the desired and the actual state of
 * the world, and leaves acting on them to the reconciler and populator loops. Pod handlers write
 * the desired state; node handlers register managed nodes there and update the mounted marks in
 * the actual state. New builds the object, then initializes the plug-ins, then registers the
 * handlers. Once the informers have synced, Start fills the actual state, then the desired state,
 * and only then starts the loops. Destruction waits for running operations first.
 */
#include "pkg/controller/volume/attachdetach/attach_detach_controller.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "client/corvane/events/event_sink.h"
#include "pkg/controller/controller_utils.h"
#include "pkg/controller/volume/attachdetach/util/util.h"

namespace unicorv::pkg::controller::volume::attachdetach {

namespace {

namespace cachetools = ::unicorv::client::tools::cache;

// Gives the object an item carries, looking inside a tombstone for the last known one. The result
// is null when there is no object reference, so callers check it before use.
template <typename T>
std::shared_ptr<const T> ObjectOf(const cachetools::Item& item) {
  const cachetools::Item* it = &item;
  if (const auto* t = item.tombstone()) it = &t->Obj;
  if (const auto* ref = it->object_ref()) return client::listers::As<T>(*ref);
  return nullptr;
}

}  // namespace

// The operation name must match exactly to get its own text; any other name falls through to the
// general one. "GetSecret" gives "GetSecret unsupported in attachDetachController".
std::string AttachDetachController::RefusalText(std::string_view op) const {
  if (op == "GetSecret" || op == "GetConfigMap") return fmt::format("{} unsupported in attachDetachController", op);
  if (op == "GetNodeLabels") return "GetNodeLabels() unsupported in Attach/Detach controller";
  if (op == "GetHostIP") return "GetHostIP() not supported by Attach/Detach controller's VolumeHost implementation";
  return fmt::format("{} not supported by Attach/Detach controller's VolumeHost implementation", op);
}

// Needs a non-null InformerFactory, which New checks first. The parts built in the body hold raw
// pointers to earlier ones, so they are created in the order of use: caches, executor, updater,
// reconciler, populator. The class declares them in that order too, so destruction runs from users
// to used.
AttachDetachController::AttachDetachController(Parameters p)
    : client_(p.Client),
      cloud_(std::move(p.Cloud)),
      clock_(p.Clock ? p.Clock : &base::clock::RealClock::Get()),
      claims_(p.InformerFactory->Core().V1().PersistentVolumeClaims().Lister()),
      volumes_(p.InformerFactory->Core().V1().PersistentVolumes().Lister()),
      pods_(p.InformerFactory->Core().V1().Pods().Lister()),
      nodes_(p.InformerFactory->Core().V1().Nodes().Lister()) {
  // broadcaster_ is set only when the controller makes its own recorder. With a recorder passed in
  // it stays null, and shutting down the event path is left to the caller.
  if (p.Recorder) {
    recorder_ = p.Recorder;
  } else {
    auto r = ::unicorv::client::corvane::events::NewEventRecording(client_, "attachdetach");
    broadcaster_ = std::move(r.broadcaster);
    recorder_ = std::move(r.recorder);
  }
  // Takes the address of plugins_ while it is still uninitialized; New calls InitPlugins before
  // any handler can use it.
  dsw_ = std::make_unique<cache::DesiredStateOfWorld>(&plugins_);
  asw_ = std::make_unique<cache::ActualStateOfWorld>(clock_);
  executor_ = std::make_unique<pkg::volume::util::operationexecutor::AttachDetachExecutor>(
      &plugins_, recorder_, pkg::volume::util::operationexecutor::NodeGetterFromClient(client_));
  auto patcher = p.Patcher ? p.Patcher : statusupdater::NewClientsetPatcher(client_);
  updater_ = statusupdater::NewNodeStatusUpdater(patcher, nodes_, asw_.get());
  reconciler::Options ro;
  ro.clock = clock_;
  ro.sync_period = p.ReconcilerSyncPeriod;
  ro.disable_sync = p.DisableReconciliationSync;
  reconciler_ =
      std::make_unique<reconciler::Reconciler>(ro, dsw_.get(), asw_.get(), executor_.get(), updater_.get(), recorder_);
  populator::Options po;
  po.clock = clock_;
  populator_ = std::make_unique<populator::DesiredStateOfWorldPopulator>(po, pods_, dsw_.get(), &plugins_, claims_,
                                                                          volumes_);
}

base::Result<std::shared_ptr<AttachDetachController>> AttachDetachController::New(Parameters p) {
  // Has to come before construction, since the constructor dereferences the factory to get its
  // listers.
  if (!p.InformerFactory) return base::InvalidArgument("attach/detach controller needs an informer factory");
  auto* f = p.InformerFactory;
  // Taken out of the parameters before they are moved into the constructor.
  auto plugins = p.Plugins;
  auto c = std::make_shared<AttachDetachController>(std::move(p));
  // The plug-ins get the controller as their host, so it must be fully built by now. On failure it
  // is dropped before any handler has been registered.
  if (auto st = c->plugins_.InitPlugins(std::move(plugins), c.get()); !st.ok()) {
    return base::InvalidArgument(
        fmt::format("Could not initialize volume plugins for Attach/Detach Controller: {}", st.message()));
  }
  // The handlers stay with the informers, which may outlive the controller. A weak pointer keeps
  // them from extending its life: an event after its end does nothing, and a successful lock holds
  // it for the length of the call.
  std::weak_ptr<AttachDetachController> weak = c;
  auto pods = std::make_shared<cachetools::ResourceEventHandlerFuncs>();
  pods->AddFunc = [weak](const cachetools::Item& o) {
    auto self = weak.lock();
    // The extra object_ref check drops a tombstone, which ObjectOf alone would unwrap; only a live
    // pod counts as an add.
    if (auto pod = ObjectOf<v1::Pod>(o); self && pod && o.object_ref()) self->PodAdd(pod);
  };
  pods->UpdateFunc = [weak](const cachetools::Item&, const cachetools::Item& n) {
    auto self = weak.lock();
    if (auto pod = ObjectOf<v1::Pod>(n); self && pod) self->PodUpdate(pod);
  };
  pods->DeleteFunc = [weak](const cachetools::Item& o) {
    auto self = weak.lock();
    // A tombstone is accepted here, so a pod whose delete event was missed is still processed from
    // its last known state.
    if (auto pod = ObjectOf<v1::Pod>(o); self && pod) self->PodDelete(pod);
  };
  auto pi = f->Core().V1().Pods().Informer();
  pi->AddEventHandler(pods);
  auto nodes = std::make_shared<cachetools::ResourceEventHandlerFuncs>();
  nodes->AddFunc = [weak](const cachetools::Item& o) {
    auto self = weak.lock();
    if (auto node = ObjectOf<v1::Node>(o); self && node) self->NodeAdd(*node);
  };
  nodes->UpdateFunc = [weak](const cachetools::Item&, const cachetools::Item& n) {
    auto self = weak.lock();
    if (auto node = ObjectOf<v1::Node>(n); self && node) self->NodeUpdate(*node);
  };
  nodes->DeleteFunc = [weak](const cachetools::Item& o) {
    auto self = weak.lock();
    if (auto node = ObjectOf<v1::Node>(o); self && node) self->NodeDelete(*node);
  };
  auto ni = f->Core().V1().Nodes().Informer();
  ni->AddEventHandler(nodes);
  // Claims and volumes get no handlers. Their informers are needed because the listers resolve pod
  // volumes through them, so the start must wait for them as well.
  auto ci = f->Core().V1().PersistentVolumeClaims().Informer();
  auto vi = f->Core().V1().PersistentVolumes().Informer();
  c->synced_ = {[pi] { return pi->HasSynced(); }, [ni] { return ni->HasSynced(); }, [ci] { return ci->HasSynced(); },
                [vi] { return vi->HasSynced(); }};
  return c;
}

AttachDetachController::~AttachDetachController() {
  // Running operations may still use the caches and the recorder, so they finish before the
  // broadcaster shuts down and before any member is destroyed.
  executor_->WaitForCompletion();
  if (broadcaster_) broadcaster_->Shutdown();
}

// The callbacks capture a plain this, so the caller must keep the controller alive until the run
// has ended.
std::shared_ptr<controller::StartedWorkers> AttachDetachController::Start(std::stop_token stop) {
  return controller::StartWorkers(
      {.starting = "Starting attach detach controller",
       .shutting = "Shutting down attach detach controller",
       .cache = "attach detach",
       .synced = synced_,
       .on_synced =
           [this, stop] {
             // Runs before the desired state is filled for two reasons: it registers nodes that
             // pods are then placed on, and the next pass looks up attached volumes in the actual
             // state. An error is logged and the start goes on.
             if (auto st = PopulateActualStateOfWorld(); !st.ok()) {
               base::LogError("Error populating the actual state of world: {}", st.message());
             }
             if (auto st = PopulateDesiredStateOfWorld(); !st.ok()) {
               base::LogError("Error populating the desired state of world: {}", st.message());
             }
             // Both loops on the clock's timers: a thread only while a pass runs.
             loops_ = {reconciler_->Start(stop), populator_->Start(stop)};
           },
       .on_end = [this] { loops_ = {}; }},
      stop);
}

// The temporary handle lives until the end of the statement, so it stays valid throughout Wait.
void AttachDetachController::Run(std::stop_token stop) { Start(stop)->Wait(); }

// A pod without a node has nowhere to attach to and is ignored. For the others the event itself
// does not settle the direction: DetermineVolumeAction may answer false, and the pod's volumes are
// then taken out, as on a delete.
void AttachDetachController::PodAdd(const std::shared_ptr<const v1::Pod>& pod) {
  if (pod->Spec.NodeName.empty()) return;
  bool add = util::DetermineVolumeAction(pod.get(), *dsw_, true);
  util::ProcessPodVolumes(pod, add, *dsw_, plugins_, claims_, volumes_);
}

void AttachDetachController::PodUpdate(const std::shared_ptr<const v1::Pod>& pod) { PodAdd(pod); }

void AttachDetachController::PodDelete(const std::shared_ptr<const v1::Pod>& pod) {
  // Always a removal, whatever state the pod was last seen in.
  util::ProcessPodVolumes(pod, false, *dsw_, plugins_, claims_, volumes_);
}

void AttachDetachController::AddNodeToDswp(const v1::Node& node) {
  const auto& a = node.ObjectMeta.Annotations;
  // Only the presence of the annotation matters; its value is not read.
  if (!a.count(kControllerManagedAnnotation)) return;
  auto keep = a.find(kKeepTerminatedPodVolumesAnnotation);
  // Only the exact text "true" keeps the volumes of terminated pods; a missing annotation or
  // "True" counts as false.
  dsw_->AddNode(node.ObjectMeta.Name, keep != a.end() && keep->second == "true");
}

// Walks the volumes the actual state has for the node, not the reported list. With a and b
// attached and b and c reported in use, a is marked unmounted, b mounted, and c is ignored. A
// failed mark is logged and the rest go on. Only the start-up pass sets force.
void AttachDetachController::ProcessVolumesInUse(const std::string& node, const std::vector<std::string>& in_use,
                                                 bool force) {
  UNICORV_V(4)("processVolumesInUse for node {}", base::strings::Quote(node));
  for (const auto& v : asw_->GetAttachedVolumesForNode(node)) {
    bool mounted = std::find(in_use.begin(), in_use.end(), v.VolumeName) != in_use.end();
    if (auto st = asw_->SetVolumeMountedByNode(v.VolumeName, node, mounted, force); !st.ok()) {
      base::LogWarning("SetVolumeMountedByNode({}, {}, \"{}\") returned an error: {}",
                       base::strings::Quote(v.VolumeName), base::strings::Quote(node),
                       mounted, st.message());
    }
  }
}

void AttachDetachController::NodeUpdate(const v1::Node& node) {
  AddNodeToDswp(node);
  ProcessVolumesInUse(node.ObjectMeta.Name, node.Status.VolumesInUse, false);
}

void AttachDetachController::NodeAdd(const v1::Node& node) {
  NodeUpdate(node);
  // On top of the update, requests a status write, so a newly seen node gets its attached list
  // written even if no volume changes.
  asw_->SetNodeStatusUpdateNeeded(node.ObjectMeta.Name);
}

// A failed removal from the desired state is only logged, and the mounted marks are still updated
// from the node's last known status.
void AttachDetachController::NodeDelete(const v1::Node& node) {
  if (auto st = dsw_->DeleteNode(node.ObjectMeta.Name); !st.ok()) {
    base::LogInfo("error removing node {} from desired-state-of-world: {}", base::strings::Quote(node.ObjectMeta.Name),
                  st.message());
  }
  ProcessVolumesInUse(node.ObjectMeta.Name, node.Status.VolumesInUse, false);
}

// Rebuilds what is attached from each node's recorded status, since the cache starts out empty.
// Only a failed listing is returned as an error; a volume that cannot be marked is logged and
// skipped.
base::Status AttachDetachController::PopulateActualStateOfWorld() {
  UNICORV_V(5)("Populating ActualStateOfworld");
  auto [nodes, err] = nodes_.List(machinery::labels::Selector::Everything());
  if (err) return err.ToStatus();
  for (const auto& node : nodes) {
    for (const auto& attached : node->Status.VolumesAttached) {
      // Node status holds just a name and a device path, so the spec is null here.
      // PopulateDesiredStateOfWorld supplies it when a pod uses the volume.
      if (auto st = asw_->MarkVolumeAsAttached(attached.Name, nullptr, node->ObjectMeta.Name, attached.DevicePath);
          !st.ok()) {
        base::LogError("Failed to mark the volume as attached: {}", st.message());
        continue;
      }
      // Must follow the mark, because only volumes already in the actual state are visited: with a
      // and b attached, the first round covers a and the second covers both.
      ProcessVolumesInUse(node->ObjectMeta.Name, node->Status.VolumesInUse, true);
      AddNodeToDswp(*node);
    }
  }
  return base::OkStatus();
}

// Reads the path from the cached node's status, matching the unique volume name exactly. A node
// that cannot be read and a volume not listed both come back as NotFound.
base::Result<std::string> AttachDetachController::NodeVolumeDevicePath(const std::string& volume,
                                                                        const std::string& node) {
  auto [n, err] = nodes_.Get(node);
  if (err || !n) return base::NotFound(err.Text());
  for (const auto& a : n->Status.VolumesAttached) {
    if (a.Name == volume) return a.DevicePath;
  }
  return base::NotFound(fmt::format("Volume {} not found on node {}", volume, node));
}

base::Status AttachDetachController::PopulateDesiredStateOfWorld() {
  UNICORV_V(5)("Populating DesiredStateOfworld");
  auto [pods, err] = pods_.List(machinery::labels::Selector::Everything());
  if (err) return err.ToStatus();
  for (const auto& pod : pods) {
    // Takes the same path as an add event, so unscheduled or finished pods are treated alike at
    // start-up and later. The loop below only completes entries of the actual state.
    PodAdd(pod);
    const auto& ns = pod->ObjectMeta.Namespace;
    for (const auto& v : pod->Spec.Volumes) {
      auto spec = util::CreateVolumeSpec(v, ns, claims_, volumes_);
      if (!spec.ok()) {
        base::LogError("Error creating spec for volume {}, pod {}/{}: {}", base::strings::Quote(v.Name),
                       base::strings::Quote(ns),
                       base::strings::Quote(pod->ObjectMeta.Name), spec.status().message());
        continue;
      }
      auto plugin = plugins_.FindAttachablePluginBySpec(**spec);
      // A failed lookup and a null plug-in are handled alike. Many volume types need no attaching,
      // so this is logged at a high verbosity level and not as an error.
      if (!plugin.ok() || !*plugin) {
        UNICORV_V(10)("Skipping volume {} for pod {}/{}: it does not implement attacher interface. err={}",
                      base::strings::Quote(v.Name), base::strings::Quote(ns),
                          base::strings::Quote(pod->ObjectMeta.Name),
                              plugin.ok() ? "<nil>" : plugin.status().message());
        continue;
      }
      // This is the name under which the actual state keys its volumes, which lets a pod's volume
      // be matched with one learnt from node status.
      auto unique = pkg::volume::GetUniqueVolumeNameFromSpec(**plugin, **spec);
      if (!unique.ok()) {
        base::LogError("Failed to find unique name for volume {}, pod {}/{}: {}", base::strings::Quote(v.Name),
                       base::strings::Quote(ns),
                       base::strings::Quote(pod->ObjectMeta.Name), unique.status().message());
        continue;
      }
      // Volumes learnt from node status get the spec a pod gives them.
      if (asw_->VolumeNodeExists(*unique, pod->Spec.NodeName)) {
        // Marking again takes a device path along with the spec, so the recorded one is looked up
        // and passed back in.
        auto device = NodeVolumeDevicePath(*unique, pod->Spec.NodeName);
        if (!device.ok()) {
          base::LogError("Failed to find device path: {}", device.status().message());
          continue;
        }
        // Repeats the mark made from node status, this time with a real spec in place of the null
        // one.
        if (auto st = asw_->MarkVolumeAsAttached(*unique, *spec, pod->Spec.NodeName, *device); !st.ok()) {
          base::LogError("Failed to update volume spec for node {}: {}", pod->Spec.NodeName, st.message());
        }
      }
    }
  }
  // Success here means the pods could be listed; volumes skipped above appear only in the log.
  return base::OkStatus();
}

}  // namespace unicorv::pkg::controller::volume::attachdetach
