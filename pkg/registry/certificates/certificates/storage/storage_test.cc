// Certificate signing requests over the real store: the requester comes
// from the request's user, and each write path changes only its own part.
#include "pkg/registry/certificates/certificates/storage/storage.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "client/util/cert/cert.h"
#include "machinery/api/errors/errors.h"
#include "machinery/apis/meta/internalversion/types.h"
#include "machinery/fields/fields.h"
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

// Makes a PEM signing request with a fresh P-256 key, so the create validation gets a real
// request. The key is freed before the result is checked, so a failure does not leak it. EXPECT is
// used because a fatal ASSERT needs a function returning void; on failure the empty string is
// returned and the test goes on.
std::string RequestPEM() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  auto pem = client::util::cert::MakeCSR(key, {"system:node:n1", {}}, {}, {});
  EVP_PKEY_free(key);
  EXPECT_TRUE(pem.ok()) << pem.status().ToString();
  return pem.ok() ? *pem : "";
}

// The one condition the tests write. It is built the same way each time, so a stored condition can
// be compared with a fresh one.
api::CertificateSigningRequestCondition Approved() {
  api::CertificateSigningRequestCondition c;
  c.Type = "Approved";
  c.Reason = "ok";
  return c;
}

// Walks one request through create, a metadata update, approval, issue and the removal of its
// conditions. Each step starts from the object the previous one returned and also changes fields
// its path does not own, so a leak between the paths shows up as a wrong value.
TEST(CSRStorage, RequesterFromTheUserAndOneWritePathPerPart) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto s = NewREST(grouptest::Options(hoard, {{"certificates.cvz.internal", "v1beta1"}}));
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  auto ctx = request::WithUser(request::Context(), user::MakeInfo("alice", "u-1", std::vector<std::string>{"g1"}));
  // Sends a full replacement through whichever path is given. The name comes from the object
  // itself, so the URL name and the body cannot differ.
  auto put = [&](const rest::Updater& u, const api::CertificateSigningRequest& c) {
    return u.Update(ctx, c.ObjectMeta.Name, *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(c), &pkg::api::Scheme()));
  };

  api::CertificateSigningRequest in;
  in.ObjectMeta.Name = "req";
  in.Spec.Request = machinery::reflect::Bytes(RequestPEM());
  in.Spec.Usages = {"client auth"};
  // The client claims another user, a privileged group, extra values and a finished status. Create
  // must discard all of these, and the context's user supplies the identity instead.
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
  // The user in the context carries no extra values, so the client's "k" must be gone rather than
  // merged.
  EXPECT_TRUE(csr.Spec.Extra.empty());
  EXPECT_EQ(csr.Status, api::CertificateSigningRequestStatus{});

  // The resource itself: metadata only.
  api::CertificateSigningRequest meta = csr;
  meta.ObjectMeta.Labels = {{"l", "v"}};
  // Usages and conditions belong to the spec and the status. Changing them beside the label shows
  // that they are dropped without an error while the label is stored.
  meta.Spec.Usages = {"server auth"};
  meta.Status.Conditions = {Approved()};
  auto res = put(*s->CSR, meta);
  ASSERT_FALSE(res.err) << res.err.Text();
  // The reference points into the object that res holds. It must be copied, as approve does,
  // before res is assigned again, or it could dangle. The same holds for a and st below.
  const auto& m = *res.object->As<api::CertificateSigningRequest>();
  EXPECT_EQ(m.ObjectMeta.Labels.at("l"), "v");
  EXPECT_EQ(m.Spec.Usages, std::vector<std::string>{"client auth"});
  EXPECT_TRUE(m.Status.Conditions.empty());

  // Approval: the conditions only.
  api::CertificateSigningRequest approve = m;
  approve.Status.Conditions = {Approved()};
  // The forged certificate and user name travel with a legitimate condition. The update still
  // succeeds; the stored certificate (empty so far) and "alice" replace them.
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
  // The conditions are cleared on purpose: a status write that took them from the client would
  // lose the approval stored in the step before.
  issue.Status.Conditions.clear();
  issue.Status.Certificate = machinery::reflect::Bytes("issued");
  res = put(*s->Status, issue);
  ASSERT_FALSE(res.err) << res.err.Text();
  const auto& st = *res.object->As<api::CertificateSigningRequest>();
  EXPECT_EQ(st.Status.Conditions, Conditions{Approved()});
  EXPECT_EQ(st.Status.Certificate, machinery::reflect::Bytes("issued"));

  // An empty conditions list through approval removes them all.
  api::CertificateSigningRequest clear = st;
  // Approval replaces the whole list instead of merging into it, so sending none withdraws the
  // approval, while the issued certificate stays.
  clear.Status.Conditions.clear();
  res = put(*s->Approval, clear);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_TRUE(res.object->As<api::CertificateSigningRequest>()->Status.Conditions.empty());
  EXPECT_EQ(res.object->As<api::CertificateSigningRequest>()->Status.Certificate, machinery::reflect::Bytes("issued"));

  // The subresources cannot read.
  EXPECT_EQ(dynamic_cast<const rest::Getter*>(s->Status.get()), nullptr);
  // A dynamic_cast to the Getter interface yields null when the object's class does not implement
  // it, so this checks the real type and not only the declared one.
  EXPECT_EQ(dynamic_cast<const rest::Getter*>(s->Approval.get()), nullptr);
}

// The requester's extra values are kept; an export names whoever exports,
// never the requester; a write to a missing request creates nothing on any
// path; only the name is selectable.
TEST(CSRStorage, ExtrasExportMissingWritesAndNameSelection) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto s = NewREST(grouptest::Options(hoard, {{"certificates.cvz.internal", "v1beta1"}}));
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  // Two keys, one with two values, so the comparison below covers both the keys and the value
  // lists.
  const user::ExtraMap extra = {{"scopes", {"a", "b"}}, {"team", {"x"}}};
  auto ctx = request::WithUser(request::Context(),
                               user::MakeInfo("alice", "u-1", std::vector<std::string>{"g1"}, extra));

  api::CertificateSigningRequest in;
  in.ObjectMeta.Name = "req";
  in.Spec.Request = machinery::reflect::Bytes(RequestPEM());
  in.Spec.Usages = {"client auth"};
  auto [out, err] = s->CSR->Create(ctx, runtime::MakeObject(in), false);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out->As<api::CertificateSigningRequest>()->Spec.Extra, extra);
  // The request is approved first so that the stored status is not empty. Without this, the check
  // that an export has an empty status would pass even if the status were copied.
  api::CertificateSigningRequest approve = *out->As<api::CertificateSigningRequest>();
  approve.Status.Conditions = {Approved()};
  auto res = s->Approval->Update(ctx, "req",
                                 *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(approve), &pkg::api::Scheme()));
  ASSERT_FALSE(res.err) << res.err.Text();

  // A second user with a different name, UID and group and no extra values, so any field left over
  // from alice is visible in the exported object.
  auto viewer = request::WithUser(request::Context(), user::MakeInfo("victor", "u-9", std::vector<std::string>{"g9"}));
  auto [exported, xerr] = s->CSR->Export(viewer, "req", {});
  ASSERT_FALSE(xerr) << xerr.Text();
  const auto& x = *exported->As<api::CertificateSigningRequest>();
  EXPECT_EQ(x.Spec.Username, "victor");
  EXPECT_EQ(x.Spec.UID, "u-9");
  EXPECT_EQ(x.Spec.Groups, std::vector<std::string>{"g9"});
  EXPECT_TRUE(x.Spec.Extra.empty());
  EXPECT_EQ(x.Status, api::CertificateSigningRequestStatus{});

  api::CertificateSigningRequest ghost = in;
  ghost.ObjectMeta.Name = "ghost";
  // The casts give the three pointers one common type, which the braced list needs in order to
  // deduce its element type.
  for (const rest::Updater* u : {static_cast<const rest::Updater*>(s->CSR.get()),
                                 static_cast<const rest::Updater*>(s->Status.get()),
                                 static_cast<const rest::Updater*>(s->Approval.get())}) {
    // The body is a complete object with a matching name, so the missing stored request is what
    // the not-found answer reports.
    auto r = u->Update(ctx, "ghost", *rest::DefaultUpdatedObjectInfo(runtime::MakeObject(ghost), &pkg::api::Scheme()));
    EXPECT_TRUE(machinery::api::errors::IsNotFound(r.err)) << r.err.Text();
  }
  // Reading back through the main storage confirms that none of the three failed writes left an
  // object behind.
  auto [got, gerr] = s->CSR->Get(ctx, "ghost", {});
  EXPECT_TRUE(machinery::api::errors::IsNotFound(gerr)) << gerr.Text();

  // The last selector names a value the stored request really has, yet the list stays empty
  // without an error, because spec.username is not a field that selection knows.
  for (auto [selector, want] : {std::pair{"metadata.name=req", std::vector<std::string>{"req"}},
                                std::pair{"metadata.name=other", std::vector<std::string>{}},
                                std::pair{"spec.username=alice", std::vector<std::string>{}}}) {
    machinery::apis::meta::internalversion::ListOptions opts;
    opts.FieldSelector = machinery::fields::ParseSelectorOrDie(selector);
    auto [list, lerr] = s->CSR->List(ctx, &opts);
    ASSERT_FALSE(lerr) << lerr.Text();
    EXPECT_EQ(registrytest::Names<api::CertificateSigningRequestList>(list), want) << selector;
  }
}

}  // namespace
}  // namespace unicorv::pkg::registry::certificates::certificates::storage
