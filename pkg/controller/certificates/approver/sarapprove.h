// The approver of node agents' certificate requests: a request it
// recognises (a node client certificate, its own or any; a node's own
// server certificate when the server-certificate rotation gate is on) is
// approved when a SubjectAccessReview allows its requester to create the
// matching subresource of "certificatesigningrequests". It never denies:
// other requests are left for someone else.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/apis/authorization/types.h"
#include "pkg/controller/certificates/certificate_controller.h"
#include "pkg/controller/certificates/csr.h"

namespace unicorv::pkg::controller::certificates::approver {

// The approver's API calls.
class ApproverAPI {
 public:
  virtual ~ApproverAPI() = default;
  virtual std::pair<apis::authorization::SubjectAccessReview, Error> CreateSubjectAccessReview(
      const apis::authorization::SubjectAccessReview& sar) = 0;
  virtual Error UpdateApproval(const capi::CertificateSigningRequest& csr) = 0;
};
std::shared_ptr<ApproverAPI> NewApproverAPI(std::shared_ptr<client::corvane::Clientset> cs);

struct Recognizer {
  std::function<bool(const capi::CertificateSigningRequest&, const ParsedCSR&)> recognize;
  apis::authorization::ResourceAttributes permission;
  std::string success_message;
};

// The recognisers in the order tried; the server one only with the gate.
std::vector<Recognizer> Recognizers(bool server_certificates);

// The handler of the approving controller.
Handler NewApproveHandler(std::shared_ptr<ApproverAPI> api, std::vector<Recognizer> recognizers);

std::shared_ptr<CertificateController> NewCSRApprovingController(client::informers::SharedInformerFactory& factory,
                                                                 std::shared_ptr<client::corvane::Clientset> client);

}  // namespace unicorv::pkg::controller::certificates::approver
