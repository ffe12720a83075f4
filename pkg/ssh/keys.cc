/*
 * Reads and writes keys for SSH use, with libssh for private keys that sign and OpenSSL for the
 * RSA keys that are generated, parsed or encoded. Private key text becomes a Signer, from memory
 * or through a file. Generated RSA keys can be encoded as private PEM, public PEM or the one-line
 * SSH form, and the public PEM can be read back by ParsePublicKeyFromFile. Failures come back as a
 * status, with no state kept between calls.
 */
#include "pkg/ssh/keys.h"

#include <libssh/libssh.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "base/file.h"
#include "machinery/reflect/json.h"

namespace unicorv::pkg::ssh {

// libssh allocates these keys, so they must go back to ssh_key_free and not to delete.
void SignerFree::operator()(ssh_key_struct* k) const { ssh_key_free(k); }

base::Result<Signer> MakePrivateKeySignerFromBytes(std::string_view pem) {
  ssh_key key = nullptr;
  // libssh expects a NUL-terminated string, which a string_view does not promise, hence the copy.
  // No passphrase or callback is supplied, so an encrypted key is not readable here.
  std::string text(pem);
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK || key == nullptr) {
    return base::InvalidArgument("error parsing SSH key: 'not a private key in PEM form'");
  }
  return Signer(key);
}

base::Result<Signer> MakePrivateKeySignerFromFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return base::InvalidArgument(fmt::format("error reading SSH key {}: '{}'", path, text.status().message()));
  return MakePrivateKeySignerFromBytes(*text);
}

base::Result<base::tls::Key> ParsePublicKeyFromFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return base::InvalidArgument(fmt::format("error reading SSH key {}: '{}'", path, text.status().message()));
  // The first block, whatever its label, is the key: a later PUBLIC KEY
  // block behind another one is not looked for.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &der, &der_len) != 1) {
    ERR_clear_error();
    return base::InvalidArgument(fmt::format("error parsing SSH key {}: 'invalid PEM format'", path));
  }
  // d2i_PUBKEY advances the pointer it is given, so a copy is passed and der still points at the
  // start of the buffer for OPENSSL_free.
  const unsigned char* p = der;
  base::tls::Key key(d2i_PUBKEY(nullptr, &p, der_len));
  // Released before the result is checked, so the failure return leaks nothing.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  if (!key) {
    return base::InvalidArgument(fmt::format("error parsing SSH key {}: '{}'", path, base::tls::CryptoError("PKIX")));
  }
  // A well-formed key of another kind, such as EC, gets this far and is refused here.
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    return base::InvalidArgument("SSH key could not be parsed as rsa public key");
  }
  return key;
}

base::Result<base::tls::Key> GenerateKey(int bits) { return base::tls::NewRSAKey(bits); }

base::Result<std::string> EncodePrivateKey(EVP_PKEY* key) { return base::tls::KeyPEM(key, base::tls::KeyForm::kTraditional); }

base::Result<std::string> EncodePublicKey(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (PEM_write_bio_PUBKEY(bio.get(), key) != 1) return base::Internal(base::tls::CryptoError("PKIX"));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // Copies the bytes out, since the BIO frees its buffer on return.
  return std::string(data, static_cast<size_t>(n));
}

namespace {

void PutString(std::string* out, std::string_view s) {
  const uint32_t n = static_cast<uint32_t>(s.size());
  // Writes the length as four big-endian bytes, then the data: "ssh-rsa" is preceded by 00 00 00
  // 07.
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>((n >> shift) & 0xff));
  out->append(s);
}

// An SSH "mpint": big-endian, with a zero byte before a set top bit.
base::Result<std::string> MPInt(EVP_PKEY* key, const char* param) {
  // Starting from null makes OpenSSL allocate the number, which is then ours to free.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &bn) != 1) return base::InvalidArgument(base::tls::CryptoError("RSA key"));
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(bn);
  // An mpint is signed, so a set top bit would read as negative. The exponent 65537 is 01 00 01
  // and stays at three bytes; a 2048-bit modulus has its top bit set and grows from 256 to 257.
  if (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x80)) bytes.insert(bytes.begin(), '\0');
  return bytes;
}

}  // namespace

base::Result<std::string> EncodeSSHKey(EVP_PKEY* key) {
  if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA) return base::InvalidArgument("not an RSA key");
  auto e = MPInt(key, OSSL_PKEY_PARAM_RSA_E);
  if (!e.ok()) return e.status();
  auto n = MPInt(key, OSSL_PKEY_PARAM_RSA_N);
  if (!n.ok()) return n.status();
  std::string wire;
  PutString(&wire, "ssh-rsa");
  // The format fixes the order as name, exponent, modulus. With a 2048-bit key and exponent 65537
  // that is 11 + 7 + 261 = 279 bytes, or 372 base64 characters.
  PutString(&wire, *e);
  PutString(&wire, *n);
  return "ssh-rsa " + machinery::reflect::Base64Encode(wire) + "\n";
}

}  // namespace unicorv::pkg::ssh
