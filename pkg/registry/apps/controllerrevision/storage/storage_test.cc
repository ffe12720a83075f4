// Controller revisions over the real store: data is required and fixed, the
// revision number may move.
#include "pkg/registry/apps/controllerrevision/storage/storage.h"

#include <gtest/gtest.h>

#include "pkg/api/register.h"
#include "pkg/apis/apps/types.h"
#include "pkg/registry/grouptest/grouptest.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::apps::controllerrevision::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace grouptest = ::unicorv::pkg::registry::grouptest;
namespace runtime = ::unicorv::machinery::runtime;
namespace api = ::unicorv::pkg::apis::apps;
namespace rest = ::unicorv::server::registry::rest;

// Runs one object through a refused create, an accepted create, a refused update and an accepted
// update.
TEST(ControllerRevisionStorage, DataRequiredAndFixed) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto s = NewREST(grouptest::Options(hoard, {{"apps", "v1beta1"}}));
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  // The context carries the namespace, and the objects below name the same one.
  auto ctx = registrytest::NamespaceContext("ns");
  auto put = [&](const api::ControllerRevision& r) {
    return (*s)->Update(ctx, r.ObjectMeta.Name, *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(r), &pkg::api::Scheme()));
  };

  api::ControllerRevision in;
  in.ObjectMeta.Name = "r";
  in.ObjectMeta.Namespace = "ns";
  in.Revision = 1;
  // Data is still unset here. The refusal stores nothing, so the same name can be created a few
  // lines down.
  auto [none, nerr] = (*s)->Create(ctx, runtime::MakeObject(in), false);
  EXPECT_EQ(registrytest::Code(nerr), 422);
  EXPECT_NE(nerr.Text().find("data is mandatory"), std::string::npos) << nerr.Text();

  // Data is held as raw bytes, here a JSON text.
  in.Data.Raw = machinery::reflect::Bytes(R"({"spec":{"replicas":1}})");
  auto [out, err] = (*s)->Create(ctx, runtime::MakeObject(in), false);
  ASSERT_FALSE(err) << err.Text();
  api::ControllerRevision r = *out->As<api::ControllerRevision>();

  // Both updates start from `r`. That works because the first is refused and leaves the stored
  // version where `r` has it.
  api::ControllerRevision data = r;
  // Only the number inside the JSON moves, from 1 to 2, which is enough to count as changed data.
  data.Data.Raw = machinery::reflect::Bytes(R"({"spec":{"replicas":2}})");
  auto res = put(data);
  EXPECT_EQ(registrytest::Code(res.err), 422);
  EXPECT_NE(res.err.Text().find("data"), std::string::npos) << res.err.Text();

  api::ControllerRevision next = r;
  // The data stays as created, so the revision may go from 1 to 2.
  next.Revision = 2;
  res = put(next);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.object->As<api::ControllerRevision>()->Revision, 2);
}

}  // namespace
}  // namespace unicorv::pkg::registry::apps::controllerrevision::storage
