/*
 * Drives single requests through the applier chain, or through one layer or helper of it, and
 * compares the answer, the error and the state left behind. Host stands in for the server: it owns
 * the stores and the chain, and Do passes a request to whichever chain is current, so an alarm
 * applied by one request changes how the next is answered. Expected revisions are counted by hand:
 * an empty key space is at revision 1 and a put or a writing transaction adds one. The suites
 * cover ranges, transactions, quota, alarms, compaction, leases and permissions in that order,
 * each test on a fresh Host.
 */
#include "hoard/hoardserver/apply.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

#include "base/testing/log_capture.h"
#include "hoard/auth/errors.h"
#include "hoard/auth/password.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/mvcc/backend/engine.h"
#include "hoard/mvcc/errors.h"

namespace unicorv::hoard::hoardserver {
namespace {

// A host over an in-memory backend with the real key space, lessor and
// alarm store.
class Host : public ApplierHost, public alarm::BackendGetter {
 public:
  // The build order matters: the lessor, the key space and the auth store keep working on be_, and
  // the alarm store reaches it through Backend(), so the backend comes first. The chain is made
  // last, once every accessor it may call on this host has something to return.
  explicit Host(int64_t quota = 0) : quota_(quota) {
    be_ = std::make_unique<mvcc::backend::Backend>(mvcc::backend::NewMemEngineEnv(), "db");
    lessor_ = lease::NewLessor(be_.get(), {});
    mvcc::WatchableOptions wo;
    wo.run_sync_loop = false;
    kv_ = std::make_unique<mvcc::WatchableStore>(be_.get(), lessor_.get(), nullptr, wo);
    // The key space is built with the lessor and the lessor is then given the key space, since
    // neither can have the other at construction. Without this step a revoked lease would have no
    // way to delete its attached keys.
    lessor_->SetRangeDeleter(kv_.get());
    alarms_ = alarm::AlarmStore::New(this).first;
    auth::AuthStoreOptions ao;
    ao.run_token_keeper = false;
    auth_ = auth::NewAuthStore(be_.get(), [](uint64_t, auth::Deadline, std::stop_token, const base::ShareOwner&) { return true; }, ao);
    chain_ = NewApplierV3(this);
  }
  // The backend is closed last because the three stores closed before it were built on it.
  ~Host() override {
    (void)lessor_->Stop();
    (void)kv_->Close();
    (void)auth_->Close();
    (void)be_->Close();
  }
  mvcc::WatchableStore& KV() override { return *kv_; }
  lease::Lessor& Lessor() override { return *lessor_; }
  alarm::AlarmStore& Alarms() override { return *alarms_; }
  auth::AuthStore& Auth() override { return *auth_; }
  // The same index for every request: requests here are not entries of a log and have no position
  // of their own.
  uint64_t ConsistentIndex() override { return 1; }
  // Reports what a test stored in size_, not what the backend holds, so a test can stand at or
  // beyond the quota without writing that much data.
  int64_t BackendSize() override { return size_; }
  int64_t QuotaBackendBytes() override { return quota_; }
  ApplierV3& CurrentApplier() override { return *chain_; }
  // This can run inside Apply of the very chain it replaces. The assignment drops the host's
  // reference to the old chain, which then lives on through the copy held by Do.
  void SetApplier(std::shared_ptr<ApplierV3> a) override { chain_ = std::move(a); }
  mvcc::backend::Backend* Backend() override { return be_.get(); }

  // Held while it runs, as the server does: an alarm swaps the chain.
  ApplyResult Do(const pb::InternalRaftRequest& r) {
    auto chain = chain_;
    return chain->Apply(r);
  }
  // Writes straight to the key space, past the chain, so no quota, cap or permission applies. Each
  // call takes one revision, which is what the tests count on when they name revisions.
  void PutKV(const std::string& k, const std::string& v) { kv_->Put(k, v, lease::kNoLease); }

  int64_t size_ = 0;

 private:
  int64_t quota_;
  // Members are destroyed in reverse order of declaration, so the backend outlives everything that
  // was given a raw pointer to it, and the chain goes before the stores it works on.
  std::unique_ptr<mvcc::backend::Backend> be_;
  std::unique_ptr<lease::Lessor> lessor_;
  std::unique_ptr<mvcc::WatchableStore> kv_;
  std::unique_ptr<alarm::AlarmStore> alarms_;
  std::unique_ptr<auth::AuthStore> auth_;
  std::shared_ptr<ApplierV3> chain_;
};

// A lease of 0 attaches the key to no lease, so such a put succeeds with none granted; another id
// must belong to a granted lease or the put fails.
pb::InternalRaftRequest PutReq(const std::string& k, const std::string& v, int64_t lease = 0) {
  pb::InternalRaftRequest r;
  r.mutable_put()->set_key(k);
  r.mutable_put()->set_value(v);
  r.mutable_put()->set_lease(lease);
  return r;
}

// Keeps the order of the response, so comparing the result checks sorting as well as membership.
std::vector<std::string> Keys(const pb::RangeResponse& r) {
  std::vector<std::string> out;
  for (const auto& kv : r.kvs()) out.push_back(kv.key());
  return out;
}

class RangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keys a..e; values descending so value order is the reverse of key
    // order; "c" is written twice (version 2, highest mod revision).
    h_.PutKV("a", "5");
    h_.PutKV("b", "4");
    h_.PutKV("c", "3");
    h_.PutKV("d", "2");
    h_.PutKV("e", "1");
    // The first five puts took revisions 2 to 6. This one takes 7, so "c" keeps create revision 4
    // but has mod revision 7 and version 2, while the others have equal create and mod revisions:
    // a=2, b=3, d=5, e=6.
    h_.PutKV("c", "3");
  }
  // Calls a backend applier directly, with no permission or quota layer around it. The request
  // starts as all keys from "a" up to but excluding "z", and f changes what its case needs. A
  // missing response becomes an empty one, so the caller's checks fail instead of dereferencing
  // null.
  pb::RangeResponse Range(const std::function<void(pb::RangeRequest*)>& f) {
    pb::RangeRequest r;
    r.set_key("a");
    r.set_range_end("z");
    f(&r);
    auto rep = NewBackendApplier(&h_)->Range(-1, r);
    EXPECT_TRUE(rep.err.ok()) << rep.err.ToString();
    return rep.resp ? *rep.resp : pb::RangeResponse();
  }
  Host h_;
};

TEST_F(RangeTest, Cases) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<void(pb::RangeRequest*)> f;
    V keys;
    bool more;
  };
  // The flag `more` tells whether the limit cut keys off: a limit of 2 over five keys sets it, a
  // limit of 5 does not. The largest limit is included because adding one to it would overflow.
  // Keys dropped by a revision filter do not count as cut off, so the filter cases expect false.
  const Case cases[] = {
      {"limit", [](auto* r) { r->set_limit(2); }, {"a", "b"}, true},
      {"limit equal to count", [](auto* r) { r->set_limit(5); }, {"a", "b", "c", "d", "e"}, false},
      {"largest limit", [](auto* r) { r->set_limit(std::numeric_limits<int64_t>::max()); }, {"a", "b", "c", "d", "e"}, false},
      {"negative limit is none", [](auto* r) { r->set_limit(-3); }, {"a", "b", "c", "d", "e"}, false},
      {"single key without end", [](auto* r) { r->clear_range_end(); r->set_key("b"); }, {"b"}, false},
      {"zero byte end is open", [](auto* r) { r->set_key("c"); r->set_range_end(std::string(1, '\0')); },
       {"c", "d", "e"}, false},
      {"descend by key", [](auto* r) { r->set_sort_order(pb::RangeRequest::DESCEND); }, {"e", "d", "c", "b", "a"}, false},
      {"unknown order keeps key order", [](auto* r) { r->set_sort_order(static_cast<pb::RangeRequest::SortOrder>(3)); },
       {"a", "b", "c", "d", "e"}, false},
      {"version with no order ascends", [](auto* r) { r->set_sort_target(pb::RangeRequest::VERSION); },
       {"a", "b", "d", "e", "c"}, false},
      // The limit applies after sorting: the two smallest values, not the
      // first keys sorted.
      {"limit after sort by value", [](auto* r) {
         // In ascending value order the keys are e, d, c, b, a, with values 1 to 5, and the limit
         // keeps e and d. Limiting first would take a and b and answer b, a.
         r->set_sort_target(pb::RangeRequest::VALUE);
         r->set_sort_order(pb::RangeRequest::ASCEND);
         r->set_limit(2);
       }, {"e", "d"}, true},
      {"limit after sort by mod, descending", [](auto* r) {
         // "c" was written last, at revision 7, so it leads in descending order; with four keys
         // left over, `more` is set.
         r->set_sort_target(pb::RangeRequest::MOD);
         r->set_limit(1);
         r->set_sort_order(pb::RangeRequest::DESCEND);
       }, {"c"}, true},
      {"limit after sort by mod, no order ascends", [](auto* r) {
         // The sort order is left unset. A target other than the key then sorts ascending, which
         // puts "a" first with mod revision 2.
         r->set_sort_target(pb::RangeRequest::MOD);
         r->set_limit(1);
       }, {"a"}, true},
      {"filter above every mod revision", [](auto* r) { r->set_min_mod_revision(100); }, {}, false},
      {"filter max create revision", [](auto* r) { r->set_max_create_revision(4); }, {"a", "b", "c"}, false},
  };
  for (const auto& c : cases) {
    auto resp = Range(c.f);
    EXPECT_EQ(Keys(resp), c.keys) << c.name;
    EXPECT_EQ(resp.more(), c.more) << c.name;
    // The header carries the current revision of the key space, 7 after six puts, whatever the
    // request filtered or cut.
    EXPECT_EQ(resp.header().revision(), 7) << c.name;
  }
  // The count is of the keys in the range before the revision filters: all five, though none
  // reaches mod revision 100.
  EXPECT_EQ(Range([](auto* r) { r->set_min_mod_revision(100); }).count(), 5);
  // Counting is not cut by the limit either: 5, not 2.
  auto co = Range([](auto* r) { r->set_count_only(true); r->set_limit(2); });
  EXPECT_EQ(co.kvs_size(), 0);
  EXPECT_EQ(co.count(), 5);
  // The values are needed for the sort and must be removed after it. Clearing them first would
  // make all five equal and lose the order e to a.
  auto ko = Range([](auto* r) { r->set_keys_only(true); r->set_sort_target(pb::RangeRequest::VALUE); });
  EXPECT_EQ(Keys(ko), (V{"e", "d", "c", "b", "a"}));
  EXPECT_TRUE(ko.kvs(0).value().empty());
}

TEST(TxnTest, ComparesAndBranches) {
  Host h;
  h.PutKV("k", "v");
  // Runs a transaction with c as its sole compare and tells which branch was taken. The success
  // branch writes "s" and the failure branch just reads, so no call changes "k" or "nope" and the
  // cases do not affect each other.
  auto txn = [&](pb::Compare c) {
    pb::InternalRaftRequest r;
    *r.mutable_txn()->add_compare() = c;
    r.mutable_txn()->add_success()->mutable_request_put()->set_key("s");
    r.mutable_txn()->add_failure()->mutable_request_range()->set_key("k");
    auto ar = h.Do(r);
    EXPECT_TRUE(ar.err.ok());
    return std::static_pointer_cast<pb::TxnResponse>(ar.resp)->succeeded();
  };
  // An absent key has no value to compare, so a value compare on it fails even when it asks for
  // "not equal".
  pb::Compare missing_value;
  missing_value.set_key("nope");
  missing_value.set_target(pb::Compare::VALUE);
  missing_value.set_result(pb::Compare::NOT_EQUAL);
  missing_value.set_value("x");
  EXPECT_FALSE(txn(missing_value));
  // The other targets do work on an absent key: its version counts as 0. The result is left unset,
  // which means EQUAL, so this is the usual test for "does not exist".
  pb::Compare missing_version;
  missing_version.set_key("nope");
  missing_version.set_target(pb::Compare::VERSION);
  missing_version.set_version(0);
  EXPECT_TRUE(txn(missing_version));
  // No mod revision is given to compare with. The two sides then count as equal, and the missing
  // number is not read as 0: "k" has mod revision 2, so EQUAL against 0 would fail, yet it holds
  // here and NOT_EQUAL does not.
  pb::Compare empty_union;
  empty_union.set_key("k");
  empty_union.set_target(pb::Compare::MOD);
  EXPECT_TRUE(txn(empty_union));
  empty_union.set_result(pb::Compare::NOT_EQUAL);
  EXPECT_FALSE(txn(empty_union));
  // Values compare as byte strings: "v" is greater than "u".
  pb::Compare greater;
  greater.set_key("k");
  greater.set_target(pb::Compare::VALUE);
  greater.set_result(pb::Compare::GREATER);
  greater.set_value("u");
  EXPECT_TRUE(txn(greater));
}

TEST(TxnTest, ReadsOwnWritesAndChecksLeasesBeforeApplying) {
  Host h;
  pb::InternalRaftRequest r;
  auto* t = r.mutable_txn();
  // There is no compare, so the success branch is chosen. The range comes after the put and must
  // see its value, although the transaction has not ended.
  t->add_success()->mutable_request_put()->set_key("x");
  t->mutable_success(0)->mutable_request_put()->set_value("1");
  t->add_success()->mutable_request_range()->set_key("x");
  auto ar = h.Do(r);
  ASSERT_TRUE(ar.err.ok());
  auto resp = std::static_pointer_cast<pb::TxnResponse>(ar.resp);
  EXPECT_TRUE(resp->succeeded());
  EXPECT_EQ(resp->responses(1).response_range().kvs(0).value(), "1");
  // The operations of one transaction share one revision, so the put's own header agrees with the
  // header of the whole.
  EXPECT_EQ(resp->responses(0).response_put().header().revision(), resp->header().revision());

  // Lease 42 was never granted. The chosen branch is checked for such leases before its first
  // write, so the refusal must leave the revision where it was; failing halfway would leave a
  // transaction partly applied.
  pb::InternalRaftRequest bad;
  bad.mutable_txn()->add_success()->mutable_request_put()->set_key("y");
  bad.mutable_txn()->mutable_success(0)->mutable_request_put()->set_lease(42);
  bad.mutable_txn()->add_failure()->mutable_request_put()->set_key("z");
  int64_t before = h.KV().Rev();
  EXPECT_EQ(h.Do(bad).err, lease::ErrLeaseNotFound());
  EXPECT_EQ(h.KV().Rev(), before);

  // The key space is at revision 2 here, so a read at 1000 lies in the future, and that error
  // becomes the error of the whole transaction.
  pb::InternalRaftRequest future;
  future.mutable_txn()->add_success()->mutable_request_range()->set_key("x");
  future.mutable_txn()->mutable_success(0)->mutable_request_range()->set_revision(1000);
  EXPECT_EQ(h.Do(future).err, mvcc::ErrFutureRev());
}

// Create-if-absent from many threads: exactly one creator per key. The
// compare must read inside the transaction that writes.
TEST(TxnTest, CompareAndWriteAreOneStep) {
  Host h;
  // One applier shared by all the threads and called without the host's chain, because the chain
  // belongs to a single thread while the backend applier's Txn may run on several.
  auto applier = NewBackendApplier(&h);
  constexpr int kKeys = 200, kThreads = 4;
  std::atomic<int> wins{0};
  {
    // The inner scope joins the threads when it ends, so the total below is read after the last
    // increment.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int k = 0; k < kKeys; ++k) {
          pb::TxnRequest r;
          auto* c = r.add_compare();
          c->set_key("k" + std::to_string(k));
          c->set_target(pb::Compare::VERSION);
          c->set_version(0);
          auto* p = r.add_success()->mutable_request_put();
          p->set_key(c->key());
          p->set_value(std::to_string(t));
          auto rep = applier->Txn(r);
          // A losing thread also gets an ok status: its compare fails and the empty failure branch
          // runs. Only `succeeded` marks a creator.
          if (rep.err.ok() && rep.resp->succeeded()) ++wins;
        }
      });
    }
  }
  // Of 4 x 200 = 800 attempts, the first transaction on each key has to win, so a total of exactly
  // 200 means no key was created twice.
  EXPECT_EQ(wins.load(), kKeys);
}

TEST(QuotaTest, WriteBeyondQuotaTakesEffectAndIsMarked) {
  // The size already equals the quota of 1000, so any put falls outside it. The write still
  // happens and answers with success; the flag alone reports the overrun.
  Host h(1000);
  h.size_ = 1000;
  ApplyResult ar = h.Do(PutReq("k", "v"));
  EXPECT_TRUE(ar.err.ok());
  EXPECT_TRUE(ar.over_quota);
  ASSERT_TRUE(ar.resp);
  EXPECT_EQ(h.KV().Range("k", std::nullopt, {}).result.kvs.size(), 1u);
  // The put of "k" and "v" costs 256 + 2 = 258, which fits again under 1000 once the size reads 0.
  h.size_ = 0;
  EXPECT_FALSE(h.Do(PutReq("k", "v")).over_quota);
}

TEST(QuotaTest, Costs) {
  pb::PutRequest p;
  p.set_key(std::string(10, 'k'));
  p.set_value(std::string(90, 'v'));
  // Key and value bytes plus a fixed 256 per put: 10 + 90 + 256.
  EXPECT_EQ(Cost(p), 356);
  pb::TxnRequest t;
  for (int i = 0; i < 2; ++i) {
    auto* q = t.add_success()->mutable_request_put();
    q->set_key(std::string(250, 'k'));
    q->set_value(std::string(250, 'v'));
  }
  t.add_failure()->mutable_request_put()->set_value(std::string(600, 'v'));
  t.add_failure()->mutable_request_range();
  // A transaction costs as much as its dearer branch, since just one will run. The success branch
  // costs 2 x (500 + 256) = 1512 and the failure branch 600 + 256 = 856, its range adding nothing.
  EXPECT_EQ(Cost(t), 1512);
  int64_t size = 0;
  // The quota asks for the size through the lambda at each call, so the assignments to `size`
  // below take effect without a new quota.
  auto q = NewBackendQuota(1000, [&] { return size; });
  // With size 644 and cost 356 the sum is exactly 1000, which does not fit; one byte less gives
  // 999, which does.
  size = 1000 - Cost(p);
  EXPECT_FALSE(q->Available(p));  // strict
  size -= 1;
  EXPECT_TRUE(q->Available(p));
  // Ranges and deletes take no space: such a transaction fits while the
  // backend is below the limit at all, and not once it has reached it.
  pb::TxnRequest reads;
  reads.add_success()->mutable_request_range()->set_key("k");
  reads.add_failure()->mutable_request_delete_range()->set_key("k");
  EXPECT_EQ(Cost(reads), 0);
  size = 999;
  EXPECT_TRUE(q->Available(reads));
  size = 1000;
  EXPECT_FALSE(q->Available(reads));
  EXPECT_EQ(q->Remaining(), 0);
  // The remainder is not held at zero: 1000 - 1200 = -200.
  size = 1200;
  EXPECT_EQ(q->Remaining(), -200);  // outgrown
}

// The configured limit as the quota uses it, and what the operator is told.
TEST(QuotaTest, LimitFromTheConfiguredValue) {
  struct Case {
    int64_t configured;
    int64_t remaining;  // with an empty backend
    std::vector<std::string> logged;
  };
  // A negative limit switches the quota off, 0 selects the default without a message, and the
  // maximum itself is accepted silently. One byte above it is lowered to the maximum and logged.
  const Case cases[] = {
      {-1, 1, {"disabling backend quota"}},
      {0, kDefaultQuotaBytes, {}},
      {1000, 1000, {}},
      {kMaxQuotaBytes, kMaxQuotaBytes, {}},
      {kMaxQuotaBytes + 1,
       kMaxQuotaBytes,
       {"backend quota 8589934593 exceeds maximum quota 8589934592; using maximum"}},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, in place before the quota is made, so that it holds the lines
    // of this case alone.
    base::testing::LogCapture log;
    auto q = NewBackendQuota(c.configured, [] { return int64_t{0}; });
    EXPECT_EQ(q->Remaining(), c.remaining) << c.configured;
    EXPECT_EQ(log.Lines(), c.logged) << c.configured;
  }
  // Switched off, nothing is ever refused, however large the backend.
  auto off = NewBackendQuota(-1, [] { return int64_t{1} << 40; });
  pb::PutRequest big;
  big.set_value(std::string(4096, 'v'));
  EXPECT_TRUE(off->Available(big));
  // With the quota off this is a fixed 1, not a measurement: the empty backend in the first case
  // above reports the same as this one of 2^40 bytes.
  EXPECT_EQ(off->Remaining(), 1);
}

// Follows one alarm from raising to disarming. Do reads the current chain afresh for each request,
// so the cap applies from the request after the one that raised the alarm.
TEST(AlarmTest, NoSpaceCapsWritesUntilDisarmed) {
  Host h;
  pb::InternalRaftRequest act;
  act.mutable_alarm()->set_action(pb::AlarmRequest::ACTIVATE);
  act.mutable_alarm()->set_memberid(7);
  act.mutable_alarm()->set_alarm(pb::NOSPACE);
  auto ar = h.Do(act);
  ASSERT_TRUE(ar.err.ok());
  EXPECT_EQ(std::static_pointer_cast<pb::AlarmResponse>(ar.resp)->alarms_size(), 1);
  EXPECT_TRUE(h.Do(act).err.ok());  // twice: same member, nothing changes

  EXPECT_EQ(h.Do(PutReq("k", "v")).err, ErrNoSpace());
  pb::InternalRaftRequest grant;
  grant.mutable_lease_grant()->set_id(1);
  grant.mutable_lease_grant()->set_ttl(10);
  EXPECT_EQ(h.Do(grant).err, ErrNoSpace());
  // The put sits in the failure branch, which would not run as there is no compare to fail. The
  // capped layer refuses it all the same: it looks for a put in either branch without evaluating
  // anything.
  pb::InternalRaftRequest txn_put;
  txn_put.mutable_txn()->add_failure()->mutable_request_put()->set_key("k");
  EXPECT_EQ(h.Do(txn_put).err, ErrNoSpace());
  // Deletes and pure reads must keep working under the cap, since deleting is a way to free space.
  pb::InternalRaftRequest del;
  del.mutable_delete_range()->set_key("k");
  EXPECT_TRUE(h.Do(del).err.ok());
  pb::InternalRaftRequest txn_read;
  txn_read.mutable_txn()->add_success()->mutable_request_range()->set_key("k");
  EXPECT_TRUE(h.Do(txn_read).err.ok());

  pb::InternalRaftRequest deact = act;
  deact.mutable_alarm()->set_action(pb::AlarmRequest::DEACTIVATE);
  EXPECT_TRUE(h.Do(deact).err.ok());
  EXPECT_TRUE(h.Do(PutReq("k", "v")).err.ok());
  // Disarming an alarm that is no longer raised lists no alarms in its response.
  auto none = h.Do(deact);
  EXPECT_EQ(std::static_pointer_cast<pb::AlarmResponse>(none.resp)->alarms_size(), 0);
}

// The chain is capped by the first member's NOSPACE alarm and freed by the
// removal of the last: a second member's alarm, or the removal of one of two,
// changes nothing. While capped, space can still be freed.
TEST(AlarmTest, CappedFromTheFirstNoSpaceAlarmToTheLast) {
  Host h;
  // Granted before any alarm, because the capped layer would refuse it later; the revocation below
  // needs an existing lease.
  pb::InternalRaftRequest grant;
  grant.mutable_lease_grant()->set_id(9);
  grant.mutable_lease_grant()->set_ttl(60);
  ASSERT_TRUE(h.Do(grant).err.ok());
  for (int i = 0; i < 3; ++i) h.PutKV("k", std::to_string(i));
  auto alarm = [&](pb::AlarmRequest::AlarmAction action, uint64_t member) {
    pb::InternalRaftRequest r;
    r.mutable_alarm()->set_action(action);
    r.mutable_alarm()->set_memberid(member);
    r.mutable_alarm()->set_alarm(pb::NOSPACE);
    return h.Do(r).err;
  };
  base::testing::LogCapture log;
  ASSERT_TRUE(alarm(pb::AlarmRequest::ACTIVATE, 7).ok());
  ASSERT_TRUE(alarm(pb::AlarmRequest::ACTIVATE, 8).ok());
  ASSERT_TRUE(alarm(pb::AlarmRequest::DEACTIVATE, 7).ok());
  EXPECT_EQ(h.Do(PutReq("k", "v")).err, ErrNoSpace());  // member 8's alarm still stands

  // The three puts took revisions 2 to 4 and the refused one took none, so 2 is a valid revision
  // to compact at.
  pb::InternalRaftRequest compact;
  compact.mutable_compaction()->set_revision(2);
  EXPECT_TRUE(h.Do(compact).err.ok());
  pb::InternalRaftRequest revoke;
  revoke.mutable_lease_revoke()->set_id(9);
  EXPECT_TRUE(h.Do(revoke).err.ok());

  ASSERT_TRUE(alarm(pb::AlarmRequest::DEACTIVATE, 8).ok());
  EXPECT_TRUE(h.Do(PutReq("k", "v")).err.ok());
  std::vector<std::string> alarm_lines;
  // Other parts may log as well during the compaction and the revocation, so just the alarm lines
  // are compared.
  for (const auto& l : log.Lines()) {
    if (l.starts_with("alarm ")) alarm_lines.push_back(l);
  }
  // Four changes of alarms leave two lines: the first raise, by member 7, and the last disarming,
  // by member 8. The two in between did not change the chain and are not logged.
  EXPECT_EQ(alarm_lines, (std::vector<std::string>{"alarm raised {memberID:7 alarm:NOSPACE}",
                                                   "alarm disarmed {memberID:8 alarm:NOSPACE}"}));
}

// After a restart or a received snapshot the chain follows the alarms the
// backend records: capped while a NOSPACE alarm is raised, else normal.
TEST(AlarmTest, RestoredChainFollowsRecordedAlarms) {
  Host h;
  h.SetApplier(NewApplierV3ForAlarms(&h));
  EXPECT_TRUE(h.Do(PutReq("k", "v")).err.ok());
  // Goes to the alarm store directly, as restored data would, so the chain in use does not learn
  // of it. The cap appears when the chain is built again on the next line.
  h.Alarms().Activate(3, alarm::AlarmType::kNoSpace);
  h.SetApplier(NewApplierV3ForAlarms(&h));
  EXPECT_EQ(h.Do(PutReq("k", "v")).err, ErrNoSpace());
  pb::InternalRaftRequest read;
  read.mutable_range()->set_key("k");
  EXPECT_TRUE(h.Do(read).err.ok());
  // Removing the recorded alarm does not lift the cap by itself either; the chain has to be
  // rebuilt once more.
  ASSERT_TRUE(h.Alarms().Deactivate(3, alarm::AlarmType::kNoSpace).has_value());
  h.SetApplier(NewApplierV3ForAlarms(&h));
  EXPECT_TRUE(h.Do(PutReq("k", "v")).err.ok());
}

TEST(CompactionTest, ErrorsAndSignals) {
  Host h;
  // Five puts take revisions 2 to 6. Compacting does not add one, so the response header below
  // still shows 6.
  for (int i = 0; i < 5; ++i) h.PutKV("k", std::to_string(i));
  pb::InternalRaftRequest c;
  c.mutable_compaction()->set_revision(3);
  auto ok = h.Do(c);
  ASSERT_TRUE(ok.err.ok());
  EXPECT_TRUE(ok.physc);
  EXPECT_EQ(std::static_pointer_cast<pb::CompactionResponse>(ok.resp)->header().revision(), 6);
  // Compacting again at the same revision is an error, yet a signal still comes with it, so a
  // caller has something to wait on.
  auto again = h.Do(c);
  EXPECT_EQ(again.err, mvcc::ErrCompacted());
  EXPECT_TRUE(again.physc);
  // Revision 100 lies beyond 6: nothing is started, hence no signal.
  c.mutable_compaction()->set_revision(100);
  auto future = h.Do(c);
  EXPECT_EQ(future.err, mvcc::ErrFutureRev());
  EXPECT_FALSE(future.physc);
}

TEST(LeaseTest, GrantPutRevoke) {
  Host h;
  pb::InternalRaftRequest g;
  g.mutable_lease_grant()->set_id(5);
  g.mutable_lease_grant()->set_ttl(60);
  auto ar = h.Do(g);
  ASSERT_TRUE(ar.err.ok());
  EXPECT_EQ(std::static_pointer_cast<pb::LeaseGrantResponse>(ar.resp)->id(), 5);
  EXPECT_EQ(h.Do(g).err, lease::ErrLeaseExists());
  // Lease 6 was never granted, so the put fails; the next one names the granted lease 5 and ties
  // "k" to it.
  EXPECT_EQ(h.Do(PutReq("k", "v", 6)).err, lease::ErrLeaseNotFound());
  ASSERT_TRUE(h.Do(PutReq("k", "v", 5)).err.ok());
  pb::InternalRaftRequest rv;
  rv.mutable_lease_revoke()->set_id(5);
  ASSERT_TRUE(h.Do(rv).err.ok());
  // "k" went with its lease, through the range deleter the host installed.
  EXPECT_TRUE(h.KV().Range("k", std::nullopt, {}).result.kvs.empty());
  EXPECT_EQ(h.Do(rv).err, lease::ErrLeaseNotFound());
}

TEST(AuthApplierTest, EntriesRunAsTheirHeaderUser) {
  Host h;
  auto& as = h.Auth();
  pb::AuthUserAddRequest u;
  u.set_name("root");
  // The user request carries the finished hash instead of the password. The lowest bcrypt cost
  // keeps the test quick.
  auto hash = auth::HashPassword("pw", pkg::bcrypt::kMinCost);
  ASSERT_TRUE(hash.ok());
  u.set_password(*hash);
  // Users and roles are set up on the auth store itself, not through the chain, so none of this
  // needs a permitted user.
  ASSERT_TRUE(as.UserAdd(u).ok());
  u.set_name("bob");
  ASSERT_TRUE(as.UserAdd(u).ok());
  pb::AuthUserGrantRoleRequest g;
  g.set_user("root");
  g.set_role("root");
  ASSERT_TRUE(as.UserGrantRole(g).ok());
  ASSERT_TRUE(as.AuthEnable().ok());

  // Takes the request by value, so one request can be sent as several users. The auth revision is
  // read at each call because changes to users and roles move it, and a request bearing an older
  // one is refused.
  auto as_user = [&](pb::InternalRaftRequest r, const std::string& user) {
    r.mutable_header()->set_username(user);
    r.mutable_header()->set_auth_revision(as.Revision());
    return h.Do(r);
  };
  pb::InternalRaftRequest grant;
  grant.mutable_lease_grant()->set_id(9);
  grant.mutable_lease_grant()->set_ttl(60);
  ASSERT_TRUE(as_user(grant, "root").err.ok());
  // Attaching "k" to lease 9 is what makes revoking the lease a matter of permission: it would
  // delete "k".
  ASSERT_TRUE(as_user(PutReq("k", "v", 9), "root").err.ok());
  EXPECT_EQ(as_user(PutReq("k", "v"), "bob").err, auth::ErrAuthDenied());

  pb::InternalRaftRequest revoke;
  revoke.mutable_lease_revoke()->set_id(9);
  EXPECT_FALSE(as_user(revoke, "bob").err.ok());  // may not delete "k"
  EXPECT_FALSE(as_user(revoke, "").err.ok());
  EXPECT_TRUE(as_user(revoke, "root").err.ok());  // what the server's own revocations use

  // Revision 1 is older than the changes made above, and the request is refused although its user
  // is root.
  pb::InternalRaftRequest stale = PutReq("k", "v");
  stale.mutable_header()->set_username("root");
  stale.mutable_header()->set_auth_revision(1);
  EXPECT_EQ(h.Do(stale).err, auth::ErrAuthStaleRevision());

  // bob may write the single key "k" only: a delete whose end is sent empty
  // reaches every key from "k" on and is refused, alone or in a transaction.
  pb::AuthRoleAddRequest role;
  role.set_name("k-only");
  ASSERT_TRUE(as.RoleAdd(role).ok());
  pb::AuthRoleGrantPermissionRequest perm;
  perm.set_name("k-only");
  perm.mutable_perm()->set_key("k");
  perm.mutable_perm()->set_permtype(authpb::Permission::READWRITE);
  ASSERT_TRUE(as.RoleGrantPermission(perm).ok());
  g.set_user("bob");
  g.set_role("k-only");
  ASSERT_TRUE(as.UserGrantRole(g).ok());
  pb::InternalRaftRequest del;
  del.mutable_delete_range()->set_key("k");
  del.mutable_delete_range()->set_range_end("");
  EXPECT_EQ(as_user(del, "bob").err, auth::ErrAuthDenied());
  pb::InternalRaftRequest txn;
  *txn.mutable_txn()->add_success()->mutable_request_range() = [] {
    pb::RangeRequest r;
    r.set_key("k");
    r.set_range_end("");
    return r;
  }();
  EXPECT_EQ(as_user(txn, "bob").err, auth::ErrAuthDenied());
  // With the field absent the delete covers the single key "k", which the role permits.
  del.mutable_delete_range()->clear_range_end();
  EXPECT_TRUE(as_user(del, "bob").err.ok());

  pb::InternalRaftRequest compact;
  compact.mutable_compaction()->set_revision(1);
  EXPECT_EQ(as_user(compact, "bob").err, auth::ErrAuthDenied());
  pb::InternalRaftRequest list;
  list.mutable_auth_user_list();
  EXPECT_EQ(as_user(list, "bob").err, auth::ErrAuthDenied());
  // Between entries the chain holds no user, also after a refusal: a key
  // operation reaching it then is nobody's, although bob may read "k".
  pb::RangeRequest read_k;
  read_k.set_key("k");
  EXPECT_EQ(h.CurrentApplier().Range(-1, read_k).err, auth::ErrAuthEmptyUserName());
  ASSERT_TRUE(as_user(PutReq("k", "v"), "bob").err.ok());
  // The first such read followed a refused request, this one follows a successful put by bob;
  // neither may leave its user behind in the chain.
  EXPECT_EQ(h.CurrentApplier().Range(-1, read_k).err, auth::ErrAuthEmptyUserName());
  EXPECT_TRUE(as_user(list, "root").err.ok());
}

// Each request of the chain as a user who may write "w" and read nothing:
// the previous value of a put or delete is a read, an administrative
// request or an alarm's disarming needs root, and nothing is checked
// while authentication is off.
TEST(AuthApplierTest, WhatEachRequestAsksOfItsUser) {
  Host h;
  auto& as = h.Auth();
  auto hash = auth::HashPassword("pw", pkg::bcrypt::kMinCost);
  ASSERT_TRUE(hash.ok());
  for (const char* name : {"root", "bob"}) {
    pb::AuthUserAddRequest u;
    u.set_name(name);
    u.set_password(*hash);
    ASSERT_TRUE(as.UserAdd(u).ok());
  }
  pb::AuthRoleAddRequest role;
  role.set_name("w-writer");
  ASSERT_TRUE(as.RoleAdd(role).ok());
  pb::AuthRoleGrantPermissionRequest perm;
  perm.set_name("w-writer");
  perm.mutable_perm()->set_key("w");
  perm.mutable_perm()->set_permtype(authpb::Permission::WRITE);
  ASSERT_TRUE(as.RoleGrantPermission(perm).ok());
  for (auto [user, r] : {std::pair{"root", "root"}, std::pair{"bob", "w-writer"}}) {
    pb::AuthUserGrantRoleRequest g;
    g.set_user(user);
    g.set_role(r);
    ASSERT_TRUE(as.UserGrantRole(g).ok());
  }

  auto put = [](bool prev) {
    pb::InternalRaftRequest r = PutReq("w", "v");
    r.mutable_put()->set_prev_kv(prev);
    return r;
  };
  auto del = [](bool prev) {
    pb::InternalRaftRequest r;
    r.mutable_delete_range()->set_key("w");
    r.mutable_delete_range()->set_prev_kv(prev);
    return r;
  };
  // No alarm is raised in this test, so disarming has nothing to remove and still succeeds.
  // Permission alone decides the answer.
  auto alarm = [](pb::AlarmRequest::AlarmAction action) {
    pb::InternalRaftRequest r;
    r.mutable_alarm()->set_action(action);
    r.mutable_alarm()->set_alarm(pb::NOSPACE);
    r.mutable_alarm()->set_memberid(1);
    return r;
  };
  pb::InternalRaftRequest list;
  list.mutable_auth_user_list();
  struct Case {
    const char* what;
    pb::InternalRaftRequest req;
    std::string user;
    base::Status on;  // the answer while authentication is on
  };
  // A missing user is answered in two ways: a key operation reports the empty name, an
  // administrative request an unknown user.
  const Case cases[] = {
      {"put", put(false), "bob", base::OkStatus()},
      {"put asking the previous value", put(true), "bob", auth::ErrAuthDenied()},
      {"delete", del(false), "bob", base::OkStatus()},
      {"delete asking the previous value", del(true), "bob", auth::ErrAuthDenied()},
      {"put without a user", put(false), "", auth::ErrAuthEmptyUserName()},
      {"administration by a user without root", list, "bob", auth::ErrAuthDenied()},
      {"administration without a user", list, "", auth::ErrAuthUnknownUser()},
      {"administration by root", list, "root", base::OkStatus()},
      {"alarm list", alarm(pb::AlarmRequest::GET), "bob", base::OkStatus()},
      {"alarm disarmed by a user without root", alarm(pb::AlarmRequest::DEACTIVATE), "bob", auth::ErrAuthDenied()},
      {"alarm disarmed by root", alarm(pb::AlarmRequest::DEACTIVATE), "root", base::OkStatus()},
  };
  // The cases run with authentication off first and then on, as it is enabled once and stays so.
  // Off, each case must succeed, including those refused in the second pass.
  for (bool enabled : {false, true}) {
    if (enabled) ASSERT_TRUE(as.AuthEnable().ok());
    for (const Case& c : cases) {
      pb::InternalRaftRequest r = c.req;
      // As the server proposes them: a request without a token has no user
      // and revision 0.
      r.mutable_header()->set_username(c.user);
      r.mutable_header()->set_auth_revision(c.user.empty() ? 0 : as.Revision());
      ApplyResult res = h.Do(r);
      EXPECT_EQ(res.err, enabled ? c.on : base::OkStatus())
          << c.what << (enabled ? ", auth on: " : ", auth off: ") << res.err.ToString();
      // A refusal must not carry a response, which could otherwise hand over the previous value it
      // was meant to withhold.
      if (enabled && !c.on.ok()) EXPECT_EQ(res.resp, nullptr) << c.what;
    }
  }
}

// A transaction is checked whole before anything runs: every compared key
// for read, and the operations of both branches, whichever the compares
// would choose.
TEST(CheckTxnAuthTest, EveryCompareAndBothBranchesAreChecked) {
  Host h;
  auto& as = h.Auth();
  auto hash = auth::HashPassword("pw", pkg::bcrypt::kMinCost);
  ASSERT_TRUE(hash.ok());
  for (const char* name : {"root", "bob"}) {
    pb::AuthUserAddRequest u;
    u.set_name(name);
    u.set_password(*hash);
    ASSERT_TRUE(as.UserAdd(u).ok());
  }
  pb::AuthRoleAddRequest role;
  role.set_name("split");
  ASSERT_TRUE(as.RoleAdd(role).ok());
  // bob may write "w" and read "r", and nothing else.
  for (auto [key, type] : {std::pair{"w", authpb::Permission::WRITE}, std::pair{"r", authpb::Permission::READ}}) {
    pb::AuthRoleGrantPermissionRequest perm;
    perm.set_name("split");
    perm.mutable_perm()->set_key(key);
    perm.mutable_perm()->set_permtype(type);
    ASSERT_TRUE(as.RoleGrantPermission(perm).ok());
  }
  for (auto [user, r] : {std::pair{"root", "root"}, std::pair{"bob", "split"}}) {
    pb::AuthUserGrantRoleRequest g;
    g.set_user(user);
    g.set_role(r);
    ASSERT_TRUE(as.UserGrantRole(g).ok());
  }
  ASSERT_TRUE(as.AuthEnable().ok());
  // Taken after AuthEnable and the last role change, because the checks compare the revision with
  // the store's and an earlier one would be stale.
  const auth::AuthInfo bob{"bob", as.Revision()};

  using Ops = google::protobuf::RepeatedPtrField<pb::RequestOp>;
  // These helpers take the operation list rather than the transaction, so a case can fill either
  // branch.
  auto put = [](Ops* ops, const char* key, bool prev) {
    auto* p = ops->Add()->mutable_request_put();
    p->set_key(key);
    p->set_prev_kv(prev);
  };
  auto del = [](Ops* ops, const char* key, bool prev) {
    auto* d = ops->Add()->mutable_request_delete_range();
    d->set_key(key);
    d->set_prev_kv(prev);
  };
  auto range = [](Ops* ops, const char* key) { ops->Add()->mutable_request_range()->set_key(key); };
  struct Case {
    const char* what;
    std::function<void(pb::TxnRequest*)> build;
    bool permitted;
  };
  const Case cases[] = {
      {"readable compare, writable put",
       [&](pb::TxnRequest* t) {
         t->add_compare()->set_key("r");
         put(t->mutable_success(), "w", false);
       },
       true},
      {"compare of a key not readable", [&](pb::TxnRequest* t) { t->add_compare()->set_key("w"); }, false},
      {"failure branch read not permitted",
       [&](pb::TxnRequest* t) {
         t->add_compare()->set_key("r");
         // The compare on "r" is permitted, so the refusal can come just from this read of "w",
         // which bob may write but not read.
         range(t->mutable_failure(), "w");
       },
       false},
      {"failure branch write not permitted", [&](pb::TxnRequest* t) { put(t->mutable_failure(), "r", false); }, false},
      {"put asking prev_kv needs read", [&](pb::TxnRequest* t) { put(t->mutable_success(), "w", true); }, false},
      {"delete without prev_kv", [&](pb::TxnRequest* t) { del(t->mutable_success(), "w", false); }, true},
      {"delete asking prev_kv needs read", [&](pb::TxnRequest* t) { del(t->mutable_success(), "w", true); }, false},
      {"operation without a request is skipped",
       [&](pb::TxnRequest* t) {
         // An operation with no request set has no key to check. The check has to pass over it and
         // still reach the permitted read in the other branch.
         t->add_success();
         range(t->mutable_failure(), "r");
       },
       true},
  };
  for (const Case& c : cases) {
    pb::TxnRequest txn;
    c.build(&txn);
    // Checks without applying: nothing is written and no compare is evaluated, so the cases are
    // independent.
    base::Status st = CheckTxnAuth(as, bob, txn);
    if (c.permitted) {
      EXPECT_TRUE(st.ok()) << c.what << ": " << st.message();
    } else {
      EXPECT_EQ(st, auth::ErrAuthDenied()) << c.what;
    }
  }
  // One branch alone, as the check of each branch runs.
  pb::TxnRequest both;
  // The put on "w" is permitted and the range on "w" is not, so the check must go beyond the first
  // operation. The failure branch stays empty and has nothing to refuse.
  put(both.mutable_success(), "w", false);
  range(both.mutable_success(), "w");
  EXPECT_EQ(CheckTxnReqsPermission(as, bob, both.success()), auth::ErrAuthDenied());
  EXPECT_TRUE(CheckTxnReqsPermission(as, bob, both.failure()).ok());
  EXPECT_TRUE(CheckTxnAuth(as, auth::AuthInfo{"root", as.Revision()}, both).ok());
}

TEST(RemoveNeedlessRangeReqsTest, KeepsOtherOpsInOrder) {
  pb::TxnRequest t;
  // Ranges stand before and between the kept operations, and one is alone in its branch. Removal
  // must not skip or reorder what follows a dropped one, and may leave a branch empty.
  t.add_success()->mutable_request_range();
  t.add_success()->mutable_request_put()->set_key("a");
  t.add_success()->mutable_request_range();
  t.add_success()->mutable_request_delete_range()->set_key("b");
  t.add_failure()->mutable_request_range();
  RemoveNeedlessRangeReqs(&t);
  // Stops the test on a wrong size, as the lines below index into the list.
  ASSERT_EQ(t.success_size(), 2);
  EXPECT_EQ(t.success(0).request_put().key(), "a");
  EXPECT_EQ(t.success(1).request_delete_range().key(), "b");
  EXPECT_EQ(t.failure_size(), 0);
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver
