/*
 * Builds the default Node and RBAC modes through the registry and asks the result about node
 * reads. The first build must fail for want of informers, the second succeeds once a factory is
 * set. The informers are never started, so the decisions rest on the identity and built-in rules
 * rather than on cached objects. The last check relies on that build having filtered the built-in
 * bindings.
 */
#include "plugin/pkg/auth/authorizer/modes/modes.h"

#include <gtest/gtest.h>

#include "client/informers/factory.h"
#include "plugin/pkg/auth/authorizer/rbac/bootstrappolicy/policy.h"

namespace unicorv::plugin::pkg::auth::authorizer::modes {
namespace {

namespace cfg = ::unicorv::pkg::corvapiserver::authorizer;
namespace user = ::unicorv::server::authentication::user;
namespace policy = ::unicorv::plugin::pkg::auth::authorizer::rbac::bootstrappolicy;

TEST(Modes, DefaultNodeAndRBAC) {
  cfg::ModeRegistry registry;
  Register(registry);
  cfg::AuthorizationConfig c;
  // A plain pointer, so the registry must outlive the configuration.
  c.Modes = &registry;
  EXPECT_EQ(c.AuthorizationModes, (std::vector<std::string>{"Node", "RBAC"}));
  EXPECT_FALSE(c.New().ok());  // no informers to read from

  client::rest::Config rc;
  rc.Host = "127.0.0.1:1";  // never contacted: the informers are not started
  auto cs = client::corvane::Clientset::NewForConfig(rc);
  ASSERT_TRUE(cs.ok()) << cs.status().message();
  auto factory = std::make_shared<client::informers::SharedInformerFactory>(*cs, std::chrono::minutes(10));
  c.InformerFactory = factory;
  auto a = c.New();
  ASSERT_TRUE(a.ok()) << a.status().message();

  server::authorization::authorizer::AttributesRecord attrs;
  attrs.User = user::MakeInfo("system:node:n1", "", std::vector<std::string>{"system:nodes"});
  attrs.Verb = "get";
  attrs.Resource = "nodes";
  attrs.Name = "n1";
  attrs.ResourceRequest = true;
  // Node n1 may read its own node object, and the same request for n2 is refused.
  EXPECT_TRUE((*a)->Authorize({}, attrs).allowed);
  attrs.Name = "n2";
  EXPECT_FALSE((*a)->Authorize({}, attrs).allowed);
  attrs.User = user::MakeInfo("alice", "", std::vector<std::string>{});
  attrs.Name = "n1";
  // The name is back to n1, so only the user differs from the allowed request.
  EXPECT_FALSE((*a)->Authorize({}, attrs).allowed);

  // With the Node mode, the built-in node binding no longer grants the
  // node role to every node.
  for (const auto& b : policy::ClusterRoleBindings()) {
    if (b.ObjectMeta.Name == "system:node") EXPECT_TRUE(b.Subjects.empty());
  }
}

}  // namespace
}  // namespace unicorv::plugin::pkg::auth::authorizer::modes
