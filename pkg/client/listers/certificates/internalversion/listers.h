// The internal certificates listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/apis/certificates/types.h"

namespace unicorv::pkg::client::listers::certificates::internalversion {

namespace api = ::unicorv::pkg::apis::certificates;
namespace listers = ::unicorv::client::listers;

using CertificateSigningRequestLister = listers::Lister<api::CertificateSigningRequest>;

}  // namespace unicorv::pkg::client::listers::certificates::internalversion
