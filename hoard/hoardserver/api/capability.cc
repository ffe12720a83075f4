#include "hoard/hoardserver/api/capability.h"

#include <map>
#include <set>
#include <string>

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

struct State {
  base::SharedMutex mu;
  std::optional<version::SemVer> current GUARDED_BY(mu);
  const std::set<std::string, std::less<>>* enabled GUARDED_BY(mu) = nullptr;
};

State& S() {
  static State* s = new State;
  return *s;
}

}  // namespace

void UpdateCapability(const std::optional<version::SemVer>& v) {
  if (!v) return;
  {
    base::WriterLock lock(S().mu);
    if (S().current && !(*S().current < *v)) return;
    S().current = v;
    auto it = Table().find(v->String());
    S().enabled = it == Table().end() ? nullptr : &it->second;
  }
  base::LogInfo("enabled capabilities for version {}", version::Cluster(v->String()));
}

bool IsCapabilityEnabled(std::string_view c) {
  base::ReaderLock lock(S().mu);
  return S().enabled != nullptr && S().enabled->count(c) != 0;
}

void ResetCapabilitiesForTest() {
  base::WriterLock lock(S().mu);
  S().current.reset();
  S().enabled = nullptr;
}

}  // namespace unicorv::hoard::hoardserver::api
