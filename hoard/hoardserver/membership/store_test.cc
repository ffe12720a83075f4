/*
 * Pins the stored forms of cluster membership: the JSON text of members, the keys they sit under,
 * and the writes RaftCluster makes to both the tree and the backend. Get and TreeValue turn a
 * lookup into a string with marker values, so a missing entry is compared just like a stored one.
 * The main scenario changes one cluster step by step, then recovers a second one from the same
 * tree. The last two tests feed malformed directories to the decoder and provoke refused tree
 * writes, which end the process and so run in children.
 */
#include "hoard/hoardserver/membership/store.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/log.h"
#include "hoard/hoardserver/membership/cluster.h"
#include "hoard/mvcc/backend/engine.h"

namespace unicorv::hoard::hoardserver::membership {
namespace {

// Reads through the batch transaction, so a change shows up without a commit in between.
// UnsafeRange takes no lock itself, hence the Lock and Unlock around it.
std::string Get(mvcc::backend::Backend& be, std::string_view bucket, std::string_view key) {
  auto& tx = be.batch_tx();
  tx.Lock();
  auto r = tx.UnsafeRange(bucket, key, "", 0);
  tx.Unlock();
  return r.values.empty() ? "<none>" : r.values[0];
}

std::string TreeValue(store::Store& s, const std::string& key) {
  auto e = s.Get(key, false, false);
  if (!e.ok()) return "<none>";
  return (*e)->Node->Value.value_or("<dir>");
}

TEST(MemberJSONTest, FormsAndRoundTrip) {
  Member m;
  m.set_id(0xfedcba9876543210ull);  // above 2^53: read back exactly
  m.add_peerurls("http://a:1");
  EXPECT_EQ(MemberToJSON(m), "{\"id\":18364758544493064720,\"peerURLs\":[\"http://a:1\"]}");
  // The two halves treat emptiness differently: empty name and client URLs are left out, while an
  // empty peer URL list is written as null, as the last check shows.
  EXPECT_EQ(AttributesJSON(m), "{}");
  m.set_name("n<&>");
  m.add_clienturls("http://c:2");
  EXPECT_EQ(AttributesJSON(m), "{\"name\":\"n\\u003c\\u0026\\u003e\",\"clientURLs\":[\"http://c:2\"]}");
  auto back = MemberFromJSON(MemberToJSON(m));
  ASSERT_TRUE(back.ok());
  // Comparing the serialized bytes covers the fields set above in one go, including the id that a
  // double could not hold.
  EXPECT_EQ(back->SerializeAsString(), m.SerializeAsString());

  // Unknown fields are skipped and field order does not matter, but an id that is negative or
  // fractional fails the whole decode.
  auto odd = MemberFromJSON("{\"name\":\"x\",\"extra\":[1,2],\"id\":3}");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->id(), 3u);
  EXPECT_EQ(odd->peerurls_size(), 0);
  EXPECT_FALSE(MemberFromJSON("{\"id\":-1}").ok());
  EXPECT_FALSE(MemberFromJSON("{\"id\":1.5}").ok());
  EXPECT_FALSE(MemberFromJSON("not json").ok());
  Member none;
  EXPECT_EQ(RaftAttributesJSON(none), "{\"peerURLs\":null}");
}

TEST(MemberKeysTest, HexadecimalWithoutLeadingZeros) {
  EXPECT_EQ(MemberStoreKey(10), "/0/members/a");
  // 0x1a is 26 in decimal, so a key written in decimal or padded to 16 digits would fail here. The
  // tree uses the full path, the backend only the bare digits.
  EXPECT_EQ(MemberAttributesStorePath(0x1a), "/0/members/1a/attributes");
  EXPECT_EQ(RemovedMemberStoreKey(0x1a), "/0/removed_members/1a");
  EXPECT_EQ(BackendMemberKey(10), "a");
  EXPECT_EQ(BackendMemberKey(0xfedcba9876543210ull), "fedcba9876543210");
  EXPECT_EQ(MustParseMemberIDFromKey("/0/removed_members/fedcba9876543210"), 0xfedcba9876543210ull);
}

class StoredFormsTest : public ::testing::Test {
 protected:
  StoredFormsTest() : tree_(store::New({"/0", "/1"})) {
    be_ = std::make_unique<mvcc::backend::Backend>(env_, "db");
  }
  // Closing here, before the fields are destroyed, lets the test check the status while the
  // environment is still alive.
  ~StoredFormsTest() override { EXPECT_TRUE(be_->Close().ok()); }

  // Declared first, so it is built before the constructor body opens the backend on it and
  // destroyed after the backend.
  std::shared_ptr<mvcc::backend::EngineEnv> env_ = mvcc::backend::NewMemEngineEnv();
  std::unique_ptr<store::Store> tree_;
  std::unique_ptr<mvcc::backend::Backend> be_;
};

TEST_F(StoredFormsTest, ChangesWriteTreeAndBackendAndRecoverFromTheTree) {
  RaftCluster c("tok");
  c.SetStore(tree_.get());
  c.SetBackend(be_.get());
  Member m;
  m.set_id(0x1a);
  m.add_peerurls("http://10.0.0.1:2380");
  c.AddMember(m);
  EXPECT_EQ(TreeValue(*tree_, "/0/members/1a/raftAttributes"), "{\"peerURLs\":[\"http://10.0.0.1:2380\"]}");
  // The tree splits a member into raftAttributes and attributes; the backend keeps one record with
  // both. The id reads 26 because JSON holds 0x1a in decimal, while the key is hexadecimal.
  EXPECT_EQ(Get(*be_, "members", "1a"), "{\"id\":26,\"peerURLs\":[\"http://10.0.0.1:2380\"]}");

  c.UpdateAttributes(0x1a, "n", {"http://10.0.0.1:2379"});
  EXPECT_EQ(TreeValue(*tree_, "/0/members/1a/attributes"), "{\"name\":\"n\",\"clientURLs\":[\"http://10.0.0.1:2379\"]}");
  EXPECT_EQ(Get(*be_, "members", "1a"),
            "{\"id\":26,\"peerURLs\":[\"http://10.0.0.1:2380\"],\"name\":\"n\",\"clientURLs\":[\"http://10.0.0.1:2379\"]}");

  // This second member outlives the removal below, so the recovery has exactly one id, 0x2b, to
  // find.
  Member other;
  other.set_id(0x2b);
  other.add_peerurls("http://10.0.0.2:2380");
  c.AddMember(other);
  c.RemoveMember(0x1a);
  EXPECT_EQ(TreeValue(*tree_, "/0/members/1a/raftAttributes"), "<none>");
  EXPECT_EQ(TreeValue(*tree_, "/0/removed_members/1a"), "");
  EXPECT_EQ(Get(*be_, "members", "1a"), "<none>");
  EXPECT_EQ(Get(*be_, "members_removed", "1a"), "removed");
  c.UpdateAttributes(0x1a, "late", {});  // a removed member's publish changes nothing
  EXPECT_FALSE(c.MemberByID(0x1a));

  c.SetVersion(*version::SemVer::Parse("3.1.0"));
  EXPECT_EQ(TreeValue(*tree_, "/0/version"), "3.1.0");
  EXPECT_EQ(Get(*be_, "cluster", "clusterVersion"), "3.1.0");

  RaftCluster back;
  back.SetStore(tree_.get());
  back.SetBackend(be_.get());
  std::optional<version::SemVer> seen;
  // Kept apart from the version, since a callback given no version and one that never ran would
  // both leave that empty.
  bool called = false;
  ASSERT_TRUE(back.Recover([&](const std::optional<version::SemVer>& v) {
                    called = true;
                    seen = v;
                  }).ok());
  EXPECT_TRUE(called);
  EXPECT_EQ(seen->String(), "3.1.0");
  EXPECT_TRUE(back.IsIDRemoved(0x1a));
  ASSERT_EQ(back.MemberIDs(), std::vector<uint64_t>{0x2b});
  EXPECT_EQ(back.MemberByID(0x2b)->name(), "");  // never published: not started
}

TEST_F(StoredFormsTest, TreeWithoutMembersOrVersion) {
  // A removal record alone, with no members directory beside it.
  ASSERT_TRUE(tree_->Create("/0/removed_members/5", false, "", false, {}).ok());
  StoredMembers sm = MembersFromStore(*tree_);
  EXPECT_TRUE(sm.members.empty());
  EXPECT_TRUE(sm.removed.empty());  // not read without /0/members
  EXPECT_FALSE(ClusterVersionFromStore(*tree_));
  RaftCluster c;
  c.SetStore(tree_.get());
  bool called = false;
  // Becomes true only if the callback runs and receives no version.
  ASSERT_TRUE(c.Recover([&](const std::optional<version::SemVer>& v) { called = !v; }).ok());
  EXPECT_TRUE(called);
}

TEST(NodeToMemberTest, MalformedDirectories) {
  auto node = [](std::vector<std::pair<std::string, std::string>> children) {
    store::NodeExtern n;
    // Children carry their full path below this key, which is why the unknown-key error quotes all
    // of it.
    n.Key = "/0/members/1a";
    n.Dir = true;
    for (auto& [k, v] : children) {
      store::NodeExtern c;
      c.Key = n.Key + "/" + k;
      c.Value = v;
      n.Nodes.push_back(c);
    }
    return n;
  };
  struct Case {
    std::vector<std::pair<std::string, std::string>> children;
    std::string err;  // empty: decodes
  } cases[] = {
      {{{"raftAttributes", "{\"peerURLs\":[\"http://a:1\"]}"}}, ""},
      {{{"attributes", "{\"name\":\"x\"}"}}, "raftAttributes key doesn't exist"},
      {{{"raftAttributes", "{}"}, {"other", "x"}}, "unknown key \"/0/members/1a/other\""},
      {{{"raftAttributes", "{"}}, "unmarshal raftAttributes error: json: malformed record"},
      {{{"raftAttributes", "{}"}, {"attributes", "[]"}}, "unmarshal attributes error: json: record is not an object"},
  };
  for (const auto& c : cases) {
    auto m = NodeToMember(node(c.children));
    // A decoded node yields an empty text, so the accepted case goes through the same comparison
    // as the errors.
    EXPECT_EQ(m.ok() ? "" : m.status().message(), c.err);
  }
}

// The tree only refuses these writes when the membership kept in it is not
// what the log made it: the process ends, saying which write failed.
TEST(TreeWriterTest, AFailedWriteEndsTheProcessWithItsText) {
  // In this style a child starts the test binary afresh instead of going on from a fork, so locks
  // held by other threads at that moment cannot hang it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Member m;
  m.set_id(0x1a);
  m.add_peerurls("http://a:1");
  m.set_name("n");
  // Returns void because ASSERT_TRUE needs that; a failed assertion leaves this lambda only, not
  // the case that called it.
  auto put = [](store::Store& t, const std::string& key, bool dir) {
    ASSERT_TRUE(t.Create(key, dir, "", false, {}).ok()) << key;
  };
  struct Case {
    const char* name;
    std::function<void(store::Store&)> run;
    const char* text;
  } cases[] = {
      {"member saved twice",
       [&](store::Store& t) {
         MustSaveMemberToStore(t, m);
         // The first save created the raftAttributes node, and creating it again is refused.
         MustSaveMemberToStore(t, m);
       },
       "create raftAttributes should never fail: "},
      {"unknown member updated", [&](store::Store& t) { MustUpdateMemberInStore(t, m); },
       "update raftAttributes should never fail: "},
      {"attributes under a file",
       [&](store::Store& t) {
         // A file where the member's directory belongs leaves no place for the attributes node.
         put(t, "/0/members/1a", false);
         MustUpdateMemberAttrInStore(t, m);
       },
       "update raftAttributes should never fail: "},
      {"unknown member deleted", [&](store::Store& t) { MustDeleteMemberFromStore(t, 0x1a); },
       "delete member should never fail: "},
      {"removal recorded twice",
       [&](store::Store& t) {
         // The member has to exist, or the delete would fail first with a different text; only
         // then does the existing removal record get in the way.
         MustSaveMemberToStore(t, m);
         put(t, "/0/removed_members/1a", false);
         MustDeleteMemberFromStore(t, 0x1a);
       },
       "create removedMember should never fail: "},
      {"version over a directory",
       [&](store::Store& t) {
         put(t, "/0/version", true);
         MustSaveClusterVersionToStore(t, *version::SemVer::Parse("3.1.0"));
       },
       "save cluster version should never fail: "},
  };
  for (const auto& c : cases) {
    // Passes only if the child exits by itself with 255 and its standard error matches the text; a
    // write that went through would let the statement finish and fail the check. Each child builds
    // its own tree, so no case sees another's nodes.
    EXPECT_EXIT(
        {
          base::InitLogging();  // the fatal line on standard error, where the check reads it
          auto tree = store::New({"/0", "/1"});
          c.run(*tree);
        },
        ::testing::ExitedWithCode(255), c.text)
        << c.name;
  }
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver::membership
