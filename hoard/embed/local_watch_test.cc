// A watch stream of this process answers as the stream over the connection
// does, ends as it does, and a client's watches survive the member going
// away from the process as they survive a lost connection.
#include "hoard/embed/local_watch.h"

#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/serial_turns.h"
#include "base/stop.h"
#include "base/testing/temp_dir.h"
#include "base/worker_pool.h"
#include "hoard/clientv3/client.h"
#include "hoard/embed/hoard.h"
#include "hoard/embed/local_kv.h"
#include "hoard/embed/served_member_test.h"
#include "hoard/embed/v3server_adapter.h"
#include "hoard/hoardserver/api/v3rpc/watch.h"

namespace unicorv::hoard::embed {
namespace {

using clientv3::Client;
using clientv3::Context;
using Stream = grpc::ClientReaderWriterInterface<pb::WatchRequest, pb::WatchResponse>;

// One member with its gRPC service on its client port, reached in-process
// under "http://127.0.0.1:<port>" and over the connection under the bare
// "127.0.0.1:<port>".
class LocalWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    member_.Start(dir_.path() + "/data");
    if (HasFatalFailure()) return;
    kv_ = std::make_shared<LocalKV>(member_.adapter.get());
    counting_ = std::make_shared<CountingLocalKV>(kv_);
    clientv3::RegisterLocalKV({member_.url}, counting_);
    stub_ = pb::Watch::NewStub(grpc::CreateChannel(member_.bare, grpc::InsecureChannelCredentials()));
    writer_ = NewClient(member_.bare);
    ASSERT_NE(writer_, nullptr);
  }

  void TearDown() override {
    clientv3::RegisterLocalKV({member_.url}, nullptr);
    if (writer_) (void)writer_->Close();
    writer_.reset();
    if (kv_) kv_->Detach();
    member_.Stop();
  }

  int64_t Put(const std::string& k, const std::string& v) {
    auto r = writer_->kv().Put(Context(), k, v);
    EXPECT_TRUE(r.ok()) << r.status().ToString();
    return r.ok() ? r->header().revision() : 0;
  }

  base::testing::TempDir dir_{"localwatch"};
  std::shared_ptr<LocalKV> kv_;
  std::shared_ptr<CountingLocalKV> counting_;
  std::unique_ptr<pb::Watch::Stub> stub_;
  std::unique_ptr<Client> writer_;
  ServedMember member_;  // last: its member goes before the clients and routes above
};

// Reads `n` responses, or what came before `stop` (after 30 s at most): the
// stream is then cancelled through `cancel`.
std::vector<std::string> ReadN(Stream* s, int n, const std::function<void()>& cancel) {
  std::vector<std::string> got;
  base::Notification done;
  std::thread reader([&] {
    pb::WatchResponse r;
    while (static_cast<int>(got.size()) < n && s->Read(&r)) got.push_back(r.DebugString());
    done.Notify();
  });
  if (!done.WaitFor(std::chrono::seconds(30))) cancel();
  reader.join();
  return got;
}

// What a stream's deliver was handed, taken `n` at a time (waiting 30 s
// at most for them).
class Delivered {
 public:
  void Add(std::string r) {
    base::MutexLock l(mu_);
    got_.push_back(std::move(r));
    cv_.NotifyAll();
  }
  std::vector<std::string> TakeN(int n) {
    base::MutexLock l(mu_);
    cv_.WaitFor(l, std::chrono::seconds(30),
                [&]() REQUIRES(mu_) { return static_cast<int>(got_.size()) - taken_ >= n; });
    const int end = std::min<int>(static_cast<int>(got_.size()), taken_ + n);
    std::vector<std::string> out(got_.begin() + taken_, got_.begin() + end);
    taken_ = end;
    return out;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> got_ GUARDED_BY(mu_);
  int taken_ GUARDED_BY(mu_) = 0;
};

clientv3::OpOption CreatedNotify() {
  return [](clientv3::Op& op) { op.createdNotify = true; };
}

pb::WatchRequest Create(const std::string& key, int64_t start, bool prefix = false) {
  pb::WatchRequest r;
  auto* c = r.mutable_create_request();
  c->set_key(key);
  if (prefix) c->set_range_end(key.substr(0, key.size() - 1) + static_cast<char>(key.back() + 1));
  c->set_start_revision(start);
  return r;
}
pb::WatchRequest Cancel(int64_t id) {
  pb::WatchRequest r;
  r.mutable_cancel_request()->set_watch_id(id);
  return r;
}

// The same requests on a stream over the connection and one in the process
// give the same responses, byte for byte, in the same order; both end the
// same way when their client cancels.
TEST_F(LocalWatchTest, AnswersAreTheConnectionsOwn) {
  const int64_t first = Put("/w/a", "0");
  Put("/w/b", "1");
  const int64_t compacted = Put("/w/a", "2");
  ASSERT_TRUE(writer_->kv().Compact(Context(), compacted).ok());
  v3rpc::SetProgressReportIntervalForTest(std::chrono::milliseconds(200));

  struct Case {
    const char* name;
    std::vector<pb::WatchRequest> reqs;
    int answers;  // read before the writes, so that both streams see them
    std::function<void()> writes;
    int want;     // in all
  };
  auto prev_kv = [](pb::WatchRequest r) {
    r.mutable_create_request()->set_prev_kv(true);
    return r;
  };
  auto no_put = [](pb::WatchRequest r) {
    r.mutable_create_request()->add_filters(pb::WatchCreateRequest::NOPUT);
    return r;
  };
  auto progress = [](pb::WatchRequest r) {
    r.mutable_create_request()->set_progress_notify(true);
    return r;
  };
  const Case cases[] = {
      {"a key from now, then its puts", {Create("/w/a", 0)}, 1,
       [&] {
         Put("/w/a", "3");
         Put("/w/a", "4");
       },
       3},
      {"a prefix with the previous values", {prev_kv(Create("/w/", 0, true))}, 1,
       [&] {
         Put("/w/b", "5");
         Put("/w/c", "6");
       },
       3},
      {"a compacted revision", {Create("/w/a", first)}, 0, nullptr, 2},
      {"a start in the future", {Create("/w/a", compacted + 1000)}, 0, nullptr, 1},
      {"deletes only", {no_put(Create("/w/", 0, true))}, 1,
       [&] {
         Put("/w/d", "7");
         ASSERT_TRUE(writer_->kv().Delete(Context(), "/w/d").ok());
       },
       2},
      {"a cancel, and one of no watch", {Create("/w/a", 0), Cancel(0), Cancel(7), Create("/w/b", 0)}, 3,
       [&] { Put("/w/b", "8"); },
       4},
      {"an idle watch's progress", {progress(Create("/w/none", 0))}, 0, nullptr, 2},
  };
  // Each case read from the stream, then handed over as written.
  std::vector<std::pair<const Case*, bool>> runs;
  for (bool pushed : {false, true}) {
    for (const auto& c : cases) runs.emplace_back(&c, pushed);
  }
  for (const auto& [run, pushed_run] : runs) {
    const bool pushed = pushed_run;  // a structured binding no lambda may capture
    const Case& tc = *run;
    SCOPED_TRACE(std::string(tc.name) + (pushed ? ", delivered as written" : ", read"));
    grpc::ClientContext rctx;
    auto remote = stub_->Watch(&rctx);
    auto [lctx, lstop] = Context::WithCancel(Context());
    std::function<void()> lcancel = lstop;
    const int before = counting_->streams;
    auto local = counting_->Watch(lctx);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(counting_->streams, before + 1);
    Delivered delivered;
    if (pushed) {
      auto* push = dynamic_cast<clientv3::PushedWatch*>(local.get());
      ASSERT_NE(push, nullptr);
      push->DeliverTo([&](pb::WatchResponse& in) {
        // The member's pass writes it, as a delivery turn: the turns it
        // wakes for the answer run on after it, on the same thread.
        EXPECT_EQ(base::WorkerPool::Current(), &base::DeliveryPool());
        delivered.Add(in.DebugString());
      });
    }
    // Each request goes to both before the next, so both see the same
    // store revision in each answer.
    for (const auto& r : tc.reqs) {
      ASSERT_TRUE(remote->Write(r));
      ASSERT_TRUE(local->Write(r));
    }
    std::vector<std::string> over_wire, in_process;
    auto read_both = [&](int n) {
      std::thread wire([&] {
        auto got = ReadN(remote.get(), n, [&] { rctx.TryCancel(); });
        over_wire.insert(over_wire.end(), got.begin(), got.end());
      });
      auto got = pushed ? delivered.TakeN(n) : ReadN(local.get(), n, lcancel);
      in_process.insert(in_process.end(), got.begin(), got.end());
      wire.join();
    };
    read_both(tc.answers);
    if (tc.writes) tc.writes();
    read_both(tc.want - tc.answers);
    EXPECT_EQ(static_cast<int>(over_wire.size()), tc.want);
    EXPECT_EQ(in_process, over_wire);

    rctx.TryCancel();
    lcancel();
    pb::WatchResponse r;
    while (remote->Read(&r)) {
    }
    while (local->Read(&r)) {
    }
    grpc::Status w = remote->Finish(), l = local->Finish();
    EXPECT_EQ(l.error_code(), w.error_code()) << l.error_message() << " / " << w.error_message();
  }
  v3rpc::SetProgressReportIntervalForTest(v3rpc::kDefaultProgressReportInterval);
}

// The member leaving the process breaks its streams as a closed port would:
// reads end, Finish says unavailable, and later streams go over the
// connection.
TEST_F(LocalWatchTest, MemberStopBreaksTheStreams) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  auto local = kv_->Watch(ctx);
  ASSERT_NE(local, nullptr);
  ASSERT_TRUE(local->Write(Create("/s", 0)));
  pb::WatchResponse r;
  ASSERT_TRUE(local->Read(&r));
  EXPECT_TRUE(r.created());
  kv_->Detach();
  EXPECT_FALSE(local->Read(&r));
  EXPECT_FALSE(local->Write(Create("/t", 0)));
  EXPECT_EQ(local->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(kv_->Watch(ctx), nullptr);
  cancel();
}

// A client's watches run in the process, and when the member leaves it they
// resume over the connection: every event once, in order, and no error.
TEST_F(LocalWatchTest, ClientWatchesResumeOverTheConnection) {
  std::unique_ptr<Client> client = NewClient(member_.url);
  ASSERT_NE(client, nullptr);
  auto [ctx, cancel] = Context::WithCancel(Context());
  auto ch = client->watcher().Watch(ctx, "/r/", {clientv3::WithPrefix()});
  // One extra stream to be sure the watch is registered before the puts.
  auto probe = client->watcher().Watch(ctx, "/probe", {CreatedNotify()});
  ASSERT_TRUE(probe->Next().has_value());
  EXPECT_EQ(counting_->streams, 1);

  std::vector<std::string> want, got;
  auto take = [&](size_t n) {
    while (got.size() < n) {
      auto r = ch->Next();
      ASSERT_TRUE(r.has_value()) << "the watch ended after " << got.size() << " events";
      ASSERT_TRUE(r->Err().ok()) << r->Err().ToString();
      for (const auto& e : r->Events) got.push_back(e.kv().key() + "=" + e.kv().value());
    }
  };
  for (int i = 0; i < 20; ++i) {
    want.push_back("/r/" + std::to_string(i) + "=" + std::to_string(i));
    Put("/r/" + std::to_string(i), std::to_string(i));
  }
  take(10);
  kv_->Detach();
  for (int i = 20; i < 40; ++i) {
    want.push_back("/r/" + std::to_string(i) + "=" + std::to_string(i));
    Put("/r/" + std::to_string(i), std::to_string(i));
  }
  take(want.size());
  EXPECT_EQ(got, want);
  EXPECT_EQ(counting_->streams, 1) << "a stream opened in the process after the member left it";
  cancel();
  (void)client->Close();
}

// Many watches of one client share its one stream: no thread per watch.
TEST_F(LocalWatchTest, WatchesShareOneStream) {
  std::unique_ptr<Client> client = NewClient(member_.url);
  ASSERT_NE(client, nullptr);
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::vector<clientv3::WatchChan> chans;
  for (int i = 0; i < 50; ++i) {
    chans.push_back(client->watcher().Watch(ctx, "/n/" + std::to_string(i), {CreatedNotify()}));
  }
  for (auto& ch : chans) ASSERT_TRUE(ch->Next().has_value());
  EXPECT_EQ(counting_->streams, 1);
  cancel();
  (void)client->Close();
}

// A reader that does not read stalls the member's writes at the bound, and
// breaking the pipe ends a stalled write without queueing it.
TEST(LocalWatchPipeTest, WritesStallAtTheBound) {
  LocalWatchPipe p;
  pb::WatchResponse r;
  r.set_watch_id(1);
  for (size_t i = 0; i < LocalWatchPipe::kDownLen; ++i) ASSERT_TRUE(p.MemberWrite(r));
  std::optional<bool> stalled;
  std::thread w([&] { stalled = p.MemberWrite(r); });
  p.Break(LocalWatchPipe::Ending::kClient);
  w.join();
  EXPECT_EQ(stalled, false) << "a write went past the bound";
  EXPECT_FALSE(p.ClientRead(&r));
  p.MemberFinished(grpc::Status::OK);
  EXPECT_EQ(p.ClientFinish().error_code(), grpc::StatusCode::CANCELLED);
}

// Without a reader's deliver, an instant write queues up to the bound and
// then says full, leaving the answer as it was; after a break it says so.
TEST(LocalWatchPipeTest, InstantWritesQueueToTheBound) {
  using Result = v3rpc::InstantWrites::Result;
  LocalWatchPipe p;
  pb::WatchResponse r;
  for (size_t i = 0; i < LocalWatchPipe::kDownLen; ++i) {
    r.set_watch_id(static_cast<int64_t>(i));
    ASSERT_EQ(p.MemberTryWrite(r), Result::kWritten);
  }
  r.set_watch_id(99);
  EXPECT_EQ(p.MemberTryWrite(r), Result::kFull);
  EXPECT_EQ(r.watch_id(), 99) << "a refused answer was taken";
  pb::WatchResponse got;
  ASSERT_TRUE(p.ClientRead(&got));
  EXPECT_EQ(got.watch_id(), 0);
  EXPECT_EQ(p.MemberTryWrite(r), Result::kWritten);
  p.Break(LocalWatchPipe::Ending::kClient);
  EXPECT_EQ(p.MemberTryWrite(r), Result::kBroken);
  EXPECT_FALSE(p.MemberWrite(r));
}

// A reader's deliver gets what was written before it, then every write on
// the writer's own thread, in order and past the queue's bound; its reads
// wait only for the end.
TEST(LocalWatchPipeTest, DeliverTakesEveryWriteInOrder) {
  LocalWatchPipe p;
  pb::WatchResponse r;
  r.set_watch_id(0);
  ASSERT_TRUE(p.MemberWrite(r));
  std::vector<int64_t> got;
  std::vector<std::thread::id> on;
  p.ClientDeliverTo([&](pb::WatchResponse& in) {
    got.push_back(in.watch_id());
    on.push_back(std::this_thread::get_id());
  });
  std::optional<bool> read;
  std::thread reader([&] {
    pb::WatchResponse x;
    read = p.ClientRead(&x);
  });
  std::thread writer([&] {
    for (int64_t i = 1; i <= static_cast<int64_t>(2 * LocalWatchPipe::kDownLen); ++i) {
      r.set_watch_id(i);
      if (i % 2 == 0) {
        ASSERT_EQ(p.MemberTryWrite(r), v3rpc::InstantWrites::Result::kWritten);
      } else {
        ASSERT_TRUE(p.MemberWrite(r));
      }
    }
  });
  const std::thread::id writer_id = writer.get_id();
  writer.join();
  ASSERT_EQ(got.size(), 2 * LocalWatchPipe::kDownLen + 1);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<int64_t>(i));
  for (size_t i = 1; i < on.size(); ++i) ASSERT_EQ(on[i], writer_id) << "answer " << i << " crossed a thread";
  p.MemberFinished(grpc::Status::OK);
  reader.join();
  EXPECT_EQ(read, false);
  EXPECT_TRUE(p.ClientFinish().ok());
}

// The service's own end reaches the client after what it wrote.
TEST(LocalWatchPipeTest, ReadsWhatWasWrittenThenTheStatus) {
  LocalWatchPipe p;
  pb::WatchResponse r;
  r.set_watch_id(3);
  ASSERT_TRUE(p.MemberWrite(r));
  p.MemberFinished(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "x"));
  pb::WatchResponse got;
  ASSERT_TRUE(p.ClientRead(&got));
  EXPECT_EQ(got.watch_id(), 3);
  EXPECT_FALSE(p.ClientRead(&got));
  EXPECT_FALSE(p.ClientWrite(pb::WatchRequest()));
  EXPECT_EQ(p.ClientFinish().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
}

}  // namespace
}  // namespace unicorv::hoard::embed
