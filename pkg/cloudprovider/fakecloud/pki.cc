/*
 * Creates a temporary directory, makes a CA and a server certificate issued by it in memory, and
 * writes the PEM files last. The CA's key is not written out, so nothing further can be signed
 * once New returns.
 */
#include "pkg/cloudprovider/fakecloud/pki.h"

#include <stdlib.h>

#include <filesystem>

#include "base/file.h"
#include "base/tls/cert.h"
#include "base/tls/pem.h"

namespace unicorv::pkg::cloudprovider::fakecloud {

base::Result<std::unique_ptr<Pki>> Pki::New() {
  std::unique_ptr<Pki> p(new Pki());
  std::string tmpl = (std::filesystem::temp_directory_path() / "fakecloud-pki-XXXXXX").string();
  // mkdtemp replaces the six X in place, so tmpl holds the real name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::ErrnoStatus(errno, "mkdtemp " + tmpl);
  // Set before the steps that can fail, so an early return destroys p and its destructor removes
  // the directory.
  p->dir = tmpl;
  UNICORV_ASSIGN_OR_RETURN(auto ca_key, base::tls::NewECKey("prime256v1"));
  base::tls::CertRequest ca_req;
  ca_req.common_name = "fakecloud-ca";
  ca_req.is_ca = true;
  ca_req.key_usage = "keyCertSign,cRLSign,digitalSignature";
  ca_req.ext_key_usage = "";
  UNICORV_ASSIGN_OR_RETURN(auto ca, base::tls::MakeCert(ca_req, ca_key.get()));
  UNICORV_ASSIGN_OR_RETURN(auto key, base::tls::NewECKey("prime256v1"));
  base::tls::CertRequest req;
  req.common_name = "fakecloud";
  req.ips = {"127.0.0.1"};
  req.dns_names = {"localhost"};
  UNICORV_ASSIGN_OR_RETURN(auto cert, base::tls::MakeCert(req, key.get(), ca.get(), ca_key.get()));
  UNICORV_ASSIGN_OR_RETURN(p->ca_pem, base::tls::CertPEM(ca.get()));
  UNICORV_ASSIGN_OR_RETURN(auto cert_pem, base::tls::CertPEM(cert.get()));
  UNICORV_ASSIGN_OR_RETURN(auto key_pem, base::tls::KeyPEM(key.get()));
  p->ca_file = p->dir + "/ca.crt";
  p->cert_file = p->dir + "/server.crt";
  p->key_file = p->dir + "/server.key";
  UNICORV_RETURN_IF_ERROR(base::WriteFileAtomic(p->ca_file, p->ca_pem, 0600));
  UNICORV_RETURN_IF_ERROR(base::WriteFileAtomic(p->cert_file, cert_pem, 0600));
  UNICORV_RETURN_IF_ERROR(base::WriteFileAtomic(p->key_file, key_pem, 0600));
  return p;
}

Pki::~Pki() {
  std::error_code ec;
  // An empty dir means no directory was made. The error_code overload keeps a filesystem error
  // from being thrown out of the destructor.
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

}  // namespace unicorv::pkg::cloudprovider::fakecloud
