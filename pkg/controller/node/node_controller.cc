/*
 * Builds the node controller, feeds it informer events and runs its periodic work. New checks the
 * settings, puts listers, taint manager and CIDR allocator in place, and only then registers the
 * handlers that read them. Pod and node events go on to the allocator and the taint manager, while
 * Run waits for the caches and starts the monitor pass and the eviction or tainting pass on
 * timers. The active zone queues are shared between threads and are read here under evictor_mu_.
 */
#include "pkg/controller/node/node_controller.h"

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/metrics/metrics.h"
#include "client/listers/lister.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/runtime/runtime.h"
#include "machinery/util/wait/periodic.h"
#include "machinery/util/wait/wait.h"
#include "pkg/controller/controller_utils.h"
#include "client/corvane/events/event_sink.h"
#include "pkg/controller/node/metrics.h"
#include "pkg/controller/node/cloud_allocator.h"
#include "pkg/controller/node/range_allocator.h"
#include "pkg/controller/rate_limiter_metric.h"
#include "pkg/controller/event_items.h"
#include "pkg/util/version/version.h"

namespace unicorv::pkg::controller::node {

namespace {

// The object of a delete notification: itself or the one its tombstone
// holds; null (after an error log) for anything else.
template <typename T>
std::shared_ptr<const T> DeletedObject(const cache::Item& item, const char* kind) {
  if (auto o = ObjectOf<T>(item)) return o;
  // A cache that missed the delete itself sends a tombstone with the last state it knew, which may
  // be out of date.
  const auto* tomb = item.tombstone();
  if (!tomb) {
    base::LogError("Received unexpected object: {}", item.Describe());
    return nullptr;
  }
  auto o = ObjectOf<T>(tomb->Obj);
  if (!o) base::LogError("DeletedFinalStateUnknown contained non-{} object: {}", kind, tomb->Obj.Describe());
  return o;
}

// Pods being deleted on nodes below this version are removed by the controller itself, see
// MaybeDeleteTerminatingPod.
const pkg::util::version::Version& GracefulDeletionVersion() {
  static const auto v = pkg::util::version::MustParseSemantic("v1.1.0");
  return v;
}

}  // namespace

// The lowest agent version whose pods may be marked NotReady. It sits outside the unnamed
// namespace because monitor.cc declares and calls it.
const pkg::util::version::Version& PodReadinessVersion() {
  static const auto v = pkg::util::version::MustParseSemantic("v1.2.0");
  return v;
}

std::string_view ZoneStateName(ZoneState s) {
  switch (s) {
    case ZoneState::kInitial:
      return "Initial";
    case ZoneState::kNormal:
      return "Normal";
    case ZoneState::kPartialDisruption:
      return "PartialDisruption";
    case ZoneState::kFullDisruption:
      return "FullDisruption";
    case ZoneState::kNone:
      return "";
  }
  // Reached only by a value outside the enum. With no default in the switch, compilers can warn
  // when a new state is not handled.
  return "";
}

v1::Taint NoExecuteTaint(const char* key) {
  v1::Taint t;
  t.Key = key;
  t.Effect = "NoExecute";
  return t;
}

// Joins region and zone with a three-character separator containing a NUL, so that the two parts
// stay apart. Region "r1" and zone "a" give a key of 2 + 3 + 1 = 6 characters. If just one label
// is set, the separator is still there; with neither, the key is empty, and all such nodes share
// one zone.
std::string GetZoneKey(const v1::Node& node) {
  const auto& l = node.ObjectMeta.Labels;
  if (l.empty()) return "";
  auto region = l.count(kRegionFailureDomainLabel) ? l.at(kRegionFailureDomainLabel) : "";
  auto zone = l.count(kZoneFailureDomainLabel) ? l.at(kZoneFailureDomainLabel) : "";
  if (region.empty() && zone.empty()) return "";
  // The explicit length 3 is needed, as a string built from the bare literal would end at the NUL.
  return region + std::string(":\0:", 3) + zone;
}

// Matches names that end in "master", or in "master-" followed by exactly three characters.
// "x-master-abc" matches because "master-" ends three characters before the end; "x-master-ab"
// does not.
bool IsMasterNode(const std::string& name) {
  auto ends = [&](std::string_view suffix, size_t from_end) {
    // Checked first, because the unsigned subtraction below would wrap around for a short name.
    if (name.size() < suffix.size() + from_end) return false;
    return std::string_view(name).substr(name.size() - from_end - suffix.size(), suffix.size()) == suffix;
  };
  if (ends("master", 0)) return true;
  return name.size() >= 10 && ends("master-", 3);
}

// Taint based evictions take effect only if the taint manager runs too. That initializer reads the
// member settings_, the parameter having been moved from, and so relies on settings_ being
// declared before it. Without a clock in the options, the real one is used.
NodeController::NodeController(std::shared_ptr<API> api, Settings settings, Options options)
    : api_(std::move(api)),
      settings_(std::move(settings)),
      use_taint_based_evictions_(settings_.use_taint_based_evictions && settings_.run_taint_manager),
      clock_(options.clock ? options.clock : &base::clock::RealClock::Get()),
      cloud_(options.cloud),
      recorder_(std::move(options.recorder)) {}

// The broadcasters exist only if New created the event recording itself; with a recorder passed
// in, both are null.
NodeController::~NodeController() {
  if (broadcaster_) broadcaster_->Shutdown();
  if (allocator_broadcaster_) allocator_broadcaster_->Shutdown();
}

// Returns an error instead of a controller when the settings do not fit together, the nodes cannot
// be listed in time or the allocator cannot be built. It can block for the whole node list timeout
// if node CIDRs are allocated.
base::Result<std::shared_ptr<NodeController>> NodeController::New(
    client::informers::SharedInformerFactory& factory, std::shared_ptr<client::corvane::Clientset> client,
    Settings settings, Options options) {
  Register();
  if (!client && !options.api) return base::InvalidArgument("corvClient is nil when starting NodeController");
  if (settings.allocate_node_cidrs) {
    if (!settings.cluster_cidr) {
      return base::InvalidArgument("NodeController: Must specify clusterCIDR if allocateNodeCIDRs == true.");
    }
    // A larger prefix means a smaller range: a /16 cluster holds 256 ranges of /24, while a /25
    // cluster could not hold even one.
    if (settings.cluster_cidr->prefix > settings.node_cidr_mask_size) {
      return base::InvalidArgument(
          "NodeController: Invalid clusterCIDR, mask size of clusterCIDR must be less than nodeCIDRMaskSize.");
    }
  }
  auto api = options.api ? options.api : NewAPI(client);
  ::unicorv::client::corvane::events::EventRecording events, allocator_events;
  std::shared_ptr<client::tools::record::EventRecorder> allocator_recorder = options.recorder;
  if (!options.recorder) {
    base::LogInfo("Sending events to api server.");
    events = ::unicorv::client::corvane::events::NewEventRecording(client, "controllermanager");
    options.recorder = events.recorder;
    allocator_recorder = events.recorder;
    // The allocators' events come from a source of their own.
    if (settings.allocate_node_cidrs) {
      allocator_events = ::unicorv::client::corvane::events::NewEventRecording(client, "cidrAllocator");
      allocator_recorder = allocator_events.recorder;
    }
  }
  if (client) RegisterRateLimiterMetric("node_controller", client.get());
  // Read out now because options is moved into the controller below.
  auto node_list_timeout = options.node_list_timeout, node_list_interval = options.node_list_interval;
  auto stop = options.stop;
  auto c = std::make_shared<NodeController>(api, std::move(settings), std::move(options));
  c->broadcaster_ = std::move(events.broadcaster);
  c->allocator_broadcaster_ = std::move(allocator_events.broadcaster);
  if (c->settings_.use_taint_based_evictions) base::LogInfo("NodeController is using taint based evictions.");

  // The informers keep the handlers, and the handlers keep only a weak pointer. They therefore do
  // not prolong the controller's life, and an event that comes after its end is dropped. While a
  // handler runs, the locked pointer keeps the controller alive.
  std::weak_ptr<NodeController> weak = c;
  auto with = [weak](auto f) {
    return [weak, f](auto&&... args) {
      if (auto self = weak.lock()) ((*self).*f)(args...);
    };
  };
  // What the handlers read is in place before the first one is registered:
  // built over informers that run already (construction may come late, on
  // a thread of its own), a registration hands over their objects at once,
  // and none of them may pass a missing lister or taint manager by.
  if (c->settings_.run_taint_manager) {
    c->taint_manager_ = std::make_unique<NoExecuteTaintManager>(api, c->recorder_,
                                                                NoExecuteTaintManager::Options{c->clock_, {}});
  }
  auto nodes = factory.Core().V1().Nodes();
  auto node_informer = nodes.Informer();
  c->node_lister_.emplace(nodes.Lister());
  c->nodes_synced_ = [node_informer] { return node_informer->HasSynced(); };
  auto ds = factory.Extensions().V1beta1().DaemonSets();
  c->daemon_set_lister_.emplace(ds.Lister());
  auto ds_informer = ds.Informer();
  c->daemon_sets_synced_ = [ds_informer] { return ds_informer->HasSynced(); };

  auto pods = factory.Core().V1().Pods();
  auto pod_handlers = std::make_shared<cache::ResourceEventHandlerFuncs>();
  pod_handlers->AddFunc = with(&NodeController::AddPod);
  pod_handlers->UpdateFunc = with(&NodeController::UpdatePod);
  pod_handlers->DeleteFunc = with(&NodeController::DeletePod);
  auto pod_informer = pods.Informer();
  pod_informer->AddEventHandler(pod_handlers);
  c->pods_synced_ = [pod_informer] { return pod_informer->HasSynced(); };

  if (c->settings_.allocate_node_cidrs) {
    // The first try one interval in, then one per interval until the time
    // runs out (or the stop comes).
    std::vector<v1::Node> listed;
    bool have = false;
    auto give_up = c->clock_->Now() + node_list_timeout;
    // The deadline is checked before the wait, not after it. With an interval of 10 s, a timeout
    // of 60 s and calls that fail at once, tries happen at 10, 20, 30, 40, 50 and 60 s.
    while (!have && c->clock_->Now() < give_up && c->clock_->Sleep(node_list_interval, stop)) {
      auto [l, err] = api->ListNodes();
      if (err) {
        base::LogError("Failed to list all nodes: {}", err.Text());
        continue;
      }
      listed = std::move(l);
      have = true;
    }
    // Reached by timeout as well as by a stop. The pod handlers are already registered, but with
    // their weak pointer they do nothing once c is gone.
    if (!have) {
      return base::Unavailable(fmt::format(
          "Failed to list all nodes in {}, cannot proceed without updating CIDR map",
          metav1::Duration{std::chrono::duration_cast<std::chrono::nanoseconds>(node_list_timeout).count()}.String()));
    }
    const auto& t = c->settings_.allocator_type;
    if (t == kRangeAllocator) {
      // The range allocator is given the nodes just listed, so it is built with knowledge of them
      // before any node event arrives.
      auto a = NewRangeAllocator(api, *c->settings_.cluster_cidr, c->settings_.service_cidr,
                                 c->settings_.node_cidr_mask_size, listed, allocator_recorder);
      if (!a.ok()) return a.status();
      c->cidr_allocator_ = std::move(*a);
    } else if (t == kCloudAllocator) {
      auto a = NewCloudAllocator(api, c->cloud_, allocator_recorder);
      if (!a.ok()) return a.status();
      c->cidr_allocator_ = std::move(*a);
    } else {
      return base::InvalidArgument(fmt::format("Invalid CIDR allocator type: {}", t));
    }
  }
  auto node_handlers = std::make_shared<cache::ResourceEventHandlerFuncs>();
  node_handlers->AddFunc = with(&NodeController::AddNode);
  node_handlers->UpdateFunc = with(&NodeController::UpdateNode);
  node_handlers->DeleteFunc = with(&NodeController::DeleteNode);
  // Registered last, after the allocator is in place: AddNode skips allocation when there is none,
  // so nodes handed over earlier would be passed by.
  node_informer->AddEventHandler(node_handlers);
  return c;
}

// A pod may already be terminating when it is first seen, so the check is made here as well as on
// updates. For the taint manager, a null old pod means an addition and a null new pod a deletion.
void NodeController::AddPod(const cache::Item& obj) {
  auto pod = ObjectOf<v1::Pod>(obj);
  if (!pod) return;
  MaybeDeleteTerminatingPod(*pod);
  if (taint_manager_) taint_manager_->PodUpdated(nullptr, pod.get());
}

void NodeController::UpdatePod(const cache::Item& old_obj, const cache::Item& new_obj) {
  auto cur = ObjectOf<v1::Pod>(new_obj);
  if (!cur) return;
  MaybeDeleteTerminatingPod(*cur);
  // The old pod may be null, and the update is still passed on; only the new one is required.
  auto old = ObjectOf<v1::Pod>(old_obj);
  if (taint_manager_) taint_manager_->PodUpdated(old.get(), cur.get());
}

void NodeController::DeletePod(const cache::Item& obj) {
  auto pod = DeletedObject<v1::Pod>(obj, "Pod");
  if (!pod) return;
  if (taint_manager_) taint_manager_->PodUpdated(pod.get(), nullptr);
}

void NodeController::AddNode(const cache::Item& obj) {
  auto n = ObjectOf<v1::Node>(obj);
  if (!n) return;
  if (cidr_allocator_) {
    // A failure here is reported, and the taint manager still learns of the node.
    if (auto err = cidr_allocator_->AllocateOrOccupyCIDR(*n)) {
      HandleError("Error while processing Node Add: " + err.Text());
    }
  }
  if (taint_manager_) taint_manager_->NodeUpdated(nullptr, n.get());
}

void NodeController::UpdateNode(const cache::Item& old_obj, const cache::Item& new_obj) {
  auto cur = ObjectOf<v1::Node>(new_obj);
  auto old = ObjectOf<v1::Node>(old_obj);
  if (!cur || !old) return;
  // Only a node still without a range is tried, which gives one whose allocation failed earlier
  // another chance with its next update.
  if (cidr_allocator_ && cur->Spec.PodCIDR.empty()) {
    if (auto err = cidr_allocator_->AllocateOrOccupyCIDR(*cur)) {
      HandleError("Error while processing Node Add/Delete: " + err.Text());
    }
  }
  if (taint_manager_) taint_manager_->NodeUpdated(old.get(), cur.get());
}

void NodeController::DeleteNode(const cache::Item& obj) {
  auto n = DeletedObject<v1::Node>(obj, "Node");
  if (!n) return;
  if (cidr_allocator_) {
    if (auto err = cidr_allocator_->ReleaseCIDR(*n)) {
      HandleError("Error while processing Node Add/Delete: " + err.Text());
    }
  }
  if (taint_manager_) taint_manager_->NodeUpdated(n.get(), nullptr);
}

// Removes a terminating pod outright if its node runs an agent older than v1.1.0 or one whose
// version cannot be parsed. For v1.0.9 the pod is deleted; for v1.1.0 the method returns and
// leaves the deletion to run its course.
void NodeController::MaybeDeleteTerminatingPod(const v1::Pod& pod) {
  if (!pod.ObjectMeta.DeletionTimestamp) return;
  if (!node_lister_) return;
  auto [node, err] = node_lister_->Get(pod.Spec.NodeName);
  // With its node absent from the cache, the pod is left alone, and this is not reported as an
  // error.
  if (machinery::api::errors::IsNotFound(err) || (!err && !node)) return;
  if (err) {
    HandleError(err.Text());
    return;
  }
  const auto& text = node->Status.NodeInfo.CorvletVersion;
  auto v = pkg::util::version::ParseSemantic(text);
  if (!v.ok()) {
    // The version is the node's own text: quoted, so it cannot break the line.
    base::LogInfo("Couldn't parse version {} of node: {}", base::strings::Quote(text), v.status().message());
  } else if (!v->LessThan(GracefulDeletionVersion())) {
    return;
  }
  // An unreadable version also ends up here, unlike in NodeRunningOutdatedAgent, where it makes
  // the controller leave the pods alone.
  if (auto derr = ForcefullyDeletePod(pod)) HandleError(derr.Text());
}

Error NodeController::ForcefullyDeletePod(const v1::Pod& pod) {
  base::LogInfo("NodeController is force deleting Pod: {}:{}", pod.ObjectMeta.Namespace, pod.ObjectMeta.Name);
  auto err = api_->DeletePod(pod.ObjectMeta.Namespace, pod.ObjectMeta.Name, 0);
  if (!err) {
    UNICORV_V(4)("forceful deletion of {} succeeded", pod.ObjectMeta.Name);
  }
  return err;
}

void NodeController::Run(std::stop_token stop) {
  // A fault escaping the run (the taint manager's, say) is reported by the
  // crash guard, after the shutdown line.
  machinery::util::runtime::HandleCrash([&] { RunGuarded(stop); });
}

// Blocks until the stop is requested or, if that comes first, until the wait for the caches is
// given up. The timer callbacks hold a plain this, so the controller has to outlive the call.
void NodeController::RunGuarded(std::stop_token stop) {
  base::LogInfo("Starting node controller");
  // The destructor logs on each way out, including an exception. Being declared first, it is
  // destroyed last, after both timers.
  struct Bye {
    ~Bye() { base::LogInfo("Shutting down node controller"); }
  } bye;
  // Both passes work from the listers; starting on a half-filled cache would make existing nodes
  // look absent.
  if (!WaitForCacheSync("node", stop, {nodes_synced_, pods_synced_, daemon_sets_synced_})) return;
  namespace wait = machinery::util::wait;
  // The two passes run on the clock's timers; only the taint manager and
  // this call hold a thread.
  wait::Periodic monitor(
      [this] {
        // An error ends only this round, and the next period tries again.
        if (auto err = MonitorNodeStatus()) base::LogError("Error monitoring node status: {}", err.Text());
      },
      {.period = settings_.node_monitor_period}, *clock_);
  wait::Periodic evictions(
      [this] {
        if (use_taint_based_evictions_) {
          DoTaintingPass();
        } else {
          DoEvictionPass();
        }
      },
      {.period = std::chrono::milliseconds(100)}, *clock_);
  if (taint_manager_) {
    // Either branch holds this call until the stop, which keeps the two timers in scope and
    // running.
    taint_manager_->Run(stop);
  } else {
    wait::AwaitStop(stop);
  }
}

// Without a recorder only the log line is written. The text is prefixed with the node, for example
// "Node n1 event: Removing Node n1 from NodeController".
void NodeController::RecordNodeEvent(const std::string& node, const std::string& uid, const std::string& type,
                                     const std::string& reason, const std::string& text) {
  UNICORV_V(2)("Recording {} event message for node {}", text, node);
  if (!recorder_) return;
  v1::ObjectReference ref;
  ref.Kind = "Node";
  ref.Name = node;
  ref.UID = uid;
  recorder_->Event(machinery::runtime::Object::From(ref), type, reason, fmt::format("Node {} event: {}", node, text));
}

// The status text serves both as the event's reason and as the end of its message.
void NodeController::RecordNodeStatusChange(const v1::Node& node, const std::string& status) {
  UNICORV_V(2)("Recording status change {} event message for node {}", status, node.ObjectMeta.Name);
  if (!recorder_) return;
  v1::ObjectReference ref;
  ref.Kind = "Node";
  ref.Name = node.ObjectMeta.Name;
  ref.UID = node.ObjectMeta.UID;
  recorder_->Event(machinery::runtime::Object::From(ref), "Normal", status,
                   fmt::format("Node {} status is now: {}", node.ObjectMeta.Name, status));
}

// Reads the controller's own clock, so a clock given in the options governs the timestamps and
// timeouts. The count is split into seconds and a rest: 1500000000 ns become 1 s and 500000000 ns.
metav1::Time NodeController::Now() const {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
  return metav1::Time::Unix(ns / 1000000000, ns % 1000000000);
}

// Gives -1 for a zone that has no active queue, which sets it apart from a queue whose rate is 0.
float NodeController::ZoneRate(const std::string& zone) {
  base::MutexLock l(evictor_mu_);
  auto& m = ActiveQueues();
  auto it = m.find(zone);
  return it == m.end() ? -1 : it->second->Rate();
}

// False both for a zone without a queue and for a node its queue does not know. The lookup uses
// find, so asking creates no queue.
bool NodeController::ZoneQueued(const std::string& zone, const std::string& node) {
  base::MutexLock l(evictor_mu_);
  auto& m = ActiveQueues();
  auto it = m.find(zone);
  return it != m.end() && it->second->Known(node);
}

}  // namespace unicorv::pkg::controller::node
