#include "pkg/corvlet/util/csr/csr.h"

#include <gtest/gtest.h>

#include "base/tls/pem.h"
#include "machinery/api/errors/errors.h"

namespace unicorv::pkg::corvlet::util::csr {
namespace {

TEST(CorvletNodeCSR, DigestedNameFollowsKeySubjectAndUsages) {
  auto key = base::tls::NewECKey("P-256");
  std::string pem = *base::tls::KeyPEM(key->get());
  client::util::cert::Name s{.CommonName = "system:node:n1", .Organization = {"system:nodes"}};
  std::vector<std::string> u = {"digital signature", "key encipherment", "client auth"};
  std::string name = DigestedName(pem, s, u);
  EXPECT_EQ(name.size(), 52u);
  EXPECT_TRUE(name.starts_with("node-csr-"));
  EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 9),
            std::string::npos);
  EXPECT_EQ(DigestedName(pem, s, u), name);
  EXPECT_NE(DigestedName(pem + "\n", s, u), name);  // the raw text is hashed
  EXPECT_NE(DigestedName(pem, {.CommonName = "system:node:n2", .Organization = {"system:nodes"}}, u), name);
  EXPECT_NE(DigestedName(pem, s, {"client auth"}), name);
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::util::csr

namespace unicorv::pkg::corvlet::util::csr {
namespace {

namespace certapi = ::unicorv::pkg::apis::certificates::v1beta1;
namespace watch = ::unicorv::machinery::watch;
using certificate::Error;

// Keeps the requests by name, as the API server would; the test decides
// their conditions.
class Server final : public certificate::CSRClient {
 public:
  std::pair<certapi::CertificateSigningRequest, Error> Create(const certapi::CertificateSigningRequest& c) override {
    if (stored.contains(c.ObjectMeta.Name)) {
      return {{}, Error(machinery::api::errors::NewAlreadyExists({"certificates.cvz.internal", "csr"}, c.ObjectMeta.Name))};
    }
    auto& s = stored[c.ObjectMeta.Name];
    s = c;
    s.ObjectMeta.UID = "uid-" + std::to_string(stored.size());
    if (decide) decide(s);
    return {s, {}};
  }
  std::pair<certapi::CertificateSigningRequest, Error> Get(const std::string& name) override { return {stored[name], {}}; }
  std::pair<std::shared_ptr<watch::Interface>, Error> Watch(const machinery::apis::meta::v1::ListOptions&) override {
    return {watch::NewEmptyWatch(), {}};  // the decision, if any, was in the object already
  }
  std::map<std::string, certapi::CertificateSigningRequest> stored;
  std::function<void(certapi::CertificateSigningRequest&)> decide;
};

std::string Key() { return *base::tls::KeyPEM(base::tls::NewECKey("P-256")->get()); }

TEST(CorvletNodeCSR, ReusesTheRequestOfTheSameKey) {
  Server s;
  std::string key = Key();
  auto first = RequestNodeCertificate(s, key, "n1");
  EXPECT_EQ(first.status().message(),
            "cannot watch on the certificate signing request: timed out waiting for the condition");
  ASSERT_EQ(s.stored.size(), 1u);
  // Approved meanwhile: the second call finds it and is done at once.
  auto& stored = s.stored.begin()->second;
  stored.Status.Conditions.push_back({.Type = "Approved"});
  stored.Status.Certificate = machinery::reflect::Bytes("CERT");
  auto again = RequestNodeCertificate(s, key, "n1");
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(*again, "CERT");
  EXPECT_EQ(s.stored.size(), 1u);
}

TEST(CorvletNodeCSR, DeniedFirstWins) {
  Server s;
  s.decide = [](certapi::CertificateSigningRequest& r) {
    r.Status.Conditions = {{.Type = "Denied", .Reason = "R", .Message = "M"}, {.Type = "Approved"}};
    r.Status.Certificate = machinery::reflect::Bytes("CERT");
  };
  auto got = RequestNodeCertificate(s, Key(), "n1");
  EXPECT_EQ(got.status().message(),
            "cannot watch on the certificate signing request: certificate signing request is not approved, reason: R, "
            "message: M");
}

TEST(CorvletNodeCSR, ARequestOfAnotherKeyUnderTheNameIsRefused) {
  Server s;
  std::string key = Key();
  ASSERT_FALSE(RequestNodeCertificate(s, key, "n1").ok());
  // Someone replaced the request's contents with one signed by another key.
  auto other = base::tls::NewECKey("P-256");
  auto& stored = s.stored.begin()->second;
  stored.Spec.Request = machinery::reflect::Bytes(
      *client::util::cert::MakeCSR(other->get(), {.CommonName = "system:node:n1", .Organization = {"system:nodes"}}, {}, {}));
  auto got = RequestNodeCertificate(s, key, "n1");
  EXPECT_TRUE(got.status().message().starts_with("retrieved csr is not compatible: error validating signature"))
      << got.status().message();
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::util::csr
