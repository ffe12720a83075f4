// Two members over their real peer listeners, with the server's traffic
// switches: while the members are cut off from each other, or send nothing,
// no write commits; mended or resumed, writes commit and reach both.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>

#include "base/testing/held_port.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "hoard/embed/hoard.h"
#include "hoard/embed/single_member.h"
#include "hoard/hoardserver/context.h"
#include "hoard/hoardserver/server.h"

namespace unicorv::hoard::embed {
namespace {

namespace pb = ::hoardserverpb;
using hoardserver::Context;
using hoardserver::HoardServer;

base::Status Put(HoardServer& s, const std::string& value, std::chrono::milliseconds limit) {
  pb::PutRequest p;
  p.set_key("k");
  p.set_value(value);
  return s.Put(Context::WithTimeout(limit), p).status();
}

// A write that commits once the members hear each other again; each try is
// bounded by its own time-out (an election may come first).
base::Status PutOnceHealed(HoardServer& s, const std::string& value) {
  base::Status last;
  for (int i = 0; i < 20; ++i) {
    last = Put(s, value, std::chrono::seconds(3));
    if (last.ok()) break;
  }
  return last;
}

// A linearizable read: answered once this member applied what the leader
// committed.
std::string Value(HoardServer& s) {
  pb::RangeRequest r;
  r.set_key("k");
  auto got = s.Range(Context::WithTimeout(std::chrono::seconds(30)), r);
  if (!got.ok() || got->kvs_size() == 0) return "";
  return got->kvs(0).value();
}

// Two members "a" and "b" over real peer listeners, with short ticks.
struct TwoMembers {
  base::testing::TempDir dir_a, dir_b;
  base::testing::HeldPort peer_port_a, client_a, peer_port_b, client_b;
  base::Result<std::unique_ptr<Hoard>> a = base::Internal("not started"), b = base::Internal("not started");

  Config MemberConfig(const std::string& dir, const std::string& client, const std::string& peer,
                      const std::string& name) {
    Config c = SingleMemberConfig(dir, client, peer);
    c.Name = name;
    c.InitialCluster = "a=http://" + peer_port_a.addr() + ",b=http://" + peer_port_b.addr();
    c.TickMs = 10;
    c.ElectionMs = 100;
    return c;
  }
  // Starts both and waits until both serve.
  void Start() {
    a = StartHoard(MemberConfig(dir_a.path(), client_a.url(), "http://" + peer_port_a.addr(), "a"));
    ASSERT_TRUE(a.ok()) << a.status().ToString();
    b = StartHoard(MemberConfig(dir_b.path(), client_b.url(), "http://" + peer_port_b.addr(), "b"));
    ASSERT_TRUE(b.ok()) << b.status().ToString();
    ASSERT_TRUE((*a)->Server().ReadyNotify().WaitFor(std::chrono::seconds(60)));
    ASSERT_TRUE((*b)->Server().ReadyNotify().WaitFor(std::chrono::seconds(60)));
  }
  ~TwoMembers() {
    if (b.ok()) EXPECT_TRUE((*b)->Stop().ok());
    if (a.ok()) EXPECT_TRUE((*a)->Stop().ok());
  }
};

TEST(PeerTrafficTest, NoWriteCommitsWhileCutOffOrSilentAndEveryWriteAfter) {
  TwoMembers m;
  ASSERT_NO_FATAL_FAILURE(m.Start());
  HoardServer& sa = (*m.a)->Server();
  HoardServer& sb = (*m.b)->Server();
  ASSERT_TRUE(PutOnceHealed(sa, "before").ok());

  struct Drill {
    const char* name;
    std::function<void()> silence, heal;
  };
  const Drill drills[] = {
      {"cut",
       [&] {
         sa.CutPeer(sb.ID());
         sb.CutPeer(sa.ID());
       },
       [&] {
         sa.MendPeer(sb.ID());
         sb.MendPeer(sa.ID());
       }},
      {"paused",
       [&] {
         sa.PauseSending();
         sb.PauseSending();
       },
       [&] {
         sa.ResumeSending();
         sb.ResumeSending();
       }},
  };
  for (const Drill& d : drills) {
    SCOPED_TRACE(d.name);
    d.silence();
    // Two members need both for a quorum: the write cannot commit.
    EXPECT_FALSE(Put(sa, std::string("during ") + d.name, std::chrono::seconds(1)).ok());
    d.heal();
    const std::string after = std::string("after ") + d.name;
    base::Status st = PutOnceHealed(sa, after);
    ASSERT_TRUE(st.ok()) << st.ToString();
    EXPECT_EQ(Value(sb), after);
  }
}

// A hand-over of leadership to the other member ends with a line that tells
// how long it took as a duration ("(took 105.2ms)").
TEST(PeerTrafficTest, LeadershipTransferTellsItsTimeAsADuration) {
  TwoMembers m;
  ASSERT_NO_FATAL_FAILURE(m.Start());
  HoardServer& sa = (*m.a)->Server();
  HoardServer& sb = (*m.b)->Server();
  ASSERT_TRUE(PutOnceHealed(sa, "before").ok());  // a leader is known to both
  HoardServer& leader = sa.Leader() == sa.ID() ? sa : sb;
  base::testing::LogCapture log;
  base::Status st = leader.TransferLeadership();
  ASSERT_TRUE(st.ok()) << st.ToString();
  const std::regex finished(R"(\S+ finished leadership transfer from \S+ to \S+ \(took [0-9][0-9.]*(ns|µs|ms|s|m[0-9.]+s)\))");
  int found = 0;
  for (const auto& l : log.Lines()) {
    if (l.find("finished leadership transfer") == std::string::npos) continue;
    ++found;
    EXPECT_TRUE(std::regex_match(l, finished)) << l;
  }
  EXPECT_EQ(found, 1);
}

}  // namespace
}  // namespace unicorv::hoard::embed
