/*
 * Writes a service account and its token secret through the REST stores, then reads both back
 * through a getter built separately over the same backing store. It checks the content, the
 * cleared type fields and the NotFound answers.
 */
#include "pkg/controller/serviceaccount/tokengetter.h"

#include <gtest/gtest.h>

#include "pkg/registry/core/secret/storage/storage.h"
#include "pkg/registry/core/serviceaccount/storage/storage.h"
#include "pkg/registry/registrytest/registrytest.h"

namespace unicorv::pkg::controller::serviceaccount {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;

TEST(StorageTokenGetter, ReadsAccountsAndSecretsFromTheStore) {
  registrytest::Hoard hoard;
  // Without a running store the later steps would fail for unrelated reasons, so the test stops
  // here.
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto ctx = registrytest::NamespaceContext("ns");
  auto accounts = *registry::core::serviceaccount::storage::NewREST(hoard.options());
  auto secrets = *registry::core::secret::storage::NewREST(hoard.options());
  api::ServiceAccount sa;
  sa.ObjectMeta.Name = "builder";
  sa.Secrets = {{.Name = "builder-token-abcde"}};
  // Create returns the object and an error; a false second half means that it succeeded.
  ASSERT_FALSE(accounts->Create(ctx, machinery::runtime::MakeObject(sa), false).second);
  api::Secret secret;
  secret.ObjectMeta.Name = "builder-token-abcde";
  secret.Type = api::kSecretTypeServiceAccountToken;
  secret.ObjectMeta.Annotations[api::kServiceAccountNameKey] = "builder";
  secret.Data["token"] = api::Bytes("jwt");
  ASSERT_FALSE(secrets->Create(ctx, machinery::runtime::MakeObject(secret), false).second);

  // The prefixes given here have to lead to the records just written through hoard.options(), or
  // both reads below would find nothing.
  auto getter = NewGetterFromStorageInterface(hoard.config(), "serviceaccounts", hoard.config(), "secrets");
  ASSERT_TRUE(getter.ok()) << getter.status().ToString();
  auto got_sa = (*getter)->GetServiceAccount("ns", "builder");
  ASSERT_TRUE(got_sa.ok()) << got_sa.status().ToString();
  EXPECT_EQ(got_sa->Secrets.size(), 1u);
  // The test sets no UID, so a filled one shows that the account comes from the store's create
  // path and is not just the local object.
  EXPECT_FALSE(got_sa->ObjectMeta.UID.empty());
  EXPECT_TRUE(got_sa->TypeMeta.Kind.empty());
  auto got_secret = (*getter)->GetSecret("ns", "builder-token-abcde");
  ASSERT_TRUE(got_secret.ok()) << got_secret.status().ToString();
  EXPECT_EQ(got_secret->Type, api::kSecretTypeServiceAccountToken);
  EXPECT_EQ(got_secret->Data.at("token").data, "jwt");
  EXPECT_TRUE(got_secret->TypeMeta.APIVersion.empty());

  // Two different misses: a name that does not exist, and an existing secret's name asked for in
  // another namespace, which shows that the namespace takes part in the lookup.
  for (auto st : {(*getter)->GetServiceAccount("ns", "missing").status(), (*getter)->GetSecret("other", "builder-token-abcde").status()}) {
    EXPECT_EQ(st.code(), base::Code::kNotFound) << st.ToString();
  }
}

}  // namespace
}  // namespace unicorv::pkg::controller::serviceaccount
