// The certificates/v1beta1 informers: one shared informer and lister per kind.
#pragma once

#include "client/informers/typed_informer.h"
#include "client/listers/certificates/v1beta1/listers.h"

namespace unicorv::client::informers::certificates::v1beta1 {

namespace api = ::unicorv::pkg::apis::certificates::v1beta1;
namespace listers = ::unicorv::client::listers::certificates::v1beta1;

using CertificateSigningRequestInformer = TypedInformer<api::CertificateSigningRequest, listers::CertificateSigningRequestLister>;

class Interface : public VersionAccessor<> {
 public:
  using VersionAccessor::VersionAccessor;
  CertificateSigningRequestInformer CertificateSigningRequests() const {
    // Signing requests are cluster-scoped, so the client call takes no namespace and the lister is
    // read directly, as in Lister().Get("z"). The group and the singular word given here name the
    // kind when that Get misses: the word, a dot, the group, then the quoted name.
    return {f_, NewInformer<api::CertificateSigningRequest>([](const corvane::Clientset& cs) { return cs.CertificatesV1beta1()->CertificateSigningRequests(); }),
            {::unicorv::pkg::apis::certificates::v1beta1::SchemeGroupVersion().Group, "certificatesigningrequest"}};
  }
};

}  // namespace unicorv::client::informers::certificates::v1beta1
