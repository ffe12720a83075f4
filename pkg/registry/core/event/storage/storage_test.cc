// Events: selected by source component and involved object, and every write
// puts the key on a lease of the configured time to live.
#include "pkg/registry/core/event/storage/storage.h"

#include <gtest/gtest.h>

#include "pkg/api/register.h"
#include "pkg/api/types.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/rest/update.h"
#include "server/storage/cacher/cacher.h"

namespace unicorv::pkg::registry::core::event::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace api = ::unicorv::pkg::api;
namespace metainternalversion = ::unicorv::machinery::apis::meta::internalversion;

api::Event NewEvent(const std::string& name, const std::string& component, const std::string& host) {
  api::Event ev;
  ev.ObjectMeta.Name = name;
  ev.ObjectMeta.Namespace = "ns";
  ev.InvolvedObject = {.Kind = "Pod", .Namespace = "ns", .Name = "p", .UID = "uid-" + name};
  ev.Source = {.Component = component, .Host = host};
  ev.Reason = "Started";
  ev.Type = "Normal";
  return ev;
}

TEST(EventStorage, SelectsBySourceAndUIDAndSetsTTL) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  // Even cached options give a store straight on the backend.
  auto store = NewREST(hoard.options(true), 3600);
  ASSERT_TRUE(store.ok()) << store.status().ToString();
  EXPECT_EQ(dynamic_cast<const server::storage::cacher::Cacher*>((*store)->Storage.get()), nullptr);
  auto ctx = registrytest::NamespaceContext("ns");
  for (const auto& ev : {NewEvent("a", "corvlet", "node-1"), NewEvent("b", "corvlet", "node-2"),
                         NewEvent("c", "scheduler", "")}) {
    auto [out, err] = (*store)->Create(ctx, machinery::runtime::MakeObject(ev), false);
    ASSERT_FALSE(err) << err.Text();
  }
  struct Case {
    std::string selector;
    std::vector<std::string> names;
  };
  for (const Case& c : {Case{"source=corvlet", {"a", "b"}}, Case{"involvedObject.uid=uid-c", {"c"}},
                        Case{"reason=Started,type=Normal,involvedObject.kind=Pod", {"a", "b", "c"}}}) {
    metainternalversion::ListOptions opts;
    opts.FieldSelector = machinery::fields::ParseSelectorOrDie(c.selector);
    auto [list, err] = (*store)->List(ctx, &opts);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(registrytest::Names<api::EventList>(list), c.names) << c.selector;
  }
  EXPECT_GT(hoard.TTL("/events/ns/a"), 3000);
  auto res = (*store)->Update(ctx, "d",
                              *server::registry::rest::DefaultUpdatedObjectInfo(
                                  machinery::runtime::MakeObject(NewEvent("d", "x", "")), &api::Scheme()));
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_TRUE(res.created);
  EXPECT_GT(hoard.TTL("/events/ns/d"), 3000);
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::event::storage
