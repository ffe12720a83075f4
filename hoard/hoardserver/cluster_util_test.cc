/*
 * Checks the cluster helpers against fake peers, which answer with scripted bodies and statuses,
 * and against URLs that refuse connections. The first tests fetch member lists and versions
 * through a real HTTP client, then feed the resulting version map into the cluster-version and
 * compatibility decisions. The later ones open no connection: they pass an `ActiveSince` function
 * over a small table of times, so connectivity, quorum, removal and time-out causes are worked out
 * from fixed seconds. In those tables member 1 is the local one, and a zero time means that a peer
 * is not active.
 */
#include "hoard/hoardserver/cluster_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <thread>

#include "base/testing/held_port.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/hoardserver/fake_peer_test.h"

namespace unicorv::hoard::hoardserver {
namespace {

namespace http = base::http;

// A URL nobody listens on, held until the test process ends.
std::string DeadURL() {
  // Each call holds one more port, so two dead URLs in a test are distinct. A deque does not move
  // its elements when it grows at the end, so ports handed out earlier stay held where they are.
  static std::deque<base::testing::HeldPort> held;
  return held.emplace_back().url();
}

// Only member 1 has client URLs. The tests below rely on member 2 having the field left out
// altogether, which must parse as an empty list.
const std::string kTwoMembers =
    R"([{"id":1,"peerURLs":["http://a:2380"],"name":"one","clientURLs":["http://a:2379"]},)"
    R"({"id":2,"peerURLs":["http://b:2380"],"name":"two"}])";

TEST(ClusterUtilTest, MemberListFromTheFirstAnsweringPeer) {
  http::Client client;
  FakePeer bad_json, good, empty;
  bad_json.members.body = "not json";
  good.members.body = kTwoMembers;
  empty.members.body = "[]";

  // The refused connection and the unparsable body must both be passed over before the third URL
  // answers. The body carries no cluster ID, so the 0xabc expected below has to come from another
  // part of the peer's answer.
  auto cl = GetClusterFromRemotePeers({DeadURL(), bad_json.url, good.url}, client);
  ASSERT_TRUE(cl.ok()) << cl.status().ToString();
  EXPECT_EQ((*cl)->ID(), 0xabcu);
  ASSERT_EQ((*cl)->Members().size(), 2u);
  EXPECT_EQ((*cl)->MemberByID(1)->clienturls(0), "http://a:2379");
  EXPECT_TRUE((*cl)->MemberByID(2)->clienturls().empty());

  // An empty list ends the search at once, whatever comes after.
  auto none = GetClusterFromRemotePeers({empty.url, good.url}, client);
  EXPECT_EQ(none.status().message(), "failed to get raft cluster member(s) from the given urls.");
  FakePeer no_id;
  // Status and body are those of a good answer, so only the "zz" can make this peer count as
  // failed. With the dead URL after it no peer is left, and the message differs from the one for
  // an empty list.
  no_id.members = {200, kTwoMembers, "zz"};
  auto all_failed = GetClusterFromRemotePeers({no_id.url, DeadURL()}, client);
  EXPECT_EQ(all_failed.status().message(), "could not retrieve cluster information from the given urls");
}

TEST(ClusterUtilTest, BootstrappedWhenOthersKnowOurClientURLs) {
  http::Client client;
  FakePeer other;
  // The list is built in a lambda called on the spot because member 2's peer URL is the fake
  // peer's, known only at run time.
  auto local = membership::RaftCluster::NewClusterFromMembers("t", 0xabc, [&] {
    membership::Member one, two;
    one.set_id(1);
    one.set_name("one");
    one.add_peerurls("http://a:2380");
    two.set_id(2);
    two.set_name("two");
    two.add_peerurls(other.url);
    return std::vector<membership::Member>{one, two};
  }());
  // The local member's own URL is left out, so the bootstrap check below asks only the fake peer.
  EXPECT_EQ(GetRemotePeerURLs(*local, "one"), std::vector<std::string>{other.url});
  other.members.body = kTwoMembers;
  EXPECT_TRUE(IsMemberBootstrapped(*local, "one", client, std::chrono::seconds(5)));
  EXPECT_FALSE(IsMemberBootstrapped(*local, "two", client, std::chrono::seconds(5)));  // no client URLs
  // An empty member list makes the fetch fail, and a failed fetch reads as not bootstrapped rather
  // than as an error.
  other.members.body = "[]";
  EXPECT_FALSE(IsMemberBootstrapped(*local, "one", client, std::chrono::seconds(5)));
}

TEST(ClusterUtilTest, VersionsOfTheMembers) {
  http::Client client;
  FakePeer v3, v2;
  v3.version.body = R"({"hoardserver":"3.1.5","hoardcluster":"3.1.0"})";
  // A peer that answers 404 to the version query is taken for a 2.0.0 server, as the second
  // GetVersion below expects. That is a successful result, unlike a peer that cannot be reached.
  v2.version.status = 404;
  auto member = [](uint64_t id, std::vector<std::string> urls) {
    membership::Member m;
    m.set_id(id);
    for (auto& u : urls) m.add_peerurls(u);
    return m;
  };
  // The dead URL comes first, so this passes only if a member's further peer URLs are tried after
  // a failure.
  auto got = GetVersion(member(7, {DeadURL(), v3.url}), client);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->cluster, "3.1.0");
  got = GetVersion(member(8, {v2.url}), client);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->server, "2.0.0");
  EXPECT_FALSE(GetVersion(member(9, {DeadURL()}), client).ok());

  auto cl = membership::RaftCluster::NewClusterFromMembers(
      "t", 1, {member(1, {"http://self:1"}), member(2, {v3.url}), member(3, {DeadURL()})});
  VersionMap vers = GetVersions(*cl, 1, client);
  ASSERT_EQ(vers.size(), 3u);
  EXPECT_EQ(vers["1"]->server, "3.1.5");
  EXPECT_EQ(vers["1"]->cluster, "not_decided");
  EXPECT_EQ(vers["2"]->cluster, "3.1.0");
  // An unreachable member keeps its key with an empty value, which is why the map still has three
  // entries. The decision below depends on telling that apart from a member that is not there.
  EXPECT_FALSE(vers["3"]);
  EXPECT_FALSE(DecideClusterVersion(vers));  // one member unreachable
  vers.erase("3");
  // The lowest server version wins: entries 1 and 2 run 3.1.5 and this one 3.0.2, so 3.0.2 is
  // decided. The cluster versions, 3.0.0 here, play no part.
  vers["4"] = version::Versions{"3.0.2", "3.0.0"};
  EXPECT_EQ(DecideClusterVersion(vers)->String(), "3.0.2");
  // One server version that does not parse prevents a decision, just as an unreachable member
  // does.
  vers["5"] = version::Versions{"x", "3.0.0"};
  EXPECT_FALSE(DecideClusterVersion(vers));
  EXPECT_FALSE(DecideClusterVersion({}));

  // A running cluster that holds a 2.0 member is below what 3.1 accepts.
  auto mixed = membership::RaftCluster::NewClusterFromMembers("t", 1, {member(1, {"http://self:1"}), member(2, {v2.url})});
  EXPECT_FALSE(IsCompatibleWithCluster(*mixed, 1, client));
  auto fine = membership::RaftCluster::NewClusterFromMembers("t", 1, {member(1, {"http://self:1"}), member(2, {v3.url})});
  EXPECT_TRUE(IsCompatibleWithCluster(*fine, 1, client));
}

TEST(ClusterUtilTest, CompatibilityBounds) {
  const auto min = *version::SemVer::Parse("3.0.0");
  const auto max = *version::SemVer::Parse("3.1.0");
  struct Case {
    std::string remote_cluster;
    bool compatible;
  };
  // Both bounds are inclusive, and the patch number counts: 3.1.0 passes and 3.1.1 does not.
  // "not_decided" is no version, so it cannot make the cluster compatible.
  for (const auto& c : std::vector<Case>{{"3.0.0", true},
                                         {"3.1.0", true},
                                         {"3.2.0", false},
                                         {"2.3.0", false},
                                         {"3.1.1", false},
                                         {"not_decided", false}}) {
    SCOPED_TRACE(c.remote_cluster);
    VersionMap vers{{"1", version::Versions{"3.1.5", "9.9.9"}},  // the local entry never counts
                    {"2", version::Versions{"3.1.5", c.remote_cluster}},
                    {"3", std::nullopt}};
    // Member 3 has no versions and must not by itself cause a refusal, so the outcome rests on
    // member 2 alone.
    EXPECT_EQ(IsCompatibleWithVers(vers, 1, min, max), c.compatible);
  }
}

TEST(ClusterUtilTest, Connectivity) {
  using TP = std::chrono::system_clock::time_point;
  const TP since = TP(std::chrono::seconds(100));
  std::map<uint64_t, TP> active = {{2, TP(std::chrono::seconds(50))}, {3, TP{}}, {4, TP(std::chrono::seconds(150))}};
  // The table is captured by reference, so the later change to `active[4]` is seen by the same
  // function. Unknown IDs, such as the local 1, give the zero time.
  ActiveSince t = [&](uint64_t id) { return active.count(id) ? active[id] : TP{}; };
  EXPECT_TRUE(IsConnectedSince(t, since, 2));
  EXPECT_FALSE(IsConnectedSince(t, since, 3));  // not active
  EXPECT_FALSE(IsConnectedSince(t, since, 4));  // active only after `since`
  std::vector<uint64_t> three = {1, 2, 3};
  // Member 1 counts itself, member 2 has been connected since 50 s, before 100 s, and member 3 is
  // inactive. That makes 2 of 3: a quorum, but not all.
  EXPECT_EQ(NumConnectedSince(t, since, 1, three), 2);
  EXPECT_TRUE(IsConnectedToQuorumSince(t, since, 1, three));
  EXPECT_FALSE(IsConnectedFullySince(t, since, 1, three));
  // Member 3's zero time is the smallest value of the three, but it means inactive and must be
  // skipped. Of the others, 50 s beats 150 s.
  EXPECT_EQ(LongestConnected(t, {3, 4, 2}), 2u);
  active[4] = active[2];
  EXPECT_EQ(LongestConnected(t, {4, 2}), 4u);  // equal times: the earlier
  EXPECT_FALSE(LongestConnected(t, {3}));
}

// Removing a member must leave a quorum of the rest active: this member
// counts, a member counts once connected for the health interval, and a
// member that is down may always go.
TEST(ClusterUtilTest, ARemovalKeepsAnActiveQuorum) {
  using TP = std::chrono::system_clock::time_point;
  using std::chrono::seconds;
  const TP since = TP(seconds(100));
  struct Case {
    std::string name;
    std::map<uint64_t, TP> active;  // of the others; absent: down
    std::vector<uint64_t> members;
    uint64_t remove;
    bool keeps;
  };
  const std::map<uint64_t, TP> both = {{2, TP(seconds(50))}, {3, TP(seconds(60))}};
  // The rows agree with this count: members connected since 100 s, less one for the removal, must
  // reach a quorum of those who remain. With three up, 3 - 1 = 2 meets the quorum of 2; with one
  // down, 2 - 1 = 1 does not. With five and two down, 3 - 1 = 2 misses the quorum of 3. The member
  // just back at 150 s is active, so it is not let go as a down one, yet it is not counted either.
  for (const auto& c : std::vector<Case>{
           {"three up, remove another", both, {1, 2, 3}, 2, true},
           {"three up, remove this one", both, {1, 2, 3}, 1, true},
           {"one down, remove it", {{2, TP(seconds(50))}}, {1, 2, 3}, 3, true},
           {"one down, remove one that is up", {{2, TP(seconds(50))}}, {1, 2, 3}, 2, false},
           {"one down, remove this one", {{2, TP(seconds(50))}}, {1, 2, 3}, 1, false},
           {"one only just back, remove it", {{2, TP(seconds(50))}, {3, TP(seconds(150))}}, {1, 2, 3}, 3, false},
           {"five, two down, remove one that is up", {{2, TP(seconds(50))}, {3, TP(seconds(50))}}, {1, 2, 3, 4, 5},
            2, false},
           {"five, one down, remove one that is up",
            {{2, TP(seconds(50))}, {3, TP(seconds(50))}, {4, TP(seconds(50))}}, {1, 2, 3, 4, 5}, 2, true},
           {"alone, remove this one", {}, {1}, 1, false},
       }) {
    ActiveSince t = [&](uint64_t id) { return c.active.count(id) ? c.active.at(id) : TP{}; };
    EXPECT_EQ(RemovalKeepsActiveQuorum(t, since, 1, c.members, c.remove), c.keeps) << c.name;
  }
}

TEST(ClusterUtilTest, ATimedOutProposalIsToldApartByItsLikelyCause) {
  using TP = std::chrono::system_clock::time_point;
  using std::chrono::seconds;
  // Two of the rows below bracket the window before a new leader in which that election is blamed:
  // with this time-out a start 1 s earlier is inside it and one 3 s earlier is outside.
  const auto election = std::chrono::milliseconds(1000);
  // Members 1 (us), 2 and 3; 2 connected since 50 s, 3 since 150 s.
  std::map<uint64_t, TP> active = {{2, TP(seconds(50))}, {3, TP(seconds(150))}};
  // These times decide the connection rows. A leader that started at 120 s has itself and member
  // 2, a quorum; one that started at 40 s has only itself, since member 2 connected at 50 s. A
  // follower looks at its leader alone: member 3 connected at 150 s, after 120 s, so the
  // connection is blamed.
  ActiveSince t = [&](uint64_t id) { return active.count(id) ? active[id] : TP{}; };
  const std::vector<uint64_t> three = {1, 2, 3};
  const TP never{};
  struct Case {
    const char* name;
    TP start, seen;
    uint64_t lead;
    const base::ErrorKind* want;
  } cases[] = {
      {"1 s before a new leader", TP(seconds(99)), TP(seconds(100)), 2, &kErrTimedOutLeaderFailure},
      {"3 s before a new leader", TP(seconds(97)), TP(seconds(100)), 2, &kErrRequestTimedOut},
      {"after the new leader", TP(seconds(101)), TP(seconds(100)), 2, &kErrRequestTimedOut},
      {"no leader", TP(seconds(120)), never, 0, &kErrRequestTimedOut},
      {"leader with a quorum since before", TP(seconds(120)), never, 1, &kErrRequestTimedOut},
      {"leader whose quorum came later", TP(seconds(40)), never, 1, &kErrTimedOutConnectionLost},
      {"follower of a leader connected before", TP(seconds(120)), never, 2, &kErrRequestTimedOut},
      {"follower of a leader connected after", TP(seconds(120)), never, 3, &kErrTimedOutConnectionLost},
  };
  for (const auto& c : cases) {
    base::Status st = TimeoutCause(c.start, c.seen, election, c.lead, 1, t, three);
    EXPECT_TRUE(base::Is(st, *c.want)) << c.name << ": " << st.ToString();
  }
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver
