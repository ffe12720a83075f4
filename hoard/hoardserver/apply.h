// The version-3 applier: turns one committed request into its effect on the
// key space, leases and alarms, and into the proposer's response. A chain of
// layers sharing one contract: the permission layer refuses what the
// entry's user may not do; the backend applier does the work; the quota
// layer marks writes that landed beyond the space quota; while a NOSPACE
// alarm is raised the capped layer refuses puts, lease grants and
// transactions holding a put.
//
// Thread safety: the chain is called and replaced only on the apply thread.
// The backend applier's Range and Txn also serve local reads from request
// threads; every key-space call takes the key space's own locks.
#pragma once

#include <cstdint>
#include <memory>

#include "base/status.h"
#include "hoard/alarm/alarms.h"
#include "hoard/auth/store.h"
#include "hoard/hoardserver/hoardserverpb/raft_internal.pb.h"
#include "hoard/hoardserver/hoardserverpb/rpc.pb.h"
#include "hoard/hoardserver/quota.h"
#include "hoard/lease/lessor.h"
#include "hoard/mvcc/kvstore.h"
#include "hoard/mvcc/watchable_store.h"

namespace unicorv::hoard::hoardserver {

namespace pb = ::hoardserverpb;

// The outcome of one applied request, handed to its waiter.
struct ApplyResult {
  std::shared_ptr<google::protobuf::Message> resp;
  base::Status err;
  mvcc::CompactSignal physc;  // compactions only
  // The write took effect but the backend is beyond its quota: the answer is
  // still a success; the apply pipeline raises the NOSPACE alarm.
  bool over_quota = false;
};

template <typename T>
struct Reply {
  std::shared_ptr<T> resp;
  base::Status err;
  bool over_quota = false;
};

struct CompactReply {
  std::shared_ptr<pb::CompactionResponse> resp;
  mvcc::CompactSignal physc;
  base::Status err;
};

class ApplierV3;

// What the appliers reach through the server.
class ApplierHost {
 public:
  virtual ~ApplierHost() = default;
  virtual mvcc::WatchableStore& KV() = 0;
  virtual lease::Lessor& Lessor() = 0;
  virtual hoard::auth::AuthStore& Auth() = 0;
  virtual uint64_t ConsistentIndex() = 0;
  virtual alarm::AlarmStore& Alarms() = 0;
  virtual int64_t BackendSize() = 0;
  virtual int64_t QuotaBackendBytes() = 0;
  // The chain in use; Apply dispatches through it so every layer sees the
  // individual operation. Apply thread only.
  virtual ApplierV3& CurrentApplier() = 0;
  virtual void SetApplier(std::shared_ptr<ApplierV3> a) = 0;
};

class ApplierV3 {
 public:
  virtual ~ApplierV3() = default;
  virtual ApplyResult Apply(const pb::InternalRaftRequest& r) = 0;
  // txn -1: outside any transaction.
  virtual Reply<pb::RangeResponse> Range(int64_t txn, const pb::RangeRequest& r) = 0;
  virtual Reply<pb::PutResponse> Put(int64_t txn, const pb::PutRequest& r) = 0;
  virtual Reply<pb::DeleteRangeResponse> DeleteRange(int64_t txn, const pb::DeleteRangeRequest& r) = 0;
  virtual Reply<pb::TxnResponse> Txn(const pb::TxnRequest& r) = 0;
  virtual CompactReply Compaction(const pb::CompactionRequest& r) = 0;
  virtual Reply<pb::LeaseGrantResponse> LeaseGrant(const pb::LeaseGrantRequest& r) = 0;
  virtual Reply<pb::LeaseRevokeResponse> LeaseRevoke(const pb::LeaseRevokeRequest& r) = 0;
  virtual Reply<pb::AlarmResponse> Alarm(const pb::AlarmRequest& r) = 0;
};

// The plain backend applier.
std::shared_ptr<ApplierV3> NewBackendApplier(ApplierHost* host);
// The permission checks of one transaction: read on every compared key and
// on every range, write on every put and delete, in both branches.
base::Status CheckTxnAuth(hoard::auth::AuthStore& as, const hoard::auth::AuthInfo& ai, const pb::TxnRequest& r);
// The checks of one branch's operations, in order; the first refusal is
// returned. A range needs read; a put or a delete needs write, and read as
// well when it asks for prev_kv. Operations without a request are skipped.
base::Status CheckTxnReqsPermission(hoard::auth::AuthStore& as, const hoard::auth::AuthInfo& ai,
                                    const google::protobuf::RepeatedPtrField<pb::RequestOp>& ops);

// The standard chain: permission checks around the quota layer around a new
// backend applier.
std::shared_ptr<ApplierV3> NewApplierV3(ApplierHost* host);
// The capped layer around `inner`.
std::shared_ptr<ApplierV3> NewCappedApplier(std::shared_ptr<ApplierV3> inner);
// The chain the recorded alarms call for: the standard one, inside a capped
// layer while the alarm store holds a NOSPACE alarm. Built at start and
// again once a received snapshot has restored the alarms.
std::shared_ptr<ApplierV3> NewApplierV3ForAlarms(ApplierHost* host);

// Drops every range operation of both branches, keeping the others in order.
void RemoveNeedlessRangeReqs(pb::TxnRequest* r);

}  // namespace unicorv::hoard::hoardserver
