// The handlers over the registry's real generic store (over a storage in
// memory): validation, conflicts and not-found come from the store and
// reach the client as their exact Status bodies.
#include <gtest/gtest.h>

#include "machinery/apis/meta/v1/register.h"
#include "machinery/reflect/value.h"
#include "server/endpoints/handlers/handlers.h"
#include "server/endpoints/request/requestinfo.h"
#include "server/endpoints/testing/pods.h"
#include "server/registry/generic/testing/backend.h"
#include "server/registry/generic/testing/widget_store.h"

namespace unicorv::server::endpoints::handlers {
namespace {

namespace http = base::http;
namespace wt = registry::generic::testing;

// Runs the create, update, get, patch and delete handlers in process against one widget store,
// with no server between. The constructor registers the widget types in a scheme, points a
// ready-made pod scope at that scheme and builds the store; the test then sends requests through
// Serve and reads the recorded answers with Json. The store keeps its state between requests, so
// the steps depend on their order: the widget created first is the one later steps collide with,
// patch and delete.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    runtime::GroupVersion v1(wt::kGroup, "v1");
    scheme_.AddKnownTypes<wt::Widget, wt::WidgetList>(v1);
    scheme_.AddKnownTypes<wt::Widget, wt::WidgetList>(runtime::GroupVersion(wt::kGroup, runtime::kAPIVersionInternal));
    machinery::apis::meta::v1::AddToGroupVersion(&scheme_, v1);
    // The pod scope supplies what is not replaced below, such as GetContext, which the namer
    // copies and so needs set first. Every scheme-bound member moves to the scheme that knows
    // Widget.
    scope_ = testing::PodScope();
    scope_.Serializer = codecs_;
    scope_.Creater = &scheme_;
    scope_.Convertor = &scheme_;
    scope_.Defaulter = &scheme_;
    scope_.Copier = &scheme_;
    scope_.Typer = &scheme_;
    scope_.UnsafeConvertor = &scheme_;
    auto namer = std::make_shared<ContextBasedNaming>();
    namer->GetContext = scope_.GetContext;
    // The namer appends namespace, resource and name, so widget w in ns links to this prefix
    // followed by ns/widgets/w.
    namer->SelfLinkPathPrefix = std::string("/apis/") + wt::kGroup + "/v1/namespaces/";
    scope_.Namer = namer;
    scope_.Resource = {wt::kGroup, "v1", wt::kResource};
    scope_.Kind = {wt::kGroup, "v1", "Widget"};
    env_ = wt::NewEnv(wt::Backend::kMemory);
    store_ = std::shared_ptr<registry::generic::registry::Store>(
        wt::NewWidgetStore(env_->storage, std::make_shared<wt::WidgetStrategy>()));
  }
  // The recorder is returned as soon as the handler does, so this relies on the whole answer being
  // written by then.
  http::ResponseRecorder Serve(const http::Handler& h, testing::Req r) {
    auto req = testing::MakeRequest(r);
    http::ResponseRecorder w;
    h(req, w);
    return w;
  }
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
  static machinery::reflect::Value Json(const std::string& s) {
    machinery::reflect::Value v;
    EXPECT_TRUE(machinery::reflect::ParseJsonValue(s, &v).ok()) << s;
    return v;
  }
  std::string Base() const { return std::string("/apis/") + wt::kGroup + "/v1/namespaces/ns/widgets"; }

  runtime::Scheme scheme_;
  // Takes the address of scheme_, so it must stay declared after it: members are built in this
  // order and destroyed in reverse.
  std::shared_ptr<runtime::serializer::CodecFactory> codecs_ = std::make_shared<runtime::serializer::CodecFactory>(&scheme_);
  RequestScope scope_;
  std::unique_ptr<wt::Env> env_;
  std::shared_ptr<registry::generic::registry::Store> store_;
};

TEST_F(StoreTest, ValidationConflictsAndNotFoundFromTheStore) {
  auto create = CreateResource(store_, scope_, &scheme_, nullptr);
  auto update = UpdateResource(store_, scope_, &scheme_, nullptr);
  auto get = GetResource(store_, store_, scope_);
  std::string widget = std::string(R"({"apiVersion":")") + wt::kGroup + R"(/v1","kind":"Widget","metadata":{"name":"w"},"color":"red"})";
  auto w = Serve(create, {.method = "POST", .target = Base(), .body = widget});
  ASSERT_EQ(w.status, 201) << w.body;
  std::string rv = Json(w.body).Find("metadata")->Find("resourceVersion")->as_string();

  // A name not yet taken, so that only the color can be the reason for the refusal.
  std::string invalid = std::string(R"({"apiVersion":")") + wt::kGroup + R"(/v1","kind":"Widget","metadata":{"name":"x"},"color":"invalid"})";
  w = Serve(create, {.method = "POST", .target = Base(), .body = invalid});
  EXPECT_EQ(w.status, 422) << w.body;
  auto v = Json(w.body);
  EXPECT_EQ(v.Find("reason")->as_string(), "Invalid");
  EXPECT_EQ(v.Find("kind")->as_string(), "Status");

  // The reason is checked as well as the code, since a stale update below also answers 409.
  w = Serve(create, {.method = "POST", .target = Base(), .body = widget});
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(Json(w.body).Find("reason")->as_string(), "AlreadyExists");

  // Appending a 0 to the real version gives one that cannot equal it: 7 would become 70.
  std::string stale = std::string(R"({"apiVersion":")") + wt::kGroup +
                      R"(/v1","kind":"Widget","metadata":{"name":"w","resourceVersion":")" + rv + R"(0"},"color":"blue"})";
  w = Serve(update, {.method = "PUT", .target = Base() + "/w", .body = stale});
  EXPECT_EQ(w.status, 409) << w.body;
  EXPECT_EQ(Json(w.body).Find("reason")->as_string(), "Conflict");
  w = Serve(get, {.target = Base() + "/missing"});
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(Json(w.body).Find("message")->as_string(), std::string("widgets.") + wt::kGroup + " \"missing\" not found");

  auto patch = PatchResource(store_, scope_, nullptr, &scheme_);
  w = Serve(patch, {.method = "PATCH", .target = Base() + "/w", .body = R"({"color":"green"})",
                    .content_type = "application/merge-patch+json"});
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Json(w.body).Find("color")->as_string(), "green");
  // The patch holds just the color, so the 422 shows that the merged object is validated, not only
  // bodies sent whole.
  w = Serve(patch, {.method = "PATCH", .target = Base() + "/w", .body = R"({"color":"invalid"})",
                    .content_type = "application/merge-patch+json"});
  EXPECT_EQ(w.status, 422) << w.body;

  auto del = DeleteResource(store_, true, scope_, nullptr);
  w = Serve(del, {.method = "DELETE", .target = Base() + "/w"});
  EXPECT_EQ(w.status, 200) << w.body;
  // The earlier 404 was for a name never created; this one proves that the delete removed w.
  w = Serve(get, {.target = Base() + "/w"});
  EXPECT_EQ(w.status, 404);
}

}  // namespace
}  // namespace unicorv::server::endpoints::handlers
