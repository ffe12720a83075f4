/*
 * Keeps a process-wide table of watch cache sizes by resource name, guarded by one mutex. Defaults
 * are worked out from the memory target, then single entries are overridden from "resource#size"
 * strings, and lookups read the result. Initialisation clears the table, so overrides must be set
 * after it.
 */
#include "pkg/registry/cachesize/cachesize.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings/text.h"

namespace unicorv::pkg::registry::cachesize {

namespace {

struct Table {
  base::Mutex mu;
  std::map<std::string, int> sizes GUARDED_BY(mu);
};
// Allocated once and never destroyed, so the table stays usable while other static objects are
// torn down at exit.
Table& Sizes() {
  static Table* t = new Table;
  return *t;
}

int Clamp(int64_t v) { return static_cast<int>(std::min<int64_t>(v, std::numeric_limits<int>::max())); }

}  // namespace

void InitializeWatchCacheSizes(int64_t target_ram_mb) {
  // With a target of 6000, n is 100: pods get 5000, replication controllers 500, and nodes stay at
  // their floor of 1000. A zero or negative target gives the floors alone. Dividing first also
  // keeps 50 * n within 64 bits.
  int64_t n = target_ram_mb / 60;
  Table& t = Sizes();
  base::MutexLock lock(t.mu);
  // A restart inside the process starts from its own options only.
  t.sizes.clear();
  t.sizes["replicationcontrollers"] = Clamp(std::max<int64_t>(5 * n, 100));
  t.sizes["endpoints"] = Clamp(std::max<int64_t>(10 * n, 1000));
  t.sizes["nodes"] = Clamp(std::max<int64_t>(5 * n, 1000));
  t.sizes["pods"] = Clamp(std::max<int64_t>(50 * n, 1000));
  t.sizes["services"] = Clamp(std::max<int64_t>(5 * n, 1000));
  // The aggregator's registrations are watched by every aggregated server.
  t.sizes["apiservices"] = Clamp(std::max<int64_t>(5 * n, 1000));
}

base::Status SetWatchCacheSizes(const std::vector<std::string>& sizes) {
  Table& t = Sizes();
  for (const auto& entry : sizes) {
    auto parts = base::strings::Split(entry, '#');
    if (parts.size() != 2) {
      base::LogError("invalid value of watch cache capabilities: {}", entry);
      continue;
    }
    // A whole decimal, a leading sign included; past an int it is no size.
    std::optional<int64_t> parsed = base::strings::ParseDecimalInt(parts[1]);
    if (!parsed || *parsed > std::numeric_limits<int>::max() || *parsed < std::numeric_limits<int>::min()) {
      base::LogError("invalid size of watch cache capabilities: {}", entry);
      continue;
    }
    const int size = static_cast<int>(*parsed);
    // Unlike a malformed entry, which is logged and skipped, a size below 1 ends the call. Entries
    // before it stay applied.
    if (size <= 0) {
      return base::InvalidArgument(
          fmt::format("invalid size of watch cache capabilities: {}: the size must be at least 1", entry));
    }
    base::MutexLock lock(t.mu);
    // "Pods#200" is stored under "pods", and a later duplicate wins. The lock covers one entry at
    // a time, so a reader may see part of the list applied.
    t.sizes[base::strings::ToLower(parts[0])] = size;
  }
  return base::OkStatus();
}

std::optional<int> WatchCacheSizeFor(const std::string& resource) {
  Table& t = Sizes();
  base::MutexLock lock(t.mu);
  // The name is looked up as given, so it must be in lower case to find an override. No entry
  // gives nullopt, not zero.
  auto it = t.sizes.find(resource);
  if (it == t.sizes.end()) return std::nullopt;
  return it->second;
}

}  // namespace unicorv::pkg::registry::cachesize
