// The version-2 request record's answer and the applier of committed
// version-2 requests: every committed POST, PUT, DELETE, QGET and SYNC
// becomes one call on the server's key tree, except the writes of the two
// reserved keys under "/0" (a member's attributes, the cluster version),
// which go to the membership.
//
// Thread safety: the applier is called only on the apply worker, one request
// at a time, in log order. V2Response is a plain value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "hoard/error/error.h"
#include "hoard/hoardserver/hoardserverpb/hoardserver.pb.h"
#include "hoard/store/store.h"
#include "hoard/version/version.h"

namespace unicorv::hoard::hoardserver {

// The result of one version-2 operation: an event, or a watcher (local
// waits), or a failure. A failure is either the tree's numbered error
// (StoreErr) or a server error (Err: time-outs, a stopped server, an unknown
// method).
struct V2Response {
  store::EventPtr Event;
  std::shared_ptr<store::Watcher> Watcher;
  std::optional<error::Error> StoreErr;
  base::Status Err;

  bool ok() const { return !StoreErr && Err.ok(); }
};

// What the applier changes outside the tree.
class V2Cluster {
 public:
  virtual ~V2Cluster() = default;
  virtual void UpdateAttributes(uint64_t id, const std::string& name, const std::vector<std::string>& client_urls) = 0;
  virtual void SetVersion(const version::SemVer& v) = 0;
};

class ApplierV2 {
 public:
  virtual ~ApplierV2() = default;
  virtual V2Response Delete(const ::hoardserverpb::Request& r) = 0;
  virtual V2Response Post(const ::hoardserverpb::Request& r) = 0;
  virtual V2Response Put(const ::hoardserverpb::Request& r) = 0;
  virtual V2Response QGet(const ::hoardserverpb::Request& r) = 0;
  virtual V2Response Sync(const ::hoardserverpb::Request& r) = 0;
};

// REQUIRES: both outlive the applier.
std::unique_ptr<ApplierV2> NewApplierV2(store::Store* tree, V2Cluster* cluster);

// Dispatches on the request's method; any method but POST, PUT, DELETE, QGET
// and SYNC answers ErrUnknownMethod.
V2Response ApplyV2Request(ApplierV2& a, const ::hoardserverpb::Request& r);

// "/0/members/<1 to 16 hex digits>/attributes", as a whole.
bool IsMemberAttributesPath(const std::string& path);
inline constexpr const char* kStoreClusterVersionKey = "/0/version";

// The expiry options a request carries: Expiration 0 is permanent, else
// nanoseconds since the Unix epoch.
store::TTLOptionSet TTLOptionsOf(const ::hoardserverpb::Request& r);

}  // namespace unicorv::hoard::hoardserver
