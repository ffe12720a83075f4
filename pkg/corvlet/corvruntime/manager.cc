#include "pkg/corvlet/corvruntime/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/url.h"
#include "machinery/util/errors/errors.h"
#include "machinery/util/net/ip.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/corvlet/corvruntime/labels.h"
#include "pkg/corvlet/qos/policy.h"
#include "pkg/util/parsers/parsers.h"

namespace unicorv::pkg::corvlet::corvruntime {
namespace {

using base::strings::Quote;

std::string StateName(rt::ContainerState s) {
  switch (s) {
    case rt::CONTAINER_CREATED: return container::kContainerStateCreated;
    case rt::CONTAINER_RUNNING: return container::kContainerStateRunning;
    case rt::CONTAINER_EXITED: return container::kContainerStateExited;
    default: return container::kContainerStateUnknown;
  }
}

}  // namespace

std::string PodContainerSpecChanges::String() const {
  std::string start, keep, kill, init_keep;
  for (const auto& [i, m] : ContainersToStart) start += fmt::format("{}{}:{}", start.empty() ? "" : " ", i, m);
  for (const auto& [id, i] : ContainersToKeep) keep += fmt::format("{}{}:{}", keep.empty() ? "" : " ", id.String(), i);
  for (const auto& [id, k] : ContainersToKill) {
    kill += fmt::format("{}{}:{{name:{} message:{}}}", kill.empty() ? "" : " ", id.String(), k.Name, k.Message);
  }
  for (const auto& [id, i] : InitContainersToKeep) {
    init_keep += fmt::format("{}{}:{}", init_keep.empty() ? "" : " ", id.String(), i);
  }
  return fmt::format(
      "{{CreateSandbox:{} SandboxID:{} Attempt:{} ContainersToStart:map[{}] ContainersToKeep:map[{}] "
      "ContainersToKill:map[{}] InitFailed:{} InitContainersToKeep:map[{}]}}",
      CreateSandbox, SandboxID, Attempt, start, keep, kill, InitFailed, init_keep);
}

CorvGenericRuntimeManager::CorvGenericRuntimeManager(ManagerOptions opts)
    : opts_(std::move(opts)),
      os_(opts_.OS ? opts_.OS : &container::RealOS()),
      refs_(opts_.RefManager ? opts_.RefManager : std::make_shared<container::RefManager>()),
      runtime_service_(std::make_unique<InstrumentedRuntimeService>(opts_.RuntimeService)),
      sandboxes_(opts_, *runtime_service_, *os_),
      image_service_(std::make_unique<InstrumentedImageManagerService>(opts_.ImageService)),
      clock_(opts_.Clock ? opts_.Clock : &base::clock::RealClock::Get()) {}

base::Status CorvGenericRuntimeManager::Init() {
  auto v = runtime_service_->Version(kRuntimeAPIVersion);
  if (!v.ok()) {
    base::LogError("Get runtime version failed: {}", v.status().message());
    return v.status();
  }
  if (v->version() != kRuntimeAPIVersion) {
    base::LogError("Runtime api version {} is not supported, only {} is supported now", v->version(),
                   kRuntimeAPIVersion);
    return base::Status(kErrVersionNotSupported);
  }
  runtime_name_ = v->runtime_name();
  base::LogInfo("Container runtime {} initialized, version: {}, apiVersion: {}", runtime_name_, v->runtime_version(),
                v->runtime_api_version());
  if (auto s = os_->Stat(opts_.PodLogsRoot); !s.ok() && s.code() == base::Code::kNotFound) {
    if (auto m = os_->MkdirAll(opts_.PodLogsRoot, 0755); !m.ok()) {
      base::LogError("Failed to create directory {}: {}", Quote(opts_.PodLogsRoot), m.message());
    }
  }
  filtered_recorder_ = container::FilterEventRecorder(opts_.Recorder);
  UNICORV_ASSIGN_OR_RETURN(image_puller_,
                           images::NewImageManager(filtered_recorder_.get(), this, opts_.ImageBackoff,
                                                   opts_.SerializeImagePulls, opts_.RegistryPullQPS,
                                                   opts_.RegistryBurst));
  if (opts_.MakeHookRunner) runner_ = opts_.MakeHookRunner(this);
  version_cache_ = std::make_unique<util::cache::ObjectCache<rt::VersionResponse>>(
      [this] { return GetTypedVersion(); }, std::chrono::seconds(60), clock_);
  return base::OkStatus();
}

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
  UNICORV_ASSIGN_OR_RETURN(auto v, version_cache_->Get(opts_.Machine.MachineID));
  return container::NewVersion(v.runtime_api_version());
}

base::Result<container::RuntimeStatus> CorvGenericRuntimeManager::Status() {
  UNICORV_ASSIGN_OR_RETURN(auto s, runtime_service_->Status());
  container::RuntimeStatus out;
  if (s) {
    for (const auto& c : s->conditions()) out.Conditions.push_back({c.type(), c.status(), c.reason(), c.message()});
  }
  return out;
}

base::Result<container::ContainerPtr> CorvGenericRuntimeManager::ToCorvContainer(const rt::Container& c) const {
  if (c.id().empty() || !c.has_image()) {
    return base::InvalidArgument("unable to convert a nil pointer to a runtime container");
  }
  auto a = GetContainerInfoFromAnnotations(c.annotations());
  auto out = std::make_shared<container::Container>();
  out->ID = ContainerID{runtime_name_, c.id()};
  out->Name = c.metadata().name();
  out->Image = c.image().image();
  out->ImageID = c.image_ref();
  out->Hash = a.Hash;
  out->State = StateName(c.state());
  return out;
}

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
  if (!all) filter.mutable_state()->set_state(rt::CONTAINER_RUNNING);
  auto r = runtime_service_->ListContainers(&filter);
  if (!r.ok()) base::LogError("getCorvletContainers failed: {}", r.status().message());
  return r;
}

base::Result<std::vector<container::PodPtr>> CorvGenericRuntimeManager::GetPods(bool all) {
  std::map<std::string, container::PodPtr> pods;
  UNICORV_ASSIGN_OR_RETURN(auto sandboxes, sandboxes_.List(all));
  for (const auto& s : sandboxes) {
    if (!s.has_metadata()) {
      UNICORV_V(4)("Sandbox does not have metadata: {}", s.ShortDebugString());
      continue;
    }
    const std::string& uid = s.metadata().uid();
    auto& pod = pods[uid];
    if (!pod) pod = std::make_shared<container::Pod>(container::Pod{uid, s.metadata().name(), s.metadata().namespace_(), {}, {}});
    auto c = SandboxToCorvContainer(s);
    if (!c.ok()) {
      UNICORV_V(4)("Convert {} sandbox {} of pod {} failed: {}", Quote(runtime_name_), s.ShortDebugString(), Quote(uid),
                   c.status().message());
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

base::Result<std::pair<std::optional<int64_t>, std::string>> CorvGenericRuntimeManager::GetImageUser(
    const std::string& image) {
  rt::ImageSpec spec;
  spec.set_image(image);
  UNICORV_ASSIGN_OR_RETURN(auto img, image_service_->ImageStatus(spec));
  if (img && img->has_uid()) return std::make_pair(std::optional<int64_t>(img->uid().value()), std::string());
  if (img && !img->username().empty()) return std::make_pair(std::optional<int64_t>(), img->username());
  return std::make_pair(std::optional<int64_t>(0), std::string());
}

std::string CorvGenericRuntimeManager::BuildPodLogsDirectory(const std::string& uid) const {
  return sandboxes_.LogDirectory(uid);
}

std::string CorvGenericRuntimeManager::BuildFullContainerLogsPath(const std::string& uid, const std::string& name,
                                                                  int restart_count) const {
  return base::strings::JoinPath(BuildPodLogsDirectory(uid), fmt::format("{}_{}.log", name, restart_count));
}

std::string CorvGenericRuntimeManager::LegacySymlink(const std::string& container_id, const std::string& name,
                                                     const std::string& pod_name, const std::string& pod_ns) const {
  return LegacyLogSymlink(opts_.ContainerLogsDir, container_id, name, pod_name, pod_ns);
}

std::string GetStableKey(const v1::Pod& pod, const v1::Container& c) {
  return fmt::format("{}_{}_{}_{}_{:x}", pod.ObjectMeta.Name, pod.ObjectMeta.Namespace, pod.ObjectMeta.UID, c.Name,
                     container::HashContainer(c));
}

rt::Protocol ToRuntimeProtocol(const std::string& protocol) {
  if (protocol == "TCP") return rt::TCP;
  if (protocol == "UDP") return rt::UDP;
  base::LogWarning("Unknown protocol {}: defaulting to TCP", Quote(protocol));
  return rt::TCP;
}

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

int64_t MilliCPUToShares(int64_t milli) {
  if (milli == 0) return 2;
  int64_t shares = milli * 1024 / 1000;
  return shares < 2 ? 2 : shares;
}

int64_t MilliCPUToQuota(int64_t milli, int64_t period) {
  if (milli == 0) return 0;
  int64_t quota = milli * period / 1000;
  return quota < 1000 ? 1000 : quota;
}

// --- Images ---------------------------------------------------------------

base::Result<std::string> CorvGenericRuntimeManager::PullImage(const container::ImageSpec& image,
                                                               const std::vector<v1::Secret>& secrets) {
  UNICORV_ASSIGN_OR_RETURN(auto named, pkg::util::parsers::ParseImageName(image.Image));
  std::vector<container::RegistryAuth> creds;
  if (opts_.Credentials) {
    UNICORV_ASSIGN_OR_RETURN(creds, opts_.Credentials->Lookup(named.Repository, secrets));
  }
  rt::ImageSpec spec;
  spec.set_image(image.Image);
  if (creds.empty()) {
    UNICORV_V(3)("Pulling image {} without credentials", Quote(image.Image));
    auto ref = image_service_->PullImage(spec, nullptr);
    if (!ref.ok()) base::LogError("Pull image {} failed: {}", Quote(image.Image), ref.status().message());
    return ref;
  }
  std::vector<machinery::util::errors::Error> failures;
  for (const auto& c : creds) {
    rt::AuthConfig auth;
    auth.set_username(c.Username);
    auth.set_password(c.Password);
    auth.set_auth(c.Auth);
    auth.set_server_address(c.ServerAddress);
    auth.set_identity_token(c.IdentityToken);
    auth.set_registry_token(c.RegistryToken);
    auto ref = image_service_->PullImage(spec, &auth);
    if (ref.ok()) return ref;
    failures.emplace_back(ref.status());
  }
  return machinery::util::errors::NewAggregate(failures).ToStatus();
}

base::Result<std::string> CorvGenericRuntimeManager::GetImageRef(const container::ImageSpec& image) {
  rt::ImageSpec spec;
  spec.set_image(image.Image);
  auto img = image_service_->ImageStatus(spec);
  if (!img.ok()) {
    base::LogError("ImageStatus for image {} failed: {}", Quote("{" + image.Image + "}"), img.status().message());
    return img.status();
  }
  if (!*img) return std::string();
  if ((*img)->repo_digests_size() > 0) return (*img)->repo_digests(0);
  return (*img)->id();
}

base::Result<std::vector<container::Image>> CorvGenericRuntimeManager::ListImages() {
  auto all = image_service_->ListImages(nullptr);
  if (!all.ok()) {
    base::LogError("ListImages failed: {}", all.status().message());
    return all.status();
  }
  std::vector<container::Image> out;
  for (const auto& i : *all) {
    out.push_back({i.id(), {i.repo_tags().begin(), i.repo_tags().end()},
                   {i.repo_digests().begin(), i.repo_digests().end()}, static_cast<int64_t>(i.size())});
  }
  return out;
}

base::Status CorvGenericRuntimeManager::RemoveImage(const container::ImageSpec& image) {
  rt::ImageSpec spec;
  spec.set_image(image.Image);
  auto s = image_service_->RemoveImage(spec);
  if (!s.ok()) base::LogError("Remove image {} failed: {}", Quote(image.Image), s.message());
  return s;
}

base::Result<container::ImageStats> CorvGenericRuntimeManager::ImageStats() {
  auto all = image_service_->ListImages(nullptr);
  if (!all.ok()) {
    base::LogError("ListImages failed: {}", all.status().message());
    return all.status();
  }
  container::ImageStats stats;
  for (const auto& i : *all) stats.TotalStorageBytes += i.size();
  return stats;
}

}  // namespace unicorv::pkg::corvlet::corvruntime
