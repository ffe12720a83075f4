/*
 * Exercises the document operations on small literal documents, checking the sorted member names
 * and the reference texts that remain. Filtering and merging change their first argument in place,
 * so each scenario parses fresh input. The EqualSchema cases pin the rules by which MergeSpecs
 * decides between sharing and renaming. The last test takes a document near the nesting limit
 * through parsing, filtering, merging and writing, then checks what ParseSpec refuses.
 */
#include "server/server/openapi/merge.h"

#include <gtest/gtest.h>
#include <map>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace unicorv::server::server::openapi {
namespace {

// Uses the plain parser without ParseSpec's depth check. A syntax error is recorded as a failure
// along with the text, but the test carries on.
rapidjson::Document Parse(const std::string& s) {
  rapidjson::Document d;
  d.Parse(s.c_str());
  EXPECT_FALSE(d.HasParseError()) << s;
  return d;
}

// Sorted because removing and adding members changes their order, which these tests do not care
// about. An absent member gives an empty list.
std::vector<std::string> Keys(const rapidjson::Document& d, const char* member) {
  std::vector<std::string> out;
  if (!d.HasMember(member)) return out;
  for (const auto& m : d[member].GetObject()) out.emplace_back(m.name.GetString());
  std::sort(out.begin(), out.end());
  return out;
}

// Works for a path whose 200 response refers directly to a definition; each member on the way has
// to exist.
std::string Ref(const rapidjson::Document& d, const char* path, const char* op) {
  return d["paths"][path][op]["responses"]["200"]["schema"]["$ref"].GetString();
}

// PodList leads to Pod and Pod to PodSpec, so a walk has to pass through definitions to find them
// all. Deployment hangs on the other path alone, and nothing refers to Unused.
const char* kDoc = R"({
  "paths": {
    "x-ext": true,
    "/api/v1/pods": {"get": {"responses": {"200": {"schema": {"$ref": "#/definitions/PodList"}}}}},
    "/apis/apps/v1": {"get": {"responses": {"200": {"schema": {"$ref": "#/definitions/Deployment"}}}}}
  },
  "definitions": {
    "PodList": {"properties": {"items": {"type": "array", "items": {"$ref": "#/definitions/Pod"}}}},
    "Pod": {"properties": {"spec": {"$ref": "#/definitions/PodSpec"}}},
    "PodSpec": {"type": "object"},
    "Deployment": {"type": "object"},
    "Unused": {"type": "string"}
  }
})";

TEST(FilterSpecByPaths, KeepsPrefixedPathsAndTheDefinitionsTheyReach) {
  auto d = Parse(kDoc);
  FilterSpecByPaths(d, {"/api/"});
  // "x-ext" does not match the prefix and survives as a vendor extension.
  EXPECT_EQ(Keys(d, "paths"), (std::vector<std::string>{"/api/v1/pods", "x-ext"}));
  EXPECT_EQ(Keys(d, "definitions"), (std::vector<std::string>{"Pod", "PodList", "PodSpec"}));
  auto none = Parse(kDoc);
  FilterSpecByPaths(none, {"/nothing/"});
  // With no ordinary path left, nothing reaches a definition, so the whole set goes.
  EXPECT_EQ(Keys(none, "definitions"), std::vector<std::string>{});
  auto no_paths = Parse(R"({"definitions": {"A": {}}})");
  FilterSpecByPaths(no_paths, {"/api/"});
  // Without a paths object the filter returns early and keeps even a definition nobody refers to.
  EXPECT_EQ(Keys(no_paths, "definitions"), (std::vector<std::string>{"A"}));
}

TEST(FilterSpecByPaths, ACycleOfDefinitionsEndsTheWalk) {
  auto d = Parse(R"({
    "paths": {"/a": {"get": {"responses": {"200": {"schema": {"$ref": "#/definitions/A"}}}}}},
    "definitions": {"A": {"properties": {"b": {"$ref": "#/definitions/B"}}},
                    "B": {"properties": {"a": {"$ref": "#/definitions/A"}}}}})");
  // A is recorded before its properties are walked, so the way back from B does not enter it
  // again; both still count as used.
  FilterSpecByPaths(d, {"/a"});
  EXPECT_EQ(Keys(d, "definitions"), (std::vector<std::string>{"A", "B"}));
}

TEST(MergeSpecs, EqualDefinitionsAreSharedAndDifferentOnesRenamedWithTheirReferences) {
  auto dest = Parse(R"({
    "paths": {"/a": {"get": {"responses": {"200": {"schema": {"$ref": "#/definitions/N"}}}}}},
    "definitions": {"N": {"type": "object", "description": "mine"}, "N_v2": {"type": "integer"},
                    "Same": {"type": "string"}}})");
  auto source = Parse(R"({
    "paths": {"/b": {"get": {"responses": {"200": {"schema": {"$ref": "#/definitions/Wrap"}}}}},
              "/c": {"post": {"responses": {"200": {"schema": {"$ref": "#/definitions/Same"}}}}}},
    "definitions": {"N": {"type": "string"}, "Wrap": {"properties": {"n": {"$ref": "#/definitions/N"}}},
                    "Same": {"type": "string", "description": "theirs", "x-ext": 1}}})");
  ASSERT_TRUE(MergeSpecs(dest, source).ok());
  // The two N differ in type. N_v2 is taken in the destination, so the source's N arrives as N_v3.
  // Same differs just in its description and an extension, which are not compared, so it is
  // shared.
  EXPECT_EQ(Keys(dest, "definitions"), (std::vector<std::string>{"N", "N_v2", "N_v3", "Same", "Wrap"}));
  // This reference sits inside a definition and is reached from "/b" by way of Wrap.
  EXPECT_EQ(std::string(dest["definitions"]["Wrap"]["properties"]["n"]["$ref"].GetString()), "#/definitions/N_v3");
  EXPECT_EQ(Ref(dest, "/c", "post"), "#/definitions/Same");
  EXPECT_EQ(std::string(dest["definitions"]["Same"]["type"].GetString()), "string");
  // The source is untouched.
  EXPECT_EQ(std::string(source["definitions"]["Wrap"]["properties"]["n"]["$ref"].GetString()), "#/definitions/N");
}

// The source has both a clashing N and a definition named like N's first
// free new name: each keeps its own schema and references, under one name each.
TEST(MergeSpecs, ANewNameAvoidsTheSourcesOwnNames) {
  auto dest = Parse(R"({"definitions": {"N": {"type": "object"}}})");
  auto source = Parse(R"({
    "paths": {"/n": {"get": {"responses": {"200": {"schema": {"$ref": "#/definitions/N"}}}}},
              "/v2": {"get": {"responses": {"200": {"schema": {"$ref": "#/definitions/N_v2"}}}}}},
    "definitions": {"N": {"type": "string"}, "N_v2": {"type": "integer"}}})");
  ASSERT_TRUE(MergeSpecs(dest, source).ok());
  // Counted by iterating, since a lookup by name would find one member and hide a second one of
  // the same name.
  std::map<std::string, int> names;
  for (const auto& m : dest["definitions"].GetObject()) names[m.name.GetString()]++;
  EXPECT_EQ(names, (std::map<std::string, int>{{"N", 1}, {"N_v2", 1}, {"N_v3", 1}}));
  EXPECT_EQ(std::string(dest["definitions"]["N"]["type"].GetString()), "object");
  const std::string n = Ref(dest, "/n", "get"), v2 = Ref(dest, "/v2", "get");
  // The source's own N_v2 blocks that name for its N, which moves on to N_v3, while N_v2 keeps
  // both its name and its references.
  EXPECT_EQ(n, "#/definitions/N_v3");
  EXPECT_EQ(v2, "#/definitions/N_v2");
  // "#/definitions/" has 14 characters, so the rest is the definition's name.
  EXPECT_EQ(std::string(dest["definitions"][n.substr(14).c_str()]["type"].GetString()), "string");
  EXPECT_EQ(std::string(dest["definitions"][v2.substr(14).c_str()]["type"].GetString()), "integer");
}

// A rename moves the definition and every reference the paths lead to,
// also those inside other definitions; a copy shares nothing with its source.
TEST(RenameDefinition, MovesTheDefinitionAndItsReferencesInACopy) {
  auto original = Parse(kDoc);
  auto doc = CloneSpec(original);
  RenameDefinition(doc, "Pod", "Pod_v2");
  // Sorting by bytes puts "PodList" and "PodSpec" ahead of "Pod_v2", because capitals come before
  // the underscore.
  EXPECT_EQ(Keys(doc, "definitions"), (std::vector<std::string>{"Deployment", "PodList", "PodSpec", "Pod_v2", "Unused"}));
  EXPECT_STREQ(doc["definitions"]["PodList"]["properties"]["items"]["items"]["$ref"].GetString(),
               "#/definitions/Pod_v2");
  // The moved definition keeps its contents, including references to other definitions.
  EXPECT_STREQ(doc["definitions"]["Pod_v2"]["properties"]["spec"]["$ref"].GetString(), "#/definitions/PodSpec");
  EXPECT_EQ(Ref(doc, "/api/v1/pods", "get"), "#/definitions/PodList");
  EXPECT_EQ(Keys(original, "definitions"), (std::vector<std::string>{"Deployment", "Pod", "PodList", "PodSpec", "Unused"}));
  EXPECT_STREQ(original["definitions"]["PodList"]["properties"]["items"]["items"]["$ref"].GetString(),
               "#/definitions/Pod");
}

TEST(MergeSpecs, DuplicatedPathFails) {
  auto dest = Parse(R"({"paths": {"/a": {}}})");
  auto source = Parse(R"({"paths": {"/a": {}}})");
  EXPECT_EQ(MergeSpecs(dest, source).message(), "Unable to merge: Duplicated path /a");
}

TEST(EqualSchema, StructuralRules) {
  auto a = Parse(R"({"type": ["a", "a", "b"], "description": "x"})");
  auto b = Parse(R"({"type": ["a", "b", "b"], "title": "y"})");
  // Both type lists have three entries and the same set {a, b}; the description and the title are
  // not compared.
  EXPECT_TRUE(EqualSchema(&a, &b));
  auto e1 = Parse(R"({"enum": ["x"]})");
  // An enum makes a schema unequal even to itself.
  EXPECT_FALSE(EqualSchema(&e1, &e1));
  auto absent = Parse(R"({})");
  auto empty_all = Parse(R"({"allOf": []})");
  // For allOf, absent and empty are different, unlike for the property maps.
  EXPECT_FALSE(EqualSchema(&absent, &empty_all));
  auto p1 = Parse(R"({"properties": {"a": {"type": "string"}}})");
  auto p2 = Parse(R"({"properties": {"a": {"type": "integer"}}})");
  EXPECT_FALSE(EqualSchema(&p1, &p2));
  EXPECT_TRUE(EqualSchema(nullptr, nullptr));
  EXPECT_FALSE(EqualSchema(&a, nullptr));
}

// Flags read false and texts empty when left out; numbers are compared only
// when both schemas give one.
TEST(EqualSchema, DefaultsSpelledOutOrLeftOut) {
  // Each pair is compared in both orders, so a rule that held for one side alone would show up.
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {R"({"uniqueItems": false})", "{}", true},
      {R"({"exclusiveMaximum": false, "exclusiveMinimum": false})", "{}", true},
      {R"({"format": "", "pattern": ""})", "{}", true},
      {R"({"uniqueItems": true})", "{}", false},
      {R"({"uniqueItems": true})", R"({"uniqueItems": false})", false},
      {R"({"exclusiveMinimum": true})", R"({"exclusiveMinimum": true})", true},
      {R"({"format": "int32"})", "{}", false},
      {R"({"format": "int32"})", R"({"format": "int64"})", false},
      {R"({"pattern": "^a$"})", R"({"pattern": "^a$"})", true},
      {R"({"minimum": 0})", "{}", false},
      {R"({"maxLength": 3})", R"({"maxLength": 3})", true},
      {R"({"uniqueItems": "false"})", "{}", false},
  };
  for (const Case& c : cases) {
    auto a = Parse(c.a);
    auto b = Parse(c.b);
    EXPECT_EQ(EqualSchema(&a, &b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualSchema(&b, &a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(MergeSpecs, ADefinitionThatSpellsOutItsDefaultsIsShared) {
  auto dest = Parse(R"({"paths": {}, "definitions": {"L": {"type": "array", "items": {"type": "string"}}}})");
  auto source = Parse(R"({
    "paths": {"/b": {"get": {"responses": {"200": {"schema": {"$ref": "#/definitions/L"}}}}}},
    "definitions": {"L": {"type": "array", "uniqueItems": false, "format": "",
                          "items": {"type": "string", "exclusiveMinimum": false}}}})");
  // The flags are spelled out at the top level and inside items, so sharing L needs the defaults
  // to be applied at each level of the comparison.
  ASSERT_TRUE(MergeSpecs(dest, source).ok());
  EXPECT_EQ(Keys(dest, "definitions"), (std::vector<std::string>{"L"}));
  EXPECT_EQ(Ref(dest, "/b", "get"), "#/definitions/L");
}

// A document from an API service is nested as deep as its sender likes;
// every walk over one recurses, so past the limit it is refused whole.
TEST(ParseSpec, RefusesDocumentsNestedTooDeep) {
  // A schema of `levels` properties inside one another: twice as many JSON levels.
  auto schema = [](size_t levels) {
    std::string s = "{}";
    // Each round wraps the text in two objects, giving 2 * levels + 1 levels in all.
    for (size_t i = 0; i < levels; ++i) s = R"({"properties":{"a":)" + s + "}}";
    return s;
  };
  auto doc = [](const std::string& schema) {
    return R"({"swagger":"2.0","paths":{"/apis/a/v1/x":{"get":{"responses":{"200":{"schema":{"$ref":"#/definitions/D"}}}}}},)"
           R"("definitions":{"D":)" + schema + "}}";
  };
  // Near the limit: parsed, filtered, merged (renamed against a different D) and written.
  auto ok = ParseSpec(doc(schema(kMaxSpecDepth / 2 - 2)));
  ASSERT_TRUE(ok.ok()) << ok.status().ToString();
  FilterSpecByPaths(*ok, {"/apis/a/"});
  rapidjson::Document dest = Parse(R"({"paths":{},"definitions":{"D":{"type":"string"}}})");
  ASSERT_TRUE(MergeSpecs(dest, *ok).ok());
  EXPECT_EQ(Keys(dest, "definitions"), (std::vector<std::string>{"D", "D_v2"}));
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  dest.Accept(w);
  // One round adds 21 characters, so 498 rounds write 10458, more than the 10000 asked for: the
  // schema came through at full depth.
  EXPECT_GT(buf.GetSize(), 10 * kMaxSpecDepth);

  // The second depth equals the limit by itself; the two objects around the brackets carry it
  // over. The first, about a million, has to be turned away before any recursion starts.
  for (size_t depth : {size_t{1} << 20, kMaxSpecDepth}) {
    auto deep = ParseSpec(doc(std::string(depth, '[') + std::string(depth, ']')));
    ASSERT_FALSE(deep.ok()) << depth;
    EXPECT_EQ(deep.status().message(),
              "the OpenAPI document is nested deeper than " + std::to_string(kMaxSpecDepth) + " levels");
  }
  // Brackets inside strings do not count; a document that is no object is refused.
  EXPECT_TRUE(ParseSpec(R"({"x":")" + std::string(1 << 20, '[') + R"("})").ok());
  // An array parses correctly but is not an object, and the unfinished text below fails to parse;
  // both give the same message.
  EXPECT_EQ(ParseSpec("[]").status().message(), "the OpenAPI document is not a JSON object");
  EXPECT_EQ(ParseSpec("{").status().message(), "the OpenAPI document is not a JSON object");
}

}  // namespace
}  // namespace unicorv::server::server::openapi
