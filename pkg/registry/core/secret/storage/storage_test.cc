// Secrets over the real store: the type field selects, an update without a
// type keeps it, and token secrets are not exported.
#include "pkg/registry/core/secret/storage/storage.h"

#include <gtest/gtest.h>

#include "pkg/api/register.h"
#include "pkg/api/types.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::core::secret::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace runtime = ::unicorv::machinery::runtime;
namespace api = ::unicorv::pkg::api;
namespace metainternalversion = ::unicorv::machinery::apis::meta::internalversion;

// Builds a secret in namespace "ns", the namespace the test's context is made for. An empty `type`
// is stored as it is, which the update case relies on.
runtime::ObjectPtr NewSecret(const std::string& name, const std::string& type,
                             std::map<std::string, std::string> annotations = {}) {
  api::Secret s;
  s.ObjectMeta.Name = name;
  s.ObjectMeta.Namespace = "ns";
  s.ObjectMeta.Annotations = std::move(annotations);
  s.Type = type;
  // Token secrets also get a service-account name and a token value; the name overwrites one
  // passed in `annotations` under the same key.
  if (type == api::kSecretTypeServiceAccountToken) {
    s.ObjectMeta.Annotations["corvane.internal/service-account.name"] = "sa";
    s.Data["token"] = api::Bytes("t");
  }
  return runtime::MakeObject(std::move(s));
}

// The steps share one store and depend on their order: "b" must exist before it is updated, and
// "tok" before it is exported.
TEST(SecretStorage, SelectsByTypeKeepsTypeAndRefusesTokenExport) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto rest = NewREST(hoard.options());
  ASSERT_TRUE(rest.ok()) << rest.status().ToString();
  auto ctx = registrytest::NamespaceContext("ns");

  for (auto [name, type] : {std::pair{"a", "Opaque"}, std::pair{"b", "kind/other"}}) {
    auto [out, err] = (*rest)->Create(ctx, NewSecret(name, type), false);
    ASSERT_FALSE(err) << err.Text();
  }
  metainternalversion::ListOptions opts;
  opts.FieldSelector = machinery::fields::ParseSelectorOrDie("type=Opaque");
  // List before "plain" is created: it is Opaque too and would match the selector beside "a". At
  // this point "b" is the only other secret, and its type rules it out.
  auto [list, err] = (*rest)->List(ctx, &opts);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(registrytest::Names<api::SecretList>(list), std::vector<std::string>{"a"});

  // An update that leaves the type empty keeps the stored one.
  auto update = NewSecret("b", "");
  auto res = (*rest)->Update(ctx, "b", *server::registry::rest::DefaultUpdatedObjectInfo(update, &pkg::api::Scheme()));
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.object->As<api::Secret>()->Type, "kind/other");

  auto [tok, terr] = (*rest)->Create(ctx, NewSecret("tok", api::kSecretTypeServiceAccountToken), false);
  ASSERT_FALSE(terr) << terr.Text();
  // Default options leave the export inexact, so the token check in SecretStrategy::Export applies
  // and its invalid error surfaces as 422.
  auto [exp, eerr] = (*rest)->Export(ctx, "tok", {});
  EXPECT_EQ(registrytest::Code(eerr), 422);
  EXPECT_NE(eerr.Text().find("can not export service account secrets"), std::string::npos) << eerr.Text();
  machinery::apis::meta::v1::ExportOptions exact;
  exact.Exact = true;
  // The same stored secret exports without error once Exact is set, because the strategy returns
  // before it looks at the type.
  EXPECT_FALSE((*rest)->Export(ctx, "tok", exact).second);
  // An empty service-account annotation does not make a token secret.
  auto [plain, perr] =
      (*rest)->Create(ctx, NewSecret("plain", "Opaque", {{api::kServiceAccountUIDKey, ""}}), false);
  ASSERT_FALSE(perr) << perr.Text();
  // The type is Opaque and the UID annotation is present but empty, so neither half of the token
  // check holds.
  EXPECT_FALSE((*rest)->Export(ctx, "plain", {}).second);
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::secret::storage
