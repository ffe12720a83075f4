/*
 * Checks the text forms, the JSON number conversion and the comparison rules, including which
 * error each rejected pair gives. Operands are built with explicit C++ types, because a signed, an
 * unsigned and a floating 3 behave differently. Successful results are dereferenced directly,
 * while expected failures are compared by status, so that the two type errors can't be mistaken
 * for each other.
 */
#include "client/util/jsonpath/values.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "client/util/jsonpath/errors.h"

namespace unicorv::client::util::jsonpath {
namespace {

using machinery::reflect::Value;
using machinery::reflect::ValueList;

// The argument's C++ type picks the value type, which is why integers are spelled int64_t{3} or
// uint64_t{3} at the calls.
Item V(Value v) { return Item::Own(std::move(v)); }

TEST(ValuesTest, FloatText) {
  // The pairs 123456 and 1000000, and 0.0001 and 0.00001, sit on either side of the two switches
  // to exponent form. 0.1 + 0.2 needs 17 digits to read back exactly.
  const std::pair<double, const char*> cases[] = {
      {3600, "3600"},      {123456, "123456"},       {1000000, "1e+06"},   {1234567, "1.234567e+06"},
      {0.00001, "1e-05"},  {0.0001, "0.0001"},       {0.5, "0.5"},         {-2.25, "-2.25"},
      {1e21, "1e+21"},     {0.1 + 0.2, "0.30000000000000004"},              {0, "0"},
      {-0.0, "-0"},        {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"}, {std::nan(""), "NaN"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(FormatFloat(v), text) << v;
}

TEST(ValuesTest, DefaultTextForm) {
  EXPECT_EQ(FormatItem(Item()), "<no value>");
  EXPECT_EQ(FormatItem(V(Value())), "<nil>");
  // The largest 64-bit unsigned number would come out as -1 if it were printed through a signed
  // type.
  EXPECT_EQ(FormatItem(V(Value(uint64_t{18446744073709551615u}))), "18446744073709551615");
  Value doc = *DecodeJSON(R"({"b":[1,"two",null,true],"a":{"x":1e6},"c":""})");
  // Keys come out as a, b, c although the document lists b first, and the empty text leaves
  // nothing after its colon.
  EXPECT_EQ(FormatItem(Item::Ref(&doc)), "map[a:map[x:1e+06] b:[1 two <nil> true] c:]");
}

TEST(ValuesTest, DecodeJSONReadsEveryNumberAsFloating) {
  // The fourth number is above the signed 64-bit maximum of 9223372036854775807, and the last
  // element hides a number inside a map inside a list, so the conversion must reach nested values.
  Value doc = *DecodeJSON(R"([1,-2,1.5,12345678901234567890,[{"n":3}]])");
  const auto& l = doc.as_list();
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(l[i].type(), Value::Type::kDouble) << i;
  EXPECT_EQ(l[4].as_list()[0].Find("n")->type(), Value::Type::kDouble);
  EXPECT_FALSE(DecodeJSON("{").ok());
}

TEST(ValuesTest, Equality) {
  const Item three = V(int64_t{3}), uthree = V(uint64_t{3});
  EXPECT_TRUE(*Eq(three, uthree));
  EXPECT_TRUE(*Eq(uthree, three));
  // As raw 64-bit patterns these two are identical; only the sign test tells them apart.
  EXPECT_FALSE(*Eq(V(int64_t{-1}), V(std::numeric_limits<uint64_t>::max())));
  EXPECT_FALSE(*Eq(V("ab"), V("abc")));
  EXPECT_TRUE(*Eq(V(true), V(true)));
  EXPECT_TRUE(*Eq(V(1.5), V(1.5)));
  EXPECT_FALSE(*Eq(V(std::nan("")), V(std::nan(""))));
  // A signed 3 and a floating 3.0 both have a class, so the error is about the pair; the null,
  // absent and list operands below have none and give the other error.
  EXPECT_EQ(Eq(three, V(3.0)).status(), ErrBadComparison());
  EXPECT_EQ(Eq(V(Value()), three).status(), ErrBadComparisonType());
  EXPECT_EQ(Eq(three, Item()).status(), ErrBadComparisonType());
  EXPECT_EQ(Eq(V(ValueList{}), three).status(), ErrBadComparisonType());
  EXPECT_EQ(Eq(V(int64_t{1}), std::span<const Item>()).status(), ErrNoComparison());
  // The first equal value ends the search; a text after it is never examined.
  const Item one = V(int64_t{1});
  const Item before[] = {V(int64_t{2}), V(int64_t{1}), V("x")};
  EXPECT_TRUE(*Eq(one, before));
  // With the text in front, the search fails before it reaches the equal value.
  const Item after[] = {V("x"), V(int64_t{1})};
  EXPECT_EQ(Eq(one, after).status(), ErrBadComparison());
  EXPECT_TRUE(*Ne(V("a"), V("b")));
  EXPECT_EQ(Ne(three, V("3")).status(), ErrBadComparison());
}

TEST(ValuesTest, Ordering) {
  EXPECT_TRUE(*Lt(V("ab"), V("b")));
  EXPECT_TRUE(*Lt(V("ab"), V("abc")));
  EXPECT_FALSE(*Lt(V("b"), V("ab")));
  // The first byte, 0xC3, is above 'a' (0x61) only when bytes compare as unsigned.
  EXPECT_TRUE(*Lt(V("a"), V("\xc3\xa9")));  // byte order
  EXPECT_EQ(Lt(V(true), V(false)).status(), ErrBadComparisonType());
  EXPECT_TRUE(*Lt(V(int64_t{-1}), V(uint64_t{0})));
  // Casting -1 to unsigned would make this true.
  EXPECT_FALSE(*Lt(V(uint64_t{0}), V(int64_t{-1})));
  EXPECT_TRUE(*Lt(V(uint64_t{1}), V(int64_t{2})));
  EXPECT_TRUE(*Le(V(int64_t{2}), V(int64_t{2})));
  EXPECT_FALSE(*Le(V(int64_t{3}), V(int64_t{2})));
  EXPECT_TRUE(*Gt(V(int64_t{2}), V(int64_t{1})));
  EXPECT_FALSE(*Gt(V(int64_t{2}), V(int64_t{2})));
  EXPECT_TRUE(*Ge(V("t"), V("t")));
  EXPECT_TRUE(*Lt(V(1.5), V(2.0)));
  EXPECT_EQ(Lt(V(int64_t{1}), V(2.0)).status(), ErrBadComparison());
  EXPECT_EQ(Le(V(Value()), V(2.0)).status(), ErrBadComparisonType());
  EXPECT_EQ(Gt(V("a"), V(int64_t{1})).status(), ErrBadComparison());
  // Equal booleans still fail, because Ge asks Lt and never tries equality.
  EXPECT_EQ(Ge(V(true), V(true)).status(), ErrBadComparisonType());
  // Not-a-number is neither smaller nor equal.
  EXPECT_FALSE(*Lt(V(std::nan("")), V(1.0)));
  // Le needs both of its steps to say no here: Lt is false, and so is the equality it falls back
  // on.
  EXPECT_FALSE(*Le(V(std::nan("")), V(1.0)));
}

}  // namespace
}  // namespace unicorv::client::util::jsonpath
