// Starting pods: the replacement decision, host-path directories, the
// network, "prepare", the unit with its "run-prepared" command, and the
// start of the unit.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/file.h"
#include "machinery/reflect/print.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/util/errors/errors.h"
#include "pkg/corvlet/container/helpers.h"
#include "pkg/corvlet/rkt/manifest_json.h"
#include "pkg/corvlet/rkt/pod_launcher.h"
#include "pkg/corvlet/util/format/format.h"

namespace unicorv::pkg::corvlet::rkt {
namespace {

using base::strings::Quote;
namespace errs = ::unicorv::machinery::util::errors;

// The distribution whose overlay file system keeps SELinux labels.
constexpr char kOverlaySELinuxDistro[] = "fedora";

// An unset context or an unset Privileged both count as not privileged, so a container gets the
// wider rights in GenerateRunCommand just by asking for them outright.
bool IsPrivileged(const v1::Container& c) { return c.SecurityContext && c.SecurityContext->Privileged.value_or(false); }

}  // namespace

// A file that can't be opened or read is an error, while a line without '=' is logged and skipped.
// When a key comes twice, the later value wins.
base::Result<std::map<std::string, std::string>> GetOSReleaseInfo(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::ErrnoStatus(errno, "open " + path);
  std::map<std::string, std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // One overlong line fails the whole read instead of being dropped: 65536 characters still
    // pass, 65537 do not.
    if (line.size() > 64 * 1024) return base::OutOfRange(fmt::format("read {}: a line is longer than 64 KiB", path));
    // getline removes just the newline, so a blank line with a carriage return or spaces left on
    // it would otherwise be logged as an unexpected entry.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      base::LogWarning("Unexpected entry in os-release {}", Quote(line));
      continue;
    }
    // The cut is at the first '=', so a value may hold more of them: "A=b=c" stores "b=c" under
    // "A".
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // The loop ends the same way at the end of the file and on a read error; without this check a
  // partly filled map would pass for the whole file.
  if (in.bad()) return base::ErrnoStatus(errno, "read " + path);
  return out;
}

// Overlays the pod's options on a "user:role:type:level" label; an empty option keeps the label's
// own field. With the label "u:r:t:s0:c1,c2" and just Type set to "x", the result is
// "u:r:x:s0:c1,c2".
base::Result<std::string> MergeSELinuxContext(const std::string& label, const v1::SELinuxOptions& o) {
  std::vector<std::string> f;
  size_t start = 0;
  // At most three cuts are made, because the level may hold colons itself: "s0:c1,c2" has to stay
  // whole as the fourth field.
  while (f.size() < 3) {
    size_t c = label.find(':', start);
    if (c == std::string::npos) break;
    f.push_back(label.substr(start, c - start));
    start = c + 1;
  }
  f.push_back(label.substr(start));
  if (f.size() < 4) return base::FailedPrecondition("malformated selinux context");
  if (!o.User.empty()) f[0] = o.User;
  if (!o.Role.empty()) f[1] = o.Role;
  if (!o.Type.empty()) f[2] = o.Type;
  if (!o.Level.empty()) f[3] = o.Level;
  return fmt::format("{}", fmt::join(f, ":"));
}

// Decides for the pod as a whole: one container that is dead and due for restart, changed or
// unhealthy, or one that the spec doesn't account for, has the entire pod killed and run again.
// The loop stops at the first such reason. A pod with nothing to change returns an empty result
// and is left alone.
container::PodSyncResult PodLauncher::SyncPod(const v1::Pod& pod, const v1::PodStatus&,
                                          const container::PodStatus& status,
                                          const std::vector<v1::Secret>& pull_secrets,
                                          client::util::flowcontrol::Backoff&) {
  container::PodSyncResult result;
  container::Pod running = container::ConvertPodStatusToRunningPod(kRktType, status);
  std::set<container::ContainerID> unidentified;
  for (const auto& c : running.Containers) unidentified.insert(c->ID);
  std::string pod_text = util::format::Pod(pod);
  bool restart = false;
  for (const auto& spec : pod.Spec.Containers) {
    uint64_t expected = container::HashContainerLegacy(spec);
    auto c = running.FindContainerByName(spec.Name);
    if (!c) {
      if (container::ShouldContainerBeRestarted(spec, pod, status)) {
        UNICORV_V(3)("Container {} is dead, but RestartPolicy says that we should restart it.",
                     machinery::reflect::FieldsText(spec));
        restart = true;
        break;
      }
      continue;
    }
    // A hash of 0 is taken as not known and never forces a restart; any other value has to equal
    // the hash of the current spec.
    if (c->Hash != 0 && c->Hash != expected) {
      base::LogInfo("Pod {} container {} hash changed ({} vs {}), it will be killed and re-created.", Quote(pod_text),
                    Quote(spec.Name), c->Hash, expected);
      restart = true;
      break;
    }
    if (core_.o.liveness) {
      auto live = core_.o.liveness(c->ID);
      // A container without a liveness result counts as healthy. Under the "Never" policy an
      // unhealthy one is kept, since killing it here would also start it again.
      if (live && !*live && pod.Spec.RestartPolicy != "Never") {
        base::LogInfo("Pod {} container {} is unhealthy, it will be killed and re-created.", Quote(pod_text),
                      Quote(spec.Name));
        restart = true;
        break;
      }
    }
    // Reached just by containers that match the spec and may stay. What is left in the set after
    // the full loop runs without a place in the spec, such as a container removed from it.
    unidentified.erase(c->ID);
  }
  if (!unidentified.empty()) restart = true;
  if (!restart) return result;
  if (!running.Containers.empty()) {
    // The old pod has to be gone before the new one starts. If the kill fails, nothing is started,
    // so two copies of the pod don't run side by side.
    if (auto st = life_.KillPod(&pod, running, std::nullopt); !st.ok()) {
      result.Fail(st);
      return result;
    }
  }
  if (auto st = RunPod(pod, pull_secrets); !st.ok()) result.Fail(st);
  return result;
}

// Makes the missing host directories before the pod is prepared. It stops at the first directory
// that can't be made, which makes RunPod fail before any network is set up.
base::Status PodLauncher::CreateHostPathVolumes(const v1::Pod& pod) {
  std::string pod_text = util::format::Pod(pod);
  for (const auto& v : pod.Spec.Volumes) {
    if (!v.VolumeSource.HostPath) continue;
    const std::string& path = v.VolumeSource.HostPath->Path;
    struct stat st {};
    // Just a path known to be missing is created. One that exists, even as a plain file, and one
    // that stat fails on for another reason, such as a denied access, are left as they are.
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) continue;
    // Writable by every user: the pod's containers need not run as root.
    if (auto s = container::RealOS().MkdirAll(path, 0777); !s.ok()) {
      base::LogError("Create volume HostPath {} for Pod {} failed: {}", Quote(path), Quote(pod_text),
                     Quote(s.message()));
      return s;
    }
    UNICORV_V(4)("Created volume HostPath {} for Pod {}", Quote(path), Quote(pod_text));
  }
  return base::OkStatus();
}

// The order matters: the manifest needs the pod's IP and the run command needs its network
// namespace, so the network comes before PreparePod, and the unit file has to exist before the
// unit is started. Once network setup has been tried, each failure path undoes the network or goes
// through KillPod.
base::Status PodLauncher::RunPod(const v1::Pod& pod, const std::vector<v1::Secret>& pull_secrets) {
  std::string pod_text = util::format::Pod(pod);
  UNICORV_V(4)("Rkt starts to run pod: name {}.", Quote(pod_text));
  UNICORV_RETURN_IF_ERROR(CreateHostPathVolumes(pod));
  container::ContainerID netns;
  auto net = network_.SetupPodNetwork(pod, &netns);
  if (!net.ok()) {
    (void)network_.CleanupPodNetwork(pod, netns);
    return net.status();
  }
  auto prepared = PreparePod(pod, net->ip, pull_secrets, net->netns.ID);
  // Runs even when the preparation failed, so that each container with a valid ref gets a "Failed"
  // event. These go straight to the recorder, because without a prepared pod there are no
  // container IDs for GenerateEvents to work from.
  for (size_t i = 0; i < pod.Spec.Containers.size(); ++i) {
    const auto& c = pod.Spec.Containers[i];
    auto ref = container::GenerateContainerRef(pod, c);
    if (!ref.ok()) {
      base::LogError("Couldn't make a ref to pod {}, container {}: '{}'", Quote(pod_text), c.Name,
                     ref.status().message());
      continue;
    }
    if (!prepared.ok()) {
      if (core_.o.recorder) {
        core_.o.recorder->Event(machinery::runtime::Object::From(*ref), "Warning", "Failed",
                           fmt::format("Failed to create rkt container with error: {}", prepared.status().message()));
      }
      continue;
    }
    // Spec and runtime containers are paired by position, so both lists need the same order. The
    // refs have to be set before the "Created" event below, as GenerateEvents skips a container
    // that has no ref.
    if (core_.o.refs && i < prepared->pod.Containers.size()) {
      core_.o.refs->SetRef(prepared->pod.Containers[i]->ID, std::make_shared<const v1::ObjectReference>(*ref));
    }
  }
  if (!prepared.ok()) {
    (void)network_.CleanupPodNetwork(pod, net->netns);
    return prepared.status();
  }
  life_.GenerateEvents(prepared->pod, "Created", base::OkStatus());
  auto job = core_.systemd->RestartUnit(prepared->unit, "replace", core_.RequestDeadline(), core_.stop.get_token());
  base::Status failed;
  if (!job.ok()) {
    // Two things can go wrong: the request itself, or a job that was accepted but ended in some
    // other result than "done", for example "timeout". Both take the same failure path.
    failed = job.status();
  } else if (*job != "done") {
    failed = base::UnknownError(fmt::format("Failed to restart unit {}: {}", Quote(prepared->unit), *job));
  }
  if (!failed.ok()) {
    life_.GenerateEvents(prepared->pod, "Failed", failed);
    (void)network_.CleanupPodNetwork(pod, net->netns);
    return failed;
  }
  life_.GenerateEvents(prepared->pod, "Started", base::OkStatus());
  // A failed post-start hook costs the pod its life. If the kill fails too, both errors are
  // returned together, so that neither hides the other.
  if (auto hooks = life_.RunLifecycleHooks(pod, prepared->pod, "post-start"); !hooks.ok()) {
    if (auto kill = life_.KillPod(&pod, prepared->pod, std::nullopt); !kill.ok()) {
      return errs::NewAggregate({hooks, kill}).ToStatus();
    }
    (void)network_.CleanupPodNetwork(pod, net->netns);
    return hooks;
  }
  return base::OkStatus();
}

// Turns the pod into something systemd can start: the manifest goes to a temporary file, "prepare"
// reads it and prints a UUID, and that UUID names the unit and goes into its command. The runtime
// pod returned carries the container IDs that RunPod needs for refs and events.
base::Result<PodLauncher::Prepared> PodLauncher::PreparePod(const v1::Pod& pod, const std::string& pod_ip,
                                                    const std::vector<v1::Secret>& pull_secrets,
                                                    const std::string& netns) {
  UNICORV_ASSIGN_OR_RETURN(std::string json, manifests_.MakePodManifest(pod, pod_ip, pull_secrets));
  std::string tmpl =
      (std::filesystem::temp_directory_path() / fmt::format("manifest-{}-XXXXXX", pod.ObjectMeta.Name)).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return base::ErrnoStatus(errno, "create the temporary manifest file");
  // Closes and removes the manifest file on every return below. The object lives until the end of
  // the method, so the file is still there while "prepare" reads it.
  struct Cleanup {
    int fd;
    std::string path;
    ~Cleanup() {
      ::close(fd);
      if (::unlink(path.c_str()) != 0) {
        base::LogWarning("rkt: Cannot remove temp manifest file {}: {}", Quote(path), std::strerror(errno));
      }
    }
  } cleanup{fd, tmpl};
  UNICORV_V(4)("Generating pod manifest for pod {}: {}", Quote(util::format::Pod(pod)), json);
  // write may take just part of the data or be interrupted by a signal, so the loop goes on from
  // the first byte not yet written.
  for (std::string_view rest = json; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::ErrnoStatus(errno, "write " + tmpl);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  UNICORV_ASSIGN_OR_RETURN(auto out, core_.RunCommand(nullptr, PreparePodArgs(json, tmpl)));
  // No output at all reads as one empty line, which names no pod.
  if (out.size() != 1 || out[0].empty()) {
    return base::UnknownError(fmt::format("invalid output from 'rkt prepare': [{}]", fmt::join(out, " ")));
  }
  const std::string uuid = out[0];
  UNICORV_V(4)("'rkt prepare' returns {}", Quote(uuid));
  auto run = GenerateRunCommand(pod, uuid, netns);
  if (!run.ok()) {
    return base::UnknownError(
        fmt::format("failed to generate 'rkt run-prepared' command: {}", run.status().message()));
  }
  std::string marker = PodFinishedMarkCommand(core_.touch_path, core_.o.helper->GetPodDir(pod.ObjectMeta.UID), uuid);
  auto options = units_.PodUnitOptions(pod, *run, marker, netns);
  // Without pod-level options the unit gets no SELinuxContext entry. With them, a context that
  // can't be built fails the preparation instead of starting the pod under another label.
  if (pod.Spec.SecurityContext && pod.Spec.SecurityContext->SELinuxOptions) {
    const auto& se = *pod.Spec.SecurityContext->SELinuxOptions;
    auto ctx = GetSelinuxContext(se);
    if (!ctx.ok()) {
      base::LogError("rkt: Failed to construct selinux context with selinux option {}: {}",
                     Quote(fmt::format("{}:{}:{}:{}", se.User, se.Role, se.Type, se.Level)), ctx.status().message());
      return ctx.status();
    }
    options.push_back({"Service", "SELinuxContext", *ctx});
  }
  std::string unit = MakePodServiceFileName(uuid);
  UNICORV_V(4)("rkt: Creating service file {} for pod {}", Quote(unit), Quote(util::format::Pod(pod)));
  std::ofstream f(core_.ServiceFilePath(unit), std::ios::trunc);
  if (!f) return base::ErrnoStatus(errno, "create " + core_.ServiceFilePath(unit));
  f << SerializeUnit(options);
  // Buffered data may fail to reach the file only at the flush, so the stream is checked after it;
  // otherwise a cut-off unit file could be started.
  f.flush();
  if (!f) return base::ErrnoStatus(errno, "write " + core_.ServiceFilePath(unit));
  UNICORV_ASSIGN_OR_RETURN(container::Pod rp, ApiPodToRuntimePod(uuid, pod));
  return Prepared{unit, std::move(rp)};
}

std::vector<std::string> PodLauncher::PreparePodArgs(const std::string& manifest, const std::string& file) const {
  std::vector<std::string> args{"prepare", "--quiet", "--pod-manifest", file};
  std::string stage1 = core_.config.Stage1Image;
  // A manifest that can't be decoded is no error here: the configured image then stays in place.
  if (auto m = DecodeManifest(manifest); m.ok()) {
    if (auto v = (*m)->Annotation(kStage1OverrideAnno)) stage1 = *v;
  }
  if (!stage1.empty()) args.push_back("--stage1-name=" + stage1);
  return args;
}

// An empty label has one field instead of four, so MergeSELinuxContext refuses it and a pod that
// asks for SELinux options fails to prepare.
base::Result<std::string> PodLauncher::GetSelinuxContext(const v1::SELinuxOptions& options) const {
  // The node's reader answers an empty label when SELinux is off, which
  // has too few fields.
  base::Result<std::string> label = core_.o.selinux_label ? core_.o.selinux_label(core_.config.Dir) : std::string();
  if (!label.ok()) return label.status();
  return MergeSELinuxContext(*label, options);
}

base::Result<std::string> PodLauncher::GenerateRunCommand(const v1::Pod& pod, const std::string& uuid,
                                                      const std::string& netns) {
  // A copy, so that the option added below for a privileged pod doesn't stay in the configuration
  // shared with other pods.
  Config c = core_.config;
  bool all_privileged = true;
  for (const auto& ct : pod.Spec.Containers) {
    // The effective context's Privileged is the container's own.
    all_privileged = all_privileged && IsPrivileged(ct);
  }
  // "all-run" covers the whole pod, so every container has to be privileged: one privileged
  // container beside an ordinary one doesn't add it.
  if (all_privileged) c.InsecureOptions = c.InsecureOptions + ",all-run";
  std::vector<std::string> words = core_.BuildCommand(c, {"run-prepared"});
  auto osr = GetOSReleaseInfo(core_.o.os_release);
  // An unreadable release file is just a warning, and the command is then built without the
  // overlay flag.
  if (!osr.ok()) {
    base::LogWarning("rkt: Failed to read the os release info: {}", osr.status().message());
  } else if ((*osr)["ID"] != kOverlaySELinuxDistro && pod.Spec.SecurityContext &&
             pod.Spec.SecurityContext->SELinuxOptions) {
    words.push_back("--no-overlay=true");
  }
  words.push_back(network_.UsesRktHostNetwork(pod) ? "--net=host" : fmt::format("--net={}", kRktNetworkName));
  std::string hostname;
  // A pod on the host network takes the node's own name and gets no DNS flags; any other pod gets
  // its name and DNS settings from the helper, and a failure there fails the command.
  if (pod.Spec.HostNetwork) {
    char buf[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte still ends the string if
    // the name is cut.
    if (::gethostname(buf, sizeof buf - 1) != 0) return base::ErrnoStatus(errno, "gethostname");
    hostname = buf;
  } else {
    UNICORV_ASSIGN_OR_RETURN(auto dns, core_.o.helper->GetClusterDNS(pod));
    for (const auto& s : dns.Servers) words.push_back("--dns=" + s);
    for (const auto& s : dns.Searches) words.push_back("--dns-search=" + s);
    if (!dns.Servers.empty() || !dns.Searches.empty()) words.push_back("--dns-opt=ndots:5");
    UNICORV_ASSIGN_OR_RETURN(auto hd, core_.o.helper->GeneratePodHostNameAndDomain(pod));
    hostname = hd.HostName;
  }
  words.push_back("--hostname=" + hostname);
  words.push_back(uuid);
  // Goes in front of the finished command, so that rkt itself starts inside the pod's namespace.
  // The "--" ends nsenter's own options; without it the flags that follow could be read as
  // nsenter's.
  if (network_.ShouldCreateNetns(pod)) words.insert(words.begin(), {core_.nsenter_path, "--net=" + core_.NetnsPath(netns), "--"});
  return fmt::format("{}", fmt::join(words, " "));
}

}  // namespace unicorv::pkg::corvlet::rkt
