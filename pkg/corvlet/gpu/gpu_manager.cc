/*
 * Keeps track of which container holds which GPU device file and hands out free ones. Start must
 * come first: it checks the control devices, lists the device directory and publishes the GPU
 * count that Capacity reads without the lock. AllocateGPU then works under the lock on one map of
 * pod UID to container to paths. The first allocation fills that map by inspecting running
 * containers; later ones drop the pods that are no longer active, and free devices are all the
 * GPUs minus those in the map.
 */
#include "pkg/corvlet/gpu/gpu_manager.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"

namespace unicorv::pkg::corvlet::gpu {
namespace {

namespace fs = std::filesystem;

// Stands in where GPUs are not supported: starting succeeds and capacity is empty, so only a
// container that really asks for a device meets an error.
class Stub final : public GPUManager {
 public:
  base::Result<std::vector<std::string>> AllocateGPU(const v1::Pod&, const v1::Container&) override {
    return base::Unimplemented("GPUs are not supported");
  }
  api::ResourceList Capacity() override { return {}; }
  base::Status Start() override { return base::OkStatus(); }
};

// Pod UID -> container name -> device paths.
using PodGPUs = std::map<std::string, std::map<std::string, std::set<std::string>>>;

std::string Sorted(const std::set<std::string>& s) { return "[" + base::strings::Join(s, " ") + "]"; }

// Not-found has its own code because Start treats an absent optional device differently from one
// that cannot be examined.
base::Status Examine(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return base::Status(errno == ENOENT ? base::Code::kNotFound : base::Code::kInternal,
                        fmt::format("stat {}: {}", path, std::strerror(errno)));
  }
  return base::OkStatus();
}

// The device directory as the engine reports its devices: "/srv/dev/" or
// "/srv/dev/." would otherwise give paths the in-use scan never matches,
// so GPUs that running containers hold would be handed out again.
std::string CleanRoot(const std::string& root) {
  // Normalising turns "/srv/dev/." into "/srv/dev/", and the loop then removes the trailing slash.
  // A root of "/" is left as it is.
  std::string clean = fs::path(root).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

class Nvidia final : public GPUManager {
 public:
  Nvidia(ActivePodsFunc active, InspectDevicesFunc inspect, const std::string& dev_root)
      : active_(std::move(active)), inspect_(std::move(inspect)), root_(CleanRoot(dev_root)) {}

  base::Status Start() override {
    if (!inspect_) return base::InvalidArgument("Invalid docker client specified in GPU Manager");
    base::MutexLock lock(mu_);
    // Both control devices are required, so a missing one ends Start before a GPU is listed and
    // the count stays at zero.
    for (const char* d : {"nvidiactl", "nvidia-uvm"}) UNICORV_RETURN_IF_ERROR(Examine(Path(d)));
    default_devices_ = {Path("nvidiactl"), Path("nvidia-uvm")};
    // The tools device is optional: only a not-found answer leaves it out of the list.
    if (base::Status st = Examine(Path("nvidia-uvm-tools")); st.code() != base::Code::kNotFound) {
      default_devices_.push_back(Path("nvidia-uvm-tools"));
    }
    std::error_code ec;
    fs::directory_iterator it(root_, ec);
    if (ec) return base::Internal(fmt::format("open {}: {}", root_, ec.message()));
    // Digits are optional, so a file named just "nvidia" counts as a GPU, while "nvidiactl" and
    // "nvidia-uvm" do not match.
    static const std::regex kGPUName("^nvidia[0-9]*$");
    // A read error part-way is the listing's error, not its end: nothing
    // found so far is kept, as when the directory cannot be opened.
    std::set<std::string> names;
    // A failed increment sets ec and may also end the loop by itself, which is why ec is looked at
    // again after the loop.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& e = *it;
      std::error_code type_ec;
      if (e.is_directory(type_ec)) continue;
      std::string name = e.path().filename().string();
      if (std::regex_match(name, kGPUName)) names.insert(name);
    }
    if (ec) return base::Internal(fmt::format("readdir {}: {}", root_, ec.message()));
    for (const auto& name : names) {
      UNICORV_V(2)("Found Nvidia GPU {}", base::strings::Quote(name));
      all_.insert(Path(name));
    }
    // Published last, once the set is complete, so a reader sees either zero or the full number.
    count_.store(static_cast<int64_t>(all_.size()));
    return base::OkStatus();
  }

  api::ResourceList Capacity() override {
    return {{kNvidiaGPUResource, machinery::api::resource::Quantity::FromInt(
                                     count_.load(), machinery::api::resource::Format::kDecimalSI)}};
  }

  base::Result<std::vector<std::string>> AllocateGPU(const v1::Pod& pod, const v1::Container& c) override {
    int64_t needed = GPULimit(c);
    // A container without a GPU limit gets an empty list, not even the control devices, and does
    // not touch the lock or the bookkeeping.
    if (needed == 0) return std::vector<std::string>{};
    base::MutexLock lock(mu_);
    const std::string& uid = pod.ObjectMeta.UID;
    // An unset map means that nothing has been allocated since this process began. An empty map is
    // different: it is known state and is not rebuilt.
    if (!allocated_) {
      allocated_ = InUse();
    } else {
      std::set<std::string> active;
      // Pods are released here and not when they end, so their GPUs become free at the next
      // allocation. The pod being served has to be in the active list too, or its own record is
      // dropped with the others. The callback runs with the lock held.
      for (const auto& p : active_()) active.insert(p->ObjectMeta.UID);
      std::set<std::string> gone;
      for (const auto& [u, _] : *allocated_) {
        if (!active.contains(u)) gone.insert(u);
      }
      UNICORV_V(5)("pods to be removed: {}", Sorted(gone));
      for (const auto& u : gone) allocated_->erase(u);
    }
    // This lookup comes before the search for free devices, so a restarted container gets its
    // earlier GPUs back even when none are free.
    if (auto p = allocated_->find(uid); p != allocated_->end()) {
      if (auto held = p->second.find(c.Name); held != p->second.end()) {
        UNICORV_V(2)("Found pre-allocated GPUs for container {} in Pod {}: {}", base::strings::Quote(c.Name),
                     base::strings::Quote(uid), Sorted(held->second));
        std::vector<std::string> out(held->second.begin(), held->second.end());
        out.insert(out.end(), default_devices_.begin(), default_devices_.end());
        return out;
      }
    }
    std::set<std::string> in_use;
    for (const auto& [_, containers] : *allocated_) {
      for (const auto& [_, devs] : containers) in_use.insert(devs.begin(), devs.end());
    }
    std::vector<std::string> available;
    // The set difference needs both inputs sorted in the same way, which two std::set of strings
    // provide.
    std::set_difference(all_.begin(), all_.end(), in_use.begin(), in_use.end(), std::back_inserter(available));
    UNICORV_V(5)("gpus in use: {}", Sorted(in_use));
    UNICORV_V(5)("gpus available: {}", Sorted(std::set<std::string>(available.begin(), available.end())));
    // The request is met in full or not at all; nothing has been recorded at this point, so a
    // refusal leaves the map unchanged.
    if (static_cast<int64_t>(available.size()) < needed) {
      return base::ResourceExhausted(fmt::format("requested number of GPUs unavailable. Requested: {}, Available: {}",
                                                 needed, available.size()));
    }
    // Devices are taken in text order of their paths, so "nvidia10" comes before "nvidia2".
    std::vector<std::string> out(available.begin(), available.begin() + needed);
    // Only GPUs are recorded, so this has to run before the control devices are appended. Those
    // are shared by all containers and must not count as in use.
    for (const auto& d : out) (*allocated_)[uid][c.Name].insert(d);
    out.insert(out.end(), default_devices_.begin(), default_devices_.end());
    return out;
  }

 private:
  std::string Path(const std::string& name) const { return (fs::path(root_) / name).string(); }

  // The GPUs the running containers of active pods have mapped.
  PodGPUs InUse() REQUIRES(mu_) {
    const std::string dir = root_.ends_with('/') ? root_ : root_ + "/";
    // The directory is put into the pattern as literal text: without escaping, the dot in
    // "/srv/dev.1/" would match any character.
    const std::regex gpu_path("^" + std::regex_replace(dir, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                              "nvidia[0-9]*$");
    PodGPUs out;
    for (const auto& pod : active_()) {
      std::set<std::string> names;
      for (const auto& c : pod->Spec.Containers) {
        if (GPULimit(c) != 0) names.insert(c.Name);
      }
      // Pods that ask for no GPU are passed over here, which spares an inspection of each of their
      // containers.
      if (names.empty()) continue;
      for (const auto& s : pod->Status.ContainerStatuses) {
        if (!names.contains(s.Name)) continue;
        std::string id = s.ContainerID;
        if (auto at = id.find("docker://"); at != std::string::npos) id.erase(at, 9);
        auto devices = inspect_(id);
        if (!devices.ok()) {
          UNICORV_V(3)("Failed to inspect container {} in pod {} while attempting to reconcile nvidia gpus in use",
                       base::strings::Quote(id), base::strings::Quote(pod->ObjectMeta.UID));
          continue;
        }
        for (const auto& d : *devices) {
          // The engine lists every mapped device, so control devices and unrelated ones are
          // dropped here and only GPU paths enter the map.
          if (!std::regex_match(d, gpu_path)) continue;
          UNICORV_V(4)("Nvidia GPU {} is in use by Docker Container: {}", base::strings::Quote(d),
                       base::strings::Quote(id));
          out[pod->ObjectMeta.UID][s.Name].insert(d);
        }
      }
    }
    return out;
  }

  ActivePodsFunc active_;
  InspectDevicesFunc inspect_;
  const std::string root_;
  base::Mutex mu_;
  std::set<std::string> all_ GUARDED_BY(mu_);
  // Atomic so that Capacity can read it without waiting for an allocation, which may hold the lock
  // while containers are inspected.
  std::atomic<int64_t> count_{0};
  std::vector<std::string> default_devices_ GUARDED_BY(mu_);
  std::optional<PodGPUs> allocated_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<GPUManager> NewStub() { return std::make_unique<Stub>(); }

base::Result<std::unique_ptr<GPUManager>> NewNvidiaGPUManager(ActivePodsFunc active, InspectDevicesFunc inspect,
                                                              std::string dev_root) {
  if (!inspect) return base::InvalidArgument("invalid docker client specified");
  return std::unique_ptr<GPUManager>(std::make_unique<Nvidia>(std::move(active), std::move(inspect), std::move(dev_root)));
}

int64_t GPULimit(const v1::Container& c) {
  auto it = c.Resources.Limits.find(kNvidiaGPUResource);
  return it == c.Resources.Limits.end() ? 0 : it->second.Value();
}

std::string PathInContainer(const std::string& host_path, const std::string& dev_root) {
  fs::path rel = fs::path(host_path).lexically_relative(dev_root);
  // A path outside the device directory is returned unchanged: "/etc/a" relative to "/tmp/x"
  // begins with "..". Below it, "/tmp/x/nvidia0" leaves "nvidia0" and becomes "/dev/nvidia0".
  if (rel.empty() || rel.string().starts_with("..")) return host_path;
  return (fs::path("/dev") / rel).string();
}

}  // namespace unicorv::pkg::corvlet::gpu
