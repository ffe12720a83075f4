// Transports of two and three members over loopback, carrying real Raft
// messages both ways.
#include "hoard/rafthttp/transport.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/testing/held_port.h"
#include "base/testing/log_capture.h"
#include "hoard/hoardserver/stats/stats.h"
#include "hoard/rafthttp/errors.h"
#include "hoard/rafthttp/fake_raft_test.h"
#include "hoard/rafthttp/handlers.h"

namespace unicorv::hoard::rafthttp {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t kCluster = 0xc1;

class StringReadCloser : public pkg::ioutil::ReadCloser {
 public:
  explicit StringReadCloser(std::string d) : d_(std::move(d)) {}
  base::Result<size_t> Read(void* p, size_t n) override {
    n = std::min(n, d_.size() - pos_);
    std::memcpy(p, d_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Status Close() override { return base::OkStatus(); }

 private:
  std::string d_;
  size_t pos_ = 0;
};

// One member: its transport, its Raft side and its peer listener.
struct Member {
  Member(uint64_t id, std::filesystem::path dir, std::string listen = "127.0.0.1:0", uint64_t cluster = kCluster,
         int64_t max_snapshot_bytes = 512ll << 20)
      : id(id), dir(std::move(dir)) {
    t.MaxSnapshotBytes = max_snapshot_bytes;
    std::filesystem::create_directories(this->dir);
    snapshotter = std::make_unique<snap::Snapshotter>(this->dir.string());
    if (listen.starts_with("unix:")) {
      // A socket named by the URL's host, in the working directory.
      addr = listen.substr(5);
      scheme = "unix://";
      lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::memcpy(sa.sun_path, addr.data(), std::min(addr.size(), sizeof(sa.sun_path) - 1));
      EXPECT_EQ(::bind(lfd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)), 0);
      EXPECT_EQ(::listen(lfd, 16), 0);
    } else {
      auto fd = base::http::Listen(listen);
      EXPECT_TRUE(fd.ok()) << fd.status().ToString();
      lfd = *fd;
      addr = base::http::LocalAddress(lfd);
    }
    t.ID = types::ID(id);
    t.URLs = *types::NewURLs({url()});
    t.ClusterID = types::ID(cluster);
    t.raft = &raft;
    t.Snapshotter = snapshotter.get();
    t.LeaderStats = &leader_stats;
    t.ErrorC = std::make_shared<ErrorChan>(1);
    t.IsMemberFn = [](types::ID) { return true; };
    t.StreamReadTimeout = 2000ms;
    EXPECT_TRUE(t.Start().ok());
    base::http::ServerOptions so;
    so.max_body_bytes = 16 << 20;
    server = std::move(base::http::Server::New(WithStreamedSnapshots(t.Handler()), so)).value();
    serve = std::thread([this] { (void)server->Serve(lfd); });
  }
  ~Member() { Down(); }

  // The member's process goes away: listener and transport.
  void Down() {
    if (!server) return;
    (void)server->Stop();
    serve.join();
    ::close(lfd);
    EXPECT_TRUE(t.Stop().ok());
    server.reset();
  }
  std::string url() const { return scheme + addr; }

  uint64_t id;
  std::filesystem::path dir;
  FakeRaft raft;
  hoardserver::stats::LeaderStats leader_stats{"x"};
  std::unique_ptr<snap::Snapshotter> snapshotter;
  Transport t;
  int lfd = -1;
  std::string scheme = "http://";
  std::string addr;
  std::unique_ptr<base::http::Server> server;
  std::thread serve;
};

raftpb::Message Msg(raftpb::MessageType type, uint64_t from, uint64_t to, uint64_t index = 0) {
  raftpb::Message m;
  m.Type = type;
  m.From = from;
  m.To = to;
  m.Term = 2;
  m.LogTerm = 2;
  m.Index = index;
  if (type == raftpb::MsgApp) {
    raftpb::Entry e;
    e.Term = 2;
    e.Index = index + 1;
    e.Data = "put k v";
    m.Entries.push_back(e);
  }
  return m;
}

bool Got(FakeRaft& r, raftpb::MessageType type, uint64_t from) {
  return r.WaitFor([&](FakeRaft& f) {
    for (const auto& m : f.received_locked())
      if (m.Type == type && m.From == from) return true;
    return false;
  });
}

// Connections of this network namespace, over IPv4 loopback, that are
// established towards `port` (the client ends of connections to a listener).
int EstablishedTo(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the title line
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    auto colon = remote.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port && state == "01") ++n;
  }
  return n;
}

int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

bool StreamsUp(Transport& t, uint64_t peer) {
  for (int i = 0; i < 2000; ++i) {
    auto p = t.Get(types::ID(peer));
    if (p && p->StreamWorkingForTest(StreamType::kMessage) && p->StreamWorkingForTest(StreamType::kMsgAppV2))
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class TransportTest : public ::testing::Test {
 protected:
  std::filesystem::path Dir(const std::string& name) {
    auto d = std::filesystem::temp_directory_path() /
             ("rafthttp-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + name);
    std::filesystem::remove_all(d);
    dirs_.push_back(d);
    return d;
  }
  // An address nothing serves, held for the test (see HeldPort).
  std::string HeldAddress() { return held_.emplace_back().addr(); }
  void TearDown() override {
    for (auto& d : dirs_) std::filesystem::remove_all(d);
  }
  std::vector<std::filesystem::path> dirs_;
  std::deque<base::testing::HeldPort> held_;
};

TEST_F(TransportTest, ThreeMembersStreamToEachOther) {
  Member a(1, Dir("a")), b(2, Dir("b")), c(3, Dir("c"));
  std::vector<Member*> all = {&a, &b, &c};
  for (Member* x : all)
    for (Member* y : all)
      if (x != y) ASSERT_TRUE(x->t.AddPeer(types::ID(y->id), {y->url()}).ok());
  for (Member* x : all)
    for (Member* y : all)
      if (x != y) ASSERT_TRUE(StreamsUp(x->t, y->id)) << x->id << "->" << y->id;

  // Appends go over msgappv2, the rest over the message stream; both arrive
  // as sent.
  for (Member* x : all) {
    std::vector<raftpb::Message> out;
    for (Member* y : all) {
      if (x == y) continue;
      out.push_back(Msg(raftpb::MsgApp, x->id, y->id, 0));
      out.push_back(Msg(raftpb::MsgHeartbeat, x->id, y->id));
      out.push_back(Msg(raftpb::MsgProp, x->id, y->id));
    }
    x->t.Send(out);
  }
  for (Member* y : all) {
    for (Member* x : all) {
      if (x == y) continue;
      EXPECT_TRUE(Got(y->raft, raftpb::MsgApp, x->id));
      EXPECT_TRUE(Got(y->raft, raftpb::MsgHeartbeat, x->id));
      EXPECT_TRUE(Got(y->raft, raftpb::MsgProp, x->id));
    }
  }
  for (const auto& m : b.raft.Received()) {
    if (m.Type == raftpb::MsgApp && m.From == 1) {
      EXPECT_EQ(m, Msg(raftpb::MsgApp, 1, 2, 0));
    }
  }
  EXPECT_GT(a.leader_stats.Follower("2")->Get().Counts.Success, 0u);
  EXPECT_NE(a.t.ActiveSince(types::ID(2)), std::chrono::system_clock::time_point{});
}

// Peer URLs "unix://host:port": streams and posts reach the socket of that name
// in the working directory (this test's own directory; each case runs in a
// process of its own).
TEST_F(TransportTest, MembersOverUnixSockets) {
  const auto dir = Dir("unix");
  std::filesystem::create_directories(dir);
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  {
    // Peer URLs name a host and a port: "unix://a.sock:1" is the socket "a.sock:1".
    Member a(1, Dir("a"), "unix:a.sock:1"), b(2, Dir("b"), "unix:b.sock:1");
    ASSERT_TRUE(a.t.AddPeer(types::ID(2), {b.url()}).ok());
    ASSERT_TRUE(b.t.AddPeer(types::ID(1), {a.url()}).ok());
    ASSERT_TRUE(StreamsUp(a.t, 2));
    ASSERT_TRUE(StreamsUp(b.t, 1));
    a.t.Send({Msg(raftpb::MsgApp, 1, 2, 0), Msg(raftpb::MsgHeartbeat, 1, 2)});
    EXPECT_TRUE(Got(b.raft, raftpb::MsgApp, 1));
    EXPECT_TRUE(Got(b.raft, raftpb::MsgHeartbeat, 1));
  }
  std::filesystem::current_path(cwd);
}

TEST_F(TransportTest, PipelineCarriesMessagesWhileNoStreamIsUp) {
  Member a(1, Dir("a")), b(2, Dir("b"));
  // b has no peer for a: it opens no streams to a, and refuses a's.
  ASSERT_TRUE(a.t.AddPeer(types::ID(2), {b.url()}).ok());
  a.t.Send({Msg(raftpb::MsgHeartbeat, 1, 2), Msg(raftpb::MsgApp, 1, 2, 5)});
  EXPECT_TRUE(Got(b.raft, raftpb::MsgHeartbeat, 1));
  EXPECT_TRUE(Got(b.raft, raftpb::MsgApp, 1));
  EXPECT_FALSE(a.t.Get(types::ID(2))->StreamWorkingForTest(StreamType::kMessage));
  EXPECT_EQ(a.t.ActiveSince(types::ID(7)), std::chrono::system_clock::time_point{});
}

TEST_F(TransportTest, StopClosesTheConnectionsItKeptToPeers) {
  Member a(1, Dir("a")), b(2, Dir("b"));
  // b has no peer for a, so a's messages go by pipeline posts, whose
  // connection a keeps for the next post.
  ASSERT_TRUE(a.t.AddPeer(types::ID(2), {b.url()}).ok());
  a.t.Send({Msg(raftpb::MsgApp, 1, 2, 5)});
  ASSERT_TRUE(Got(b.raft, raftpb::MsgApp, 1));
  ASSERT_GE(EstablishedTo(PortOf(b.addr)), 1);
  // The transport object stays; its stop alone must let go of b.
  ASSERT_TRUE(a.t.Stop().ok());
  EXPECT_EQ(EstablishedTo(PortOf(b.addr)), 0);
}

TEST_F(TransportTest, SnapshotArrivesWithItsDatabase) {
  Member a(1, Dir("a")), b(2, Dir("b"));
  ASSERT_TRUE(a.t.AddPeer(types::ID(2), {b.url()}).ok());
  ASSERT_TRUE(b.t.AddPeer(types::ID(1), {a.url()}).ok());

  raftpb::Message m = Msg(raftpb::MsgSnap, 1, 2);
  m.Snapshot.Metadata.Index = 77;
  m.Snapshot.Metadata.Term = 2;
  std::string db(3 << 20, '\0');
  for (size_t i = 0; i < db.size(); ++i) db[i] = static_cast<char>(i * 31);
  auto sm = snap::NewMessage(m, std::make_unique<StringReadCloser>(db), static_cast<int64_t>(db.size()));
  std::shared_ptr<snap::CloseQueue> done = sm->CloseNotify();
  a.t.SendSnapshot(std::move(sm));
  EXPECT_TRUE(done->Wait());  // the close notification reports success

  EXPECT_TRUE(Got(b.raft, raftpb::MsgSnap, 1));
  std::ifstream f(*b.snapshotter->DBFilePath(77), std::ios::binary);
  std::string saved((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(saved == db);
  EXPECT_TRUE(a.raft.WaitFor([](FakeRaft& r) {
    return !r.snapshots_locked().empty() && r.snapshots_locked()[0] == std::make_pair(uint64_t{2}, SnapshotStatus::kFinished);
  }));

  // To a member that is no peer the snapshot is closed as failed at once.
  auto lost = snap::NewMessage(Msg(raftpb::MsgSnap, 1, 9), std::make_unique<StringReadCloser>("x"), 1);
  std::shared_ptr<snap::CloseQueue> lost_done = lost->CloseNotify();
  a.t.SendSnapshot(std::move(lost));
  EXPECT_FALSE(lost_done->Wait());
}

TEST_F(TransportTest, TooLargeSnapshotIsRefusedBeforeItIsRead) {
  Member a(1, Dir("a"), "127.0.0.1:0", kCluster, 1 << 20), b(2, Dir("b"));
  ASSERT_TRUE(a.t.AddPeer(types::ID(2), {b.url()}).ok());
  auto sm = snap::NewMessage(Msg(raftpb::MsgSnap, 1, 2), std::make_unique<StringReadCloser>(std::string(2 << 20, 'x')),
                             2 << 20);
  std::shared_ptr<snap::CloseQueue> done = sm->CloseNotify();
  a.t.SendSnapshot(std::move(sm));
  EXPECT_FALSE(done->Wait());
  EXPECT_TRUE(a.raft.WaitFor([](FakeRaft& r) {
    return !r.snapshots_locked().empty() && r.snapshots_locked()[0].second == SnapshotStatus::kFailed;
  }));
  EXPECT_TRUE(b.raft.Received().empty());
}

TEST_F(TransportTest, PeerGoesAwayAndComesBack) {
  auto a = std::make_unique<Member>(1, Dir("a"));
  // b's address stays held while b is away, so that b can come back to it.
  std::string b_addr = HeldAddress();
  auto b = std::make_unique<Member>(2, Dir("b"), b_addr);
  ASSERT_TRUE(a->t.AddPeer(types::ID(2), {b->url()}).ok());
  ASSERT_TRUE(b->t.AddPeer(types::ID(1), {a->url()}).ok());
  ASSERT_TRUE(StreamsUp(a->t, 2));

  b.reset();  // b's process ends
  // a notices: its writers lose their connections and messages are reported
  // unreachable once they cannot go out.
  for (int i = 0; i < 2000 && a->t.Get(types::ID(2))->StreamWorkingForTest(StreamType::kMessage); ++i)
    std::this_thread::sleep_for(10ms);
  a->t.Send({Msg(raftpb::MsgHeartbeat, 1, 2)});
  EXPECT_TRUE(a->raft.WaitFor([](FakeRaft& r) { return !r.unreachable_locked().empty(); }));

  // b comes back on the same address: a's readers dial it again.
  b = std::make_unique<Member>(2, Dir("b2"), b_addr);
  ASSERT_TRUE(b->t.AddPeer(types::ID(1), {a->url()}).ok());
  ASSERT_TRUE(StreamsUp(a->t, 2));
  a->t.Send({Msg(raftpb::MsgApp, 1, 2, 3)});
  EXPECT_TRUE(Got(b->raft, raftpb::MsgApp, 1));
}

// A cut member is sent nothing, and Raft is not told of what was dropped;
// once mended it is sent to again. A remote, only a pipeline, is cut and
// mended alike.
TEST_F(TransportTest, CutMembersAreSentNothingUntilMended) {
  Member a(1, Dir("a")), b(2, Dir("b")), c(3, Dir("c"));
  ASSERT_TRUE(a.t.AddPeer(types::ID(2), {b.url()}).ok());
  ASSERT_TRUE(b.t.AddPeer(types::ID(1), {a.url()}).ok());
  ASSERT_TRUE(a.t.AddRemote(types::ID(3), {c.url()}).ok());
  ASSERT_TRUE(StreamsUp(a.t, 2));
  auto indexes = [](Member& m) {
    std::vector<uint64_t> out;
    for (const auto& x : m.raft.Received()) out.push_back(x.Index);
    return out;
  };
  auto got = [](Member& m, uint64_t index) {
    return m.raft.WaitFor([&](FakeRaft& r) {
      for (const auto& x : r.received_locked())
        if (x.Index == index) return true;
      return false;
    });
  };
  a.t.Send({Msg(raftpb::MsgHeartbeat, 1, 3, 1)});
  ASSERT_TRUE(got(c, 1));

  a.t.CutPeer(types::ID(2));
  a.t.CutPeer(types::ID(3));
  a.t.Send({Msg(raftpb::MsgHeartbeat, 1, 2, 2), Msg(raftpb::MsgHeartbeat, 1, 3, 2)});
  a.t.MendPeer(types::ID(2));
  a.t.MendPeer(types::ID(3));
  a.t.Send({Msg(raftpb::MsgHeartbeat, 1, 2, 3), Msg(raftpb::MsgHeartbeat, 1, 3, 3)});
  ASSERT_TRUE(got(b, 3));
  ASSERT_TRUE(got(c, 3));
  // b's messages come over one stream, in order: one sent while cut would
  // have come first.
  EXPECT_EQ(indexes(b), std::vector<uint64_t>{3});
  EXPECT_EQ(indexes(c), (std::vector<uint64_t>{1, 3}));
  for (uint64_t id : a.raft.Unreachable()) EXPECT_NE(id, 2u);
}

// A member known both as a peer and as a remote is served by its peer, and
// only appends a peer carries count as sent by this member.
TEST_F(TransportTest, APeerServesItsMemberBeforeARemote) {
  Member a(1, Dir("a")), b(2, Dir("b")), c(3, Dir("c"));
  hoardserver::stats::ServerStats stats("a", "1");
  stats.Initialize();
  a.t.ServerStats = &stats;
  auto got = [](Member& m, uint64_t index) {
    return m.raft.WaitFor([&](FakeRaft& r) {
      for (const auto& x : r.received_locked())
        if (x.Index == index) return true;
      return false;
    });
  };
  // First a remote of member 2, whose pipeline leads to c.
  ASSERT_TRUE(a.t.AddRemote(types::ID(2), {c.url()}).ok());
  a.t.Send({Msg(raftpb::MsgApp, 1, 2, 1)});
  ASSERT_TRUE(got(c, 1));
  // Then a peer at b: the remote stays, and adding it again changes nothing.
  ASSERT_TRUE(a.t.AddPeer(types::ID(2), {b.url()}).ok());
  ASSERT_TRUE(a.t.AddRemote(types::ID(2), {c.url()}).ok());
  ASSERT_EQ(a.t.RemoteIDs().size(), 1u);
  EXPECT_EQ(a.t.RemoteIDs()[0].value, 2u);
  a.t.Send({Msg(raftpb::MsgApp, 1, 2, 2)});
  ASSERT_TRUE(got(b, 2));
  for (const auto& m : c.raft.Received()) EXPECT_EQ(m.Index, 1u);
  EXPECT_NE(stats.JSON().find("\"sendAppendRequestCnt\":1"), std::string::npos) << stats.JSON();
}

TEST_F(TransportTest, RemovedMemberIsRefusedAndTold) {
  Member a(1, Dir("a")), b(2, Dir("b"));
  b.raft.Remove(1);
  ASSERT_TRUE(b.t.AddPeer(types::ID(1), {a.url()}).ok());
  ASSERT_TRUE(a.t.AddPeer(types::ID(2), {b.url()}).ok());
  a.t.Send({Msg(raftpb::MsgHeartbeat, 1, 2)});
  // a's streams get 410 and its posts 403: both hand the same critical error
  // to the server.
  auto err = a.t.ErrorC->RecvFor(20s);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, ErrRemovedMember());
  EXPECT_TRUE(b.raft.Received().empty());
}

TEST_F(TransportTest, ForeignClusterIsRefused) {
  Member a(1, Dir("a")), b(2, Dir("b"), "127.0.0.1:0", 0xdead);
  ASSERT_TRUE(a.t.AddPeer(types::ID(2), {b.url()}).ok());
  a.t.Send({Msg(raftpb::MsgHeartbeat, 1, 2)});
  EXPECT_TRUE(a.raft.WaitFor([](FakeRaft& r) { return !r.unreachable_locked().empty(); }));
  EXPECT_TRUE(b.raft.Received().empty());
}

// Raft learns of an unreachable peer on the transport's own threads and may
// send again from inside that callback; removing the peer meanwhile must
// not wait on a thread that waits on the transport.
TEST_F(TransportTest, RemovingAPeerWhileRaftSendsFromItsCallback) {
  struct EchoRaft : FakeRaft {
    Transport* t = nullptr;
    std::atomic<int> reports{0};
    void ReportUnreachable(uint64_t id) override {
      ++reports;
      t->Send({Msg(raftpb::MsgHeartbeat, 1, id)});
    }
  } raft;
  std::string dead = "http://" + HeldAddress();  // nothing listens there

  Transport t;
  raft.t = &t;
  t.ID = types::ID(1);
  t.ClusterID = types::ID(kCluster);
  t.raft = &raft;
  ASSERT_TRUE(t.Start().ok());
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(t.AddPeer(types::ID(2), {dead}).ok());
    t.Send({Msg(raftpb::MsgHeartbeat, 1, 2)});
    while (raft.reports < round + 1) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(t.RemovePeer(types::ID(2)).ok());
  }
  EXPECT_TRUE(t.Stop().ok());
}

TEST_F(TransportTest, UpdatePeerMovesToTheNewURLs) {
  Member a(1, Dir("a")), b(2, Dir("b"));
  std::string dead = "http://" + HeldAddress();  // nothing listens there
  ASSERT_TRUE(b.t.AddPeer(types::ID(1), {a.url()}).ok());
  ASSERT_TRUE(a.t.AddPeer(types::ID(2), {dead}).ok());
  ASSERT_TRUE(a.t.UpdatePeer(types::ID(2), {b.url()}).ok());
  ASSERT_TRUE(StreamsUp(a.t, 2));
  a.t.Send({Msg(raftpb::MsgApp, 1, 2, 0)});
  EXPECT_TRUE(Got(b.raft, raftpb::MsgApp, 1));
  EXPECT_FALSE(a.t.UpdatePeer(types::ID(2), {"ftp://x:1"}).ok());
  EXPECT_TRUE(a.t.UpdatePeer(types::ID(9), {"ftp://x:1"}).ok());  // no such peer: nothing to do
}

TEST_F(TransportTest, ProberFollowsHealth) {
  Member b(2, Dir("b"));
  std::string dead = "http://" + HeldAddress();  // nothing listens there
  base::http::Client client;
  Prober p(&client, 5ms);
  p.AddPeer("2", {dead, b.url()});  // the first URL fails, the prober moves on
  ASSERT_TRUE(p.Status("2").has_value());
  bool healthy = false;
  for (int i = 0; i < 2000 && !healthy; ++i) {
    healthy = p.Status("2")->healthy;
    if (!healthy) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(healthy);
  EXPECT_GT(p.Status("2")->srtt.count(), 0);
  b.Down();
  bool down = false;
  for (int i = 0; i < 2000 && !down; ++i) {
    down = !p.Status("2")->healthy;
    if (!down) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(down);
  EXPECT_FALSE(p.Status("2")->last_error.empty());
  p.Remove("2");
  EXPECT_FALSE(p.Status("2").has_value());
}

// A URL that takes the connection and never answers fails its probe, and
// the prober goes on to the member's next URL.
TEST_F(TransportTest, ProberGivesUpAURLThatNeverAnswers) {
  Member b(2, Dir("b"));
  auto silent = base::http::Listen("127.0.0.1:0");  // connections wait in its backlog
  ASSERT_TRUE(silent.ok());
  base::http::Client client;
  Prober p(&client, 5ms);
  p.AddPeer("2", {"http://" + base::http::LocalAddress(*silent), b.url()});
  bool healthy = false;
  for (int i = 0; i < 6000 && !healthy; ++i) {
    healthy = p.Status("2")->healthy;
    if (!healthy) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(healthy) << "still waiting on the silent URL: " << p.Status("2")->last_error;
  p.RemoveAll();
  ::close(*silent);
}

// A peer that takes connections but never answers: each stream's wait for
// its answer is given up after the stream read time-out and dialled again,
// instead of holding the stream down for ever.
TEST_F(TransportTest, AStreamDialAPeerNeverAnswersIsRetried) {
  Member a(1, Dir("a"));
  auto lfd = base::http::Listen("127.0.0.1:0");
  ASSERT_TRUE(lfd.ok());
  ASSERT_TRUE(a.t.AddPeer(types::ID(2), {"http://" + base::http::LocalAddress(*lfd)}).ok());
  std::vector<int> held;  // accepted, read, never answered
  int message_dials = 0;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (message_dials < 2 && std::chrono::steady_clock::now() < until) {
    pollfd p{*lfd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    int c = ::accept4(*lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    held.push_back(c);
    std::string head;
    char buf[512];
    pollfd q{c, POLLIN, 0};
    while (head.find("\r\n") == std::string::npos && ::poll(&q, 1, 10000) > 0) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (head.starts_with("GET /raft/stream/message/1 ")) ++message_dials;
  }
  EXPECT_EQ(message_dials, 2) << "the first dial was never given up";
  a.Down();
  for (int c : held) ::close(c);
  ::close(*lfd);
}

// Messages the server marked unsendable (To 0) go nowhere and leave no
// line; one for a member the transport does not know leaves one debug line
// and is not reported unreachable; an append counts in the server's
// statistics as soon as it is handed to a peer, whatever becomes of it.
TEST_F(TransportTest, SendSkipsUnaddressedAndUnknownTargets) {
  Member a(1, Dir("a"));
  hoardserver::stats::ServerStats stats("a", "1");
  stats.Initialize();
  a.t.ServerStats = &stats;
  base::testing::ScopedVerbosity v(4);
  base::testing::LogCapture log;
  a.t.Send({Msg(raftpb::MsgHeartbeat, 1, 0), Msg(raftpb::MsgHeartbeat, 1, 2), Msg(raftpb::MsgApp, 1, 2)});
  auto ignored = [&](const std::string& line) { return line.starts_with("ignored message"); };
  std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), ignored), 2) << ::testing::PrintToString(lines);
  EXPECT_TRUE(log.Has("ignored message MsgHeartbeat (sent to unknown peer 2)"));
  EXPECT_TRUE(log.Has("ignored message MsgApp (sent to unknown peer 2)"));
  EXPECT_TRUE(a.raft.Unreachable().empty());
  EXPECT_NE(stats.JSON().find("\"sendAppendRequestCnt\":0"), std::string::npos) << stats.JSON();

  ASSERT_TRUE(a.t.AddPeer(types::ID(3), {"http://" + HeldAddress()}).ok());
  a.t.Send({Msg(raftpb::MsgApp, 1, 3, 5)});
  EXPECT_NE(stats.JSON().find("\"sendAppendRequestCnt\":1"), std::string::npos) << stats.JSON();
}

TEST_F(TransportTest, StoppedTransport) {
  Member a(1, Dir("a"));
  ASSERT_TRUE(a.t.AddPeer(types::ID(3), {"http://127.0.0.1:1"}).ok());
  a.t.RequestStop();
  EXPECT_EQ(a.t.AddPeer(types::ID(2), {"http://127.0.0.1:1"}).message(), "transport stopped");
  EXPECT_TRUE(a.t.AddRemote(types::ID(2), {"http://127.0.0.1:1"}).ok());
  EXPECT_EQ(a.t.Get(types::ID(2)), nullptr);
  a.t.Send({Msg(raftpb::MsgHeartbeat, 1, 2)});  // ignored
  EXPECT_FALSE(a.t.RemovePeer(types::ID(2)).ok());
  EXPECT_TRUE(a.t.Wait(base::Service::Clock::time_point::max()).ok());
  EXPECT_EQ(a.t.Get(types::ID(3)), nullptr);  // the teardown stopped it
  EXPECT_TRUE(a.t.Stop().ok());  // a second stop is harmless
}

// Files the peer clients cannot load fail the start, in the loader's words,
// before any peer is added; no send ever meets them.
TEST_F(TransportTest, StartRefusesTLSFilesThatDoNotLoad) {
  const auto dir = Dir("tls");
  std::filesystem::create_directories(dir);
  const std::string junk = (dir / "junk.pem").string();
  std::ofstream(junk) << "not a certificate";
  const std::string missing = (dir / "missing.pem").string();
  struct Case {
    const char* name;
    base::http::TlsFiles files;
    std::string want;
  } cases[] = {
      {"a certificate that is not there", {.cert_file = missing, .key_file = junk}, "open " + missing},
      {"a certificate that is no PEM", {.cert_file = junk, .key_file = junk}, "failed to find any PEM data"},
      {"a CA file that is not there", {.trusted_ca_file = missing}, "open " + missing},
      {"a key without its certificate", {.key_file = junk},
       "KeyFile and CertFile must both be present[key: " + junk + ", cert: ]"},
  };
  for (const auto& c : cases) {
    FakeRaft raft;
    Transport t;
    t.ID = types::ID(1);
    t.ClusterID = types::ID(kCluster);
    t.raft = &raft;
    t.ErrorC = std::make_shared<ErrorChan>(1);
    t.TLSInfo = c.files;
    base::Status st = t.Start();
    EXPECT_FALSE(st.ok()) << c.name;
    EXPECT_NE(st.message().find(c.want), std::string::npos) << c.name << ": " << st.message();
  }
}


// A caller that breaks the contract gets its fault back and a line naming
// it; the transport keeps the members it had.
TEST_F(TransportTest, ContractFaultsChangeNothing) {
  Member a(1, Dir("a"));
  ASSERT_TRUE(a.t.AddPeer(types::ID(3), {"http://127.0.0.1:1"}).ok());
  const std::shared_ptr<Peer> kept = a.t.Get(types::ID(3));
  struct Case {
    const char* name;
    std::function<base::Status()> op;
    std::string line;
  } cases[] = {
      {"a remote whose URL has a path", [&] { return a.t.AddRemote(types::ID(2), {"http://127.0.0.1:1/x"}); },
       "newURLs [http://127.0.0.1:1/x] should never fail: URL must not contain a path: http://127.0.0.1:1/x"},
      {"a peer without URLs", [&] { return a.t.AddPeer(types::ID(2), {}); },
       "newURLs [] should never fail: no valid URLs given"},
      {"new URLs of a peer, one without a port",
       [&] { return a.t.UpdatePeer(types::ID(3), {"http://127.0.0.1:2", "http://127.0.0.1"}); },
       "newURLs [http://127.0.0.1:2 http://127.0.0.1] should never fail: URL address does not have the form "
       "\"host:port\": http://127.0.0.1"},
      {"removal of an unknown peer", [&] { return a.t.RemovePeer(types::ID(2)); },
       "unexpected removal of unknown peer '2'"},
  };
  for (const auto& c : cases) {
    base::testing::LogCapture log;
    EXPECT_FALSE(c.op().ok()) << c.name;
    EXPECT_TRUE(log.Has(c.line)) << c.name << ": " << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(a.t.PeerIDs(), std::vector<types::ID>{types::ID(3)}) << c.name;
    EXPECT_TRUE(a.t.RemoteIDs().empty()) << c.name;
    EXPECT_EQ(a.t.Get(types::ID(3)), kept) << c.name;
  }
}

}  // namespace
}  // namespace unicorv::hoard::rafthttp
