#include "hoard/hoardserver/v2_apply.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "hoard/hoardserver/errors.h"
#include "base/clock/clock.h"

namespace unicorv::hoard::hoardserver {
namespace {

using ::hoardserverpb::Request;

// The test clock starts at 2023-11-14T22:13:20Z.
using base::clock::FakeClock;
const base::clock::Time kStart{std::chrono::seconds(1'700'000'000)};

// Keeps the calls in order so that tests can check both what reached the membership and that
// nothing else did.
class RecordingCluster : public V2Cluster {
 public:
  void UpdateAttributes(uint64_t id, const std::string& name, const std::vector<std::string>& urls) override {
    attrs.push_back({id, name, urls});
  }
  void SetVersion(const version::SemVer& v) override { versions.push_back(v.String()); }
  struct Attr {
    uint64_t id;
    std::string name;
    std::vector<std::string> urls;
  };
  std::vector<Attr> attrs;
  std::vector<std::string> versions;
};

// The cases fill this by position, so the order of the fields matters: a new field belongs at the
// end, or the lists below change meaning.
struct Req {
  std::string method, path, val;
  std::optional<bool> prev_exist;
  std::string prev_value;
  uint64_t prev_index = 0;
  bool dir = false, recursive = false;
  int64_t expiration = 0;
  std::optional<bool> refresh;
};

Request Make(const Req& q) {
  Request r;
  r.set_method(q.method);
  r.set_path(q.path);
  r.set_val(q.val);
  // Set only when given, because Put tells an absent prevexist from a false one.
  if (q.prev_exist) r.set_prevexist(*q.prev_exist);
  r.set_prevvalue(q.prev_value);
  r.set_previndex(q.prev_index);
  r.set_dir(q.dir);
  r.set_recursive(q.recursive);
  r.set_expiration(q.expiration);
  if (q.refresh) r.set_refresh(*q.refresh);
  return r;
}

class ApplierV2Test : public ::testing::Test {
 protected:
  ApplierV2Test() : tree_(store::New({"/0", "/1"}, &clock_)), a_(NewApplierV2(tree_.get(), &cluster_)) {
    base::InitLogging();
  }
  V2Response Apply(const Req& q) { return ApplyV2Request(*a_, Make(q)); }

  // The order of declaration matters: the tree takes the clock's address and the applier the
  // tree's and the cluster's, so each must be built before its user and destroyed after it.
  FakeClock clock_{kStart};
  std::unique_ptr<store::Store> tree_;
  RecordingCluster cluster_;
  std::unique_ptr<ApplierV2> a_;
};

int64_t Ns(store::Time t) { return t.time_since_epoch().count(); }

TEST_F(ApplierV2Test, RequestsBecomeTreeOperations) {
  // Each case starts from a tree holding /1/foo = "bar" (index 1, created by
  // a set) and the directory /1/dir (index 2).
  struct Case {
    std::string name;
    Req req;
    std::string action;  // empty: a failure is expected
    int code = 0;
    std::string value;  // node value after success, when the node has one
  };
  std::vector<Case> cases = {
      {"plain put sets", {"PUT", "/1/foo", "baz"}, "set", 0, "baz"},
      {"put on new key sets", {"PUT", "/1/new", "v"}, "set", 0, "v"},
      {"prevExist false on existing key", {"PUT", "/1/foo", "x", false}, "", error::EcodeNodeExist},
      {"prevExist false creates", {"PUT", "/1/new", "x", false}, "create", 0, "x"},
      {"prevExist true on missing key", {"PUT", "/1/none", "x", true}, "", error::EcodeKeyNotFound},
      {"prevExist true updates", {"PUT", "/1/foo", "x", true}, "update", 0, "x"},
      {"prevExist true with prevValue swaps", {"PUT", "/1/foo", "x", true, "bar"}, "compareAndSwap", 0, "x"},
      {"prevExist true with wrong prevValue", {"PUT", "/1/foo", "x", true, "nope"}, "", error::EcodeTestFailed},
      {"prevIndex swaps", {"PUT", "/1/foo", "x", std::nullopt, "", 1}, "compareAndSwap", 0, "x"},
      {"stale prevIndex fails", {"PUT", "/1/foo", "x", std::nullopt, "", 5}, "", error::EcodeTestFailed},
      {"post creates in order", {"POST", "/1/dir", "q"}, "create", 0, "q"},
      {"delete", {"DELETE", "/1/foo"}, "delete"},
      {"delete of a directory needs dir", {"DELETE", "/1/dir"}, "", error::EcodeNotFile},
      {"delete of a directory", {"DELETE", "/1/dir", "", std::nullopt, "", 0, true}, "delete"},
      {"compare and delete by value", {"DELETE", "/1/foo", "", std::nullopt, "bar"}, "compareAndDelete"},
      {"compare and delete, stale index", {"DELETE", "/1/foo", "", std::nullopt, "", 5}, "", error::EcodeTestFailed},
      {"quorum get", {"QGET", "/1/foo"}, "get", 0, "bar"},
      {"quorum get of missing key", {"QGET", "/1/none"}, "", error::EcodeKeyNotFound},
      // Reserved-looking paths that are not the whole pattern are plain keys.
      {"attributes below /1", {"PUT", "/1/0/members/1a2b/attributes", "{}"}, "set", 0, "{}"},
      {"attributes with a tail", {"PUT", "/0/members/1a2b/attributes/x", "{}"}, "set", 0, "{}"},
      {"17 hex digits", {"PUT", "/0/members/11111111111111111/attributes", "{}"}, "set", 0, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tree_ = store::New({"/0", "/1"}, &clock_);
    // The old applier still points at the tree just replaced, so a new one is needed before the
    // next Apply.
    a_ = NewApplierV2(tree_.get(), &cluster_);
    // This must be the first write: the case with prevIndex 1 swaps only because the key was set
    // at index 1, and the one with 5 fails for the same reason.
    ASSERT_TRUE(Apply({"PUT", "/1/foo", "bar"}).ok());
    ASSERT_TRUE(Apply({"PUT", "/1/dir", "", std::nullopt, "", 0, true}).ok());
    V2Response r = Apply(c.req);
    // Tree failures come in StoreErr, so Err must be ok even in the cases that expect a failure.
    ASSERT_TRUE(r.Err.ok());
    if (c.action.empty()) {
      ASSERT_TRUE(r.StoreErr);
      EXPECT_EQ(r.StoreErr->ErrorCode, c.code);
      EXPECT_FALSE(r.Event);
      continue;
    }
    ASSERT_FALSE(r.StoreErr) << r.StoreErr->Text();
    ASSERT_TRUE(r.Event);
    EXPECT_EQ(r.Event->Action, c.action);
    if (!c.value.empty()) EXPECT_EQ(r.Event->Node->Value, c.value);
  }
  // The recorder is shared by all the cases, so one check at the end shows that none of the
  // reserved-looking paths reached the membership.
  EXPECT_TRUE(cluster_.attrs.empty());
}

TEST_F(ApplierV2Test, PostNamesTheNewKeyByItsIndex) {
  ASSERT_TRUE(Apply({"PUT", "/1/q", "", std::nullopt, "", 0, true}).ok());
  V2Response r = Apply({"POST", "/1/q", "job"});
  ASSERT_TRUE(r.ok());
  // Creating the directory took index 1, so the post takes index 2, padded with zeros in the key.
  EXPECT_EQ(r.Event->Node->Key, "/1/q/00000000000000000002");
}

TEST_F(ApplierV2Test, ReservedKeysGoToTheMembership) {
  V2Response r = Apply({"PUT", "/0/members/1a2b/attributes", R"({"name":"default","clientURLs":["http://a:1"]})"});
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.Event);
  ASSERT_EQ(cluster_.attrs.size(), 1u);
  // The id in the path is read as hex, not decimal.
  EXPECT_EQ(cluster_.attrs[0].id, 0x1a2bu);
  EXPECT_EQ(cluster_.attrs[0].name, "default");
  EXPECT_EQ(cluster_.attrs[0].urls, std::vector<std::string>{"http://a:1"});

  r = Apply({"PUT", kStoreClusterVersionKey, "3.1.0"});
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.Event);
  EXPECT_EQ(cluster_.versions, std::vector<std::string>{"3.1.0"});
  // The tree is fresh in this test, so a Set of either key would have raised the index above 0.
  EXPECT_EQ(tree_->Index(), 0u);  // neither touched the tree directly
}

TEST_F(ApplierV2Test, UnreadableReservedValuesEndTheProcess) {
  // The path passes the pattern with a single hex digit, so it is the value that ends the process.
  // The death tests run the statement in a child process, and this one's state stays as it was.
  EXPECT_DEATH(Apply({"PUT", "/0/members/1/attributes", "not json"}), "should never fail");
  EXPECT_DEATH(Apply({"PUT", kStoreClusterVersionKey, "three"}), "cluster version");
}

TEST_F(ApplierV2Test, ExpiryRefreshAndSync) {
  const auto expire = clock_.Now() + std::chrono::seconds(10);
  Req ttl{"PUT", "/1/t", "v"};
  ttl.expiration = Ns(expire);
  ASSERT_TRUE(Apply(ttl).ok());
  ASSERT_TRUE(tree_->HasTTLKeys());

  // A refresh without an expiry keeps the value and makes the key permanent.
  Req refresh{"PUT", "/1/t", "", true};
  refresh.refresh = true;
  V2Response r = Apply(refresh);
  ASSERT_TRUE(r.ok()) << r.StoreErr->Text();
  EXPECT_EQ(r.Event->Node->Value, "v");
  EXPECT_FALSE(r.Event->Node->Expiration);
  EXPECT_FALSE(tree_->HasTTLKeys());

  // The refresh made the key permanent, so it is written again with its expiry; otherwise the sync
  // below would have nothing to remove.
  ASSERT_TRUE(Apply(ttl).ok());
  // Built by hand because Req has no field for the time.
  Request sync;
  sync.set_method("SYNC");
  // One nanosecond before the expiry the key must survive, which the read after it checks.
  sync.set_time(Ns(expire) - 1);
  EXPECT_TRUE(ApplyV2Request(*a_, sync).ok());
  EXPECT_TRUE(Apply({"QGET", "/1/t"}).ok());
  // A cutoff equal to the expiry removes the key.
  sync.set_time(Ns(expire));
  EXPECT_TRUE(ApplyV2Request(*a_, sync).ok());
  EXPECT_EQ(Apply({"QGET", "/1/t"}).StoreErr->ErrorCode, error::EcodeKeyNotFound);
}

TEST_F(ApplierV2Test, OtherMethodsAreUnknown) {
  // A plain GET is unknown here too: the applier's read is QGET. The empty string stands for a
  // request without a method.
  for (const char* m : {"GET", "HEAD", "PATCH", ""}) {
    V2Response r = Apply({m, "/1/foo", "x"});
    EXPECT_EQ(r.Err, ErrUnknownMethod()) << m;
  }
  // Index 0 shows that the PUT-like path and value were never written.
  EXPECT_EQ(tree_->Index(), 0u);
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver
