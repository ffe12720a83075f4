// The certificates/v1beta1 listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/apis/certificates/v1beta1/types.h"
#include "pkg/apis/certificates/v1beta1/register.h"

namespace unicorv::client::listers::certificates::v1beta1 {

namespace api = ::unicorv::pkg::apis::certificates::v1beta1;

using CertificateSigningRequestLister = Lister<api::CertificateSigningRequest>;

}  // namespace unicorv::client::listers::certificates::v1beta1
