// Service accounts keep only the names of their secret references, and a
// delete answers the deleted account.
#include "pkg/registry/core/serviceaccount/storage/storage.h"

#include <gtest/gtest.h>

#include "pkg/api/types.h"
#include "pkg/registry/registrytest/registrytest.h"

namespace unicorv::pkg::registry::core::serviceaccount::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace api = ::unicorv::pkg::api;

// Follows one account through create, delete and a last read.
TEST(ServiceAccountStorage, ReferencesKeepOnlyNamesAndDeleteAnswersTheObject) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto rest = NewREST(hoard.options(true));
  ASSERT_TRUE(rest.ok()) << rest.status().ToString();
  auto ctx = registrytest::NamespaceContext("ns");
  api::ServiceAccount sa;
  sa.ObjectMeta.Name = "builder";
  // One reference with every field here filled in and one empty, to show that cleaning strips
  // fields but does not drop entries.
  sa.Secrets = {{.Kind = "Secret", .Namespace = "ns", .Name = "tok", .UID = "u1", .APIVersion = "v1"}, {}};
  sa.ImagePullSecrets = {{.Name = "pull"}};
  auto [out, err] = (*rest)->Create(ctx, machinery::runtime::MakeObject(sa), false);
  ASSERT_FALSE(err) << err.Text();
  const auto* stored = out->As<api::ServiceAccount>();
  // Still two entries: the cleaned list keeps its length and order, so the empty reference stays
  // at index 1.
  ASSERT_EQ(stored->Secrets.size(), 2u);
  // Kind, namespace, UID and API version are gone; only "tok" is left.
  EXPECT_EQ(stored->Secrets[0], api::ObjectReference{.Name = "tok"});
  EXPECT_EQ(stored->Secrets[1], api::ObjectReference{});
  // Image pull secrets are not touched by the cleaning and come back as sent.
  EXPECT_EQ(stored->ImagePullSecrets, sa.ImagePullSecrets);

  auto del = (*rest)->Delete(ctx, "builder", nullptr);
  ASSERT_FALSE(del.err) << del.err.Text();
  EXPECT_TRUE(del.deleted_immediately);
  // The cast gives null for any other type, so this proves that the answer is the account and not
  // a status object.
  ASSERT_NE(del.object->As<api::ServiceAccount>(), nullptr);
  // The answer to the delete could be right with the account still stored, so a read confirms that
  // it is gone.
  EXPECT_EQ(registrytest::Code((*rest)->Get(ctx, "builder", {}).second), 404);
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::serviceaccount::storage
