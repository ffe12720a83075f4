/*
 * Applies the requests of log entries to the key space, the leases, the alarms and the auth store
 * through a chain of layers that share one interface. An entry enters at the outermost layer and
 * runs down to the backend layer, which picks the operation and calls it on the host's current
 * applier, so the operation passes the layers again from the top: permissions, then quota, then
 * the stores. Raising or clearing the no-space alarm swaps the host's chain for one with or
 * without a refusing layer on top. Entries must go through one at a time, since the auth layer
 * keeps the entry's user in a field while it runs.
 */
#include "hoard/hoardserver/apply.h"

#include <algorithm>
#include <limits>

#include "base/log.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/hoardserver/hoardserverpb/auth_calls.h"
#include "hoard/mvcc/errors.h"

namespace unicorv::hoard::hoardserver {
namespace {

using mvcc::RangeEnd;

// An end of one zero byte means every key from the start key on, which the
// key space reads from a present but empty end.
RangeEnd EndOf(bool has, const std::string& end) {
  // The view borrows the request's bytes, so the request must outlive it. An absent end stays
  // absent, which asks for the one key; the key "b" with a one-zero-byte end turns into "b" with
  // an empty end, which reaches every key from "b" on.
  if (!has) return std::nullopt;
  if (end.size() == 1 && end[0] == '\0') return std::string_view();
  return std::string_view(end);
}

// Folds the comparison to exactly -1, 0 or 1. string_view::compare promises only a sign, while
// ApplyCompare tests for 1 and -1 by equality, so a raw result of 3 would make GREATER come out
// false.
int CompareBytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Compares rather than subtracts, since the difference of two far-apart 64-bit numbers can
// overflow.
template <typename T>
int Sign(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Drops, in place, every record for which `drop` holds; the rest keep
// their order.
template <typename Pred>
void PruneKVs(std::vector<mvccpb::KeyValue>* kvs, Pred drop) {
  kvs->erase(std::remove_if(kvs->begin(), kvs->end(), drop), kvs->end());
}

// The innermost layer, which does the work on the host's stores. Where a method takes a
// transaction id, -1 means outside of one; any other id must be that of a transaction begun with
// TxnBegin and not yet ended.
class BackendApplier : public ApplierV3 {
 public:
  explicit BackendApplier(ApplierHost* host) : host_(host) {}

  // Picks the operation by the first request field that is set, but calls it on the host's current
  // applier, not on this object. That is how the overrides of the outer layers get to see the
  // operation; calling the methods here directly would skip the permission checks and the quota.
  ApplyResult Apply(const pb::InternalRaftRequest& r) override {
    ApplierV3& a = host_->CurrentApplier();
    ApplyResult ar;
    auto take = [&ar](auto reply) {
      ar.resp = std::move(reply.resp);
      ar.err = std::move(reply.err);
      ar.over_quota = reply.over_quota;
    };
    if (r.has_range()) {
      take(a.Range(-1, r.range()));
    } else if (r.has_put()) {
      take(a.Put(-1, r.put()));
    } else if (r.has_delete_range()) {
      take(a.DeleteRange(-1, r.delete_range()));
    } else if (r.has_txn()) {
      take(a.Txn(r.txn()));
    } else if (r.has_compaction()) {
      // The compaction's reply has a shape of its own: it carries physc and no quota mark, so
      // `take` does not fit it.
      CompactReply c = a.Compaction(r.compaction());
      ar.resp = std::move(c.resp);
      ar.err = std::move(c.err);
      ar.physc = std::move(c.physc);
    } else if (r.has_lease_grant()) {
      take(a.LeaseGrant(r.lease_grant()));
    } else if (r.has_lease_revoke()) {
      take(a.LeaseRevoke(r.lease_revoke()));
    } else if (r.has_alarm()) {
      take(a.Alarm(r.alarm()));
    } else if (!ApplyAuth(r, &ar)) {
      // An entry that holds no known operation ends the process, since going on would leave it out
      // of this member's state.
      base::LogFatal("not implemented");
    }
    return ar;
  }

  // Reads candidates from the store, then filters, sorts, cuts to the limit and strips values, in
  // that order. Each step relies on the one before: cutting ahead of the filter could drop keys
  // that match, and stripping values ahead of the sort would leave a sort by value nothing to
  // compare.
  Reply<pb::RangeResponse> Range(int64_t txn, const pb::RangeRequest& r) override {
    auto resp = std::make_shared<pb::RangeResponse>();
    resp->mutable_header();
    RangeEnd end = EndOf(r.has_range_end(), r.range_end());
    const bool filtered = r.min_mod_revision() != 0 || r.max_mod_revision() != 0 ||
                          r.min_create_revision() != 0 || r.max_create_revision() != 0;
    // Sorting by anything but the key, or filtering, needs every candidate:
    // a limit applied first would sort or filter only the first keys.
    int64_t limit = r.limit();
    // Any explicit order lifts the store's limit, even ascending by key; the cut to the limit
    // asked for then happens below, on the full result.
    if (r.sort_order() != pb::RangeRequest::NONE || r.sort_target() != pb::RangeRequest::KEY || filtered) {
      limit = 0;
    } else if (limit > 0 && limit < std::numeric_limits<int64_t>::max()) {
      ++limit;  // one more tells whether there are more (no key space holds the largest)
    }
    mvcc::RangeOptions ro{limit, r.revision(), r.count_only()};
    // A read within a transaction has to name it, so that it sees the writes made earlier in that
    // transaction.
    mvcc::RangeReply rr = txn == -1 ? host_->KV().Range(r.key(), end, ro) : host_->KV().TxnRange(txn, r.key(), end, ro);
    if (!rr.status.ok()) return {nullptr, rr.status};
    auto& kvs = rr.result.kvs;
    // A bound of 0 means no bound. Both ends are inclusive: with a minimum of 5 and a maximum of
    // 8, records modified at revisions 5 and 8 stay, 4 and 9 go.
    if (r.max_mod_revision() != 0)
      PruneKVs(&kvs, [&](const auto& kv) { return kv.mod_revision() > r.max_mod_revision(); });
    if (r.min_mod_revision() != 0)
      PruneKVs(&kvs, [&](const auto& kv) { return kv.mod_revision() < r.min_mod_revision(); });
    if (r.max_create_revision() != 0)
      PruneKVs(&kvs, [&](const auto& kv) { return kv.create_revision() > r.max_create_revision(); });
    if (r.min_create_revision() != 0)
      PruneKVs(&kvs, [&](const auto& kv) { return kv.create_revision() < r.min_create_revision(); });

    auto order = r.sort_order();
    // A sort target without an order counts as ascending; target KEY without an order skips the
    // sort and keeps the order the store answered in.
    if (order == pb::RangeRequest::NONE && r.sort_target() != pb::RangeRequest::KEY) order = pb::RangeRequest::ASCEND;
    if (order == pb::RangeRequest::ASCEND || order == pb::RangeRequest::DESCEND) {
      std::function<int(const mvccpb::KeyValue&, const mvccpb::KeyValue&)> cmp;
      switch (r.sort_target()) {
        case pb::RangeRequest::KEY: cmp = [](const auto& a, const auto& b) { return CompareBytes(a.key(), b.key()); }; break;
        case pb::RangeRequest::VERSION: cmp = [](const auto& a, const auto& b) { return Sign(a.version(), b.version()); }; break;
        case pb::RangeRequest::CREATE: cmp = [](const auto& a, const auto& b) { return Sign(a.create_revision(), b.create_revision()); }; break;
        case pb::RangeRequest::MOD: cmp = [](const auto& a, const auto& b) { return Sign(a.mod_revision(), b.mod_revision()); }; break;
        case pb::RangeRequest::VALUE: cmp = [](const auto& a, const auto& b) { return CompareBytes(a.value(), b.value()); }; break;
        default: break;  // no relation: answered unsorted
      }
      if (cmp) {
        const bool desc = order == pb::RangeRequest::DESCEND;
        // The comparison is strict in both directions, as std::sort requires: equal records yield
        // false either way. Their order among each other is not fixed.
        std::sort(kvs.begin(), kvs.end(), [&](const auto& a, const auto& b) {
          int c = cmp(a, b);
          return desc ? c > 0 : c < 0;
        });
      }
    }
    // With a limit of 10 the plain read above asked for 11: an eleventh record proves there is
    // more and is cut off here, while 10 or fewer leave `more` unset. After a sort or filter the
    // surplus may be larger, and is cut the same way.
    if (r.limit() > 0 && static_cast<int64_t>(kvs.size()) > r.limit()) {
      kvs.resize(r.limit());
      resp->set_more(true);
    }
    resp->mutable_header()->set_revision(rr.result.rev);
    // The store's own count, untouched by the filters and the cut, so it can exceed the number of
    // records returned.
    resp->set_count(rr.result.count);
    resp->mutable_kvs()->Reserve(static_cast<int>(kvs.size()));
    for (auto& kv : kvs) {
      if (r.keys_only()) kv.clear_value();
      *resp->add_kvs() = std::move(kv);
    }
    return {resp, base::OkStatus()};
  }

  // Reads the previous record, when asked for, ahead of the write, since afterwards the key reads
  // as the new value. A key that did not exist leaves the previous record out of the response.
  Reply<pb::PutResponse> Put(int64_t txn, const pb::PutRequest& p) override {
    auto resp = std::make_shared<pb::PutResponse>();
    resp->mutable_header();
    std::optional<mvccpb::KeyValue> prev;
    if (p.prev_kv()) {
      mvcc::RangeReply rr = txn == -1 ? host_->KV().Range(p.key(), std::nullopt, {})
                                      : host_->KV().TxnRange(txn, p.key(), std::nullopt, {});
      if (!rr.status.ok()) return {nullptr, rr.status};
      if (!rr.result.kvs.empty()) prev = rr.result.kvs[0];
    }
    int64_t rev;
    if (txn == -1) {
      // Only a put outside a transaction checks its lease here. Within one, Txn has run
      // CheckRequestLeases over the whole branch before its first operation.
      if (p.lease() != lease::kNoLease && host_->Lessor().Lookup(p.lease()) == nullptr) {
        return {nullptr, lease::ErrLeaseNotFound()};
      }
      rev = host_->KV().Put(p.key(), p.value(), p.lease());
    } else {
      auto r = host_->KV().TxnPut(txn, p.key(), p.value(), p.lease());
      if (!r.ok()) return {nullptr, r.status()};
      rev = *r;
    }
    resp->mutable_header()->set_revision(rev);
    if (prev) *resp->mutable_prev_kv() = *prev;
    return {resp, base::OkStatus()};
  }

  // With prev_kv the records are read before they are deleted, over the same key and end, as they
  // are gone from a later read. A failed read returns before anything is deleted.
  Reply<pb::DeleteRangeResponse> DeleteRange(int64_t txn, const pb::DeleteRangeRequest& d) override {
    auto resp = std::make_shared<pb::DeleteRangeResponse>();
    resp->mutable_header();
    RangeEnd end = EndOf(d.has_range_end(), d.range_end());
    std::vector<mvccpb::KeyValue> prev;
    if (d.prev_kv()) {
      mvcc::RangeReply rr = txn == -1 ? host_->KV().Range(d.key(), end, {}) : host_->KV().TxnRange(txn, d.key(), end, {});
      if (!rr.status.ok()) return {nullptr, rr.status};
      prev = std::move(rr.result.kvs);
    }
    int64_t n, rev;
    if (txn == -1) {
      std::tie(n, rev) = host_->KV().DeleteRange(d.key(), end);
    } else {
      auto r = host_->KV().TxnDeleteRange(txn, d.key(), end);
      if (!r.ok()) return {nullptr, r.status()};
      n = r->deleted;
      rev = r->rev;
    }
    resp->set_deleted(n);
    for (auto& kv : prev) *resp->add_prev_kvs() = std::move(kv);
    resp->mutable_header()->set_revision(rev);
    return {resp, base::OkStatus()};
  }

  // Evaluates the compares up to the first that fails, picks the branch, checks all of it and only
  // then runs it. With no compares the success branch runs. A failed compare is no error: the
  // reply is OK, with succeeded false and the failure branch's responses.
  Reply<pb::TxnResponse> Txn(const pb::TxnRequest& rt) override {
    mvcc::WatchableStore& kv = host_->KV();
    // Compares, checks and operations all run inside one transaction, so no
    // other write can slip in between a compare and the branch it chose.
    int64_t id = kv.TxnBegin();
    bool ok = true;
    for (const auto& c : rt.compare()) {
      if (!ApplyCompare(id, c)) {
        ok = false;
        break;
      }
    }
    const auto& ops = ok ? rt.success() : rt.failure();
    // Both checks must come before the first operation: ApplyUnion treats an error as fatal, so a
    // bad lease or revision has to be turned into an ordinary reply while nothing has been
    // written.
    base::Status st = CheckRequestLeases(ops);
    if (st.ok()) st = CheckRequestRange(ops);
    if (!st.ok()) {
      // This early return must end the transaction too, or it would stay open.
      EndTxn(id);
      return {nullptr, st};
    }
    auto resp = std::make_shared<pb::TxnResponse>();
    // Adds one response per operation, even for an operation that holds no request, so response i
    // answers operation i.
    for (const auto& op : ops) ApplyUnion(id, op, resp->add_responses());
    EndTxn(id);
    resp->mutable_header()->set_revision(kv.Rev());
    resp->set_succeeded(ok);
    return {resp, base::OkStatus()};
  }

  // The signal from the store goes back with the reply whether or not the compaction was accepted.
  // Apply passes it on as physc.
  CompactReply Compaction(const pb::CompactionRequest& c) override {
    auto [sig, st] = host_->KV().Compact(c.revision());
    if (!st.ok()) return {nullptr, sig, st};
    auto resp = std::make_shared<pb::CompactionResponse>();
    resp->mutable_header()->set_revision(host_->KV().Rev());
    return {resp, sig, base::OkStatus()};
  }

  // The id and TTL in the response are read from the granted lease, not copied from the request.
  // On failure the response is still there, without them, so a caller has to look at the error and
  // not at the pointer.
  Reply<pb::LeaseGrantResponse> LeaseGrant(const pb::LeaseGrantRequest& g) override {
    auto resp = std::make_shared<pb::LeaseGrantResponse>();
    auto l = host_->Lessor().Grant(g.id(), g.ttl());
    if (!l.ok()) return {resp, l.status()};
    resp->set_id((*l)->ID());
    resp->set_ttl((*l)->TTL());
    resp->mutable_header()->set_revision(host_->KV().Rev());
    return {resp, base::OkStatus()};
  }

  // The response and its revision are filled in even when the revoke fails; the status alone tells
  // the two apart. The revision is read after the revoke.
  Reply<pb::LeaseRevokeResponse> LeaseRevoke(const pb::LeaseRevokeRequest& lr) override {
    base::Status st = host_->Lessor().Revoke(lr.id());
    auto resp = std::make_shared<pb::LeaseRevokeResponse>();
    resp->mutable_header()->set_revision(host_->KV().Rev());
    return {resp, st};
  }

  // Answers with the alarms listed or changed, and swaps the host's applier chain when the first
  // no-space alarm appears or the last one goes. Other alarm types are stored, but their first
  // activation and last removal only log an error.
  Reply<pb::AlarmResponse> Alarm(const pb::AlarmRequest& ar) override {
    auto& store = host_->Alarms();
    auto type = static_cast<alarm::AlarmType>(ar.alarm());
    // Counted before the change, so the branches below can tell a first or last alarm from a
    // repeated one.
    size_t before = store.Get(type).size();
    auto resp = std::make_shared<pb::AlarmResponse>();
    auto add = [&](const alarm::AlarmMember& m) {
      auto* a = resp->add_alarms();
      a->set_memberid(m.member_id);
      a->set_alarm(static_cast<pb::AlarmType>(m.alarm));
    };
    switch (ar.action()) {
      case pb::AlarmRequest::GET:
        for (const auto& m : store.Get(type)) add(m);
        break;
      case pb::AlarmRequest::ACTIVATE: {
        alarm::AlarmMember m = store.Activate(ar.memberid(), type);
        add(m);
        // Holds only on the step from no alarm to one. If member 1 has raised the alarm and member
        // 2 raises it as well, `before` is 1 and the capped chain already in place stays.
        if (before == 0 && store.Get(m.alarm).size() == 1) {
          if (m.alarm == alarm::AlarmType::kNoSpace) {
            base::LogWarning("alarm raised {{memberID:{} alarm:NOSPACE}}", m.member_id);
            host_->SetApplier(NewCappedApplier(NewApplierV3(host_)));
          } else {
            base::LogError("unimplemented alarm activation ({{memberID:{} alarm:{}}})", m.member_id,
                           static_cast<int>(m.alarm));
          }
        }
        break;
      }
      case pb::AlarmRequest::DEACTIVATE: {
        auto m = store.Deactivate(ar.memberid(), type);
        // Clearing an alarm that is not set changes nothing and answers with an empty list.
        if (!m) break;
        add(*m);
        // The cap goes only with the last alarm of the type: with members 1 and 2 both raised,
        // clearing 1 leaves writes refused, and clearing 2 restores the normal chain.
        if (before > 0 && store.Get(type).empty()) {
          if (m->alarm == alarm::AlarmType::kNoSpace) {
            base::LogInfo("alarm disarmed {{memberID:{} alarm:NOSPACE}}", ar.memberid());
            host_->SetApplier(NewApplierV3(host_));
          } else {
            base::LogError("unimplemented alarm deactivation ({{memberID:{} alarm:{}}})", ar.memberid(),
                           static_cast<int>(ar.alarm()));
          }
        }
        break;
      }
      default:
        // An unknown action yields neither a response nor an error, so callers must allow for both
        // being absent.
        return {nullptr, base::OkStatus()};
    }
    return {resp, base::OkStatus()};
  }

 private:
  // Sets either the response or the error, never both.
  template <typename T>
  static void Fill(ApplyResult* ar, base::Result<T> r) {
    if (r.ok()) {
      ar->resp = std::make_shared<T>(std::move(*r));
    } else {
      ar->err = r.status();
    }
  }

  // One auth call's entry: the auth store's method of the same name, or,
  // for the three below, their own forms.
  template <typename Req, typename Call>
  void ApplyAuthCall(ApplyResult* ar, const Req& r, Call call) {
    Fill(ar, call(r));
  }
  // Overload resolution prefers this form for its request type. The call object goes unused, and
  // since it is a generic lambda its body is not compiled for this request, so the store's method
  // need not accept the request as its argument.
  template <typename Call>
  void ApplyAuthCall(ApplyResult* ar, const pb::InternalAuthenticateRequest& r, Call) {
    Fill(ar, host_->Auth().Authenticate(host_->ConsistentIndex(), r.simple_token(), r.name()));
  }
  template <typename Call>
  void ApplyAuthCall(ApplyResult* ar, const pb::AuthEnableRequest&, Call) {
    // The response is made only on success, while the status is handed on either way.
    base::Status st = host_->Auth().AuthEnable();
    if (st.ok()) ar->resp = std::make_shared<pb::AuthEnableResponse>();
    ar->err = st;
  }
  template <typename Call>
  void ApplyAuthCall(ApplyResult* ar, const pb::AuthDisableRequest&, Call) {
    host_->Auth().AuthDisable();
    ar->resp = std::make_shared<pb::AuthDisableResponse>();
  }

  // The auth operations; false when the request holds none of them.
  bool ApplyAuth(const pb::InternalRaftRequest& r, ApplyResult* ar) {
    auth::AuthStore& as = host_->Auth();
#define UNICORV_APPLY_AUTH(Method, Req, Resp, field, retry)                                   \
  if (r.has_##field()) {                                                                     \
    ApplyAuthCall(ar, r.field(), [&as](const auto& q) { return as.Method(q); });             \
    return true;                                                                             \
  }
    // Expands to one test per call in the list, each of which returns once it matches. A call
    // added to the list is thus dispatched here without further code, as long as the auth store
    // has a method of that name taking the request, or an overload above handles it.
    UNICORV_HOARD_AUTH_CALLS(UNICORV_APPLY_AUTH)
#undef UNICORV_APPLY_AUTH
    (void)as;
    return false;
  }

  // Whether one compare holds, read within the transaction. A read error counts as a compare that
  // does not hold, except a wrong transaction id, which is a mistake of the caller and ends the
  // process.
  bool ApplyCompare(int64_t txn, const pb::Compare& c) {
    mvcc::RangeReply rr = host_->KV().TxnRange(txn, c.key(), std::nullopt, {});
    if (!rr.status.ok()) {
      if (base::Is(rr.status, mvcc::kErrTxnIDMismatch)) base::LogFatal("unexpected txn ID mismatch error");
      return false;
    }
    // Stands in for a key that does not exist, with all its numbers 0. So "create revision EQUAL
    // 0" gives Sign(0, 0) = 0 and holds, which is how a client writes a key only if it is absent.
    mvccpb::KeyValue zero;
    const mvccpb::KeyValue* kv = &zero;
    if (rr.result.kvs.empty()) {
      // A missing key has no value, so a value compare on it fails whatever the relation,
      // NOT_EQUAL included.
      if (c.target() == pb::Compare::VALUE) return false;
    } else {
      kv = &rr.result.kvs[0];
    }
    // Stays 0, that is equal, when the compare carries no operand for its target.
    int out = 0;
    switch (c.target()) {
      case pb::Compare::VERSION:
        if (c.has_version()) out = Sign(kv->version(), c.version());
        break;
      case pb::Compare::CREATE:
        if (c.has_create_revision()) out = Sign(kv->create_revision(), c.create_revision());
        break;
      case pb::Compare::MOD:
        if (c.has_mod_revision()) out = Sign(kv->mod_revision(), c.mod_revision());
        break;
      case pb::Compare::VALUE:
        if (c.has_value()) out = CompareBytes(kv->value(), c.value());
        break;
      default:
        break;
    }
    switch (c.result()) {
      case pb::Compare::EQUAL: return out == 0;
      case pb::Compare::NOT_EQUAL: return out != 0;
      case pb::Compare::GREATER: return out == 1;
      case pb::Compare::LESS: return out == -1;
      default: return true;
    }
  }

  // Only puts name a lease. The first one that names an unknown lease refuses the whole branch;
  // kNoLease needs no lookup.
  base::Status CheckRequestLeases(const google::protobuf::RepeatedPtrField<pb::RequestOp>& ops) {
    for (const auto& op : ops) {
      if (!op.has_request_put()) continue;
      lease::LeaseID id = op.request_put().lease();
      if (id != lease::kNoLease && host_->Lessor().Lookup(id) == nullptr) return lease::ErrLeaseNotFound();
    }
    return base::OkStatus();
  }

  // Runs inside the transaction, which holds the store lock.
  base::Status CheckRequestRange(const google::protobuf::RepeatedPtrField<pb::RequestOp>& ops) {
    mvcc::Store& s = host_->KV().store();
    s.mu().AssertHeld();
    for (const auto& op : ops) {
      // Revision 0 asks for the current state, which is always readable.
      if (!op.has_request_range() || op.request_range().revision() == 0) continue;
      int64_t rev = op.request_range().revision();
      // With the current revision at 10 and compaction at 5, a read at 11 is in the future and one
      // at 4 is compacted, while 5 and 10 pass.
      if (rev > s.CurrentRevLocked()) return mvcc::ErrFutureRev();
      if (rev < s.CompactRevLocked()) return mvcc::ErrCompacted();
    }
    return base::OkStatus();
  }

  // Runs one operation through this object's own methods, not through the host's chain. The outer
  // layers have already judged the transaction as a whole in their Txn, so a check added to a
  // layer's Put or DeleteRange must be added to its Txn as well.
  void ApplyUnion(int64_t txn, const pb::RequestOp& op, pb::ResponseOp* out) {
    base::Status err;
    if (op.has_request_range()) {
      auto r = Range(txn, op.request_range());
      err = r.err;
      if (r.resp) *out->mutable_response_range() = std::move(*r.resp);
    } else if (op.has_request_put()) {
      auto r = Put(txn, op.request_put());
      err = r.err;
      if (r.resp) *out->mutable_response_put() = std::move(*r.resp);
    } else if (op.has_request_delete_range()) {
      auto r = DeleteRange(txn, op.request_delete_range());
      err = r.err;
      if (r.resp) *out->mutable_response_delete_range() = std::move(*r.resp);
    }
    // Operations before this one have already run and nothing here undoes them, so an error cannot
    // be answered any more.
    if (!err.ok()) base::LogFatal("unexpected error during txn: {}", err.message());
  }

  void EndTxn(int64_t id) {
    if (!host_->KV().TxnEnd(id).ok()) base::LogFatal("unexpected error when closing txn{}", id);
  }

  ApplierHost* host_;
};

// Hands every call to the next layer unchanged, so a layer overrides only what it alters. Apply is
// forwarded too; the choice of operation stays with the backend layer.
class WrapApplier : public ApplierV3 {
 public:
  explicit WrapApplier(std::shared_ptr<ApplierV3> inner) : inner_(std::move(inner)) {}
  ApplyResult Apply(const pb::InternalRaftRequest& r) override { return inner_->Apply(r); }
  Reply<pb::RangeResponse> Range(int64_t t, const pb::RangeRequest& r) override { return inner_->Range(t, r); }
  Reply<pb::PutResponse> Put(int64_t t, const pb::PutRequest& r) override { return inner_->Put(t, r); }
  Reply<pb::DeleteRangeResponse> DeleteRange(int64_t t, const pb::DeleteRangeRequest& r) override {
    return inner_->DeleteRange(t, r);
  }
  Reply<pb::TxnResponse> Txn(const pb::TxnRequest& r) override { return inner_->Txn(r); }
  CompactReply Compaction(const pb::CompactionRequest& r) override { return inner_->Compaction(r); }
  Reply<pb::LeaseGrantResponse> LeaseGrant(const pb::LeaseGrantRequest& r) override {
    return inner_->LeaseGrant(r);
  }
  Reply<pb::LeaseRevokeResponse> LeaseRevoke(const pb::LeaseRevokeRequest& r) override {
    return inner_->LeaseRevoke(r);
  }
  Reply<pb::AlarmResponse> Alarm(const pb::AlarmRequest& r) override { return inner_->Alarm(r); }

 protected:
  std::shared_ptr<ApplierV3> inner_;
};

// Applies every write (the same on every member) and marks those that did
// not fit, so the pipeline raises the alarm while the caller learns its
// write succeeded.
class QuotaApplier : public WrapApplier {
 public:
  QuotaApplier(std::shared_ptr<ApplierV3> inner, std::unique_ptr<Quota> q)
      : WrapApplier(std::move(inner)), q_(std::move(q)) {}
  Reply<pb::PutResponse> Put(int64_t t, const pb::PutRequest& r) override { return Mark(q_->Available(r), inner_->Put(t, r)); }
  Reply<pb::TxnResponse> Txn(const pb::TxnRequest& r) override { return Mark(q_->Available(r), inner_->Txn(r)); }
  Reply<pb::LeaseGrantResponse> LeaseGrant(const pb::LeaseGrantRequest& r) override {
    return Mark(q_->Available(r), inner_->LeaseGrant(r));
  }

 private:
  // Marks only writes that succeeded: a put refused for an unknown lease stored nothing and must
  // not raise the alarm.
  template <typename T>
  static Reply<T> Mark(bool fits, Reply<T> r) {
    if (!fits && r.err.ok()) r.over_quota = true;
    return r;
  }
  std::unique_ptr<Quota> q_;
};

// The layer on top while the no-space alarm is set. It refuses puts, lease grants and transactions
// with a cost; deletes, compactions, lease revokes and alarm requests still pass, so space can be
// freed and the alarm cleared. Sitting outside the auth layer, it refuses before any permission is
// checked.
class CappedApplier : public WrapApplier {
 public:
  using WrapApplier::WrapApplier;
  Reply<pb::PutResponse> Put(int64_t, const pb::PutRequest&) override { return {nullptr, ErrNoSpace()}; }
  Reply<pb::LeaseGrantResponse> LeaseGrant(const pb::LeaseGrantRequest&) override {
    return {nullptr, ErrNoSpace()};
  }
  Reply<pb::TxnResponse> Txn(const pb::TxnRequest& r) override {
    if (Cost(r) > 0) return {nullptr, ErrNoSpace()};
    return inner_->Txn(r);
  }
};


// Names the requests that AuthApplier::Apply ties to root, enabling aside. The list is kept by
// hand, apart from UNICORV_HOARD_AUTH_CALLS, so a new administrative call has to be added here
// too, or it would run without the root check.
bool IsAuthAdmin(const pb::InternalRaftRequest& r) {
  return r.has_auth_enable() || r.has_auth_disable() || r.has_auth_user_add() || r.has_auth_user_delete() ||
         r.has_auth_user_change_password() || r.has_auth_user_grant_role() || r.has_auth_user_get() ||
         r.has_auth_user_revoke_role() || r.has_auth_role_add() || r.has_auth_role_grant_permission() ||
         r.has_auth_role_get() || r.has_auth_role_revoke_permission() || r.has_auth_role_delete() ||
         r.has_auth_user_list() || r.has_auth_role_list();
}

// The end the permission questions ask about (an end sent empty reaches
// every key from the key on).
std::string_view EndOrEmpty(bool has, const std::string& end) { return auth::PermissionRangeEnd(has, end); }

// Refuses, before anything changes, what the entry's user may not do. The
// user and auth revision come from the entry's header.
class AuthApplier : public WrapApplier {
 public:
  AuthApplier(std::shared_ptr<ApplierV3> inner, ApplierHost* host) : WrapApplier(std::move(inner)), host_(host) {}

  // Keeps the entry's user in ai_ while the inner layers run, because the operation comes back
  // through the host's current applier to the overrides below, which read it there. This works
  // only if the chain being applied is the host's current one; another chain's auth layer would
  // hold no user.
  ApplyResult Apply(const pb::InternalRaftRequest& r) override {
    ai_ = auth::AuthInfo{r.header().username(), r.header().auth_revision()};
    ApplyResult ar;
    if (IsAuthAdmin(r)) {
      // Enabling needs no user yet; everything else administrative needs root.
      if (!r.has_auth_enable()) ar.err = host_->Auth().IsAdminPermitted(&ai_);
      if (!ar.err.ok()) {
        ai_ = {};
        return ar;
      }
    }
    ar = inner_->Apply(r);
    ai_ = {};
    return ar;
  }
  Reply<pb::RangeResponse> Range(int64_t t, const pb::RangeRequest& r) override {
    if (auto st = host_->Auth().IsRangePermitted(ai_, r.key(), EndOrEmpty(r.has_range_end(), r.range_end())); !st.ok())
      return {nullptr, st};
    return inner_->Range(t, r);
  }
  Reply<pb::PutResponse> Put(int64_t t, const pb::PutRequest& r) override {
    auto& as = host_->Auth();
    base::Status st = as.IsPutPermitted(ai_, r.key());
    // prev_kv returns the old value, so a put that asks for it needs read permission on the key
    // besides write permission. The empty end stands for the single key.
    if (st.ok() && r.prev_kv()) st = as.IsRangePermitted(ai_, r.key(), "");
    if (!st.ok()) return {nullptr, st};
    return inner_->Put(t, r);
  }
  Reply<pb::DeleteRangeResponse> DeleteRange(int64_t t, const pb::DeleteRangeRequest& r) override {
    auto& as = host_->Auth();
    std::string_view end = EndOrEmpty(r.has_range_end(), r.range_end());
    base::Status st = as.IsDeleteRangePermitted(ai_, r.key(), end);
    if (st.ok() && r.prev_kv()) st = as.IsRangePermitted(ai_, r.key(), end);
    if (!st.ok()) return {nullptr, st};
    return inner_->DeleteRange(t, r);
  }
  // The operations of a transaction do not come back through Put, Range or DeleteRange of this
  // layer, so all of them are checked here at once.
  Reply<pb::TxnResponse> Txn(const pb::TxnRequest& r) override {
    if (auto st = CheckTxnAuth(host_->Auth(), ai_, r); !st.ok()) return {nullptr, st};
    return inner_->Txn(r);
  }
  CompactReply Compaction(const pb::CompactionRequest& r) override {
    // Compaction destroys history for every user: root only.
    if (auto st = host_->Auth().IsAdminPermitted(&ai_); !st.ok()) return {nullptr, nullptr, st};
    return inner_->Compaction(r);
  }
  // The first key the user may not write refuses the revoke, with the lease and its other keys
  // untouched. An unknown lease skips the check and gets its answer from the inner layer.
  Reply<pb::LeaseRevokeResponse> LeaseRevoke(const pb::LeaseRevokeRequest& r) override {
    // Revoking deletes the attached keys: write access to each is needed.
    if (auto l = host_->Lessor().Lookup(r.id())) {
      for (const auto& k : l->Keys()) {
        if (auto st = host_->Auth().IsPutPermitted(ai_, k); !st.ok()) return {nullptr, st};
      }
    }
    return inner_->LeaseRevoke(r);
  }
  Reply<pb::AlarmResponse> Alarm(const pb::AlarmRequest& r) override {
    // Clearing an alarm re-opens writes: root only. Raising one is what the
    // server itself does when the backend is full.
    if (r.action() == pb::AlarmRequest::DEACTIVATE) {
      if (auto st = host_->Auth().IsAdminPermitted(&ai_); !st.ok()) return {nullptr, st};
    }
    return inner_->Alarm(r);
  }

 private:
  ApplierHost* host_;
  auth::AuthInfo ai_;  // apply thread only
};

}  // namespace

// A compare reveals something about its key, so it needs read permission on it. Returns the first
// refusal, or OK for an empty transaction.
base::Status CheckTxnAuth(auth::AuthStore& as, const auth::AuthInfo& ai, const pb::TxnRequest& r) {
  for (const auto& c : r.compare()) UNICORV_RETURN_IF_ERROR(as.IsRangePermitted(ai, c.key(), ""));
  // Both branches: which one runs is known only once the compares are read.
  UNICORV_RETURN_IF_ERROR(CheckTxnReqsPermission(as, ai, r.success()));
  return CheckTxnReqsPermission(as, ai, r.failure());
}

// Applies to each operation the same rules as AuthApplier's Range, Put and DeleteRange; the two
// have to be changed together, or a transaction would allow what the single request refuses. An
// operation without a request needs no permission.
base::Status CheckTxnReqsPermission(auth::AuthStore& as, const auth::AuthInfo& ai,
                                    const google::protobuf::RepeatedPtrField<pb::RequestOp>& ops) {
  for (const auto& op : ops) {
    if (op.has_request_range()) {
      const auto& q = op.request_range();
      UNICORV_RETURN_IF_ERROR(as.IsRangePermitted(ai, q.key(), EndOrEmpty(q.has_range_end(), q.range_end())));
    } else if (op.has_request_put()) {
      UNICORV_RETURN_IF_ERROR(as.IsPutPermitted(ai, op.request_put().key()));
      if (op.request_put().prev_kv()) UNICORV_RETURN_IF_ERROR(as.IsRangePermitted(ai, op.request_put().key(), ""));
    } else if (op.has_request_delete_range()) {
      const auto& d = op.request_delete_range();
      std::string_view end = EndOrEmpty(d.has_range_end(), d.range_end());
      UNICORV_RETURN_IF_ERROR(as.IsDeleteRangePermitted(ai, d.key(), end));
      if (d.prev_kv()) UNICORV_RETURN_IF_ERROR(as.IsRangePermitted(ai, d.key(), end));
    }
  }
  return base::OkStatus();
}


std::shared_ptr<ApplierV3> NewBackendApplier(ApplierHost* host) { return std::make_shared<BackendApplier>(host); }

namespace {

// The quota layer around `inner`, with a quota of its own read from the
// configuration.
std::shared_ptr<ApplierV3> NewQuotaApplierV3(ApplierHost* host, std::shared_ptr<ApplierV3> inner) {
  // The backend's size is passed as a function and not as a number, because it changes with each
  // write. The function captures the host, which must outlive the chain.
  return std::make_shared<QuotaApplier>(
      std::move(inner), NewBackendQuota(host->QuotaBackendBytes(), [host] { return host->BackendSize(); }));
}

}  // namespace

// Auth lies outside quota, quota outside the backend, so a request refused for its user reaches
// neither of the inner two.
std::shared_ptr<ApplierV3> NewApplierV3(ApplierHost* host) {
  return std::make_shared<AuthApplier>(NewQuotaApplierV3(host, NewBackendApplier(host)), host);
}

std::shared_ptr<ApplierV3> NewCappedApplier(std::shared_ptr<ApplierV3> inner) {
  return std::make_shared<CappedApplier>(std::move(inner));
}

// Builds the chain that fits the alarms already stored. Alarm adds the cap only on the step from
// no alarm to one, so a chain built while an alarm is set has to get it here.
std::shared_ptr<ApplierV3> NewApplierV3ForAlarms(ApplierHost* host) {
  auto chain = NewApplierV3(host);
  if (!host->Alarms().Get(alarm::AlarmType::kNoSpace).empty()) chain = NewCappedApplier(std::move(chain));
  return chain;
}

// Strips the reads from both branches in place: range, put, range becomes just put. The compares
// stay, as do operations without a request, and the rest keep their order. Since Txn answers per
// operation, its responses no longer line up with the request as first sent, so this suits only
// callers that do not need them.
void RemoveNeedlessRangeReqs(pb::TxnRequest* r) {
  auto strip = [](google::protobuf::RepeatedPtrField<pb::RequestOp>* ops) {
    google::protobuf::RepeatedPtrField<pb::RequestOp> kept;
    for (auto& op : *ops) {
      if (!op.has_request_range()) *kept.Add() = std::move(op);
    }
    ops->Swap(&kept);
  };
  strip(r->mutable_success());
  strip(r->mutable_failure());
}

}  // namespace unicorv::hoard::hoardserver
