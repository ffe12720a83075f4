#include <gtest/gtest.h>

#include "machinery/api/meta/accessor.h"
#include "machinery/reflect/value.h"
#include "pkg/api/types.h"
#include "server/apis/audit/types.h"
#include "server/endpoints/handlers/handlers.h"
#include "server/endpoints/handlers/jsonpatch.h"
#include "server/endpoints/testing/pods.h"

namespace unicorv::server::endpoints::handlers {
namespace {

namespace http = base::http;
using testing::MakePod;
using testing::MakeRequest;

class PatchTest : public ::testing::Test {
 protected:
  PatchTest() { pods_->Put("default", MakePod("foo")); }
  http::ResponseRecorder Patch(const std::string& type, const std::string& body,
                               const std::string& target = "/api/v1/namespaces/default/pods/foo") {
    auto h = PatchResource(pods_, scope_, nullptr, scope_.Convertor);
    http::ServerRequest req = MakeRequest({.method = "PATCH", .target = target, .body = body, .content_type = type});
    http::ResponseRecorder w;
    h(req, w);
    return w;
  }
  pkg::api::Pod Stored() { return *pods_->Stored("default", "foo")->As<pkg::api::Pod>(); }
  int Updates() {
    int n = 0;
    for (const auto& c : pods_->Calls()) n += c.starts_with("update ");
    return n;
  }
  RequestScope scope_ = testing::PodScope();
  std::shared_ptr<testing::FakeStorage> pods_ = testing::PodStorage();
};

TEST_F(PatchTest, TheThreePatchTypes) {
  auto w = Patch("application/merge-patch+json; charset=utf-8", R"({"metadata":{"labels":{"a":"1"}}})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Stored().ObjectMeta.Labels.at("a"), "1");
  EXPECT_NE(w.body.find("\"selfLink\":\"/api/v1/namespaces/default/pods/foo\""), std::string::npos);

  w = Patch("application/json-patch+json",
            R"([{"op":"replace","path":"/spec/containers/0/image","value":"nginx"},
                {"op":"add","path":"/metadata/labels/b","value":"2"}])");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Stored().Spec.Containers.at(0).Image, "nginx");
  EXPECT_EQ(Stored().ObjectMeta.Labels.at("b"), "2");

  // Containers merge by name: a strategic patch adds one instead of
  // replacing the list.
  w = Patch("application/strategic-merge-patch+json", R"({"spec":{"containers":[{"name":"d","image":"redis"}]}})");
  ASSERT_EQ(w.status, 200) << w.body;
  ASSERT_EQ(Stored().Spec.Containers.size(), 2u);
  EXPECT_EQ(Stored().ObjectMeta.Labels.at("a"), "1");
}

// A JSON patch that doubles the containers list thirty times.
std::string CopyBomb() {
  std::string ops = "[";
  for (int i = 0; i < 30; ++i) {
    ops += std::string(i ? "," : "") + R"({"op":"copy","from":"/spec/containers","path":"/spec/containers/-"})";
  }
  return ops + "]";
}

TEST_F(PatchTest, Refusals) {
  struct Case {
    std::string type, body, target;
    int code;
    std::string message;
  };
  const std::string foo = "/api/v1/namespaces/default/pods/foo";
  const std::vector<Case> cases = {
      {"application/json", "{}", foo, 415, ""},
      {"application/merge-patch+json", "{}", "/api/v1/namespaces/default/pods/missing", 404,
       "pods \\\"missing\\\" not found"},
      {"application/strategic-merge-patch+json", R"({"metadata":{"name":"bar"}})", foo, 400,
       "the name of the object (bar) does not match the name on the URL (foo)"},
      {"application/merge-patch+json", R"({"metadata":{"namespace":"other"}})", foo, 400,
       "the namespace of the object (other) does not match the namespace on the request (default)"},
      {"application/json-patch+json", R"([{"op":"remove","path":"/nope"}])", foo, 400, ""},
      {"application/json-patch+json", R"({"op":"add"})", foo, 400, ""},
      {"application/merge-patch+json", "not json", foo, 400, ""},
      // What the user's patch makes fails as the user's mistake, not the server's.
      {"application/strategic-merge-patch+json", R"({"$patch":"bogus"})", foo, 400, "Unknown patch type: bogus"},
      {"application/strategic-merge-patch+json", R"({"metadata":{"$retainKeys":7}})", foo, 400,
       "$retainKeys must be a list"},
      {"application/strategic-merge-patch+json", R"({"metadata":{"labels":{"$patch":"replace","a":1}}})", foo, 400,
       ""},
      // A patch that copies a list into itself stops at the body limit.
      {"application/json-patch+json", CopyBomb(), foo, 413, "exceeds the limit of 3145728 bytes at operation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.body);
    auto w = Patch(c.type, c.body, c.target);
    EXPECT_EQ(w.status, c.code) << w.body;
    if (!c.message.empty()) {
      EXPECT_NE(w.body.find(c.message), std::string::npos) << w.body;
    }
  }
}

TEST_F(PatchTest, ReappliedOverAConcurrentChangeOfAnotherField) {
  bool once = false;
  pods_->after_read = [&] {
    if (once) return;
    once = true;
    auto pod = pods_->Stored("default", "foo");
    pod->As<pkg::api::Pod>()->ObjectMeta.Annotations["other"] = "writer";
    pods_->Put("default", pod);
  };
  auto w = Patch("application/merge-patch+json", R"({"metadata":{"labels":{"mine":"yes"}}})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Stored().ObjectMeta.Labels.at("mine"), "yes");
  EXPECT_EQ(Stored().ObjectMeta.Annotations.at("other"), "writer");
  EXPECT_EQ(Updates(), 2);
}

TEST_F(PatchTest, AConcurrentChangeOfTheSameFieldIsAConflict) {
  bool once = false;
  pods_->after_read = [&] {
    if (once) return;
    once = true;
    auto pod = pods_->Stored("default", "foo");
    pod->As<pkg::api::Pod>()->ObjectMeta.Labels["l"] = "theirs";
    pods_->Put("default", pod);
  };
  auto w = Patch("application/strategic-merge-patch+json", R"({"metadata":{"labels":{"l":"mine"}}})");
  EXPECT_EQ(w.status, 409) << w.body;
  EXPECT_EQ(Stored().ObjectMeta.Labels.at("l"), "theirs");
}

TEST_F(PatchTest, AStaleResourceVersionConflictsSixTimes) {
  auto w = Patch("application/merge-patch+json", R"({"metadata":{"resourceVersion":"999"}})");
  EXPECT_EQ(w.status, 409) << w.body;
  EXPECT_EQ(Updates(), 6);
}

TEST(JSONPatchTest, Operations) {
  struct Case {
    std::string doc, ops, want;  // want "" : the patch fails
  };
  const std::vector<Case> cases = {
      {R"({"a":1})", R"([{"op":"add","path":"/b","value":[1]}])", R"({"a":1,"b":[1]})"},
      {R"({"a":[1,2]})", R"([{"op":"add","path":"/a/1","value":9}])", R"({"a":[1,9,2]})"},
      {R"({"a":[1,2]})", R"([{"op":"add","path":"/a/-","value":9}])", R"({"a":[1,2,9]})"},
      {R"({"a":[1,2]})", R"([{"op":"add","path":"/a/3","value":9}])", ""},
      {R"({"a":[1,2]})", R"([{"op":"add","path":"/a/01","value":9}])", ""},
      {R"({"a":1,"b":2})", R"([{"op":"remove","path":"/a"}])", R"({"b":2})"},
      {R"({"a":1})", R"([{"op":"remove","path":"/x"}])", ""},
      {R"({"a":1})", R"([{"op":"replace","path":"/a","value":"x"}])", R"({"a":"x"})"},
      {R"({"a":1})", R"([{"op":"replace","path":"/x","value":"x"}])", ""},
      {R"({"a":{"b":1}})", R"([{"op":"move","from":"/a/b","path":"/c"}])", R"({"a":{},"c":1})"},
      {R"({"a":{"b":1}})", R"([{"op":"move","from":"/a","path":"/a/b"}])", ""},
      {R"({"a":{"b":1}})", R"([{"op":"copy","from":"/a","path":"/c"}])", R"({"a":{"b":1},"c":{"b":1}})"},
      {R"({"a/b":1,"m~n":2})", R"([{"op":"test","path":"/a~1b","value":1.0},{"op":"test","path":"/m~0n","value":2}])",
       R"({"a/b":1,"m~n":2})"},
      {R"({"a":1})", R"([{"op":"test","path":"/a","value":2}])", ""},
      // A failing operation leaves nothing of the earlier ones.
      {R"({"a":1})", R"([{"op":"add","path":"/b","value":2},{"op":"nope","path":"/a"}])", ""},
      {R"({"a":1})", R"([{"op":"add","path":"","value":[3]}])", "[3]"},
      {R"({"a":1})", R"({"op":"add"})", ""},
      {R"({"a":1})", R"([{"op":"add","path":"a","value":1}])", ""},
      {R"({"a":1})", R"([{"op":"add","path":"/a/~2","value":1}])", ""},
  };
  for (const Case& c : cases) {
    auto got = ApplyJSONPatch(c.doc, c.ops);
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok()) << c.ops << " gave " << got.value_or("");
    } else {
      ASSERT_TRUE(got.ok()) << c.ops << ": " << got.status().ToString();
      EXPECT_EQ(*got, c.want) << c.ops;
    }
  }
}

}  // namespace
}  // namespace unicorv::server::endpoints::handlers

namespace unicorv::server::endpoints::handlers {
namespace {

TEST_F(PatchTest, AuditRecordsTheRawPatchFromLevelRequestOn) {
  for (std::string level : {"Metadata", "Request", "RequestResponse"}) {
    auto ev = std::make_shared<apis::audit::Event>();
    ev->Level = level;
    auto base = scope_.GetContext;
    scope_.GetContext = [base, ev](const http::ServerRequest& r) { return request::WithAuditEvent(base(r), ev); };
    auto w = Patch("application/merge-patch+json", R"({"metadata":{"labels":{"x":"y"}}})");
    ASSERT_EQ(w.status, 200) << w.body;
    if (level == "Metadata") {
      EXPECT_FALSE(ev->RequestObject) << level;
      EXPECT_FALSE(ev->ResponseObject) << level;
    } else {
      ASSERT_TRUE(ev->RequestObject) << level;
      EXPECT_EQ(ev->RequestObject->Raw.data, R"({"metadata":{"labels":{"x":"y"}}})");
      EXPECT_EQ(ev->RequestObject->ContentType, "application/json");
      EXPECT_EQ(ev->ResponseObject.has_value(), level == "RequestResponse") << level;
    }
    scope_.GetContext = base;
  }
}

}  // namespace
}  // namespace unicorv::server::endpoints::handlers
