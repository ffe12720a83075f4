/*
 * Turns certificate requests into approvals by running each through an ordered list of
 * recognizers, which pair a test on the parsed CSR with the permission its requester needs. A
 * match is put to the API as a SubjectAccessReview, and the first one allowed adds the approval
 * condition, writes it and ends the run. A refusal moves on to the next recognizer, whereas an API
 * error ends the run at once. The handler keeps nothing between requests but the API and the
 * recognizer list.
 */
#include "pkg/controller/certificates/approver/sarapprove.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/strings/quote.h"
#include "pkg/features/features.h"

namespace unicorv::pkg::controller::certificates::approver {

namespace {

namespace authz = ::unicorv::pkg::apis::authorization;

const std::set<std::string> kNodeClientUsages = {"key encipherment", "digital signature", "client auth"};
const std::set<std::string> kNodeServerUsages = {"key encipherment", "digital signature", "server auth"};

bool HasExactUsages(const capi::CertificateSigningRequest& csr, const std::set<std::string>& want) {
  // Unset usages read as an empty list and fail the size test, as four usages do against the three
  // wanted. Their order in the request plays no part.
  const auto& usages = csr.Spec.Usages ? *csr.Spec.Usages : std::vector<std::string>{};
  if (usages.size() != want.size()) return false;
  return std::all_of(usages.begin(), usages.end(), [&](const std::string& u) { return want.count(u) > 0; });
}

bool IsNodeClientCert(const capi::CertificateSigningRequest& csr, const ParsedCSR& x) {
  // Comparing the whole list demands a single organization: {"system:nodes", "x"} fails.
  if (x.organizations != std::vector<std::string>{"system:nodes"}) return false;
  if (!x.dns_names.empty() || !x.email_addresses.empty() || !x.ip_addresses.empty()) return false;
  if (!HasExactUsages(csr, kNodeClientUsages)) return false;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  return x.common_name.rfind("system:node:", 0) == 0;
}

// Whatever passes here passes IsNodeClientCert too, so a node's own request can still be approved
// under the second permission when the first is refused.
bool IsSelfNodeClientCert(const capi::CertificateSigningRequest& csr, const ParsedCSR& x) {
  return IsNodeClientCert(csr, x) && csr.Spec.Username == x.common_name;
}

// Unlike the client rule, this one needs at least one DNS name and one IP address, and the
// requester must be the node named in the certificate.
bool IsSelfNodeServerCert(const capi::CertificateSigningRequest& csr, const ParsedCSR& x) {
  if (x.organizations != std::vector<std::string>{"system:nodes"}) return false;
  if (x.dns_names.empty() || x.ip_addresses.empty()) return false;
  // A server certificate names hosts only: an e-mail address is refused.
  if (!x.email_addresses.empty()) return false;
  if (!HasExactUsages(csr, kNodeServerUsages)) return false;
  if (x.common_name.rfind("system:node:", 0) != 0) return false;
  return csr.Spec.Username == x.common_name;
}

// Only the subresource differs between recognizers, so the right to each kind of approval can be
// granted separately.
authz::ResourceAttributes Permission(const std::string& subresource) {
  authz::ResourceAttributes a;
  a.Verb = "create";
  a.Group = "certificates.cvz.internal";
  a.Resource = "certificatesigningrequests";
  a.Subresource = subresource;
  return a;
}

// Whether the requester may create the recognizer's subresource, by a
// review of the request's user, groups and extra.
std::pair<bool, Error> Authorize(ApproverAPI& api, const capi::CertificateSigningRequest& csr,
                                 const authz::ResourceAttributes& permission) {
  authz::SubjectAccessReview sar;
  sar.Spec.User = csr.Spec.Username;
  sar.Spec.Groups = csr.Spec.Groups;
  for (const auto& [k, v] : csr.Spec.Extra) sar.Spec.Extra[k] = v;
  sar.Spec.ResourceAttributes = permission;
  auto [review, err] = api.CreateSubjectAccessReview(sar);
  // The error tells a failed call from a refusal, which is {false, no error}; the handler stops on
  // the first and goes on after the second.
  if (err) return {false, err};
  return {review.Status.Allowed, {}};
}

class ClientsetApproverAPI final : public ApproverAPI {
 public:
  explicit ClientsetApproverAPI(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  std::pair<authz::SubjectAccessReview, Error> CreateSubjectAccessReview(const authz::SubjectAccessReview& sar) override {
    return cs_->AuthorizationV1beta1()->SubjectAccessReviews().Create(sar);
  }
  Error UpdateApproval(const capi::CertificateSigningRequest& csr) override {
    return cs_->CertificatesV1beta1()->CertificateSigningRequests().UpdateApproval(csr).second;
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

}  // namespace

std::shared_ptr<ApproverAPI> NewApproverAPI(std::shared_ptr<client::corvane::Clientset> cs) {
  return std::make_shared<ClientsetApproverAPI>(std::move(cs));
}

std::vector<Recognizer> Recognizers(bool server_certificates) {
  // Order matters: a node's own request matches both client entries, and the first one allowed
  // decides which message is recorded.
  std::vector<Recognizer> out = {
      {IsSelfNodeClientCert, Permission("selfnodeclient"),
       "Auto approving self corvlet client certificate after SubjectAccessReview."},
      {IsNodeClientCert, Permission("nodeclient"),
       "Auto approving corvlet client certificate after SubjectAccessReview."},
  };
  if (server_certificates) {
    out.push_back({IsSelfNodeServerCert, Permission("selfnodeserver"),
                   "Auto approving self corvlet server certificate after SubjectAccessReview."});
  }
  return out;
}

Handler NewApproveHandler(std::shared_ptr<ApproverAPI> api, std::vector<Recognizer> recognizers) {
  return [api = std::move(api), recognizers = std::move(recognizers)](capi::CertificateSigningRequest& csr) -> Error {
    // A request that already has a certificate or a decision counts as handled, so seeing it again
    // costs no review and cannot add a second condition.
    if (!csr.Status.Certificate.data.empty()) return {};
    auto cond = GetCertApprovalCondition(csr.Status);
    if (cond.approved || cond.denied) return {};
    auto x509 = ParseCSR(csr.Spec.Request.data);
    if (!x509.ok()) {
      return Error(base::InvalidArgument(
          fmt::format("unable to parse csr {}: {}", base::strings::Quote(csr.ObjectMeta.Name), x509.status().message())));
    }
    // Collects the subresources of the recognizers that matched, to tell a refused request from an
    // unrecognized one after the loop.
    std::vector<std::string> tried;
    for (const auto& r : recognizers) {
      if (!r.recognize(csr, *x509)) continue;
      tried.push_back(r.permission.Subresource);
      auto [allowed, err] = Authorize(*api, csr, r.permission);
      if (err) return err;
      if (!allowed) continue;
      capi::CertificateSigningRequestCondition c;
      c.Type = "Approved";
      c.Reason = "AutoApproved";
      c.Message = r.success_message;
      // The caller's object is changed in place, so the condition stays on it even when the write
      // below fails.
      csr.Status.Conditions.push_back(std::move(c));
      if (Error e = api->UpdateApproval(csr)) {
        // The status code is kept and only the text gains a prefix, so a conflict can still be
        // told from other failures by its code.
        return Error(base::Status(e.ToStatus().code(), "error updating approval for csr: " + e.Text()));
      }
      return {};
    }
    if (!tried.empty()) {
      return Error(base::Status(base::Code::kPermissionDenied,
                                fmt::format("recognized csr {} as [{}] but subject access review was not approved",
                                            base::strings::Quote(csr.ObjectMeta.Name), fmt::join(tried, " "))));
    }
    // No recognizer matched: this is success, not an error, and the request stays undecided.
    return {};
  };
}

std::shared_ptr<CertificateController> NewCSRApprovingController(client::informers::SharedInformerFactory& factory,
                                                                 std::shared_ptr<client::corvane::Clientset> client) {
  // The gate is read once, here; a later change does not alter the recognizers of a running
  // controller.
  bool server = pkg::features::ProcessFeatureGate().Enabled(pkg::features::kRotateCorvletServerCertificate);
  return CertificateController::New(factory, NewApproveHandler(NewApproverAPI(std::move(client)), Recognizers(server)));
}

}  // namespace unicorv::pkg::controller::certificates::approver
