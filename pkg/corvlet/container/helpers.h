// Helpers every runtime and the node agent share: the restart decision, the
// spec hash, variable expansion in commands, the event recorder that only
// records against container references, the running-pod view of a pod
// status, pod spec lookups, port mappings, container object references and
// a thin wrapper over the operating system's file calls.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "client/tools/record/event.h"
#include "pkg/api/v1/types.h"
#include "pkg/corvlet/container/runtime.h"

namespace unicorv::pkg::corvlet::container {

// Whether the container must be (re)started, from its newest status and the
// pod's restart policy.
// A pod's grace period (its deletion's, its spec's or an override), held to
// a century: a pod may ask up to 2^63 - 1 seconds, which no clock can add
// to its now in nanoseconds; a century is no nearer an end.
inline constexpr int64_t kLongestGracePeriodSeconds = int64_t{100} * 365 * 86400;
inline int64_t WaitableGracePeriod(int64_t seconds) {
  return seconds < kLongestGracePeriodSeconds ? seconds : kLongestGracePeriodSeconds;
}

bool ShouldContainerBeRestarted(const v1::Container& container, const v1::Pod& pod, const PodStatus& status);

// The 32-bit FNV-1a hash of the spec's deep dump, widened.
uint64_t HashContainer(const v1::Container& container);
// The same with Adler-32.
uint64_t HashContainerLegacy(const v1::Container& container);

std::map<std::string, std::string> EnvVarsToMap(const std::vector<EnvVar>& envs);
// Literal values only; variables from a source map to "".
std::map<std::string, std::string> V1EnvVarsToMap(const std::vector<v1::EnvVar>& envs);
struct CommandAndArgs {
  std::vector<std::string> Command;
  std::vector<std::string> Args;
};
// $(NAME) references expanded over `envs`; unknown names stay as written.
CommandAndArgs ExpandContainerCommandAndArgs(const v1::Container& container, const std::vector<EnvVar>& envs);
std::vector<std::string> ExpandContainerCommandOnlyStatic(const std::vector<std::string>& command,
                                                          const std::vector<v1::EnvVar>& envs);

// The running containers and every sandbox of `status`.
Pod ConvertPodStatusToRunningPod(const std::string& runtime_name, const PodStatus& status);
// "%s_%s(%s)": name, namespace, UID.
std::string FormatPod(const Pod& pod);

// The first container of that name, else the first init container, or null.
const v1::Container* GetContainerSpec(const v1::Pod& pod, const std::string& name);
// Whether a (non-init) container asks to run privileged.
bool HasPrivilegedContainer(const v1::Pod& pod);
// The capability names to add and to drop, as text, in their order.
std::pair<std::vector<std::string>, std::vector<std::string>> MakeCapabilities(const std::vector<std::string>& add,
                                                                               const std::vector<std::string>& drop);

// One mapping per declared port; a repeated mapping name is dropped with a
// warning.
std::vector<PortMapping> MakePortMappings(const v1::Container& container);

// The field path of a container the pod spec does not list starts with this.
inline constexpr char kImplicitContainerPrefix[] = "implicitly required container ";
// A reference to the pod whose field path names the container.
base::Result<v1::ObjectReference> GenerateContainerRef(const v1::Pod& pod, const v1::Container& container);

// Records only events about container references (never about other
// objects or implicitly required containers); `inner` must outlive it.
std::unique_ptr<client::tools::record::EventRecorder> FilterEventRecorder(
    client::tools::record::EventRecorder* inner);

// The operating system's file calls, so tests can run in a directory of
// their own.
class OSInterface {
 public:
  virtual ~OSInterface() = default;
  // Makes `path` and its missing parents with `mode` (the parents as the
  // creation mask lets it through); the last directory then gets `mode`
  // exactly, also when it was there already.
  virtual base::Status MkdirAll(const std::string& path, int mode) = 0;
  virtual base::Status Symlink(const std::string& target, const std::string& link) = 0;
  // A missing path is an error of code kNotFound.
  virtual base::Status Remove(const std::string& path) = 0;
  virtual base::Status RemoveAll(const std::string& path) = 0;
  // Creates (or truncates) an empty file with `mode`.
  virtual base::Status CreateFile(const std::string& path, int mode) = 0;
  virtual base::Status Chmod(const std::string& path, int mode) = 0;
  // kNotFound when the path (links followed) does not exist.
  virtual base::Status Stat(const std::string& path) = 0;
  // Entry names, sorted.
  virtual base::Result<std::vector<std::string>> ReadDir(const std::string& dir) = 0;
  virtual base::Result<std::vector<std::string>> Glob(const std::string& pattern) = 0;
};
OSInterface& RealOS();

// A ContainerCommandRunner over a streaming runtime: both streams into one
// buffer.
std::unique_ptr<ContainerCommandRunner> DirectStreamingRunner(DirectStreamingRuntime* runtime);

}  // namespace unicorv::pkg::corvlet::container
