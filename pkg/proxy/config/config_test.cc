/*
 * Runs the two feeds on real shared informers whose lists and watches are scripted. The service
 * test drives the whole path, from list and watch through the informer's cache to a handler that
 * records its calls as strings; the endpoints test covers a stop that comes before any list.
 * Informer and feed run on threads of their own, so the tests wait for recorded calls or log lines
 * and do not sleep for a fixed time.
 */
#include "pkg/proxy/config/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/testing/log_capture.h"
#include "client/tools/cache/fake_listwatch.h"
#include "machinery/runtime/object.h"

namespace unicorv::pkg::proxy::config {
namespace {

namespace cache = ::unicorv::client::tools::cache;
using cache::testing::FakeWatch;
using cache::testing::Record;

// The version defaults to "1", which later shows up as the old version in the expected update
// text.
cache::ObjectRef Svc(const std::string& name, const std::string& rv = "1") {
  api::Service s;
  s.ObjectMeta.Namespace = "ns";
  s.ObjectMeta.Name = name;
  s.ObjectMeta.ResourceVersion = rv;
  return machinery::runtime::MakeObject(std::move(s));
}

// Records "add:a", "update:a:<old version>-><new version>", "delete:a",
// "synced".
class Calls final : public ServiceHandler {
 public:
  void OnServiceAdd(const api::Service& s) override { Note("add:" + s.ObjectMeta.Name); }
  void OnServiceUpdate(const api::Service& old, const api::Service& s) override {
    Note("update:" + s.ObjectMeta.Name + ":" + old.ObjectMeta.ResourceVersion + "->" + s.ObjectMeta.ResourceVersion);
  }
  void OnServiceDelete(const api::Service& s) override { Note("delete:" + s.ObjectMeta.Name); }
  void OnServiceSynced() override { Note("synced"); }
  // Waits until at least n calls have come since the start, not since the last wait, and returns a
  // copy of them all. When time runs out it notes a failure and still returns what there is, so a
  // caller must check the size before it indexes.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, Record::kWaitLimit, [&] { return seen_.size() >= n; })) {
      ADD_FAILURE() << "only " << seen_.size() << " of " << n << " handler calls came";
    }
    return seen_;
  }

 private:
  // Called from two threads, the informer's delivery and the feed's Run, hence the lock.
  void Note(std::string s) {
    std::lock_guard<std::mutex> g(mu_);
    seen_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

TEST(ServiceConfigTest, ChangesThenOneSyncedAndWrongKindsDropped) {
  auto w = std::make_shared<FakeWatch>();
  // The callbacks below count their own calls, and the count picks the scripted answer.
  std::atomic<int> watches{0}, lists{0};
  auto lw = std::make_shared<cache::ListWatch>(
      [&](const machinery::apis::meta::v1::ListOptions&) {
        api::ServiceList list;
        list.ListMeta.ResourceVersion = "10";
        // Later lists are empty: "b" went while no watch saw it.
        if (lists.fetch_add(1) == 0) list.Items.push_back(*Svc("a")->As<api::Service>());
        return std::pair<machinery::runtime::ObjectPtr, cache::Error>{machinery::runtime::MakeObject(std::move(list)), {}};
      },
      [&](const machinery::apis::meta::v1::ListOptions&) {
        // The scripted watch first, then one failure (so the reflector
        // lists again); later ones stay quiet.
        const int n = watches.fetch_add(1);
        if (n == 1) return std::pair<cache::WatchPtr, cache::Error>{nullptr, base::UnknownError("watch refused")};
        // Only the first watch is `w`, which the test keeps in order to send events; a later one
        // is a fresh watch that nobody feeds.
        auto next = n == 0 ? w : std::make_shared<FakeWatch>();
        return std::pair<cache::WatchPtr, cache::Error>{next, {}};
      });
  auto informer = std::make_shared<cache::SharedIndexInformer>(lw, machinery::reflect::TypeOf<api::Service>(),
                                                               base::clock::Duration(0), cache::Indexers{});
  ServiceConfig feed(informer, base::clock::Duration(0));
  Calls calls;
  // Registered before either thread starts, because the handler list has no lock of its own.
  feed.RegisterEventHandler(&calls);
  std::stop_source stop;
  std::thread run_informer([&] { (void)informer->Run(stop.get_token()); });
  std::thread run_feed([&] { feed.Run(stop.get_token()); });
  // The add and the synced call come from different threads, so the checks below look for both
  // without fixing their order.
  auto first = calls.WaitFor(2);
  EXPECT_EQ(first.size(), 2u);
  EXPECT_NE(std::find(first.begin(), first.end(), "add:a"), first.end());
  EXPECT_NE(std::find(first.begin(), first.end(), "synced"), first.end());
  // An object of another kind on the service feed reaches no handler.
  api::Endpoints e;
  e.ObjectMeta.Namespace = "ns";
  e.ObjectMeta.Name = "stray";
  e.ObjectMeta.ResourceVersion = "11";
  // Sent ahead of "b" on purpose: events are delivered in order, so a call for the stray object
  // would show up before "add:b" below.
  w->Send(machinery::watch::kAdded, machinery::runtime::MakeObject(std::move(e)));
  w->Send(machinery::watch::kAdded, Svc("b"));
  // A change reaches the handler with the cached record before it.
  w->Send(machinery::watch::kModified, Svc("b", "12"));
  w->Send(machinery::watch::kDeleted, Svc("a"));
  // Two calls from the start plus the add, update and delete just sent; the stray object adds
  // none.
  auto all = calls.WaitFor(5);
  // Skips the first two calls, whose order is open. "1->12" shows that the old state came from the
  // cache, since the event itself carried only version 12.
  EXPECT_EQ(std::vector<std::string>(all.begin() + 2, all.end()),
            (std::vector<std::string>{"add:b", "update:b:1->12", "delete:a"}));
  // A deletion the watch missed: the next list lacks "b", and the handler
  // gets its last known state out of the tombstone.
  w->Stop();
  // Ending the watch makes the reflector try again; the second watch is refused, so it lists once
  // more and finds nothing. "b" is still in the cache and becomes the sixth call, a delete.
  all = calls.WaitFor(6);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[5], "delete:b");
  // One stop source serves both threads, so it must be triggered before the joins or they would
  // wait forever.
  stop.request_stop();
  run_feed.join();
  run_informer.join();
}

TEST(EndpointsConfigTest, AStopBeforeTheFirstListTellsNoHandler) {
  // An informer that is never run never lists: the feed waits until its
  // stop, says why it gives up, and its handler hears nothing.
  auto lw = std::make_shared<cache::ListWatch>(
      [](const machinery::apis::meta::v1::ListOptions&) {
        // This informer is not started, so neither callback is expected to run; they return errors
        // so that a call could not pass for a successful list.
        return std::pair<machinery::runtime::ObjectPtr, cache::Error>{nullptr, base::UnknownError("not listed")};
      },
      [](const machinery::apis::meta::v1::ListOptions&) {
        return std::pair<cache::WatchPtr, cache::Error>{nullptr, base::UnknownError("not watched")};
      });
  auto informer = std::make_shared<cache::SharedIndexInformer>(lw, machinery::reflect::TypeOf<api::Endpoints>(),
                                                               base::clock::Duration(0), cache::Indexers{});
  EndpointsConfig feed(informer, base::clock::Duration(0));
  struct Synced final : EndpointsHandler {
    void OnEndpointsAdd(const api::Endpoints&) override {}
    void OnEndpointsUpdate(const api::Endpoints&, const api::Endpoints&) override {}
    void OnEndpointsDelete(const api::Endpoints&) override {}
    void OnEndpointsSynced() override { synced = true; }
    // Atomic because a synced call would come on the feed's thread while the test thread reads the
    // flag.
    std::atomic<bool> synced{false};
  } handler;
  feed.RegisterEventHandler(&handler);
  // Set up before the thread starts, so the first lines of Run are captured too.
  base::testing::LogCapture log;
  std::stop_source stop;
  std::thread run([&] { feed.Run(stop.get_token()); });
  // Makes sure that the feed is already waiting when the stop comes; otherwise the stop could win
  // before the wait had begun.
  ASSERT_TRUE(log.WaitFor("Waiting for caches to sync for endpoints config controller", Record::kWaitLimit));
  stop.request_stop();
  run.join();
  EXPECT_FALSE(handler.synced.load());
  const auto lines = log.Lines();
  auto has_part = [&](std::string_view part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has_part("Unable to sync caches for endpoints config controller"));
  EXPECT_FALSE(has_part("Caches are synced"));
  // Logged on the early return as well, since the line comes from a destructor in RunFeed.
  EXPECT_TRUE(log.Has("Shutting down endpoints config controller"));
}

}  // namespace
}  // namespace unicorv::pkg::proxy::config
