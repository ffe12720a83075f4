// The store server as the version-3 services see it: every call's token,
// cancellation and deadline become the server's request context.
//
// Thread safety: as HoardServer's request operations.
#pragma once

#include <memory>

#include "hoard/hoardserver/api/v3rpc/v3server.h"
#include "hoard/hoardserver/quota.h"
#include "hoard/hoardserver/server.h"

namespace unicorv::hoard::embed {

namespace v3rpc = hoardserver::api::v3rpc;

// Forwards the V3Server interface to one HoardServer that it points to but does not own. The
// identity getters, the member list and the store accessors are inline pass-throughs that take no
// call context. The auth calls come from a macro, and each converts its CallContext through Ctx
// before it reaches the server. Several key, lease and alarm operations have two shapes: a
// blocking one that returns a Result, and an Async one that returns nothing and takes a Done
// callback for the outcome.
class V3ServerAdapter final : public v3rpc::V3Server {
 public:
  // REQUIRES: s outlives the adapter.
  explicit V3ServerAdapter(hoardserver::HoardServer* s);

  // Nothing is cached here: Term() followed by Leader() is two separate reads of the server, with
  // no adapter lock held in between, so the pair may span an election.
  uint64_t ClusterID() override { return s_->ClusterID(); }
  uint64_t ID() override { return s_->ID(); }
  uint64_t Term() override { return s_->Term(); }
  uint64_t Leader() override { return s_->Leader(); }
  uint64_t Index() override { return s_->Index(); }
  bool IsCapabilityEnabled(std::string_view capability) override;
  std::chrono::milliseconds ElectionTimeout() override { return s_->Cfg().ElectionTimeout(); }
  // Takes the protobuf base class so that one signature serves different request types; telling
  // them apart is left to run time.
  bool QuotaAvailable(const google::protobuf::Message& request) override;

  base::Result<v3rpc::pb::RangeResponse> Range(const v3rpc::CallContext& c, const v3rpc::pb::RangeRequest& r) override;
  base::Result<v3rpc::pb::PutResponse> Put(const v3rpc::CallContext& c, const v3rpc::pb::PutRequest& r) override;
  base::Result<v3rpc::pb::DeleteRangeResponse> DeleteRange(const v3rpc::CallContext& c,
                                                           const v3rpc::pb::DeleteRangeRequest& r) override;
  base::Result<v3rpc::pb::TxnResponse> Txn(const v3rpc::CallContext& c, const v3rpc::pb::TxnRequest& r) override;
  base::Result<v3rpc::pb::CompactionResponse> Compact(const v3rpc::CallContext& c,
                                                      const v3rpc::pb::CompactionRequest& r) override;
  // The reference does not extend the request's life, so work that goes on after the return cannot
  // rely on r without a copy.
  void RangeAsync(const v3rpc::CallContext& c, const v3rpc::pb::RangeRequest& r,
                  v3rpc::Done<v3rpc::pb::RangeResponse> done) override;
  void PutAsync(const v3rpc::CallContext& c, const v3rpc::pb::PutRequest& r,
                v3rpc::Done<v3rpc::pb::PutResponse> done) override;
  // Shared ownership lets the entry outlive the caller's frame without a copy. The entry is not
  // const, unlike the request in the shared TxnAsync overload, so a caller must not count on
  // finding it unchanged.
  void PutAsync(const v3rpc::CallContext& c, std::shared_ptr<v3rpc::pb::InternalRaftRequest> entry,
                v3rpc::Done<v3rpc::pb::PutResponse> done) override;
  void DeleteRangeAsync(const v3rpc::CallContext& c, const v3rpc::pb::DeleteRangeRequest& r,
                        v3rpc::Done<v3rpc::pb::DeleteRangeResponse> done) override;
  void TxnAsync(const v3rpc::CallContext& c, const v3rpc::pb::TxnRequest& r,
                v3rpc::Done<v3rpc::pb::TxnResponse> done) override;
  void TxnAsync(const v3rpc::CallContext& c, std::shared_ptr<const v3rpc::pb::TxnRequest> r,
                v3rpc::Done<v3rpc::pb::TxnResponse> done) override;
  void LeaseGrantAsync(const v3rpc::CallContext& c, const v3rpc::pb::LeaseGrantRequest& r,
                       v3rpc::Done<v3rpc::pb::LeaseGrantResponse> done) override;
  void LeaseRevokeAsync(const v3rpc::CallContext& c, const v3rpc::pb::LeaseRevokeRequest& r,
                        v3rpc::Done<v3rpc::pb::LeaseRevokeResponse> done) override;
  void AlarmAsync(const v3rpc::CallContext& c, const v3rpc::pb::AlarmRequest& r,
                  v3rpc::Done<v3rpc::pb::AlarmResponse> done) override;
  base::Result<v3rpc::pb::LeaseGrantResponse> LeaseGrant(const v3rpc::CallContext& c,
                                                         const v3rpc::pb::LeaseGrantRequest& r) override;
  base::Result<v3rpc::pb::LeaseRevokeResponse> LeaseRevoke(const v3rpc::CallContext& c,
                                                           const v3rpc::pb::LeaseRevokeRequest& r) override;
  base::Result<int64_t> LeaseRenew(const v3rpc::CallContext& c, int64_t id) override;
  base::Result<v3rpc::pb::LeaseTimeToLiveResponse> LeaseTimeToLive(
      const v3rpc::CallContext& c, const v3rpc::pb::LeaseTimeToLiveRequest& r) override;
  // Has no CallContext and no Result, so a caller can pass neither token nor deadline and gets no
  // error back.
  std::vector<std::string> LeaseKeys(int64_t id) override;
  base::Result<v3rpc::pb::AlarmResponse> Alarm(const v3rpc::CallContext& c, const v3rpc::pb::AlarmRequest& r) override;
  std::vector<v3rpc::pb::Member> Members() override { return s_->Members(); }
  // Membership changes go to the store server, which checks them as it does
  // for any member (hoardserver/peers.cc).
  base::Status RemoveMember(const v3rpc::CallContext&, uint64_t) override;
  base::Status UpdateMember(const v3rpc::CallContext&, uint64_t, std::vector<std::string>) override;
  base::Result<uint64_t> AddMember(const v3rpc::CallContext&, std::vector<std::string>) override;

  // These return references to what the server holds, not copies. Backend() dereferences a
  // pointer, so the server must have a backend by the time it is called.
  mvcc::WatchableStore& KV() override { return s_->KV(); }
  mvcc::backend::Backend& Backend() override { return *s_->Backend(); }
  auth::AuthStore& AuthStore() override { return s_->AuthStore(); }

// The list macro passes five arguments per entry; field and retry are accepted only to match that
// shape and are not used in this expansion. Each listed method needs a HoardServer method of the
// same name taking a context and the request, or this header stops compiling.
#define UNICORV_EMBED_AUTH(Method, Req, Resp, field, retry)                                            \
  base::Result<v3rpc::pb::Resp> Method(const v3rpc::CallContext& c, const v3rpc::pb::Req& r) override { \
    return s_->Method(Ctx(c), r);                                                                      \
  }
  UNICORV_HOARD_AUTH_CALLS(UNICORV_EMBED_AUTH)
#undef UNICORV_EMBED_AUTH

 private:
  // A call's token, cancellation and deadline as the server's context.
  static hoardserver::Context Ctx(const v3rpc::CallContext& c);
  hoardserver::HoardServer* s_;
  // Built once: an out-of-range setting warns at construction, not per write.
  std::unique_ptr<hoardserver::Quota> quota_;
};

}  // namespace unicorv::hoard::embed
