/*
 * Presents a container runtime, reached through a service that speaks the rt message types, as the
 * pods, containers and statuses used by the rest of the program. The constructor only stores and
 * wraps dependencies; Init checks the API version, learns the runtime's name and builds the
 * helpers for pulling images, starting containers and syncing pods, so it has to succeed first,
 * which NewCorvGenericRuntimeManager sees to. Listing joins sandboxes and containers by pod UID,
 * and killing stops containers before sandboxes. The free functions translate single values such
 * as CPU amounts, protocols and addresses.
 */
#include "pkg/corvlet/corvruntime/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/url.h"
#include "machinery/util/net/ip.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/corvlet/corvruntime/labels.h"
#include "pkg/corvlet/qos/policy.h"

namespace unicorv::pkg::corvlet::corvruntime {
namespace {

using base::strings::Quote;

// The default also takes in numbers outside the known states, which an open protobuf enum can
// carry from a newer runtime.
std::string StateName(rt::ContainerState s) {
  switch (s) {
    case rt::CONTAINER_CREATED: return container::kContainerStateCreated;
    case rt::CONTAINER_RUNNING: return container::kContainerStateRunning;
    case rt::CONTAINER_EXITED: return container::kContainerStateExited;
    default: return container::kContainerStateUnknown;
  }
}

}  // namespace

// A null OS, RefManager or Clock is replaced by a default. `sandboxes_` and `images_` are built
// from the dereferenced service wrappers, so those members must be declared before them in the
// class: declaration order, not the order of this list, decides what is constructed first.
CorvGenericRuntimeManager::CorvGenericRuntimeManager(ManagerOptions opts)
    : opts_(std::move(opts)),
      os_(opts_.OS ? opts_.OS : &container::RealOS()),
      refs_(opts_.RefManager ? opts_.RefManager : std::make_shared<container::RefManager>()),
      runtime_service_(std::make_unique<InstrumentedRuntimeService>(opts_.RuntimeService)),
      sandboxes_(opts_, *runtime_service_, *os_),
      image_service_(std::make_unique<InstrumentedImageManagerService>(opts_.ImageService)),
      images_(*image_service_, opts_.Credentials),
      clock_(opts_.Clock ? opts_.Clock : &base::clock::RealClock::Get()) {}

base::Status CorvGenericRuntimeManager::Init() {
  auto v = runtime_service_->Version(kRuntimeAPIVersion);
  if (!v.ok()) {
    base::LogError("Get runtime version failed: {}", v.status().message());
    return v.status();
  }
  // The version must match exactly; no range of older or newer versions is accepted.
  if (v->version() != kRuntimeAPIVersion) {
    base::LogError("Runtime api version {} is not supported, only {} is supported now", v->version(),
                   kRuntimeAPIVersion);
    return base::Status(kErrVersionNotSupported);
  }
  // Must be set before the helpers below are built, since it is passed into their Deps. It also
  // becomes part of the container IDs made by ToCorvContainer and SandboxToCorvContainer.
  runtime_name_ = v->runtime_name();
  base::LogInfo("Container runtime {} initialized, version: {}, apiVersion: {}", runtime_name_, v->runtime_version(),
                v->runtime_api_version());
  // Only a directory that does not exist is created. Other Stat errors are passed over, and a
  // failed creation is logged without failing Init.
  if (auto s = os_->Stat(opts_.PodLogsRoot); !s.ok() && s.code() == base::Code::kNotFound) {
    if (auto m = os_->MkdirAll(opts_.PodLogsRoot, 0755); !m.ok()) {
      base::LogError("Failed to create directory {}: {}", Quote(opts_.PodLogsRoot), m.message());
    }
  }
  // Has to exist before the image manager and ContainerStarts, which are both given its raw
  // pointer.
  filtered_recorder_ = container::FilterEventRecorder(opts_.Recorder);
  UNICORV_ASSIGN_OR_RETURN(image_puller_,
                           images::NewImageManager(filtered_recorder_.get(), this, opts_.ImageBackoff,
                                                   opts_.SerializeImagePulls, opts_.RegistryPullQPS,
                                                   opts_.RegistryBurst));
  // The hook runner is optional, and it has to be made before ContainerStarts takes its pointer
  // just below.
  if (opts_.MakeHookRunner) runner_ = opts_.MakeHookRunner(this);
  // The Deps carry raw pointers to members and to this manager itself, so the manager must stay at
  // one address and outlive the helpers.
  starts_ = std::make_unique<ContainerStarts>(ContainerStarts::Deps{.opts = &opts_,
                                                                     .runtime_name = runtime_name_,
                                                                     .service = runtime_service_.get(),
                                                                     .os = os_,
                                                                     .refs = refs_.get(),
                                                                     .images = &images_,
                                                                     .puller = image_puller_.get(),
                                                                     .runner = runner_.get(),
                                                                     .recorder = filtered_recorder_.get(),
                                                                     .killer = this});
  // Built after `starts_`, whose pointer it receives; swapping the two would hand over a null one.
  syncs_ = std::make_unique<PodSyncs>(PodSyncs::Deps{.opts = &opts_,
                                                     .runtime_name = runtime_name_,
                                                     .service = runtime_service_.get(),
                                                     .refs = refs_.get(),
                                                     .sandboxes = &sandboxes_,
                                                     .starts = starts_.get(),
                                                     .killer = this});
  // Serves APIVersion only, with GetTypedVersion as the loader. Version asks the runtime directly
  // on each call.
  version_cache_ = std::make_unique<util::cache::ObjectCache<rt::VersionResponse>>(
      [this] { return GetTypedVersion(); }, std::chrono::seconds(60), clock_);
  return base::OkStatus();
}

// Construction and Init are separate because a constructor cannot return a Status. If Init fails,
// the manager is destroyed here and the caller gets only the error. It is created on the heap and
// only its pointer moves, so the pointers that Init gave out stay valid.
base::Result<std::unique_ptr<CorvGenericRuntime>> NewCorvGenericRuntimeManager(ManagerOptions opts) {
  auto m = std::make_unique<CorvGenericRuntimeManager>(std::move(opts));
  UNICORV_RETURN_IF_ERROR(m->Init());
  return std::unique_ptr<CorvGenericRuntime>(std::move(m));
}

base::Result<rt::VersionResponse> CorvGenericRuntimeManager::GetTypedVersion() {
  auto v = runtime_service_->Version(kRuntimeAPIVersion);
  if (!v.ok()) base::LogError("Get remote runtime typed version failed: {}", v.status().message());
  return v;
}

base::Result<container::VersionPtr> CorvGenericRuntimeManager::Version() {
  auto v = runtime_service_->Version(kRuntimeAPIVersion);
  if (!v.ok()) {
    base::LogError("Get remote runtime version failed: {}", v.status().message());
    return v.status();
  }
  return container::NewVersion(v->runtime_version());
}

base::Result<container::VersionPtr> CorvGenericRuntimeManager::APIVersion() {
  // Keyed by the machine's ID. The cache is created in Init, so this cannot be called earlier, and
  // its answer may lag behind the runtime's.
  UNICORV_ASSIGN_OR_RETURN(auto v, version_cache_->Get(opts_.Machine.MachineID));
  return container::NewVersion(v.runtime_api_version());
}

container::RuntimeStatus ToCorvRuntimeStatus(const rt::RuntimeStatus* s) {
  container::RuntimeStatus out;
  // A null status gives a result with no conditions, not an error.
  if (s) {
    for (const auto& c : s->conditions()) out.Conditions.push_back({c.type(), c.status(), c.reason(), c.message()});
  }
  return out;
}

base::Result<container::RuntimeStatus> CorvGenericRuntimeManager::Status() {
  UNICORV_ASSIGN_OR_RETURN(auto s, runtime_service_->Status());
  return ToCorvRuntimeStatus(s.get());
}

base::Result<container::ContainerPtr> CorvGenericRuntimeManager::ToCorvContainer(const rt::Container& c) const {
  // A message passed by reference cannot be null, so an empty ID or an absent image stands for
  // that case.
  if (c.id().empty() || !c.has_image()) {
    return base::InvalidArgument("unable to convert a nil pointer to a runtime container");
  }
  auto a = GetContainerInfoFromAnnotations(c.annotations());
  auto out = std::make_shared<container::Container>();
  out->ID = ContainerID{runtime_name_, c.id()};
  out->Name = c.metadata().name();
  out->Image = c.image().image();
  out->ImageID = c.image_ref();
  // The hash comes from the container's annotations, while GetPods takes the pod's identity from
  // its labels.
  out->Hash = a.Hash;
  out->State = StateName(c.state());
  return out;
}

// Puts a sandbox into the container type so that a Pod can list both. Only ID and State are
// filled; name, image and hash keep their defaults. Ready maps to running and not ready to exited.
base::Result<container::ContainerPtr> CorvGenericRuntimeManager::SandboxToCorvContainer(const rt::PodSandbox& s) const {
  if (s.id().empty()) return base::InvalidArgument("unable to convert a nil pointer to a runtime container");
  auto out = std::make_shared<container::Container>();
  out->ID = ContainerID{runtime_name_, s.id()};
  switch (s.state()) {
    case rt::SANDBOX_READY: out->State = container::kContainerStateRunning; break;
    case rt::SANDBOX_NOTREADY: out->State = container::kContainerStateExited; break;
    default: out->State = container::kContainerStateUnknown; break;
  }
  return out;
}

base::Result<std::vector<rt::Container>> CorvGenericRuntimeManager::GetCorvletContainers(bool all) {
  rt::ContainerFilter filter;
  // Without a state in the filter, containers in every state match.
  if (!all) filter.mutable_state()->set_state(rt::CONTAINER_RUNNING);
  auto r = GetContainersHelper(filter);
  if (!r.ok()) base::LogError("getCorvletContainers failed: {}", r.status().message());
  return r;
}

base::Result<std::vector<rt::Container>> CorvGenericRuntimeManager::GetContainersHelper(
    const rt::ContainerFilter& filter) {
  return runtime_service_->ListContainers(&filter);
}

base::Result<std::vector<container::PodPtr>> CorvGenericRuntimeManager::GetPods(bool all) {
  // Ordered by UID, so the result comes out sorted by UID and not in the runtime's order.
  std::map<std::string, container::PodPtr> pods;
  UNICORV_ASSIGN_OR_RETURN(auto sandboxes, sandboxes_.List(all));
  for (const auto& s : sandboxes) {
    if (!s.has_metadata()) {
      UNICORV_V(4)("Sandbox does not have metadata: {}", s.ShortDebugString());
      continue;
    }
    const std::string& uid = s.metadata().uid();
    // Indexing inserts a null pointer for a new UID, which the next line fills at once. Further
    // sandboxes of the same pod find the entry and add to it.
    auto& pod = pods[uid];
    if (!pod) pod = std::make_shared<container::Pod>(container::Pod{uid, s.metadata().name(), s.metadata().namespace_(), {}, {}});
    auto c = SandboxToCorvContainer(s);
    if (!c.ok()) {
      UNICORV_V(4)("Convert {} sandbox {} of pod {} failed: {}", Quote(runtime_name_), s.ShortDebugString(), Quote(uid),
                   c.status().message());
      // The pod's entry was made before the conversion, so the pod is still returned, only without
      // this sandbox.
      continue;
    }
    pod->Sandboxes.push_back(*c);
  }
  UNICORV_ASSIGN_OR_RETURN(auto containers, GetCorvletContainers(all));
  for (const auto& c : containers) {
    if (!c.has_metadata()) {
      UNICORV_V(4)("Container does not have metadata: {}", c.ShortDebugString());
      continue;
    }
    auto info = GetContainerInfoFromLabels(c.labels());
    // A container whose sandbox was not listed still gets a pod, named from its labels. Where the
    // sandbox did create the entry, the names from its metadata stay.
    auto& pod = pods[info.PodUID];
    if (!pod) pod = std::make_shared<container::Pod>(container::Pod{info.PodUID, info.PodName, info.PodNamespace, {}, {}});
    auto converted = ToCorvContainer(c);
    if (!converted.ok()) {
      UNICORV_V(4)("Convert {} container {} of pod {} failed: {}", runtime_name_, c.ShortDebugString(),
                   Quote(info.PodUID), converted.status().message());
      continue;
    }
    pod->Containers.push_back(*converted);
  }
  std::vector<container::PodPtr> out;
  for (auto& [uid, p] : pods) out.push_back(p);
  return out;
}

std::string CorvGenericRuntimeManager::BuildPodLogsDirectory(const std::string& uid) const {
  return sandboxes_.LogDirectory(uid);
}

std::string CorvGenericRuntimeManager::BuildFullContainerLogsPath(const std::string& uid, const std::string& name,
                                                                  int restart_count) const {
  // For a container "web" with a restart count of 2, this is "web_2.log" inside the pod's log
  // directory.
  return base::strings::JoinPath(BuildPodLogsDirectory(uid), BuildContainerLogsPath(name, restart_count));
}

std::string CorvGenericRuntimeManager::LegacySymlink(const std::string& container_id, const std::string& name,
                                                     const std::string& pod_name, const std::string& pod_ns) const {
  return LegacyLogSymlink(opts_.ContainerLogsDir, container_id, name, pod_name, pod_ns);
}

// The UID sets apart a pod that was deleted and created again under the same name, and the hash,
// written in hex, gives a new key when a change to the container's spec alters it.
std::string GetStableKey(const v1::Pod& pod, const v1::Container& c) {
  return fmt::format("{}_{}_{}_{}_{:x}", pod.ObjectMeta.Name, pod.ObjectMeta.Namespace, pod.ObjectMeta.UID, c.Name,
                     container::HashContainer(c));
}

base::Result<std::map<std::string, std::string>> GetSysctlsFromAnnotations(
    const std::map<std::string, std::string>& annotations) {
  UNICORV_ASSIGN_OR_RETURN(auto sysctls, pkg::api::helper::SysctlsFromPodAnnotations(annotations));
  std::map<std::string, std::string> out;
  for (const auto& s : sysctls.first) out[s.Name] = s.Value;
  // The second list is written last, so a name found in both lists ends with the second list's
  // value.
  for (const auto& s : sysctls.second) out[s.Name] = s.Value;
  return out;
}

// The match is exact and case-sensitive, so "udp" also falls through to the warning and becomes
// TCP.
rt::Protocol ToRuntimeProtocol(const std::string& protocol) {
  if (protocol == "TCP") return rt::TCP;
  if (protocol == "UDP") return rt::UDP;
  base::LogWarning("Unknown protocol {}: defaulting to TCP", Quote(protocol));
  return rt::TCP;
}

// Returns an empty string when there is no usable address. Absent network data and an unparseable
// address are logged; an empty address is passed over silently.
std::string DeterminePodSandboxIP(const std::string&, const std::string&, const rt::PodSandboxStatus& s) {
  if (!s.has_network()) {
    base::LogWarning("Pod Sandbox status doesn't have network information, cannot report IP");
    return "";
  }
  const std::string& ip = s.network().ip();
  if (ip.empty()) return "";
  if (!machinery::util::net::ParseIP(ip)) {
    base::LogWarning("Pod Sandbox reported an unparseable IP {}", ip);
    return "";
  }
  return ip;
}

int GetContainerOOMScoreAdjust(const v1::Pod& pod, const v1::Container& c, int64_t memory_capacity) {
  return qos::GetContainerOOMScoreAdjust(pod, c, memory_capacity);
}

namespace {
// milli * factor / 1000, held at the largest value where the product would
// not fit: a pod may ask for more CPU than any host has.
int64_t ScaledMilli(int64_t milli, int64_t factor) {
  int64_t product = 0;
  // The builtin returns true on overflow, and the cap is then returned without the division by
  // 1000.
  if (__builtin_mul_overflow(milli, factor, &product)) return std::numeric_limits<int64_t>::max();
  return product / 1000;
}
}  // namespace

int64_t MilliCPUToShares(int64_t milli) {
  // 2 is the smallest share value the kernel takes, so zero and tiny requests are raised to it.
  // One CPU is 1024 shares: 500 gives 512000 / 1000 = 512, while 1 gives 1024 / 1000 = 1 and is
  // raised to 2.
  if (milli == 0) return 2;
  int64_t shares = ScaledMilli(milli, 1024);
  return shares < 2 ? 2 : shares;
}

int64_t MilliCPUToQuota(int64_t milli, int64_t period) {
  // Zero stays 0 and is not raised to the floor, which keeps "no limit" apart from a very small
  // one. With a period of 100000, 250 gives 25000, while 5 gives 500 and is raised to 1000, the
  // kernel's smallest quota in microseconds.
  if (milli == 0) return 0;
  int64_t quota = ScaledMilli(milli, period);
  return quota < 1000 ? 1000 : quota;
}

// --- Pod kill and pod status ------------------------------------------------

container::PodSyncResult CorvGenericRuntimeManager::KillPodWithSyncResult(const v1::Pod* pod,
                                                                          const container::Pod& running_pod,
                                                                          std::optional<int64_t> grace) {
  container::PodSyncResult result;
  // Containers go first so that they get their grace period; stopping a sandbox ends whatever
  // still runs in it. A container that fails to stop is recorded in the result, and the sandboxes
  // are stopped all the same.
  for (auto& r : KillContainersWithSyncResult(pod, running_pod, grace)) result.AddSyncResult(std::move(r));
  // One result covers all the pod's sandboxes. It is added before the loop and marked through its
  // pointer if a stop fails.
  auto kill_sandbox = container::NewSyncResult(container::kKillPodSandbox, running_pod.ID);
  result.AddSyncResult(kill_sandbox);
  for (const auto& sb : running_pod.Sandboxes) {
    if (auto s = runtime_service_->StopPodSandbox(sb->ID.ID); !s.ok()) {
      // The loop goes on after a failure: if the second of three sandboxes cannot be stopped, the
      // third is still tried.
      kill_sandbox->Fail(container::ErrKillPodSandbox(), s.message());
      base::LogError("Failed to stop sandbox {}", ContainerIDText(sb->ID));
    }
  }
  return result;
}

base::Status CorvGenericRuntimeManager::KillPod(const v1::Pod* pod, const container::Pod& running_pod,
                                                std::optional<int64_t> grace_period_override) {
  return KillPodWithSyncResult(pod, running_pod, grace_period_override).Error();
}

base::Result<container::PodStatusPtr> CorvGenericRuntimeManager::GetPodStatus(const std::string& uid,
                                                                              const std::string& name,
                                                                              const std::string& ns) {
  UNICORV_ASSIGN_OR_RETURN(auto ids, sandboxes_.IDsByPodUID(uid, std::nullopt));
  const std::string text = util::format::PodDesc(name, ns, uid);
  // The check avoids quoting and collecting the IDs when the message would not be logged.
  if (base::VEnabled(4)) {
    std::vector<std::string> quoted;
    for (const auto& id : ids) quoted.push_back(Quote(id));
    UNICORV_V(4)("getSandboxIDByPodUID got sandbox IDs [{}] for pod {}", fmt::join(quoted, " "), Quote(text));
  }
  auto out = std::make_shared<container::PodStatus>();
  out->ID = uid;
  out->Name = name;
  out->Namespace = ns;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto st = runtime_service_->PodSandboxStatus(ids[i]);
    if (!st.ok()) {
      base::LogError("PodSandboxStatus of sandbox {} for pod {} error: {}", Quote(ids[i]), Quote(text),
                     st.status().message());
      // One unreadable sandbox gives up the whole status, so callers never get a partial list that
      // looks complete. A failure to read the container statuses below does the same.
      return st.status();
    }
    // A call can succeed and still carry a null status; that sandbox is left out.
    if (!*st) continue;
    out->SandboxStatuses.push_back(*st);
    // Only the first ID may supply the address, and only while that sandbox is ready. If the first
    // is not ready and the second is, IP stays empty. The result therefore depends on the order in
    // which IDsByPodUID returns the IDs.
    if (i == 0 && (*st)->state() == rt::SANDBOX_READY) out->IP = DeterminePodSandboxIP(ns, name, **st);
  }
  auto statuses = GetPodContainerStatuses(uid);
  if (!statuses.ok()) {
    base::LogError("getPodContainerStatuses for pod {} failed: {}", Quote(text), statuses.status().message());
    return statuses.status();
  }
  out->ContainerStatuses = std::move(statuses).value();
  return out;
}

base::Result<ContainerID> CorvGenericRuntimeManager::GetPodContainerID(const container::Pod& pod) {
  if (pod.Sandboxes.empty()) {
    base::LogError("No sandboxes are found for pod {}", Quote(container::FormatPod(pod)));
    return base::NotFound(fmt::format("sandboxes for pod {} not found", Quote(container::FormatPod(pod))));
  }
  // The first sandbox's ID stands for the pod; in a pod built by GetPods, that is the first one
  // converted from the runtime's list.
  return pod.Sandboxes[0]->ID;
}

base::Status CorvGenericRuntimeManager::UpdatePodCIDR(const std::string& cidr) {
  base::LogInfo("updating runtime config through cri with podcidr {}", cidr);
  // Only the pod CIDR is set; the rest of the config message goes out with its defaults.
  rt::RuntimeConfig c;
  c.mutable_network_config()->set_pod_cidr(cidr);
  return runtime_service_->UpdateRuntimeConfig(c);
}

base::Result<std::string> CorvGenericRuntimeManager::GetNetNS(const ContainerID&) {
  return base::Unimplemented("not supported");
}

}  // namespace unicorv::pkg::corvlet::corvruntime
