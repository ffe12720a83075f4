#include "machinery/reflect/type.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace unicorv::machinery::reflect {
namespace {

struct Three {
  std::string A;
  std::optional<int64_t> B;
  std::vector<Three> C;
};

// What UNICORV_RECORD asserts, on a table that leaves a member out or lists
// two out of order; the macro's own use is compiled by every records file.
static_assert(internal::HasMemberCount<Three, 3>());
static_assert(!internal::HasMemberCount<Three, 2>(), "a member missing from the table is caught");
static_assert(!internal::HasMemberCount<Three, 4>());

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
constexpr FieldDef At(size_t offset) {
  FieldDef f;
  f.offset = offset;
  return f;
}
constexpr FieldDef kInOrder[] = {At(offsetof(Three, A)), At(offsetof(Three, B)), At(offsetof(Three, C))};
constexpr FieldDef kSwapped[] = {At(offsetof(Three, B)), At(offsetof(Three, A)), At(offsetof(Three, C))};
#pragma GCC diagnostic pop
static_assert(internal::RisingOffsets(kInOrder));
static_assert(!internal::RisingOffsets(kSwapped), "members listed out of order are caught");

// A view lists some members only; copying keeps the others.
struct Settings {
  std::string Name;
  std::shared_ptr<int> Hook;  // not describable
  int32_t Port = 0;
};
UNICORV_DECLARE_RECORD(Settings);
UNICORV_RECORD_VIEW(Settings, UNICORV_FIELD(Name, "name"), UNICORV_FIELD(Port, "port"))

TEST(TypeOf, ViewCopiesTheMembersItLeavesOut) {
  Settings a{"n", std::make_shared<int>(7), 80}, b;
  TypeOf<Settings>()->copy(&a, &b);
  EXPECT_EQ(b.Name, "n");
  EXPECT_EQ(b.Port, 80);
  ASSERT_NE(b.Hook, nullptr);
  EXPECT_EQ(*b.Hook, 7);
  EXPECT_EQ(TypeOf<Settings>()->record->fields.size(), 2u);
}

struct Tree {
  std::string Name;
  std::vector<std::string> Tags;
  std::map<std::string, std::vector<int32_t>> Ports;
  std::optional<int64_t> Limit;
  Box<Tree> Child;
  Bytes Data;
  bool operator==(const Tree&) const = default;
};
UNICORV_DECLARE_RECORD(Tree);
UNICORV_RECORD(Tree, UNICORV_FIELD(Name, "name"), UNICORV_FIELD(Tags, "tags"), UNICORV_FIELD(Ports, "ports"),
               UNICORV_FIELD(Limit, "limit"), UNICORV_FIELD(Child, "child"), UNICORV_FIELD(Data, "data"))

// A copy shares nothing with its source, and absent or null parts stay so.
TEST(TypeOf, CopiesAreDeep) {
  Tree src{"a", {"x"}, {{"p", {1, 2}}}, 5, Tree{"b", {}, {}, std::nullopt, {}, Bytes("z")}, Bytes()};
  Tree copy;
  TypeOf<Tree>()->copy(&src, &copy);
  EXPECT_EQ(copy, src);
  EXPECT_FALSE(copy.Child->Limit.has_value());
  EXPECT_FALSE(copy.Child->Child);
  EXPECT_TRUE(copy.Data.is_null);
  copy.Tags[0] = "changed";
  copy.Ports["p"].push_back(3);
  *copy.Limit = 6;
  copy.Child->Name = "changed";
  copy.Child->Data.data = "changed";
  EXPECT_EQ(src, (Tree{"a", {"x"}, {{"p", {1, 2}}}, 5, Tree{"b", {}, {}, std::nullopt, {}, Bytes("z")}, Bytes()}));
}

// Used by this test only, so that its types are first resolved here.
struct Chain {
  std::string Name;
  Box<Chain> Next;
  bool operator==(const Chain&) const = default;
};
UNICORV_DECLARE_RECORD(Chain);
UNICORV_RECORD(Chain, UNICORV_FIELD(Name, "name"), UNICORV_FIELD(Next, "next,omitempty"))

// The first use of a boxed type from many threads at once: each sees the
// description complete (a data race on the element before).
TEST(TypeOf, BoxIsCompleteOnFirstUseFromManyThreads) {
  std::atomic<bool> go{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      const TypeInfo* box = TypeOf<Box<Chain>>();
      if (box->elem != TypeOf<Chain>() || box->name != "*Chain") bad.fetch_add(1);
      const TypeInfo* next = TypeOf<Chain>()->record->fields[1].type();
      if (next != box) bad.fetch_add(1);
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace unicorv::machinery::reflect
