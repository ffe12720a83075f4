// The frame of both certificate-request controllers: it queues request
// names from the shared informer and hands each request that has no
// certificate yet, as a private copy, to a handler; handler errors come
// back with the queue's back-off. The approver and the signer are two
// instances with their own handlers (approver/, signer/).
//
// Thread safety: informer threads only queue names; one name is handled by
// one worker at a time.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "client/informers/factory.h"
#include "client/listers/certificates/v1beta1/listers.h"
#include "client/util/workqueue/rate_limiting_queue.h"
#include "pkg/apis/certificates/v1beta1/types.h"
#include "pkg/controller/controller_utils.h"
#include "pkg/controller/worker_runner.h"

namespace unicorv::pkg::controller::certificates {

namespace cache = ::unicorv::client::tools::cache;
namespace capi = ::unicorv::pkg::apis::certificates::v1beta1;

using Handler = std::function<Error(capi::CertificateSigningRequest& csr)>;

class CertificateController {
 public:
  static std::shared_ptr<CertificateController> New(std::shared_ptr<cache::SharedIndexInformer> informer,
                                                    client::listers::certificates::v1beta1::CertificateSigningRequestLister lister,
                                                    Handler handler);
  static std::shared_ptr<CertificateController> New(client::informers::SharedInformerFactory& factory,
                                                    Handler handler);
  ~CertificateController();

  void Run(int workers, std::stop_token stop);
  // As Run, but returns at once: the run ends at stop, and Wait on the
  // result returns once it has.
  std::shared_ptr<::unicorv::pkg::controller::StartedWorkers> Start(int workers, std::stop_token stop);
  Error Sync(const std::string& key);
  void Enqueue(const cache::Item& obj);
  void Deleted(const cache::Item& obj);

  const std::shared_ptr<client::util::workqueue::RateLimitingInterface>& queue() const { return queue_; }

  CertificateController(client::listers::certificates::v1beta1::CertificateSigningRequestLister lister,
                        Handler handler);

 private:
  bool ProcessNextWorkItem();

  client::listers::certificates::v1beta1::CertificateSigningRequestLister lister_;
  std::function<bool()> synced_;
  Handler handler_;
  std::shared_ptr<client::util::workqueue::RateLimitingInterface> queue_;
};

// An "Approved" condition and no "Denied" one.
bool IsCertificateRequestApproved(const capi::CertificateSigningRequest& csr);
struct ApprovalCondition {
  bool approved = false, denied = false;
};
ApprovalCondition GetCertApprovalCondition(const capi::CertificateSigningRequestStatus& status);

}  // namespace unicorv::pkg::controller::certificates
