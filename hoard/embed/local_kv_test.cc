// The member's KV service for clients of this process answers as its gRPC
// service does, and a client uses it only while its endpoint is the member.
#include "hoard/embed/local_kv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/executor.h"
#include "base/stop.h"
#include "base/testing/temp_dir.h"
#include "base/worker_pool.h"
#include "hoard/clientv3/client.h"
#include "hoard/embed/hoard.h"
#include "hoard/embed/served_member_test.h"
#include "hoard/embed/v3server_adapter.h"

namespace unicorv::hoard::embed {
namespace {

using clientv3::Client;
using clientv3::Context;

// One member with its gRPC service on its client port; `local_` reaches it
// in-process under the URL "http://127.0.0.1:<port>", `remote_` over the
// connection under the bare "127.0.0.1:<port>".
class LocalKVTest : public ::testing::Test {
 protected:
  void SetUp() override {
    member_.Start(dir_.path() + "/data");
    if (HasFatalFailure()) return;
    kv_ = std::make_shared<LocalKV>(member_.adapter.get());
    counting_ = std::make_shared<CountingLocalKV>(kv_);
    clientv3::RegisterLocalKV({member_.url}, counting_);
    local_ = NewClient(member_.url);
    remote_ = NewClient(member_.bare);
  }

  void TearDown() override {
    clientv3::RegisterLocalKV({member_.url}, nullptr);
    for (auto* c : {&local_, &remote_}) {
      if (*c) (void)(*c)->Close();
      c->reset();
    }
    if (kv_) kv_->Detach();
    member_.Stop();
  }

  base::testing::TempDir dir_{"localkv"};
  std::shared_ptr<LocalKV> kv_;
  std::shared_ptr<CountingLocalKV> counting_;
  std::unique_ptr<Client> local_, remote_;
  ServedMember member_;  // last: its member goes before the clients and routes above
};

// The same call through both clients: the same answer or the same error.
TEST_F(LocalKVTest, AnswersAndErrorsAreTheConnectionsOwn) {
  Context ctx;
  ASSERT_TRUE(remote_->kv().Put(ctx, "/k/a", "1").ok());
  ASSERT_TRUE(remote_->kv().Put(ctx, "/k/a", "2").ok());
  ASSERT_TRUE(remote_->kv().Put(ctx, "/k/b", "3").ok());
  auto last = remote_->kv().Get(ctx, "/k/b");
  ASSERT_TRUE(last.ok());
  const int64_t head = last->header().revision();
  ASSERT_TRUE(remote_->kv().Compact(ctx, head - 1).ok());

  using Call = std::function<base::Status(Client&, std::string*)>;
  auto get = [](std::string key, clientv3::OpOptions opts) -> Call {
    return [key, opts](Client& c, std::string* out) {
      auto r = c.kv().Get(Context(), key, opts);
      if (r.ok()) *out = r->DebugString();
      return r.status();
    };
  };
  const struct {
    const char* name;
    Call call;
  } cases[] = {
      {"a key's latest value", get("/k/a", {})},
      {"a missing key", get("/k/none", {})},
      {"a prefix", get("/k/", {clientv3::WithPrefix()})},
      {"a serializable read", get("/k/a", {clientv3::WithSerializable()})},
      {"a compacted revision", get("/k/a", {clientv3::WithRev(head - 2)})},
      {"a future revision", get("/k/a", {clientv3::WithRev(head + 10)})},
      {"an empty key", get("", {})},
      {"a failed compare",
       [](Client& c, std::string* out) {
         auto r = c.kv()
                      .NewTxn(Context())
                      ->If({clientv3::Compare(clientv3::ModRevision("/k/a"), "=", 0)})
                      .Then({clientv3::OpPut("/k/a", "x")})
                      .Else({clientv3::OpGet("/k/a")})
                      .Commit();
         if (r.ok()) *out = r->DebugString();
         return r.status();
       }},
      {"a put of an empty key",
       [](Client& c, std::string*) { return c.kv().Put(Context(), "", "x").status(); }},
      {"a delete of a missing key",
       [](Client& c, std::string* out) {
         auto r = c.kv().Delete(Context(), "/k/none");
         if (r.ok()) *out = r->DebugString();
         return r.status();
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int before = counting_->calls;
    std::string over_wire, in_process;
    base::Status w = tc.call(*remote_, &over_wire);
    base::Status l = tc.call(*local_, &in_process);
    EXPECT_EQ(counting_->calls, before + 1) << "the local client's call did not stay in the process";
    EXPECT_EQ(l.code(), w.code());
    EXPECT_EQ(l.message(), w.message());
    EXPECT_EQ(in_process, over_wire);
  }
}

// The keys and mod revisions of an answer.
std::vector<std::pair<std::string, int64_t>> KeysAt(const clientv3::GetResponse& r) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& kv : r.kvs()) out.emplace_back(kv.key(), kv.mod_revision());
  return out;
}
std::vector<std::pair<std::string, int64_t>> KeysAt(const clientv3::KeyRevisions& r) {
  std::vector<std::pair<std::string, int64_t>> out;
  EXPECT_EQ(r.mod_revisions.size(), r.size());
  for (size_t i = 0; i < r.size(); ++i) out.emplace_back(r.key(i), r.mod_revisions[i]);
  return out;
}

// The index read answers a plain range's keys, mod revisions, count and
// header at its read point; at an older revision it answers what the range
// held then, whatever changed or went since; compacted and future revisions
// fail as the range fails; a client that does not reach the member
// in-process has no such read.
TEST_F(LocalKVTest, IndexReadIsTheRangesKeysAndRevisions) {
  Context ctx;
  for (const char* k : {"/i/a", "/i/b", "/i/c", "/i/d", "/j/x"}) ASSERT_TRUE(remote_->kv().Put(ctx, k, "v").ok());
  ASSERT_TRUE(remote_->kv().Put(ctx, "/i/b", "v2").ok());
  const auto prefix = clientv3::WithPrefix();
  auto plain = remote_->kv().Get(ctx, "/i/", {prefix});
  auto index = local_->kv().GetIndex(ctx, "/i/", {prefix});
  ASSERT_TRUE(plain.ok() && index.ok()) << index.status().ToString();
  EXPECT_EQ(KeysAt(*index), KeysAt(*plain));
  EXPECT_EQ(index->count, plain->count());
  EXPECT_EQ(index->header.DebugString(), plain->header().DebugString());
  const int64_t then = plain->header().revision();

  // Changed, deleted and new keys after `then`: the read at `then` still
  // answers what the range held there.
  ASSERT_TRUE(local_->kv().Put(ctx, "/i/a", "v3").ok());
  ASSERT_TRUE(local_->kv().Delete(ctx, "/i/c").ok());
  ASSERT_TRUE(local_->kv().Put(ctx, "/i/e", "v").ok());
  auto old_plain = remote_->kv().Get(ctx, "/i/", {prefix, clientv3::WithRev(then)});
  auto old_index = local_->kv().GetIndex(ctx, "/i/", {prefix, clientv3::WithRev(then)});
  ASSERT_TRUE(old_plain.ok() && old_index.ok()) << old_index.status().ToString();
  EXPECT_EQ(KeysAt(*old_index), KeysAt(*plain));
  EXPECT_EQ(KeysAt(*old_index), KeysAt(*old_plain));
  EXPECT_EQ(old_index->count, old_plain->count());
  auto now_plain = remote_->kv().Get(ctx, "/i/", {prefix});
  auto now_index = local_->kv().GetIndex(ctx, "/i/", {prefix});
  ASSERT_TRUE(now_plain.ok() && now_index.ok());
  EXPECT_EQ(KeysAt(*now_index), KeysAt(*now_plain));
  EXPECT_EQ(now_index->count, 4);
  // One key alone, and a range with an end.
  auto one = local_->kv().GetIndex(ctx, "/i/b");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(KeysAt(*one), KeysAt(*remote_->kv().Get(ctx, "/i/b")));
  const clientv3::OpOption to_d = [](clientv3::Op& op) { op.end = "/i/d"; };
  auto upto = local_->kv().GetIndex(ctx, "/i/a", {to_d});
  ASSERT_TRUE(upto.ok());
  EXPECT_EQ(KeysAt(*upto), KeysAt(*remote_->kv().Get(ctx, "/i/a", {to_d})));
  EXPECT_EQ(upto->size(), 2u);

  const int64_t head = now_plain->header().revision();
  ASSERT_TRUE(remote_->kv().Compact(ctx, head).ok());
  for (int64_t rev : {then, head + 10}) {
    SCOPED_TRACE(rev);
    auto r = local_->kv().GetIndex(ctx, "/i/", {prefix, clientv3::WithRev(rev)});
    auto w = remote_->kv().Get(ctx, "/i/", {prefix, clientv3::WithRev(rev)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().code(), w.status().code());
    EXPECT_EQ(r.status().message(), w.status().message());
  }
  EXPECT_EQ(remote_->kv().GetIndex(ctx, "/i/", {prefix}).status().code(), base::Code::kUnimplemented);
  const clientv3::OpOption limited = [](clientv3::Op& op) { op.limit = 1; };
  EXPECT_EQ(local_->kv().GetIndex(ctx, "/i/", {prefix, limited}).status().code(), base::Code::kUnimplemented);
}

// Writes through either path are seen at once by reads through the other:
// the in-process read is as linearizable as the connection's.
TEST_F(LocalKVTest, ReadsSeeEveryAnsweredWrite) {
  Context ctx;
  for (int i = 0; i < 50; ++i) {
    const std::string v = std::to_string(i);
    Client& writer = i % 2 ? *local_ : *remote_;
    Client& reader = i % 2 ? *remote_ : *local_;
    auto put = writer.kv().Put(ctx, "/lin", v);
    ASSERT_TRUE(put.ok()) << put.status().ToString();
    auto got = reader.kv().Get(ctx, "/lin");
    ASSERT_TRUE(got.ok()) << got.status().ToString();
    ASSERT_EQ(got->kvs_size(), 1);
    EXPECT_EQ(got->kvs(0).value(), v);
    EXPECT_GE(got->header().revision(), put->header().revision());
  }
}

// Runs what is posted to it on a pool thread, which knows it runs there.
class MarkingExecutor final : public base::Executor {
 public:
  void Post(std::function<void()> f) override {
    ++posts;
    auto run = std::make_shared<std::function<void()>>(std::move(f));
    if (base::WorkerPool::Shared().TrySubmit([run] {
          inside = true;
          (*run)();
          inside = false;
        })) {
      return;
    }
    ADD_FAILURE() << "the pool refused the post";
    (*run)();
  }
  static thread_local bool inside;
  std::atomic<int> posts{0};
};
thread_local bool MarkingExecutor::inside = false;

// A transaction committed without waiting answers what Commit answers over
// the connection, from the member's thread once the member has the answer
// (a write), and a write it reports is seen by the next read; a member
// that went away meanwhile is taken again as Commit takes it. Under a
// context answered on an executor, a proposal's answer comes in a post to
// that executor, once; what is refused before any proposal needs none.
TEST_F(LocalKVTest, TxnWithoutWaitingAnswersAsCommit) {
  Context ctx;
  ASSERT_TRUE(remote_->kv().Put(ctx, "/t/taken", "0").ok());
  struct Answer {
    base::Notification done;
    base::Result<clientv3::TxnResponse> r = base::Internal("unanswered");
    std::thread::id on;
    bool in_post = false;
  };
  auto commit_async = [](Client& c, const Context& ctx, std::string key) {
    auto a = std::make_shared<Answer>();
    c.kv()
        .NewTxn(ctx)
        ->If({clientv3::Compare(clientv3::ModRevision(key), "=", 0)})
        .Then({clientv3::OpPut(key, "v")})
        .Else({clientv3::OpGet(key)})
        .CommitAsync([a](base::Result<clientv3::TxnResponse> r) {
          a->r = std::move(r);
          a->on = std::this_thread::get_id();
          a->in_post = MarkingExecutor::inside;
          a->done.Notify();
        });
    a->done.Wait();
    return a;
  };
  auto commit = [](Client& c, const Context& ctx, std::string key) {
    return c.kv()
        .NewTxn(ctx)
        ->If({clientv3::Compare(clientv3::ModRevision(key), "=", 0)})
        .Then({clientv3::OpPut(key, "v")})
        .Else({clientv3::OpGet(key)})
        .Commit();
  };
  auto [ended, cancel] = Context::WithCancel(ctx);
  cancel();
  const struct {
    const char* name;
    Context ctx;
    std::string key;
    bool written;
    bool proposed;
  } cases[] = {
      {"a write", ctx, "/t/new", true, true},
      {"a failed compare", ctx, "/t/taken", false, true},
      {"an ended context", ended, "/t/never", false, false},
      {"an invalid key", ctx, "", false, false},
  };
  for (const bool answered_on : {false, true}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + (answered_on ? ", answered on an executor" : ""));
      const std::string key = answered_on && tc.written ? tc.key + "/on" : tc.key;
      const int before = counting_->calls;
      auto on = std::make_shared<MarkingExecutor>();
      auto a = commit_async(*local_, answered_on ? tc.ctx.AnsweredOn(on) : tc.ctx, key);
      EXPECT_EQ(counting_->calls, before + 1) << "the transaction did not stay in the process";
      EXPECT_EQ(a->in_post, answered_on && tc.proposed);
      EXPECT_EQ(on->posts.load(), answered_on && tc.proposed ? 1 : 0);
      auto w = commit(*remote_, tc.ctx, tc.written ? key + "/wire" : key);
      ASSERT_EQ(a->r.status().code(), w.status().code()) << a->r.status().ToString();
      EXPECT_EQ(a->r.status().message(), w.status().message());
      if (!a->r.ok()) continue;
      EXPECT_EQ(a->r->succeeded(), tc.written);
      EXPECT_EQ(a->r->succeeded(), w->succeeded());
      if (!tc.written) continue;
      EXPECT_NE(a->on, std::this_thread::get_id()) << "the write's answer came on the caller's thread";
      auto got = remote_->kv().Get(ctx, key);
      ASSERT_TRUE(got.ok());
      ASSERT_EQ(got->kvs_size(), 1) << "the answered write is not seen";
      EXPECT_GE(got->header().revision(), a->r->header().revision());
    }
  }

  // No member to answer: Commit's policies wait for one until the
  // context's deadline, as the call over a broken connection does.
  kv_->Detach();
  auto [soon, stop] = Context::WithTimeout(ctx, std::chrono::milliseconds(300));
  auto a = commit_async(*local_, soon, "/t/after");
  stop();
  EXPECT_FALSE(a->r.ok()) << "a detached member still answered";
  EXPECT_NE(a->on, std::this_thread::get_id());
}

// A lease granted without waiting stays in the process and is the store's
// lease, as one granted over the connection; a member that answers no
// more leaves the grant to the connection.
TEST_F(LocalKVTest, LeaseGrantWithoutWaitingIsTheStoresLease) {
  Context ctx;
  struct Answer {
    base::Notification done;
    base::Result<clientv3::LeaseGrantResponse> r = base::Internal("unanswered");
    bool by_grant = false;  // Grant's own call, on the shared pool
  };
  auto grant = [&](const Context& c, int64_t ttl) {
    auto a = std::make_shared<Answer>();
    local_->lease().GrantAsync(c, ttl, [a](base::Result<clientv3::LeaseGrantResponse> r) {
      a->r = std::move(r);
      a->by_grant = base::WorkerPool::Current() == &base::WorkerPool::Shared();
      a->done.Notify();
    });
    a->done.Wait();
    return a;
  };
  const int before = counting_->calls;
  auto a = grant(ctx, 60);
  EXPECT_EQ(counting_->calls, before + 1) << "the grant did not stay in the process";
  ASSERT_TRUE(a->r.ok()) << a->r.status().ToString();
  EXPECT_FALSE(a->by_grant) << "granted over the connection";
  auto ttl = remote_->lease().TimeToLive(ctx, a->r->id());
  ASSERT_TRUE(ttl.ok()) << ttl.status().ToString();
  EXPECT_GT(ttl->ttl(), 0);
  EXPECT_LE(ttl->ttl(), 60);
  ASSERT_TRUE(remote_->kv().Put(ctx, "/t/leased", "v", {clientv3::WithLease(a->r->id())}).ok());

  auto [ended, cancel] = Context::WithCancel(ctx);
  cancel();
  auto e = grant(ended, 60);
  auto w = remote_->lease().Grant(ended, 60);
  ASSERT_FALSE(e->r.ok());
  EXPECT_EQ(e->r.status().code(), w.status().code()) << e->r.status().ToString();

  // A member that answers no more: Grant's own call over the connection,
  // which this member's port still serves.
  kv_->Detach();
  auto d = grant(ctx, 60);
  ASSERT_TRUE(d->r.ok()) << d->r.status().ToString();
  EXPECT_TRUE(d->by_grant);
  EXPECT_NE(d->r->id(), a->r->id());
}

// A client re-targeted away from the member goes over the connection, and
// back to it stays in the process; a detached member answers no more and a
// context that has ended answers as gRPC would.
TEST_F(LocalKVTest, OnlyWhileTheEndpointIsTheMember) {
  Context ctx;
  ASSERT_TRUE(local_->kv().Put(ctx, "/e", "1").ok());
  EXPECT_EQ(counting_->calls, 1);
  ASSERT_TRUE(local_->SetEndpoints({member_.bare}).ok());
  ASSERT_TRUE(local_->kv().Get(ctx, "/e").ok());
  EXPECT_EQ(counting_->calls, 1) << "a client re-targeted elsewhere still called the member in-process";
  ASSERT_TRUE(local_->SetEndpoints({member_.url}).ok());
  ASSERT_TRUE(local_->kv().Get(ctx, "/e").ok());
  EXPECT_EQ(counting_->calls, 2);

  auto [ended, cancel] = Context::WithCancel(ctx);
  cancel();
  auto r = local_->kv().Get(ended, "/e");
  auto w = remote_->kv().Get(ended, "/e");
  EXPECT_EQ(r.status().code(), w.status().code());
  EXPECT_EQ(r.status().message(), w.status().message());

  kv_->Detach();
  auto [soon, stop] = Context::WithTimeout(ctx, std::chrono::milliseconds(300));
  auto after = local_->kv().Get(soon, "/e");
  stop();
  EXPECT_FALSE(after.ok()) << "a detached member still answered";
  EXPECT_TRUE(remote_->kv().Get(ctx, "/e").ok());
}

}  // namespace
}  // namespace unicorv::hoard::embed
