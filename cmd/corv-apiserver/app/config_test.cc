// What the core server's configuration takes from its options before the
// registries exist: which port its own clients use, the clients and informer
// factories over that loopback configuration, and its API document's title.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/file.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "cmd/corv-apiserver/app/install.h"
#include "cmd/corv-apiserver/app/openapi.h"
#include "cmd/corv-apiserver/app/options/options.h"
#include "cmd/corv-apiserver/app/server.h"
#include "machinery/reflect/type.h"
#include "pkg/api/types.h"
#include "pkg/api/v1/types.h"
#include "server/server/webservice/container.h"

namespace unicorv::cmd::corv_apiserver::app {
namespace {

namespace gs = ::unicorv::server::server;
using InternalCS = pkg::client::clientset_generated::internalclientset::Clientset;

using ::unicorv::base::testing::ScopedEnv;

// Each case starts from fresh default options and a fresh configuration, so no port or loopback
// setting carries over from the case before. A port of 0 turns that listener off.
TEST(ApplyServing, WithBothPortsOnTheLoopbackClientsUseTheSecureOne) {
  base::testing::TempDir dir("serving");
  InstallAllGroups();
  struct Case {
    const char* name;
    int secure, insecure;
    const char* host;  // the loopback configuration's; null: none
  } cases[] = {
      {"both", 6443, 8080, "https://127.0.0.1:6443"},
      {"secure only", 6443, 0, "https://127.0.0.1:6443"},
      {"insecure only", 0, 8080, "http://127.0.0.1:8080"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto o = options::NewServerRunOptions();
    o.GenericServerRunOptions.AdvertiseAddress = "127.0.0.1";
    o.SecureServing.BindAddress = "127.0.0.1";
    o.SecureServing.BindPort = tc.secure;
    // Points the certificate directory at the test's temporary one, so the default location is not
    // used.
    o.SecureServing.ServerCert.CertDirectory = dir.path();
    o.InsecureServing.BindAddress = "127.0.0.1";
    o.InsecureServing.BindPort = tc.insecure;
    o.Hoard.EnableWatchCache = false;
    // Defaults are completed before ApplyServing, which works from the finished options.
    ASSERT_TRUE(DefaultOptions(o).ok());
    gs::Config c;
    auto insecure = ApplyServing(o, c);
    ASSERT_TRUE(insecure.ok()) << insecure.status().ToString();
    // The result is a status around an optional: success with no value means that there is no
    // insecure listener, which is not an error.
    EXPECT_EQ(insecure->has_value(), tc.insecure != 0);
    // Checked first because the next line dereferences it.
    ASSERT_NE(c.LoopbackClientConfig, nullptr);
    EXPECT_EQ(c.LoopbackClientConfig->Host, tc.host);
  }
}

TEST(BuildLoopbackClients, BothFactoriesResyncEveryTenMinutes) {
  // Clears any forced versions inherited from the environment, which would change how the internal
  // clientset is made, as the next test shows.
  ScopedEnv versions("CORV_API_VERSIONS", nullptr);
  client::rest::Config loopback;
  // Nothing needs to listen on this address: the test only builds the clients and looks at what
  // the factories hand out.
  loopback.Host = "http://127.0.0.1:8080";
  auto got = BuildLoopbackClients(loopback);
  ASSERT_TRUE(got.ok()) << got.status().ToString();
  ASSERT_NE(got->internal, nullptr);
  ASSERT_NE(got->external, nullptr);
  ASSERT_NE(got->internal_informers, nullptr);
  ASSERT_NE(got->informers, nullptr);
  // InformerFor calls the given constructor with the factory's client and resync period. The
  // lambdas record the period and return null, since no informer is ever run here.
  std::vector<base::clock::Duration> resyncs;
  (void)got->internal_informers->InformerFor(
      machinery::reflect::TypeOf<pkg::api::Secret>(),
      [&](const std::shared_ptr<InternalCS>& cs, base::clock::Duration resync) {
        EXPECT_EQ(cs, got->internal);  // the factory serves the internal clientset
        resyncs.push_back(resync);
        return nullptr;
      });
  (void)got->informers->InformerFor(
      machinery::reflect::TypeOf<pkg::api::v1::Secret>(),
      [&](const std::shared_ptr<client::corvane::Clientset>& cs, base::clock::Duration resync) {
        EXPECT_EQ(cs, got->external);
        resyncs.push_back(resync);
        return nullptr;
      });
  // Comparing the whole list also proves that each constructor was called exactly once; a factory
  // that skipped its call would leave one entry instead of two.
  EXPECT_EQ(resyncs, (std::vector<base::clock::Duration>{std::chrono::minutes(10), std::chrono::minutes(10)}));
}

TEST(BuildLoopbackClients, AnUnusableConfigurationIsRefusedUnlessVersionsAreForced) {
  client::rest::Config bad;
  // The unclosed IPv6 bracket makes the host unparsable, so building a client fails without any
  // connection being tried.
  bad.Host = "http://[::1";  // no closing bracket
  {
    // Scoped to this block, so the variable is restored before the forced value is set below.
    ScopedEnv versions("CORV_API_VERSIONS", nullptr);
    auto got = BuildLoopbackClients(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.status().message().starts_with("failed to create clientset: ")) << got.status().message();
  }
  // Forced versions let the internal clientset go; the next client still
  // needs the configuration.
  ScopedEnv versions("CORV_API_VERSIONS", "v1");
  // The same bad host now gets past the internal clientset and fails at the external one. The
  // message prefix is what tells the two stages apart.
  auto got = BuildLoopbackClients(bad);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.status().message().starts_with("failed to create external clientset: "))
      << got.status().message();
}

TEST(ApplyOpenAPI, TheDocumentIsTitledForTheCluster) {
  InstallAllGroups();
  gs::Config c;
  // Only installs a function on the configuration; the document is produced when that function is
  // called with a container.
  ApplyOpenAPI({}, c);
  ASSERT_TRUE(c.OpenAPIDocument);
  auto doc = c.OpenAPIDocument(gs::webservice::Container());
  ASSERT_TRUE(doc.ok()) << doc.status().ToString();
  // The match is on the serialized text, so it depends on JSON without spaces around the colon.
  // Failure output is cut to the first 200 characters.
  EXPECT_NE(doc->find("\"title\":\"Corvane\""), std::string::npos) << doc->substr(0, 200);
}

TEST(BuildAuthorizer, TheRecordsModesWithTheServersOwnModesRegistered) {
  ScopedEnv versions("CORV_API_VERSIONS", nullptr);
  client::rest::Config loopback;
  loopback.Host = "http://127.0.0.1:8080";
  // The authorizer builder takes the shared informers, so real loopback clients are made first,
  // though no server is contacted.
  auto clients = BuildLoopbackClients(loopback);
  ASSERT_TRUE(clients.ok()) << clients.status().ToString();
  struct Case {
    const char* modes;
    const char* error;  // "" for an authorizer
  } cases[] = {
      {"AlwaysDeny", ""},
      {"AlwaysAllow,AlwaysDeny", ""},
      {"Nope", "Unknown authorization mode Nope specified"},
      {"ABAC", "ABAC's authorization policy file not passed"},
      {"AlwaysDeny,AlwaysDeny", "Authorization mode AlwaysDeny specified more than once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modes);
    auto o = options::NewServerRunOptions();
    // The mode is one comma-separated string. "AlwaysAllow,AlwaysDeny" is accepted as two modes,
    // while naming AlwaysDeny twice is refused.
    o.Authorization.Mode = c.modes;
    auto got = BuildAuthorizer(o, clients->informers);
    if (*c.error == '\0') {
      ASSERT_TRUE(got.ok()) << got.status().ToString();
      EXPECT_NE(*got, nullptr);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.error);
    }
  }
}

TEST(DisableRBACBootstrapUnlessAuthorizing, OnlyAnRBACModeKeepsTheHook) {
  struct Case {
    std::vector<std::string> modes;
    bool kept;
  };
  // Mode names are matched whole and by case: "rbac" and "RBAC2" do not count. The position in the
  // list does not matter, and an empty list disables the hook.
  for (const auto& c : std::vector<Case>{{{"RBAC"}, true},
                                         {{"Node", "RBAC"}, true},
                                         {{"RBAC", "AlwaysAllow"}, true},
                                         {{"AlwaysAllow"}, false},
                                         {{}, false},
                                         {{"rbac"}, false},
                                         {{"RBAC2"}, false}}) {
    SCOPED_TRACE(::testing::PrintToString(c.modes));
    gs::Config config = gs::NewConfig(nullptr);
    DisableRBACBootstrapUnlessAuthorizing(c.modes, config);
    // The set holds disabled hooks, so a kept hook is one whose name is absent from it.
    EXPECT_EQ(!config.DisabledPostStartHooks.contains("rbac/bootstrap-roles"), c.kept);
  }
}

TEST(ReadCAOrNil, NothingForNoNameTheBytesOrTheReadError) {
  base::testing::TempDir dir("ca");
  // No file name is a success with empty contents, unlike a named file that is missing, which must
  // be reported as an error below.
  EXPECT_EQ(*ReadCAOrNil(""), "");
  ASSERT_TRUE(base::WriteFileAtomic(dir / "ca.crt", "PEM", 0600).ok());
  EXPECT_EQ(*ReadCAOrNil(dir / "ca.crt"), "PEM");
  EXPECT_FALSE(ReadCAOrNil(dir / "missing.crt").ok());
}

}  // namespace
}  // namespace unicorv::cmd::corv_apiserver::app
