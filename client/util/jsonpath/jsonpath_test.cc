/*
 * Runs templates through Parse and Execute and compares the printed text or the error message
 * exactly. Each table row holds a template, a document and the expected outcome, and one loop
 * gives every row a fresh evaluator, so rows can't affect each other. The separate tests cover
 * what a single run can't show: error kinds, reuse after a failed parse or over another document,
 * how output is split into writes, integer data, and results that point into the document.
 * DecodeJSON makes all numbers floating, which decides which comparisons succeed.
 */
#include "client/util/jsonpath/jsonpath.h"

#include <gtest/gtest.h>

#include "client/util/jsonpath/errors.h"
#include "client/util/jsonpath/values.h"

namespace unicorv::client::util::jsonpath {
namespace {

using machinery::reflect::Value;

constexpr const char* kDoc = R"({"a":"x","n":3})";
// Only the first item has "x", so the filter (@.x) picks one item, while comparing @.x fails at
// the second, where the field is missing. The kinds a, b, a make an equality filter skip the
// middle item.
constexpr const char* kItems = R"({"items":[
  {"name":"a","kind":"a","id":1,"x":true},
  {"name":"b","kind":"b","id":2},
  {"name":"c","kind":"a","id":3}]})";
// With three elements, negative indexes have 3 added: [-2] is index 1, and [-5] is reported as
// index -2.
constexpr const char* kList = R"(["a","b","c"])";

struct Case {
  const char* tmpl;
  const char* json;
  const char* out;    // set when the template succeeds
  // Its being set picks the branch in the loop; `out` is null in such rows and isn't read.
  const char* error;  // the message otherwise
  bool allow_missing = false;
};

// The nested range over the lists [1], [] and [2] prints "(1)((2)!". The first value gives "(1)";
// the second prints "(" and stops, because nothing after an empty range runs, not even its ")";
// the third gives "(2)" and then the "!" behind the outer {end}. In the filters, @.id<10 fails
// since the ids are floating and the literal is an integer, while @.id<10.0 works for all three.
const Case kCases[] = {
    // Fields and the whole document.
    {"{.a}", kDoc, "x", nullptr},
    {"{.n}", kDoc, "3", nullptr},
    {"{.a} {.n}", kDoc, "x 3", nullptr},
    {"{$}", kDoc, "map[a:x n:3]", nullptr},
    {"{}", kDoc, "map[a:x n:3]", nullptr},
    {"text only", kDoc, "text only", nullptr},
    {"{.missing}", kDoc, nullptr, "missing is not found"},
    {"{.missing}", kDoc, "", nullptr, true},
    {"{.a.b}", kDoc, nullptr, "b is not found"},
    {"{$}", "null", "<no value>", nullptr},
    {"{.a}", "null", nullptr, "a is not found"},
    {"{.a}", R"({"a":null})", "<nil>", nullptr},
    {"{.a.b}", R"({"a":null})", nullptr, "b is not found"},
    {"{.a[0]}", R"({"a":null})", "", nullptr},
    {"{.a}", R"({"a":[1,"t",{"k":false}]})", "[1 t map[k:false]]", nullptr},
    {"{.a\\.b} {['a.b']} {['a\\.b']}", R"({"a.b":"dot","a":{"b":"nested"}})", "dot nested dot", nullptr},
    {"{.f} {.g} {.h}", R"({"f":1000000,"g":123456,"h":0.00001})", "1e+06 123456 1e-05", nullptr},
    // Slices over a list of three.
    {"{[0]}", kList, "a", nullptr},
    {"{[-1]}", kList, "c", nullptr},
    {"{[-2]}", kList, "b", nullptr},
    {"{[1:]}", kList, "b c", nullptr},
    {"{[:2]}", kList, "a b", nullptr},
    {"{[*]}", kList, "a b c", nullptr},
    {"{[:]}", kList, "a b c", nullptr},
    {"{[]}", kList, "a", nullptr},
    {"{[0:0]}", kList, "", nullptr},
    {"{[3:3]}", kList, "", nullptr},
    {"{[5:5]}", kList, "", nullptr},
    {"{[2:1]}", kList, "", nullptr},
    {"{[0:2:3]}", kList, "a b", nullptr},
    {"{[3]}", kList, nullptr, "array index out of bounds: index 3, length 3"},
    {"{[:5]}", kList, nullptr, "array index out of bounds: index 4, length 3"},
    {"{[-5]}", kList, nullptr, "array index out of bounds: index -2, length 3"},
    {"{[9223372036854775807]}", kList, nullptr, "array index out of bounds: index 9223372036854775807, length 3"},
    {"{[-9223372036854775808:]}", kList, nullptr,
     "array index out of bounds: index -9223372036854775805, length 3"},
    {"{[0]}", "[]", nullptr, "array index out of bounds: index 0, length 0"},
    {"{[*]}", "[]", "", nullptr},
    {"{[0]}", kDoc, nullptr, "map is not array or slice"},
    {"{.a[0]}", kDoc, nullptr, "string is not array or slice"},
    {"{[0]}", "null", nullptr, "<no value> is not array or slice"},
    // Wildcards, unions, quoted keys.
    {"{.items[*].name}", kItems, "a b c", nullptr},
    {"{.items[0,2].name}", kItems, "a c", nullptr},
    {"{.items[*]['name']}", kItems, "a b c", nullptr},
    {"{.items[0]['name','kind']}", kItems, "a a", nullptr},
    {"{.items[0,1]['name','id']}", kItems, "a b 1 2", nullptr},
    {"{.items[0,5]}", kItems, nullptr, "array index out of bounds: index 5, length 3"},
    {"{.*}", kDoc, "x 3", nullptr},
    {"{.tags.*}", R"({"tags":"ab"})", "97 98", nullptr},
    {"{.n.*}", kDoc, "", nullptr},
    // Recursive descent: every name at any depth, the top level included.
    {"{..name}", R"({"name":"top","child":{"name":"mid","list":[{"name":"leaf"}]}})", "top mid leaf", nullptr},
    {"{..id}", kItems, "1 2 3", nullptr},
    {"{..[0]}", kItems, nullptr, "map is not array or slice"},
    {"{..}", R"({"a":[]})", "map[a:[]]", nullptr},
    // Ranges.
    {"{range .items[*]}[{.name}]{end}", kItems, "[a][b][c]", nullptr},
    {"{range .items[*]}[{.name}]{end}done", kItems, "[a][b][c]done", nullptr},
    {"{range .items[*]}[{.name}]{end}done", R"({"items":[]})", "", nullptr},
    {"{range .items[*]}{.name}{\"\\n\"}{end}", kItems, "a\nb\nc\n", nullptr},
    // Nested ranges: every outer value's body runs in full.
    {"{range .a[*]}({range .b[*]}{$} {end}){end}!", R"({"a":[{"b":[1,2]},{"b":[3]}]})", "(1 2 )(3 )!", nullptr},
    {"{range .a[*]}({range .b[*]}{$}{end}){end}!", R"({"a":[{"b":[1]},{"b":[]},{"b":[2]}]})", "(1)((2)!", nullptr},
    {"{range .a[*]}{.n}{end}|{range .b[*]}{$}{end}.", R"({"a":[{"n":1},{"n":2}],"b":[3,4]})", "12|34.", nullptr},
    {"{range .items[*]}{.name}{end}", R"({"items":[null]})", nullptr, "name is not found"},
    {"{range .items[*]}{$}{end}", R"({"items":[null,1]})", "<no value>1", nullptr},
    {"{end}", kDoc, nullptr, "not in range, nothing to end"},
    {"{foo}", kDoc, nullptr, "unrecognized identifier foo"},
    // Filters.
    {"{.items[?(@.kind==\"a\")].id}", kItems, "1 3", nullptr},
    {"{.items[?(@.kind!=\"a\")].name}", kItems, "b", nullptr},
    {"{.items[?(@.id>=2.0)].name}", kItems, "b c", nullptr},
    {"{.items[?(@.id<=2.0)].name}", kItems, "a b", nullptr},
    {"{.items[?(@.id>2.0)].name}", kItems, "c", nullptr},
    {"{.items[?(@.x)].name}", kItems, "a", nullptr},
    {"{.items[?(@.x==true)].name}", kItems, nullptr, "x is not found"},
    {"{.items[?(@.nope)].name}", kItems, "", nullptr},
    {"{[?(@.x)]}", kDoc, nullptr, "map[a:x n:3] is not array or slice and cannot be filtered"},
    {"{.a[?(@.x)]}", R"({"a":null})", nullptr, "<nil> is not array or slice and cannot be filtered"},
    {"{.items[?(@.id<10)]}", kItems, nullptr, "incompatible types for comparison"},
    {"{.items[?(@.id<10.0)].name}", kItems, "a b c", nullptr},
    {"{.items[?(@.kind<true)]}", kItems, nullptr, "incompatible types for comparison"},
    {"{.items[?(@.x<true)]}", R"({"items":[{"x":true}]})", nullptr, "invalid type for comparison"},
    {"{.items[?(@.id=<2.0)]}", kItems, nullptr, "unrecognized filter operator =<"},
    {"{.items[?(@.missing<10.0)]}", kItems, nullptr, "missing is not found"},
    {"{.items[?(@.missing<10.0)]}", kItems, nullptr, "can only compare one element at a time", true},
    {"{.items[?(@.*==1.0)]}", kItems, nullptr, "can only compare one element at a time"},
    {"{.items[?(@.name==$.name)].id}", kItems, "1 2 3", nullptr},
    // Constants after an empty result.
    {"{.missing \"text\"}", kDoc, "text", nullptr, true},
    {"{.missing 5}", kDoc, "", nullptr, true},
    {"{.a 5 true 1.5}", kDoc, "1.5", nullptr},
};

TEST(JSONPathTest, Templates) {
  for (const Case& c : kCases) {
    // A failed check inside the loop then names its row.
    SCOPED_TRACE(std::string(c.tmpl) + " over " + c.json);
    auto data = DecodeJSON(c.json);
    ASSERT_TRUE(data.ok()) << data.status().ToString();
    JSONPath j("test");
    // The flag is read when a field step runs, not while parsing, so it may be set before Parse.
    j.AllowMissingKeys(c.allow_missing);
    // Even the rows that expect an error must parse: their errors come from Execute.
    ASSERT_TRUE(j.Parse(c.tmpl).ok());
    std::string out;
    base::Status s = j.Execute(&out, *data);
    if (c.error) {
      EXPECT_FALSE(s.ok());
      EXPECT_EQ(s.message(), c.error);
      // All lists are found before the first write, so a step that fails after good ones still
      // leaves the output empty.
      EXPECT_EQ(out, "") << "nothing is written when evaluation fails";
    } else {
      EXPECT_TRUE(s.ok()) << s.ToString();
      EXPECT_EQ(out, c.out);
    }
  }
}

TEST(JSONPathTest, ErrorKinds) {
  auto data = DecodeJSON(kItems);
  ASSERT_TRUE(data.ok());
  std::string out;
  JSONPath j("kinds");
  // Parse has not been called yet, so there is no template to run.
  EXPECT_TRUE(base::Is(j.Execute(&out, *data), kErrIncomplete));
  EXPECT_EQ(j.Execute(&out, *data).message(), "kinds is an incomplete jsonpath template");
  EXPECT_TRUE(base::Is(j.Parse("{.a"), kErrParse));
  ASSERT_TRUE(j.Parse("{.missing}").ok());
  EXPECT_TRUE(base::Is(j.Execute(&out, *data), kErrNotFound));
  // The ids are floating here and the literal 1 is an integer, so the two can't be compared; the
  // comparison's own error kind comes through unchanged.
  ASSERT_TRUE(j.Parse("{.items[?(@.id<1)]}").ok());
  EXPECT_TRUE(base::Is(j.Execute(&out, *data), kErrBadComparison));
  // A stray {end} parses and fails only when run, as no range has saved a list.
  ASSERT_TRUE(j.Parse("{end}").ok());
  EXPECT_TRUE(base::Is(j.Execute(&out, *data), kErrEvaluate));
}

TEST(JSONPathTest, FailedParseDropsTheTemplate) {
  Value data = *DecodeJSON(kDoc);
  JSONPath j("t");
  ASSERT_TRUE(j.Parse("{.a}").ok());
  // The good template parsed just before must not survive this failure.
  EXPECT_FALSE(j.Parse("{.a").ok());
  std::string out;
  EXPECT_EQ(j.Execute(&out, data).message(), "t is an incomplete jsonpath template");
  ASSERT_TRUE(j.Parse("{.n}").ok());
  ASSERT_TRUE(j.Execute(&out, data).ok());
  // The text is exact because the failed run appended nothing to `out`.
  EXPECT_EQ(out, "3");
}

// A range over nothing leaves its list saved; each execution starts afresh,
// so a later run neither sees that state nor the earlier document.
TEST(JSONPathTest, ExecutionsAreIndependent) {
  JSONPath j("r");
  ASSERT_TRUE(j.Parse("{range .items[*]}[{.name}]{end}done").ok());
  std::string out;
  {
    // The document dies at the end of this block, so a pointer kept from this run would dangle in
    // the next one.
    Value empty = *DecodeJSON(R"({"items":[]})");
    ASSERT_TRUE(j.Execute(&out, empty).ok());
    // Nothing after a range over no value runs, so "done" is missing too.
    EXPECT_EQ(out, "");
  }
  Value two = *DecodeJSON(R"({"items":[{"name":"p"},{"name":"q"}]})");
  for (int i = 0; i < 2; ++i) {
    // Execute appends, so the text of the former pass has to go.
    out.clear();
    ASSERT_TRUE(j.Execute(&out, two).ok());
    EXPECT_EQ(out, "[p][q]done");
  }
}

TEST(JSONPathTest, EachResultListIsOneWrite) {
  Value data = *DecodeJSON(kItems);
  JSONPath j("w");
  // Three top-level nodes give three lists and so three writes; the literal "-" is one of its own.
  ASSERT_TRUE(j.Parse("{.items[*].name}-{.items[0].id}").ok());
  std::vector<std::string> writes;
  ASSERT_TRUE(j.Execute(
                   [&](std::string_view s) {
                     writes.emplace_back(s);
                     return base::OkStatus();
                   },
                   data)
                  .ok());
  EXPECT_EQ(writes, (std::vector<std::string>{"a b c", "-", "1"}));

  // A failing writer stops the output where it is.
  writes.clear();
  base::Status s = j.Execute(
      [&](std::string_view s) {
        // The second write fails, and Execute returns that error at once, so "1" is never offered
        // to the writer.
        if (writes.size() == 1) return base::Unavailable("pipe closed");
        writes.emplace_back(s);
        return base::OkStatus();
      },
      data);
  EXPECT_EQ(s.message(), "pipe closed");
  EXPECT_EQ(writes, (std::vector<std::string>{"a b c"}));
}

TEST(JSONPathTest, IntegerDataComparesWithIntegerLiterals) {
  // An unstructured object keeps integers as integers.
  Value data;
  // DecodeJSON would turn 1 and 5 into floating numbers, and n<3 would then fail as incompatible.
  ASSERT_TRUE(machinery::reflect::ParseJsonValue(R"({"items":[{"n":1},{"n":5}]})", &data).ok());
  JSONPath j("ints");
  ASSERT_TRUE(j.Parse("{.items[?(@.n<3)].n} {.items[*].n}").ok());
  std::string out;
  ASSERT_TRUE(j.Execute(&out, data).ok());
  // The first 1 is the filter's pick; after the blank between the two actions come both values.
  EXPECT_EQ(out, "1 1 5");
}

TEST(JSONPathTest, FindResultsPointIntoTheData) {
  Value data = *DecodeJSON(kItems);
  JSONPath j("f");
  ASSERT_TRUE(j.Parse("{.items[1]}").ok());
  auto r = j.FindResults(data);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  ASSERT_EQ((*r)[0].size(), 1u);
  // Compares addresses, not contents: the item refers to the document's own element, with no copy
  // made.
  EXPECT_EQ(&(*r)[0][0].value(), &data.as_map().at("items").as_list()[1]);
}

}  // namespace
}  // namespace unicorv::client::util::jsonpath
