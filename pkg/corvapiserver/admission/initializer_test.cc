/*
 * Checks which setters the cluster initializer calls, in what order, and that it exits when a
 * wanted resolver or certificate is lacking. The fake plugins implement the wanted interfaces on
 * top of a do-nothing base; the largest one logs each setter call in a vector, which the test
 * compares as a whole.
 */
#include "pkg/corvapiserver/admission/initializer.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::corvapiserver::admission {
namespace {

namespace sadmission = server::admission;

// Concrete on its own, so it doubles as the plugin that implements no Wants interface.
class Base : public sadmission::Interface {
 public:
  sadmission::Error Admit(const sadmission::request::Context&, const sadmission::Attributes&) override { return {}; }
  bool Handles(sadmission::Operation) const override { return true; }
};

// Wants everything the cluster initializer serves; records the order.
class Everything : public Base,
                   public WantsInternalCorvClientSet,
                   public WantsExternalCorvClientSet,
                   public WantsInternalCorvInformerFactory,
                   public WantsAuthorizer,
                   public WantsCloudConfig,
                   public WantsRESTMapper,
                   public WantsQuotaRegistry,
                   public WantsServiceResolver,
                   public WantsClientCert {
 public:
  void SetInternalCorvClientSet(std::shared_ptr<InternalClientSet>) override { order.push_back("internal client"); }
  void SetExternalCorvClientSet(std::shared_ptr<ExternalClientSet>) override { order.push_back("external client"); }
  void SetInternalCorvInformerFactory(std::shared_ptr<InternalInformerFactory>) override {
    order.push_back("informers");
  }
  void SetAuthorizer(server::authorization::authorizer::AuthorizerPtr) override { order.push_back("authorizer"); }
  // The value goes into the log too, which proves that the configured text arrived and not just
  // that the setter ran.
  void SetCloudConfig(const std::string& c) override { order.push_back("cloud " + c); }
  void SetRESTMapper(std::shared_ptr<const machinery::api::meta::RESTMapper>) override { order.push_back("mapper"); }
  void SetQuotaRegistry(std::shared_ptr<QuotaRegistry>) override { order.push_back("quota"); }
  void SetServiceResolver(std::shared_ptr<const ServiceResolver>) override { order.push_back("resolver"); }
  // Joined in argument order, so "C" and "K" give "cert CK"; swapped arguments would show up as
  // "cert KC".
  void SetClientCert(const std::string& c, const std::string& k) override { order.push_back("cert " + c + k); }
  sadmission::Error Validate() const override { return {}; }
  std::vector<std::string> order;
};

struct Resolver : ServiceResolver {
  base::Result<std::string> ResolveEndpoint(const std::string& ns, const std::string& name) const override {
    return "https://" + name + "." + ns + ".svc";
  }
};

// Has a single wish, so an exit while serving it can only come from the certificate check.
class WantsCert : public Base, public WantsClientCert {
 public:
  void SetClientCert(const std::string&, const std::string&) override {}
};
class WantsResolver : public Base, public WantsServiceResolver {
 public:
  void SetServiceResolver(std::shared_ptr<const ServiceResolver>) override {}
};

TEST(ClusterPluginInitializerTest, ServesInOrder) {
  PluginInitializer init;
  init.cloud_config = "cfg";
  init.SetServiceResolver(std::make_shared<Resolver>()).SetClientCert("C", "K");
  Everything p;
  init.Initialize(p);
  EXPECT_EQ(p.order, (std::vector<std::string>{"internal client", "external client", "informers", "authorizer",
                                               "cloud cfg", "mapper", "quota", "resolver", "cert CK"}));
  // The generic initializer serves the same authorizer contract.
  server::admission::initializer::PluginInitializer generic(nullptr, nullptr, nullptr);
  // The last entry before this call is "cert CK", so "authorizer" at the back must have been added
  // by the generic initializer.
  generic.Initialize(p);
  EXPECT_EQ(p.order.back(), "authorizer");
  Base plain;
  init.Initialize(plain);  // wants nothing: nothing happens
}

TEST(ClusterPluginInitializerTest, MissingResolverOrCertificateEndsTheProcess) {
  PluginInitializer init;
  WantsResolver r;
  // EXPECT_EXIT runs the statement in a child process, so the fatal exit leaves this test running
  // for the second case.
  EXPECT_EXIT(init.Initialize(r), ::testing::ExitedWithCode(255), "");
  // Only the key is empty here, which shows that half a pair counts as no certificate.
  init.SetClientCert("C", "");
  WantsCert c;
  EXPECT_EXIT(init.Initialize(c), ::testing::ExitedWithCode(255), "");
}

}  // namespace
}  // namespace unicorv::pkg::corvapiserver::admission
