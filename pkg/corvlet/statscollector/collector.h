// The statistics collector of the node agent: it samples every cgroup of
// the host's cgroupfs (v1) hierarchies, CPU from cpuacct and memory from
// memory, the network of a cgroup's first process from /proc/<pid>/net/dev,
// and keeps each cgroup's samples for a while, so a request can ask for the
// newest N (the summary asks for two and derives CPU rates from them).
// Who a cgroup is (aliases, labels, image, start) comes from a labeler the
// agent gives it (the container runtime); other cgroups are plain.
//
// No daemon and no port: it lives in the agent's process. Every host path
// is a setting, so tests point it at a tree of their own.
//
// Thread safety: all methods may be called from any thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "machinery/util/wait/periodic.h"
#include "pkg/corvlet/statscollector/types.h"

namespace unicorv::pkg::corvlet::statscollector {

// What the runtime knows of a container, by the last element of its cgroup
// name (the container's ID).
struct ContainerMeta {
  std::string Id;
  std::vector<std::string> Aliases;
  std::map<std::string, std::string> Labels;
  std::string Image;
  metav1::Time CreationTime;
  bool HasNetwork = false;  // the pod's sandbox: its network is the pod's
  std::optional<uint64_t> WritableLayerBytes;  // the runtime's figure, when it gave one
};
using Labeler = std::function<std::map<std::string, ContainerMeta>()>;

struct Options {
  std::string CgroupRoot = "/sys/fs/cgroup";  // holds the "cpuacct" and "memory" hierarchies
  std::string ProcRoot = "/proc";
  std::chrono::milliseconds Housekeeping{std::chrono::seconds(10)};
  // Dynamic housekeeping: a cgroup whose figures did not change since its
  // last sample is read half as often, up to MaxHousekeeping; one that
  // changed goes back to Housekeeping.
  bool DynamicHousekeeping = true;
  std::chrono::milliseconds MaxHousekeeping{std::chrono::seconds(15)};
  std::chrono::milliseconds MaxAge{std::chrono::minutes(2)};  // samples kept
  base::clock::Clock* Clock = nullptr;                         // null: the real one
  // The machine's identity; its boot ID, memory and processors are read
  // under MachineProcRoot (sys/kernel/random/boot_id, meminfo, cpuinfo;
  // empty: ProcRoot).
  std::string MachineIDFile = "/etc/machine-id";
  std::string SystemUUIDFile = "/sys/class/dmi/id/product_uuid";
  std::string MachineProcRoot;
  // The host's release file; its PRETTY_NAME is the container host's
  // operating system version ("Linux" where it has none).
  std::string OSReleaseFile = "/etc/os-release";
};

class Collector {
 public:
  Collector(Options o, Labeler labeler);
  ~Collector();  // stops housekeeping

  // Samples every cgroup now, then each when its interval has passed
  // (Housekeep on a timer), until `stop` or the destructor.
  void Start(std::stop_token stop);
  // One pass that reads every cgroup.
  void Sample();
  // One housekeeping tick: reads the cgroups first seen and those whose
  // interval has passed; the others keep their samples as they are.
  void Housekeep();
  // How often Housekeep runs: the step both intervals are whole numbers of.
  std::chrono::milliseconds Tick() const;

  // The container and its direct sub-containers' names, with up to NumStats
  // newest samples inside the request's window. NotFound ("unknown
  // container %q") for a cgroup it has not seen.
  base::Result<ContainerInfo> ContainerInfoOf(const std::string& name, const ContainerInfoRequest& req);
  // The container and, when recursive, every cgroup below it, each with its
  // Count newest samples, by name. Unknown: NotFound.
  base::Result<std::map<std::string, ContainerInfoV2>> ContainerInfoV2Of(const std::string& name,
                                                                        const RequestOptions& opts);
  // The container whose cgroup's last element is `id` (the runtime's ID).
  base::Result<ContainerInfo> ContainerInfoByID(const std::string& id, const ContainerInfoRequest& req);
  // The container and every cgroup below it, first form.
  base::Result<std::vector<ContainerInfo>> SubcontainersInfo(const std::string& name,
                                                             const ContainerInfoRequest& req);
  // Fails when the memory figure cannot be read; an identity file that is
  // missing leaves its field empty.
  base::Result<MachineInfo> Machine() const;
  VersionInfo Version() const;

 private:
  struct Entry {
    ContainerSpec spec;
    std::string id, ns;
    std::deque<ContainerStats> samples;
    std::chrono::milliseconds interval{0};
    int64_t due = 0;  // nanoseconds since the epoch of the next read
  };
  void Pass(bool all);
  void EnsureSampled();
  ContainerInfo InfoLocked(const std::string& name, const Entry& e, const ContainerInfoRequest& req) const
      REQUIRES(mu_);
  std::vector<std::string> NamesUnderLocked(const std::string& name, bool recursive) const REQUIRES(mu_);

  Options o_;
  Labeler labeler_;
  base::clock::Clock& clock_;
  base::Mutex sample_mu_;  // one pass at a time
  mutable base::Mutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
  std::stop_source stop_;
  std::unique_ptr<machinery::util::wait::Periodic> housekeeping_;
};

// Reads one cgroup's figures; `name` is the cgroup path ("/" the root).
// Exposed for tests over a tree of their own.
ContainerStats ReadCgroup(const Options& o, const std::string& name, bool with_network);
// Memory limit of a cgroup; 0 when unknown.
uint64_t ReadMemoryLimit(const Options& o, const std::string& name);
// The interfaces of /proc/<pid>/net/dev ("/proc/net/dev" style text).
std::vector<InterfaceStats> ParseNetDev(std::string_view text);

// A file system's figures (statvfs) for the one that holds `path`, with its
// device and mount point from the mount table.
base::Result<FsInfo> FsInfoOf(const std::string& path, const std::string& proc_root = "/proc");

}  // namespace unicorv::pkg::corvlet::statscollector
