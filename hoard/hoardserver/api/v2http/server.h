// What the version-2 HTTP handlers need of the store server, as one small
// interface, so that the handlers can be tested over a plain key tree.
// AdaptServer gives it for the real HoardServer.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "hoard/hoardserver/hoardserverpb/hoardserver.pb.h"
#include "hoard/hoardserver/membership/cluster.h"
#include "hoard/hoardserver/v2_apply.h"
#include "hoard/raft/node.h"
#include "hoard/version/version.h"

namespace unicorv::hoard::hoardserver {
class HoardServer;
}

namespace unicorv::hoard::hoardserver::api::v2http {

class Server {
 public:
  virtual ~Server() = default;

  // The v2 request path (HoardServer::Do).
  virtual V2Response Do(const raft::Context& ctx, ::hoardserverpb::Request r) = 0;

  virtual uint64_t ID() const = 0;
  // 0 while there is no leader.
  virtual uint64_t Leader() const = 0;
  // The raft index and term of the applied entries ("X-Raft-Index",
  // "X-Raft-Term").
  virtual uint64_t Index() const = 0;
  virtual uint64_t Term() const = 0;

  // The cluster.
  virtual uint64_t ClusterID() const = 0;
  virtual std::vector<membership::Member> Members() const = 0;  // by ID
  virtual std::optional<membership::Member> Member(uint64_t id) const = 0;
  // Removed from the cluster for good.
  virtual bool IsIDRemoved(uint64_t id) const = 0;
  virtual std::optional<version::SemVer> ClusterVersion() const = 0;

  // Membership changes; errors carry the membership's texts ("membership:
  // ID exists", "membership: peerURL exists", "membership: ID removed",
  // "membership: ID not found") or the server's.
  virtual base::Status AddMember(const raft::Context& ctx, const membership::Member& m) = 0;
  virtual base::Status RemoveMember(const raft::Context& ctx, uint64_t id) = 0;
  virtual base::Status UpdateMember(const raft::Context& ctx, const membership::Member& m) = 0;

  // Statistics as JSON documents. LeaderStats is absent unless this member
  // leads.
  virtual std::string StoreStats() = 0;
  virtual std::string SelfStats() = 0;
  virtual std::optional<std::string> LeaderStats() = 0;

  // TLS client certificates may name users.
  virtual bool ClientCertAuthEnabled() const = 0;
  // The storage fault that made the store read-only or stopped it; OK
  // while the storage is sound.
  virtual base::Status StorageFault() const { return base::OkStatus(); }
  // The server's capabilities ("auth" gates the auth routes).
  virtual bool IsCapabilityEnabled(std::string_view capability) const = 0;
  // The server's diagnostic variables, by name ("/debug/vars").
  virtual std::vector<std::pair<std::string, std::string>> DebugVars() const = 0;
};

// The interface over a running server. REQUIRES: `s` outlives the result.
std::unique_ptr<Server> AdaptServer(HoardServer& s);

}  // namespace unicorv::hoard::hoardserver::api::v2http
