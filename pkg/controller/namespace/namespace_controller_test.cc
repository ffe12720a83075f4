/*
 * Drives the controller by hand against a scripted deleter, a fake clock and a cache the tests
 * fill themselves. Most tests put a key on the queue, call ProcessNextWorkItem on the test thread,
 * then step the clock to see when the key returns; only the last one runs the controller on a
 * thread. Since Get blocks on an empty queue, tests check Len or step the clock far enough before
 * they take a key. A key taken directly must be marked Done before it can be handed out again.
 */
#include "pkg/controller/namespace/namespace_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "base/testing/log_capture.h"
#include "machinery/api/errors/errors.h"

namespace unicorv::pkg::controller::namespace_ {
namespace {

using namespace std::chrono_literals;
namespace v1 = deletion::v1;
namespace metav1 = deletion::metav1;

// Answers each Delete with the next scripted error and records the names.
class ScriptedDeleter final : public deletion::NamespacedResourcesDeleterInterface {
 public:
  // The name is recorded before any throw, so calls() also counts the attempts that failed. With
  // no answers left, every call succeeds.
  Error Delete(const std::string& name) override {
    base::MutexLock l(mu_);
    calls_.push_back(name);
    if (throw_next_) {
      // Cleared before the throw, so only one call fails this way and the next one follows the
      // script.
      throw_next_ = false;
      throw std::runtime_error("deleter failed hard");
    }
    if (answers_.empty()) return {};
    Error e = answers_.front();
    answers_.erase(answers_.begin());
    return e;
  }
  // Replaces whatever answers are left over instead of adding to them.
  void Answer(std::vector<Error> errs) {
    base::MutexLock l(mu_);
    answers_ = std::move(errs);
  }
  void ThrowNext() {
    base::MutexLock l(mu_);
    throw_next_ = true;
  }
  // Returns a copy, so the caller compares names without holding the lock.
  std::vector<std::string> calls() {
    base::MutexLock l(mu_);
    return calls_;
  }

 private:
  base::Mutex mu_;
  std::vector<Error> answers_ GUARDED_BY(mu_);
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  bool throw_next_ GUARDED_BY(mu_) = false;
};

// The namespace cache is filled by hand; the factory never starts.
class NamespaceControllerTest : public ::testing::Test {
 protected:
  NamespaceControllerTest() {
    client::rest::Config c;
    c.Host = "http://127.0.0.1:1";
    c.QPS = -1;
    factory_ = std::make_unique<client::informers::SharedInformerFactory>(*client::corvane::Clientset::NewForConfig(c),
                                                                          0s);
    auto inf = factory_->Core().V1().Namespaces();
    informer_ = inf.Informer();
    // The controller gets the informer and lister of one factory entry, so objects that Put stores
    // are the ones SyncNamespaceFromKey finds.
    controller_ = NamespaceController::New(informer_, inf.Lister(), deleter_, 5min, &clock_);
  }

  cache::ObjectRef Put(const std::string& name, bool terminating) {
    v1::Namespace n;
    n.ObjectMeta.Name = name;
    // Any non-zero time will do: the controller tests only whether the timestamp is set.
    if (terminating) n.ObjectMeta.DeletionTimestamp = metav1::Time::Unix(1000, 0);
    auto ref = std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(n));
    // Writes straight to the store, so tests call EnqueueNamespace or add the key themselves.
    EXPECT_TRUE(informer_->GetIndexer()->Update(ref).ok());
    return ref;
  }
  // Steps the fake clock and takes the key the queue then hands out.
  std::string NextAfter(base::clock::Duration d) {
    clock_.Step(d);
    // Blocks if no key is due after the step, so a delay that is too long shows as a hang, not as
    // an empty string. The key comes back still marked as processing.
    auto key = controller_->queue()->Get();
    return key.value_or("");
  }

  // Declared before controller_, so it is destroyed after it; the controller and its queue keep a
  // bare pointer to this clock.
  base::clock::FakeClock clock_;
  std::shared_ptr<ScriptedDeleter> deleter_ = std::make_shared<ScriptedDeleter>();
  std::unique_ptr<client::informers::SharedInformerFactory> factory_;
  std::shared_ptr<cache::SharedIndexInformer> informer_;
  std::shared_ptr<NamespaceController> controller_;
};

TEST_F(NamespaceControllerTest, OnlyTerminatingNamespacesAreQueuedFiveSecondsLaterAndOnce) {
  controller_->EnqueueNamespace(Put("live", false));
  auto ns = Put("gone", true);
  controller_->EnqueueNamespace(ns);
  controller_->EnqueueNamespace(ns);  // a burst of updates
  // One millisecond short of the 5 seconds, so the key must still be waiting; the next step lands
  // exactly on the limit.
  clock_.Step(4999ms);
  EXPECT_EQ(controller_->queue()->Len(), 0);
  EXPECT_EQ(NextAfter(1ms), "gone");
  controller_->queue()->Done("gone");
  // Had the second enqueue been kept apart, its key would show up here once the first was done.
  EXPECT_EQ(controller_->queue()->Len(), 0);
  EXPECT_EQ(clock_.Waiters(), 0u);  // "live" never waits
}

// The key failure dumps the object with its field names.
TEST_F(NamespaceControllerTest, AnObjectWithoutKeyIsReportedInTheFieldForm) {
  base::testing::LogCapture logs;
  // A bare spec has no object metadata, so no key can be made from it.
  v1::NamespaceSpec spec;
  spec.Finalizers = {"corvane"};
  const cache::Item item = std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(spec));
  controller_->EnqueueNamespace(item);
  EXPECT_EQ(controller_->queue()->Len(), 0);
  const std::string want = "Couldn't get key for object " + item.Describe(true) + ": ";
  auto lines = logs.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(want) != l.npos; }))
      << want;
}

TEST_F(NamespaceControllerTest, RemainingContentComesBackAfterHalfTheEstimatePlusOne) {
  // The pairs follow estimate / 2 + 1 in whole numbers: 1 gives 0 + 1, 15 gives 7 + 1 and 30 gives
  // 15 + 1.
  for (auto [estimate, wait] : std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {15, 8}, {30, 16}}) {
    SCOPED_TRACE(estimate);
    Put("gone", true);
    deleter_->Answer({Error(std::make_shared<deletion::ResourcesRemainingError>(estimate))});
    // Added directly, which skips the 5 second delay of EnqueueNamespace.
    controller_->queue()->Add("gone");
    ASSERT_TRUE(controller_->ProcessNextWorkItem());
    clock_.Step(std::chrono::seconds(wait) - 1ms);
    EXPECT_EQ(controller_->queue()->Len(), 0);
    EXPECT_EQ(NextAfter(1ms), "gone");
    EXPECT_EQ(controller_->queue()->NumRequeues("gone"), 0);  // not rate-limited
    controller_->queue()->Done("gone");
  }
}

TEST_F(NamespaceControllerTest, OtherErrorsAreRateLimitedAndSuccessForgets) {
  Put("gone", true);
  deleter_->Answer({Error(base::Status(base::Code::kUnknown, "boom")), Error()});
  controller_->queue()->Add("gone");
  ASSERT_TRUE(controller_->ProcessNextWorkItem());
  EXPECT_EQ(controller_->queue()->NumRequeues("gone"), 1);
  // The first rate-limited retry is due after 5 ms. Taking the key here leaves it processing,
  // hence the Done before it is added again.
  EXPECT_EQ(NextAfter(5ms), "gone");
  controller_->queue()->Done("gone");
  controller_->queue()->Add("gone");
  ASSERT_TRUE(controller_->ProcessNextWorkItem());
  EXPECT_EQ(controller_->queue()->NumRequeues("gone"), 0);
}

TEST_F(NamespaceControllerTest, NamespaceMissingFromTheCacheIsFinished) {
  base::testing::LogCapture logs;
  EXPECT_FALSE(controller_->SyncNamespaceFromKey("never"));
  EXPECT_TRUE(deleter_->calls().empty());
  EXPECT_TRUE(logs.Has("Namespace has been deleted never"));
  Put("there", true);
  // A false Error means success; here the scripted deleter has no answers and so returns none.
  EXPECT_FALSE(controller_->SyncNamespaceFromKey("there"));
  EXPECT_EQ(deleter_->calls(), std::vector<std::string>{"there"});
}

// A key held as processing forever would never be synced again.
TEST_F(NamespaceControllerTest, AKeyWhoseSyncThrowsIsStillMarkedDone) {
  Put("gone", true);
  controller_->queue()->Add("gone");
  deleter_->ThrowNext();
  EXPECT_THROW(controller_->ProcessNextWorkItem(), std::runtime_error);
  controller_->queue()->Add("gone");
  // A key still marked as processing would be held back and leave the length at 0. The assert also
  // keeps the next call from blocking on an empty queue.
  ASSERT_EQ(controller_->queue()->Len(), 1);
  ASSERT_TRUE(controller_->ProcessNextWorkItem());
  EXPECT_EQ(deleter_->calls(), (std::vector<std::string>{"gone", "gone"}));
}

TEST_F(NamespaceControllerTest, StopBeforeTheCacheSyncsEndsRunAndShutsTheQueue) {
  std::stop_source stop;
  // The factory never starts, so the cache never syncs and only the stop can end Run. The stop may
  // arrive before or after Run begins, and join returns in both cases.
  std::thread t([&] { controller_->Run(0, stop.get_token()); });
  stop.request_stop();
  t.join();
  EXPECT_TRUE(controller_->queue()->ShuttingDown());
  EXPECT_TRUE(deleter_->calls().empty());
}

}  // namespace
}  // namespace unicorv::pkg::controller::namespace_
