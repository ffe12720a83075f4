// The runtime manager's container starts: the image, the container's
// configuration from its pod, its creation and start with their events,
// the legacy log link, and the post-start hook.
#include "pkg/corvlet/corvruntime/start.h"

#include <fmt/format.h>

#include <random>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/url.h"
#include "base/strings/utf8.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/corvlet/corvruntime/labels.h"
#include "pkg/corvlet/corvruntime/logs.h"
#include "pkg/corvlet/corvruntime/security_context.h"
#include "pkg/corvlet/util/format/format.h"
#include "pkg/util/selinux/selinux.h"

namespace unicorv::pkg::corvlet::corvruntime {
namespace {

using base::strings::Quote;

// The CFS period that CPU quotas are measured against: a limit of 2 CPUs becomes a quota of 200000
// per 100000.
constexpr int64_t kQuotaPeriod = 100000;

// The description of a remote procedure call error, else the whole text.
std::string Description(const base::Status& s) {
  // Skips the 8 characters of " desc = ", so "rpc error: code = Unknown desc = no space" gives "no
  // space". Both the prefix and the marker are required, so other text that happens to contain the
  // marker is kept whole.
  const std::string& m = s.message();
  auto pos = m.find(" desc = ");
  if (m.starts_with("rpc error: ") && pos != std::string::npos) return m.substr(pos + 8);
  return m;
}

// Eight zero-padded hex digits from a 32-bit random number, such as "0000002a" for 42. The
// generator is per thread, so concurrent starts need no lock.
std::string MakeUID() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  return fmt::format("{:08x}", static_cast<uint32_t>(rng()));
}

// A missing resource reads as 0, so callers can't tell it from an explicit zero. "250m" gives 250.
int64_t MilliOf(const v1::ResourceList& l, const char* name) {
  auto it = l.find(name);
  return it == l.end() ? 0 : it->second.MilliValue();
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  // An empty search string matches at every position, so the loop below would never end.
  if (from.empty()) return;
  // Resumes after the inserted text, so a replacement that itself contains `from` is not replaced
  // again.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

}  // namespace

void RecordContainerEventOn(client::tools::record::EventRecorder& recorder, const v1::Pod& pod,
                            const v1::Container& c, const std::string& container_id, const std::string& type,
                            const std::string& reason, const std::string& message) {
  auto ref = container::GenerateContainerRef(pod, c);
  if (!ref.ok()) {
    base::LogError("Can't make a ref to pod {}, container {}: {}", Quote(util::format::Pod(pod)), c.Name,
                   ref.status().message());
    return;
  }
  std::string msg = message;
  // The ID is empty before the container exists, and the message then goes out as it stands.
  // Afterwards "container-7 refused" for container "app" is recorded as "app refused".
  if (!container_id.empty()) ReplaceAll(msg, container_id, c.Name);
  recorder.Event(machinery::runtime::Object::From(*ref), type, reason, msg);
}

void ContainerStarts::Event(const v1::Pod& pod, const v1::Container& c, const std::string& container_id,
                            const std::string& type, const std::string& reason, const std::string& message) {
  RecordContainerEventOn(*d_.recorder, pod, c, container_id, type, reason, message);
}

// Runs the stages in strict order, each needing the result of the one before, and returns at the
// first failure with that stage's name and error. Up to CreateContainer a failure leaves no
// container behind; after that one exists in the runtime, and only a failed post-start hook has it
// killed here.
StartOutcome ContainerStarts::Start(const std::string& sandbox_id, const rt::PodSandboxConfig& sandbox_config,
                                    const v1::Container& c, const v1::Pod& pod, const container::PodStatus& status,
                                    const std::vector<v1::Secret>& secrets, const std::string& pod_ip) {
  auto image = d_.puller->EnsureImageExists(pod, c, secrets);
  // The puller supplies both the message and the error, and no event is recorded at this point.
  if (!image.Error.ok()) return {image.Message, image.Error};

  // A missing reference is not fatal: the container still starts, but nothing is stored for it in
  // the reference manager.
  std::optional<v1::ObjectReference> ref;
  if (auto r = container::GenerateContainerRef(pod, c); r.ok()) {
    ref = *r;
    UNICORV_V(4)("Generating ref for container {}: {}", c.Name, r->FieldPath);
  } else {
    base::LogError("Can't make a ref to pod {}, container {}: {}", Quote(util::format::Pod(pod)), c.Name,
                   r.status().message());
  }

  // The first start is attempt 0. A container whose last status has RestartCount 3 becomes attempt
  // 4, which also names its log file, web_4.log.
  int restart_count = 0;
  if (auto s = status.FindContainerStatusByName(c.Name)) restart_count = s->RestartCount + 1;
  auto config = GenerateContainerConfig(c, pod, restart_count, pod_ip, image.ImageRef);
  if (!config.ok()) {
    Event(pod, c, "", "Warning", "Failed", fmt::format("Error: {}", Description(config.status())));
    return {"Generate Container Config Failed", config.status()};
  }
  auto id = d_.service->CreateContainer(sandbox_id, *config, sandbox_config);
  if (!id.ok()) {
    Event(pod, c, "", "Warning", "Failed", fmt::format("Error: {}", Description(id.status())));
    return {"Create Container Failed", id.status()};
  }
  Event(pod, c, *id, "Normal", "Created", "Created container");
  ContainerID cid{d_.runtime_name, *id};
  // Stored before StartContainer, so the reference is already there when the container begins to
  // run.
  if (ref) d_.refs->SetRef(cid, std::make_shared<const v1::ObjectReference>(*ref));

  // A refused start returns without removing the created container; it is left for a later sync.
  if (auto s = d_.service->StartContainer(*id); !s.ok()) {
    Event(pod, c, *id, "Warning", "Failed", fmt::format("Error: {}", Description(s)));
    return {"Start Container Failed", s};
  }
  Event(pod, c, *id, "Normal", "Started", "Started container");

  const auto& md = sandbox_config.metadata();
  std::string link = LegacyLogSymlink(d_.opts->ContainerLogsDir, *id, config->metadata().name(), md.name(), md.namespace_());
  std::string log = base::strings::JoinPath(sandbox_config.log_directory(), config->log_path());
  // By now the container is running, so a failed link is logged and the start still counts as
  // successful.
  if (auto s = d_.os->Symlink(log, link); !s.ok()) {
    base::LogError("Failed to create legacy symbolic link {} to container {} log {}: {}", Quote(link), Quote(*id),
                   Quote(log), s.message());
  }

  if (c.Lifecycle && c.Lifecycle->PostStart) {
    // The outcome begins as an error, so without a runner a container that declares a post-start
    // hook is treated as a failed hook and killed, rather than reported as started.
    container::HandlerRunner::Outcome hook{"no lifecycle hook runner", base::FailedPrecondition("no hook runner")};
    if (d_.runner) hook = d_.runner->Run(cid, pod, c, *c.Lifecycle->PostStart);
    if (!hook.Error.ok()) {
      Event(pod, c, *id, "Warning", "FailedPostStartHook", hook.Message);
      (void)d_.killer->KillContainer(&pod, cid, c.Name, "FailedPostStartHook", std::nullopt);
      // The caller gets the hook's error whatever the kill returned.
      return {"PostStart Hook Failed", hook.Error};
    }
  }
  return {};
}

// Builds the whole configuration before anything is created in the runtime, so an error here, the
// non-root refusal included, costs no container. It is not free of side effects: MakeMounts may
// create a termination-log file on the host.
base::Result<rt::ContainerConfig> ContainerStarts::GenerateContainerConfig(const v1::Container& c, const v1::Pod& pod,
                                                                          int restart_count, const std::string& pod_ip,
                                                                          const std::string& image_ref) {
  UNICORV_ASSIGN_OR_RETURN(auto run, d_.opts->Helper->GenerateRunContainerOptions(pod, c, pod_ip));
  // Refers into `run`, which must therefore stay alive until the configuration is finished.
  const container::RunContainerOptions& opts = *run.Options;
  UNICORV_ASSIGN_OR_RETURN(auto user, d_.images->User(c.Image));
  // The user comes as a numeric ID or as a name. The root check compares numbers, so it runs when
  // there is an ID, and a name just gets a warning.
  if (user.first) {
    UNICORV_RETURN_IF_ERROR(VerifyRunAsNonRoot(pod, c, *user.first));
  } else if (!user.second.empty()) {
    base::LogWarning("Non-root verification doesn't support non-numeric user ({})", user.second);
  }
  // Expansion uses the same environment that is passed to the container below.
  auto cmd = container::ExpandContainerCommandAndArgs(c, opts.Envs);
  rt::ContainerConfig cfg;
  cfg.mutable_metadata()->set_name(c.Name);
  cfg.mutable_metadata()->set_attempt(static_cast<uint32_t>(restart_count));
  // The reference the pull resolved to, not the name written in the pod.
  cfg.mutable_image()->set_image(image_ref);
  // A secret's value is any bytes, but the runtime's messages carry only
  // UTF-8 text (anything else fails the call with no message), and the
  // engine's JSON would replace the same bytes anyway.
  using base::strings::ToValidUTF8;
  for (auto& s : cmd.Command) cfg.add_command(ToValidUTF8(s));
  for (auto& s : cmd.Args) cfg.add_args(ToValidUTF8(s));
  cfg.set_working_dir(c.WorkingDir);
  ToProtoMap(NewContainerLabels(c, pod), cfg.mutable_labels());
  ToProtoMap(NewContainerAnnotations(c, pod, restart_count), cfg.mutable_annotations());
  for (auto& d : MakeDevices(opts)) *cfg.add_devices() = std::move(d);
  for (auto& m : MakeMounts(opts, c)) *cfg.add_mounts() = std::move(m);
  // Must use the same count as the attempt and the annotation above, so that the three agree on
  // which run a log belongs to.
  cfg.set_log_path(BuildContainerLogsPath(c.Name, restart_count));
  cfg.set_stdin(c.Stdin);
  cfg.set_stdin_once(c.StdinOnce);
  cfg.set_tty(c.TTY);
  *cfg.mutable_linux() = GenerateLinuxContainerConfig(c, pod, user.first, user.second);
  for (const auto& e : opts.Envs) {
    auto* kv = cfg.add_envs();
    kv->set_key(e.Name);
    kv->set_value(ToValidUTF8(e.Value));
  }
  return cfg;
}

rt::LinuxContainerConfig ContainerStarts::GenerateLinuxContainerConfig(const v1::Container& c, const v1::Pod& pod,
                                                                      std::optional<int64_t> uid,
                                                                      const std::string& username) {
  rt::LinuxContainerConfig lc;
  *lc.mutable_security_context() = DetermineEffectiveRuntimeSecurityContext(
      pod, c, uid, username, d_.opts->Helper->GetExtraSupplementalGroupsForPod(pod));
  auto* r = lc.mutable_resources();
  // A limit without a request also serves as the request: limit "2" alone gives 2048 shares. With
  // neither, the conversion gets 0 and yields its minimum of 2.
  int64_t cpu_request = MilliOf(c.Resources.Requests, "cpu");
  int64_t cpu_limit = MilliOf(c.Resources.Limits, "cpu");
  r->set_cpu_shares(MilliCPUToShares(cpu_request == 0 && cpu_limit != 0 ? cpu_limit : cpu_request));
  // A zero limit is treated like none, and the field stays unset.
  if (auto it = c.Resources.Limits.find("memory"); it != c.Resources.Limits.end() && it->second.Value() != 0) {
    r->set_memory_limit_in_bytes(it->second.Value());
  }
  r->set_oom_score_adj(GetContainerOOMScoreAdjust(pod, c, static_cast<int64_t>(d_.opts->Machine.MemoryCapacity)));
  if (d_.opts->CPUCFSQuota) {
    // Quota follows the limit and never the request. A limit of 1 CPU gives 100000, while "5m"
    // gives 1000.
    int64_t quota = MilliCPUToQuota(cpu_limit, kQuotaPeriod);
    r->set_cpu_quota(quota);
    // Without a quota the period is 0 too, so the two are set or left out together.
    r->set_cpu_period(quota == 0 ? 0 : kQuotaPeriod);
  }
  return lc;
}

std::vector<rt::Device> ContainerStarts::MakeDevices(const container::RunContainerOptions& opts) {
  std::vector<rt::Device> out;
  for (const auto& d : opts.Devices) {
    rt::Device dev;
    dev.set_container_path(d.PathInContainer);
    dev.set_host_path(d.PathOnHost);
    dev.set_permissions(d.Permissions);
    out.push_back(std::move(dev));
  }
  return out;
}

std::vector<rt::Mount> ContainerStarts::MakeMounts(const container::RunContainerOptions& opts, const v1::Container& c) {
  bool selinux = pkg::util::selinux::SELinuxEnabled();
  std::vector<rt::Mount> out;
  for (const auto& m : opts.Mounts) {
    rt::Mount mount;
    mount.set_container_path(m.ContainerPath);
    mount.set_host_path(m.HostPath);
    mount.set_readonly(m.ReadOnly);
    // Relabelling needs both the mount's request and SELinux enabled on the host.
    mount.set_selinux_relabel(m.SELinuxRelabel && selinux);
    out.push_back(std::move(mount));
  }
  // Each call makes a new randomly named host file, so a restarted container does not write into
  // the file of its previous run. An empty directory or message path means no such mount.
  if (!opts.PodContainerDir.empty() && !c.TerminationMessagePath.empty()) {
    std::string path = base::strings::JoinPath(opts.PodContainerDir, MakeUID());
    // Writable by whatever user the container runs as; the pod's containers
    // directory (0750) keeps the host's other users out.
    if (auto s = d_.os->CreateFile(path, 0666); !s.ok()) {
      // A failure here is reported, not returned: the container starts without the termination-log
      // mount.
      machinery::util::runtime::HandleError(base::Internal(
          fmt::format("error on creating termination-log file {}: {}", Quote(path), s.message())));
    } else {
      // The process umask can narrow the mode given at creation, 0666 under 022 becoming 0644, so
      // the mode is set again explicitly. If that fails, the file is mounted all the same.
      if (auto s = d_.os->Chmod(path, 0666); !s.ok()) {
        machinery::util::runtime::HandleError(base::Internal(
            fmt::format("unable to set termination-log file permissions {}: {}", Quote(path), s.message())));
      }
      rt::Mount mount;
      mount.set_container_path(c.TerminationMessagePath);
      mount.set_host_path(path);
      mount.set_selinux_relabel(selinux);
      out.push_back(std::move(mount));
    }
  }
  return out;
}

}  // namespace unicorv::pkg::corvlet::corvruntime
