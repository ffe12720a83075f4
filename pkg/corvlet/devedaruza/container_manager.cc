/*
 * Periodically asks the engine for its version and then has its processes' OOM score and cgroup
 * put right. The constructor settles the host and, if a cgroup is named, the object that moves
 * processes into it; Start then runs DoWork on a thread, and DoWork uses both. The memory helpers
 * feed only the recorded limit.
 */
#include "pkg/corvlet/devedaruza/container_manager.h"

#include <algorithm>
#include <charconv>
#include <regex>

#include "base/file.h"
#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "pkg/util/version/version.h"

namespace unicorv::pkg::corvlet::devedaruza {

using base::strings::Quote;

base::Result<uint64_t> ParseMemoryCapacity(const std::string& text) {
  static const std::regex re(R"(MemTotal:\s*([0-9]+) kB)");
  std::smatch m;
  if (!std::regex_search(text, m, re)) {
    return base::InvalidArgument("failed to match regexp in output: " + Quote(text));
  }
  std::string digits = m[1].str();
  uint64_t kb = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), kb);
  // The division guards the multiplication below, which could otherwise wrap. "MemTotal: 2048 kB"
  // gives 2097152 bytes.
  if (ec != std::errc() || end != digits.data() + digits.size() || kb > UINT64_MAX / 1024) {
    return base::InvalidArgument("parsing " + Quote(digits) + ": value out of range");
  }
  return kb * 1024;
}

base::Result<uint64_t> GetMemoryCapacity(const std::string& meminfo) {
  UNICORV_ASSIGN_OR_RETURN(std::string text, base::ReadFile(meminfo));
  return ParseMemoryCapacity(text);
}

uint64_t EngineMemoryLimit(const std::string& meminfo) {
  auto capacity = GetMemoryCapacity(meminfo);
  if (!capacity.ok()) return kMinEngineMemoryLimit;
  // Capacity × 70 / 100 without overflowing for any 64-bit capacity.
  uint64_t limit = *capacity / 100 * 70 + *capacity % 100 * 70 / 100;
  // A capacity of 250 would give 2 * 70 + 50 * 70 / 100 = 175 bytes before the minimum applies;
  // machines below about 215 MiB end up at the minimum.
  return std::max(limit, kMinEngineMemoryLimit);
}

ContainerManager::ContainerManager(std::shared_ptr<libdocker::Interface> client, ContainerManagerOptions o)
    : client_(std::move(client)), opts_(std::move(o)) {
  if (!opts_.host) opts_.host = std::make_shared<cm::SystemHost>(cm::RealSystemHost());
  // Without a name, cgroup_manager_ stays null, and DoWork passes that null on.
  if (!opts_.cgroups_name.empty()) CreateCgroupManager(opts_.cgroups_name);
}

void ContainerManager::CreateCgroupManager(const std::string& name) {
  cgroup_ = EngineCgroupConfig{.name = name, .memory_limit = EngineMemoryLimit(opts_.meminfo)};
  UNICORV_V(2)("Configure resource-only container {} with memory limit: {}", Quote(cgroup_->name),
               cgroup_->memory_limit);
  cm::CgroupSubsystems subsystems;
  if (opts_.subsystems) {
    subsystems = *opts_.subsystems;
  } else if (auto found = cm::GetCgroupSubsystems(); found.ok()) {
    subsystems = std::move(*found);
  } else {
    // Not fatal: the manager is still made, with an empty set of subsystems.
    base::LogError("Unable to find the cgroup mounts for {}: {}", Quote(cgroup_->name), found.status().message());
  }
  cgroup_manager_ = std::make_unique<cm::ProcessCgroup>(std::move(subsystems), cgroup_->name);
}

void ContainerManager::Start() {
  // The first check runs at once, and each wait starts after a check ends. A failed check is
  // logged in DoWork and does not end the loop.
  thread_ = std::jthread([this](std::stop_token stop) {
    do {
      (void)DoWork();
    } while (base::SleepFor(stop, opts_.period));
  });
}

base::Status ContainerManager::DoWork() {
  auto v = client_->Version({});
  if (!v.ok()) {
    base::LogError("Unable to get docker version: {}", v.status().message());
    return v.status();
  }
  // Parsed only as a check: the call below gets the original text.
  auto parsed = util::version::ParseGeneric(v->ApiVersion);
  if (!parsed.ok()) {
    base::LogError("Unable to parse docker version {}: {}", Quote(v->ApiVersion), parsed.status().message());
    return parsed.status();
  }
  // The higher value wins: -999 with a floor of -500 gives -500, while the default floor leaves
  // -999.
  int score = static_cast<int>(std::max(opts_.oom_score_adj, opts_.oom_score_adj_floor));
  base::Status st = cm::EnsureDockerInContainer(*opts_.host, v->ApiVersion, score, cgroup_manager_.get());
  if (!st.ok()) base::LogError("Unable to ensure the docker processes run in the desired containers");
  return st;
}

}  // namespace unicorv::pkg::corvlet::devedaruza
