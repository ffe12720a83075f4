/*
 * Gets a certificate and key from the transport package's SelfCert and returns their files as a
 * TLSInfo marked self-signed, or the error.
 */
#include "hoard/embed/selfcert.h"

#include "hoard/pkg/transport/transport.h"

namespace unicorv::hoard::embed {

base::Result<TLSInfo> SelfCert(const std::string& dir, const std::vector<std::string>& hosts) {
  UNICORV_ASSIGN_OR_RETURN(auto made, pkg::transport::SelfCert(dir, hosts));
  TLSInfo info;
  info.CertFile = made.CertFile;
  info.KeyFile = made.KeyFile;
  info.SelfCert = true;
  return info;
}

}  // namespace unicorv::hoard::embed
