/*
 * Exercises BuildSwaggerSpec end to end: each test declares routes on WebService objects, builds a
 * document from them and a configuration, and looks up members of the resulting JSON or compares
 * the whole error message. Small builders make the parameters and routes, TestConfig supplies a
 * two-type definition table, and Build hands both to the code under test. The tests cover where
 * parameters end up, how responses and vendor extensions are filled in, which inputs stop a build,
 * the document-level fields, and which members of a definition survive. Tests change their own
 * copy of the configuration, so none depends on another.
 */
#include "server/server/openapi/builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/type.h"

namespace unicorv::server::server::openapi {
namespace {

namespace reflect = machinery::reflect;
namespace metav1 = machinery::apis::meta::v1;
using webservice::Param;
using webservice::Route;
using webservice::WebService;

// The kind is left at its default, which the tests below see rendered as "query".
Param Query(std::string name, bool multiple = false) {
  return {.name = std::move(name), .data_type = "string", .allow_multiple = multiple};
}
// Marked required because the builder rejects a path parameter that is not; the "optional path
// parameter" case below builds one by hand to show it.
Param Path(std::string name) {
  return {.name = std::move(name), .data_type = "string", .kind = Param::Kind::kPath, .required = true};
}
// The data type is only a label here. The schema of a body comes from the route's reads type, so a
// route using this must also set reads or the build fails.
Param Body() { return {.name = "body", .data_type = "Status", .kind = Param::Kind::kBody, .required = true}; }

// Leaves reads, writes, returns and metadata unset; a test assigns those it needs before adding
// the route, since Add is given the finished route.
Route R(std::string method, std::string path, std::string op, std::vector<Param> params = {}) {
  Route r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.operation = std::move(op);
  r.params = std::move(params);
  return r;
}

// A rapidjson document cannot be copied, only moved, so the result is meant to go straight into a
// definition.
rapidjson::Document Schema(const std::string& json) {
  rapidjson::Document d;
  d.Parse(json.c_str());
  return d;
}

// Status refers to StatusDetails, which refers back to Status: a cycle.
Config TestConfig() {
  // The operation id and definition name hooks stay empty, so builds with this configuration also
  // run the builder's own defaults for them.
  Config c;
  c.ProtocolList = {"https"};
  c.DefaultResponse = R"({"description":"Default Response."})";
  // Puts each type in one package, so TypeOf<metav1::Status>() becomes
  // "example.org/pkg/meta/v1.Status", the key used in the table below.
  c.CanonicalTypeName = [](const reflect::TypeInfo* t) { return "example.org/pkg/meta/v1." + t->name; };
  c.GetDefinitions = [](const ReferenceCallback& ref) {
    Definitions d;
    // The reference text comes from the callback, not from a literal, because only the builder
    // knows the definition name that a canonical name is given.
    d["example.org/pkg/meta/v1.Status"] = {
        Schema(R"({"properties":{"details":{"$ref":")" + ref("example.org/pkg/meta/v1.StatusDetails") + R"("}}})"),
        {"example.org/pkg/meta/v1.StatusDetails"}};
    d["example.org/pkg/meta/v1.StatusDetails"] = {Schema(R"({"type":"object"})"), {"example.org/pkg/meta/v1.Status"}};
    return d;
  };
  return c;
}

// The configuration is taken by value because the builder writes defaults into the one it
// receives. A test can therefore change its own c and build again without finding leftovers of the
// previous build in it.
base::Result<rapidjson::Document> Build(std::vector<std::shared_ptr<WebService>> services, Config c = TestConfig()) {
  std::vector<webservice::WebServicePtr> list(services.begin(), services.end());
  return BuildSwaggerSpec(list, c);
}

// Renders each parameter as name@in, for example "pretty@query", in document order, so comparing
// the lists checks the order as well as the contents.
std::vector<std::string> Names(const rapidjson::Value& params) {
  std::vector<std::string> out;
  for (const auto& p : params.GetArray()) out.push_back(std::string(p["name"].GetString()) + "@" + p["in"].GetString());
  return out;
}

// The GET and PUT routes of one path share "pretty" and "name", while "export" and the body belong
// to one route each. Both routes declare "pretty" before "name", yet the path item is expected to
// list "name" first: the shared list is in name order, not declaration order.
TEST(BuildSwaggerSpec, ParametersSharedByEveryRouteOfAPathMoveToThePathItem) {
  auto ws = std::make_shared<WebService>("/api/v1");
  Route get = R("GET", "/things/{name}", "readThing", {Query("pretty"), Query("export"), Path("name")});
  get.writes = reflect::TypeOf<metav1::Status>();
  Route put = R("PUT", "/things/{name}", "replaceThing", {Query("pretty"), Body(), Path("name")});
  put.reads = reflect::TypeOf<metav1::Status>();
  // This path has one route, so each of its parameters is trivially common to all routes; the body
  // is here to show that it still stays with the operation.
  Route list = R("GET", "/things", "listThing", {Query("watch"), Query("labelSelector", true), Body()});
  list.reads = reflect::TypeOf<metav1::Status>();
  ws->Add(get).Add(put).Add(list);
  auto doc = Build({ws});
  ASSERT_TRUE(doc.ok()) << doc.status().message();
  const auto& item = (*doc)["paths"]["/api/v1/things/{name}"];
  EXPECT_EQ(Names(item["parameters"]), (std::vector<std::string>{"name@path", "pretty@query"}));
  EXPECT_EQ(Names(item["get"]["parameters"]), (std::vector<std::string>{"export@query"}));
  EXPECT_EQ(Names(item["put"]["parameters"]), (std::vector<std::string>{"body@body"}));
  // The reference uses the definition name, not the canonical one:
  // "example.org/pkg/meta/v1.Status" is shortened to "v1.Status".
  EXPECT_EQ(std::string(item["put"]["parameters"][0]["schema"]["$ref"].GetString()),
            "#/definitions/v1.Status");
  // A single route: every non-body parameter moves; single-valued ones are unique.
  const auto& coll = (*doc)["paths"]["/api/v1/things"];
  EXPECT_EQ(Names(coll["parameters"]), (std::vector<std::string>{"labelSelector@query", "watch@query"}));
  EXPECT_FALSE(coll["parameters"][0].HasMember("uniqueItems"));
  // The index relies on the order checked above: 0 is labelSelector, which allows multiple values,
  // and 1 is watch, which does not.
  EXPECT_TRUE(coll["parameters"][1]["uniqueItems"].GetBool());
  EXPECT_EQ(Names(coll["get"]["parameters"]), (std::vector<std::string>{"body@body"}));
  // Status and StatusDetails refer to each other: both are built once.
  EXPECT_EQ((*doc)["definitions"].MemberCount(), 2u);
  EXPECT_TRUE((*doc)["definitions"].HasMember("v1.StatusDetails"));
}

// Builds the same service three times while changing one part of the configuration at a time, so
// each difference in the output has a single cause.
TEST(BuildSwaggerSpec, ResponsesOperationsAndExtensions) {
  auto ws = std::make_shared<WebService>("/apis/g/v1");
  Route written = R("GET", "/a", "readA");
  // A writes type with no returns listed is enough to give the operation a 200 response described
  // as "OK".
  written.writes = reflect::TypeOf<metav1::Status>();
  // Metadata values are JSON texts, so a string carries its own quotes. The "x-corvane-" prefix is
  // matched with its case, which drops "X-Corvane-Other", while the rest of a kept key is
  // lowercased in the output.
  written.metadata = {{"x-corvane-action", R"("get")"}, {"x-corvane-Group-Version-Kind", R"({"kind":"A"})"},
                      {"X-Corvane-Other", R"("dropped")"},
                      {"other", R"("dropped")"}};
  Route own401 = R("GET", "/b", "readB");
  own401.returns = {{401, "mine", reflect::TypeOf<std::string>()}};
  Route bare = R("POST", "/c", "createC");
  Route time = R("GET", "/d", "readD");
  time.returns = {{200, "OK", reflect::TypeOf<metav1::Time>()}};
  Route odd = R("TRACE", "/e", "traceE");
  // The ":*" pattern is router syntax; the document shows the path as "/f/{path}", and the
  // declared parameter matches that plain name.
  Route catchall = R("GET", "/f/{path:*}", "readF", {Path("path")});
  ws->Add(written).Add(own401).Add(bare).Add(time).Add(odd).Add(catchall);
  auto hidden = std::make_shared<WebService>("/swaggerapi");
  hidden->Add(R("GET", "/x", "readX"));

  Config c = TestConfig();
  // The second prefix hides a route of a service that is otherwise listed, showing that prefixes
  // apply to full route paths and not just to whole services.
  c.IgnorePrefixes = {"/swaggerapi", "/apis/g/v1/d"};
  // Time gets the name "time.Time", which the definition table does not hold; the last build below
  // shows that it is written inline instead of being looked up.
  c.CanonicalTypeName = [](const reflect::TypeInfo* t) { return t->name == "Time" ? "time.Time" : "example.org/pkg/meta/v1." + t->name; };
  auto doc = Build({ws, hidden}, c);
  ASSERT_TRUE(doc.ok()) << doc.status().message();
  const auto& paths = (*doc)["paths"];
  EXPECT_FALSE(paths.HasMember("/swaggerapi/x"));
  EXPECT_FALSE(paths.HasMember("/apis/g/v1/d"));
  EXPECT_TRUE(paths.HasMember("/apis/g/v1/f/{path}"));
  // TRACE gives no operation, and the path item stays.
  EXPECT_EQ(paths["/apis/g/v1/e"].MemberCount(), 0u);

  const auto& a = paths["/apis/g/v1/a"]["get"];
  EXPECT_STREQ(a["responses"]["200"]["description"].GetString(), "OK");
  EXPECT_STREQ(a["x-corvane-action"].GetString(), "get");
  EXPECT_STREQ(a["x-corvane-group-version-kind"]["kind"].GetString(), "A");
  EXPECT_FALSE(a.HasMember("other"));
  EXPECT_FALSE(a.HasMember("x-corvane-other"));
  EXPECT_STREQ(a["schemes"][0].GetString(), "https");
  EXPECT_STREQ(a["operationId"].GetString(), "readA");
  // The POST route has neither returns nor a writes type, so the configured default response is
  // its only one.
  EXPECT_STREQ(paths["/apis/g/v1/c"]["post"]["responses"]["default"]["description"].GetString(),
               "Default Response.");
  // The type of a listed response is a plain string, so its schema is written in place without a
  // definition.
  EXPECT_STREQ(paths["/apis/g/v1/b"]["get"]["responses"]["401"]["schema"]["type"].GetString(), "string");

  // A common response fills the operations lacking it and replaces none.
  c.CommonResponses = {{401, R"({"description":"Unauthorized"})"}};
  // The hidden service is no longer passed in; only the effect of the common responses matters
  // from here on.
  doc = Build({ws}, c);
  ASSERT_TRUE(doc.ok());
  EXPECT_STREQ((*doc)["paths"]["/apis/g/v1/b"]["get"]["responses"]["401"]["description"].GetString(), "mine");
  EXPECT_STREQ((*doc)["paths"]["/apis/g/v1/c"]["post"]["responses"]["401"]["description"].GetString(), "Unauthorized");
  // The default response is for operations that end up with none. The common 401 already counts as
  // one, so "default" no longer appears.
  EXPECT_FALSE((*doc)["paths"]["/apis/g/v1/c"]["post"]["responses"].HasMember("default"));

  // With no prefixes to ignore, the "/d" route left out of the first two builds becomes visible.
  c.IgnorePrefixes = {};
  doc = Build({ws}, c);
  ASSERT_TRUE(doc.ok());
  const auto& d = (*doc)["paths"]["/apis/g/v1/d"]["get"]["responses"]["200"]["schema"];
  EXPECT_STREQ(d["type"].GetString(), "string");
  EXPECT_STREQ(d["format"].GetString(), "date-time");
}

TEST(BuildSwaggerSpec, FailuresEndTheBuild) {
  // The outer list holds services and the inner one their routes. The loop mounts each service at
  // "/r", so a route "/a" appears in messages as "/r/a", and the same path in two services
  // collides.
  struct Case {
    std::string name;
    std::vector<std::vector<Route>> services;
    std::string message;
  };
  // An optional string as the written type is treated as a model reference, not as a plain scalar,
  // so the lookup fails under the name "string".
  Route needs_string = R("GET", "/s", "readS");
  needs_string.writes = reflect::TypeOf<std::optional<std::string>>();
  // ObjectMeta gets a canonical name from TestConfig, but its table holds only Status and
  // StatusDetails.
  Route missing = R("GET", "/m", "readM");
  missing.writes = reflect::TypeOf<metav1::ObjectMeta>();
  // Messages are compared in full, including punctuation and line breaks, so rewording one in the
  // builder means changing its row here.
  const std::vector<Case> cases = {
      {"same id on two paths", {{R("GET", "/a", "readA"), R("GET", "/b", "readA")}},
       "Duplicate Operation ID readA for path /r/a and /r/b."},
      {"one path in two services", {{R("GET", "/a", "readA")}, {R("PUT", "/a", "replaceA")}},
       "duplicate webservice route has been found for path: /r/a"},
      {"optional path parameter",
       {{R("GET", "/a/{n}", "readA", {{.name = "n", .data_type = "string", .kind = Param::Kind::kPath}})}},
       "path parameters should be marked at required for parameter {n  string  0 false map[] false }"},
      {"body without sample", {{R("GET", "/a", "readA", {Body()}), R("PUT", "/a", "replaceA", {Body()})}},
       "restful body parameters are not supported: Status"},
      {"record as query type", {{R("GET", "/a", "readA", {{.name = "q", .data_type = "Pod"}})}},
       "non-body Restful parameter type should be a simple type, but got : Pod"},
      {"reference to a string", {{needs_string}},
       "cannot find model definition for string. If you added a new type, you may need to add "
       "+cvz:openapi-gen=true to the package or type and run code-gen again."},
      {"type without definition", {{missing}},
       "cannot find model definition for example.org/pkg/meta/v1.ObjectMeta. If you added a new type, you may need "
       "to add +cvz:openapi-gen=true to the package or type and run code-gen again."},
      {"parameter twice", {{R("GET", "/a", "readA", {Query("q"), Query("q")})}},
       "duplicate parameter q for route [{},{}], "
       R"({"Name":"q","Description":"","DataType":"string","DataFormat":"","Kind":1,"Required":false,"AllowableValues":null,"AllowMultiple":false,"DefaultValue":""})"
       "\n"
       R"({"Name":"q","Description":"","DataType":"string","DataFormat":"","Kind":1,"Required":false,"AllowableValues":null,"AllowMultiple":false,"DefaultValue":""})"
       "\n."},
  };
  for (const Case& tc : cases) {
    std::vector<std::shared_ptr<WebService>> services;
    for (const auto& routes : tc.services) {
      auto ws = std::make_shared<WebService>("/r");
      for (const auto& r : routes) ws->Add(r);
      services.push_back(ws);
    }
    auto doc = Build(services);
    // Stops the test if a build succeeds, because the next line needs an error to read; a wrong
    // message is only recorded, and the remaining cases still run.
    ASSERT_FALSE(doc.ok()) << tc.name;
    EXPECT_EQ(doc.status().message(), tc.message) << tc.name;
  }
}

// The definition name hook is left empty on purpose, so the "v1.Status" key below can only come
// from the default namer.
TEST(BuildSwaggerSpec, DefaultHooksAndDocumentLevelFields) {
  auto ws = std::make_shared<WebService>("/r");
  Route r = R("GET", "/a", "readA");
  r.writes = reflect::TypeOf<metav1::Status>();
  ws->Add(r);
  Config c = TestConfig();
  c.Info = {.Title = "T", .Version = "v9"};
  // Both security fields are JSON texts that end up as real objects in the document: the
  // definitions as an object, the default requirements as an array.
  c.SecurityDefinitions = R"({"BearerToken":{"type":"apiKey","name":"authorization","in":"header"}})";
  c.DefaultSecurity = R"([{"BearerToken":[]}])";
  // Runs on the assembled document, so it sees the title "T" and replaces it, while the version is
  // left as configured. SetString with a literal stores a pointer without copying, which is fine
  // for static text.
  c.PostProcessSpec = [](rapidjson::Document& d) {
    d["info"]["title"].SetString("changed");
    return base::OkStatus();
  };
  auto doc = Build({ws}, c);
  ASSERT_TRUE(doc.ok()) << doc.status().message();
  EXPECT_STREQ((*doc)["swagger"].GetString(), "2.0");
  EXPECT_STREQ((*doc)["info"]["title"].GetString(), "changed");
  EXPECT_STREQ((*doc)["info"]["version"].GetString(), "v9");
  EXPECT_STREQ((*doc)["securityDefinitions"]["BearerToken"]["in"].GetString(), "header");
  EXPECT_TRUE((*doc)["security"][0].HasMember("BearerToken"));
  // The default namer keeps the text after the last "/".
  EXPECT_TRUE((*doc)["definitions"].HasMember("v1.Status"));

  // A failing hook fails the whole build, and its message is passed on unchanged.
  c.PostProcessSpec = [](rapidjson::Document&) { return base::InvalidArgument("post failed"); };
  doc = Build({ws}, c);
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.status().message(), "post failed");
}

// A definition keeps its schema members, Swagger's own and its vendor
// extensions; anything else it carries is left out of the document, while a
// nested schema is copied whole.
TEST(BuildSwaggerSpec, DefinitionsCarryOnlySchemaMembers) {
  auto ws = std::make_shared<WebService>("/r");
  Route r = R("GET", "/a", "readA");
  r.writes = reflect::TypeOf<metav1::Status>();
  ws->Add(r);
  Config c = TestConfig();
  // Replaces the two-type table and ignores the reference callback, since this schema refers to no
  // other type.
  c.GetDefinitions = [](const ReferenceCallback&) {
    Definitions d;
    d["example.org/pkg/meta/v1.Status"] = {
        Schema(R"({"description":"d","type":"object","required":["a"],"readOnly":true,"example":{"a":1},)"
               R"("x-corvane-kind":"Status","X-Other":1,"unknown":true,"$comment":"c",)"
               R"("properties":{"a":{"type":"string","unknown":2}}})"),
        {}};
    return d;
  };
  auto doc = Build({ws}, c);
  ASSERT_TRUE(doc.ok()) << doc.status().message();
  const auto& def = (*doc)["definitions"]["v1.Status"];
  // Collected and sorted so that the check does not depend on member order; in byte order the
  // capital "X-Other" comes first. That it is kept shows that the "x-" prefix of a definition's
  // extensions is matched regardless of case.
  std::vector<std::string> members;
  for (const auto& m : def.GetObject()) members.emplace_back(m.name.GetString());
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"X-Other", "description", "example", "properties", "readOnly",
                                               "required", "type", "x-corvane-kind"}));
  EXPECT_EQ(def["properties"]["a"]["unknown"].GetInt(), 2);
}

}  // namespace
}  // namespace unicorv::server::server::openapi
