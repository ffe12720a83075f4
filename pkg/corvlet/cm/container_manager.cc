/*
 * Sets up and looks after the node's cgroups. New reads the mounted hierarchies, the swap table
 * and the machine's size and picks a cgroup driver; Start then checks the host, creates and limits
 * the cgroups, and leaves threads behind for work that is retried or repeated. Configuration,
 * capacity and status are shared between callers and those threads, so they are read and written
 * under mu_. qos_ exists only when CgroupsPerQOS is set, and methods that depend on it otherwise
 * give an empty or do-nothing answer.
 */
#include "pkg/corvlet/cm/container_manager.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/corvlet/dirs/layout.h"

namespace unicorv::pkg::corvlet::cm {
namespace {

using base::strings::Quote;
using machinery::api::resource::Format;
using machinery::api::resource::Quantity;

// Answers from the host itself: memory from a meminfo-style file, the core count from the C++
// runtime, disk sizes from statvfs. Only images_ can change after construction, so it is the only
// field under the lock.
class HostMachineInfo final : public MachineInfoProvider {
 public:
  HostMachineInfo(std::string root, std::string images, std::string meminfo)
      : root_(std::move(root)), meminfo_(std::move(meminfo)), images_(std::move(images)) {}

  base::Result<Machine> MachineInfo() override {
    std::ifstream in(meminfo_);
    if (!in) return base::NotFound(fmt::format("cannot read {}", meminfo_));
    std::string key, unit;
    int64_t kb = 0;
    // hardware_concurrency may return 0 when the count is unknown; the lower bound of 1 keeps the
    // node from reporting no CPU at all.
    Machine m{.NumCores = std::max<int64_t>(1, std::thread::hardware_concurrency())};
    while (in >> key >> kb) {
      // Drops the rest of the line, with or without a unit, so that the next read starts at a key.
      // "MemTotal: 2048 kB" gives key "MemTotal:" and kb 2048, hence 2097152 bytes.
      std::getline(in, unit);
      if (key == "MemTotal:") m.MemoryCapacity = kb * 1024;
    }
    // Zero doubles as "not found", so a file whose MemTotal is 0 is reported as an error too.
    if (m.MemoryCapacity == 0) return base::NotFound(fmt::format("no MemTotal in {}", meminfo_));
    return m;
  }
  base::Result<FsCapacity> RootFsInfo() override { return Fs(root_); }
  base::Result<FsCapacity> ImagesFsInfo() override { return Fs(Images()); }
  base::Result<bool> HasDedicatedImageFs() override {
    const std::string images = Images();
    struct stat a{}, b{};
    if (::stat(root_.c_str(), &a) != 0 || ::stat(images.c_str(), &b) != 0) {
      return base::NotFound("cannot stat the root or the images directory");
    }
    // Two paths on the same filesystem share a device number, so a difference means that images
    // have a filesystem of their own.
    return a.st_dev != b.st_dev;
  }
  void SetImagesDir(const std::string& dir) override {
    // An empty path leaves the directory given earlier in place.
    if (dir.empty()) return;
    base::MutexLock l(mu_);
    images_ = dir;
  }

 private:
  static base::Result<FsCapacity> Fs(const std::string& path) {
    struct statvfs v{};
    if (::statvfs(path.c_str(), &v) != 0) return base::NotFound(fmt::format("statvfs {}: {}", path, std::strerror(errno)));
    // f_blocks counts units of f_frsize, not of f_bsize. With 1000 blocks of 4096 bytes the
    // capacity is 4096000. The cast widens the count before the multiplication.
    return FsCapacity{.Capacity = static_cast<uint64_t>(v.f_blocks) * v.f_frsize};
  }
  // Returns a copy, so the lock is not held during the stat and statvfs calls, which can be slow.
  std::string Images() {
    base::MutexLock l(mu_);
    return images_;
  }
  std::string root_, meminfo_;
  base::Mutex mu_;
  std::string images_ GUARDED_BY(mu_);
};

// Splits without the newlines. A final newline adds no empty entry: "a\nb\n" and "a\nb" both give
// two lines, and an empty file gives none. The swap check in New counts on this.
base::Result<std::vector<std::string>> ReadLines(const std::string& path) {
  UNICORV_ASSIGN_OR_RETURN(std::string text, base::ReadFile(path));
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Keeps an unset list apart from an empty one in the logs: unset prints "<nil>", empty prints
// "map[]", and one entry prints like "map[cpu:500m]".
std::string DescribeList(const std::optional<ResourceList>& rl) {
  if (!rl) return "<nil>";
  std::vector<std::string> parts;
  for (const auto& [k, v] : *rl) parts.push_back(k + ":" + v.String());
  return "map[" + fmt::format("{}", fmt::join(parts, " ")) + "]";
}

// The whole configuration record, field by field in its order.
std::string DescribeNodeConfig(const NodeConfig& c) {
  const NodeAllocatableConfig& na = c.NodeAllocatable;
  std::vector<std::string> thresholds;
  for (const auto& t : na.HardEvictionThresholds) thresholds.push_back(eviction::FormatThreshold(t));
  std::vector<std::string> reserved;
  for (const auto& [k, v] : c.ExperimentalQOSReserved) reserved.push_back(fmt::format("{}:{}", k, v));
  return fmt::format(
      "{{RuntimeCgroupsName:{} SystemCgroupsName:{} CorvletCgroupsName:{} ContainerRuntime:{} CgroupsPerQOS:{} "
      "CgroupRoot:{} CgroupDriver:{} ProtectKernelDefaults:{} NodeAllocatableConfig:{{CorvReservedCgroupName:{} "
      "SystemReservedCgroupName:{} EnforceNodeAllocatable:[{}] CorvReserved:{} SystemReserved:{} "
      "HardEvictionThresholds:[{}]}} ExperimentalQOSReserved:map[{}]}}",
      c.RuntimeCgroupsName, c.SystemCgroupsName, c.CorvletCgroupsName, c.ContainerRuntime, c.CgroupsPerQOS,
      c.CgroupRoot, c.CgroupDriver, c.ProtectKernelDefaults, na.CorvReservedCgroupName, na.SystemReservedCgroupName,
      fmt::join(na.EnforceNodeAllocatable, " "), DescribeList(na.CorvReserved), DescribeList(na.SystemReserved),
      fmt::join(thresholds, " "), fmt::join(reserved, " "));
}

}  // namespace

std::unique_ptr<MachineInfoProvider> NewHostMachineInfo(std::string root_dir, std::string images_dir,
                                                        std::string meminfo) {
  return std::make_unique<HostMachineInfo>(std::move(root_dir), std::move(images_dir), std::move(meminfo));
}

// The order matters. The threads sleep for up to five minutes between rounds, so stop is requested
// before they are dropped. Resetting follow_ unregisters the callback that would otherwise reach
// this object from the outer token. qos_ holds a plain pointer to cgroups_ and uses the stop
// token, so it is released while the other members are still alive.
ContainerManager::~ContainerManager() {
  stop_.request_stop();
  follow_.reset();
  loops_.clear();
  qos_.reset();
}

// Nothing is created in the cgroup tree here; that is left to Start. Each failure returns before
// the object is handed out, so a caller gets either a complete manager or an error.
base::Result<std::unique_ptr<ContainerManager>> ContainerManager::New(
    NodeConfig config, std::shared_ptr<MachineInfoProvider> machine, bool fail_swap_on,
    std::shared_ptr<client::tools::record::EventRecorder> rec, HostFiles files) {
  std::unique_ptr<ContainerManager> m(new ContainerManager());
  auto subs = GetCgroupSubsystems(files.Mountinfo, files.SelfCgroup);
  if (!subs.ok()) return base::Status(subs.status().code(), fmt::format("failed to get mounted cgroup subsystems: {}", subs.status().message()));
  m->subsystems_ = std::move(*subs);
  // A caller may supply its own view of the host; without one the real host is used.
  m->system_host_ = files.System ? files.System : std::make_shared<const SystemHost>(RealSystemHost());

  // The swap areas' table: a header line, then one line per area.
  UNICORV_ASSIGN_OR_RETURN(auto swaps, ReadLines(files.Swaps));
  // A table with only its header has one line, which means that no swap is in use. From two lines
  // on, swap is active, and fail_swap_on decides between an error and a warning.
  if (swaps.size() > 1) {
    if (fail_swap_on) {
      return base::FailedPrecondition(fmt::format(
          "Running with swap on is not supported, please disable swap! {} contained: [{}]", files.Swaps,
          fmt::join(swaps, " ")));
    }
    base::LogWarning(
        "Running with swap on is not supported, please disable swap! This will be a fatal error by default starting "
        "in Cvz v1.6! In the meantime, you can opt-in to making this a fatal error by enabling "
        "--experimental-fail-swap-on.");
  }

  UNICORV_ASSIGN_OR_RETURN(auto info, machine->MachineInfo());
  m->machine_ = machine;
  {
    base::WriterLock l(m->mu_);
    // CPU is kept in thousandths of a core, so 4 cores are stored as 4000 milli. Filesystem sizes
    // are not known yet; SetFsCapacity adds them after Start.
    m->capacity_["cpu"] = Quantity::FromMilli(info.NumCores * 1000, Format::kDecimalSI);
    m->capacity_["memory"] = Quantity::FromInt(info.MemoryCapacity, Format::kBinarySI);
  }

  // A driver name other than "systemd", the empty one included, selects cgroupfs.
  std::string driver = config.CgroupDriver == "systemd" ? "systemd" : "cgroupfs";
  std::shared_ptr<util::systemd::Manager> systemd;
  if (driver == "systemd") {
    auto connected = util::systemd::Connect(config.SystemdBus);
    if (connected.ok()) {
      systemd = std::move(*connected);
    } else {
      // Not fatal at this point: the cgroup manager is built with a null service manager, and its
      // Create, Update and Destroy then report that systemd is not available.
      base::LogWarning("the systemd cgroup driver has no service manager: {}", connected.status().message());
    }
  }
  m->cgroups_ = std::make_unique<CgroupManager>(m->subsystems_, driver, std::move(systemd));
  m->cgroup_root_ = config.CgroupRoot;
  if (config.CgroupsPerQOS) {
    if (config.CgroupRoot.empty()) {
      return base::InvalidArgument(
          "invalid configuration: cgroups-per-qos was specified and cgroup-root was not specified. To enable the QoS "
          "cgroup hierarchy you need to specify a valid cgroup-root");
    }
    // Only the configured root has to exist beforehand. The node allocatable cgroup below it,
    // which becomes cgroup_root_, is created by Start.
    if (!m->cgroups_->Exists(config.CgroupRoot)) {
      return base::InvalidArgument(fmt::format("invalid configuration: cgroup-root {} doesn't exist", Quote(config.CgroupRoot)));
    }
    base::LogInfo("container manager verified user specified cgroup-root exists: {}", config.CgroupRoot);
    m->cgroup_root_ = dirs::JoinPath(config.CgroupRoot, kDefaultNodeAllocatableCgroupName);
  }
  base::LogInfo("Creating Container Manager object based on Node Config: {}", DescribeNodeConfig(config));
  if (config.CgroupsPerQOS) {
    // qos_ borrows the cgroup manager, so cgroups_ must be set before this and must outlive it.
    m->qos_ = std::make_unique<QOSContainerManager>(m->cgroup_root_, m->cgroups_.get(), config.ExperimentalQOSReserved);
  }
  m->recorder_ = std::move(rec);
  {
    base::WriterLock l(m->mu_);
    // config is moved from here, so each use of it has to come before this line.
    m->config_ = std::move(config);
  }
  return m;
}

// Missing hierarchies are an error, while missing CFS quota files only make the result false,
// which Start records as a soft requirement.
base::Result<bool> ContainerManager::ValidateSystemRequirements() {
  std::set<std::string> required = {"cpu", "cpuacct", "cpuset", "memory"};
  std::string cpu_mount;
  for (const auto& mount : subsystems_.Mounts) {
    for (const auto& s : mount.Subsystems) {
      // One mount may carry several controllers: a joint "cpu,cpuacct" mount clears both names.
      // What is left in the set at the end is not mounted.
      required.erase(s);
      if (s == "cpu") cpu_mount = mount.Mountpoint;
    }
  }
  if (!required.empty()) {
    return base::FailedPrecondition(fmt::format("system validation failed - Following Cgroup subsystem not mounted: [{}]",
                                                fmt::join(required, " ")));
  }
  bool both = true;
  for (const char* f : {"cpu.cfs_period_us", "cpu.cfs_quota_us"}) {
    struct stat st{};
    if (::stat((cpu_mount + "/" + f).c_str(), &st) != 0) {
      // ENOENT just means that the kernel lacks the feature and is not logged. Other errors are
      // logged, but they count as unsupported too.
      if (errno != ENOENT) base::LogError("failed to detect if CPU cgroup {} is available - {}", f, std::strerror(errno));
      both = false;
    }
  }
  return both;
}

void ContainerManager::Event(const std::string& type, const std::string& reason, const std::string& message) {
  // The recorder is optional, and without one events are dropped. The node reference is filled in
  // at the top of Start, before the first event can be sent.
  if (recorder_) recorder_->Event(machinery::runtime::Object::From(node_ref_), type, reason, message);
}

base::Status ContainerManager::CreateNodeAllocatableCgroups() {
  CgroupConfig c{.Name = cgroup_root_, .ResourceParameters = GetCgroupConfig(GetCapacity())};
  // A cgroup left from an earlier run is kept with its old limits; EnforceNodeAllocatableCgroups
  // updates them later in Start.
  if (cgroups_->Exists(c.Name)) return base::OkStatus();
  base::Status s = cgroups_->Create(c);
  if (!s.ok()) base::LogError("Failed to create {} cgroup", Quote(cgroup_root_));
  return s;
}

// For the reserved cgroups, which the administrator provides: a missing one is an error and is not
// created. The zeros filled in for absent values serve only the log line; Update receives the
// parameters as computed.
base::Status ContainerManager::EnforceExistingCgroup(const std::string& name, const std::optional<ResourceList>& rl) {
  CgroupConfig c{.Name = name, .ResourceParameters = GetCgroupConfig(rl)};
  ResourceConfig r = c.ResourceParameters.value_or(ResourceConfig{});
  UNICORV_V(4)("Enforcing limits on cgroup {} with {} cpu shares and {} bytes of memory", Quote(name),
               r.CpuShares.value_or(0), r.Memory.value_or(0));
  if (!cgroups_->Exists(name)) return base::NotFound(fmt::format("{} cgroup does not exist", Quote(name)));
  return cgroups_->Update(c);
}

base::Status ContainerManager::EnforceNodeAllocatableCgroups(std::stop_token stop) {
  NodeAllocatableConfig nc;
  bool per_qos;
  {
    // The settings are copied in a scope of their own because the capacity getters called below
    // take mu_ themselves.
    base::ReaderLock l(mu_);
    nc = config_.NodeAllocatable;
    per_qos = config_.CgroupsPerQOS;
  }
  auto has = [&](const char* key) {
    return std::find(nc.EnforceNodeAllocatable.begin(), nc.EnforceNodeAllocatable.end(), key) !=
           nc.EnforceNodeAllocatable.end();
  };
  // The reduced limit needs both CgroupsPerQOS and the enforcement key for pods. If either is
  // missing, the pods' cgroup is limited to the node's full capacity.
  ResourceList limits = per_qos && has(kNodeAllocatableEnforcementKey) ? GetNodeAllocatableAbsolute() : GetCapacity();
  UNICORV_V(4)("Attempting to enforce Node Allocatable with config: [{}]", fmt::join(nc.EnforceNodeAllocatable, " "));
  CgroupConfig pods{.Name = cgroup_root_, .ResourceParameters = GetCgroupConfig(limits)};
  // An empty root or "/" stands for the whole host, so no limit is put on it.
  if (cgroup_root_ != "/" && !cgroup_root_.empty()) {
    // Usage above the new limit falls as pods are evicted: keep trying.
    loops_.emplace_back([this, pods, stop] {
      for (;;) {
        base::Status s = cgroups_->Update(pods);
        if (s.ok()) {
          Event("Normal", "NodeAllocatableEnforced", "Updated Node Allocatable limit across pods");
          return;
        }
        Event("Warning", "FailedNodeAllocatableEnforcement",
              fmt::format("Failed to update Node Allocatable Limits {}: {}", Quote(cgroup_root_), s.message()));
        if (!base::SleepFor(stop, std::chrono::seconds(60))) return;
      }
    });
  }
  // Holds references into nc, so it must not be kept beyond this function.
  struct Reserved {
    const char* key;
    const std::string& cgroup;
    const std::optional<ResourceList>& list;
    const char* what;
    const char* logged;  // the attempt's log line: "System" but "corv"
    const char* lower;   // the success event
  };
  // System comes before corv, and the first failure returns. If the system cgroup does not exist,
  // the corv limits are not attempted.
  for (const Reserved& r :
       {Reserved{kSystemReservedEnforcementKey, nc.SystemReservedCgroupName, nc.SystemReserved, "System", "System",
                 "system"},
        Reserved{kCorvReservedEnforcementKey, nc.CorvReservedCgroupName, nc.CorvReserved, "Corv", "corv", "corv"}}) {
    if (!has(r.key)) continue;
    UNICORV_V(2)("Enforcing {} reserved on cgroup {} with limits: {}", r.logged, Quote(r.cgroup), DescribeList(r.list));
    if (base::Status s = EnforceExistingCgroup(r.cgroup, r.list); !s.ok()) {
      std::string msg = fmt::format("Failed to enforce {} Reserved Cgroup Limits on {}: {}", r.what, Quote(r.cgroup), s.message());
      Event("Warning", "FailedNodeAllocatableEnforcement", msg);
      return base::Status(s.code(), msg);
    }
    Event("Normal", "NodeAllocatableEnforced", fmt::format("Updated limits on {} reserved cgroup {}", r.lower, r.cgroup));
  }
  return base::OkStatus();
}

// The order follows the dependencies: host checks and kernel settings first, then the node
// allocatable cgroup, then the QoS cgroups built on it, then the limits. The first error ends the
// start and is returned.
base::Status ContainerManager::Start(const v1::Node& node, ActivePodsFunc active_pods, std::stop_token outer) {
  // Ties the caller's token to stop_, so the threads watch a single token that fires on either the
  // caller's request or the destructor's. If the outer token has already been triggered, the
  // callback runs at once.
  follow_.emplace(outer, std::function<void()>([this] { stop_.request_stop(); }));
  std::stop_token stop = stop_.get_token();
  node_ref_ = v1::ObjectReference{.Kind = "Node", .Name = node.ObjectMeta.Name, .UID = node.ObjectMeta.Name};
  // Works on a copy taken under the lock, so the steps below do not hold mu_ while they touch the
  // host.
  NodeConfig c = GetNodeConfig();
  UNICORV_ASSIGN_OR_RETURN(bool hardcapping, ValidateSystemRequirements());
  if (!hardcapping) {
    base::WriterLock l(mu_);
    status_.SoftRequirements = kCPUHardcappingUnsupported;
  }
  UNICORV_RETURN_IF_ERROR(
      SetupKernelTunables(KernelTunablesBehaviour(c.ProtectKernelDefaults, c.ModifyKernelTunables), c.KernelTunablesRoot));
  if (c.CgroupsPerQOS) {
    UNICORV_RETURN_IF_ERROR(CreateNodeAllocatableCgroups());
    // A function is passed and not a value, so each call recomputes the allocatable amount from
    // the current capacity, including sizes that SetFsCapacity adds later.
    base::Status s = qos_->Start([this] { return GetNodeAllocatableAbsolute(); }, std::move(active_pods), stop);
    if (!s.ok()) return base::Status(s.code(), fmt::format("failed to initialize top level QOS containers: {}", s.message()));
  }
  UNICORV_RETURN_IF_ERROR(EnforceNodeAllocatableCgroups(stop));
  UNICORV_ASSIGN_OR_RETURN(auto periodic, SetUpSystemContainers());
  UNICORV_RETURN_IF_ERROR(ValidateNodeAllocatable(c.NodeAllocatable, GetCapacity()));
  // Only a start that passed leaves loops behind: a failed one must not go
  // on moving the host's processes or rewriting the discovered names.
  StartSystemContainerLoops(std::move(periodic), stop);
  // Filesystem figures may not be available right away, so the query is repeated every second
  // until it succeeds once; the thread then ends.
  loops_.emplace_back([this, stop] {
    for (;;) {
      base::Status s = SetFsCapacity();
      if (s.ok()) return;
      base::LogError("[ContainerManager]: {}", s.message());
      if (!base::SleepFor(stop, std::chrono::seconds(1))) return;
    }
  });
  return base::OkStatus();
}

// Prepares the system containers and returns their periodic tasks without starting them, so Start
// can still fail afterwards without those tasks running.
base::Result<std::vector<std::function<void()>>> ContainerManager::SetUpSystemContainers() {
  NodeConfig c = GetNodeConfig();
  // The two setters write discovered names back into config_ and may run later on the periodic
  // thread, so each takes the writer lock. They must not be called while mu_ is held.
  SystemNames names{.SystemCgroupsName = c.SystemCgroupsName,
                    .CorvletCgroupsName = c.CorvletCgroupsName,
                    .ContainerRuntime = c.ContainerRuntime,
                    .SetRuntimeCgroupsName = [this](const std::string& n) {
                      // No daemon at the engine's default pid file (an engine
                      // of its own socket): the configured name stays.
                      if (n.empty()) return;
                      base::WriterLock l(mu_);
                      config_.RuntimeCgroupsName = n;
                    },
                    .SetCorvletCgroupsName = [this](const std::string& n) {
                      base::WriterLock l(mu_);
                      config_.CorvletCgroupsName = n;
                    }};
  UNICORV_ASSIGN_OR_RETURN(SystemSetup setup, SetupSystemContainers(names, subsystems_, system_host_));
  // Filled before the thread that walks it is started, which is why that thread reads it without a
  // lock.
  system_containers_ = std::move(setup.containers);
  return std::move(setup.periodic);
}

void ContainerManager::StartSystemContainerLoops(std::vector<std::function<void()>> periodic, std::stop_token stop) {
  // No thread is started when there is nothing to look after. The do-while runs the first round at
  // once and waits a minute only afterwards.
  if (!system_containers_.empty()) {
    loops_.emplace_back([this, stop] {
      do {
        for (const auto& sc : system_containers_) {
          // A container without an ensureState function needs no upkeep. A failing one is logged,
          // and the round goes on with the next.
          if (!sc.ensureState) continue;
          if (base::Status st = sc.ensureState(*sc.manager); !st.ok()) {
            base::LogWarning("[ContainerManager] Failed to ensure state of {}: {}", Quote(sc.name), st.message());
          }
        }
      } while (base::SleepFor(stop, std::chrono::minutes(1)));
    });
  }
  if (!periodic.empty()) {
    // The thread owns the tasks and runs them one after another, so a slow task delays those
    // behind it. The five minutes are counted from the end of a round.
    loops_.emplace_back([tasks = std::move(periodic), stop] {
      do {
        for (const auto& t : tasks) t();
      } while (base::SleepFor(stop, std::chrono::minutes(5)));
    });
  }
}

base::Status ContainerManager::SetFsCapacity() {
  auto root = machine_->RootFsInfo();
  if (!root.ok()) return base::Unavailable(fmt::format("Fail to get rootfs information {}", root.status().message()));
  auto dedicated = machine_->HasDedicatedImageFs();
  // A failed check is treated like a shared filesystem: the root size is still recorded, and the
  // overlay entry is left out.
  bool has_images = dedicated.ok() && *dedicated;
  std::optional<FsCapacity> images;
  if (has_images) {
    auto i = machine_->ImagesFsInfo();
    if (!i.ok()) return base::Unavailable(fmt::format("Fail to get imagefs information {}", i.status().message()));
    images = *i;
  }
  // The lock is taken only once all sizes are known. Readers are not held up by the disk queries,
  // and a failed query leaves capacity_ unchanged.
  base::WriterLock l(mu_);
  capacity_[kScratchResource] = Quantity::FromInt(static_cast<int64_t>(root->Capacity), Format::kBinarySI);
  if (images) capacity_[kOverlayResource] = Quantity::FromInt(static_cast<int64_t>(images->Capacity), Format::kBinarySI);
  return base::OkStatus();
}

ResourceList ContainerManager::GetCapacity() {
  base::ReaderLock l(mu_);
  return capacity_;
}

ResourceList ContainerManager::GetNodeAllocatableReservation() {
  base::ReaderLock l(mu_);
  return NodeAllocatableReservation(config_.NodeAllocatable, capacity_);
}

// Configuration and capacity are read under the same lock, so the result does not mix the state
// before and after an update.
ResourceList ContainerManager::GetNodeAllocatableAbsolute() {
  base::ReaderLock l(mu_);
  return NodeAllocatableAbsolute(config_.NodeAllocatable, capacity_);
}

NodeConfig ContainerManager::GetNodeConfig() {
  base::ReaderLock l(mu_);
  return config_;
}

ManagerStatus ContainerManager::Status() {
  base::ReaderLock l(mu_);
  return status_;
}

QOSContainersInfo ContainerManager::GetQOSContainersInfo() const {
  return qos_ ? qos_->GetQOSContainersInfo() : QOSContainersInfo{};
}

// The real implementation gets a plain pointer to cgroups_, so the returned object must not be
// used after this manager is gone. Without QoS cgroups the do-nothing variant gets just the root
// name.
std::unique_ptr<PodContainerManager> ContainerManager::NewPodContainerManager() const {
  if (qos_) return std::make_unique<PodContainerManagerImpl>(qos_->GetQOSContainersInfo(), cgroups_.get());
  return std::make_unique<PodContainerManagerNoop>(cgroup_root_);
}

ResourceList ContainerManager::SystemCgroupsLimit() const {
  return {{"cpu", Quantity::FromMilli(0, Format::kDecimalSI)}};
}

// Without QoS cgroups there is nothing to update, and that counts as success.
base::Status ContainerManager::UpdateQOSCgroups() { return qos_ ? qos_->UpdateCgroups() : base::OkStatus(); }

}  // namespace unicorv::pkg::corvlet::cm
