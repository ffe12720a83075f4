/*
 * Checks the secret and storage class lookups against a fake API server. Each test puts JSON
 * objects at their API paths, calls the lookup with the server's client, and compares either the
 * value or the error text, including the case of no client at all.
 */
#include "pkg/volume/util/api_lookup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/volume/testing/fake_api_server.h"

namespace unicorv::pkg::volume::util {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Pastes `data` into the body as it is, so it must be a JSON object with base64 values. The other
// arguments are not escaped either.
void PutSecret(testing::FakeAPIServer& api, const std::string& ns, const std::string& name, const std::string& type,
               const std::string& data) {
  api.Put("/api/v1/namespaces/" + ns + "/secrets/" + name,
          R"({"kind":"Secret","apiVersion":"v1","metadata":{"name":")" + name + R"(","namespace":")" + ns +
              R"("},"type":")" + type + R"(","data":)" + data + "}");
}

v1::Pod PodIn(const std::string& ns) {
  v1::Pod pod;
  pod.ObjectMeta.Name = "p";
  pod.ObjectMeta.Namespace = ns;
  return pod;
}

// A pod's secret is read in the pod's own namespace, of whatever type; a
// volume's secret must have its plug-in's type.
TEST(SecretLookup, PodNamespaceAndVolumeType) {
  testing::FakeAPIServer api;
  PutSecret(api, "ns", "creds", "corvane.internal/rbd", R"({"key":"czNjcjN0","user":"YWRtaW4="})");  // s3cr3t, admin
  // Exists, but outside the pod's namespace, so the not-found answer below shows that the
  // namespace is honoured.
  PutSecret(api, "other", "only-there", "Opaque", R"({"k":"dg=="})");

  auto got = GetSecretForPod(PodIn("ns"), "creds", api.Clientset());
  ASSERT_TRUE(got.ok()) << got.status().ToString();
  // The map is ordered by key, so the order is fixed, and ElementsAre also fails on an extra
  // entry.
  EXPECT_THAT(*got, ElementsAre(Pair("key", "s3cr3t"), Pair("user", "admin")));

  auto elsewhere = GetSecretForPod(PodIn("ns"), "only-there", api.Clientset());
  EXPECT_EQ(elsewhere.status().code(), base::Code::kNotFound) << elsewhere.status().ToString();

  auto no_client = GetSecretForPod(PodIn("ns"), "creds", nullptr);
  EXPECT_EQ(no_client.status().message(), "Cannot get corv client");

  auto typed = GetSecretForPV("ns", "creds", "corvane.internal/rbd", api.Clientset());
  ASSERT_TRUE(typed.ok()) << typed.status().ToString();
  EXPECT_EQ(typed->at("user"), "admin");
  // The same secret as above with only the wanted type changed, so nothing but the type check can
  // make the difference.
  auto other_type = GetSecretForPV("ns", "creds", "corvane.internal/cephfs", api.Clientset());
  EXPECT_THAT(std::string(other_type.status().message()),
              HasSubstr("Cannot get secret of type corvane.internal/cephfs"));
}

// A volume's class is named by its storage-class annotation when that is
// present, even empty, else by its spec; no name is an error of its own.
TEST(ClassLookup, TheAnnotationWinsOverTheSpec) {
  testing::FakeAPIServer api;
  // The two classes differ in provisioner, which is how a case tells which of them was read.
  api.Put("/apis/storage.cvz.internal/v1/storageclasses/gold",
          R"({"kind":"StorageClass","apiVersion":"storage.cvz.internal/v1","metadata":{"name":"gold"},)"
          R"("provisioner":"corvane.internal/glusterfs"})");
  api.Put("/apis/storage.cvz.internal/v1/storageclasses/silver",
          R"({"kind":"StorageClass","apiVersion":"storage.cvz.internal/v1","metadata":{"name":"silver"},)"
          R"("provisioner":"corvane.internal/rbd"})");
  struct Case {
    const char* what;
    // Unset means no annotation at all, which differs from one that is present and empty.
    std::optional<std::string> annotation;
    std::string spec_class;
    std::string want;  // the class's provisioner, else the error
  };
  for (const auto& c : std::vector<Case>{
           {"spec only", std::nullopt, "gold", "corvane.internal/glusterfs"},
           {"annotation over the spec", "silver", "gold", "corvane.internal/rbd"},
           {"empty annotation over the spec", "", "gold", "Volume has no storage class"},
           {"neither", std::nullopt, "", "Volume has no storage class"},
       }) {
    SCOPED_TRACE(c.what);
    v1::PersistentVolume pv;
    // Written only when the case has one; otherwise "spec only" would turn into the empty
    // annotation case.
    if (c.annotation) pv.ObjectMeta.Annotations["volume.beta.corvane.internal/storage-class"] = *c.annotation;
    pv.Spec.StorageClassName = c.spec_class;
    auto got = GetClassForVolume(api.Clientset(), pv);
    // Folds value and error into one string, so a single column of the table covers both outcomes.
    EXPECT_EQ(got.ok() ? got->Provisioner : std::string(got.status().message()), c.want);
  }
  // Names a class, so that the missing client is the only reason to fail.
  v1::PersistentVolume gold;
  gold.Spec.StorageClassName = "gold";
  EXPECT_EQ(GetClassForVolume(nullptr, gold).status().message(), "Cannot get corv client");
}

}  // namespace
}  // namespace unicorv::pkg::volume::util
