// Box<T> holds a member out of line with std::optional's interface: the
// codecs, copies and comparisons must not tell the two apart.
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "machinery/reflect/json.h"
#include "machinery/reflect/proto.h"
#include "machinery/reflect/type.h"
#include "machinery/testing/records/records.h"

namespace unicorv::machinery::reflect {
namespace {

using testing::records::Container;
using testing::records::Probe;
using testing::records::Tree;

// The same members, inline and out of line, under the same tags.
struct Inline {
  std::optional<Probe> P;
  std::optional<Container> C;
  std::string Name;
  bool operator==(const Inline&) const = default;
};
struct Boxed {
  Box<Probe> P;
  Box<Container> C;
  std::string Name;
  bool operator==(const Boxed&) const = default;
};
UNICORV_DECLARE_RECORD(Inline);
UNICORV_DECLARE_RECORD(Boxed);
UNICORV_RECORD(Inline, UNICORV_FIELD(P, "p,omitempty"), UNICORV_FIELD(C, "c"), UNICORV_FIELD(Name, "name"))
UNICORV_RECORD(Boxed, UNICORV_FIELD(P, "p,omitempty"), UNICORV_FIELD(C, "c"), UNICORV_FIELD(Name, "name"))

Boxed ToBoxed(const Inline& in) { return Boxed{in.P, in.C, in.Name}; }

TEST(Box, CodecsTreatItAsOptional) {
  Container full = testing::records::SamplePod().Spec.Containers.at(0);
  const Inline cases[] = {
      {},                                 // both absent: "c" is null, "p" left out
      {Probe{}, Container{}, "empty"},    // present but empty
      {Probe{{}, "/healthz", 3}, full, "full"},
  };
  for (const Inline& in : cases) {
    SCOPED_TRACE(in.Name);
    Boxed boxed = ToBoxed(in);
    auto want_json = ToJson(in);
    auto got_json = ToJson(boxed);
    ASSERT_TRUE(want_json.ok() && got_json.ok());
    EXPECT_EQ(*got_json, *want_json);
    EXPECT_EQ(ToProto(boxed), ToProto(in));

    Boxed from_json, from_proto;
    ASSERT_TRUE(FromJson(*want_json, &from_json).ok());
    ASSERT_TRUE(FromProto(ToProto(in), &from_proto).ok());
    EXPECT_EQ(from_json, boxed);
    EXPECT_EQ(from_proto, boxed);
    EXPECT_EQ(IsEmptyValue(TypeOf<Boxed>(), &boxed), IsEmptyValue(TypeOf<Inline>(), &in));

    // The table's copy and comparison: deep, like the optional's.
    Boxed copy;
    TypeOf<Boxed>()->copy(&boxed, &copy);
    EXPECT_TRUE(TypeOf<Boxed>()->equal(&boxed, &copy));
    if (copy.C) {
      copy.C->Name = "changed";
      EXPECT_NE(boxed.C->Name, "changed");
      EXPECT_FALSE(TypeOf<Boxed>()->equal(&boxed, &copy));
    }
  }
  // JSON null over a present member clears it, as for an optional.
  Boxed b{Probe{}, Container{}, "x"};
  ASSERT_TRUE(FromJson(R"({"p":null,"c":null,"name":"x"})", &b).ok());
  EXPECT_FALSE(b.P.has_value());
  EXPECT_FALSE(b.C.has_value());
}

TEST(Box, HasTheInterfaceOfOptional) {
  Box<Probe> b;
  EXPECT_FALSE(b);
  EXPECT_TRUE(b == std::nullopt);
  EXPECT_THROW(b.value(), std::bad_optional_access);
  EXPECT_EQ(b.value_or(Probe{{}, "/fallback", 0}).Path, "/fallback");

  b = Probe{{}, "/a", 1};
  EXPECT_TRUE(b == (Probe{{}, "/a", 1}));
  EXPECT_EQ(b.value().Path, "/a");
  EXPECT_EQ(b->InitialDelaySeconds, 1);

  // Copies are deep; assigning over a present value keeps no alias.
  Box<Probe> c = b;
  c->Path = "/c";
  EXPECT_EQ(b->Path, "/a");
  c = b;
  EXPECT_EQ(c->Path, "/a");
  const Box<Probe>& same = c;
  c = same;  // assigning a box to itself keeps the value
  EXPECT_EQ(c->Path, "/a");

  // To and from a plain optional.
  std::optional<Probe> o = b;
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->Path, "/a");
  Box<Probe> back = std::optional<Probe>();
  EXPECT_FALSE(back);
  back = o;
  EXPECT_TRUE(back == b);

  EXPECT_EQ(back.emplace(Probe{{}, "/e", 2}).Path, "/e");
  back = std::nullopt;
  EXPECT_FALSE(back.has_value());
  b.reset();
  EXPECT_TRUE(b == back);

  // Against a plain optional, either way round.
  const std::optional<Probe> none, some = Probe{{}, "/s", 0};
  const Box<Probe> empty, full = some;
  EXPECT_TRUE(empty == none);
  EXPECT_TRUE(none == empty);
  EXPECT_FALSE(empty != none);
  EXPECT_FALSE(none != empty);
  EXPECT_TRUE(full == some);
  EXPECT_TRUE(some == full);
  EXPECT_TRUE(full != none);
  EXPECT_TRUE(none != full);
  EXPECT_EQ(empty, none);

  const Box<Probe> k = Probe{{}, "/k", 0};
  static_assert(std::is_same_v<decltype(*k), const Probe&>, "a const box gives a const value");
  EXPECT_EQ(k->Path, "/k");
}

// A value taken from inside the box's own value outlives the old value.
TEST(Box, AssignsFromInsideItsOwnValue) {
  auto chain = [] {
    Tree t{"a", {}, {}};
    t.Left = Tree{"b", Tree{"c", Tree{"d", {}, {}}, {}}, {}};
    return t;
  };
  Tree t = chain();
  t.Left = t.Left->Left;  // a box
  ASSERT_TRUE(t.Left);
  EXPECT_EQ(t.Left->Name, "c");
  EXPECT_EQ(t.Left->Left->Name, "d");
  t = chain();
  t.Left = *t.Left->Left;  // a value
  EXPECT_EQ(t.Left->Name, "c");
  EXPECT_EQ(t.Left->Left->Name, "d");
  t = chain();
  t.Left = std::move(t.Left->Left);
  EXPECT_EQ(t.Left->Name, "c");
  EXPECT_EQ(t.Left->Left->Name, "d");
}

}  // namespace
}  // namespace unicorv::machinery::reflect
