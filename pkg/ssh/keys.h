// The RSA keys of the SSH tunnels: generated, written as PEM ("RSA PRIVATE
// KEY" in PKCS #1, "PUBLIC KEY" in PKIX), read back, and turned into the
// authorized-keys line that nodes install, and into the signer (the libssh
// key) that authenticates the tunnels.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/tls/pem.h"

struct ssh_key_struct;

namespace unicorv::pkg::ssh {

struct SignerFree {
  void operator()(ssh_key_struct* k) const;
};
using Signer = std::unique_ptr<ssh_key_struct, SignerFree>;

base::Result<Signer> MakePrivateKeySignerFromFile(const std::string& path);
base::Result<Signer> MakePrivateKeySignerFromBytes(std::string_view pem);

// The RSA public key of the first PEM block of a file ("PUBLIC KEY").
base::Result<base::tls::Key> ParsePublicKeyFromFile(const std::string& path);

// A new RSA key from the system's random source; it holds its public half.
base::Result<base::tls::Key> GenerateKey(int bits);
base::Result<std::string> EncodePrivateKey(EVP_PKEY* key);
base::Result<std::string> EncodePublicKey(EVP_PKEY* key);
// "ssh-rsa <base64 of the key's SSH wire form>\n".
base::Result<std::string> EncodeSSHKey(EVP_PKEY* key);

}  // namespace unicorv::pkg::ssh
