// The internal certificates informers.
#pragma once

#include "client/informers/typed_informer.h"
#include "pkg/client/listers/certificates/internalversion/listers.h"
#include "pkg/client/clientset_generated/internalclientset/clientset.h"

namespace unicorv::pkg::client::informers::informers_generated::internalversion::certificates::internalversion {

namespace api = ::unicorv::pkg::apis::certificates;
namespace listers = ::unicorv::pkg::client::listers::certificates::internalversion;
namespace inf = ::unicorv::client::informers;
using CS = ::unicorv::pkg::client::clientset_generated::internalclientset::Clientset;

using CertificateSigningRequestInformer = inf::TypedInformer<api::CertificateSigningRequest, listers::CertificateSigningRequestLister, CS>;

class Interface {
 public:
  explicit Interface(inf::internalinterfaces::SharedInformerFactoryFor<CS>* f) : f_(f) {}
  CertificateSigningRequestInformer CertificateSigningRequests() const {
    return {f_, inf::NewInformer<api::CertificateSigningRequest, CS>([](const CS& cs) { return cs.Certificates()->CertificateSigningRequests(); }),
            {::unicorv::pkg::apis::certificates::kGroupName, "certificatesigningrequest"}};
  }

 private:
  inf::internalinterfaces::SharedInformerFactoryFor<CS>* f_;
};

}  // namespace unicorv::pkg::client::informers::informers_generated::internalversion::certificates::internalversion
