/*
 * Builds the canonical names of the core scheme's types and checks the schemas made from them, in
 * one test. The constructor works the names out from the scheme, so the kinds are installed first.
 * Name and ShortName are then queried by type, while Build is queried by canonical name and yields
 * a schema with its dependency list for each entry.
 */
#include "server/server/openapi/definitions.h"

#include <gtest/gtest.h>

#include "machinery/apis/meta/v1/types.h"
#include "pkg/api/install/install.h"
#include "pkg/api/register.h"
#include "pkg/api/types.h"
#include "pkg/api/v1/types.h"

namespace unicorv::server::server::openapi {
namespace {

namespace reflect = machinery::reflect;

TEST(CanonicalNamesTest, PackagesAndSchemasOfTheCoreKinds) {
  pkg::api::install::InstallDefault();
  CanonicalNames names({&pkg::api::Scheme()});
  // The versioned and the internal Pod share a bare name, so the package part is what keeps their
  // definitions apart.
  EXPECT_EQ(names.Name(reflect::TypeOf<pkg::api::v1::Pod>()), "cvz.internal/corvane/pkg/api/v1.Pod");
  EXPECT_EQ(names.Name(reflect::TypeOf<pkg::api::Pod>()), "cvz.internal/corvane/pkg/api.Pod");
  // Reached from every kind, kept in the metadata package.
  EXPECT_EQ(names.Name(reflect::TypeOf<machinery::apis::meta::v1::ObjectMeta>()),
            "cvz.internal/machinery/pkg/apis/meta/v1.ObjectMeta");
  EXPECT_EQ(names.Name(reflect::TypeOf<pkg::api::v1::PodSpec>()), "cvz.internal/corvane/pkg/api/v1.PodSpec");
  EXPECT_EQ(names.ShortName(reflect::TypeOf<pkg::api::v1::Pod>()), "v1.Pod");

  // The callback turns a canonical name into reference text, and that text is what the $ref
  // members below hold.
  auto defs = names.Build([](const std::string& c) { return "#/definitions/" + c; });
  const auto& cm = defs.at("cvz.internal/corvane/pkg/api/v1.ConfigMap").schema;
  EXPECT_STREQ(cm["properties"]["data"]["type"].GetString(), "object");
  EXPECT_STREQ(cm["properties"]["data"]["additionalProperties"]["type"].GetString(), "string");
  EXPECT_STREQ(cm["properties"]["metadata"]["$ref"].GetString(),
               "#/definitions/cvz.internal/machinery/pkg/apis/meta/v1.ObjectMeta");
  // Inline type metadata is flattened into the kind's own members.
  EXPECT_TRUE(cm["properties"].HasMember("apiVersion"));
  const auto& spec = defs.at("cvz.internal/corvane/pkg/api/v1.PodSpec");
  EXPECT_STREQ(spec.schema["properties"]["containers"]["items"]["$ref"].GetString(),
               "#/definitions/cvz.internal/corvane/pkg/api/v1.Container");
  bool requires_containers = false;
  // The position of a required field is not fixed here, so the loop accepts it anywhere in the
  // list.
  for (const auto& r : spec.schema["required"].GetArray()) requires_containers |= r.GetString() == std::string("containers");
  EXPECT_TRUE(requires_containers);
  // Dependencies carry the bare canonical name, without the prefix that the callback adds.
  EXPECT_NE(std::find(spec.dependencies.begin(), spec.dependencies.end(), "cvz.internal/corvane/pkg/api/v1.Container"),
            spec.dependencies.end());
  const auto& time = defs.at("cvz.internal/machinery/pkg/apis/meta/v1.Time").schema;
  EXPECT_STREQ(time["format"].GetString(), "date-time");
}

}  // namespace
}  // namespace unicorv::server::server::openapi
