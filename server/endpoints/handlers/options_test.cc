// The options a GET or a connect hands its storage, read from the query (and
// the rest of the path).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "machinery/reflect/json.h"
#include "pkg/api/types.h"
#include "server/endpoints/handlers/handlers.h"
#include "server/endpoints/testing/pods.h"

namespace unicorv::server::endpoints::handlers {
namespace {

namespace http = base::http;
namespace api = pkg::api;

// A storage whose options take the rest of the path: the true and "path" in its spec make the
// handler put what follows the subresource into the option named "path".
class ProxyOptionsGetter final : public rest::GetterWithOptions {
 public:
  ObjectPtr New() const override { return testing::MakePod(""); }
  // Builds a new options object on each call, so values decoded for one request cannot show up in
  // the next.
  rest::OptionsSpec NewGetOptions() const override {
    return {std::make_shared<runtime::Object>(runtime::Object::From(api::PodProxyOptions{})), true, "path"};
  }
  rest::ObjectResult Get(const rest::Context&, const std::string& name, const ObjectPtr& options) const override {
    seen = options->As<api::PodProxyOptions>()->Path;
    return {testing::MakePod(name, "default"), Error()};
  }
  // Mutable because Get is const; it holds the path of the latest call only.
  mutable std::string seen;
};

TEST(GetWithOptionsTest, ThePathRemainderIsTheOptionsPathParameter) {
  RequestScope scope = testing::PodScope();
  scope.Subresource = "proxy";
  auto getter = std::make_shared<ProxyOptionsGetter>();
  // The test keeps its own pointer to the getter so it can read seen after each request; one
  // handler serves all the cases.
  auto h = GetResourceWithOptions(getter, scope, true);
  struct Case {
    std::string target, want;
  };
  // The remainder comes without its leading slash, "a/b" and not "/a/b". With nothing after
  // "proxy" it is empty and replaces the earlier case's value. A path given in the query loses to
  // the one in the URL.
  for (const Case& c : std::vector<Case>{{"/api/v1/namespaces/default/pods/foo/proxy/a/b", "a/b"},
                                         {"/api/v1/namespaces/default/pods/foo/proxy", ""},
                                         {"/api/v1/namespaces/default/pods/foo/proxy/x?path=ignored", "x"}}) {
    auto req = testing::MakeRequest({.target = c.target});
    http::ResponseRecorder w;
    h(req, w);
    EXPECT_EQ(w.status, 200) << c.target << ": " << w.body;
    EXPECT_EQ(getter->seen, c.want) << c.target;
  }
}

// Answers every read with the pod it names and notes what it was asked.
class Recording final : public rest::Getter,
                        public rest::Exporter,
                        public rest::GetterWithOptions,
                        public rest::Connecter {
 public:
  ObjectPtr New() const override { return testing::MakePod(""); }
  // The two Get overloads differ only in the type of their options, so each writes its own prefix,
  // "get" or "log", to show which one the handler called.
  rest::ObjectResult Get(const rest::Context&, const std::string& name, const metav1::GetOptions& o) const override {
    asked = "get " + name + " rv=" + o.ResourceVersion;
    return {testing::MakePod(name, "default"), Error()};
  }
  rest::ObjectResult Export(const rest::Context&, const std::string& name,
                            const metav1::ExportOptions& o) const override {
    asked = fmt::format("export {} exact={}", name, o.Exact);
    return {testing::MakePod(name, "default"), Error()};
  }
  rest::OptionsSpec NewGetOptions() const override { return LogOptions(); }
  rest::ObjectResult Get(const rest::Context&, const std::string& name, const ObjectPtr& options) const override {
    asked = "log " + name + " tail=" + Tail(options);
    return {testing::MakePod(name, "default"), Error()};
  }
  std::vector<std::string> ConnectMethods() const override { return {"GET"}; }
  rest::OptionsSpec NewConnectOptions() const override { return LogOptions(); }
  std::pair<http::Handler, Error> Connect(const rest::Context&, const std::string& name, const ObjectPtr& options,
                                          std::shared_ptr<rest::Responder>) const override {
    // Noted when the handler is asked for, before the returned handler runs; the 200 the connect
    // case expects is sent by that returned handler.
    asked = "connect " + name + " tail=" + Tail(options);
    return {[](http::ServerRequest&, http::ResponseWriter& w) { (void)w.Send(http::PlainError(200, "connected")); },
            Error()};
  }
  // Cleared before each case, so an empty value afterwards proves that no method of the storage
  // was reached.
  mutable std::string asked;

 private:
  static rest::OptionsSpec LogOptions() {
    return {std::make_shared<runtime::Object>(runtime::Object::From(api::PodLogOptions{})), false, ""};
  }
  // An unset TailLines gives "-", which keeps it apart from a limit of 0.
  static std::string Tail(const ObjectPtr& options) {
    const auto& tail = options->As<api::PodLogOptions>()->TailLines;
    return tail ? std::to_string(*tail) : "-";
  }
};

// Get options, or export options for an exporter, which alone is asked
// then; a storage's own options; a query that does not decode, or a path
// without a name, is refused before the storage is asked.
TEST(QueryOptionsTest, ReachTheStorageOrAre400) {
  RequestScope scope = testing::PodScope();
  auto storage = std::make_shared<Recording>();
  // A copy, so that setting the subresource leaves scope describing plain pods for the get
  // handlers.
  RequestScope log_scope = scope;
  log_scope.Subresource = "log";
  // The same object is passed as getter and as exporter; the handler after it gets a null
  // exporter, which is how a resource without export is set up.
  const http::Handler get = GetResource(storage, storage, scope);
  const http::Handler get_without_exporter = GetResource(storage, nullptr, scope);
  const http::Handler with_options = GetResourceWithOptions(storage, log_scope, true);
  const http::Handler connect = ConnectResource(storage, log_scope, nullptr, "pods/log", true);
  const std::string pod = "/api/v1/namespaces/default/pods/foo";
  struct Case {
    const char* name;
    // A reference, so the handlers above must be declared before the table and outlive it.
    const http::Handler& h;
    std::string target;
    int code;
    std::string asked;    // "" : the storage was not asked
    std::string message;  // "" unchecked
  };
  // Export is a boolean: "export=0" goes on to the ordinary get and reads resourceVersion, while
  // "export=1" without an exporter is a 400 and does not fall back to a get. For "tailLines=five"
  // only code and reason are checked, since the message is left empty here.
  const Case cases[] = {
      {"no query", get, pod, 200, "get foo rv="},
      {"get options", get, pod + "?resourceVersion=7", 200, "get foo rv=7"},
      {"export takes the exact flag, the get options unread", get, pod + "?export=1&exact=1&resourceVersion=7", 200,
       "export foo exact=true"},
      {"no export asked", get, pod + "?export=0&resourceVersion=7", 200, "get foo rv=7"},
      {"export without an exporter", get_without_exporter, pod + "?export=1", 400, "",
       "export of \"pods\" is not supported"},
      {"no name", get, "/api/v1/namespaces/default/pods", 400, "", "name must be provided"},
      {"storage's options", with_options, pod + "/log?tailLines=5", 200, "log foo tail=5"},
      {"storage's options that do not decode", with_options, pod + "/log?tailLines=five", 400, ""},
      {"no name for the storage's options", with_options, "/api/v1/namespaces/default/pods", 400, "",
       "name must be provided"},
      {"connect options", connect, pod + "/log?tailLines=5", 200, "connect foo tail=5"},
      {"connect options that do not decode", connect, pod + "/log?tailLines=five", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage->asked.clear();
    auto req = testing::MakeRequest({.target = c.target});
    http::ResponseRecorder w;
    c.h(req, w);
    EXPECT_EQ(w.status, c.code) << w.body;
    EXPECT_EQ(storage->asked, c.asked);
    if (c.code == 400) {
      machinery::reflect::Value v;
      ASSERT_TRUE(machinery::reflect::ParseJsonValue(w.body, &v).ok()) << w.body;
      // Both members have to be present before the lines below dereference what Find returns.
      ASSERT_TRUE(v.Find("reason") && v.Find("message")) << w.body;
      EXPECT_EQ(v.Find("reason")->as_string(), "BadRequest") << w.body;
      if (!c.message.empty()) EXPECT_EQ(v.Find("message")->as_string(), c.message);
    }
  }
}

}  // namespace
}  // namespace unicorv::server::endpoints::handlers
