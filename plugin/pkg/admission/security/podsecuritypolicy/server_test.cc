// The policy plugin behind a real generic server: policies and pods go
// through the real registries over an embedded store, and the plugin reads
// the policies the server stored.
#include <gtest/gtest.h>

#include "pkg/api/register.h"
#include "pkg/registry/core/pod/storage/storage.h"
#include "pkg/registry/extensions/podsecuritypolicy/storage/storage.h"
#include "pkg/registry/grouptest/grouptest.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "plugin/pkg/admission/security/podsecuritypolicy/admission.h"
#include "server/admission/chain.h"
#include "server/authentication/request/anonymous/anonymous.h"
#include "server/server/genericapiserver.h"

namespace unicorv::plugin::pkg::admission::security::podsecuritypolicy {
namespace {

namespace http = base::http;
namespace runtime = machinery::runtime;
namespace gs = server::server;
namespace ext = ::unicorv::pkg::apis::extensions;
namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace grouptest = ::unicorv::pkg::registry::grouptest;

// The policies as the server stored them, read through their storage.
class StoredPolicies final : public listers::PodSecurityPolicyLister {
 public:
  // Shares ownership of the storage object that SetUp also installs in the server, so a policy
  // posted over HTTP is there for the plugin's next List without any cache to fill first.
  explicit StoredPolicies(std::shared_ptr<const server::registry::rest::Lister> store) : store_(std::move(store)) {}
  listers::Got<std::vector<ext::PodSecurityPolicy>> List() const override {
    auto [list, err] = store_->List(registrytest::NamespaceContext(""), nullptr);
    // The error travels beside an empty vector, which keeps a failed read distinct from a store
    // that holds no policies.
    if (err) return {{}, err};
    return {list->As<ext::PodSecurityPolicyList>()->Items, {}};
  }

 private:
  std::shared_ptr<const server::registry::rest::Lister> store_;
};

// Policy() fills the two %s marks by text replacement, name first and privileged second. The
// second has no quotes around it because it must become a JSON boolean. All the other rules are
// wide open, so privileged is the one setting by which two policies can differ in what they
// permit.
constexpr char kPolicy[] = R"({"apiVersion":"extensions/v1beta1","kind":"PodSecurityPolicy",
  "metadata":{"name":"%s"},"spec":{"privileged":%s,"runAsUser":{"rule":"RunAsAny"},
  "seLinux":{"rule":"RunAsAny"},"fsGroup":{"rule":"RunAsAny"},"supplementalGroups":{"rule":"RunAsAny"},
  "volumes":["*"]}})";

// Builds a fresh store and server for each test. A request made by Post passes the server's
// handler, then the admission plugin, then the registry storage, and the plugin in turn lists
// policies from that same storage.
class PolicyServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp makes gtest skip the test body, so a store that did not start is
    // reported here and not as a string of odd HTTP statuses.
    ASSERT_TRUE(hoard_.started().ok()) << hoard_.started().ToString();
    auto getter = grouptest::Options(hoard_, {{"", "v1"}, {"extensions", "v1beta1"}});
    auto policies = ::unicorv::pkg::registry::extensions::podsecuritypolicy::storage::NewREST(getter);
    ASSERT_TRUE(policies.ok()) << policies.status().ToString();
    auto pods = ::unicorv::pkg::registry::core::pod::storage::NewStorage(getter, {});
    ASSERT_TRUE(pods.ok()) << pods.status().ToString();

    auto plugin = std::make_shared<Plugin>();
    plugin->SetLister(std::make_shared<StoredPolicies>(*policies), nullptr);
    // Anonymous callers may use only "restricted"; everything else is open.
    plugin->SetAuthorizer(server::authorization::authorizer::MakeAuthorizerFunc(
        [](const auto&, const server::authorization::authorizer::Attributes& r) {
          // For the verb "use", the name "restricted" is allowed and "privileged" is denied; any
          // other verb is allowed whatever the name.
          return r.GetVerb() != "use" || r.GetName() == "restricted"
                     ? server::authorization::authorizer::Decision::Allow()
                     : server::authorization::authorizer::Decision::Deny();
        }));

    // The aliasing constructor with an empty owner gives a non-null pointer that owns nothing. The
    // codecs belong to the api package and must not be deleted when the last copy goes away.
    codecs_ = std::shared_ptr<const runtime::serializer::NegotiatedSerializer>(std::shared_ptr<void>(),
                                                                                &::unicorv::pkg::api::Codecs());
    gs::Config c = gs::NewConfig(codecs_);
    c.LoopbackClientConfig = std::make_shared<client::rest::Config>();
    // Requests from Post carry no credentials, so they need an authenticator that accepts
    // anonymous callers.
    c.Authenticator = server::authentication::request::anonymous::NewAuthenticator();
    // The server's own authorizer lets everything through. A 403 in the test therefore comes from
    // admission and not from this earlier check.
    c.Authorizer = server::authorization::authorizer::MakeAuthorizerFunc(
        [](const auto&, const auto&) { return server::authorization::authorizer::Decision::Allow(); });
    c.AdmissionControl = server::admission::NewChainHandler({plugin});
    // The config is moved from here, so every field has to be set before this line.
    auto s = gs::New(std::move(c).Complete(), "psp-test", gs::EmptyDelegate());
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    server_ = *s;

    const auto& api = ::unicorv::pkg::api::Registry();
    auto core = gs::NewDefaultAPIGroupInfo("", api, &::unicorv::pkg::api::Scheme(),
                                           &::unicorv::pkg::api::ParameterCodec(), codecs_);
    // The map is keyed by version and then resource, which together with the "/api" prefix yields
    // the path that Pod() posts to.
    core.VersionedResourcesStorageMap["v1"]["pods"] = pods->Pod;
    ASSERT_TRUE(server_->InstallLegacyAPIGroup("/api", core).ok());
    auto extensions = gs::NewDefaultAPIGroupInfo("extensions", api, &::unicorv::pkg::api::Scheme(),
                                                 &::unicorv::pkg::api::ParameterCodec(), codecs_);
    // This is the same storage object the plugin's lister reads. Installing a second one would
    // separate what the server writes from what the lister holds.
    extensions.VersionedResourcesStorageMap["v1beta1"]["podsecuritypolicies"] = *policies;
    ASSERT_TRUE(server_->InstallAPIGroup(extensions).ok());
  }

  // Calls the handler directly in this process, with no socket or port, and returns the recorded
  // status and body. The payload headers are prepared after the body is set because they depend on
  // its length.
  http::ResponseRecorder Post(const std::string& target, const std::string& body) {
    http::Request msg{http::bh::verb::post, target, 11};
    msg.set(http::bh::field::content_type, "application/json");
    msg.set(http::bh::field::accept, "application/json");
    msg.body() = body;
    msg.prepare_payload();
    auto r = http::MakeServerRequest(std::move(msg));
    http::ResponseRecorder rec;
    server_->Handler().ServeHTTP(*r, rec);
    return rec;
  }
  http::ResponseRecorder Policy(const std::string& name, bool privileged) {
    std::string body = kPolicy;
    // Each find takes the first mark still left, so the order of these two lines matters. For
    // ("restricted", false) the body ends up with "name":"restricted" and "privileged":false.
    body.replace(body.find("%s"), 2, name);
    body.replace(body.find("%s"), 2, privileged ? "true" : "false");
    return Post("/apis/extensions/v1beta1/podsecuritypolicies", body);
  }
  http::ResponseRecorder Pod(const std::string& name, bool privileged) {
    // The name is pasted into the JSON without escaping, so callers must pass one that needs none.
    return Post("/api/v1/namespaces/default/pods",
                R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":")" + name +
                    R"("},"spec":{"containers":[{"name":"app","image":"busybox","securityContext":{"privileged":)" +
                    (privileged ? "true" : "false") + "}}]}}");
  }

  // Members are destroyed in reverse order, so the server goes first, then its codecs, and the
  // store last.
  registrytest::Hoard hoard_;
  std::shared_ptr<const runtime::serializer::NegotiatedSerializer> codecs_;
  std::shared_ptr<gs::GenericAPIServer> server_;
};

// The steps share one server and build on each other: the first pod must come before any policy is
// stored, and the later ones need both policies in place.
TEST_F(PolicyServer, PodsAdmittedOnlyUnderAUsablePolicy) {
  // Before any policy exists every pod is refused.
  auto none = Pod("early", false);
  EXPECT_EQ(none.status, 403) << none.body;
  EXPECT_NE(none.body.find("unable to validate against any pod security policy"), std::string::npos) << none.body;

  // Capitals and underscores are not valid in an object name, so this is a validation failure
  // (422) and not an admission refusal (403).
  auto refused = Policy("Bad_Name", false);
  EXPECT_EQ(refused.status, 422) << refused.body;
  ASSERT_EQ(Policy("restricted", false).status, 201);
  ASSERT_EQ(Policy("privileged", true).status, 201);  // stored, but nobody may use it

  auto plain = Pod("web", false);
  ASSERT_EQ(plain.status, 201) << plain.body;
  // The response names the policy that admitted the pod, which shows that "restricted" was the one
  // chosen.
  EXPECT_NE(plain.body.find(R"("corvane.internal/psp":"restricted")"), std::string::npos) << plain.body;

  // The stored "privileged" policy would permit this pod, but the caller may not use it, so the
  // refusal carries the complaint of "restricted".
  auto privileged = Pod("root", true);
  EXPECT_EQ(privileged.status, 403) << privileged.body;
  EXPECT_NE(privileged.body.find("Privileged containers are not allowed"), std::string::npos) << privileged.body;
  // The message sits inside a JSON string in the response, so its quotes appear with backslashes,
  // and the raw literal matches those backslashes too.
  EXPECT_NE(privileged.body.find(R"(pods \"root\" is forbidden)"), std::string::npos) << privileged.body;
}

}  // namespace
}  // namespace unicorv::plugin::pkg::admission::security::podsecuritypolicy
