/*
 * Checks how errors are combined, printed, filtered, flattened and gathered from threads. Most
 * cases build small trees from leaves that differ only in their text, then remove some of them by
 * text. Results are compared by printed text, and where the shape matters the tests also look
 * inside with AsAggregate.
 */
#include "machinery/util/errors/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace unicorv::machinery::util::errors {
namespace {

using ::testing::UnorderedElementsAre;

// Each leaf made here carries the same code, so an aggregate of them keeps that code in ToStatus.
Error E(const std::string& text) { return base::InvalidArgument(text); }

Matcher TextIs(const std::string& text) {
  // The text is captured by value because the argument is often a temporary that is gone before
  // the matcher runs.
  return [text](const Error& e) { return e.Text() == text; };
}

TEST(AggregateTest, NullEntriesAreDroppedAndEmptyGivesNull) {
  EXPECT_TRUE(NewAggregate({}).IsNull());
  EXPECT_TRUE(NewAggregate({Error(), Error(base::OkStatus())}).IsNull());
  Error one = NewAggregate({Error(), E("a")});
  // A single entry is still wrapped in an aggregate, although it prints without brackets.
  ASSERT_NE(one.AsAggregate(), nullptr);
  EXPECT_EQ(one.AsAggregate()->Errors().size(), 1u);
}

TEST(AggregateTest, Text) {
  EXPECT_EQ(NewAggregate({E("a")}).Text(), "a");
  EXPECT_EQ(NewAggregate({E("a"), E("b"), E("c")}).Text(), "[a, b, c]");
  EXPECT_EQ(NewAggregate({E("a"), NewAggregate({E("b"), E("c")})}).Text(), "[a, [b, c]]");
}

TEST(AggregateTest, ToStatusKeepsASharedCode) {
  EXPECT_EQ(NewAggregate({E("a"), E("b")}).ToStatus(), base::InvalidArgument("[a, b]"));
  // Two different codes leave none to share, so the result falls back to kUnknown.
  EXPECT_EQ(NewAggregate({E("a"), base::NotFound("b")}).ToStatus().code(), base::Code::kUnknown);
  EXPECT_TRUE(Error().ToStatus().ok());
}

TEST(FilterOutTest, FiltersRecursivelyAndKeepsNesting) {
  Error agg = NewAggregate({E("e1"), NewAggregate({E("e2"), E("e3")})});
  Error one_left = FilterOut(agg, {TextIs("e2")});
  ASSERT_NE(one_left.AsAggregate(), nullptr);
  const auto& kept = one_left.AsAggregate()->Errors();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Text(), "e1");
  // The text alone could not show this, since an inner aggregate holding only e3 prints as plain
  // "e3".
  ASSERT_NE(kept[1].AsAggregate(), nullptr) << "still a nested aggregate";
  EXPECT_EQ(kept[1].AsAggregate()->Errors().size(), 1u);
  EXPECT_EQ(one_left.Text(), "[e1, e3]");
  // Removing e2 and e3 empties the inner aggregate, which is dropped; the outer one survives with
  // e1 as its only entry.
  Error alone = FilterOut(agg, {TextIs("e2"), TextIs("e3")});
  ASSERT_NE(alone.AsAggregate(), nullptr);
  EXPECT_EQ(alone.Text(), "e1");
  EXPECT_TRUE(FilterOut(agg, {TextIs("e1"), TextIs("e2"), TextIs("e3")}).IsNull());
  EXPECT_EQ(FilterOut(agg, {}).Text(), "[e1, [e2, e3]]") << "no matchers match nothing";
  EXPECT_TRUE(FilterOut(Error(), {TextIs("x")}).IsNull());
}

TEST(FilterOutTest, UnmatchedLeafIsReturnedItself) {
  struct Custom : ErrorValue {
    std::string Text() const override { return "custom"; }
  };
  Error leaf(std::make_shared<const Custom>());
  // SameAs compares the value pointers, so a copy of the custom error would not pass.
  EXPECT_TRUE(FilterOut(leaf, {TextIs("other")}).SameAs(leaf));
  EXPECT_TRUE(FilterOut(leaf, {[](const Error& e) { return e.As<Custom>() != nullptr; }}).IsNull());
}

TEST(FlattenTest, GivesLeavesDepthFirst) {
  Error agg = NewAggregate({E("e1"), NewAggregate({E("e2"), NewAggregate({E("e3")})})});
  Error flat = Flatten(agg);
  ASSERT_NE(flat.AsAggregate(), nullptr);
  // Before flattening this prints "[e1, [e2, e3]]": the innermost aggregate has one entry and adds
  // no brackets.
  EXPECT_EQ(flat.Text(), "[e1, e2, e3]");
  for (const Error& e : flat.AsAggregate()->Errors()) EXPECT_EQ(e.AsAggregate(), nullptr);
  EXPECT_TRUE(Flatten(Error()).IsNull());
}

TEST(MessageCountMapTest, AddsTheRepetitionSuffix) {
  Error e = CreateAggregateFromMessageCountMap({{"x", 3}, {"y", 1}, {"z", 0}});
  ASSERT_NE(e.AsAggregate(), nullptr);
  std::vector<std::string> texts;
  for (const Error& x : e.AsAggregate()->Errors()) texts.push_back(x.Text());
  // The order is ignored because the errors come out of an unordered map.
  EXPECT_THAT(texts, UnorderedElementsAre("x (repeated 3 times)", "y", "z"));
  EXPECT_TRUE(CreateAggregateFromMessageCountMap({}).IsNull());
}

TEST(AggregateGoroutinesTest, KeepsOnlyFailures) {
  // Only one function returns an error, so the result does not depend on which thread finishes
  // first.
  Error e = AggregateGoroutines({[] { return Error(); }, [] { return E("failed"); },
                                 [] { return Error(base::OkStatus()); }});
  EXPECT_EQ(e.Text(), "failed");
  EXPECT_TRUE(AggregateGoroutines({}).IsNull());
  EXPECT_TRUE(AggregateGoroutines({[] { return Error(); }}).IsNull());
}

TEST(ErrPreconditionBrokenTest, IsOneValue) {
  EXPECT_EQ(ErrPreconditionBroken().Text(), "precondition is violated");
  EXPECT_TRUE(ErrPreconditionBroken().SameAs(ErrPreconditionBroken()));
}

}  // namespace
}  // namespace unicorv::machinery::util::errors
