// The version-3 watcher against the real embedded store.
#include "server/storage/hoard3/watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "base/cores.h"
#include "base/mutex.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/watch/notifier.h"
#include "pkg/api/types.h"
#include "server/storage/hoard3/store.h"
#include "server/storage/testing/embedded_store.h"

namespace unicorv::server::storage::hoard3 {
namespace {

namespace api = ::unicorv::pkg::api;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace mwatch = ::unicorv::machinery::watch;
namespace request = ::unicorv::server::endpoints::request;

// Sets only what the tests tell pods apart by; the resource version stays unset here and is read
// from the object that Create or Relabel returns.
ObjectPtr NewPod(std::string ns, std::string name, std::map<std::string, std::string> labels = {}) {
  api::Pod p;
  p.ObjectMeta.Namespace = std::move(ns);
  p.ObjectMeta.Name = std::move(name);
  p.ObjectMeta.Labels = std::move(labels);
  return runtime::MakeObject(std::move(p));
}
api::Pod& P(const ObjectPtr& o) { return *o->As<api::Pod>(); }

// A predicate on labels alone. `label` must be valid selector text, since the parsed result is
// dereferenced unchecked. GetAttrs supplies the labels the selector is matched against and leaves
// the fields empty, so a field selector needs a GetAttrs of its own.
SelectionPredicate Labelled(std::string label) {
  SelectionPredicate p;
  p.Label = *labels::Parse(label);
  p.GetAttrs = [](runtime::Object& o) -> base::Result<Attrs> {
    return Attrs{o.As<api::Pod>()->ObjectMeta.Labels, {}, false};
  };
  return p;
}

// Linux lists one entry in this directory for each thread of the process. The count is a snapshot:
// pools may grow or shrink right after it, so callers compare with some slack.
size_t ProcessThreads() {
  auto it = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<size_t>(std::distance(begin(it), end(it)));
}

// The next event within a generous deadline; none when none came.
std::optional<mwatch::Event> TakeWithin(const WatchPtr& w, std::chrono::seconds limit) {
  std::optional<mwatch::Event> e;
  auto got = w->ResultChan().TakeUntil(std::chrono::steady_clock::now() + limit, &e);
  // A time-out and a closed stream both come back as none; a test that must tell them apart asks
  // the queue itself.
  if (got != mwatch::Queue<mwatch::Event>::TakeStatus::kItem) return std::nullopt;
  return e;
}

// An event flattened for comparison. For an ERROR event `name` holds the status reason and `rv`
// its code, so an undecodable value reads as name "InternalError" and rv "500".
struct Seen {
  std::string type;
  std::string name;
  std::string rv;
  std::map<std::string, std::string> labels;
};

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body but still runs TearDown, which is why TearDown
    // checks client_ before it closes it.
    ASSERT_TRUE(hoard_.Started().ok()) << hoard_.Started().ToString();
    client_ = hoard_.NewClient();
    store_ = New(client_, testing::CoreProtobufCodec(), "/registry", value::IdentityTransformer());
  }
  void TearDown() override {
    // The store goes before the client it was built on is closed. Watches are locals of the test
    // bodies, so they are already gone by now.
    store_.reset();
    if (client_) (void)client_->Close();
  }
  // Returns the object as stored, with the resource version that the tests use as a start revision
  // or compare events with. An Error is true when it holds a failure, hence EXPECT_FALSE.
  ObjectPtr Create(const std::string& key, ObjectPtr obj) {
    auto out = runtime::MakeObject(api::Pod{});
    EXPECT_FALSE(store_->Create(ctx_, key, obj, out, 0));
    return out;
  }
  // Replaces the whole label map, it does not merge: a label to be kept has to be passed again.
  // Returns the object at the revision of this update.
  ObjectPtr Relabel(const std::string& key, std::map<std::string, std::string> labels) {
    auto out = runtime::MakeObject(api::Pod{});
    EXPECT_FALSE(store_->GuaranteedUpdate(
        ctx_, key, out, false, nullptr,
        [&](ObjectPtr cur, const ResponseMeta&) {
          P(cur).ObjectMeta.Labels = labels;
          return UpdateResult{cur, std::nullopt, {}};
        },
        nullptr));
    return out;
  }
  // `n` watches of every pod from the present state, never read: waits
  // until each one's queue is full.
  void Stall(int n, std::vector<WatchPtr>* stalled) {
    // There must be at least as many pods as a queue holds (100), or the wait below runs into its
    // deadline; the callers create 150. The assertions here leave only this helper, so callers
    // wrap it in ASSERT_NO_FATAL_FAILURE.
    for (int i = 0; i < n; ++i) {
      auto [w, err] = store_->WatchList(ctx_, "pods", "0", EverythingPredicate());
      ASSERT_FALSE(err);
      stalled->push_back(w);
    }
    // One deadline for all the watches together, not 60 seconds for each.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (const auto& w : *stalled) {
      while (w->ResultChan().size() < w->ResultChan().capacity()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a stalled watch's queue never filled";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  // Waits without a limit, so it suits only places where an event or the end is sure to come;
  // TakeWithin is the bounded form.
  static Seen Next(const WatchPtr& w) {
    auto e = w->ResultChan().Take();
    if (!e) return {"<closed>", "", "", {}};
    // The type has to be looked at first: an ERROR event carries a Status, the others a Pod.
    if (e->type == mwatch::kError) {
      auto* s = e->object->As<metav1::Status>();
      return {e->type, s->Reason, std::to_string(s->Code), {}};
    }
    auto* p = e->object->As<api::Pod>();
    return {e->type, p->ObjectMeta.Name, p->ObjectMeta.ResourceVersion, p->ObjectMeta.Labels};
  }

  // Declared first and so destroyed last, after the client and the store that use it.
  testing::EmbeddedStore hoard_;
  std::shared_ptr<clientv3::Client> client_;
  std::unique_ptr<Interface> store_;
  Context ctx_;
};

TEST_F(WatcherTest, FromNowStartsWithThePresentState) {
  auto a = Create("pods/default/a", NewPod("default", "a"));
  auto b = Create("pods/default/b", NewPod("default", "b"));
  // Its key begins with the text "pods/default" too; only the "/" appended for a recursive watch
  // keeps it out of the prefix.
  Create("pods/default-2/c", NewPod("default-2", "c"));
  auto [w, err] = store_->WatchList(ctx_, "pods/default", "0", EverythingPredicate());
  ASSERT_FALSE(err);
  Seen s = Next(w);
  EXPECT_EQ(s.type, mwatch::kAdded);
  EXPECT_EQ(s.name, "a");
  EXPECT_EQ(s.rv, P(a).ObjectMeta.ResourceVersion);
  s = Next(w);
  EXPECT_EQ(s.name, "b");
  EXPECT_EQ(s.rv, P(b).ObjectMeta.ResourceVersion);

  // Later changes; nothing from default-2.
  Create("pods/default-2/d", NewPod("default-2", "d"));
  auto a2 = Relabel("pods/default/a", {{"x", "1"}});
  s = Next(w);
  EXPECT_EQ(s.type, mwatch::kModified);
  EXPECT_EQ(s.rv, P(a2).ObjectMeta.ResourceVersion);
  // Each write raises the store's revision by one and none comes between a's update and this
  // deletion. If a2 is at 14, the deletion is at 15, and b is reported with 15 although its last
  // value was written earlier.
  auto deleted = runtime::MakeObject(api::Pod{});
  ASSERT_FALSE(store_->Delete(ctx_, "pods/default/b", deleted, nullptr));
  s = Next(w);
  EXPECT_EQ(s.type, mwatch::kDeleted);
  EXPECT_EQ(s.name, "b");
  // The last stored object at the deletion's revision.
  EXPECT_EQ(std::stoll(s.rv), std::stoll(P(a2).ObjectMeta.ResourceVersion) + 1);
  // Stop ends the watch's own context, which is not reported as an error: the stream just closes.
  w->Stop();
  EXPECT_EQ(Next(w).type, "<closed>");
}

TEST_F(WatcherTest, FromARevisionAndOfOneKey) {
  auto a = Create("pods/ns/a", NewPod("ns", "a"));
  auto a2 = Relabel("pods/ns/a", {{"v", "2"}});
  Create("pods/ns/ab", NewPod("ns", "ab"));
  auto a3 = Relabel("pods/ns/a", {{"v", "3"}});
  // The store watch opens one past the given revision. With a created at 10, the writes are a2 at
  // 11, ab at 12 and a3 at 13: the watch starts at 11, so a's creation is not replayed, and ab,
  // another key, is passed over.
  auto [w, err] = store_->Watch(ctx_, "pods/ns/a", P(a).ObjectMeta.ResourceVersion, EverythingPredicate());
  ASSERT_FALSE(err);
  Seen s = Next(w);
  EXPECT_EQ(s.type, mwatch::kModified);
  EXPECT_EQ(s.rv, P(a2).ObjectMeta.ResourceVersion);
  s = Next(w);
  EXPECT_EQ(s.rv, P(a3).ObjectMeta.ResourceVersion);
  EXPECT_EQ(s.labels.at("v"), "3");

  // A revision that is no number is refused by the call itself, with no watch, rather than by an
  // ERROR event on a stream.
  auto [bad, berr] = store_->Watch(ctx_, "pods/ns/a", "abc", EverythingPredicate());
  EXPECT_EQ(bad, nullptr);
  EXPECT_TRUE(IsInvalidError(berr));
}

TEST_F(WatcherTest, SelectorsTurnUpdatesIntoAddsAndDeletes) {
  Create("pods/ns/a", NewPod("ns", "a", {{"app", "web"}}));
  auto [w, err] = store_->WatchList(ctx_, "pods", "0", Labelled("app=web"));
  ASSERT_FALSE(err);
  EXPECT_EQ(Next(w).type, mwatch::kAdded);
  Create("pods/ns/b", NewPod("ns", "b", {{"app", "db"}}));  // never seen
  // The old labels pass the selector and the new ones do not, so to this watch the pod is gone:
  // DELETED, with the previous object stamped with the update's revision.
  auto left = Relabel("pods/ns/a", {{"app", "db"}});
  Seen s = Next(w);
  EXPECT_EQ(s.type, mwatch::kDeleted);
  EXPECT_EQ(s.labels.at("app"), "web");  // as it was before the update
  EXPECT_EQ(s.rv, P(left).ObjectMeta.ResourceVersion);
  // The reverse case: b existed all along, but only its new state passes, so the update is
  // reported as ADDED.
  auto joined = Relabel("pods/ns/b", {{"app", "web"}});
  s = Next(w);
  EXPECT_EQ(s.type, mwatch::kAdded);
  EXPECT_EQ(s.name, "b");
  EXPECT_EQ(s.rv, P(joined).ObjectMeta.ResourceVersion);
  // Both states pass, so it stays MODIFIED; "app" is repeated because Relabel would otherwise drop
  // it.
  Relabel("pods/ns/b", {{"app", "web"}, {"tier", "1"}});
  EXPECT_EQ(Next(w).type, mwatch::kModified);

  // A field selector: only the named object's changes.
  SelectionPredicate named;
  named.Field = *fields::ParseSelector("metadata.name=b");
  // The selector sees only the fields returned here, so metadata.name has to be among them.
  named.GetAttrs = [](runtime::Object& o) -> base::Result<Attrs> {
    return Attrs{o.As<api::Pod>()->ObjectMeta.Labels, {{"metadata.name", o.As<api::Pod>()->ObjectMeta.Name}}, false};
  };
  auto [wf, ferr] = store_->WatchList(ctx_, "pods", "0", named);
  ASSERT_FALSE(ferr);
  Seen f = Next(wf);
  EXPECT_EQ(f.type, mwatch::kAdded);
  EXPECT_EQ(f.name, "b");
  // Neither state of a passes, so this change yields no event; b's update arriving next shows that
  // it was dropped.
  Relabel("pods/ns/a", {{"x", "1"}});
  Relabel("pods/ns/b", {{"x", "2"}});
  f = Next(wf);
  EXPECT_EQ(f.type, mwatch::kModified);
  EXPECT_EQ(f.name, "b");
  EXPECT_EQ(f.labels.at("x"), "2");
}

TEST_F(WatcherTest, CompactedRevisionEndsWithExpired) {
  auto a = Create("pods/ns/a", NewPod("ns", "a"));
  Relabel("pods/ns/a", {{"v", "2"}});
  auto a3 = Relabel("pods/ns/a", {{"v", "3"}});
  // With a created at 10, a3 is at 12 and the store is compacted there. The watch from 10 needs
  // revision 11, which is gone.
  ASSERT_TRUE(client_->kv().Compact(clientv3::Context(), std::stoll(P(a3).ObjectMeta.ResourceVersion)).ok());
  auto [w, err] = store_->WatchList(ctx_, "pods", P(a).ObjectMeta.ResourceVersion, EverythingPredicate());
  // The call succeeds all the same: the compaction is learnt from the store watch's response and
  // arrives as an event.
  ASSERT_FALSE(err);
  auto e = w->ResultChan().Take();
  ASSERT_TRUE(e);
  ASSERT_EQ(e->type, mwatch::kError);
  auto* st = e->object->As<metav1::Status>();
  EXPECT_EQ(st->Code, 410);
  EXPECT_EQ(st->Reason, "Expired");
  EXPECT_EQ(st->Status_, "Failure");
  EXPECT_EQ(st->Message, "hoardserver: mvcc: required revision has been compacted");
  EXPECT_FALSE(w->ResultChan().Take());
}

TEST_F(WatcherTest, StopAndContextEndCloseTheStream) {
  for (int i = 0; i < 150; ++i) Create("pods/ns/p" + std::to_string(i), NewPod("ns", "p" + std::to_string(i)));
  // A reader that reads nothing: its queues fill up, yet Stop ends it.
  auto [w, err] = store_->WatchList(ctx_, "pods", "0", EverythingPredicate());
  ASSERT_FALSE(err);
  w->Stop();
  w->Stop();
  // How many events arrive depends on how far the watch got before Stop, so only an upper bound
  // holds. That the loop ends at all shows the stream was closed.
  size_t drained = 0;
  while (w->ResultChan().Take()) ++drained;
  EXPECT_LE(drained, 150u);

  // The caller's deadline ends the watch without an ERROR event.
  auto [dctx, cancel] = request::WithTimeout(Context(), std::chrono::milliseconds(200));
  // Nothing is stored under this key, so Take waits until the deadline closes the stream; an ERROR
  // event would make it return an item.
  auto [w2, err2] = store_->WatchList(dctx, "none", "0", EverythingPredicate());
  ASSERT_FALSE(err2);
  EXPECT_FALSE(w2->ResultChan().Take());

  // Dropping a running watch stops it.
  auto [w3, err3] = store_->WatchList(ctx_, "pods", "0", EverythingPredicate());
  EXPECT_EQ(Next(w3).type, mwatch::kAdded);
  // One event was taken and at most 100 are queued, so at least 49 of the 150 are still
  // undelivered when the watch is dropped.
  w3.reset();
}

TEST_F(WatcherTest, UndecodableValueEndsWithInternalError) {
  auto [w, err] = store_->WatchList(ctx_, "pods", "0", EverythingPredicate());
  ASSERT_FALSE(err);
  // Written through the raw client, past the store's encoding, so the key needs the "/registry"
  // prefix. Whether the put lands before or after the first read, decoding it fails and ends the
  // watch.
  ASSERT_TRUE(client_->kv().Put(clientv3::Context(), "/registry/pods/ns/x", "not an object").ok());
  Seen s = Next(w);
  EXPECT_EQ(s.type, mwatch::kError);
  EXPECT_EQ(s.name, "InternalError");
  EXPECT_EQ(s.rv, "500");
  EXPECT_EQ(Next(w).type, "<closed>");
}

// Consumers that read nothing stall their own watches only: more of them than
// the delivery pool has threads, with more changes than the store client
// buffers for each, and another watch of the same client still gets its
// events; a stalled one, once read, goes on without a gap or a repeat.
TEST_F(WatcherTest, StalledConsumersDelayNoOtherWatch) {
  constexpr int kPods = 150, kChanges = 200;
  for (int i = 0; i < kPods; ++i) Create("pods/ns/p" + std::to_string(i), NewPod("ns", "p" + std::to_string(i)));
  std::vector<WatchPtr> stalled;
  ASSERT_NO_FATAL_FAILURE(Stall(80, &stalled));
  std::vector<std::string> rvs;
  // Full queues mean that the stalled watches have read the present state, so these updates all
  // come after it and have to reach them as MODIFIED events.
  for (int i = 1; i <= kChanges; ++i) {
    rvs.push_back(P(Relabel("pods/ns/p7", {{"v", std::to_string(i)}})).ObjectMeta.ResourceVersion);
  }
  auto [other, oerr] = store_->WatchList(ctx_, "other", "0", EverythingPredicate());
  ASSERT_FALSE(oerr);
  Create("other/ns/x", NewPod("ns", "x"));
  auto e = TakeWithin(other, std::chrono::seconds(60));
  ASSERT_TRUE(e) << "no event on the watch beside the stalled ones";
  EXPECT_EQ(e->type, mwatch::kAdded);
  EXPECT_EQ(e->object->As<api::Pod>()->ObjectMeta.Name, "x");

  // A set, so a repeated object among the 150 taken would leave it short of kPods.
  std::set<std::string> added;
  for (int i = 0; i < kPods; ++i) {
    auto a = TakeWithin(stalled[0], std::chrono::seconds(60));
    ASSERT_TRUE(a) << "the stalled watch's present state ended after " << i << " objects";
    ASSERT_EQ(a->type, mwatch::kAdded);
    added.insert(a->object->As<api::Pod>()->ObjectMeta.Name);
  }
  EXPECT_EQ(added.size(), static_cast<size_t>(kPods));
  // Versions are compared one by one in the order written, so a lost, repeated or swapped change
  // fails at its own index.
  for (int i = 0; i < kChanges; ++i) {
    auto m = TakeWithin(stalled[0], std::chrono::seconds(60));
    ASSERT_TRUE(m) << "the stalled watch ended after " << i << " changes";
    ASSERT_EQ(m->type, mwatch::kModified);
    ASSERT_EQ(m->object->As<api::Pod>()->ObjectMeta.ResourceVersion, rvs[i]) << "change " << i;
  }
}

// A watch tells when it has events and when it ended, so a server can
// serve it with no thread waiting on its queue.
TEST_F(WatcherTest, AWatchTellsWhenItHasEventsAndWhenItEnded) {
  // Starting from this revision leaves out the present state and "first" itself, so the first
  // event is the creation of "a".
  auto rv = P(Create("pods/ns/first", NewPod("ns", "first"))).ObjectMeta.ResourceVersion;
  auto [w, err] = store_->WatchList(ctx_, "pods", rv, EverythingPredicate());
  ASSERT_FALSE(err);
  auto* notifier = dynamic_cast<mwatch::Notifier*>(w.get());
  ASSERT_NE(notifier, nullptr) << "the store's watch cannot tell when it has events";
  base::Mutex mu;
  base::CondVar cv;
  int told = 0;
  notifier->SetReady([&] {
    base::MutexLock l(mu);
    ++told;
    cv.NotifyAll();
  });
  // Compares with a count taken earlier, so a call made before the awaited step does not pass for
  // news of it.
  auto told_more = [&](int than) {
    base::MutexLock l(mu);
    return cv.WaitFor(l, std::chrono::seconds(60), [&]() REQUIRES(mu) { return told > than; });
  };
  Create("pods/ns/a", NewPod("ns", "a"));
  ASSERT_TRUE(told_more(0)) << "no word of the event";
  auto e = w->ResultChan().TryTake();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->object->As<api::Pod>()->ObjectMeta.Name, "a");
  int now;
  {
    base::MutexLock l(mu);
    now = told;
  }
  w->Stop();
  ASSERT_TRUE(told_more(now)) << "no word of the end";
  // TryTake alone cannot tell an empty queue from a finished one; `ended` does.
  bool ended = false;
  EXPECT_FALSE(w->ResultChan().TryNext(&ended));
  EXPECT_TRUE(ended);
  // The callback refers to mu, cv and told, which are destroyed before `w`, declared ahead of
  // them; it has to be taken off while they still exist.
  notifier->SetReady(nullptr);
}

// A watch whose reader takes nothing waits for it on no thread: many of
// them, each with more of the present state than its queue holds, and the
// process holds fewer than one thread more for two of them (the bounded
// pools, a thread a core each, may grow to their budgets); once read, one
// goes on whole.
TEST_F(WatcherTest, StalledWatchesHoldNoThreadEach) {
  constexpr int kPods = 150;
  for (int i = 0; i < kPods; ++i) Create("pods/ns/p" + std::to_string(i), NewPod("ns", "p" + std::to_string(i)));
  {
    // Brings up the client's stream and its threads before the first count, so they are not put
    // down to the stalled watches.
    auto [first, ferr] = store_->WatchList(ctx_, "pods", "0", EverythingPredicate());
    ASSERT_FALSE(ferr);
    ASSERT_TRUE(TakeWithin(first, std::chrono::seconds(60))) << "no event on the first watch";
  }
  // Scales with the cores because the pools do. On 8 cores it is 160 watches and fewer than 80 new
  // threads; on 32 cores 256 and fewer than 128, so from 20 cores on the limit is four threads a
  // core.
  const int watches = std::max(160, 8 * static_cast<int>(base::UsableCores()));
  size_t before = ProcessThreads();
  std::vector<WatchPtr> stalled;
  ASSERT_NO_FATAL_FAILURE(Stall(watches, &stalled));
  size_t after = ProcessThreads();
  EXPECT_LT(after, before + watches / 2)
      << "threads before " << before << ", with " << watches << " stalled watches " << after;
  std::set<std::string> added;
  for (int i = 0; i < kPods; ++i) {
    auto a = TakeWithin(stalled[5], std::chrono::seconds(60));
    ASSERT_TRUE(a) << "the stalled watch's present state ended after " << i << " objects";
    added.insert(a->object->As<api::Pod>()->ObjectMeta.Name);
  }
  EXPECT_EQ(added.size(), static_cast<size_t>(kPods));
}

// Idle watches cost no thread each: the process holds about as many threads
// with 200 more of them as before.
TEST_F(WatcherTest, IdleWatchesHoldNoThreadEach) {
  auto rv = P(Create("pods/ns/first", NewPod("ns", "first"))).ObjectMeta.ResourceVersion;
  // One watch first, so the client's stream and its threads exist.
  auto [first, ferr] = store_->WatchList(ctx_, "pods", rv, EverythingPredicate());
  ASSERT_FALSE(ferr);
  Create("pods/ns/a", NewPod("ns", "a"));
  ASSERT_TRUE(TakeWithin(first, std::chrono::seconds(60))) << "no event on the first watch";
  size_t before = ProcessThreads();

  std::vector<WatchPtr> idle;
  // Each watch has a prefix of its own with nothing under it, so it stays idle; the pod created
  // below falls under the last one only.
  for (int i = 0; i < 200; ++i) {
    auto [w, err] = store_->WatchList(ctx_, "idle/" + std::to_string(i), rv, EverythingPredicate());
    ASSERT_FALSE(err);
    idle.push_back(w);
  }
  // Registrations go in order: an event on the last shows all are at the store.
  Create("idle/199/x", NewPod("ns", "x"));
  auto e = TakeWithin(idle.back(), std::chrono::seconds(60));
  ASSERT_TRUE(e) << "no event on the last idle watch";
  EXPECT_EQ(e->object->As<api::Pod>()->ObjectMeta.Name, "x");
  size_t after = ProcessThreads();
  // The slack of 20 lets pools grow a little, yet is far below the 200 threads that one for each
  // watch would take.
  EXPECT_LT(after, before + 20) << "threads before " << before << ", after 200 idle watches " << after;
}

}  // namespace
}  // namespace unicorv::server::storage::hoard3
