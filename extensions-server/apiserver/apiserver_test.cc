// The custom resource server on loopback over a real embedded store, driven
// through HTTP: definitions accepted and established by the naming
// controller, their resources served, watched, patched and deleted, and a
// deleted definition's resources cleaned up by the finalizer.
#include "extensions-server/apiserver/apiserver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/file.h"
#include <thread>
#include "base/http/http.h"
#include "base/testing/log_capture.h"
#include "client/util/cert/cert.h"
#include "extensions-server/apis/apiextensions/helpers.h"
#include "extensions-server/apiserver/codecs.h"
#include "extensions-server/apiserver/scheme.h"
#include "extensions-server/registry/customresource/types.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/value.h"
#include "server/authentication/request/anonymous/anonymous.h"
#include "server/authorization/authorizerfactory/builtin.h"
#include "server/registry/generic/storage_decorator.h"
#include "server/storage/storagebackend/config.h"
#include "server/storage/testing/embedded_store.h"

namespace unicorv::extensions_server::apiserver {
namespace {

namespace http = base::http;
namespace gserver = ::unicorv::server::server;
namespace generic = ::unicorv::server::registry::generic;
namespace storagebackend = ::unicorv::server::storage::storagebackend;
namespace reflect = ::unicorv::machinery::reflect;
using namespace std::chrono_literals;

// One prefix per resource over one storage configuration.
class Options final : public generic::RESTOptionsGetter {
 public:
  explicit Options(std::shared_ptr<const storagebackend::Config> c) : c_(std::move(c)) {}
  base::Result<generic::RESTOptions> GetRESTOptions(const machinery::runtime::schema::GroupResource& gr) const override {
    generic::RESTOptions o;
    o.StorageConfig = c_;
    // Joins group and resource with a slash, so "g" and "r" give "g/r" and resources of different
    // groups stay apart in the one store.
    o.ResourcePrefix = gr.Group + "/" + gr.Resource;
    o.Decorator = generic::UndecoratedStorage;
    return o;
  }

 private:
  std::shared_ptr<const storagebackend::Config> c_;
};

// A port nobody listens on right now (the loopback client needs the
// server's port before the server binds it).
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so sin_port is 0 and the kernel picks a free port at bind. getsockname then
  // reads the choice back, and the socket is closed before the number is used, so another process
  // may still take the port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port comes back in network byte order.
  return ntohs(a.sin_port);
}

// A parse failure marks the test as failed but does not stop it; the caller goes on with whatever
// value was filled in.
reflect::Value Json(const std::string& text) {
  reflect::Value v;
  EXPECT_TRUE(reflect::ParseJsonValue(text, &v).ok()) << text;
  return v;
}

// The member at a path of maps, or null.
const reflect::Value* At(const reflect::Value& v, std::initializer_list<std::string> path) {
  // The result points into `v`, so `v` must outlive it. Null comes back when a member is missing
  // and also when a step on the way is not a map; an empty path gives `v` itself.
  const reflect::Value* cur = &v;
  for (const auto& p : path) {
    if (!cur->is_map()) return nullptr;
    auto it = cur->as_map().find(p);
    if (it == cur->as_map().end()) return nullptr;
    cur = &it->second;
  }
  return cur;
}

std::string Text(const reflect::Value& v, std::initializer_list<std::string> path) {
  const auto* m = At(v, path);
  // A missing member, a member that is not a string and an empty string all read as "", so a check
  // against "" cannot tell them apart.
  return m && m->is_string() ? m->as_string() : std::string();
}

// Builds the server with CORV_API_VERSIONS naming only the core version and
// exits 0 when the server was built and the log line quotes the value.
[[noreturn]] void StartUnderCoreVersionOnly() {
  ::setenv("CORV_API_VERSIONS", "v1", 1);
  // Has to exist before the server is built, since the line it looks for is logged during the
  // build.
  base::testing::LogCapture log;
  ::unicorv::server::storage::testing::EmbeddedStore store;
  // Each failure has its own exit code: 2 for the store, 3 for the build, 4 for a missing log
  // line. _Exit skips destructors, so nothing is torn down on the way out.
  if (!store.Started().ok()) std::_Exit(2);
  storagebackend::Config core;
  core.Type = storagebackend::kStorageTypeHoard3;
  core.Prefix = "/registry";
  core.ServerList = {store.ClientURL()};
  // A copy of the core configuration that adds the codec and copier of the definitions. The plain
  // `core` goes to the getter for custom resources further down.
  auto definitions = std::make_shared<storagebackend::Config>(core);
  definitions->Codec = DefinitionsStorageCodec();
  definitions->Copier = &Scheme();
  gserver::Config c = gserver::NewConfig(
      std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer>(&Codecs(), [](const auto*) {}));
  c.LoopbackClientConfig = std::make_shared<::unicorv::client::rest::Config>();
  // Only a client configuration is needed to reach the clientset step; the server is built here
  // but not run.
  c.LoopbackClientConfig->Host = "https://127.0.0.1:1";
  c.Authenticator = ::unicorv::server::authentication::request::anonymous::NewAuthenticator();
  c.Authorizer = ::unicorv::server::authorization::authorizerfactory::NewAlwaysAllowAuthorizer();
  c.RESTOptionsGetter = std::make_shared<Options>(definitions);
  Config config{std::move(c), {NewCRDRESTOptionsGetter(core, false, 100, false, 1)}};
  // Must succeed although the clientset is refused, because the variable has a value.
  auto built = std::move(config).Complete().New(gserver::EmptyDelegate());
  if (!built.ok()) std::_Exit(3);
  const bool logged = log.Has(
      "Failed to create clientset with CORV_API_VERSIONS=\"v1\". CORV_API_VERSIONS is only for testing. Things will "
      "break.");
  std::_Exit(logged ? 0 : 4);
}

// With CORV_API_VERSIONS leaving the group out no clientset can be made: the
// server is still built, and the log line quotes the variable's value. A
// fresh process, since the client scheme reads the variable once.
TEST(CustomResourceServerStart, AClientsetRefusedUnderCORV_API_VERSIONSIsLoggedWithTheValueQuoted) {
  // This style runs the test binary again for the child. The default style only forks, and the
  // child would inherit a client scheme that may already have read the variable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StartUnderCoreVersionOnly(), ::testing::ExitedWithCode(0), "");
}

// The copier makes an independent document of a custom resource, and
// refuses typed objects instead of copying them as something else.
TEST(UnstructuredCopier, CopiesDocumentsAndRefusesTypedObjects) {
  namespace cr = ::unicorv::extensions_server::registry::customresource;
  auto decoded = cr::JSONCodecInstance().Decode(
      R"({"apiVersion":"stable.sample.test/v1","kind":"Widget","metadata":{"name":"w1"},"spec":{"size":3}})", nullptr,
      machinery::runtime::MakeObject(cr::CustomResource{}));
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  UnstructuredCopier copier;
  auto copy = copier.Copy(*decoded->object);
  ASSERT_TRUE(copy.ok()) << copy.status().message();
  // The address must differ and the value must match: the first check rules out handing back the
  // same object, the later one a copy that lost something.
  ASSERT_NE(copy->get(), decoded->object.get());
  ASSERT_NE((*copy)->As<cr::CustomResource>(), nullptr);
  EXPECT_EQ(*(*copy)->As<cr::CustomResource>(), *decoded->object->As<cr::CustomResource>());

  // A meta Status stands for the typed objects; the copier has to return an error naming the type,
  // not a document.
  auto typed = copier.Copy(*machinery::runtime::MakeObject(machinery::apis::meta::v1::Status{}));
  ASSERT_FALSE(typed.ok());
  EXPECT_TRUE(typed.status().message().starts_with("UnstructuredCopier can't copy type ")) << typed.status().message();
}

// Gives each test its own embedded store, certificate directory and running server. SetUp returns
// only after "/healthz" answers "ok"; tests then send requests with Do and wait for controllers
// with Eventually, since those work in the background. A fatal failure in SetUp skips the test
// body, but TearDown still runs.
class CustomResourceServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Started().ok()) << store_.Started().message();
    // The process id and the test name together keep tests and concurrent runs out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("crd-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // The names cover the address the tests dial and "apiserver-loopback-client", for the server's
    // client to itself.
    auto pair = ::unicorv::client::util::cert::GenerateSelfSignedCertKey("127.0.0.1", {}, {"localhost", "apiserver-loopback-client"});
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(base::WriteFileAtomic((dir_ / "tls.crt").string(), pair->cert, 0600).ok());
    ASSERT_TRUE(base::WriteFileAtomic((dir_ / "tls.key").string(), pair->key, 0600).ok());
    // The certificate is self-signed, so it is also the authority that the test client and the
    // loopback client are given to trust.
    ca_ = pair->cert;
    client_ = std::make_unique<http::Client>(http::ClientOptions{.tls = http::TlsFiles{.trusted_ca_pem = ca_}});

    storagebackend::Config core;
    core.Type = storagebackend::kStorageTypeHoard3;
    core.Prefix = "/registry";
    core.ServerList = {store_.ClientURL()};
    auto definitions = std::make_shared<storagebackend::Config>(core);
    definitions->Codec = DefinitionsStorageCodec();
    definitions->Copier = &Scheme();

    // A port taken between the probe and the bind: try another.
    for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
      // Probed anew on each attempt. The configuration is rebuilt too, because New consumes the
      // one it is given.
      int port = FreePort();
      ASSERT_GT(port, 0);
      gserver::Config c = gserver::NewConfig(
          std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer>(&Codecs(), [](const auto*) {}));
      c.SecureServing = std::make_shared<gserver::SecureServingInfo>();
      c.SecureServing->BindAddress = "127.0.0.1:" + std::to_string(port);
      c.SecureServing->Cert = {(dir_ / "tls.crt").string(), (dir_ / "tls.key").string()};
      // Made from the bind address before the server listens, which is why the port has to be
      // known in advance.
      auto loopback = c.SecureServing->NewLoopbackClientConfig("loopback-token", ca_);
      ASSERT_TRUE(loopback.ok());
      c.LoopbackClientConfig = *loopback;
      // Together with the authorizer below this lets requests without credentials through, so the
      // tests need to send none.
      c.Authenticator = ::unicorv::server::authentication::request::anonymous::NewAuthenticator();
      c.Authorizer = ::unicorv::server::authorization::authorizerfactory::NewAlwaysAllowAuthorizer();
      c.RESTOptionsGetter = std::make_shared<Options>(definitions);
      Config config{std::move(c), {NewCRDRESTOptionsGetter(core, false, 100, false, 1)}};
      auto built = std::move(config).Complete().New(gserver::EmptyDelegate());
      ASSERT_TRUE(built.ok()) << built.status().message();
      // A failed run is not asserted: it leaves server_ empty and the loop tries the next port.
      // After five failures the check below the loop ends the set-up.
      if ((*built)->GenericAPIServer->PrepareRun().NonBlockingRun(stop_.get_token()).ok()) {
        server_ = *built;
        url_ = "https://127.0.0.1:" + std::to_string(port);
      }
    }
    ASSERT_TRUE(server_);
    // Ready once every post-start hook has returned.
    ASSERT_TRUE(Eventually([&] { return Do(http::bh::verb::get, "/healthz").body() == "ok"; }));
  }

  void TearDown() override {
    // The stop goes out before the server is released, and the directory with its certificate
    // files is removed last. The store is a member and goes later still, with the fixture, so it
    // is there while the controllers finish.
    stop_.request_stop();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Sends one request and returns the whole reply. A transport error is recorded as a test
  // failure, and an empty response is returned so that the callers still have a value to look at.
  http::Response Do(http::bh::verb method, const std::string& path, const std::string& body = "",
                    const std::string& content_type = "application/json") {
    http::Request req{method, path, 11};
    req.set(http::bh::field::host, "127.0.0.1");
    // Without a body no content type is sent. With one, prepare_payload must come after the body
    // is assigned, because it sets the length header from it.
    if (!body.empty()) {
      req.set(http::bh::field::content_type, content_type);
      req.body() = body;
      req.prepare_payload();
    }
    auto res = client_->Do(url_ + path, std::move(req));
    EXPECT_TRUE(res.ok()) << res.status().message();
    return res.ok() ? *res : http::Response{};
  }

  // Polls the condition until it holds (up to 30 s).
  static bool Eventually(const std::function<bool()>& cond) {
    // 600 rounds of 50 ms make the 30 s; time spent in the condition itself comes on top.
    for (int i = 0; i < 600; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // A reply other than 200 gives a default definition, on which condition checks read as false.
  // Callers that must tell a missing definition from an empty one pass `code`.
  apis::apiextensions::CustomResourceDefinition GetCRD(const std::string& name, int* code = nullptr) {
    auto res = Do(http::bh::verb::get, "/apis/apiextensions.cvz.internal/v1beta1/customresourcedefinitions/" + name);
    if (code) *code = res.result_int();
    apis::apiextensions::CustomResourceDefinition crd;
    if (res.result_int() == 200) {
      EXPECT_TRUE(reflect::FromJson(res.body(), &crd).ok()) << res.body();
    }
    return crd;
  }

  static std::string Definition(const std::string& plural, const std::string& group, const std::string& kind,
                                const std::string& scope = "Namespaced") {
    // The name is built as plural.group, as validation demands. Singular and list kind are left
    // out on purpose, so the tests also see the defaults the server fills in.
    return R"({"apiVersion":"apiextensions.cvz.internal/v1beta1","kind":"CustomResourceDefinition",)"
           R"("metadata":{"name":")" + plural + "." + group + R"("},"spec":{"group":")" + group +
           R"(","version":"v1","scope":")" + scope + R"(","names":{"plural":")" + plural + R"(","kind":")" + kind +
           R"("}}})";
  }

  // Established in the store and served by the handler, whose definition
  // lister may trail the store by a moment.
  bool Established(const std::string& name) {
    auto crd = GetCRD(name);
    if (!apis::apiextensions::IsCRDConditionTrue(crd, apis::apiextensions::kEstablished)) return false;
    // Splits at the first dot: "widgets.stable.sample.test" gives plural "widgets" and group
    // "stable.sample.test", hence the list path "/apis/stable.sample.test/v1/widgets". It holds no
    // namespace, so it suits both scopes.
    auto dot = name.find('.');
    std::string list = "/apis/" + name.substr(dot + 1) + "/v1/" + name.substr(0, dot);
    return Do(http::bh::verb::get, list).result_int() == 200;
  }

  ::unicorv::server::storage::testing::EmbeddedStore store_;
  std::filesystem::path dir_;
  std::string ca_;
  std::stop_source stop_;
  std::shared_ptr<CustomResourceDefinitions> server_;
  std::string url_;
  std::unique_ptr<http::Client> client_;
};

constexpr char kCRDs[] = "/apis/apiextensions.cvz.internal/v1beta1/customresourcedefinitions";
constexpr char kWidgets[] = "/apis/stable.sample.test/v1/namespaces/default/widgets";

// Follows one definition through its whole life. The steps build on each other: the watch needs
// the create and the patches, and the final check needs the resources made before the delete.
TEST_F(CustomResourceServer, DefinitionIsEstablishedAndItsResourcesAreServedThenCleanedUp) {
  // Before the definition exists its paths are the delegate's.
  EXPECT_EQ(Do(http::bh::verb::get, kWidgets).result_int(), 404);

  auto created = Do(http::bh::verb::post, kCRDs, Definition("widgets", "stable.sample.test", "Widget"));
  ASSERT_EQ(created.result_int(), 201) << created.body();
  ASSERT_TRUE(Eventually([&] { return Established("widgets.stable.sample.test"); }));
  auto crd = GetCRD("widgets.stable.sample.test");
  EXPECT_TRUE(apis::apiextensions::IsCRDConditionTrue(crd, apis::apiextensions::kNamesAccepted));
  EXPECT_EQ(crd.Spec.Names.Singular, "widget");  // v1beta1 defaults
  // The request named no list kind; it was defaulted to the kind plus "List" and then accepted by
  // the naming controller.
  EXPECT_EQ(crd.Status.AcceptedNames.ListKind, "WidgetList");

  // Discovery follows.
  ASSERT_TRUE(Eventually([&] { return Do(http::bh::verb::get, "/apis/stable.sample.test/v1").result_int() == 200; }));
  auto resources = Json(Do(http::bh::verb::get, "/apis/stable.sample.test/v1").body());
  ASSERT_TRUE(At(resources, {"resources"}) && At(resources, {"resources"})->is_list());
  // Refers into `resources`, which therefore has to stay a named variable.
  const auto& first = At(resources, {"resources"})->as_list().at(0);
  EXPECT_EQ(Text(first, {"name"}), "widgets");
  EXPECT_EQ(Text(first, {"kind"}), "Widget");
  auto group = Json(Do(http::bh::verb::get, "/apis/stable.sample.test").body());
  EXPECT_EQ(Text(group, {"preferredVersion", "groupVersion"}), "stable.sample.test/v1");

  auto list = Json(Do(http::bh::verb::get, kWidgets).body());
  EXPECT_EQ(Text(list, {"kind"}), "WidgetList");
  // Taken while the list is still empty; the watch further down starts from here.
  const std::string rv0 = Text(list, {"metadata", "resourceVersion"});

  auto w1 = Do(http::bh::verb::post, kWidgets,
               R"({"apiVersion":"stable.sample.test/v1","kind":"Widget","metadata":{"name":"w1"},)"
               R"("spec":{"size":3,"colour":"blue","parts":[{"n":1}]}})");
  ASSERT_EQ(w1.result_int(), 201) << w1.body();
  auto got = Json(Do(http::bh::verb::get, std::string(kWidgets) + "/w1").body());
  EXPECT_EQ(Text(got, {"spec", "colour"}), "blue");
  EXPECT_EQ(At(got, {"spec", "size"})->as_int(), 3);
  EXPECT_EQ(Text(got, {"metadata", "selfLink"}), "/apis/stable.sample.test/v1/namespaces/default/widgets/w1");

  // Only the size is in the patch: it goes from 3 to 4, and the colour must survive the merge.
  auto merged = Do(http::bh::verb::patch, std::string(kWidgets) + "/w1", R"({"spec":{"size":4}})",
                   "application/merge-patch+json");
  ASSERT_EQ(merged.result_int(), 200) << merged.body();
  // The pointer from At goes into a temporary document, which lives only until the end of this
  // statement. Storing the pointer would leave it dangling.
  EXPECT_EQ(At(Json(merged.body()), {"spec", "size"})->as_int(), 4);
  EXPECT_EQ(Text(Json(merged.body()), {"spec", "colour"}), "blue");
  auto patched = Do(http::bh::verb::patch, std::string(kWidgets) + "/w1",
                    R"([{"op":"replace","path":"/spec/colour","value":"red"}])", "application/json-patch+json");
  ASSERT_EQ(patched.result_int(), 200) << patched.body();
  EXPECT_EQ(Text(Json(patched.body()), {"spec", "colour"}), "red");

  // A watch from before the create sees the whole story.
  auto events = Do(http::bh::verb::get, std::string(kWidgets) + "?watch=true&timeoutSeconds=2&resourceVersion=" + rv0);
  EXPECT_EQ(events.result_int(), 200);
  EXPECT_NE(events.body().find(R"("type":"ADDED")"), std::string::npos) << events.body();
  EXPECT_NE(events.body().find(R"("type":"MODIFIED")"), std::string::npos) << events.body();

  // Requests that must fail, with the status that tells why: 415 for a body format that is not
  // taken, 422 for a document that fails validation, 404 for a path that is not served, and 400
  // for a request that contradicts itself or lacks its namespace.
  struct Refusal {
    const char* name;
    http::bh::verb method;
    std::string path, body, content_type;
    int code;
  } refusals[] = {
      {"wrong kind", http::bh::verb::post, kWidgets,
       R"({"apiVersion":"stable.sample.test/v1","kind":"Gadget","metadata":{"name":"g"}})", "application/json", 422},
      {"bad name", http::bh::verb::post, kWidgets,
       R"({"apiVersion":"stable.sample.test/v1","kind":"Widget","metadata":{"name":"Not_A_Name"}})", "application/json",
       422},
      {"yaml body", http::bh::verb::post, kWidgets, "apiVersion: stable.sample.test/v1\nkind: Widget\n",
       "application/yaml", 415},
      {"subresource", http::bh::verb::get, std::string(kWidgets) + "/w1/status", "", "", 404},
      {"strategic merge", http::bh::verb::patch, std::string(kWidgets) + "/w1", R"({"spec":{"size":9}})",
       "application/strategic-merge-patch+json", 415},
      {"other version", http::bh::verb::get, "/apis/stable.sample.test/v2/namespaces/default/widgets", "", "", 404},
      // The create handler compares the body's version with the path's.
      {"other apiVersion in the body", http::bh::verb::post, kWidgets,
       R"({"apiVersion":"stable.sample.test/v2","kind":"Widget","metadata":{"name":"g"}})", "application/json", 400},
      // The store's key needs the namespace of a namespaced resource.
      {"named without a namespace", http::bh::verb::get, "/apis/stable.sample.test/v1/widgets/w1", "", "", 400},
      {"update without resourceVersion", http::bh::verb::put, std::string(kWidgets) + "/w1",
       R"({"apiVersion":"stable.sample.test/v1","kind":"Widget","metadata":{"name":"w1"}})", "application/json", 422},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(Do(r.method, r.path, r.body, r.content_type).result_int(), r.code) << r.name;
  }

  // A second namespace, so that the cleanup has to reach beyond "default", where w1 lives.
  ASSERT_EQ(Do(http::bh::verb::post, "/apis/stable.sample.test/v1/namespaces/other/widgets",
               R"({"apiVersion":"stable.sample.test/v1","kind":"Widget","metadata":{"name":"w2"}})")
                .result_int(),
            201);

  // The first delete marks the definition; the finalizer removes its
  // resources, then the definition.
  auto marked = Do(http::bh::verb::delete_, std::string(kCRDs) + "/widgets.stable.sample.test");
  ASSERT_EQ(marked.result_int(), 200) << marked.body();
  apis::apiextensions::CustomResourceDefinition pending;
  ASSERT_TRUE(reflect::FromJson(marked.body(), &pending).ok());
  // The reply already shows both the finalizer and the Terminating condition, so a reader can see
  // that the definition is on its way out before the cleanup has finished.
  EXPECT_TRUE(apis::apiextensions::CRDHasFinalizer(pending, apis::apiextensions::kCustomResourceCleanupFinalizer));
  EXPECT_TRUE(apis::apiextensions::IsCRDConditionTrue(pending, apis::apiextensions::kTerminating));
  // Removal happens in the background; a 404 shows that the finalizer has let the definition go.
  ASSERT_TRUE(Eventually([&] {
    int code = 0;
    GetCRD("widgets.stable.sample.test", &code);
    return code == 404;
  }));

  // Defined again, it is served by new storage, and nothing came back.
  ASSERT_EQ(Do(http::bh::verb::post, kCRDs, Definition("widgets", "stable.sample.test", "Widget")).result_int(), 201);
  ASSERT_TRUE(Eventually([&] { return Established("widgets.stable.sample.test"); }));
  // Lists across namespaces, so a leftover w1 in "default" or w2 in "other" would show up.
  auto after = Json(Do(http::bh::verb::get, "/apis/stable.sample.test/v1/widgets").body());
  ASSERT_TRUE(At(after, {"items"}));
  // An empty list may be written as null or as [], and both count as nothing left.
  EXPECT_TRUE(At(after, {"items"})->is_null() || At(after, {"items"})->as_list().empty());
}

// Only the name, and for a namespaced resource the namespace, can be
// selected; any other field reads as empty.
// Discovery is off in this server, so "/apis" itself, like any path under
// it that no definition serves, goes through the handler to the not-found
// reply; other unserved paths are the index's 404. It reports version 0.1.
TEST_F(CustomResourceServer, UnservedPathsAreNotFoundAndTheVersionIsZeroOne) {
  for (const char* path : {"/apis", "/apis/no.such.group/v1/things", "/no/such/path"}) {
    auto res = Do(http::bh::verb::get, path);
    EXPECT_EQ(res.result_int(), 404) << path;
    if (std::string_view(path).starts_with("/apis")) {
      // The expected text is 18 characters long, so comparing that many ignores whatever follows
      // it. The path outside "/apis" is answered elsewhere, and only its status is checked.
      EXPECT_EQ(res.body().substr(0, 18), "404 page not found") << path << ": " << res.body();
    }
  }
  auto version = Do(http::bh::verb::get, "/version");
  ASSERT_EQ(version.result_int(), 200) << version.body();
  // These numbers are set by Config::Complete, whatever the generic configuration held.
  EXPECT_EQ(Text(Json(version.body()), {"major"}), "0") << version.body();
  EXPECT_EQ(Text(Json(version.body()), {"minor"}), "1") << version.body();
}

// One namespaced and one cluster-scoped definition show the difference: the first can be selected
// by name and namespace, the second by name only. Their kinds differ, so they can share a group
// without a conflict.
TEST_F(CustomResourceServer, FieldSelectorsSeeTheNameAndTheNamespaceOnly) {
  ASSERT_EQ(Do(http::bh::verb::post, kCRDs, Definition("widgets", "stable.sample.test", "Widget")).result_int(), 201);
  ASSERT_EQ(Do(http::bh::verb::post, kCRDs, Definition("gizmos", "stable.sample.test", "Gizmo", "Cluster")).result_int(),
            201);
  ASSERT_TRUE(Eventually([&] { return Established("widgets.stable.sample.test"); }));
  ASSERT_TRUE(Eventually([&] { return Established("gizmos.stable.sample.test"); }));
  for (const char* name : {"w1", "w2"}) {
    ASSERT_EQ(Do(http::bh::verb::post, kWidgets,
                 std::string(R"({"apiVersion":"stable.sample.test/v1","kind":"Widget","metadata":{"name":")") + name +
                     R"("},"spec":{"size":3}})")
                  .result_int(),
              201);
  }
  ASSERT_EQ(Do(http::bh::verb::post, "/apis/stable.sample.test/v1/gizmos",
               R"({"apiVersion":"stable.sample.test/v1","kind":"Gizmo","metadata":{"name":"g1"}})")
                .result_int(),
            201);

  // Returns the names in the order of the list; a null or missing "items" gives an empty vector,
  // which is what the cases without a match expect.
  auto names = [&](const std::string& path) {
    auto res = Do(http::bh::verb::get, path);
    EXPECT_EQ(res.result_int(), 200) << path << ": " << res.body();
    std::vector<std::string> out;
    auto doc = Json(res.body());
    if (const auto* items = At(doc, {"items"}); items && items->is_list()) {
      for (const auto& i : items->as_list()) out.push_back(Text(i, {"metadata", "name"}));
    }
    return out;
  };
  using V = std::vector<std::string>;
  const std::string widgets = "/apis/stable.sample.test/v1/widgets?fieldSelector=";
  const std::string gizmos = "/apis/stable.sample.test/v1/gizmos?fieldSelector=";
  // "%3D" is an escaped "=", so the selector reads metadata.name=w2.
  EXPECT_EQ(names(widgets + "metadata.name%3Dw2"), V{"w2"});
  // Both w1 and w2 were created in "default".
  EXPECT_EQ(names(widgets + "metadata.namespace%3Ddefault").size(), 2u);
  EXPECT_EQ(names(widgets + "metadata.namespace%3Dother"), V{});
  // Both widgets do have size 3, but the selector sees an empty value for that field, and "" does
  // not equal "3".
  EXPECT_EQ(names(widgets + "spec.size%3D3"), V{}) << "not a field of the selection";
  EXPECT_EQ(names(gizmos + "metadata.name%3Dg1"), V{"g1"});
  EXPECT_EQ(names(gizmos + "metadata.namespace%3Ddefault"), V{}) << "a cluster-scoped object has no namespace field";
}

// Covers a clash of names inside one group, the absence of one across groups, and the deletion of
// all definitions in a single request.
TEST_F(CustomResourceServer, NameConflictsAreReportedAndACollectionDeleteCleansUpEveryDefinition) {
  ASSERT_EQ(Do(http::bh::verb::post, kCRDs, Definition("widgets", "stable.sample.test", "Widget")).result_int(), 201);
  ASSERT_TRUE(Eventually([&] { return Established("widgets.stable.sample.test"); }));
  // Same kind in the same group: the second keeps its free names only.
  ASSERT_EQ(Do(http::bh::verb::post, kCRDs, Definition("gizmos", "stable.sample.test", "Widget", "Cluster")).result_int(),
            201);
  // Waits for the condition to be present and False. Its mere absence would only mean that the
  // naming controller has not looked yet.
  ASSERT_TRUE(Eventually([&] {
    auto c = GetCRD("gizmos.stable.sample.test");
    return apis::apiextensions::IsCRDConditionPresentAndEqual(c, apis::apiextensions::kNamesAccepted,
                                                              apis::apiextensions::kConditionFalse);
  }));
  auto gizmos = GetCRD("gizmos.stable.sample.test");
  const auto* names = apis::apiextensions::FindCRDCondition(gizmos, apis::apiextensions::kNamesAccepted);
  // The list kind was defaulted to "WidgetList" and clashes just as the kind "Widget" does, but
  // the condition reports the list kind.
  EXPECT_EQ(names->Reason, "ListKindConflict");
  EXPECT_EQ(names->Message, "\"WidgetList\" is already in use");
  // Names are accepted one by one: the free plural is taken while the clashing kind stays empty.
  EXPECT_EQ(gizmos.Status.AcceptedNames.Plural, "gizmos");
  EXPECT_EQ(gizmos.Status.AcceptedNames.Kind, "");
  EXPECT_FALSE(apis::apiextensions::IsCRDConditionTrue(gizmos, apis::apiextensions::kEstablished));
  // Its plural was accepted, yet nothing is served, because the definition is not established.
  EXPECT_EQ(Do(http::bh::verb::get, "/apis/stable.sample.test/v1/gizmos").result_int(), 404);
  // Another group never conflicts.
  ASSERT_EQ(Do(http::bh::verb::post, kCRDs, Definition("widgets", "other.sample.test", "Widget")).result_int(), 201);
  ASSERT_TRUE(Eventually([&] { return Established("widgets.other.sample.test"); }));

  ASSERT_EQ(Do(http::bh::verb::post, kWidgets,
               R"({"apiVersion":"stable.sample.test/v1","kind":"Widget","metadata":{"name":"w1"}})")
                .result_int(),
            201);

  // Deleting every definition at once goes through the finalizer for each:
  // no definition is removed with its resources left behind.
  auto all = Do(http::bh::verb::delete_, kCRDs);
  ASSERT_EQ(all.result_int(), 200) << all.body();
  // Deletion is finished by the finalizer in the background, so the list empties some time after
  // the reply.
  ASSERT_TRUE(Eventually([&] {
    auto l = Json(Do(http::bh::verb::get, kCRDs).body());
    const auto* items = At(l, {"items"});
    return items && (items->is_null() || items->as_list().empty());
  }));
  ASSERT_EQ(Do(http::bh::verb::post, kCRDs, Definition("widgets", "stable.sample.test", "Widget")).result_int(), 201);
  ASSERT_TRUE(Eventually([&] { return Established("widgets.stable.sample.test"); }));
  // The same name and group would bring w1 back into view if its data had been left in the store.
  auto after = Json(Do(http::bh::verb::get, kWidgets).body());
  ASSERT_TRUE(At(after, {"items"}));
  EXPECT_TRUE(At(after, {"items"})->is_null() || At(after, {"items"})->as_list().empty());
}

// A name freed by a deleted definition goes to the one of its group that
// waited for it: the deletion hands the others of the group to the naming
// controller again, with no resync.
TEST_F(CustomResourceServer, ANameFreedByADeletionGoesToTheDefinitionThatWaited) {
  ASSERT_EQ(Do(http::bh::verb::post, kCRDs, Definition("widgets", "stable.sample.test", "Widget")).result_int(), 201);
  ASSERT_TRUE(Eventually([&] { return Established("widgets.stable.sample.test"); }));
  ASSERT_EQ(Do(http::bh::verb::post, kCRDs, Definition("gizmos", "stable.sample.test", "Widget")).result_int(), 201);
  // The definition must have been refused first; otherwise the deletion below would prove nothing
  // about waiting.
  ASSERT_TRUE(Eventually([&] {
    auto c = GetCRD("gizmos.stable.sample.test");
    return apis::apiextensions::IsCRDConditionPresentAndEqual(c, apis::apiextensions::kNamesAccepted,
                                                              apis::apiextensions::kConditionFalse);
  }));
  ASSERT_EQ(Do(http::bh::verb::delete_, std::string(kCRDs) + "/widgets.stable.sample.test").result_int(), 200);
  // Nothing touches "gizmos" in between, so it becomes established only because the other
  // definition went away.
  ASSERT_TRUE(Eventually([&] { return Established("gizmos.stable.sample.test"); }));
  auto gizmos = GetCRD("gizmos.stable.sample.test");
  EXPECT_EQ(gizmos.Status.AcceptedNames.Kind, "Widget");
  EXPECT_EQ(gizmos.Status.AcceptedNames.ListKind, "WidgetList");
  EXPECT_TRUE(apis::apiextensions::IsCRDConditionTrue(gizmos, apis::apiextensions::kNamesAccepted));
}

// Holds a definition in the terminating state and checks what its resources still answer. Nothing
// here removes the "sample.test/hold" finalizer, so the state lasts to the end of the test.
TEST_F(CustomResourceServer, ATerminatingDefinitionServesReadsAndDeletesButRefusesWrites) {
  ASSERT_EQ(Do(http::bh::verb::post, kCRDs, Definition("widgets", "stable.sample.test", "Widget")).result_int(), 201);
  ASSERT_TRUE(Eventually([&] { return Established("widgets.stable.sample.test"); }));
  // A resource held by a finalizer of its own keeps the definition terminating.
  ASSERT_EQ(Do(http::bh::verb::post, kWidgets,
               R"({"apiVersion":"stable.sample.test/v1","kind":"Widget",)"
               R"("metadata":{"name":"held","finalizers":["sample.test/hold"]}})")
                .result_int(),
            201);
  ASSERT_EQ(Do(http::bh::verb::delete_, std::string(kCRDs) + "/widgets.stable.sample.test").result_int(), 200);
  // The verbs without create, update and patch show that discovery has caught up with the
  // deletion. The definition listers can trail the store, so asking earlier could still meet the
  // old state.
  ASSERT_TRUE(Eventually([&] {
    auto r = Do(http::bh::verb::get, "/apis/stable.sample.test/v1");
    return r.body().find(R"("verbs":["delete","deletecollection","get","list","watch"])") != std::string::npos;
  }));
  // The patch would clear the finalizer that holds the resource, and it is refused like the
  // create. Reads go on with 200; an empty `answer` means the body is not compared.
  struct Case {
    const char* name;
    http::bh::verb method;
    std::string path, body, content_type;
    int code;
    std::string answer;
  } cases[] = {
      {"create", http::bh::verb::post, kWidgets,
       R"({"apiVersion":"stable.sample.test/v1","kind":"Widget","metadata":{"name":"new"}})", "application/json", 405,
       "create not allowed while CustomResourceDefinition is terminating\n"},
      {"patch", http::bh::verb::patch, std::string(kWidgets) + "/held", R"({"metadata":{"finalizers":null}})",
       "application/merge-patch+json", 405, "patch not allowed while CustomResourceDefinition is terminating\n"},
      {"get", http::bh::verb::get, std::string(kWidgets) + "/held", "", "", 200, ""},
      {"list", http::bh::verb::get, kWidgets, "", "", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.path, c.body, c.content_type);
    EXPECT_EQ(r.result_int(), c.code) << c.name << ": " << r.body();
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body(), c.answer) << c.name;
    }
  }
  // The held resource is marked for deletion, not gone; so is the definition.
  EXPECT_TRUE(Eventually([&] {
    // The cleanup did ask for this resource to be deleted; its own finalizer turns that into a
    // timestamp instead of a removal.
    auto held = Json(Do(http::bh::verb::get, std::string(kWidgets) + "/held").body());
    return !Text(held, {"metadata", "deletionTimestamp"}).empty();
  }));
  int code = 0;
  GetCRD("widgets.stable.sample.test", &code);
  // The definition cannot go while one of its resources is left.
  EXPECT_EQ(code, 200);
}

// Checks what an update through "/status" may change, then that a delete with the wrong UID does
// nothing, and last that a finalizer other than the cleanup's keeps the definition in place.
TEST_F(CustomResourceServer, DefinitionStatusPathAndDeletePreconditions) {
  const std::string path = std::string(kCRDs) + "/widgets.stable.sample.test";
  ASSERT_EQ(Do(http::bh::verb::post, kCRDs, Definition("widgets", "stable.sample.test", "Widget")).result_int(), 201);
  ASSERT_TRUE(Eventually([&] { return Established("widgets.stable.sample.test"); }));

  // Through status: the stored spec and labels stay, finalizers are taken.
  auto crd = GetCRD("widgets.stable.sample.test");
  // Three edits go out in one request: short names, a label and a finalizer. Only the finalizer
  // may be stored.
  crd.Spec.Names.ShortNames = {"wd"};
  crd.ObjectMeta.Labels["colour"] = "blue";
  crd.ObjectMeta.Finalizers.push_back("sample.test/keep");
  auto put = Do(http::bh::verb::put, path + "/status", *reflect::ToJson(crd));
  ASSERT_EQ(put.result_int(), 200) << put.body();
  auto stored = GetCRD("widgets.stable.sample.test");
  EXPECT_TRUE(stored.Spec.Names.ShortNames.empty());
  EXPECT_FALSE(stored.ObjectMeta.Labels.count("colour"));
  // The cleanup finalizer is not listed yet, which shows that it arrives with the delete and is
  // not there from creation.
  EXPECT_EQ(stored.ObjectMeta.Finalizers, std::vector<std::string>{"sample.test/keep"});
  // Neither the finalizer nor the attempted spec change has raised the generation.
  EXPECT_EQ(stored.ObjectMeta.Generation, 0);

  auto wrong = Do(http::bh::verb::delete_, path, R"({"preconditions":{"uid":"not-the-uid"}})");
  EXPECT_EQ(wrong.result_int(), 409) << wrong.body();
  EXPECT_NE(wrong.body().find("Precondition failed: UID in precondition: not-the-uid, UID in object meta: " +
                              stored.ObjectMeta.UID),
            std::string::npos)
      << wrong.body();
  // A refused delete must not leave the definition marked, or the finalizer would start removing
  // its resources.
  EXPECT_TRUE(GetCRD("widgets.stable.sample.test").ObjectMeta.DeletionTimestamp == std::nullopt);

  // The other finalizer keeps the definition once the cleanup is done, and
  // another delete leaves it in place.
  ASSERT_EQ(Do(http::bh::verb::delete_, path).result_int(), 200);
  // The delete adds the cleanup finalizer beside "sample.test/keep", so seeing the latter alone
  // again means the cleanup has run and taken its own entry out.
  ASSERT_TRUE(Eventually([&] {
    auto c = GetCRD("widgets.stable.sample.test");
    return c.ObjectMeta.Finalizers == std::vector<std::string>{"sample.test/keep"};
  }));
  auto done = GetCRD("widgets.stable.sample.test");
  const auto* terminating = apis::apiextensions::FindCRDCondition(done, apis::apiextensions::kTerminating);
  ASSERT_NE(terminating, nullptr);
  // The condition stays on the definition after the cleanup and records its outcome.
  EXPECT_EQ(terminating->Reason, "InstanceDeletionCompleted");
  // A repeated delete is answered with 200 but cannot finish while "sample.test/keep" is listed.
  EXPECT_EQ(Do(http::bh::verb::delete_, path).result_int(), 200);
  int code = 0;
  GetCRD("widgets.stable.sample.test", &code);
  EXPECT_EQ(code, 200);
}

}  // namespace
}  // namespace unicorv::extensions_server::apiserver

namespace unicorv::extensions_server::apiserver {
namespace {

// Delete options in a body decode as the body's group version when it names
// one and as the meta group version when it names none, for one resource and
// for a collection alike (the definition's own version knows no such kind).
TEST_F(CustomResourceServer, DeleteOptionsBodiesWithAndWithoutAVersion) {
  ASSERT_EQ(Do(http::bh::verb::post, kCRDs, Definition("widgets", "stable.sample.test", "Widget")).result_int(), 201);
  ASSERT_TRUE(Eventually([&] { return Established("widgets.stable.sample.test"); }));
  // ASSERT macros need a function that returns void, and a failure leaves only this lambda; the
  // test body goes on.
  auto widget = [&](const std::string& name) {
    auto r = Do(http::bh::verb::post, kWidgets,
                R"({"apiVersion":"stable.sample.test/v1","kind":"Widget","metadata":{"name":")" + name + R"("}})");
    ASSERT_EQ(r.result_int(), 201) << r.body();
  };
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"bare", R"({"propagationPolicy":"Background"})"},
      {"bare with grace", R"({"gracePeriodSeconds":0,"orphanDependents":false})"},
      {"core version", R"({"kind":"DeleteOptions","apiVersion":"v1","propagationPolicy":"Background"})"},
      {"meta version", R"({"kind":"DeleteOptions","apiVersion":"meta.cvz.internal/v1"})"},
  };
  for (const auto& c : cases) {
    // Adds the case name to each failure below, including those raised inside the `widget` lambda.
    SCOPED_TRACE(c.name);
    widget("one");
    // Deletes one named resource; the later delete sends the same body to the collection. Both
    // ways of deleting have to decode the options alike.
    auto one = Do(http::bh::verb::delete_, std::string(kWidgets) + "/one", c.body);
    EXPECT_EQ(one.result_int(), 200) << one.body();
    widget("two");
    auto all = Do(http::bh::verb::delete_, kWidgets, c.body);
    EXPECT_EQ(all.result_int(), 200) << all.body();
    // Read at once, with no polling: these resources have no finalizers, so the deletes must have
    // removed them already. That also frees the names "one" and "two", which the next case creates
    // again and expects a 201 for.
    EXPECT_EQ(Do(http::bh::verb::get, std::string(kWidgets) + "/one").result_int(), 404);
    EXPECT_EQ(Do(http::bh::verb::get, std::string(kWidgets) + "/two").result_int(), 404);
  }
}

}  // namespace
}  // namespace unicorv::extensions_server::apiserver
