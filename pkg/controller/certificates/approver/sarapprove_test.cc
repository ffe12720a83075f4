/*
 * Drives the approval handler with real encoded CSRs and a fake API that records what it is asked.
 * Request builds the object around a subject from Node, the handler runs on it, and the tests then
 * compare the reviews made, the approvals written and the error text. Comparing the reviews as an
 * ordered list also shows which recognizers matched and where the handler stopped.
 */
#include "pkg/controller/certificates/approver/sarapprove.h"

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/tls/pem.h"

namespace unicorv::pkg::controller::certificates::approver {
namespace {

namespace authz = ::unicorv::pkg::apis::authorization;

// Reviews answered from a set of allowed subresources; approvals recorded.
class FakeAPI final : public ApproverAPI {
 public:
  // Both errors default to none, so a test that gives only the allowed set gets an API whose calls
  // succeed.
  explicit FakeAPI(std::set<std::string> allowed, Error review_error = {}, Error write_error = {})
      : allowed_(std::move(allowed)), review_error_(std::move(review_error)), write_error_(std::move(write_error)) {}
  std::pair<authz::SubjectAccessReview, Error> CreateSubjectAccessReview(const authz::SubjectAccessReview& sar) override {
    base::MutexLock l(mu_);
    // Recorded before the error is returned, so a test can see that a failing review was asked
    // for.
    reviews_.push_back(sar);
    if (review_error_) return {{}, review_error_};
    auto out = sar;
    // The answer rests on the subresource alone; the user and groups are recorded but do not
    // affect it.
    out.Status.Allowed = allowed_.count(sar.Spec.ResourceAttributes->Subresource) > 0;
    return {out, {}};
  }
  Error UpdateApproval(const capi::CertificateSigningRequest& csr) override {
    base::MutexLock l(mu_);
    // Checked before recording, so approvals_ holds only writes that succeeded.
    if (write_error_) return write_error_;
    approvals_.push_back(csr);
    return {};
  }
  std::vector<std::string> reviewed() {
    base::MutexLock l(mu_);
    std::vector<std::string> out;
    for (const auto& r : reviews_) out.push_back(r.Spec.ResourceAttributes->Subresource);
    return out;
  }
  // Returns a copy made under the lock, which stays valid whatever the fake records later.
  std::vector<authz::SubjectAccessReview> reviews() {
    base::MutexLock l(mu_);
    return reviews_;
  }
  std::vector<capi::CertificateSigningRequest> approvals() {
    base::MutexLock l(mu_);
    return approvals_;
  }

 private:
  const std::set<std::string> allowed_;
  const Error review_error_, write_error_;
  base::Mutex mu_;
  std::vector<authz::SubjectAccessReview> reviews_ GUARDED_BY(mu_);
  std::vector<capi::CertificateSigningRequest> approvals_ GUARDED_BY(mu_);
};

// Both lists are in a different order from the sets in the approver, and the two orders differ
// from each other, so the tests also cover that order is ignored.
const std::vector<std::string> kClientUsages = {"digital signature", "key encipherment", "client auth"};
const std::vector<std::string> kServerUsages = {"key encipherment", "server auth", "digital signature"};

capi::CertificateSigningRequest Request(const ParsedCSR& subject, std::vector<std::string> usages,
                                        const std::string& username) {
  // Made once and shared by the requests of all tests: the handler's decision does not look at the
  // key, so a new one each time would only cost time.
  static auto key = *base::tls::NewECKey("P-256");
  capi::CertificateSigningRequest csr;
  csr.ObjectMeta.Name = "req";
  csr.Spec.Request = machinery::reflect::Bytes(*NewCSRPEM(subject, key.get()));
  csr.Spec.Usages = std::move(usages);
  csr.Spec.Username = username;
  csr.Spec.Groups = {"system:nodes", "system:authenticated"};
  // An extra entry with two values, so that ReviewCarriesTheRequester can check that the whole
  // list reaches the review.
  csr.Spec.Extra = {{"scopes", {"a", "b"}}};
  return csr;
}

// The defaults give a subject that passes the client rules: one organization, a node name and no
// alternative names. Tests change one property at a time from there.
ParsedCSR Node(std::vector<std::string> orgs = {"system:nodes"}, std::string cn = "system:node:n1") {
  ParsedCSR p;
  p.organizations = std::move(orgs);
  p.common_name = std::move(cn);
  return p;
}

TEST(Approver, RecognisesNodeRequestsAndAsksForTheirSubresource) {
  auto with_dns = Node();
  with_dns.dns_names = {"n1.example"};
  auto with_email = Node();
  with_email.email_addresses = {"n1@example.com"};
  auto with_ip = Node();
  with_ip.ip_addresses = {"10.0.0.1"};
  auto server = Node();
  // A server subject needs both of these; the e-mail variant is copied from it afterwards so that
  // the address is its only difference.
  server.dns_names = {"n1.example"};
  server.ip_addresses = {"10.0.0.1"};
  auto server_with_email = server;
  server_with_email.email_addresses = {"n1@example.com"};
  auto four = kClientUsages;
  four.push_back("server auth");
  // reviewed lists the subresources asked for, in order; an empty list means that no recognizer
  // matched. That case is neither approved nor an error, unlike a request that matched and was
  // refused.
  struct Case {
    std::string name;
    ParsedCSR subject;
    std::vector<std::string> usages;
    std::string username;
    bool server_gate;
    std::set<std::string> allowed;
    std::vector<std::string> reviewed;
    std::string approved_message;  // empty: not approved
    bool fails;
  };
  const std::string kSelf = "Auto approving self corvlet client certificate after SubjectAccessReview.";
  const std::string kAny = "Auto approving corvlet client certificate after SubjectAccessReview.";
  const std::string kServer = "Auto approving self corvlet server certificate after SubjectAccessReview.";
  // In "own, self refused" the user equals the common name, so selfnodeclient is asked first and
  // refused, then nodeclient is allowed and its message recorded. In "another user's", "bootstrap"
  // differs from "system:node:n1", so only nodeclient is asked although both are allowed. Rows
  // that should not match still allow a subresource, so a recognizer that wrongly accepted them
  // would show up as a review.
  std::vector<Case> cases = {
      {"own client cert", Node(), kClientUsages, "system:node:n1", false, {"selfnodeclient"}, {"selfnodeclient"}, kSelf, false},
      {"own, self refused", Node(), kClientUsages, "system:node:n1", false, {"nodeclient"},
       {"selfnodeclient", "nodeclient"}, kAny, false},
      {"own, all refused", Node(), kClientUsages, "system:node:n1", false, {}, {"selfnodeclient", "nodeclient"}, "", true},
      {"another user's", Node(), kClientUsages, "bootstrap", false, {"selfnodeclient", "nodeclient"}, {"nodeclient"}, kAny,
       false},
      {"DNS name", with_dns, kClientUsages, "system:node:n1", false, {"nodeclient"}, {}, "", false},
      {"e-mail address", with_email, kClientUsages, "system:node:n1", false, {"nodeclient"}, {}, "", false},
      {"IP address", with_ip, kClientUsages, "system:node:n1", false, {"nodeclient"}, {}, "", false},
      {"fourth usage", Node(), four, "system:node:n1", false, {"nodeclient"}, {}, "", false},
      {"missing usage", Node(), {"digital signature", "client auth"}, "system:node:n1", false, {"nodeclient"}, {}, "", false},
      {"second organization", Node({"system:nodes", "x"}), kClientUsages, "system:node:n1", false, {"nodeclient"}, {}, "",
       false},
      {"not a node name", Node({"system:nodes"}, "alice"), kClientUsages, "alice", false, {"nodeclient"}, {}, "", false},
      {"server cert, gate off", server, kServerUsages, "system:node:n1", false, {"selfnodeserver"}, {}, "", false},
      {"server cert, gate on", server, kServerUsages, "system:node:n1", true, {"selfnodeserver"}, {"selfnodeserver"},
       kServer, false},
      {"server cert naming an e-mail", server_with_email, kServerUsages, "system:node:n1", true, {"selfnodeserver"}, {}, "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each row keeps the recorded calls of one row out of the next.
    auto api = std::make_shared<FakeAPI>(c.allowed);
    auto handle = NewApproveHandler(api, Recognizers(c.server_gate));
    auto csr = Request(c.subject, c.usages, c.username);
    Error err = handle(csr);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Text();
    EXPECT_EQ(api->reviewed(), c.reviewed);
    auto approvals = api->approvals();
    // Fatal on a mismatch, since the checks below read the first approval.
    ASSERT_EQ(approvals.size(), c.approved_message.empty() ? 0u : 1u);
    if (!approvals.empty()) {
      // The handler appends its condition and these requests start with none, so the last one is
      // the handler's.
      const auto& cond = approvals[0].Status.Conditions.back();
      EXPECT_EQ(cond.Type, "Approved");
      EXPECT_EQ(cond.Reason, "AutoApproved");
      EXPECT_EQ(cond.Message, c.approved_message);
    }
    // Only "own, all refused" fails, hence the fixed text naming both client subresources in the
    // order tried.
    if (c.fails) {
      EXPECT_EQ(err.Text(),
                "recognized csr \"req\" as [selfnodeclient nodeclient] but subject access review was not approved");
    }
  }
}

TEST(Approver, ReviewCarriesTheRequester) {
  auto api = std::make_shared<FakeAPI>(std::set<std::string>{"nodeclient"});
  // The user is not the node in the subject, so the self recognizer does not match and exactly one
  // review is expected.
  auto csr = Request(Node(), kClientUsages, "bootstrap");
  ASSERT_FALSE(NewApproveHandler(api, Recognizers(false))(csr));
  auto reviews = api->reviews();
  ASSERT_EQ(reviews.size(), 1u);
  const auto& spec = reviews[0].Spec;
  EXPECT_EQ(spec.User, "bootstrap");
  EXPECT_EQ(spec.Groups, csr.Spec.Groups);
  EXPECT_EQ(spec.Extra.at("scopes"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(spec.ResourceAttributes->Verb, "create");
  EXPECT_EQ(spec.ResourceAttributes->Group, "certificates.cvz.internal");
  EXPECT_EQ(spec.ResourceAttributes->Resource, "certificatesigningrequests");
}

TEST(Approver, DecidedSignedOrBrokenRequestsAreNotReviewed) {
  // Both client permissions are allowed, so these requests would be approved if the handler did
  // not return early; an empty review list therefore proves the early return.
  auto api = std::make_shared<FakeAPI>(std::set<std::string>{"selfnodeclient", "nodeclient"});
  auto handle = NewApproveHandler(api, Recognizers(false));
  for (const char* type : {"Approved", "Denied"}) {
    auto csr = Request(Node(), kClientUsages, "system:node:n1");
    capi::CertificateSigningRequestCondition cond;
    cond.Type = type;
    csr.Status.Conditions.push_back(cond);
    EXPECT_FALSE(handle(csr));
  }
  auto signed_csr = Request(Node(), kClientUsages, "system:node:n1");
  signed_csr.Status.Certificate = machinery::reflect::Bytes("PEM");
  EXPECT_FALSE(handle(signed_csr));
  // One check covers the approved, the denied and the signed request, as they share the fake.
  EXPECT_TRUE(api->reviewed().empty());
  auto broken = Request(Node(), kClientUsages, "system:node:n1");
  broken.Spec.Request = machinery::reflect::Bytes("not pem");
  // Only the handler's own part of the message is matched; the parser's reason follows it.
  EXPECT_NE(handle(broken).Text().find("unable to parse csr \"req\""), std::string::npos);
}

// Request names are free text: the messages quote them with escapes.
TEST(Approver, RequestNamesAreQuotedWithEscapes) {
  // Nothing is allowed, so a recognized request ends in the refusal message, which carries the
  // name.
  auto api = std::make_shared<FakeAPI>(std::set<std::string>{});
  auto handle = NewApproveHandler(api, Recognizers(false));
  auto refused = Request(Node(), kClientUsages, "system:node:n1");
  refused.ObjectMeta.Name = "a\"b\n";
  // The name holds a quote and a real newline; in the message they appear as a backslash with a
  // quote and a backslash with an n, which keeps the text on one line.
  EXPECT_EQ(handle(refused).Text(),
            "recognized csr \"a\\\"b\\n\" as [selfnodeclient nodeclient] but subject access review was not approved");
  auto broken = Request(Node(), kClientUsages, "system:node:n1");
  broken.ObjectMeta.Name = "a\"b";
  broken.Spec.Request = machinery::reflect::Bytes("not pem");
  EXPECT_TRUE(handle(broken).Text().starts_with("unable to parse csr \"a\\\"b\": ")) << handle(broken).Text();
}

// A failed review or approval write goes back to the framework, which
// retries the request: no later recognizer decides in its place.
TEST(Approver, FailedCallsAreReturnedForRetry) {
  struct Case {
    const char* what;
    Error review_error, write_error;
    std::string want;
    std::vector<std::string> reviewed;
  } cases[] = {
      {"review refused by the server", Error(base::Unavailable("no authorizer")), {}, "no authorizer",
       {"selfnodeclient"}},
      {"approval write conflict", {}, Error(base::Aborted("the object has been modified")),
       "error updating approval for csr: the object has been modified", {"selfnodeclient"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto api = std::make_shared<FakeAPI>(std::set<std::string>{"selfnodeclient", "nodeclient"}, c.review_error,
                                         c.write_error);
    auto csr = Request(Node(), kClientUsages, "system:node:n1");
    EXPECT_EQ(NewApproveHandler(api, Recognizers(false))(csr).Text(), c.want);
    EXPECT_EQ(api->reviewed(), c.reviewed);
    // Holds for both rows: the first never reaches the write, and in the second the fake returns
    // its error before recording.
    EXPECT_TRUE(api->approvals().empty());
  }
}

}  // namespace
}  // namespace unicorv::pkg::controller::certificates::approver
