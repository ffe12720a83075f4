// The v2 handlers' view of a running HoardServer.
#include "hoard/hoardserver/api/v2http/server.h"

#include "hoard/hoardserver/server.h"
#include "hoard/raft/raftpb/raft.h"

namespace unicorv::hoard::hoardserver::api::v2http {

namespace {

// Forwards the handlers' interface to one HoardServer and keeps no state of its own. Calls that
// take a raft::Context wrap it in the server's Context first.
class HoardServerAdapter : public Server {
 public:
  explicit HoardServerAdapter(HoardServer& s) : s_(s) {}

  V2Response Do(const raft::Context& ctx, ::hoardserverpb::Request r) override { return s_.Do(Context(ctx), std::move(r)); }
  uint64_t ID() const override { return s_.ID(); }
  uint64_t Leader() const override { return s_.Leader(); }
  uint64_t Index() const override { return s_.Index(); }
  uint64_t Term() const override { return s_.Term(); }
  uint64_t ClusterID() const override { return s_.ClusterID(); }
  std::vector<membership::Member> Members() const override { return s_.Members(); }
  // Membership lookups by ID go to the cluster object, whereas the full list above comes from the
  // server itself.
  std::optional<membership::Member> Member(uint64_t id) const override { return s_.Cluster().MemberByID(id); }
  bool IsIDRemoved(uint64_t id) const override { return s_.Cluster().IsIDRemoved(id); }
  std::optional<version::SemVer> ClusterVersion() const override { return s_.ClusterVersion(); }
  base::Status StorageFault() const override { return s_.StorageFault(); }
  bool IsCapabilityEnabled(std::string_view c) const override { return s_.IsCapabilityEnabled(c); }
  std::vector<std::pair<std::string, std::string>> DebugVars() const override { return s_.DebugVars(); }
  base::Status AddMember(const raft::Context& ctx, const membership::Member& m) override {
    return s_.AddMember(Context(ctx), m);
  }
  base::Status RemoveMember(const raft::Context& ctx, uint64_t id) override { return s_.RemoveMember(Context(ctx), id); }
  // Only the ID and the peer URLs are handed on, so a change to another field of m has no effect
  // through this call.
  base::Status UpdateMember(const raft::Context& ctx, const membership::Member& m) override {
    return s_.UpdateMember(Context(ctx), m.id(), {m.peerurls().begin(), m.peerurls().end()});
  }
  // The store's statistics come from the v2 store, the two below from the server.
  std::string StoreStats() override { return s_.V2Store().JsonStats(); }
  std::string SelfStats() override { return s_.SelfStatsJSON(); }
  std::optional<std::string> LeaderStats() override { return s_.LeaderStatsJSON(); }
  bool ClientCertAuthEnabled() const override { return s_.Cfg().client_cert_auth_enabled; }

 private:
  // Not owned: the server must outlive the adapter.
  HoardServer& s_;
};

}  // namespace

// The caller owns the adapter returned but not the server behind it.
std::unique_ptr<Server> AdaptServer(HoardServer& s) { return std::make_unique<HoardServerAdapter>(s); }

}  // namespace unicorv::hoard::hoardserver::api::v2http
