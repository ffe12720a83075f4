/*
 * Exercises the cluster record through its public calls: how IDs derive, how changes are
 * validated, recorded and recovered, and when the process has to end. Clusters come either from a
 * URL map, where IDs are computed, or from members built by hand with small fixed IDs, so expected
 * results can be read off the test. Storage is chosen per test: an in-memory backend for the
 * restart, a key tree for the attribute rules, and neither elsewhere, where the cluster's own
 * tables decide. Fatal paths run in gtest death tests, whose child process logs to standard error.
 */
#include "hoard/hoardserver/membership/cluster.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "base/testing/log_capture.h"
#include "hoard/mvcc/backend/engine.h"
#include "hoard/store/store.h"

namespace unicorv::hoard::hoardserver::membership {
namespace {

// The dying child writes its fatal line to standard error, where the death
// test looks for it.
void LogToStderr() { spdlog::set_default_logger(spdlog::stderr_logger_st("death-test")); }

// Builds a member with the given ID as it stands, not one hashed from the URLs, and keeps the peer
// URLs in the order passed. The default empty name makes it a member that has not started.
Member M(uint64_t id, std::vector<std::string> peers, std::string name = "") {
  Member m;
  m.set_id(id);
  for (auto& p : peers) m.add_peerurls(p);
  m.set_name(name);
  return m;
}

TEST(MemberTest, IdDependsOnSortedUrlsAndToken) {
  auto a = NewMember("a", {"http://b:2", "http://a:1"}, "tok");
  auto b = NewMember("a", {"http://a:1", "http://b:2"}, "tok");
  EXPECT_EQ(a.id(), b.id());
  EXPECT_EQ(a.peerurls(0), "http://a:1");
  EXPECT_NE(a.id(), NewMember("a", {"http://a:1", "http://b:2"}, "other").id());
  // The optional time is part of the hash, so the same URLs and token give a different ID once a
  // time is passed.
  EXPECT_NE(ComputeMemberID({"http://a:1"}, "tok"), ComputeMemberID({"http://a:1"}, "tok", 1));
  EXPECT_EQ(MemberString(M(0x1a, {"http://a:1"}, "n"), true),
            "&{ID:1a RaftAttributes:{PeerURLs:[http://a:1]} Attributes:{Name:n ClientURLs:[]}}");
}

TEST(RaftClusterTest, NewClusterFromURLsMap) {
  auto urls = types::NewURLsMap("a=http://10.0.0.1:2380");
  ASSERT_TRUE(urls.ok());
  auto c = RaftCluster::NewClusterFromURLsMap("hoard-cluster", *urls);
  ASSERT_TRUE(c.ok());
  // The expected IDs are computed from the URL and token alone; the name "a" plays no part in
  // them.
  uint64_t id = ComputeMemberID({"http://10.0.0.1:2380"}, "hoard-cluster");
  EXPECT_EQ((*c)->MemberIDs(), std::vector<uint64_t>{id});
  EXPECT_EQ((*c)->ID(), ComputeClusterID({id}));

  // Two names sharing one peer URL hash to the same member ID, which the cluster must refuse
  // rather than silently keep one of them.
  auto dup = types::NewURLsMap("a=http://10.0.0.1:2380,b=http://10.0.0.1:2380");
  auto bad = RaftCluster::NewClusterFromURLsMap("t", *dup);
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message describes the member and is left unchecked.
  EXPECT_EQ(bad.status().message().rfind("member exists with identical ID &{", 0), 0u);
}

TEST(RaftClusterTest, MembersAndVersionSurviveInTheBackend) {
  // Both backends below open "db" in this one environment, which is what carries the data across
  // the simulated restart.
  auto env = mvcc::backend::NewMemEngineEnv();
  auto c = RaftCluster::FromURLsMap("hoard-cluster", {{"default", {"http://localhost:2380"}}});
  ASSERT_TRUE(c.ok());
  auto be = std::make_unique<mvcc::backend::Backend>(env, "db");
  (*c)->SetBackend(be.get());
  // The member already exists in memory, but SetBackend writes through later changes only, so it
  // is added again to get its record into the backend. Member 7 is then added and removed to leave
  // a removal mark behind.
  uint64_t id = (*c)->MemberIDs().at(0);
  (*c)->AddMember(*(*c)->MemberByID(id));
  (*c)->UpdateAttributes(id, "default", {"http://localhost:2379"});
  (*c)->SetVersion(*version::SemVer::Parse("3.1.0"));
  (*c)->AddMember(M(7, {"http://x:1"}));
  (*c)->RemoveMember(7);
  // The first backend is closed before the second opens the same name, so the recovered state can
  // come only from what was stored.
  ASSERT_TRUE(be->Close().ok());

  auto be2 = std::make_unique<mvcc::backend::Backend>(env, "db");
  // Starts empty and gets no key tree, which sends Recover to the backend.
  RaftCluster back;
  back.SetBackend(be2.get());
  ASSERT_TRUE(back.Recover().ok());
  auto m = back.MemberByID(id);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->clienturls(0), "http://localhost:2379");
  EXPECT_EQ(back.Version()->String(), "3.1.0");
  EXPECT_TRUE(back.IsIDRemoved(7));
  ASSERT_TRUE(be2->Close().ok());
}

// No tree is attached, so validation reads the tables: members 1 and 2 are present and 3 is
// removed for good.
TEST(RaftClusterTest, ValidateConfigurationChange) {
  RaftCluster c;
  c.AddMember(M(1, {"http://a:1"}));
  c.AddMember(M(2, {"http://b:1"}));
  c.AddMember(M(3, {"http://c:1"}));
  c.RemoveMember(3);
  auto cc = [](raft::raftpb::ConfChangeType t, uint64_t id, std::string ctx) {
    raft::raftpb::ConfChange c;
    c.Type = t;
    c.NodeID = id;
    c.Context = ctx;
    return c;
  };
  using raft::raftpb::ConfChangeAddNode;
  using raft::raftpb::ConfChangeRemoveNode;
  using raft::raftpb::ConfChangeUpdateNode;
  // Most rows break one rule at a time. Adding 1 with an unused URL can fail only on the ID;
  // adding 4 with member 2's URL can fail only on the URL. Updating 1 to the URL it already has is
  // fine, since a member does not clash with itself, while taking member 2's URL is refused. One
  // accepted row carries the protocol-buffer form instead of JSON.
  struct Case {
    raft::raftpb::ConfChange change;
    base::Status want;
  } cases[] = {
      {cc(ConfChangeAddNode, 3, MemberToJSON(M(3, {"http://z:1"}))), ErrIDRemoved()},
      {cc(ConfChangeRemoveNode, 3, ""), ErrIDRemoved()},
      {cc(ConfChangeAddNode, 1, MemberToJSON(M(1, {"http://z:1"}))), ErrIDExists()},
      {cc(ConfChangeAddNode, 4, MemberToJSON(M(4, {"http://b:1"}))), ErrPeerURLExists()},
      {cc(ConfChangeAddNode, 4, MemberToJSON(M(4, {"http://d:1"}))), base::OkStatus()},
      {cc(ConfChangeAddNode, 4, M(4, {"http://d:1"}).SerializeAsString()), base::OkStatus()},
      {cc(ConfChangeRemoveNode, 9, ""), ErrIDNotFound()},
      {cc(ConfChangeUpdateNode, 9, MemberToJSON(M(9, {"http://d:1"}))), ErrIDNotFound()},
      {cc(ConfChangeUpdateNode, 1, MemberToJSON(M(1, {"http://a:1"}))), base::OkStatus()},
      {cc(ConfChangeUpdateNode, 1, MemberToJSON(M(1, {"http://b:1"}))), ErrPeerURLExists()},
  };
  for (const auto& c2 : cases) {
    EXPECT_EQ(c.ValidateConfigurationChange(c2.change), c2.want) << c2.change.NodeID << " " << c2.change.Type;
  }
  // What the apply pipeline could not carry out is an error, before any
  // other check and never the end of the process.
  struct Bad {
    const char* what;
    raft::raftpb::ConfChange change;
  } bad[] = {
      {"unreadable JSON", cc(ConfChangeAddNode, 5, "{")},
      {"no context", cc(ConfChangeUpdateNode, 1, "")},
      {"another member's record", cc(ConfChangeAddNode, 5, MemberToJSON(M(6, {"http://e:1"})))},
      {"a removed ID", cc(ConfChangeAddNode, 3, "{")},
      {"no known type", cc(static_cast<raft::raftpb::ConfChangeType>(7), 5, "")},
  };
  // The cluster's check and the stand-alone shape check must agree. The row for ID 3 shows the
  // order: that ID is removed, yet the broken context is reported, not the removal.
  for (const auto& b : bad) {
    base::Status st = c.ValidateConfigurationChange(b.change);
    EXPECT_TRUE(base::Is(st, kErrInvalidChange)) << b.what << ": " << st.ToString();
    EXPECT_TRUE(base::Is(CheckChangeShape(b.change), kErrInvalidChange)) << b.what;
  }
  // A removal needs no context, and the shape check does not ask whether member 5 exists.
  EXPECT_TRUE(CheckChangeShape(cc(ConfChangeRemoveNode, 5, "")).ok());
  auto m = DecodeMemberContext(cc(ConfChangeAddNode, 4, MemberToJSON(M(4, {"http://d:1", "http://d:2"}))));
  ASSERT_TRUE(m.ok()) << m.status().ToString();
  EXPECT_EQ(m->peerurls_size(), 2);
}

TEST(RaftClusterTest, Readiness) {
  // A quorum is n/2+1 of the members after the change, counted against those started. With two of
  // three started, adding makes four members and needs 3, so it is refused. The lone started
  // member is the exception: it may add, although 1 of 2 is below the quorum of 2.
  struct Case {
    std::vector<bool> started;
    bool add;
    bool remove_first;
  } cases[] = {
      {{true}, true, false},                // one of two started: may add; removing the last: no
      {{true, false}, false, false},        // quorum 2 of 3
      {{true, true, true}, true, true},     // 2 of 2 left
      {{true, true, false}, false, false},  // 2 of 4 with the new one; 1 of 2 left after removal
  };
  for (const auto& c : cases) {
    RaftCluster rc;
    // IDs run from 1, so the first entry of `started` is the member whose removal is asked about
    // below.
    for (size_t i = 0; i < c.started.size(); ++i) {
      rc.AddMember(M(i + 1, {"http://h:" + std::to_string(i + 1)}, c.started[i] ? "n" : ""));
    }
    EXPECT_EQ(rc.IsReadyToAddNewMember(), c.add) << c.started.size();
    EXPECT_EQ(rc.IsReadyToRemoveMember(1), c.remove_first) << c.started.size();
  }
}

// The local IDs are deliberately in the opposite order to the URLs. Sorted by first peer URL,
// local member 2 pairs with 0xa and local member 1 with 0xb, so pairing by ID would attach the
// wrong URLs.
TEST(RaftClusterTest, ValidateClusterAndAssignIDs) {
  auto local = RaftCluster::NewClusterFromMembers("", 0, {M(1, {"http://10.0.0.2:2"}), M(2, {"http://10.0.0.1:1"})});
  auto existing =
      RaftCluster::NewClusterFromMembers("", 9, {M(0xa, {"http://10.0.0.1:1"}), M(0xb, {"http://10.0.0.2:2"})});
  ASSERT_TRUE(ValidateClusterAndAssignIDs(*local, *existing).ok());
  EXPECT_EQ(local->MemberIDs(), (std::vector<uint64_t>{0xa, 0xb}));
  EXPECT_EQ(local->MemberByID(0xa)->peerurls(0), "http://10.0.0.1:1");

  auto fewer = RaftCluster::NewClusterFromMembers("", 0, {M(1, {"http://10.0.0.1:1"})});
  EXPECT_EQ(ValidateClusterAndAssignIDs(*fewer, *existing).message(), "member count is unequal");
  // The counts match and so does the first pair; the second pair differs, which shows that the
  // comparison goes past the first position.
  auto other = RaftCluster::NewClusterFromMembers("", 0, {M(1, {"http://10.0.0.1:1"}), M(2, {"http://10.0.0.3:3"})});
  EXPECT_EQ(ValidateClusterAndAssignIDs(*other, *existing).message(), "unmatched member while checking PeerURLs");
}

TEST(RaftClusterTest, PeerAndClientURLsAndText) {
  RaftCluster c;
  c.SetID(0xc1);
  c.AddMember(M(2, {"http://b:1", "http://s:1"}));
  c.AddMember(M(1, {"http://s:1"}));
  // The URL that both members list appears twice, and the order is by URL across members, not by
  // member.
  EXPECT_EQ(c.PeerURLs(), (std::vector<std::string>{"http://b:1", "http://s:1", "http://s:1"}));
  EXPECT_TRUE(c.ClientURLs().empty());
  c.RemoveMember(2);
  EXPECT_EQ(c.String(),
            "{ClusterID:c1 Members:[&{ID:1 RaftAttributes:{PeerURLs:[http://s:1]} Attributes:{Name: ClientURLs:[]}}] "
            "RemovedMemberIDs:[2]}");
  EXPECT_FALSE(c.Version());
}

// A removed member's published attributes come late and change nothing;
// those of a member the cluster never had mean the log is not the one the
// cluster applied, and end the process.
TEST(RaftClusterTest, AttributesOfRemovedAndUnknownMembers) {
  auto tree = store::New({"/0", "/1"});
  RaftCluster c;
  c.SetStore(tree.get());
  c.AddMember(M(1, {"http://a:1"}));
  c.AddMember(M(2, {"http://b:1"}));
  c.RemoveMember(2);
  {
    base::testing::LogCapture log;
    c.UpdateAttributes(2, "late", {"http://b:2379"});
    EXPECT_TRUE(log.Has("skipped updating attributes of removed member 2")) << ::testing::PrintToString(log.Lines());
  }
  // The late update must leave no trace in the tree either. A member directory holding attributes
  // alone would be refused by NodeToMember for lack of raftAttributes, which is fatal when the
  // tree is read back.
  EXPECT_EQ(c.MemberIDs(), std::vector<uint64_t>{1});
  EXPECT_FALSE(tree->Get(MemberAttributesStorePath(2), false, false).ok());
  EXPECT_FALSE(tree->Get(MemberStoreKey(2), false, false).ok());

  // Member 1 was added without a name, so this update is what makes it count as started and
  // creates its attributes record.
  c.UpdateAttributes(1, "a", {"http://a:2379"});
  EXPECT_TRUE(IsStarted(*c.MemberByID(1)));
  EXPECT_TRUE(tree->Get(MemberAttributesStorePath(1), false, false).ok());

  // In this style the child re-executes the test binary and runs this test again up to the death
  // statement, so the setup above must be repeatable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* text;
  } cases[] = {
      {"attributes of an unknown member", [&] { c.UpdateAttributes(9, "x", {}); },
       "error updating attributes of unknown member 9"},
      {"peer URLs of an unknown member", [&] { c.UpdateRaftAttributes(9, {"http://x:1"}); },
       "error updating peer URLs of unknown member 9"},
      {"two members of one name",
       [&] {
         // Member 1 took the name "a" above, so a second holder of it makes the lookup ambiguous.
         c.AddMember(M(3, {"http://c:1"}, "a"));
         (void)c.MemberByName("a");
       },
       "two members with the given name \"a\" exist"},
      {"a member without peer URLs", [&] { (void)PickPeerURL(M(4, {})); }, "member should always have some peer url"},
  };
  // Each case runs in its own child, so changes such as the added member 3 never reach the
  // parent's cluster or the next case.
  for (const auto& k : cases) {
    EXPECT_DEATH(
        {
          LogToStderr();
          k.run();
        },
        k.text)
        << k.name;
  }
}

// The limit is the binary's major.minor with patch 0, so 3.1.0 is accepted while 3.1.1 already
// counts as newer. The two versions are tied to the binary's own and have to move with it.
TEST(RaftClusterTest, NewerClusterVersionIsNotDowngraded) {
  RaftCluster c;
  c.SetVersion(*version::SemVer::Parse("3.1.0"));  // the local major.minor passes
  EXPECT_EXIT(
      {
        LogToStderr();
        c.SetVersion(*version::SemVer::Parse("3.1.1"));
      },
      ::testing::ExitedWithCode(1), "cannot be downgraded");
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver::membership
