// Features switched on by the cluster version, one set per server. The state
// only moves forward: a version not above the current one changes nothing.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "hoard/version/version.h"

namespace unicorv::hoard::hoardserver::api {

inline constexpr std::string_view kAuthCapability = "auth";
inline constexpr std::string_view kV3rpcCapability = "v3rpc";

class Capabilities {
 public:
  void Update(const std::optional<version::SemVer>& v);
  bool IsEnabled(std::string_view c) const;

 private:
  mutable base::SharedMutex mu_;
  std::optional<version::SemVer> current_ GUARDED_BY(mu_);
  const std::set<std::string, std::less<>>* enabled_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace unicorv::hoard::hoardserver::api
