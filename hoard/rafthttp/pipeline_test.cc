// What a pipeline post's answer does to the peer's status and URL choice,
// the Raft side, the follower statistics and the metrics.
#include "hoard/rafthttp/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "base/http/test_util.h"
#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "hoard/rafthttp/errors.h"
#include "hoard/rafthttp/fake_raft_test.h"
#include "hoard/rafthttp/metrics.h"

namespace unicorv::hoard::rafthttp {
namespace {

using namespace std::chrono_literals;

struct Counters {
  double bytes, failures;
};
Counters Sent(const std::string& to) {
  return {Metrics().sent_bytes->With({to})->Value(), Metrics().sent_failures->With({to})->Value()};
}

class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() {
    ctx_.id = types::ID(1);
    ctx_.cluster_id = types::ID(0xc1);
    ctx_.raft = &raft_;
    ctx_.errorc = &errorc_;
    ctx_.pipeline_client = &client_;
    ctx_.stream_client = &client_;
  }

  FakeRaft raft_;
  ErrorChan errorc_{1};
  base::http::Client client_{base::http::ClientOptions{.dial_timeout = 1000ms}};
  PeerContext ctx_;
};

TEST_F(PipelineTest, EachAnswerIsAccountedOnce) {
  struct Case {
    int status;
    raftpb::MessageType type;
    bool follower_stats;  // a peer's pipeline; a remote's has none
  };
  uint64_t next_id = 0x700;
  for (const Case& c : {Case{204, raftpb::MsgApp, true}, Case{204, raftpb::MsgSnap, true},
                        Case{403, raftpb::MsgApp, true}, Case{500, raftpb::MsgApp, false},
                        Case{500, raftpb::MsgSnap, true}}) {
    SCOPED_TRACE(testing::Message() << c.status << " type " << static_cast<int>(c.type) << " stats "
                                    << c.follower_stats);
    base::Mutex mu;
    std::vector<std::string> paths;
    base::http::testing::TestServer srv([&](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
      {
        base::MutexLock l(mu);
        paths.push_back(req.path);
      }
      (void)w.Send(base::http::testing::Text(c.status, ""));
    });
    ASSERT_TRUE(srv.error.ok()) << srv.error.ToString();
    const types::ID to(++next_id);
    const std::string label = to.String();
    // Never dialled: one message goes out, to the first URL (the list is
    // kept sorted, so this one sorts after the server's).
    const std::string second = "http://127.0.0.2:1";
    URLPicker picker(*types::NewURLs({srv.Url(""), second}));
    const std::string first = picker.Pick().String();
    ASSERT_NE(first, second);
    PeerStatus status(to);
    auto fs = c.follower_stats ? std::make_shared<hoardserver::stats::FollowerStats>() : nullptr;
    base::testing::LogCapture log;
    Pipeline p(to, &ctx_, &picker, &status, fs);
    ASSERT_TRUE(p.Start().ok());

    raftpb::Message m;
    m.Type = c.type;
    m.From = 1;
    m.To = to.value;
    m.Term = 3;
    const Counters before = Sent(label);
    ASSERT_TRUE(p.TryOffer(m));
    const bool ok = c.status == 204;
    // Once the answer is known the post is over: the stop then only waits
    // for the worker to finish its accounting.
    if (ok) {
      ASSERT_TRUE(log.WaitFor("peer " + label + " became active", 20s));
    } else {
      ASSERT_TRUE(raft_.WaitFor([&](FakeRaft& r) {
        return std::count(r.unreachable_locked().begin(), r.unreachable_locked().end(), to.value) == 1;
      }));
    }
    ASSERT_TRUE(p.Stop(base::Service::Clock::now() + 20s).ok());

    {
      base::MutexLock l(mu);
      EXPECT_EQ(paths, std::vector<std::string>{"/raft"});
    }
    EXPECT_EQ(status.IsActive(), ok);
    // A failed URL is given up for the next one; a good one stays.
    EXPECT_EQ(picker.Pick().String(), ok ? first : second);
    const Counters after = Sent(label);
    EXPECT_EQ(after.bytes - before.bytes, ok ? static_cast<double>(m.Marshal().size()) : 0);
    EXPECT_EQ(after.failures - before.failures, ok ? 0 : 1);
    if (fs) {
      const bool app = c.type == raftpb::MsgApp;
      EXPECT_EQ(fs->Get().Counts.Success, app && ok ? 1u : 0u);
      EXPECT_EQ(fs->Get().Counts.Fail, app && !ok ? 1u : 0u);
    }
    std::vector<std::pair<uint64_t, SnapshotStatus>> snapshots;
    raft_.WaitFor([&](FakeRaft& r) {
      for (const auto& s : r.snapshots_locked()) {
        if (s.first == to.value) snapshots.push_back(s);
      }
      return true;
    });
    if (c.type == raftpb::MsgSnap) {
      EXPECT_EQ(snapshots, (std::vector<std::pair<uint64_t, SnapshotStatus>>{
                               {to.value, ok ? SnapshotStatus::kFinished : SnapshotStatus::kFailed}}));
    } else {
      EXPECT_TRUE(snapshots.empty());
    }
    // Only a removed member's refusal reaches the server as critical.
    std::optional<base::Status> critical = errorc_.TryRecv();
    if (c.status == 403) {
      ASSERT_TRUE(critical.has_value());
      EXPECT_EQ(*critical, ErrRemovedMember());
    } else {
      EXPECT_FALSE(critical.has_value()) << critical->ToString();
    }
  }
}

// A stop does not wait for a peer that never answers: the post in flight
// is cancelled and counts as that message's failure.
TEST_F(PipelineTest, StopCancelsAPostInFlight) {
  base::Mutex mu;
  base::CondVar cv;
  bool received = false, release = false;
  base::http::testing::TestServer srv([&](base::http::ServerRequest&, base::http::ResponseWriter& w) {
    {
      base::MutexLock l(mu);
      received = true;
      cv.NotifyAll();
      cv.Wait(l, [&] { return release; });
    }
    (void)w.Send(base::http::testing::Text(204, ""));
  });
  ASSERT_TRUE(srv.error.ok()) << srv.error.ToString();
  struct Releaser {
    std::function<void()> f;
    ~Releaser() { f(); }
  } releaser{[&] {
    base::MutexLock l(mu);
    release = true;
    cv.NotifyAll();
  }};

  const types::ID to(0x7ff);
  URLPicker picker(*types::NewURLs({srv.Url("")}));
  PeerStatus status(to);
  auto fs = std::make_shared<hoardserver::stats::FollowerStats>();
  Pipeline p(to, &ctx_, &picker, &status, fs);
  ASSERT_TRUE(p.Start().ok());
  raftpb::Message m;
  m.Type = raftpb::MsgApp;
  m.From = 1;
  m.To = to.value;
  const Counters before = Sent(to.String());
  ASSERT_TRUE(p.TryOffer(m));
  {
    base::MutexLock l(mu);
    ASSERT_TRUE(cv.WaitFor(l, 20s, [&] { return received; }));
  }
  ASSERT_TRUE(p.Stop(base::Service::Clock::now() + 20s).ok());

  EXPECT_EQ(raft_.Unreachable(), std::vector<uint64_t>{to.value});
  EXPECT_EQ(fs->Get().Counts.Fail, 1u);
  EXPECT_EQ(Sent(to.String()).failures - before.failures, 1);
  EXPECT_FALSE(status.IsActive());
  // A stopped pipeline takes nothing more.
  EXPECT_FALSE(p.TryOffer(m));
}

}  // namespace
}  // namespace unicorv::hoard::rafthttp
