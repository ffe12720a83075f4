/*
 * Translates container requests of the runtime interface into engine calls, and engine records
 * back into runtime messages. The owning sandbox, the container type and the wanted log path are
 * stored as labels at creation and read back later by listing, status and the log link code.
 * Metadata travels in the engine name, so a container whose name cannot be parsed is left out of a
 * listing and fails a status call. The log link is made after the engine has started the container
 * and taken away before the container is removed, because its path is known from the container's
 * label.
 */
#include "pkg/corvlet/devedaruza/container_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/url.h"
#include "pkg/corvlet/devedaruza/convert.h"
#include "pkg/corvlet/devedaruza/helpers.h"
#include "pkg/corvlet/devedaruza/naming.h"
#include "pkg/corvlet/devedaruza/security.h"

namespace unicorv::pkg::corvlet::devedaruza {

using base::strings::Quote;

namespace {

// The engine's words for its status filter. A state without a case becomes "unknown" and is still
// sent, so it narrows the listing instead of being dropped.
const char* StateFilter(rt::ContainerState s) {
  switch (s) {
    case rt::CONTAINER_CREATED:
      return "created";
    case rt::CONTAINER_RUNNING:
      return "running";
    case rt::CONTAINER_EXITED:
      return "exited";
    default:
      return "unknown";
  }
}

}  // namespace

base::Result<std::vector<rt::Container>> ContainerService::ListContainers(const Ctx& ctx, const rt::ContainerFilter* f) {
  libdocker::EngineContainerListOptions o;
  // The engine lists just the running containers unless asked for all, and created and exited ones
  // are wanted too.
  o.All = true;
  DockerFilter filter(&o.Filters);
  // Sandboxes are engine containers as well; the type label keeps them out. Containers of the
  // older naming scheme lack the label and come from legacy_ below.
  filter.AddLabel(kContainerTypeLabelKey, kContainerTypeLabelContainer);
  if (f) {
    if (!f->id().empty()) filter.Add("id", f->id());
    if (f->has_state()) filter.Add("status", StateFilter(f->state().state()));
    if (!f->pod_sandbox_id().empty()) filter.AddLabel(kSandboxIDLabelKey, f->pod_sandbox_id());
    for (const auto& [k, v] : f->label_selector()) filter.AddLabel(k, v);
  }
  UNICORV_ASSIGN_OR_RETURN(auto listed, client_.ListContainers(ctx, o));
  std::vector<rt::Container> out;
  for (const auto& c : listed) {
    // A record that does not convert, for instance because its name does not parse, costs its own
    // entry and not the listing.
    auto conv = ToRuntimeAPIContainer(c);
    if (!conv.ok()) {
      UNICORV_V(4)("Unable to convert docker to runtime API container: {}", conv.status().message());
      continue;
    }
    out.push_back(std::move(conv).value());
  }
  if (!legacy_.Done()) {
    // Older containers need a second query until legacy_ reports that it is done. A failure here
    // fails the whole listing, so the caller does not take a partial list for a full one.
    UNICORV_ASSIGN_OR_RETURN(auto legacy, legacy_.ListContainers(ctx, f));
    for (auto& c : legacy) out.push_back(std::move(c));
  }
  return out;
}

base::Result<std::string> ContainerService::CreateContainer(const Ctx& ctx, const std::string& sandbox_id,
                                                         const rt::ContainerConfig* config,
                                                         const rt::PodSandboxConfig* sandbox) {
  if (!config) return base::InvalidArgument("container config is nil");
  if (!sandbox) return base::InvalidArgument("sandbox config is nil for container " + Quote(config->metadata().name()));
  const auto& c = *config;
  Labels labels = MakeLabels(c.labels(), c.annotations());
  // These three entries are written after the caller's labels, so a caller's entry under the same
  // key is overwritten.
  labels[kContainerTypeLabelKey] = kContainerTypeLabelContainer;
  labels[kContainerLogPathLabelKey] = base::strings::JoinPath(sandbox->log_directory(), c.log_path());
  labels[kSandboxIDLabelKey] = sandbox_id;
  auto api = engine_.GetDockerAPIVersion(ctx);
  if (!api.ok()) return base::Status(api.status().code(), "unable to get the docker API version: " + api.status().message());
  // The character between the parts of a security option depends on the engine's API version, so
  // the version is fetched before options are built.
  char sep = GetSecurityOptSeparator(*api);

  libdocker::EngineContainerCreateConfig cc;
  cc.Name = MakeContainerName(*sandbox, c);
  // Config and HostConfig both have to be filled before UpdateCreateConfig runs, as it
  // dereferences them unchecked.
  cc.Config = libdocker::EngineConfig{};
  auto& cfg = *cc.Config;
  cfg.Entrypoint.assign(c.command().begin(), c.command().end());
  cfg.Cmd.assign(c.args().begin(), c.args().end());
  cfg.Env = GenerateEnvList(c.envs());
  cfg.Image = c.has_image() ? c.image().image() : "";
  cfg.WorkingDir = c.working_dir();
  cfg.Labels = std::move(labels);
  cfg.OpenStdin = c.stdin();
  cfg.StdinOnce = c.stdin_once();
  cfg.Tty = c.tty();
  cc.HostConfig = libdocker::EngineHostConfig{};
  auto& hc = *cc.HostConfig;
  UNICORV_ASSIGN_OR_RETURN(hc.Binds, GenerateMountBindings(c.mounts()));

  UNICORV_RETURN_IF_ERROR(UpdateCreateConfig(cc, c, *sandbox, sandbox_id, sep, *api));
  for (const auto& d : c.devices()) hc.Devices.push_back({d.host_path(), d.container_path(), d.permissions()});
  auto sec = GetSecurityOpts(c.metadata().name(), sandbox, opts_.seccomp_profile_root, sep);
  if (!sec.ok()) {
    return base::Status(sec.status().code(), "failed to generate security options for container " +
                                                 Quote(c.metadata().name()) + ": " + sec.status().message());
  }
  // Appended and not assigned, so options already put there by UpdateCreateConfig stay.
  for (auto& o : *sec) hc.SecurityOpt.push_back(std::move(o));
  auto created = client_.CreateContainer(ctx, cc);
  // The helper gets the same request and the first failure. Its result replaces the first one and
  // alone decides between an id and an error.
  if (!created.ok()) created = RecoverFromCreationConflictIfNeeded(client_, ctx, cc, created.status());
  if (!created.ok()) return created.status();
  return created->Id;
}

base::Status ContainerService::UpdateCreateConfig(libdocker::EngineContainerCreateConfig& cc, const rt::ContainerConfig& c,
                                                const rt::PodSandboxConfig& sandbox, const std::string& sandbox_id,
                                                char sep, const SemVer& api) {
  auto& cfg = *cc.Config;
  auto& hc = *cc.HostConfig;
  if (c.has_linux()) {
    const auto& lc = c.linux();
    if (lc.has_resources()) {
      const auto& r = lc.resources();
      hc.Memory = r.memory_limit_in_bytes();
      hc.MemorySwap = 0;
      hc.CpuShares = r.cpu_shares();
      hc.CpuQuota = r.cpu_quota();
      hc.CpuPeriod = r.cpu_period();
      hc.OomScoreAdj = engine_.ClampOomScoreAdj(r.oom_score_adj());
    }
    // Refused here, CreateContainer returns before the engine is asked to create anything, so
    // there is nothing to clean up.
    if (lc.has_security_context() && lc.security_context().privileged() && !engine_.privileged_allowed()) {
      return base::PermissionDenied("container " + Quote(c.metadata().name()) +
                                    " asks to run privileged, which this host does not allow: the runtime does not "
                                    "hold every capability");
    }
    ApplyContainerSecurityContext(&lc, sandbox_id, cfg, hc, sep);
    ModifyPIDNamespaceOverrides(opts_.disable_shared_pid, api, hc);
  }
  // This stands outside the block above because the cgroup parent belongs to the sandbox and
  // applies to a container without a Linux part too.
  if (sandbox.has_linux()) hc.CgroupParent = engine_.GenerateExpectedCgroupParent(sandbox.linux().cgroup_parent());
  return base::OkStatus();
}

base::Status ContainerService::StartContainer(const Ctx& ctx, const std::string& id) {
  if (auto st = client_.StartContainer(ctx, id); !st.ok()) {
    st = TransformStartContainerError(st);
    // The code is kept while the text gains the id, so a caller can still branch on the code.
    return base::Status(st.code(), "failed to start container " + Quote(id) + ": " + st.message());
  }
  // The container runs: a log link that cannot be made is logged and does
  // not fail the start, so the node agent does not restart a running
  // container for it.
  if (auto st = CreateContainerLogSymlink(ctx, id); !st.ok()) base::LogError("{}", st.message());
  return base::OkStatus();
}

base::Status ContainerService::StopContainer(const Ctx& ctx, const std::string& id, int64_t timeout) {
  return client_.StopContainer(ctx, id, timeout);
}

base::Status ContainerService::RemoveContainer(const Ctx& ctx, const std::string& id) {
  // The link goes first: its path is a label of the container and cannot be read once the
  // container is gone. If unlinking fails the container stays, so a repeated call still finds the
  // label.
  UNICORV_RETURN_IF_ERROR(RemoveContainerLogSymlink(ctx, id));
  libdocker::EngineContainerRemoveOptions o;
  o.RemoveVolumes = true;
  // Makes the engine remove a container that is still running instead of refusing.
  o.Force = true;
  if (auto st = client_.RemoveContainer(ctx, id, o); !st.ok()) {
    // Returned as it came, so that a caller can recognise it with IsContainerNotFoundError; the
    // status built below carries over just the code and the text.
    if (libdocker::IsContainerNotFoundError(st)) return st;
    return base::Status(st.code(), "failed to remove container " + Quote(id) + ": " + st.message());
  }
  return base::OkStatus();
}

// The first part is empty when the container has no Config or no such label, and both callers take
// that as no link wanted. The second is the engine's own log file, which may be empty too. The
// error keeps its cause under the added context, since RemoveContainerLogSymlink tests it for a
// missing container.
base::Result<std::pair<std::string, std::string>> ContainerService::GetContainerLogPath(const Ctx& ctx,
                                                                                      const std::string& id) {
  auto c = client_.InspectContainer(ctx, id);
  if (!c.ok()) {
    return c.status().WithContext("failed to inspect container " + Quote(id));
  }
  std::string label;
  if (c->Config) {
    if (auto it = c->Config->Labels.find(kContainerLogPathLabelKey); it != c->Config->Labels.end()) label = it->second;
  }
  return std::make_pair(label, c->LogPath);
}

base::Status ContainerService::CreateContainerLogSymlink(const Ctx& ctx, const std::string& id) {
  auto paths = GetContainerLogPath(ctx, id);
  if (!paths.ok()) {
    return paths.status().WithContext("failed to get container " + Quote(id) + " log path");
  }
  const auto& [label, log_path] = *paths;
  if (label.empty()) {
    UNICORV_V(5)("Container {} log path isn't specified, will not create the symlink", id);
    return base::OkStatus();
  }
  if (!log_path.empty()) {
    // The link stands at the label's path and points to the engine's file. symlink does not
    // replace an existing entry: one already there gives EEXIST, which is returned as an error.
    if (::symlink(log_path.c_str(), label.c_str()) != 0) {
      return base::ErrnoStatus(errno, "failed to create symbolic link " + Quote(label) + " to the container log file " +
                                          Quote(log_path) + " for container " + Quote(id));
    }
    return base::OkStatus();
  }
  // The engine reports no log file, and its logging driver tells how surprising that is. With
  // json-file a file is expected, hence the warning; another driver is noted at a high log level.
  // The result is OK in each case, even if the driver cannot be found out.
  auto info = client_.Info(ctx);
  if (!info.ok()) {
    base::LogWarning("Failed to check supported logging driver by CRI: failed to get docker info: {}", info.status().message());
  } else if (info->LoggingDriver == "json-file") {
    base::LogWarning("Cannot create symbolic link because container log file doesn't exist!");
  } else {
    UNICORV_V(5)("Unsupported logging driver by CRI");
  }
  return base::OkStatus();
}

base::Status ContainerService::RemoveContainerLogSymlink(const Ctx& ctx, const std::string& id) {
  auto paths = GetContainerLogPath(ctx, id);
  if (!paths.ok()) {
    // A container already gone has no label to read. Removal then goes on to the engine, which
    // reports the missing container itself.
    if (libdocker::IsContainerNotFoundError(paths.status())) return base::OkStatus();
    return paths.status().WithContext("failed to get container " + Quote(id) + " log path");
  }
  const std::string& label = paths->first;
  // unlink drops the link and not the engine's file behind it. ENOENT counts as done, so a removal
  // can be repeated.
  if (!label.empty() && ::unlink(label.c_str()) != 0 && errno != ENOENT) {
    return base::ErrnoStatus(errno, "failed to remove container " + Quote(id) + " log symlink " + Quote(label));
  }
  return base::OkStatus();
}

base::Result<rt::ContainerStatus> ContainerService::ContainerStatus(const Ctx& ctx, const std::string& id) {
  UNICORV_ASSIGN_OR_RETURN(auto r, client_.InspectContainer(ctx, id));
  auto times = GetContainerTimestamps(r);
  if (!times.ok()) {
    return base::Status(times.status().code(),
                        "failed to parse timestamp for container " + Quote(id) + ": " + times.status().message());
  }
  // The container's record names its image by ID; this lookup supplies the tags and digests. If it
  // fails the whole status fails, even though the container itself was found.
  auto img = client_.InspectImageByID(ctx, r.Image);
  if (!img.ok()) {
    return base::Status(img.status().code(), "unable to inspect docker image " + Quote(r.Image) +
                                                 " while inspecting docker container " + Quote(id) + ": " +
                                                 img.status().message());
  }
  std::string image_ref = "docker://" + r.Image;
  // A repository digest can be pulled again and a bare ID cannot, so the first digest is preferred
  // when there is one.
  if (!img->RepoDigests.empty()) image_ref = "docker-pullable://" + img->RepoDigests[0];
  rt::ContainerStatus s;
  for (const auto& m : r.Mounts) {
    auto* mm = s.add_mounts();
    mm->set_host_path(m.Source);
    mm->set_container_path(m.Destination);
    mm->set_readonly(!m.RW);
  }
  int64_t created = TimeForAPI(times->created), started = TimeForAPI(times->started),
          finished = TimeForAPI(times->finished);
  // A container that is not running but has a finish time has exited. OOMKilled wins over the exit
  // code, so a kill with code 137 reads "OOMKilled", code 1 reads "Error" and code 0 "Completed".
  // Without a finish time, a nonzero code means that the process could not be started, and code 0
  // that the container was created and not yet started.
  if (r.State.Running) {
    s.set_state(rt::CONTAINER_RUNNING);
  } else {
    s.set_message(r.State.Error);
    if (!times->finished.IsUnset()) {
      s.set_state(rt::CONTAINER_EXITED);
      s.set_reason(r.State.OOMKilled ? "OOMKilled" : r.State.ExitCode != 0 ? "Error" : "Completed");
    } else if (r.State.ExitCode != 0) {
      s.set_state(rt::CONTAINER_EXITED);
      s.set_reason("ContainerCannotRun");
      // Such a container has no run to date; the creation time keeps the finish time from being
      // reported as 0.
      started = finished = created;
    } else {
      s.set_state(rt::CONTAINER_CREATED);
    }
  }
  std::vector<std::string> names{r.Name};
  Labels labels = r.Config ? r.Config->Labels : Labels{};
  // The missing type label marks the older scheme. The conversion rewrites names and labels in
  // place, so it has to come before ParseContainerName and ExtractLabels.
  if (!labels.contains(kContainerTypeLabelKey)) UNICORV_RETURN_IF_ERROR(ConvertLegacyNameAndLabels(names, labels));
  UNICORV_ASSIGN_OR_RETURN(auto md, ParseContainerName(names[0]));
  auto [l, a] = ExtractLabels(labels);
  std::string image_name = r.Config ? r.Config->Image : "";
  // The image's first tag is preferred to the reference the container was created from, which
  // stays for an untagged image.
  if (!img->RepoTags.empty()) image_name = img->RepoTags[0];
  s.set_id(r.Id);
  *s.mutable_metadata() = md;
  s.set_created_at(created);
  s.set_started_at(started);
  s.set_finished_at(finished);
  s.set_exit_code(static_cast<int32_t>(r.State.ExitCode));
  s.mutable_image()->set_image(image_name);
  s.set_image_ref(image_ref);
  for (const auto& [k, v] : l) (*s.mutable_labels())[k] = v;
  for (const auto& [k, v] : a) (*s.mutable_annotations())[k] = v;
  if (auto it = labels.find(kContainerLogPathLabelKey); it != labels.end()) s.set_log_path(it->second);
  return s;
}

}  // namespace unicorv::pkg::corvlet::devedaruza
