// Listing and status: the API service's pods, their manifests'
// annotations and the finished markers, as the contract's records.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/file.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "pkg/corvlet/rkt/manifest_json.h"
#include "pkg/corvlet/rkt/pod_lister.h"

namespace unicorv::pkg::corvlet::rkt {
namespace {

using base::strings::Quote;

// Turns the pods that the API service lists into the agent's own pods and pod statuses. GetPods
// and GetPodStatus both fetch through ListManagedPods, whose filter keeps out pods without this
// agent's annotation, then take identity, container hashes and restart counts from each decoded
// manifest. The API's apps and the manifest's apps are matched by index alone. A failed listing
// ends the call, while a pod or app that cannot be read is logged and left out. GetPodStatus also
// asks the unit files for finish times and, unless the no-op plug-in is in use, the network
// plug-in for the IP.
base::Result<uint64_t> ParseUint64(const std::string& s) {
  // Digits only: no sign and no blank before them.
  uint64_t v = 0;
  // from_chars stops at the first character that is not a digit and reports overflow through ec,
  // so success alone does not mean the whole text was a number. For "12x" end points at the x, and
  // 18446744073709551616, one above the uint64_t maximum, sets ec.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return base::InvalidArgument(fmt::format("parsing {}: invalid syntax", Quote(s)));
  }
  return v;
}

// An API state other than running or exited becomes unknown rather than an error, so an app in
// such a state still appears in the results.
std::string AppState(v1alpha::AppState s) {
  if (s == v1alpha::APP_STATE_RUNNING) return container::kContainerStateRunning;
  if (s == v1alpha::APP_STATE_EXITED) return container::kContainerStateExited;
  return container::kContainerStateUnknown;
}

// The count is taken from the clock's epoch, so a 0 from the API becomes the epoch itself and not
// an absent time.
Clock::time_point FromNanos(int64_t ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); }

}  // namespace

base::Result<v1alpha::ListPodsResponse> PodLister::ListManagedPods(const std::optional<std::string>& uid,
                                                                 bool detail,
                                                                 std::optional<v1alpha::PodState> state) {
  v1alpha::ListPodsRequest req;
  req.set_detail(detail);
  // The conditions share one filter so that they narrow each other: managed by this agent, and of
  // this pod, and in this state. Without a state, running and finished pods are both returned.
  auto* f = req.add_filters();
  auto* kv = f->add_annotations();
  kv->set_key(kManagedByAnno);
  kv->set_value("true");
  if (uid) {
    kv = f->add_annotations();
    kv->set_key(kPodUIDAnno);
    kv->set_value(*uid);
  }
  if (state) f->add_states(*state);
  auto resp = core_.apisvc->ListPods(req, core_.RequestDeadline());
  if (!resp.ok()) return base::Unavailable(fmt::format("couldn't list pods: {}", resp.status().message()));
  return std::move(resp).value();
}

base::Result<container::Pod> PodLister::ConvertRktPod(const v1alpha::Pod& rp) {
  UNICORV_ASSIGN_OR_RETURN(auto m, DecodeManifest(rp.manifest()));
  container::Pod pod;
  // These three annotations are the pod's identity, and one that is missing fails the pod, because
  // GetPods merges by the ID read here.
  for (auto [key, field] : {std::pair{kPodUIDAnno, &pod.ID}, std::pair{kPodNameAnno, &pod.Name},
                            std::pair{kPodNamespaceAnno, &pod.Namespace}}) {
    auto v = m->Annotation(key);
    if (!v) return base::InvalidArgument(fmt::format("pod is missing annotation {}", key));
    *field = *v;
  }
  for (int i = 0; i < rp.apps_size(); ++i) {
    const auto& app = rp.apps(i);
    // The index i must mean the same app in the API's list and in the manifest. One app without a
    // readable hash fails the whole pod here, whereas GetPodStatus drops only that app.
    auto h = m->AppAnnotation(static_cast<size_t>(i), kContainerHashAnno);
    if (!h) return base::InvalidArgument(fmt::format("app {} is missing annotation {}", Quote(app.name()), kContainerHashAnno));
    auto hash = ParseUint64(*h);
    if (!hash.ok()) {
      return base::InvalidArgument(fmt::format("couldn't parse container's hash {}: {}", Quote(*h), hash.status().message()));
    }
    auto c = std::make_shared<container::Container>();
    c->ID = BuildContainerID({rp.id(), app.name()});
    c->Name = app.name();
    c->Image = fmt::format("{}:{}", app.image().name(), app.image().version());
    c->ImageID = app.image().id();
    c->Hash = *hash;
    c->State = AppState(app.state());
    pod.Containers.push_back(std::move(c));
  }
  return pod;
}

base::Result<PodLister::PodInfo> PodLister::GetPodInfo(const v1alpha::Pod& pod) {
  PodInfo info;
  UNICORV_ASSIGN_OR_RETURN(info.manifest, DecodeManifest(pod.manifest()));
  // Only a missing annotation means a count of 0. A malformed one is an error, since GetPodStatus
  // picks the latest pod by this number and a made-up 0 could change the choice.
  if (auto rc = info.manifest->Annotation(kRestartCountAnno)) {
    auto n = base::strings::ParseDecimalInt(*rc);
    if (!n) return base::InvalidArgument(fmt::format("parsing {}: invalid syntax", Quote(*rc)));
    info.restart_count = *n;
  }
  return info;
}

base::Result<container::ContainerStatusPtr> PodLister::PopulateContainerStatus(const v1alpha::Pod& rp, int i,
                                                                              const DecodedManifest& manifest,
                                                                              int64_t restart_count,
                                                                              Clock::time_point finished_at) {
  const auto& app = rp.apps(i);
  auto h = manifest.AppAnnotation(static_cast<size_t>(i), kContainerHashAnno);
  if (!h) return base::InvalidArgument("No container hash in pod manifest");
  UNICORV_ASSIGN_OR_RETURN(uint64_t hash, ParseUint64(*h));
  auto cs = std::make_shared<container::ContainerStatus>();
  cs->ID = BuildContainerID({rp.id(), app.name()});
  cs->Name = app.name();
  cs->State = AppState(app.state());
  cs->CreatedAt = FromNanos(rp.created_at());
  cs->StartedAt = FromNanos(rp.started_at());
  cs->FinishedAt = finished_at;
  cs->ExitCode = app.exit_code();
  cs->Image = fmt::format("{}:{}", app.image().name(), app.image().version());
  cs->ImageID = "rkt://" + app.image().id();
  cs->Hash = hash;
  cs->RestartCount = static_cast<int>(restart_count);
  // Only an exited app gets a reason from its exit code: 0 gives "Completed", 137 gives "Error".
  if (app.state() == v1alpha::APP_STATE_EXITED) cs->Reason = app.exit_code() == 0 ? "Completed" : "Error";
  if (auto path = manifest.AppAnnotation(static_cast<size_t>(i), kTerminationPathAnno)) {
    auto msg = base::ReadFile(*path);
    // A log that cannot be read becomes the message text, so the rest of the status still reaches
    // the caller.
    cs->Message = msg.ok() ? *msg : fmt::format("Error on reading termination-log {}: {}", *path, msg.status().message());
  }
  return container::ContainerStatusPtr(std::move(cs));
}

base::Result<std::vector<container::PodPtr>> PodLister::GetPods(bool all) {
  UNICORV_V(4)("Rkt getting pods");
  // Detail is requested because ConvertRktPod needs the manifest of each pod.
  UNICORV_ASSIGN_OR_RETURN(auto resp,
                           ListManagedPods(std::nullopt, true,
                                           all ? std::nullopt : std::optional(v1alpha::POD_STATE_RUNNING)));
  std::vector<container::PodPtr> out;
  std::map<std::string, container::PodPtr> by_uid;
  for (const auto& rp : resp.pods()) {
    auto pod = ConvertRktPod(rp);
    if (!pod.ok()) {
      base::LogWarning("rkt: Cannot construct pod from unit file: {}.", pod.status().message());
      continue;
    }
    // Several rkt pods can carry one UID. Their containers are gathered in the first one listed,
    // so two rkt pods of UID u1 with one app each give a single pod with two containers. The map
    // and the result share the same Pod object, which is why adding through the map also changes
    // the returned pod.
    if (auto it = by_uid.find(pod->ID); it != by_uid.end()) {
      for (auto& c : pod->Containers) it->second->Containers.push_back(c);
      continue;
    }
    auto p = std::make_shared<container::Pod>(std::move(pod).value());
    by_uid[p->ID] = p;
    out.push_back(std::move(p));
  }
  return out;
}

base::Result<container::PodStatusPtr> PodLister::GetPodStatus(const std::string& uid, const std::string& name,
                                                            const std::string& ns) {
  auto status = std::make_shared<container::PodStatus>();
  status->ID = uid;
  status->Name = name;
  status->Namespace = ns;
  UNICORV_ASSIGN_OR_RETURN(auto resp, ListManagedPods(uid, true, std::nullopt));
  const v1alpha::Pod* latest = nullptr;
  // Starting below 0 lets a pod that was never restarted become the latest. The comparison further
  // down is strict, so on a tie the first listed wins: counts 0, 2, 2 select the second pod.
  int64_t latest_count = -1;
  for (const auto& rp : resp.pods()) {
    auto info = GetPodInfo(rp);
    if (!info.ok()) {
      base::LogWarning("rkt: Couldn't get necessary info from the rkt pod, (uuid {}): {}", Quote(rp.id()),
                       info.status().message());
      continue;
    }
    const int64_t count = info->restart_count;
    // The finish time is looked up once per rkt pod and given to each of its apps.
    Clock::time_point finished = units_.PodFinishedAt(uid, rp.id());
    for (int i = 0; i < rp.apps_size(); ++i) {
      auto cs = PopulateContainerStatus(rp, i, *info->manifest, count, finished);
      if (!cs.ok()) {
        base::LogWarning("rkt: Failed to populate container status(uuid {}, app {}): {}", Quote(rp.id()),
                         Quote(rp.apps(i).name()), cs.status().message());
        continue;
      }
      status->ContainerStatuses.push_back(std::move(cs).value());
    }
    if (count > latest_count) {
      latest = &rp;
      latest_count = count;
    }
  }
  // The contract's order is newest first (the agent reads a container's
  // first status as its current one); pods of one creation keep their order.
  std::stable_sort(status->ContainerStatuses.begin(), status->ContainerStatuses.end(),
                   [](const auto& a, const auto& b) { return a->CreatedAt > b->CreatedAt; });
  // Having no usable rkt pod is not an error: the caller gets a status without an IP.
  if (!latest) {
    base::LogWarning("No latestPod: rkt api-svc returns [{}]rktPods, cannot fill podStatus.IP", resp.pods_size());
    return status;
  }
  // With the no-op plug-in the pod is on a network of the runtime's own making, so the address
  // comes from the API's record of the latest pod.
  if (core_.o.network->PluginName() == kNoopPluginName) {
    for (const auto& n : latest->networks()) {
      if (n.name() == kRktNetworkName) {
        status->IP = n.ipv4();
        break;
      }
    }
    return status;
  }
  container::ContainerID netns;
  // A failed lookup is only logged, and the plug-in is then asked with an empty namespace ID.
  if (auto n = network_.GetNetworkNamespace(uid, *latest); n.ok()) {
    netns = *n;
  } else {
    base::LogWarning("networkNamespace: {}", n.status().message());
  }
  auto ip = core_.o.network->GetPodNetworkStatus(ns, name, netns);
  if (!ip.ok()) {
    base::LogWarning("rkt: {}", ip.status().message());
  } else if (*ip) {
    status->IP = **ip;
  }
  return status;
}

}  // namespace unicorv::pkg::corvlet::rkt
