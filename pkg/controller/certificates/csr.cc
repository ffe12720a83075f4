/*
 * Translates between PEM certificate requests and plain strings by way of OpenSSL. ParseCSR takes
 * a request apart into its subject, its alternative names and the request object, while NewCSRPEM
 * builds and signs one from the same structure. NewAltNames makes the alternative names as typed
 * entries and not from configuration text. Most of the care here goes into ownership: each OpenSSL
 * object is freed on the early returns too, or handed to an owner that frees it.
 */
#include "pkg/controller/certificates/csr.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "pkg/apis/certificates/types.h"

namespace unicorv::pkg::controller::certificates {

namespace {

// Converts the ASN.1 string to UTF-8 in a buffer that OpenSSL allocates and this function frees. A
// negative length means that the conversion failed, and the result is then empty.
std::string Text(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0) return {};
  std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return r;
}

std::string IPText(const ASN1_OCTET_STRING* s) {
  char buf[INET6_ADDRSTRLEN] = {};
  const int len = ASN1_STRING_length(s);
  const unsigned char* d = ASN1_STRING_get0_data(s);
  if (len == 4) inet_ntop(AF_INET, d, buf, sizeof(buf));
  if (len == 16) inet_ntop(AF_INET6, d, buf, sizeof(buf));
  return buf;
}

// Takes `value`, freeing it when it cannot be added.
bool Push(GENERAL_NAMES* names, int type, ASN1_STRING* value) {
  // Accepting null lets callers nest the allocation in the call and check for failure once.
  if (value == nullptr) return false;
  GENERAL_NAME* n = GENERAL_NAME_new();
  if (n == nullptr) {
    ASN1_STRING_free(value);
    return false;
  }
  // From here on n owns value, so freeing n frees both; freeing value as well would be a double
  // free.
  GENERAL_NAME_set0_value(n, type, value);
  if (!sk_GENERAL_NAME_push(names, n)) {
    GENERAL_NAME_free(n);
    return false;
  }
  return true;
}

// Null on failure, which Push turns into false.
ASN1_STRING* IA5(const std::string& text) {
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  if (s != nullptr && !ASN1_STRING_set(s, text.data(), static_cast<int>(text.size()))) {
    ASN1_IA5STRING_free(s);
    return nullptr;
  }
  return s;
}

}  // namespace

base::Result<AltNames> NewAltNames(const std::vector<std::string>& dns, const std::vector<std::string>& emails,
                                   const std::vector<std::string>& ips) {
  AltNames names(GENERAL_NAMES_new(), GENERAL_NAMES_free);
  if (!names) return base::Internal("unable to make the alternative names");
  for (const auto& d : dns) {
    if (!Push(names.get(), GEN_DNS, IA5(d))) return base::Internal("unable to add a DNS name");
  }
  for (const auto& e : emails) {
    if (!Push(names.get(), GEN_EMAIL, IA5(e))) return base::Internal("unable to add an e-mail address");
  }
  for (const auto& ip : ips) {
    unsigned char buf[16];
    int len = 0;
    if (inet_pton(AF_INET, ip.c_str(), buf) == 1) {
      len = 4;
    } else if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
      len = 16;
    } else {
      return base::InvalidArgument("bad IP address " + ip);
    }
    ASN1_OCTET_STRING* o = ASN1_OCTET_STRING_new();
    if (o != nullptr && !ASN1_OCTET_STRING_set(o, buf, len)) {
      ASN1_OCTET_STRING_free(o);
      // Cleared after the free, so that Push sees a failure and not a dangling pointer.
      o = nullptr;
    }
    if (!Push(names.get(), GEN_IPADD, o)) return base::Internal("unable to add an IP address");
  }
  return names;
}

base::Result<ParsedCSR> ParseCSR(std::string_view pem) {
  // Decoded and parsed by the rules the API server checked the request with.
  namespace api = ::unicorv::pkg::apis::certificates;
  UNICORV_ASSIGN_OR_RETURN(api::ParsedCSR parsed, api::ParseCSRBytes(std::string(pem)));
  ParsedCSR out;
  // The copy gives the result a request of its own, since parsed ends with this function.
  out.req.reset(X509_REQ_dup(static_cast<X509_REQ*>(parsed.native())), X509_REQ_free);
  if (!out.req) return base::Internal("unable to copy the certificate request");
  const X509_NAME* subject = X509_REQ_get_subject_name(out.req.get());
  // When the subject repeats a field, the last common name wins, while every organization is kept
  // in order.
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    if (nid == NID_commonName) out.common_name = Text(X509_NAME_ENTRY_get_data(e));
    if (nid == NID_organizationName) out.organizations.push_back(Text(X509_NAME_ENTRY_get_data(e)));
  }
  // The returned stack belongs to the caller and is freed below, extensions included.
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(out.req.get());
  if (exts != nullptr) {
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
    // The names are null when no alternative names could be read; the loop is then skipped, and
    // the free below accepts null.
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
      if (n->type == GEN_DNS) out.dns_names.push_back(Text(n->d.dNSName));
      if (n->type == GEN_EMAIL) out.email_addresses.push_back(Text(n->d.rfc822Name));
      if (n->type == GEN_IPADD) out.ip_addresses.push_back(IPText(n->d.iPAddress));
    }
    GENERAL_NAMES_free(names);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  return out;
}

base::Result<std::string> NewCSRPEM(const ParsedCSR& want, EVP_PKEY* key) {
  Req req(X509_REQ_new(), X509_REQ_free);
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  auto add = [&](const char* field, const std::string& v) {
    // The two -1 arguments take the length from the terminator and append at the end, and the 0
    // starts a new name component. The subject thus keeps the order of the calls, organizations
    // before the common name.
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.c_str()), -1, -1,
                               0);
  };
  for (const auto& o : want.organizations) add("O", o);
  if (!want.common_name.empty()) add("CN", want.common_name);
  UNICORV_ASSIGN_OR_RETURN(auto names, NewAltNames(want.dns_names, want.email_addresses, want.ip_addresses));
  // Without names the request gets no extension at all, not an empty one.
  if (sk_GENERAL_NAME_num(names.get()) > 0) {
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
    if (ext == nullptr) {
      sk_X509_EXTENSION_free(exts);
      return base::Internal("unable to encode the alternative names");
    }
    // The stack takes over ext here, so the one pop_free below releases both once the request has
    // its encoded copy.
    sk_X509_EXTENSION_push(exts, ext);
    X509_REQ_add_extensions(req.get(), exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  // The key, like the names, must be in place before signing, because the signature covers them.
  X509_REQ_set_pubkey(req.get(), key);
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) == 0) return base::Internal("unable to sign the request");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509_REQ(bio.get(), req.get());
  char* data = nullptr;
  // The data pointer looks into the BIO's own memory, so the text is copied out before the BIO is
  // freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace unicorv::pkg::controller::certificates
