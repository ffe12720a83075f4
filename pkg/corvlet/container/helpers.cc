/*
 * Helpers around containers: the restart decision, spec hashes, expansion of commands, conversions
 * between status, pod and port forms, and event references, together with the real file system and
 * a command runner over a streaming runtime. Most are plain functions of their arguments. Two
 * parts depend on each other: GenerateContainerRef marks containers that the pod's spec does not
 * list with a prefix, and the filtering recorder drops events whose reference carries it. The
 * recorder and the runner keep plain pointers to what they wrap, which must outlive them.
 */
#include "pkg/corvlet/container/helpers.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/file.h"
#include "base/list_dir.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/runtime/object.h"
#include "pkg/api/register.h"
#include "pkg/api/v1/ref.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.pb.h"
#include "pkg/corvlet/container/buffer_writer.h"
#include "pkg/corvlet/util/format/format.h"
#include "pkg/util/expansion/expand.h"
#include "pkg/util/hash/hash.h"

namespace unicorv::pkg::corvlet::container {
namespace {

using base::strings::Quote;
namespace record = ::unicorv::client::tools::record;

// Gives one output for each input, in the same order. The mapping is built from the address of
// `env`, so it must not be kept beyond this call.
std::vector<std::string> ExpandAll(const std::vector<std::string>& in, const std::map<std::string, std::string>& env) {
  auto mapping = pkg::util::expansion::MappingFuncFor({&env});
  std::vector<std::string> out;
  out.reserve(in.size());
  for (const auto& s : in) out.push_back(pkg::util::expansion::Expand(s, mapping));
  return out;
}

class FilteringRecorder final : public record::EventRecorder {
 public:
  explicit FilteringRecorder(record::EventRecorder* inner) : inner_(inner) {}
  void Event(const machinery::runtime::Object& object, const std::string& type, const std::string& reason,
             const std::string& message) override {
    if (Wanted(object)) inner_->Event(object, type, reason, message);
  }
  void PastEvent(const machinery::runtime::Object& object, base::clock::Time timestamp, const std::string& type,
                 const std::string& reason, const std::string& message) override {
    if (Wanted(object)) inner_->PastEvent(object, timestamp, type, reason, message);
  }

 private:
  static bool Wanted(const machinery::runtime::Object& object) {
    // An event about an object that is not an ObjectReference is dropped too, since it has no
    // field path to judge by.
    const auto* ref = object.As<v1::ObjectReference>();
    return ref != nullptr && !ref->FieldPath.starts_with(kImplicitContainerPrefix);
  }
  record::EventRecorder* inner_;
};

base::Status Errno(const std::string& what, const std::string& path) {
  // errno is saved first, because building the message may overwrite it. A missing path becomes
  // NotFound, so callers can tell it from other failures, which become Internal.
  int e = errno;
  std::string m = what + " " + path + ": " + std::strerror(e);
  return e == ENOENT ? base::NotFound(m) : base::Internal(m);
}

class RealOSImpl final : public OSInterface {
 public:
  base::Status MkdirAll(const std::string& path, int mode) override {
    if (auto st = base::MakeDirs(path, mode); !st.ok()) return base::Internal(std::string(st.message()));
    // Directory creation is subject to the umask: 0777 under a umask of 022 would give 0755. The
    // chmod sets the exact mode, on the last directory of the path and also when it already
    // existed.
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return Errno("chmod", path);
    return base::OkStatus();
  }
  base::Status Symlink(const std::string& target, const std::string& link) override {
    if (::symlink(target.c_str(), link.c_str()) != 0) return Errno("symlink " + target, link);
    return base::OkStatus();
  }
  base::Status Remove(const std::string& path) override {
    // Takes a file or an empty directory; a directory with contents fails, and RemoveAll is the
    // call for that.
    if (::remove(path.c_str()) != 0) return Errno("remove", path);
    return base::OkStatus();
  }
  base::Status RemoveAll(const std::string& path) override {
    std::error_code ec;
    // A path that does not exist is no error here, unlike in Remove, which returns NotFound.
    std::filesystem::remove_all(path, ec);
    if (ec) return base::Internal("remove " + path + ": " + ec.message());
    return base::OkStatus();
  }
  base::Status CreateFile(const std::string& path, int mode) override {
    // An existing file is emptied and keeps its mode; `mode`, less the umask, applies to a new
    // file.
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return Errno("open", path);
    ::close(fd);
    return base::OkStatus();
  }
  base::Status Chmod(const std::string& path, int mode) override {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return Errno("chmod", path);
    return base::OkStatus();
  }
  base::Status Stat(const std::string& path) override {
    struct stat st;
    // Follows symbolic links, so a link whose target is gone is reported as NotFound.
    if (::stat(path.c_str(), &st) != 0) return Errno("stat", path);
    return base::OkStatus();
  }
  base::Result<std::vector<std::string>> ReadDir(const std::string& dir) override {
    return base::ListDir(dir);
  }
  base::Result<std::vector<std::string>> Glob(const std::string& pattern) override {
    glob_t g{};
    int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
    std::vector<std::string> out;
    if (rc == 0) {
      // The paths belong to `g`, so they are copied out before globfree releases them.
      for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
    // A pattern that matches nothing is a success with an empty list; other glob errors fail.
    if (rc != 0 && rc != GLOB_NOMATCH) return base::Internal("glob " + pattern + " failed");
    return out;
  }
};

class StreamingRunner final : public ContainerCommandRunner {
 public:
  explicit StreamingRunner(DirectStreamingRuntime* rt) : rt_(rt) {}
  CommandOutput RunInContainer(const ContainerID& id, const std::vector<std::string>& cmd,
                               Duration timeout) override {
    BufferWriteCloser buf;
    // One buffer takes both streams, so their text is mixed in the order of the writes. The
    // command gets no input and no terminal.
    base::Status s = rt_->ExecInContainer(id, cmd, nullptr, &buf, &buf, false, nullptr, timeout);
    // The output is returned beside the error, so what a failed command printed is not lost.
    return {buf.Take(), pkg::util::exec::RunError::Of(std::move(s))};
  }

 private:
  DirectStreamingRuntime* rt_;
};

}  // namespace

// The order of the tests matters: the restart policy counts only for a container that has a status
// and is neither running, unknown nor just created. One without a status is started even under
// "Never".
bool ShouldContainerBeRestarted(const v1::Container& container, const v1::Pod& pod, const PodStatus& status) {
  auto s = status.FindContainerStatusByName(container.Name);
  if (!s) return true;
  if (s->State == kContainerStateRunning) return false;
  if (s->State == kContainerStateUnknown || s->State == kContainerStateCreated) return true;
  const std::string& policy = pod.Spec.RestartPolicy;
  if (policy == "Never") {
    UNICORV_V(4)("Already ran container {} of pod {}, do nothing", Quote(container.Name), Quote(util::format::Pod(pod)));
    return false;
  }
  // Under "OnFailure" exit code 0 ends here and exit code 1 goes on to a restart. A policy other
  // than the two named restarts whatever the exit code.
  if (policy == "OnFailure" && s->ExitCode == 0) {
    UNICORV_V(4)("Already successfully ran container {} of pod {}, do nothing", Quote(container.Name),
                 Quote(util::format::Pod(pod)));
    return false;
  }
  return true;
}

// Hashes the container spec as a whole, so an edit to a hashed field shows as a new value. The
// 32-bit sum is widened, leaving the upper half zero.
uint64_t HashContainer(const v1::Container& container) {
  pkg::util::hash::Fnv32a h;
  pkg::util::hash::DeepHashObject(h, container);
  return h.Sum32();
}

// The same walk over the spec with Adler-32 instead of FNV-1a: compare its result only with
// another legacy hash, never with HashContainer's.
uint64_t HashContainerLegacy(const v1::Container& container) {
  pkg::util::hash::Adler32 h;
  pkg::util::hash::DeepHashObject(h, container);
  return h.Sum32();
}

std::map<std::string, std::string> EnvVarsToMap(const std::vector<EnvVar>& envs) {
  std::map<std::string, std::string> m;
  // For a name given twice the last value wins: A=1 then A=2 leaves A=2.
  for (const auto& e : envs) m[e.Name] = e.Value;
  return m;
}

std::map<std::string, std::string> V1EnvVarsToMap(const std::vector<v1::EnvVar>& envs) {
  std::map<std::string, std::string> m;
  for (const auto& e : envs) m[e.Name] = e.Value;
  return m;
}

// Command and arguments are expanded against the same map, so a variable has one value in both.
CommandAndArgs ExpandContainerCommandAndArgs(const v1::Container& container, const std::vector<EnvVar>& envs) {
  auto env = EnvVarsToMap(envs);
  return {ExpandAll(container.Command, env), ExpandAll(container.Args, env)};
}

std::vector<std::string> ExpandContainerCommandOnlyStatic(const std::vector<std::string>& command,
                                                          const std::vector<v1::EnvVar>& envs) {
  return ExpandAll(command, V1EnvVarsToMap(envs));
}

Pod ConvertPodStatusToRunningPod(const std::string& runtime_name, const PodStatus& status) {
  Pod pod;
  pod.ID = status.ID;
  pod.Name = status.Name;
  pod.Namespace = status.Namespace;
  for (const auto& s : status.ContainerStatuses) {
    // Containers that are not running are left out, whereas the sandboxes below are kept in
    // whatever state they are.
    if (s->State != kContainerStateRunning) continue;
    pod.Containers.push_back(std::make_shared<Container>(Container{s->ID, s->Name, s->Image, s->ImageID, s->Hash, s->State}));
  }
  for (const auto& sb : status.SandboxStatuses) {
    auto c = std::make_shared<Container>();
    // A sandbox status carries a bare ID, so the runtime's name is added to make a full
    // ContainerID.
    c->ID = ContainerID{runtime_name, sb->id()};
    switch (sb->state()) {
      // Sandbox states are put in container terms: ready counts as running, not ready as exited.
      case ::runtime::SANDBOX_READY: c->State = kContainerStateRunning; break;
      case ::runtime::SANDBOX_NOTREADY: c->State = kContainerStateExited; break;
      default: c->State = kContainerStateUnknown; break;
    }
    pod.Sandboxes.push_back(std::move(c));
  }
  return pod;
}

// Pod "web" in namespace "default" with ID "42" gives "web_default(42)".
std::string FormatPod(const Pod& pod) { return fmt::format("{}_{}({})", pod.Name, pod.Namespace, pod.ID); }

// The pointer leads into `pod` and is good only while that pod lives unchanged. Ordinary
// containers are searched before init containers, and null means neither list has the name.
const v1::Container* GetContainerSpec(const v1::Pod& pod, const std::string& name) {
  for (const auto& c : pod.Spec.Containers) {
    if (c.Name == name) return &c;
  }
  for (const auto& c : pod.Spec.InitContainers) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

bool HasPrivilegedContainer(const v1::Pod& pod) {
  for (const auto& c : pod.Spec.Containers) {
    // The security context and its flag are both optional, so each is tested before it is read;
    // unset counts as not privileged.
    if (c.SecurityContext && c.SecurityContext->Privileged && *c.SecurityContext->Privileged) return true;
  }
  return false;
}

std::pair<std::vector<std::string>, std::vector<std::string>> MakeCapabilities(const std::vector<std::string>& add,
                                                                               const std::vector<std::string>& drop) {
  return {add, drop};
}

std::vector<PortMapping> MakePortMappings(const v1::Container& container) {
  std::vector<PortMapping> out;
  std::set<std::string> names;
  for (const auto& p : container.Ports) {
    PortMapping pm;
    pm.HostPort = p.HostPort;
    pm.ContainerPort = p.ContainerPort;
    pm.Protocol = p.Protocol;
    pm.HostIP = p.HostIP;
    // In container "web", an unnamed TCP port 80 becomes "web-TCP:80" and a port named "http"
    // becomes "web-http".
    pm.Name = p.Name.empty() ? fmt::format("{}-{}:{}", container.Name, p.Protocol, p.ContainerPort)
                             : fmt::format("{}-{}", container.Name, p.Name);
    // The first port with a name keeps it; a later one is logged and left out, so names in the
    // result are unique.
    if (!names.insert(pm.Name).second) {
      base::LogWarning("Port name conflicted, {} is defined more than once", Quote(pm.Name));
      continue;
    }
    out.push_back(std::move(pm));
  }
  return out;
}

base::Result<v1::ObjectReference> GenerateContainerRef(const v1::Pod& pod, const v1::Container& container) {
  std::string path;
  // The test for an empty path ends the search at the first match, and skips the init containers
  // once a match is found here.
  for (size_t i = 0; i < pod.Spec.Containers.size() && path.empty(); ++i) {
    if (pod.Spec.Containers[i].Name == container.Name) {
      // Container "web" gives "spec.containers{web}"; an unnamed one has to be told by its
      // position, such as "spec.containers[1]".
      path = container.Name.empty() ? fmt::format("spec.containers[{}]", i)
                                    : fmt::format("spec.containers{{{}}}", container.Name);
    }
  }
  for (size_t i = 0; i < pod.Spec.InitContainers.size() && path.empty(); ++i) {
    if (pod.Spec.InitContainers[i].Name == container.Name) {
      path = container.Name.empty() ? fmt::format("spec.initContainers[{}]", i)
                                    : fmt::format("spec.initContainers{{{}}}", container.Name);
    }
  }
  // In neither list, so the container is not part of the spec; this prefix is what
  // FilteringRecorder looks for.
  if (path.empty()) path = kImplicitContainerPrefix + container.Name;
  return v1::GetPartialReference(pkg::api::Scheme(), machinery::runtime::Object::From(pod), path);
}

std::unique_ptr<record::EventRecorder> FilterEventRecorder(record::EventRecorder* inner) {
  return std::make_unique<FilteringRecorder>(inner);
}

OSInterface& RealOS() {
  // Built on first use, which the language makes thread-safe, and shared by all callers; it has no
  // fields, so calls share no state through it.
  static RealOSImpl os;
  return os;
}

std::unique_ptr<ContainerCommandRunner> DirectStreamingRunner(DirectStreamingRuntime* runtime) {
  return std::make_unique<StreamingRunner>(runtime);
}

}  // namespace unicorv::pkg::corvlet::container
