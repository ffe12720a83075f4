// Certificate signing requests over the real store: the requester comes
// from the request's user, and each write path changes only its own part.
#include "pkg/registry/certificates/certificates/storage/storage.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "client/util/cert/cert.h"
#include "pkg/api/register.h"
#include "pkg/apis/certificates/types.h"
#include "pkg/registry/grouptest/grouptest.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/endpoints/request/context.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::certificates::certificates::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace grouptest = ::unicorv::pkg::registry::grouptest;
namespace runtime = ::unicorv::machinery::runtime;
namespace api = ::unicorv::pkg::apis::certificates;
namespace user = ::unicorv::server::authentication::user;
namespace request = ::unicorv::server::endpoints::request;
using Conditions = std::vector<api::CertificateSigningRequestCondition>;

std::string RequestPEM() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  auto pem = client::util::cert::MakeCSR(key, {"system:node:n1", {}}, {}, {});
  EVP_PKEY_free(key);
  EXPECT_TRUE(pem.ok()) << pem.status().ToString();
  return pem.ok() ? *pem : "";
}

api::CertificateSigningRequestCondition Approved() {
  api::CertificateSigningRequestCondition c;
  c.Type = "Approved";
  c.Reason = "ok";
  return c;
}

TEST(CSRStorage, RequesterFromTheUserAndOneWritePathPerPart) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto s = NewREST(grouptest::Options(hoard, {{"certificates.cvz.internal", "v1beta1"}}));
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  auto ctx = request::WithUser(request::Context(), user::MakeInfo("alice", "u-1", std::vector<std::string>{"g1"}));
  auto put = [&](const rest::Updater& u, const api::CertificateSigningRequest& c) {
    return u.Update(ctx, c.ObjectMeta.Name, *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(c), &pkg::api::Scheme()));
  };

  api::CertificateSigningRequest in;
  in.ObjectMeta.Name = "req";
  in.Spec.Request = machinery::reflect::Bytes(RequestPEM());
  in.Spec.Usages = {"client auth"};
  in.Spec.Username = "mallory";
  in.Spec.Groups = {"system:masters"};
  in.Spec.Extra = {{"k", {"v"}}};
  in.Status.Conditions = {Approved()};
  in.Status.Certificate = machinery::reflect::Bytes("forged");
  auto [out, err] = s->CSR->Create(ctx, runtime::MakeObject(in), false);
  ASSERT_FALSE(err) << err.Text();
  api::CertificateSigningRequest csr = *out->As<api::CertificateSigningRequest>();
  EXPECT_EQ(csr.Spec.Username, "alice");
  EXPECT_EQ(csr.Spec.UID, "u-1");
  EXPECT_EQ(csr.Spec.Groups, std::vector<std::string>{"g1"});
  EXPECT_TRUE(csr.Spec.Extra.empty());
  EXPECT_EQ(csr.Status, api::CertificateSigningRequestStatus{});

  // The resource itself: metadata only.
  api::CertificateSigningRequest meta = csr;
  meta.ObjectMeta.Labels = {{"l", "v"}};
  meta.Spec.Usages = {"server auth"};
  meta.Status.Conditions = {Approved()};
  auto res = put(*s->CSR, meta);
  ASSERT_FALSE(res.err) << res.err.Text();
  const auto& m = *res.object->As<api::CertificateSigningRequest>();
  EXPECT_EQ(m.ObjectMeta.Labels.at("l"), "v");
  EXPECT_EQ(m.Spec.Usages, std::vector<std::string>{"client auth"});
  EXPECT_TRUE(m.Status.Conditions.empty());

  // Approval: the conditions only.
  api::CertificateSigningRequest approve = m;
  approve.Status.Conditions = {Approved()};
  approve.Status.Certificate = machinery::reflect::Bytes("forged");
  approve.Spec.Username = "mallory";
  res = put(*s->Approval, approve);
  ASSERT_FALSE(res.err) << res.err.Text();
  const auto& a = *res.object->As<api::CertificateSigningRequest>();
  EXPECT_EQ(a.Status.Conditions, Conditions{Approved()});
  EXPECT_TRUE(a.Status.Certificate.data.empty());
  EXPECT_EQ(a.Spec.Username, "alice");

  // Status: the certificate only.
  api::CertificateSigningRequest issue = a;
  issue.Status.Conditions.clear();
  issue.Status.Certificate = machinery::reflect::Bytes("issued");
  res = put(*s->Status, issue);
  ASSERT_FALSE(res.err) << res.err.Text();
  const auto& st = *res.object->As<api::CertificateSigningRequest>();
  EXPECT_EQ(st.Status.Conditions, Conditions{Approved()});
  EXPECT_EQ(st.Status.Certificate, machinery::reflect::Bytes("issued"));

  // An empty conditions list through approval removes them all.
  api::CertificateSigningRequest clear = st;
  clear.Status.Conditions.clear();
  res = put(*s->Approval, clear);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_TRUE(res.object->As<api::CertificateSigningRequest>()->Status.Conditions.empty());
  EXPECT_EQ(res.object->As<api::CertificateSigningRequest>()->Status.Certificate, machinery::reflect::Bytes("issued"));

  // The subresources cannot read.
  EXPECT_EQ(dynamic_cast<const rest::Getter*>(s->Status.get()), nullptr);
  EXPECT_EQ(dynamic_cast<const rest::Getter*>(s->Approval.get()), nullptr);
}

}  // namespace
}  // namespace unicorv::pkg::registry::certificates::certificates::storage
