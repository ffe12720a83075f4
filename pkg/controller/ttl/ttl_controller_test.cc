/*
 * Exercises the controller with a real node lister and work queue, replacing only the patch call
 * with a recorder. A test puts nodes into the informer's cache by hand, calls the handlers
 * directly and works the queue on its own thread, so neither informer nor workers have to run. The
 * handlers change the node count, from which the lifetime follows, and processing a key patches
 * the cached node through the recorder. Put must therefore come before the handler call where a
 * patch is expected, while tests that only read the lifetime skip the cache.
 */
#include "pkg/controller/ttl/ttl_controller.h"

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/testing/log_capture.h"

namespace unicorv::pkg::controller::ttl {
namespace {

using namespace std::chrono_literals;

class FakePatcher final : public NodePatcher {
 public:
  Error Patch(const std::string& name, const std::string& patch) override {
    base::MutexLock l(mu_);
    // Recorded before the failure check, so a refused patch shows up in Take as well.
    patches_.push_back(name + " " + patch);
    if (fail_) return Error(base::Unavailable("down"));
    return {};
  }
  std::vector<std::string> Take() {
    base::MutexLock l(mu_);
    // The exchange leaves an empty list behind, so each Take returns just the patches made since
    // the last one.
    return std::exchange(patches_, {});
  }
  void Fail(bool f) {
    base::MutexLock l(mu_);
    fail_ = f;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> patches_ GUARDED_BY(mu_);
  bool fail_ GUARDED_BY(mu_) = false;
};

class Fixture {
 public:
  Fixture() {
    client::rest::Config c;
    c.Host = "http://127.0.0.1:1";
    c.QPS = -1;
    cs_ = *client::corvane::Clientset::NewForConfig(c);
    factory_ = std::make_unique<client::informers::SharedInformerFactory>(cs_, 0s);
    // patcher_ has its default initializer, so it is already set when the constructor body hands
    // it over. The synced function always says yes because no informer is started.
    ttl_ = std::make_unique<TTLController>(patcher_, factory_->Core().V1().Nodes().Lister(), [] { return true; });
  }
  // Writes straight to the indexer behind the lister and returns the same object, so a handler
  // gets exactly what a later lookup finds. Without an annotation the key is absent, which is not
  // the same as an empty value.
  cache::ObjectRef Put(const std::string& name, std::optional<std::string> annotation = std::nullopt) {
    v1::Node n;
    n.ObjectMeta.Name = name;
    if (annotation) n.ObjectMeta.Annotations[kTTLAnnotation] = *annotation;
    auto ref = std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(n));
    EXPECT_TRUE(factory_->Core().V1().Nodes().Informer()->GetIndexer()->Update(ref).ok());
    return ref;
  }
  void Drain() {
    while (ttl_->queue()->Len() > 0) ttl_->ProcessItem();
  }
  // Adds n nodes named from `first` (not in the cache: only counted).
  void AddMany(int first, int n) {
    for (int i = first; i < first + n; ++i) {
      v1::Node node;
      node.ObjectMeta.Name = "n" + std::to_string(i);
      ttl_->AddNode(std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(node)));
    }
  }
  // Builds new objects with the names AddMany would use. They need not be in the cache.
  void DeleteMany(int first, int n) {
    for (int i = first; i < first + n; ++i) {
      v1::Node node;
      node.ObjectMeta.Name = "n" + std::to_string(i);
      ttl_->DeleteNode(std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(node)));
    }
  }
  std::shared_ptr<FakePatcher> patcher_ = std::make_shared<FakePatcher>();
  std::shared_ptr<client::corvane::Clientset> cs_;
  std::unique_ptr<client::informers::SharedInformerFactory> factory_;
  // Declared last and so destroyed first, before the factory its lister came from.
  std::unique_ptr<TTLController> ttl_;
};

TEST(TTLController, AnnotationIntegers) {
  // One leading sign is allowed and the whole text must be a number: "+7" gives 7, while "12x"
  // gives none rather than 12.
  struct Case {
    std::optional<std::string> value;
    std::optional<int64_t> want;
  } cases[] = {{std::nullopt, std::nullopt}, {"0", 0}, {"15", 15}, {"-3", -3}, {"+7", 7},
               {"abc", std::nullopt}, {"", std::nullopt}, {"1.5", std::nullopt}, {"12x", std::nullopt},
               {"--5", std::nullopt}, {"+-5", std::nullopt}, {"-", std::nullopt}};
  for (const auto& c : cases) {
    v1::Node n;
    if (c.value) n.ObjectMeta.Annotations[kTTLAnnotation] = *c.value;
    EXPECT_EQ(GetIntFromAnnotation(n, kTTLAnnotation), c.want) << c.value.value_or("(none)");
  }
}

// The warning quotes its texts with escapes: an annotation is anyone's
// text, and a raw quote or line break in it would make a log line of its own.
TEST(TTLController, UnreadableAnnotationWarningQuotesTheValue) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"abc", R"(Cannot convert the value "abc" with annotation key "node.alpha.corvane.internal/ttl" for the node "web")"},
      {"1\"2", R"(Cannot convert the value "1\"2" with annotation key "node.alpha.corvane.internal/ttl" for the node "web")"},
      {"x\nW0101 forged", R"(Cannot convert the value "x\nW0101 forged" with annotation key "node.alpha.corvane.internal/ttl" for the node "web")"},
  };
  for (const auto& c : cases) {
    v1::Node n;
    n.ObjectMeta.Name = "web";
    n.ObjectMeta.Annotations[kTTLAnnotation] = c.value;
    base::testing::LogCapture log;
    EXPECT_EQ(GetIntFromAnnotation(n, kTTLAnnotation), std::nullopt);
    std::vector<std::string> lines;
    for (auto& l : log.Lines()) {
      if (l.starts_with("Cannot convert")) lines.push_back(l);
    }
    // Comparing the whole list also demands exactly one warning per call. In the raw strings \n is
    // two characters, so the value with a line break is expected on one line.
    EXPECT_EQ(lines, std::vector<std::string>{c.want}) << c.value;
  }
}

// Three nodes stay in the first boundary row, so the wanted value is 0. "right" already has it,
// "fresh" has no annotation, and the unreadable "abc" is treated like a missing one.
TEST(TTLController, PatchesOnlyNodesWhoseAnnotationDiffers) {
  Fixture f;
  f.ttl_->AddNode(f.Put("fresh"));
  f.ttl_->AddNode(f.Put("right", "0"));
  f.ttl_->AddNode(f.Put("junk", "abc"));
  f.Drain();
  auto patches = f.patcher_->Take();
  // Sorted so that the check does not depend on the order in which keys leave the queue.
  std::sort(patches.begin(), patches.end());
  EXPECT_EQ(patches, (std::vector<std::string>{
                         R"(fresh {"metadata":{"annotations":{"node.alpha.corvane.internal/ttl":"0"}}})",
                         R"(junk {"metadata":{"annotations":{"node.alpha.corvane.internal/ttl":"0"}}})"}));
  // A node gone from the cache needs nothing.
  f.ttl_->UpdateNode(f.Put("right", "0"), f.Put("right", "0"));
  EXPECT_FALSE(f.ttl_->UpdateNodeIfNeeded("gone"));
  f.Drain();
  EXPECT_TRUE(f.patcher_->Take().empty());
}

TEST(TTLController, FailedPatchIsRetried) {
  Fixture f;
  f.patcher_->Fail(true);
  f.ttl_->AddNode(f.Put("a"));
  f.ttl_->ProcessItem();
  EXPECT_EQ(f.ttl_->queue()->NumRequeues("a"), 1);
  f.patcher_->Fail(false);
  f.ttl_->queue()->Add("a");  // the rate-limited add is due later; hand it back now
  f.ttl_->ProcessItem();
  // A successful patch clears the retry count, so a later failure starts again from the shortest
  // delay.
  EXPECT_EQ(f.ttl_->queue()->NumRequeues("a"), 0);
}

// The same count can give different lifetimes depending on the direction it is reached from: 100
// gives 0 on the way up, yet 90 still gives 15 on the way down, because the second row covers 90
// to 500.
TEST(TTLController, StepsWithHysteresis) {
  Fixture f;
  struct Step {
    int add, remove, want;
  } steps[] = {
      {100, 0, 0},  // 100 nodes
      {1, 0, 15},   // 101
      {0, 11, 15},  // 90: still in the overlap
      {0, 1, 0},    // 89
      {11, 0, 0},   // 100 again
      {1, 0, 15},   // 101
  };
  int next = 0, count = 0;
  for (const auto& s : steps) {
    f.AddMany(next, s.add);
    next += s.add;
    count += s.add;
    // Removes the newest names: with next at 101 and 11 to remove, n90 to n100 go and n0 to n89
    // remain.
    f.DeleteMany(next - s.remove, s.remove);
    next -= s.remove;
    count -= s.remove;
    EXPECT_EQ(f.ttl_->DesiredTTLSeconds(), s.want) << count;
  }
  // A delete with no add never goes below the first row.
  Fixture g;
  // The count has to stop at 0. If three deletes took it to -3, the 101 adds would reach only 98
  // and the lifetime would be 0 instead of 15.
  g.DeleteMany(0, 3);
  g.AddMany(0, 101);
  EXPECT_EQ(g.ttl_->DesiredTTLSeconds(), 15);
  // A tombstone of a node counts; of another kind it does not.
  g.ttl_->DeleteNode(cache::Item::Tombstone(
      "n0", std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From([] {
        v1::Node n;
        n.ObjectMeta.Name = "n0";
        return n;
      }()))));
  g.ttl_->DeleteNode(cache::Item::Tombstone(
      "x", std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(v1::Pod{}))));
  // 101 less the tombstone's node and these 11 is 89, below the second row's minimum of 90. Had
  // the node's tombstone not counted, 90 would be left and the lifetime would still be 15.
  g.DeleteMany(1, 11);  // 89 left
  EXPECT_EQ(g.ttl_->DesiredTTLSeconds(), 0);
}

TEST(TTLController, NodeWithoutKeyIsLoggedWholeAndNotQueued) {
  Fixture f;
  v1::Node n;
  // The node has no name, so no key can be made; the label is there to be found in the logged
  // text.
  n.ObjectMeta.Labels["zone"] = "east";
  base::testing::LogCapture log;
  f.ttl_->AddNode(std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(n)));
  EXPECT_EQ(f.ttl_->queue()->Len(), 0);
  std::vector<std::string> lines;
  for (auto& l : log.Lines()) {
    if (l.starts_with("Couldn't get key")) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 1u);
  // The node in field form, so the operator sees which object it was.
  EXPECT_TRUE(lines[0].starts_with("Couldn't get key for object &{TypeMeta:")) << lines[0];
  EXPECT_NE(lines[0].find("zone:east"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace unicorv::pkg::controller::ttl
