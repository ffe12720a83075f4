// Two embedded members over their real peer listeners: one added after the
// leader compacted its log past the new member's start gets the leader's
// snapshot, database and all, through the peer listener's snapshot path.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/held_port.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "hoard/embed/hoard.h"
#include "hoard/embed/single_member.h"
#include "hoard/embed/v3server_adapter.h"
#include "hoard/hoardserver/api/v3rpc/server.h"
#include "hoard/hoardserver/context.h"
#include "hoard/hoardserver/server.h"

namespace unicorv::hoard::embed {
namespace {

namespace pb = ::hoardserverpb;
namespace v3rpc = hoardserver::api::v3rpc;
using hoardserver::Context;

Context Ctx() { return Context::WithTimeout(std::chrono::seconds(30)); }

// A member with the version-3 services on its client port, as the
// launcher's store has them.
struct Member {
  explicit Member(const Config& c) {
    Services hooks;
    hooks.RegisterServices = [this](grpc::ServerBuilder& b, hoardserver::HoardServer& s) {
      adapter = std::make_unique<V3ServerAdapter>(&s);
      rpc = std::make_unique<v3rpc::Server>(adapter.get());
      rpc->RegisterOn(b);
      (void)rpc->Start();
    };
    auto started = StartHoard(c, std::move(hooks));
    status = started.status();
    if (started.ok()) h = std::move(*started);
  }
  // The services' own loops (they ask the server for its leader) end
  // before the server goes.
  ~Member() {
    if (rpc) (void)rpc->Stop();
    if (h) EXPECT_TRUE(h->Stop().ok());
  }
  std::unique_ptr<V3ServerAdapter> adapter;
  std::unique_ptr<v3rpc::Server> rpc;
  base::Status status;
  std::unique_ptr<Hoard> h;
};

std::string Value(hoardserver::HoardServer& s, const std::string& key) {
  pb::RangeRequest r;
  r.set_key(key);
  r.set_serializable(true);  // this member's own copy
  auto got = s.Range(Ctx(), r);
  if (!got.ok() || got->kvs_size() == 0) return "";
  return got->kvs(0).value();
}

// Plain peers, and peers over TLS with certificates of their own making.
class CatchUpTest : public ::testing::TestWithParam<const char*> {};

TEST_P(CatchUpTest, AMemberAddedPastTheCompactedLogGetsTheSnapshotOverItsPeerListener) {
  base::testing::LogCapture log;
  base::testing::TempDir dir_a, dir_b;
  base::testing::HeldPort peer_port_a, client_a, peer_port_b, client_b;
  const std::string scheme = GetParam();
  const std::string peer_a = scheme + "://" + peer_port_a.addr(), peer_b = scheme + "://" + peer_port_b.addr();
  Config ca = SingleMemberConfig(dir_a.path(), client_a.url(), peer_a);
  ca.PeerAutoTLS = scheme == "https";
  ca.Name = "a";
  ca.InitialCluster = ca.InitialClusterFromName("a");
  ca.SnapCount = 100;
  ca.TickMs = 10;
  ca.ElectionMs = 100;
  Member a(ca);
  ASSERT_TRUE(a.status.ok()) << a.status.ToString();
  hoardserver::HoardServer& sa = a.h->Server();
  ASSERT_TRUE(sa.ReadyNotify().WaitFor(std::chrono::seconds(60)));

  // More entries than the leader keeps behind its snapshots, written by a
  // few writers at once so that the log batches them.
  constexpr int kWriters = 8, kEach = 700;
  const std::string big(4096, 'v');
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kEach; ++i) {
          pb::PutRequest p;
          p.set_key("k" + std::to_string(w) + "-" + std::to_string(i));
          p.set_value(big);
          ASSERT_TRUE(sa.Put(Ctx(), p).ok());
        }
      });
    }
  }
  pb::PutRequest last;
  last.set_key("last");
  last.set_value("written before b joined");
  ASSERT_TRUE(sa.Put(Ctx(), last).ok());

  auto added = sa.AddMember(Ctx(), std::vector<std::string>{peer_b});
  ASSERT_TRUE(added.ok()) << added.status().ToString();
  Config cb = SingleMemberConfig(dir_b.path(), client_b.url(), peer_b);
  cb.Name = "b";
  cb.PeerAutoTLS = ca.PeerAutoTLS;
  cb.ClusterState = "existing";
  cb.InitialCluster = "a=" + peer_a + ",b=" + peer_b;
  cb.TickMs = 10;
  cb.ElectionMs = 100;
  Member b(cb);
  ASSERT_TRUE(b.status.ok()) << b.status.ToString();
  hoardserver::HoardServer& sb = b.h->Server();

  // The first keys are in no log entry the leader still has: only the
  // snapshot's database can bring them.
  bool caught_up = false;
  for (int i = 0; i < 600 && !caught_up; ++i) {
    caught_up = Value(sb, "last") == "written before b joined" && Value(sb, "k0-0") == big;
    if (!caught_up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(caught_up);
  auto lines = log.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("raft applied incoming snapshot at index ");
  }));
}

INSTANTIATE_TEST_SUITE_P(Peers, CatchUpTest, ::testing::Values("http", "https"));

}  // namespace
}  // namespace unicorv::hoard::embed
