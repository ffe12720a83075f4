// Nodes over the real store: the status split, how the agent of a node is
// reached (HTTPS only, never a loopback or link-local address), and whom its
// proxy tells the agent a request is for.
#include "pkg/registry/core/node/storage/storage.h"

#include <gtest/gtest.h>

#include "pkg/api/register.h"
#include "pkg/api/types.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/authentication/user/user.h"
#include "server/endpoints/request/context.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::core::node::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace api = ::unicorv::pkg::api;
namespace runtime = ::unicorv::machinery::runtime;
using registrytest::Code;

TEST(NodeStorage, StatusSplitAndAgentConnection) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  // Everything but the store options is left at its default, so the agent is reached over HTTPS.
  auto s = NewStorage(hoard.options(true));
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  auto ctx = registrytest::NamespaceContext("");
  // Uses EXPECT rather than ASSERT because ASSERT returns without a value, which a lambda
  // returning a Node can't do. A failed create gives back an empty node.
  auto create = [&](const std::string& name, const std::string& address) {
    api::Node n;
    n.ObjectMeta.Name = name;
    n.Spec.ExternalID = name;
    n.Status.Addresses = {{"InternalIP", address}};
    // Differs from the default of 10250, so the port checked further down can only have come from
    // the node.
    n.Status.DaemonEndpoints.CorvletEndpoint.Port = 10255;
    auto [out, err] = s->Node->Create(ctx, runtime::MakeObject(n), false);
    EXPECT_FALSE(err) << err.Text();
    return out ? *out->As<api::Node>() : api::Node{};
  };
  api::Node n1 = create("n1", "10.0.5.1");
  EXPECT_EQ(n1.Status.Addresses.size(), 1u);  // a create keeps the status

  api::Node changed = n1;
  // One update changes both status and spec through the main store. The spec change must be kept
  // and the new address dropped.
  changed.Status.Addresses = {{"InternalIP", "10.9.9.9"}};
  changed.Spec.Unschedulable = true;
  auto up = s->Node->Update(ctx, "n1", *server::registry::rest::DefaultUpdatedObjectInfo(runtime::MakeObject(changed), &api::Scheme()));
  ASSERT_FALSE(up.err) << up.err.Text();
  EXPECT_EQ(up.object->As<api::Node>()->Status.Addresses[0].Address, "10.0.5.1");
  EXPECT_TRUE(up.object->As<api::Node>()->Spec.Unschedulable);

  auto [info, ierr] = s->CorvletConnectionInfo->GetConnectionInfo(ctx, "n1");
  ASSERT_FALSE(ierr) << ierr.Text();
  EXPECT_EQ(info.Scheme, "https");
  EXPECT_EQ(info.Hostname, "10.0.5.1");
  EXPECT_EQ(info.Port, "10255");
  // A bare name gives the agent's port and scheme; the next two ids name other ports, so the
  // scheme comes from the id.
  EXPECT_EQ(s->Node->ResourceLocation(ctx, "n1").first.url.String(), "https://10.0.5.1:10255");
  EXPECT_EQ(s->Node->ResourceLocation(ctx, "https:n1:4194").first.url.String(), "https://10.0.5.1:4194");
  EXPECT_EQ(s->Node->ResourceLocation(ctx, "http:n1:80").first.url.String(), "http://10.0.5.1:80");

  // Creating a node with a loopback address succeeds; it is refused only when someone asks for its
  // location.
  create("local", "127.0.0.1");
  // The codes tell a refused address, 400, from a node that does not exist, 404.
  EXPECT_EQ(Code(s->Node->ResourceLocation(ctx, "local").second), 400);
  EXPECT_EQ(Code(s->Node->ResourceLocation(ctx, "missing").second), 404);
}

// The node agent is told whom a request through the node proxy is for, as
// for a pod's streams: a user, and no one for an administrator.
TEST(NodeProxy, TheNodeAgentIsToldWhomARequestIsFor) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  std::vector<std::string> named;
  // Takes the place of the real proxy: it records the user it was told of and returns a handler
  // that does nothing, so no node has to be running.
  pod::rest::ProxyHandlerFactory capture = [&](const server::registry::rest::Location&, pod::rest::ProxyFlags flags,
                                               std::shared_ptr<server::registry::rest::Responder>) {
    named.push_back(flags.relayed_for);
    return base::http::Handler([](base::http::ServerRequest&, base::http::ResponseWriter&) {});
  };
  auto s = NewStorage(hoard.options(true), {}, capture);
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  auto ctx = registrytest::NamespaceContext("");
  api::Node n;
  n.ObjectMeta.Name = "n1";
  n.Spec.ExternalID = "n1";
  n.Status.Addresses = {{"InternalIP", "10.0.5.1"}};
  n.Status.DaemonEndpoints.CorvletEndpoint.Port = 10250;
  ASSERT_FALSE(s->Node->Create(ctx, runtime::MakeObject(n), false).second);
  namespace user = ::unicorv::server::authentication::user;
  // Two callers that differ in group: alice is in an ordinary one, while root is in
  // system:masters, the Kubernetes group with unrestricted access.
  auto alice = server::endpoints::request::WithUser(ctx, user::MakeInfo("alice", "", std::vector<std::string>{"team"}));
  auto root = server::endpoints::request::WithUser(ctx, user::MakeInfo("root", "", std::vector<std::string>{"system:masters"}));
  api::NodeProxyOptions path;
  path.Path = "run/ns/web/app";
  for (const auto* c : {&alice, &root}) {
    // The responder can be null because the capturing factory ignores it. The factory runs within
    // Connect, so the name is recorded even though the handler is not called.
    auto [h, err] = s->Proxy->Connect(*c, "n1", runtime::MakeObject(path), nullptr);
    ASSERT_FALSE(err) << err.Text();
  }
  // The empty string is an entry of its own: the administrator's request did reach the factory,
  // but with no user named. The order follows the loop.
  EXPECT_EQ(named, (std::vector<std::string>{"alice", ""}));
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::node::storage
