/*
 * Lets the gRPC layer drive a HoardServer: calls arrive with a v3rpc::CallContext, Ctx turns it
 * into the server's own context, and the request goes on to the server method of the same name.
 * Blocking forms return the server's result, while Async forms hand over the `done` callback and
 * return without a result. Space is a separate question: the forwarding methods do not consult
 * quota_, so a caller that wants the limit kept has to ask QuotaAvailable before a write.
 */
#include "hoard/embed/v3server_adapter.h"

namespace unicorv::hoard::embed {

// The server is borrowed: both s_ and the quota's size callback keep the raw pointer, so it must
// outlive any use of the adapter. The callback asks for the backend size when it is called, so the
// quota sees growth instead of the size at construction.
V3ServerAdapter::V3ServerAdapter(hoardserver::HoardServer* s)
    : s_(s), quota_(hoardserver::NewBackendQuota(s->Cfg().quota_backend_bytes, [s] { return s->BackendSize(); })) {}

// Cancellation and the token are carried over in both cases. A call without a deadline gets a
// context without one, not one that has already expired.
hoardserver::Context V3ServerAdapter::Ctx(const v3rpc::CallContext& c) {
  hoardserver::Context ctx = c.deadline
                                 ? hoardserver::Context(raft::Context::WithDeadline(*c.deadline, c.cancel), c.token)
                                 : hoardserver::Context(raft::Context(c.cancel), c.token);
  // The constructors above take neither of these, so they are set separately; left out, the server
  // would not learn where to answer or whom the request comes from.
  ctx.answer_on = c.answer_on;
  ctx.owner = c.owner;
  return ctx;
}

bool V3ServerAdapter::IsCapabilityEnabled(std::string_view capability) {
  return s_->IsCapabilityEnabled(capability);
}

// Finds the concrete request type at run time, since the quota has an overload for each of the
// three. Any other message passes: a DeleteRangeRequest, for instance, is let through even when
// the quota is used up, so space can still be freed.
bool V3ServerAdapter::QuotaAvailable(const google::protobuf::Message& request) {
  if (auto* p = dynamic_cast<const v3rpc::pb::PutRequest*>(&request)) return quota_->Available(*p);
  if (auto* t = dynamic_cast<const v3rpc::pb::TxnRequest*>(&request)) return quota_->Available(*t);
  if (auto* g = dynamic_cast<const v3rpc::pb::LeaseGrantRequest*>(&request)) return quota_->Available(*g);
  return true;
}

base::Result<v3rpc::pb::RangeResponse> V3ServerAdapter::Range(const v3rpc::CallContext& c,
                                                              const v3rpc::pb::RangeRequest& r) {
  return s_->Range(Ctx(c), r);
}
base::Result<v3rpc::pb::PutResponse> V3ServerAdapter::Put(const v3rpc::CallContext& c, const v3rpc::pb::PutRequest& r) {
  return s_->Put(Ctx(c), r);
}
base::Result<v3rpc::pb::DeleteRangeResponse> V3ServerAdapter::DeleteRange(const v3rpc::CallContext& c,
                                                                          const v3rpc::pb::DeleteRangeRequest& r) {
  return s_->DeleteRange(Ctx(c), r);
}
base::Result<v3rpc::pb::TxnResponse> V3ServerAdapter::Txn(const v3rpc::CallContext& c, const v3rpc::pb::TxnRequest& r) {
  return s_->Txn(Ctx(c), r);
}
base::Result<v3rpc::pb::CompactionResponse> V3ServerAdapter::Compact(const v3rpc::CallContext& c,
                                                                     const v3rpc::pb::CompactionRequest& r) {
  return s_->Compact(Ctx(c), r);
}
void V3ServerAdapter::RangeAsync(const v3rpc::CallContext& c, const v3rpc::pb::RangeRequest& r,
                                 v3rpc::Done<v3rpc::pb::RangeResponse> done) {
  // The callback is moved along, so from here on it is the server's to call; the adapter keeps no
  // copy and adds no answer of its own.
  s_->RangeAsync(Ctx(c), r, std::move(done));
}
void V3ServerAdapter::PutAsync(const v3rpc::CallContext& c, const v3rpc::pb::PutRequest& r,
                               v3rpc::Done<v3rpc::pb::PutResponse> done) {
  s_->PutAsync(Ctx(c), r, std::move(done));
}
// Takes a request already wrapped in a raft entry. Moving the pointer on hands over the adapter's
// reference without copying the message.
void V3ServerAdapter::PutAsync(const v3rpc::CallContext& c, std::shared_ptr<v3rpc::pb::InternalRaftRequest> entry,
                               v3rpc::Done<v3rpc::pb::PutResponse> done) {
  s_->PutAsync(Ctx(c), std::move(entry), std::move(done));
}
void V3ServerAdapter::DeleteRangeAsync(const v3rpc::CallContext& c, const v3rpc::pb::DeleteRangeRequest& r,
                                       v3rpc::Done<v3rpc::pb::DeleteRangeResponse> done) {
  s_->DeleteRangeAsync(Ctx(c), r, std::move(done));
}
void V3ServerAdapter::TxnAsync(const v3rpc::CallContext& c, const v3rpc::pb::TxnRequest& r,
                               v3rpc::Done<v3rpc::pb::TxnResponse> done) {
  s_->TxnAsync(Ctx(c), r, std::move(done));
}
// Shares the caller's transaction instead of copying it here; the const keeps it unchanged for
// other holders of the pointer.
void V3ServerAdapter::TxnAsync(const v3rpc::CallContext& c, std::shared_ptr<const v3rpc::pb::TxnRequest> r,
                               v3rpc::Done<v3rpc::pb::TxnResponse> done) {
  s_->TxnAsync(Ctx(c), std::move(r), std::move(done));
}
void V3ServerAdapter::LeaseGrantAsync(const v3rpc::CallContext& c, const v3rpc::pb::LeaseGrantRequest& r,
                                      v3rpc::Done<v3rpc::pb::LeaseGrantResponse> done) {
  s_->LeaseGrantAsync(Ctx(c), r, std::move(done));
}
void V3ServerAdapter::LeaseRevokeAsync(const v3rpc::CallContext& c, const v3rpc::pb::LeaseRevokeRequest& r,
                                       v3rpc::Done<v3rpc::pb::LeaseRevokeResponse> done) {
  s_->LeaseRevokeAsync(Ctx(c), r, std::move(done));
}
void V3ServerAdapter::AlarmAsync(const v3rpc::CallContext& c, const v3rpc::pb::AlarmRequest& r,
                                 v3rpc::Done<v3rpc::pb::AlarmResponse> done) {
  s_->AlarmAsync(Ctx(c), r, std::move(done));
}
base::Result<v3rpc::pb::LeaseGrantResponse> V3ServerAdapter::LeaseGrant(const v3rpc::CallContext& c,
                                                                        const v3rpc::pb::LeaseGrantRequest& r) {
  return s_->LeaseGrant(Ctx(c), r);
}
base::Result<v3rpc::pb::LeaseRevokeResponse> V3ServerAdapter::LeaseRevoke(const v3rpc::CallContext& c,
                                                                          const v3rpc::pb::LeaseRevokeRequest& r) {
  return s_->LeaseRevoke(Ctx(c), r);
}
// The plain number comes back as the server gives it, or its error; no response message is built
// at this level.
base::Result<int64_t> V3ServerAdapter::LeaseRenew(const v3rpc::CallContext& c, int64_t id) {
  return s_->LeaseRenew(Ctx(c), id);
}
base::Result<v3rpc::pb::LeaseTimeToLiveResponse> V3ServerAdapter::LeaseTimeToLive(
    const v3rpc::CallContext& c, const v3rpc::pb::LeaseTimeToLiveRequest& r) {
  return s_->LeaseTimeToLive(Ctx(c), r);
}
// Asks the lessor directly, with no context, so no token, owner or deadline goes along. An unknown
// lease and one without keys both give an empty list, and a caller that must tell them apart needs
// another call.
std::vector<std::string> V3ServerAdapter::LeaseKeys(int64_t id) {
  auto l = s_->Lessor().Lookup(id);
  // The lookup can come back null, so it is tested before its keys are read.
  return l ? l->Keys() : std::vector<std::string>{};
}
base::Result<v3rpc::pb::AlarmResponse> V3ServerAdapter::Alarm(const v3rpc::CallContext& c,
                                                              const v3rpc::pb::AlarmRequest& r) {
  return s_->Alarm(Ctx(c), r);
}
base::Status V3ServerAdapter::RemoveMember(const v3rpc::CallContext& c, uint64_t id) {
  return s_->RemoveMember(Ctx(c), id);
}
// The URLs come by value and are moved on, so a caller that is done with its list can move it in.
base::Status V3ServerAdapter::UpdateMember(const v3rpc::CallContext& c, uint64_t id, std::vector<std::string> urls) {
  return s_->UpdateMember(Ctx(c), id, std::move(urls));
}
// Reduces the member the server returns to its id. On failure the macro returns the server's error
// at once, and the id is not read.
base::Result<uint64_t> V3ServerAdapter::AddMember(const v3rpc::CallContext& c, std::vector<std::string> urls) {
  UNICORV_ASSIGN_OR_RETURN(auto m, s_->AddMember(Ctx(c), urls));
  return m.id();
}

}  // namespace unicorv::hoard::embed
