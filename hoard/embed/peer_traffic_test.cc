// Two members over their real peer listeners, with the server's traffic
// switches: while the members are cut off from each other, or send nothing,
// no write commits; mended or resumed, writes commit and reach both.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/testing/held_port.h"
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

TEST(PeerTrafficTest, NoWriteCommitsWhileCutOffOrSilentAndEveryWriteAfter) {
  base::testing::TempDir dir_a, dir_b;
  base::testing::HeldPort peer_port_a, client_a, peer_port_b, client_b;
  const std::string peer_a = "http://" + peer_port_a.addr(), peer_b = "http://" + peer_port_b.addr();
  auto config = [&](const std::string& dir, const std::string& client, const std::string& peer,
                    const std::string& name) {
    Config c = SingleMemberConfig(dir, client, peer);
    c.Name = name;
    c.InitialCluster = "a=" + peer_a + ",b=" + peer_b;
    c.TickMs = 10;
    c.ElectionMs = 100;
    return c;
  };
  auto a = StartHoard(config(dir_a.path(), client_a.url(), peer_a, "a"));
  ASSERT_TRUE(a.ok()) << a.status().ToString();
  auto b = StartHoard(config(dir_b.path(), client_b.url(), peer_b, "b"));
  ASSERT_TRUE(b.ok()) << b.status().ToString();
  HoardServer& sa = (*a)->Server();
  HoardServer& sb = (*b)->Server();
  ASSERT_TRUE(sa.ReadyNotify().WaitFor(std::chrono::seconds(60)));
  ASSERT_TRUE(sb.ReadyNotify().WaitFor(std::chrono::seconds(60)));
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
  EXPECT_TRUE((*b)->Stop().ok());
  EXPECT_TRUE((*a)->Stop().ok());
}

}  // namespace
}  // namespace unicorv::hoard::embed
