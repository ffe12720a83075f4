// Deep keys: the depth the tree keeps (writes, snapshots, reloads), reads of
// a tree at the request limit, and the work one deep write does.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>

#include "hoard/store/path.h"
#include "hoard/store/store.h"

namespace {
// Bytes allocated by the counting thread while counting is on.
thread_local bool counting = false;
thread_local size_t counted_bytes = 0;
}  // namespace

void* operator new(size_t n) {
  if (counting) counted_bytes += n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace unicorv::hoard::store {
namespace {

// "/1/a/a/...": `depth` elements in all, those after the first `name_len`
// long.
std::string KeyOfDepth(size_t depth, size_t name_len = 1) {
  std::string k = "/1";
  const std::string elem = "/" + std::string(name_len, 'a');
  for (size_t i = 1; i < depth; ++i) k += elem;
  return k;
}

class DepthTest : public ::testing::Test {
 protected:
  std::unique_ptr<Store> s_ = New({"/0", "/1"});
};

TEST_F(DepthTest, KeysDeeperThanTheTreeKeepsAreRefusedByEveryWrite) {
  ASSERT_TRUE(s_->Set(KeyOfDepth(kMaxTreeDepth - 1), true, "", {}).ok());
  const uint64_t index = s_->Index();
  struct Row {
    const char* what;
    std::function<ErrorOr<EventPtr>()> op;
  };
  const Row rows[] = {
      {"set one past", [&] { return s_->Set(KeyOfDepth(kMaxTreeDepth + 1), false, "v", {}); }},
      {"create one past", [&] { return s_->Create(KeyOfDepth(kMaxTreeDepth + 1), false, "v", false, {}); }},
      {"unique create at the limit adds a level",
       [&] { return s_->Create(KeyOfDepth(kMaxTreeDepth), false, "v", true, {}); }},
      {"far past", [&] { return s_->Set(KeyOfDepth(10 * kMaxTreeDepth), false, "v", {}); }},
  };
  for (const auto& row : rows) {
    auto r = row.op();
    ASSERT_FALSE(r.ok()) << row.what;
    EXPECT_EQ(r.error().ErrorCode, error::EcodeInvalidField) << row.what;
    EXPECT_EQ(r.error().StatusCode(), 400) << row.what;
    EXPECT_EQ(s_->Index(), index) << row.what;
  }
  EXPECT_TRUE(s_->Set(KeyOfDepth(kMaxTreeDepth), false, "v", {}).ok());
}

// A tree at the limit survives a snapshot and a restart from it, and reads
// whole, recursively, before and after.
TEST_F(DepthTest, TreeAtTheLimitIsSnapshottedReloadedAndRead) {
  const std::string deepest = KeyOfDepth(kMaxKeyDepth);
  ASSERT_TRUE(s_->Set(deepest, false, "bottom", {}).ok());
  ASSERT_TRUE(s_->Set("/1/b", false, "side", {}).ok());
  auto whole = s_->Get("/", true, true);
  ASSERT_TRUE(whole.ok());
  const std::string json = EventToJson(**whole);
  EXPECT_NE(json.find(deepest + R"(","value":"bottom")"), std::string::npos);

  auto saved = s_->Save();
  ASSERT_TRUE(saved.ok()) << saved.status().message();
  auto restarted = New({"/0", "/1"});
  ASSERT_TRUE(restarted->Recovery(*saved).ok());
  auto again = restarted->Get("/", true, true);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(EventToJson(**again) == json);  // not printed: megabytes
  auto leaf = restarted->Get(deepest, false, false);
  ASSERT_TRUE(leaf.ok());
  EXPECT_EQ((*leaf)->Node->Value, "bottom");

  // Removing the whole deep tree, watched, tells the watcher once.
  auto w = restarted->Watch("/1", true, true, 0);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(restarted->Delete("/1/a", true, true).ok());
  EXPECT_EQ((*w)->EventChan().Size(), 1u);
  (*w)->Remove();
}

// A tree as deep as the store keeps (what it accepted before requests were
// limited) is snapshotted and reloaded, so old data directories still start.
TEST_F(DepthTest, TreeAsDeepAsTheStoreKeepsIsSnapshottedAndReloaded) {
  const std::string deepest = KeyOfDepth(kMaxTreeDepth);
  ASSERT_TRUE(s_->Set(deepest, false, "bottom", {}).ok());
  auto saved = s_->Save();
  ASSERT_TRUE(saved.ok()) << saved.status().message();
  auto restarted = New({"/0", "/1"});
  ASSERT_TRUE(restarted->Recovery(*saved).ok());
  auto leaf = restarted->Get(deepest, false, false);
  ASSERT_TRUE(leaf.ok());
  EXPECT_EQ((*leaf)->Node->Value, "bottom");
}

// A snapshot one level deeper than the store keeps is not loaded.
TEST_F(DepthTest, SnapshotDeeperThanTheTreeKeepsIsRefused) {
  for (size_t depth : {kMaxTreeDepth, kMaxTreeDepth + 1}) {
    std::string snap = R"({"Root":)";
    for (size_t i = 0; i < depth; ++i) snap += R"({"Path":"","Children":{"a":)";
    snap += R"({"Path":"","Value":"v"})";
    for (size_t i = 0; i < depth; ++i) snap += "}}";
    snap += "}";
    auto t = New({});
    EXPECT_EQ(t->Recovery(snap).ok(), depth <= kMaxTreeDepth) << depth;
  }
}

// An event of the snapshot's history whose nodes nest far deeper than any
// write event's is refused, not read until the stack runs out.
TEST_F(DepthTest, SnapshotEventNestedBeyondAnyWriteIsRefused) {
  for (size_t depth : {size_t(2), size_t(kMaxTreeDepth)}) {
    std::string node;
    for (size_t i = 0; i < depth; ++i) node += R"({"key":"/1/a","dir":true,"nodes":[)";
    node += R"({"key":"/1/a/b","value":"v"})";
    for (size_t i = 0; i < depth; ++i) node += "]}";
    const std::string snap =
        R"({"WatcherHub":{"EventHistory":{"Queue":{"Events":[{"action":"set","node":)" + node +
        R"(}],"Size":1,"Front":0,"Back":0,"Capacity":1},"StartIndex":1,"LastIndex":1}},"CurrentIndex":1})";
    auto t = New({"/0", "/1"});
    base::Status st = t->Recovery(snap);
    EXPECT_EQ(st.ok(), depth == 2) << depth << ": " << st.message();
    EXPECT_EQ(t->Index(), depth == 2 ? 1u : 0u);
  }
}

// One write of a key at the limit allocates in proportion to the key, not
// to its depth times its length.
TEST_F(DepthTest, DeepWriteAllocatesLinearlyInItsKey) {
  const std::string key = KeyOfDepth(kMaxKeyDepth, 100);
  counted_bytes = 0;
  counting = true;
  auto r = s_->Set(key, false, "v", {});
  counting = false;
  ASSERT_TRUE(r.ok());
  // Each level costs a node and a name; a full path per level would be
  // kMaxKeyDepth times the key.
  EXPECT_LT(counted_bytes, 50 * key.size());
}

}  // namespace
}  // namespace unicorv::hoard::store
