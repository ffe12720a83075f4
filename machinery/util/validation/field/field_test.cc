/*
 * Pins the exact text of field paths and field errors, and the way lists of such errors are merged
 * and filtered. Paths come first because every error text opens with one, followed by the kind
 * and, where there is something to show, the bad value and the detail. The list test then builds
 * on those texts: it checks merging mostly through the combined string and filtering through the
 * errors that remain. Whole strings are compared, so a change in punctuation or quoting fails
 * here.
 */
#include "machinery/util/validation/field/field.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace unicorv::machinery::util::validation::field {
namespace {

TEST(Path, Rendering) {
  // Names are joined by dots, while indexes and keys go in brackets with no dot before them. Key
  // text is not escaped, so the key "[]" gives "x[[]]", and a negative index is printed as it
  // stands. A path whose one name is empty renders as "[]".
  EXPECT_EQ(NewPath("metadata").String(), "metadata");
  EXPECT_EQ(NewPath("metadata").Child("name").String(), "metadata.name");
  EXPECT_EQ(NewPath("spec", "containers").Index(2).Child("ports").Index(0).String(), "spec.containers[2].ports[0]");
  EXPECT_EQ(NewPath("spec").Child("template", "spec").String(), "spec.template.spec");
  EXPECT_EQ(NewPath("metadata", "annotations").Key("a.b").String(), "metadata.annotations[a.b]");
  EXPECT_EQ(NewPath("x").Key("[]").Index(-1).String(), "x[[]][-1]");
  EXPECT_EQ(NewPath("").String(), "[]");
  EXPECT_EQ(NewPath("a", "b", "c").Root().String(), "a");

  // Two children of one parent must not affect each other or the parent, so all three are rendered
  // after both children exist.
  Path parent = NewPath("spec");
  Path one = parent.Child("a");
  Path two = parent.Child("b");
  EXPECT_EQ(one.String(), "spec.a");
  EXPECT_EQ(two.String(), "spec.b");
  EXPECT_EQ(parent.String(), "spec");
}

TEST(Error, Texts) {
  Path p = NewPath("metadata", "name");
  // Strings are quoted and escaped: the quote, backslash and newline get a backslash, the bytes
  // 0x01 and 0xff become hex escapes, and the valid UTF-8 pair 0xc3 0xa9 passes through. Numbers,
  // booleans and literals stay unquoted. A double turns to exponent form by its decimal exponent:
  // 123456 has 5 and stays plain, 1e6 has 6 and becomes 1e+06. An empty detail drops its colon
  // too.
  struct Case {
    Error e;
    const char* text;
  } cases[] = {
      {Required(NewPath("metadata", "name"), "name or generateName is required"),
       "metadata.name: Required value: name or generateName is required"},
      {Required(NewPath("metadata", "namespace"), ""), "metadata.namespace: Required value"},
      {Invalid(NewPath("metadata", "generation"), int64_t{-1}, "must be greater than or equal to 0"),
       "metadata.generation: Invalid value: -1: must be greater than or equal to 0"},
      {Invalid(p, BadValue::Null(), "d"), "metadata.name: Invalid value: \"null\": d"},
      {Invalid(p, "x", ""), "metadata.name: Invalid value: \"x\""},
      {Invalid(p, "a\"\\\n\x01\xff\xc3\xa9", ""), "metadata.name: Invalid value: \"a\\\"\\\\\\n\\x01\\xff\xc3\xa9\""},
      {Invalid(p, 5, ""), "metadata.name: Invalid value: 5"},
      {Invalid(p, true, ""), "metadata.name: Invalid value: true"},
      {Invalid(p, 1.5, ""), "metadata.name: Invalid value: 1.5"},
      {Invalid(p, 1e6, ""), "metadata.name: Invalid value: 1e+06"},
      {Invalid(p, 123456.0, ""), "metadata.name: Invalid value: 123456"},
      {Invalid(p, 0.00001, ""), "metadata.name: Invalid value: 1e-05"},
      // A 32-bit value in its own shortest form, not its widened digits.
      {Invalid(p, 0.1f, ""), "metadata.name: Invalid value: 0.1"},
      {Invalid(p, 0.3f, ""), "metadata.name: Invalid value: 0.3"},
      {Invalid(p, 16777216.0f, ""), "metadata.name: Invalid value: 1.6777216e+07"},
      {Invalid(p, BadValue::Literal("[]string{\"a\"}"), ""), "metadata.name: Invalid value: []string{\"a\"}"},
      {Forbidden(NewPath("metadata", "namespace"), "not allowed on this type"),
       "metadata.namespace: Forbidden: not allowed on this type"},
      {NotSupported(p, "c", {}), "metadata.name: Unsupported value: \"c\""},
      {NotSupported(p, "c", {"a", "b"}), "metadata.name: Unsupported value: \"c\": supported values: a, b"},
      {TooLong(NewPath("metadata", "annotations"), "", 262144),
       "metadata.annotations: Too long: must have at most 262144 characters"},
      {NotFound(p, "x"), "metadata.name: Not found: \"x\""},
      {Duplicate(p, "x"), "metadata.name: Duplicate value: \"x\""},
      {InternalError(p, base::Internal("boom")), "metadata.name: Internal error: boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.String(), c.text);
  // The type value is a separate identifier from the wording used in messages, so the two mappings
  // are checked apart.
  EXPECT_EQ(ErrorTypeValue(ErrorType::kInvalid), "FieldValueInvalid");
  EXPECT_EQ(ErrorTypeValue(ErrorType::kInternal), "InternalError");
  EXPECT_EQ(ErrorTypeString(ErrorType::kNotSupported), "Unsupported value");
}

// A kind outside the eight can only come from a bad cast; the stop names it
// quoted, as the value it is.
TEST(ErrorTypeDeathTest, AnUnknownKindStopsNamingItQuoted) {
  const auto bogus = static_cast<ErrorType>(99);
  EXPECT_DEATH(ErrorTypeString(bogus), "unrecognized validation error: \"99\"");
  EXPECT_DEATH(ErrorTypeValue(bogus), "unrecognized validation error: \"99\"");
}

TEST(ErrorList, AggregateAndFilter) {
  // No errors means a null error, not an aggregate with nothing in it.
  EXPECT_TRUE(ToAggregate({}).IsNull());
  Path p = NewPath("f");
  // Equal errors collapse to one, and a single remaining error prints without the square brackets
  // used for several.
  ErrorList twice = {Invalid(p, "x", "bad"), Invalid(p, "x", "bad")};
  errors::Error agg = ToAggregate(twice);
  EXPECT_EQ(agg.Text(), "f: Invalid value: \"x\": bad");
  ASSERT_NE(agg.AsAggregate(), nullptr);
  EXPECT_EQ(agg.AsAggregate()->Errors().size(), 1u);

  // The third entry repeats the first, so three texts remain, in order of first appearance.
  ErrorList three = {Invalid(p, "x", "a"), Required(p, "b"), Invalid(p, "x", "a"), Forbidden(p, "c")};
  EXPECT_EQ(ToAggregate(three).Text(), "[f: Invalid value: \"x\": a, f: Required value: b, f: Forbidden: c]");
  errors::Matcher required = [](const errors::Error& e) {
    const auto* fe = e.As<FieldError>();
    return fe != nullptr && fe->error().type == ErrorType::kRequired;
  };
  // Filter removes what a matcher accepts. Here Required goes, and the repeated Invalid is also
  // reduced to one, which leaves entries 0 and 3.
  EXPECT_THAT(Filter(three, {required}), ::testing::ElementsAre(three[0], three[3]));
  EXPECT_TRUE(Filter(three, {[](const errors::Error&) { return true; }}).empty());
}

}  // namespace
}  // namespace unicorv::machinery::util::validation::field
