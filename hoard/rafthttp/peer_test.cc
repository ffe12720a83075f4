// A peer's writers and its choice of channel, with stream connections made
// by hand in place of the stream handler.
#include "base/mutex.h"
#include "hoard/rafthttp/peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/http/detach_testing.h"
#include "base/http/test_util.h"
#include "hoard/rafthttp/codec.h"
#include "hoard/rafthttp/errors.h"
#include "hoard/pkg/ioutil/ioutil.h"
#include "hoard/rafthttp/fake_raft_test.h"
#include "hoard/rafthttp/metrics.h"

namespace unicorv::hoard::rafthttp {
namespace {

using namespace std::chrono_literals;

// The answer body of a stream request, readable by the test while the
// writer fills it.
class StreamRecorder : public base::http::ResponseWriter {
 public:
  base::Status Send(base::http::Response) override { return base::Internal("not a stream"); }
  base::Status StartStream(int, base::http::bh::fields) override { return base::OkStatus(); }
  base::Status WriteChunk(std::string_view data) override {
    base::MutexLock lock(mu_);
    if (fail_) return base::Unavailable("connection reset");
    body_.append(data);
    cv_.NotifyAll();
    return base::OkStatus();
  }
  bool Started() const override { return true; }

  void Fail() {
    base::MutexLock lock(mu_);
    fail_ = true;
  }
  // The frames written so far, read with the decoder of `t`, once at least
  // `n` have arrived (bounded wait).
  std::vector<raftpb::Message> WaitFrames(StreamType t, size_t n) {
    std::vector<raftpb::Message> out;
    base::MutexLock lock(mu_);
    cv_.WaitFor(lock, 20s, [&] {
      out = Decode(t);
      return out.size() >= n;
    });
    return out;
  }
  // The link heartbeats written so far on a message stream.
  size_t Heartbeats() {
    base::MutexLock lock(mu_);
    return Decode(StreamType::kMessage, true).size();
  }
  void WaitHeartbeats(size_t n) {
    base::MutexLock lock(mu_);
    cv_.Wait(lock, [&] { return Decode(StreamType::kMessage, true).size() >= n; });
  }

 private:
  // The records, or only the link heartbeats among them.
  std::vector<raftpb::Message> Decode(StreamType t, bool heartbeats = false) {
    struct R : ioutil::Reader {
      std::string_view d;
      base::Result<size_t> Read(void* p, size_t n) override {
        n = std::min(n, d.size());
        std::memcpy(p, d.data(), n);
        d.remove_prefix(n);
        return n;
      }
    } r;
    r.d = body_;
    std::unique_ptr<Decoder> dec;
    if (t == StreamType::kMessage) {
      dec = std::make_unique<MessageDecoder>(r);
    } else {
      dec = std::make_unique<MsgAppV2Decoder>(r, 2, 1);
    }
    std::vector<raftpb::Message> out;
    while (true) {
      auto m = dec->Decode();
      if (!m.ok()) break;
      if (IsLinkHeartbeat(*m) == heartbeats) out.push_back(*m);
    }
    return out;
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::string body_;
  bool fail_ = false;
};

raftpb::Message Msg(raftpb::MessageType t) {
  raftpb::Message m;
  m.Type = t;
  m.From = 1;
  m.To = 2;
  m.Term = 3;
  m.LogTerm = 3;
  return m;
}

TEST(StreamWriterTest, AttachReplaceAndStop) {
  FakeRaft raft;
  PeerStatus status(types::ID(2));
  StreamWriter w(types::ID(2), &status, nullptr, &raft);
  ASSERT_TRUE(w.Start().ok());
  EXPECT_EQ(w.TryOffer(Msg(raftpb::MsgHeartbeat)), std::nullopt);  // nothing attached

  StreamRecorder first, second;
  auto s1 = std::make_shared<ConnSink>(&first);
  ASSERT_TRUE(w.Attach({StreamType::kMessage, s1}));
  EXPECT_TRUE(w.Working());
  EXPECT_TRUE(status.IsActive());
  ASSERT_EQ(w.TryOffer(Msg(raftpb::MsgHeartbeat)), true);
  auto got = first.WaitFrames(StreamType::kMessage, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Msg(raftpb::MsgHeartbeat));

  // A newer connection of the same peer replaces the older one, whose
  // handler is released.
  auto s2 = std::make_shared<ConnSink>(&second);
  ASSERT_TRUE(w.Attach({StreamType::kMessage, s2}));
  EXPECT_TRUE(s1->IsClosed());
  ASSERT_EQ(w.TryOffer(Msg(raftpb::MsgVote)), true);
  EXPECT_EQ(second.WaitFrames(StreamType::kMessage, 1).size(), 1u);

  EXPECT_TRUE(w.Stop().ok());
  EXPECT_TRUE(s2->IsClosed());
  StreamRecorder third;
  EXPECT_FALSE(w.Attach({StreamType::kMessage, std::make_shared<ConnSink>(&third)}));
}

// Heartbeats follow the writer's clock: one per period that passes, and
// none while the clock stands still.
TEST(StreamWriterTest, HeartbeatsEveryPeriodOfItsClock) {
  FakeRaft raft;
  PeerStatus status(types::ID(2));
  base::clock::FakeClock clock;
  StreamWriter w(types::ID(2), &status, nullptr, &raft, &clock);
  ASSERT_TRUE(w.Start().ok());
  StreamRecorder rec;
  ASSERT_TRUE(w.Attach({StreamType::kMessage, std::make_shared<ConnSink>(&rec)}));
  ASSERT_EQ(w.TryOffer(Msg(raftpb::MsgVote)), true);
  ASSERT_EQ(rec.WaitFrames(StreamType::kMessage, 1).size(), 1u);
  EXPECT_EQ(rec.Heartbeats(), 0u);
  for (size_t i = 1; i <= 2; ++i) {
    clock.BlockUntilWaiters(1);
    clock.Step(StreamWriter::kHeartbeatPeriod);
    rec.WaitHeartbeats(i);
  }
  // A period missed whole is not made up.
  clock.BlockUntilWaiters(1);
  clock.Step(StreamWriter::kHeartbeatPeriod * 3);
  rec.WaitHeartbeats(3);
  clock.BlockUntilWaiters(1);
  EXPECT_EQ(rec.Heartbeats(), 3u);
  EXPECT_TRUE(w.Stop().ok());
}

TEST(StreamWriterTest, WriteFailureDetachesAndTellsRaft) {
  FakeRaft raft;
  PeerStatus status(types::ID(2));
  StreamWriter w(types::ID(2), &status, nullptr, &raft);
  ASSERT_TRUE(w.Start().ok());
  StreamRecorder conn;
  auto sink = std::make_shared<ConnSink>(&conn);
  ASSERT_TRUE(w.Attach({StreamType::kMsgAppV2, sink}));
  conn.Fail();
  ASSERT_EQ(w.TryOffer(Msg(raftpb::MsgApp)), true);
  EXPECT_TRUE(raft.WaitFor([](FakeRaft& r) { return !r.unreachable_locked().empty(); }));
  EXPECT_TRUE(sink->IsClosed());
  EXPECT_FALSE(w.Working());
  EXPECT_FALSE(status.IsActive());
  EXPECT_EQ(w.TryOffer(Msg(raftpb::MsgApp)), std::nullopt);
}

// Over a detached stream whose peer stopped reading: the writer waits for
// room, and its stop ends that wait and finishes the stream; room given
// lets the frames go on.
TEST(StreamWriterTest, APeerThatStopsReadingDoesNotHoldUpTheStop) {
  FakeRaft raft;
  for (bool stop : {true, false}) {
    PeerStatus status(types::ID(2));
    StreamWriter w(types::ID(2), &status, nullptr, &raft);
    ASSERT_TRUE(w.Start().ok());
    auto stream = std::make_shared<base::http::testing::FakeStream>();
    stream->set_limit(0);  // every write leaves the queue over its limit
    auto sink = ConnSink::Over(stream);
    ASSERT_TRUE(w.Attach({StreamType::kMessage, sink}));
    ASSERT_EQ(w.TryOffer(Msg(raftpb::MsgVote)), true);
    ASSERT_EQ(w.TryOffer(Msg(raftpb::MsgHeartbeat)), true);
    stream->WaitBody(1);  // the first frame went out; the writer waits for room
    if (stop) {
      EXPECT_TRUE(w.Stop().ok());
      EXPECT_TRUE(stream->finished());
      EXPECT_TRUE(sink->IsClosed());
      continue;
    }
    stream->GiveRoom();
    const size_t first = stream->body().size();
    stream->WaitBody(first + 1);  // the second frame followed
    EXPECT_TRUE(w.Working());
    // The stream's end (the peer gone) closes the sink and the writer lets go.
    stream->Finish();
    EXPECT_TRUE(sink->IsClosed());
    EXPECT_TRUE(w.Stop().ok());
  }
}

class PeerTest : public ::testing::Test {
 protected:
  PeerTest() {
    // Nothing listens on port 1: readers' dials and pipeline posts fail.
    ctx_.id = types::ID(1);
    ctx_.cluster_id = types::ID(0xc1);
    ctx_.raft = &raft_;
    ctx_.pipeline_client = &client_;
    ctx_.stream_client = &client_;
    ctx_.mlog = &mlog_;
    ctx_.max_snapshot_bytes = 1 << 20;
    peer_ = std::make_unique<Peer>(&ctx_, *types::NewURLs({"http://127.0.0.1:1"}), types::ID(2), nullptr);
    EXPECT_TRUE(peer_->Start().ok());
  }
  ~PeerTest() override { EXPECT_TRUE(peer_->Stop().ok()); }

  FakeRaft raft_;
  base::http::Client client_{base::http::ClientOptions{.dial_timeout = 1000ms}};
  pkg::logutil::MergeLogger mlog_{[](pkg::logutil::Level, std::string_view) {}, {}, false};
  PeerContext ctx_;
  std::unique_ptr<Peer> peer_;
};

TEST_F(PeerTest, EachMessageTakesItsChannel) {
  StreamRecorder app, msg;
  peer_->AttachOutgoingConn({StreamType::kMsgAppV2, std::make_shared<ConnSink>(&app)});
  peer_->AttachOutgoingConn({StreamType::kMessage, std::make_shared<ConnSink>(&msg)});

  peer_->Send(Msg(raftpb::MsgApp));
  peer_->Send(Msg(raftpb::MsgHeartbeat));
  peer_->Send(Msg(raftpb::MsgSnap));  // always the pipeline, which fails here
  auto a = app.WaitFrames(StreamType::kMsgAppV2, 1);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].Type, raftpb::MsgApp);
  auto m = msg.WaitFrames(StreamType::kMessage, 1);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].Type, raftpb::MsgHeartbeat);
  EXPECT_TRUE(raft_.WaitFor([](FakeRaft& r) {
    return !r.snapshots_locked().empty() &&
           r.snapshots_locked()[0] == std::make_pair(uint64_t{2}, SnapshotStatus::kFailed);
  }));
}

TEST_F(PeerTest, AppendsFallBackToTheMessageStream) {
  StreamRecorder msg;
  peer_->AttachOutgoingConn({StreamType::kMessage, std::make_shared<ConnSink>(&msg)});
  peer_->Send(Msg(raftpb::MsgApp));
  auto m = msg.WaitFrames(StreamType::kMessage, 1);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0], Msg(raftpb::MsgApp));
}

// A message that finds its queue full is dropped, and Raft is told: the
// member is unreachable and, for a snapshot, the snapshot failed. A paused
// peer drops without telling anyone.
TEST_F(PeerTest, AFullQueueTellsRaftOfTheDropUnlessPaused) {
  auto fd = base::http::Listen("127.0.0.1:0");  // never accepts: every post hangs
  ASSERT_TRUE(fd.ok());
  Peer stuck(&ctx_, *types::NewURLs({"http://" + base::http::LocalAddress(*fd)}), types::ID(2), nullptr);
  ASSERT_TRUE(stuck.Start().ok());
  // The pipeline's workers hold a few, its queue the next 64: the rest are dropped.
  for (int i = 0; i < 100; ++i) stuck.Send(Msg(raftpb::MsgSnap));
  const size_t unreachable = raft_.Unreachable().size();
  EXPECT_GT(unreachable, 0u);
  EXPECT_TRUE(raft_.WaitFor([&](FakeRaft& r) {
    return r.snapshots_locked().size() == unreachable &&
           std::all_of(r.snapshots_locked().begin(), r.snapshots_locked().end(), [](const auto& s) {
             return s == std::make_pair(uint64_t{2}, SnapshotStatus::kFailed);
           });
  }));

  stuck.Pause();
  for (int i = 0; i < 10; ++i) stuck.Send(Msg(raftpb::MsgSnap));
  EXPECT_EQ(raft_.Unreachable().size(), unreachable);
  // A worker that picks up its first message late frees a slot of the queue.
  stuck.Resume();
  for (int i = 0; i < 10; ++i) stuck.Send(Msg(raftpb::MsgSnap));
  EXPECT_GT(raft_.Unreachable().size(), unreachable);
  EXPECT_TRUE(stuck.Stop().ok());
  ::close(*fd);
}

// A remote only sends, through its pipeline: a Resume while it runs keeps
// the messages that pipeline holds, and a message that finds the queue full
// is dropped with the merged warning and no word to Raft (the member is not
// a peer Raft knows).
TEST_F(PeerTest, ARemoteKeepsItsPipelineAndDropsWithoutTellingRaft) {
  base::Mutex mu;
  base::CondVar cv;
  bool open = false;  // until then every post waits for its answer
  base::http::testing::TestServer srv([&](base::http::ServerRequest&, base::http::ResponseWriter& w) {
    {
      base::MutexLock l(mu);
      cv.Wait(l, [&] { return open; });
    }
    (void)w.Send(base::http::testing::Text(204, ""));
  });
  ASSERT_TRUE(srv.error.ok()) << srv.error.ToString();
  auto set_open = [&](bool v) {
    base::MutexLock l(mu);
    open = v;
    cv.NotifyAll();
  };
  struct Opener {
    std::function<void()> f;
    ~Opener() { f(); }
  } release{[&] { set_open(true); }};

  base::Mutex log_mu;
  std::vector<std::string> warnings;
  pkg::logutil::MergeLogger mlog(
      [&](pkg::logutil::Level level, std::string_view line) {
        base::MutexLock l(log_mu);
        if (level == pkg::logutil::Level::kWarning) warnings.emplace_back(line);
      },
      {}, false);
  PeerContext ctx = ctx_;
  ctx.mlog = &mlog;
  Remote remote(&ctx, *types::NewURLs({srv.Url("")}), types::ID(2));
  ASSERT_TRUE(remote.Start().ok());

  for (int i = 0; i < 10; ++i) remote.Send(Msg(raftpb::MsgSnap));
  remote.Resume();
  set_open(true);
  // Each snapshot delivered is reported finished, after the post marked the
  // member active.
  EXPECT_TRUE(raft_.WaitFor([](FakeRaft& r) {
    return std::count(r.snapshots_locked().begin(), r.snapshots_locked().end(),
                      std::make_pair(uint64_t{2}, SnapshotStatus::kFinished)) == 10;
  }));

  set_open(false);
  // The workers hold a few, the queue the next 64: the rest are dropped.
  for (int i = 0; i < 100; ++i) remote.Send(Msg(raftpb::MsgApp));
  EXPECT_TRUE(raft_.Unreachable().empty());
  {
    base::MutexLock l(log_mu);
    EXPECT_EQ(warnings, std::vector<std::string>{
                            "dropped internal raft message to 2 since sending buffer is full (bad/overloaded network)"});
  }
}

TEST_F(PeerTest, StoppedPeerClosesLateConnections) {
  EXPECT_TRUE(peer_->Stop().ok());
  StreamRecorder late;
  auto sink = std::make_shared<ConnSink>(&late);
  peer_->AttachOutgoingConn({StreamType::kMessage, sink});
  EXPECT_TRUE(sink->IsClosed());
}

// A stop cancels the send in flight (to a member that takes the request and
// never answers) and refuses later ones at once; both fail towards Raft.
TEST_F(PeerTest, StoppedSnapshotSenderCancelsAndRefuses) {
  auto fd = base::http::Listen("127.0.0.1:0");  // never accepts: the kernel queues the dial
  ASSERT_TRUE(fd.ok());
  URLPicker picker(*types::NewURLs({"http://" + base::http::LocalAddress(*fd)}));
  PeerStatus status(types::ID(2));
  SnapshotSender sender(types::ID(2), &ctx_, &picker, &status);
  ASSERT_TRUE(sender.Start().ok());
  auto snapshot = [] {
    return snap::NewMessage(Msg(raftpb::MsgSnap), pkg::ioutil::NewStringReadCloser("db"), 2);
  };
  auto in_flight = snapshot();
  std::shared_ptr<snap::CloseQueue> first = in_flight->CloseNotify();
  sender.Send(std::move(in_flight));
  EXPECT_EQ(first->TryGet(), std::nullopt);
  // A stop that waited for the post to time out would miss this deadline.
  EXPECT_TRUE(sender.Stop(base::Service::Clock::now() + 20s).ok());
  EXPECT_EQ(first->TryGet(), std::optional<bool>(false));

  auto late = snapshot();
  std::shared_ptr<snap::CloseQueue> second = late->CloseNotify();
  sender.Send(std::move(late));
  EXPECT_EQ(second->TryGet(), std::optional<bool>(false));
  EXPECT_TRUE(raft_.WaitFor([](FakeRaft& r) { return r.snapshots_locked().size() == 2; }));
  ::close(*fd);
}

// The receiver's answer decides a snapshot's outcome: the close
// notification, what Raft is told, the peer's status and counters, and for
// a member the receiver counts removed the critical error the server stops
// on. Whatever the answer, the body was the framed message and then the
// database, at the snapshot path.
TEST_F(PeerTest, SnapshotOutcomeFollowsTheAnswer) {
  struct Case {
    int status;
    bool sent;
    bool removed;
  };
  const types::ID to(0x5a);
  const std::string label = to.String();
  for (const Case& c : {Case{204, true, false}, Case{403, false, true}, Case{500, false, false}}) {
    SCOPED_TRACE(c.status);
    base::Mutex mu;
    std::string path, body;
    base::http::testing::TestServer srv([&](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
      {
        base::MutexLock l(mu);
        path = req.path;
        body = req.msg.body();
      }
      (void)w.Send(base::http::testing::Text(c.status, ""));
    });
    ASSERT_TRUE(srv.error.ok()) << srv.error.ToString();
    FakeRaft raft;
    ErrorChan errorc(1);
    PeerContext ctx = ctx_;
    ctx.raft = &raft;
    ctx.errorc = &errorc;
    URLPicker picker(*types::NewURLs({srv.Url("")}));
    PeerStatus status(to);
    SnapshotSender sender(to, &ctx, &picker, &status);
    ASSERT_TRUE(sender.Start().ok());

    raftpb::Message m = Msg(raftpb::MsgSnap);
    m.To = to.value;
    m.Snapshot.Metadata.Index = 9;
    const std::string db = "the database";
    const std::string framed = FramedSnapMessage(m);
    auto sm = snap::NewMessage(m, pkg::ioutil::NewStringReadCloser(db), static_cast<int64_t>(db.size()));
    const int64_t total = sm->TotalSize;
    std::shared_ptr<snap::CloseQueue> done = sm->CloseNotify();
    const double bytes = Metrics().sent_bytes->With({label})->Value();
    const double failures = Metrics().sent_failures->With({label})->Value();
    sender.Send(std::move(sm));
    EXPECT_EQ(done->Wait(), c.sent);
    // The stop waits for the send to have run its last step.
    ASSERT_TRUE(sender.Stop(base::Service::Clock::now() + 20s).ok());

    {
      base::MutexLock l(mu);
      EXPECT_EQ(path, "/raft/snapshot");
      EXPECT_TRUE(body == framed + db) << body.size() << " bytes";
    }
    std::vector<std::pair<uint64_t, SnapshotStatus>> reported;
    raft.WaitFor([&](FakeRaft& r) {
      reported = r.snapshots_locked();
      return true;
    });
    EXPECT_EQ(reported, (std::vector<std::pair<uint64_t, SnapshotStatus>>{
                            {to.value, c.sent ? SnapshotStatus::kFinished : SnapshotStatus::kFailed}}));
    EXPECT_EQ(raft.Unreachable(), c.sent ? std::vector<uint64_t>{} : std::vector<uint64_t>{to.value});
    EXPECT_EQ(status.IsActive(), c.sent);
    EXPECT_EQ(Metrics().sent_bytes->With({label})->Value() - bytes, c.sent ? static_cast<double>(total) : 0);
    EXPECT_EQ(Metrics().sent_failures->With({label})->Value() - failures, c.sent ? 0 : 1);
    std::optional<base::Status> critical = errorc.TryRecv();
    if (c.removed) {
      ASSERT_TRUE(critical.has_value());
      EXPECT_EQ(*critical, ErrRemovedMember());
    } else {
      EXPECT_FALSE(critical.has_value()) << critical->ToString();
    }
  }
}

}  // namespace
}  // namespace unicorv::hoard::rafthttp
