/*
 * Maps the cluster version to a fixed set of feature names, which Update selects under the writer
 * lock and IsEnabled reads under the reader lock.
 */
#include "hoard/hoardserver/api/capability.h"

#include <map>

#include "base/log.h"
#include "base/mutex.h"

namespace unicorv::hoard::hoardserver::api {
namespace {

const std::map<std::string, std::set<std::string, std::less<>>>& Table() {
  static const auto* t = new std::map<std::string, std::set<std::string, std::less<>>>{
      {"2.3.0", {"auth"}},
      {"3.0.0", {"auth", "v3rpc"}},
      {"3.1.0", {"auth", "v3rpc"}},
  };
  return *t;
}

}  // namespace

void Capabilities::Update(const std::optional<version::SemVer>& v) {
  if (!v) return;
  {
    base::WriterLock lock(mu_);
    // An equal version stops here too, so repeating one logs nothing.
    if (current_ && !(*current_ < *v)) return;
    current_ = v;
    // The match is exact: 3.2.0 has no row, so it turns everything off.
    auto it = Table().find(v->String());
    enabled_ = it == Table().end() ? nullptr : &it->second;
  }
  base::LogInfo("enabled capabilities for version {}", version::Cluster(v->String()));
}

bool Capabilities::IsEnabled(std::string_view c) const {
  base::ReaderLock lock(mu_);
  return enabled_ != nullptr && enabled_->count(c) != 0;
}

}  // namespace unicorv::hoard::hoardserver::api
