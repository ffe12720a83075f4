// Endpoints: an update creates missing ones, still validated and repacked.
#include "pkg/registry/core/endpoint/storage/storage.h"

#include <gtest/gtest.h>

#include "pkg/api/register.h"
#include "pkg/api/types.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::core::endpoint::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace api = ::unicorv::pkg::api;
namespace rest = ::unicorv::server::registry::rest;

api::EndpointSubset Subset(std::vector<std::string> ips, int32_t port) {
  api::EndpointSubset s;
  for (auto& ip : ips) s.Addresses.push_back(api::EndpointAddress{.IP = ip});
  s.Ports.push_back(api::EndpointPort{.Name = "", .Port = port, .Protocol = "TCP"});
  return s;
}

TEST(EndpointsStorage, UpdateCreatesRepackedAndValidated) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto store = NewREST(hoard.options());
  ASSERT_TRUE(store.ok()) << store.status().ToString();
  auto ctx = registrytest::NamespaceContext("ns");

  api::Endpoints ep;
  ep.ObjectMeta.Name = "web";
  ep.Subsets = {Subset({"10.1.0.2", "10.1.0.1"}, 80), Subset({"10.1.0.1"}, 80)};
  auto res = (*store)->Update(ctx, "web",
                              *rest::DefaultUpdatedObjectInfo(machinery::runtime::MakeObject(ep), &api::Scheme()));
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_TRUE(res.created);
  const auto& subsets = res.object->As<api::Endpoints>()->Subsets;
  ASSERT_EQ(subsets.size(), 1u);
  ASSERT_EQ(subsets[0].Addresses.size(), 2u);
  EXPECT_EQ(subsets[0].Addresses[0].IP, "10.1.0.1");
  EXPECT_EQ(subsets[0].Addresses[1].IP, "10.1.0.2");

  api::Endpoints bad;
  bad.ObjectMeta.Name = "bad";
  bad.Subsets = {Subset({"not-an-ip"}, 80)};
  auto refused = (*store)->Update(
      ctx, "bad", *rest::DefaultUpdatedObjectInfo(machinery::runtime::MakeObject(bad), &api::Scheme()));
  EXPECT_EQ(registrytest::Code(refused.err), 422) << refused.err.Text();
  EXPECT_EQ(registrytest::Code((*store)->Get(ctx, "bad", {}).second), 404);
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::endpoint::storage
