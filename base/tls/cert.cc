/*
 * Builds X.509 certificates with OpenSSL and answers questions about existing ones. MakeCert fills
 * in serial, subject, issuer, dates, key and extensions and signs last, since the signature covers
 * all of them. AddHosts sorts host strings into the request's address and name lists, which
 * MakeCert passes to NewAltNamesExt. The checks return a Status and clear OpenSSL's error queue
 * where a failed call may have filled it.
 */
#include "base/tls/cert.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <memory>

namespace unicorv::base::tls {
namespace {

struct BigNumFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};

// Parses `value` as OpenSSL configuration text, in which commas separate items and a leading
// "critical," sets the flag. X509_add_ext stores a copy, so the extension is freed here whether or
// not it was added.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// An empty value adds nothing and counts as success. OpenSSL refuses text that is not valid UTF-8
// or is longer than the field allows, 64 characters for both O and CN.
bool AddName(X509_NAME* name, const char* field, const std::string& value) {
  return value.empty() || X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                                     reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                                     0) == 1;
}

bool SetSerial(X509* cert, int64_t serial) {
  if (serial != 0) return ASN1_INTEGER_set_int64(X509_get_serialNumber(cert), serial) == 1;
  std::unique_ptr<BIGNUM, BigNumFree> bn(BN_new());
  // The top bits are left to chance, so the number may come out shorter than 128 bits.
  return bn && BN_rand(bn.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
         BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

std::string HostPart(const std::string& h) {
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    return end == std::string::npos ? h : h.substr(1, end - 1);
  }
  size_t colon = h.find(':');
  if (colon != std::string::npos && h.find(':', colon + 1) == std::string::npos) return h.substr(0, colon);
  return h;  // a bare v6 address or a name
}

struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};

// Ownership moves inward step by step: the address or name belongs to `g` once set, and `g`
// belongs to `names` once pushed. Each failure path frees just what has not been handed on yet.
bool PushName(GENERAL_NAMES* names, const std::string& value, bool ip) {
  GENERAL_NAME* g = GENERAL_NAME_new();
  if (g == nullptr) return false;
  if (ip) {
    ASN1_OCTET_STRING* addr = a2i_IPADDRESS(value.c_str());
    if (addr == nullptr) {
      GENERAL_NAME_free(g);
      return false;
    }
    GENERAL_NAME_set0_value(g, GEN_IPADD, addr);
  } else {
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    if (dns == nullptr || ASN1_STRING_set(dns, value.data(), static_cast<int>(value.size())) != 1) {
      ASN1_IA5STRING_free(dns);
      GENERAL_NAME_free(g);
      return false;
    }
    GENERAL_NAME_set0_value(g, GEN_DNS, dns);
  }
  if (sk_GENERAL_NAME_push(names, g) == 0) {
    GENERAL_NAME_free(g);
    return false;
  }
  return true;
}

}  // namespace

X509_EXTENSION* NewAltNamesExt(const std::vector<std::string>& first, bool first_ips,
                               const std::vector<std::string>& second, bool second_ips) {
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(sk_GENERAL_NAME_new_null());
  if (!names) return nullptr;
  for (const auto& v : first) {
    if (!PushName(names.get(), v, first_ips)) return nullptr;
  }
  for (const auto& v : second) {
    if (!PushName(names.get(), v, second_ips)) return nullptr;
  }
  // The extension holds its own encoded copy, so the list can be freed on return. The 0 marks it
  // as not critical.
  return X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
}

void AddHosts(CertRequest& r, const std::vector<std::string>& hosts) {
  for (const auto& h : hosts) {
    std::string host = HostPart(h);
    if (host.empty()) continue;
    unsigned char buf[16];
    // inet_pton takes only complete addresses, so "10.1" becomes a DNS name. The 16 bytes hold
    // either family.
    bool ip = inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
    (ip ? r.ips : r.dns_names).push_back(host);
  }
}

Result<Cert> MakeCert(const CertRequest& r, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  // Versions count from 0, so 2 means X.509 v3, the version that allows extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !SetSerial(cert.get(), r.serial)) {
    return Internal(CryptoError("certificate serial number"));
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!AddName(name, "O", r.organization) || !AddName(name, "CN", r.common_name)) {
    return InvalidArgument(CryptoError("certificate subject"));
  }
  // A self-signed certificate is its own signer, so its subject must be complete before it is
  // copied as the issuer below.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), std::chrono::seconds(r.validity).count());
  X509_set_pubkey(cert.get(), key);

  bool ok = AddExt(cert.get(), signer, NID_key_usage, "critical," + r.key_usage) &&
            (r.ext_key_usage.empty() || AddExt(cert.get(), signer, NID_ext_key_usage, r.ext_key_usage)) &&
            AddExt(cert.get(), signer, NID_basic_constraints, r.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (ok && (!r.ips.empty() || !r.dns_names.empty())) {
    X509_EXTENSION* san = NewAltNamesExt(r.ips, true, r.dns_names, false);
    // As in AddExt, the certificate keeps a copy; freeing a null extension does nothing.
    ok = san != nullptr && X509_add_ext(cert.get(), san, -1) == 1;
    X509_EXTENSION_free(san);
  }
  if (!ok) return InvalidArgument(CryptoError("certificate extensions"));
  const EVP_MD* md = r.digest == Digest::kSHA512 ? EVP_sha512() : EVP_sha256();
  // X509_sign returns the signature's size, so any positive value is success.
  if (X509_sign(cert.get(), issuer ? issuer_key : key, md) <= 0) return Internal(CryptoError("sign certificate"));
  return cert;
}

Status CheckKeyMatches(X509* cert, EVP_PKEY* key) {
  if (X509_check_private_key(cert, key) != 1) {
    // Errors left in the thread's queue could otherwise be reported by a later, unrelated OpenSSL
    // call.
    ERR_clear_error();
    return InvalidArgument("the private key does not match the certificate's public key");
  }
  return OkStatus();
}

Status CheckValidNow(X509* cert) {
  // The comparison counts a time equal to now as past: a certificate starting this second is
  // already valid, and one ending this second has expired.
  if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0) return InvalidArgument("the certificate is not valid yet");
  if (X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0) return InvalidArgument("the certificate has expired");
  return OkStatus();
}

Status CheckIssuedBy(X509* cert, X509* ca) {
  EVP_PKEY* ca_key = X509_get0_pubkey(ca);
  // The first test compares names and related fields but no signature; another authority could
  // bear the same name, so the signature is verified with the authority's key too. That key is
  // borrowed from `ca` and not freed.
  if (X509_check_issued(ca, cert) != X509_V_OK || ca_key == nullptr || X509_verify(cert, ca_key) != 1) {
    ERR_clear_error();
    return InvalidArgument("the certificate is not signed by the authority");
  }
  return OkStatus();
}

std::vector<std::string> CertIPs(X509* cert) {
  std::vector<std::string> ips;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // Null also covers an extension that does not decode, so the caller sees an empty list in that
  // case too.
  if (names == nullptr) return ips;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_IPADD) continue;
    const ASN1_OCTET_STRING* ip = n->d.iPAddress;
    char buf[INET6_ADDRSTRLEN] = {};
    // The length alone tells the family: 4 bytes for v4, 16 for v6. Entries of another length are
    // skipped.
    if (ip->length == 4) {
      inet_ntop(AF_INET, ip->data, buf, sizeof buf);
    } else if (ip->length == 16) {
      inet_ntop(AF_INET6, ip->data, buf, sizeof buf);
    } else {
      continue;
    }
    ips.emplace_back(buf);
  }
  GENERAL_NAMES_free(names);
  return ips;
}

}  // namespace unicorv::base::tls
