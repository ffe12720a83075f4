// The size and depth budget of JSON patches: a patch cannot grow a document
// past its limits, and the size it keeps is the document's compact JSON size.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/endpoints/handlers/jsonpatch.h"

namespace unicorv::server::endpoints::handlers {
namespace {

using ::testing::HasSubstr;

TEST(JSONPatchBudgetTest, ACopyBombStopsAtTheLimitBeforeTheNextOperation) {
  std::string ops = "[";
  for (int i = 0; i < 30; ++i) ops += std::string(i ? "," : "") + R"({"op":"copy","from":"/a","path":"/a/-"})";
  ops += "]";
  // Each copy doubles the array: 2^30 elements unbounded.
  auto got = ApplyJSONPatch(R"({"a":[1234567890,1234567890]})", ops, {.max_bytes = 1u << 20});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.status(), kErrPatchTooLarge)) << got.status().ToString();
  // Operation 16 makes 2^17 elements of 11 bytes, the first past 1 MiB.
  EXPECT_EQ(got.status().message(), "the patched document exceeds the limit of 1048576 bytes at operation 16");
}

// Every operation keeps the size exact: a limit of the result's size lets the
// patch through, one byte less stops it.
TEST(JSONPatchBudgetTest, TheKeptSizeIsTheCompactJSONSize) {
  struct Case {
    std::string doc, ops;
  };
  const std::vector<Case> cases = {
      {R"({})", R"([{"op":"add","path":"/b","value":[1,"x",{"c":null}]}])"},
      {R"({"a":1})", R"([{"op":"add","path":"/b","value":true}])"},
      {R"({"a":[]})", R"([{"op":"add","path":"/a/-","value":2.5},{"op":"add","path":"/a/0","value":-7}])"},
      {R"({"a":[1,2,3],"b":{}})", R"([{"op":"move","from":"/a/1","path":"/b/longer-name"},{"op":"add","path":"/c","value":"xyz"}])"},
      {R"({"a":{"b":"v"}})", R"([{"op":"copy","from":"/a","path":"/a/c"},{"op":"copy","from":"/a","path":"/d"}])"},
      {R"({"a":"short"})", R"([{"op":"replace","path":"/a","value":{"k":[false,null]}}])"},
      {R"({"a":[1],"b":[2]})", R"([{"op":"remove","path":"/a/0"},{"op":"add","path":"/b/-","value":"more"}])"},
      {R"({"a":1,"b":2})", R"([{"op":"remove","path":"/a"},{"op":"add","path":"/b","value":[12345,67890]}])"},
      {R"([1])", R"([{"op":"add","path":"","value":{"whole":"new document"}}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc + " " + c.ops);
    auto unlimited = ApplyJSONPatch(c.doc, c.ops, {.max_bytes = 1u << 20});
    ASSERT_TRUE(unlimited.ok()) << unlimited.status().ToString();
    size_t size = unlimited->size();
    ASSERT_GT(size, c.doc.size()) << "each case must grow its document";
    auto at = ApplyJSONPatch(c.doc, c.ops, {.max_bytes = size});
    EXPECT_TRUE(at.ok()) << at.status().ToString();
    auto below = ApplyJSONPatch(c.doc, c.ops, {.max_bytes = size - 1});
    EXPECT_TRUE(base::Is(below.status(), kErrPatchTooLarge)) << below.status().ToString();
  }
}

// Adds and removes inside a list move the elements after them: a patch of
// many at a long list's front would cost the square of its length. What
// they move is counted, and the operation past the limit stops the patch;
// appends, removes at the end and replaces move nothing.
TEST(JSONPatchBudgetTest, ElementsMovedWithinListsAreBounded) {
  std::string doc = R"({"a":[0)";
  for (int i = 1; i < 4000; ++i) doc += ",0";
  doc += "]}";
  auto patch = [](std::string_view op, int n) {
    std::string ops = "[";
    for (int i = 0; i < n; ++i) ops += std::string(i ? "," : "") + std::string(op);
    return ops + "]";
  };
  const JSONPatchLimits limits{.max_moved = 10000};
  struct Case {
    std::string op;
    int n;   // times
    int at;  // the operation the patch stops at; 0: it passes
  } cases[] = {
      {R"({"op":"add","path":"/a/0","value":1})", 3, 3},       // 4000 + 4001 + 4002
      {R"({"op":"remove","path":"/a/0"})", 3, 3},              // 3999 + 3998 + 3997
      {R"({"op":"move","from":"/a/0","path":"/a/-"})", 3, 3},  // 3999 each, none back in
      {R"({"op":"copy","from":"/a/5","path":"/a/1"})", 3, 3},  // 3999 + 4000 + 4001
      {R"({"op":"add","path":"/a/-","value":1})", 100, 0},
      {R"({"op":"remove","path":"/a/3999"})", 1, 0},
      {R"({"op":"replace","path":"/a/0","value":2})", 100, 0},  // in place
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    auto got = ApplyJSONPatch(doc, patch(c.op, c.n), limits);
    if (c.at == 0) {
      EXPECT_TRUE(got.ok()) << got.status().ToString();
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.status(), kErrPatchTooLarge)) << got.status().ToString();
    EXPECT_EQ(got.status().message(),
              "the patch moves more than 10000 list elements at operation " + std::to_string(c.at));
  }
  // Within the limit the result is the patch's own: 1 and 2 put in front.
  auto two = ApplyJSONPatch(R"({"a":[7,8]})",
                            R"([{"op":"add","path":"/a/0","value":1},{"op":"add","path":"/a/1","value":2},)"
                            R"({"op":"remove","path":"/a/2"}])",
                            limits);
  ASSERT_TRUE(two.ok()) << two.status().ToString();
  EXPECT_EQ(*two, R"({"a":[1,2,8]})");
  // The default limit stops a body of front adds long before its square.
  auto front = ApplyJSONPatch(R"({"a":[]})", patch(R"({"op":"add","path":"/a/0","value":1})", 30000));
  ASSERT_FALSE(front.ok());
  EXPECT_THAT(front.status().message(), HasSubstr("list elements at operation"));
}

TEST(JSONPatchBudgetTest, ADocumentPastTheLimitMayShrinkButNotGrow) {
  const std::string doc = R"({"a":")" + std::string(100, 'x') + R"("})";
  EXPECT_TRUE(ApplyJSONPatch(doc, R"([{"op":"replace","path":"/a","value":"y"}])", {.max_bytes = 10}).ok());
  EXPECT_TRUE(ApplyJSONPatch(doc, R"([{"op":"test","path":"/a","value":")" + std::string(100, 'x') + R"("}])",
                             {.max_bytes = 10})
                  .ok());
  EXPECT_TRUE(base::Is(ApplyJSONPatch(doc, R"([{"op":"add","path":"/b","value":1}])", {.max_bytes = 10}).status(),
                       kErrPatchTooLarge));
}

TEST(JSONPatchBudgetTest, NestingIsBounded) {
  // Copying a value into its own deepest point doubles the depth each time;
  // the serializer and the destructor recurse, so the depth must stay bounded.
  std::string ops = "[";
  std::string path = "/a";
  for (int i = 0; i < 12; ++i) {
    if (i) ops += ",";
    ops += R"({"op":"copy","from":"/a","path":")" + path + R"(/0"})";
    path += "/0";
  }
  ops += "]";
  auto got = ApplyJSONPatch(R"({"a":[[]]})", ops, {.max_bytes = 1u << 20, .max_depth = 8});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().code(), base::Code::kInvalidArgument);
  EXPECT_THAT(got.status().message(), HasSubstr("nested deeper than 8 levels"));

  // A move down into a deep place is checked too; a move up never deepens.
  const std::string deep = R"({"a":[[[[[1]]]]],"b":[[[[[2]]]]]})";
  EXPECT_FALSE(ApplyJSONPatch(deep, R"([{"op":"move","from":"/a","path":"/b/0/0/0/0/0"}])", {.max_depth = 8}).ok());
  EXPECT_TRUE(ApplyJSONPatch(deep, R"([{"op":"move","from":"/a/0/0","path":"/c"}])", {.max_depth = 8}).ok());
  EXPECT_FALSE(ApplyJSONPatch(R"({"a":1})", R"([{"op":"add","path":"/b","value":[[[[[[[[[1]]]]]]]]]}])",
                              {.max_depth = 8})
                   .ok());
}

}  // namespace
}  // namespace unicorv::server::endpoints::handlers
