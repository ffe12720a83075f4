// A TLS server's context: the default certificate and those chosen by the
// client's server name, client certificate modes, and ALPN.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "base/http/conn.h"
#include "base/http/peer_chains.h"
#include "base/http/tls_pair.h"
#include "base/http/tls_records.h"
#include "base/log.h"
#include "base/tls/pem.h"

namespace unicorv::base::http::internal {

namespace {

// The certificates of one context, kept with it.
struct CertSet {
  std::vector<KeyPair> pairs;  // pairs[0] is the default, unless a provider is
  std::unique_ptr<ProvidedPair> provided;  // the default at each handshake
  std::map<std::string, size_t, std::less<>> by_name;
  bool http2 = false;
};

int CertSetIndex() {
  static int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<CertSet*>(p);
      });
  return index;
}

// A subdomain name as resource names are (lower-case letters, digits and
// '-' in dot-separated labels, at most 253 in all), as a name taken from a
// certificate's common name must be. Its labels have no length bound of
// their own, as in the resource name rule.
bool IsHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-')) {
        return false;
      }
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The names a certificate serves by itself: its common name when that is
// "*" or a (wildcard) host name, and its DNS alternative names.
std::vector<std::string> OwnNames(X509* cert) {
  std::vector<std::string> out;
  char cn[256];
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof(cn)) > 0) {
    std::string_view name(cn);
    std::string_view bare = name.substr(0, 2) == "*." ? name.substr(2) : name;
    if (name == "*" || IsHostName(bare)) out.emplace_back(name);
  }
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
    if (gn->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = gn->d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                     static_cast<size_t>(ASN1_STRING_length(dns)));
  }
  GENERAL_NAMES_free(sans);
  return out;
}

// The pair for a client's server name: exact, then with its first labels
// made "*" one after another; npos without a hit.
size_t Lookup(const CertSet& set, std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return std::string::npos;
  if (auto it = set.by_name.find(name); it != set.by_name.end()) return it->second;
  std::vector<std::string> labels;
  for (size_t start = 0;;) {
    size_t dot = name.find('.', start);
    labels.push_back(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  for (size_t stars = 1; stars <= labels.size(); ++stars) {
    std::string candidate;
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i) candidate += '.';
      candidate += i < stars ? "*" : labels[i];
    }
    if (auto it = set.by_name.find(candidate); it != set.by_name.end()) return it->second;
  }
  return std::string::npos;
}

// After the ClientHello: the certificate for the name the client asked for.
// A provider's pair is taken afresh for every handshake that does not ask
// for a name of its own; a failing provider fails that handshake alone.
int ChooseCert(SSL* ssl, void*) {
  auto* set = static_cast<CertSet*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), CertSetIndex()));
  if (!set) return 1;
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  size_t i = name && !set->by_name.empty() ? Lookup(*set, name) : std::string::npos;
  if (i != std::string::npos && (i != 0 || set->provided)) return Use(nullptr, ssl, set->pairs[i]).ok() ? 1 : 0;
  if (!set->provided) return 1;  // the default is in place
  auto pair = set->provided->Get();
  if (pair.ok() && !*pair) pair = base::Unavailable("tls: certificate provider: no certificate");
  if (!pair.ok()) {
    UNICORV_V(2)("http: TLS server certificate: {}", pair.status().message());
    return 0;
  }
  return Use(nullptr, ssl, **pair).ok() ? 1 : 0;
}

// The protocols a client offered, in ALPN's wire form, kept on its session.
int OfferedIndex() {
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(p); });
  return index;
}

// "h2" (when served) before "http/1.1"; a client offering neither goes on
// without ALPN.
int SelectProtocol(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void*) {
  auto* set = static_cast<CertSet*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), CertSetIndex()));
  if (set && set->http2) {
    delete static_cast<std::string*>(SSL_get_ex_data(ssl, OfferedIndex()));
    SSL_set_ex_data(ssl, OfferedIndex(), new std::string(reinterpret_cast<const char*>(in), inlen));
  }
  static const unsigned char kBoth[] = "\x02h2\x08http/1.1";
  static const unsigned char kHttp1[] = "\x08http/1.1";
  const unsigned char* ours = set && set->http2 ? kBoth : kHttp1;
  unsigned int ours_len = set && set->http2 ? sizeof(kBoth) - 1 : sizeof(kHttp1) - 1;
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, ours, ours_len, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

bool OffersProtocol(SSL* ssl, std::string_view name) {
  const auto* offered = static_cast<const std::string*>(SSL_get_ex_data(ssl, OfferedIndex()));
  if (!offered) return false;
  std::string_view rest(*offered);
  while (!rest.empty()) {
    size_t n = static_cast<unsigned char>(rest[0]);
    if (n + 1 > rest.size()) return false;
    if (rest.substr(1, n) == name) return true;
    rest.remove_prefix(n + 1);
  }
  return false;
}

base::Result<std::unique_ptr<ssl::context>> ServerTlsContext(const TlsFiles& f) {
  ServerOptions o;
  o.tls = f;
  return ServerTlsContext(o);
}

base::Result<std::unique_ptr<ssl::context>> ServerTlsContext(const ServerOptions& o) {
  if (!o.tls) return InvalidArgument("tls: no TLS settings");
  const TlsFiles& f = *o.tls;
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* raw = ctx->native_handle();
  SSL_CTX_set_min_proto_version(raw, std::max(o.min_tls_version, TLS1_2_VERSION));
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::single_dh_use);
  if (!o.cipher_list.empty() && SSL_CTX_set_cipher_list(raw, o.cipher_list.c_str()) != 1) {
    return InvalidArgument(base::tls::CryptoError("tls: cipher list " + o.cipher_list));
  }

  auto set = std::make_unique<CertSet>();
  set->http2 = o.http2;
  bool has_default = !f.cert_file.empty() || !f.cert_pem.empty();
  if (f.cert_provider) {
    set->provided = std::make_unique<ProvidedPair>(f.cert_provider);
  } else if (has_default) {
    if (f.key_file.empty() && f.key_pem.empty()) return InvalidArgument("tls: a server needs a certificate and a key file");
    UNICORV_ASSIGN_OR_RETURN(auto kp, LoadPair(f.cert_file, f.key_file, f.cert_pem, f.key_pem));
    set->pairs.push_back(std::move(kp));
  } else if (o.sni_certs.empty()) {
    return InvalidArgument("tls: a server needs a certificate and a key file");
  }
  size_t first_sni = set->pairs.size();
  for (const auto& nc : o.sni_certs) {
    if (nc.cert_file.empty() && nc.cert_pem.empty()) return InvalidArgument("empty SNI certificate, skipping");
    auto kp = LoadPair(nc.cert_file, nc.key_file, nc.cert_pem, nc.key_pem);
    if (!kp.ok()) return InvalidArgument("parse error for SNI certificate: " + kp.status().message());
    set->pairs.push_back(std::move(kp).value());
  }
  // Names taken from certificates first, explicit ones over them; in each
  // pass the earlier entry wins.
  for (size_t i = o.sni_certs.size(); i-- > 0;) {
    if (!o.sni_certs[i].names.empty()) continue;
    for (auto& n : OwnNames(set->pairs[first_sni + i].leaf.get())) set->by_name[n] = first_sni + i;
  }
  for (size_t i = o.sni_certs.size(); i-- > 0;) {
    for (const auto& n : o.sni_certs[i].names) set->by_name[n] = first_sni + i;
  }
  if (!set->provided) UNICORV_RETURN_IF_ERROR(Use(raw, nullptr, set->pairs[0]));

  if (f.client_cert_auth || f.request_client_cert) {
    if (!f.trusted_ca_pem.empty()) {
      UNICORV_ASSIGN_OR_RETURN(std::vector<base::tls::Cert> cas, base::tls::ParseCertsPEM(f.trusted_ca_pem));
      if (cas.empty()) return InvalidArgument("tls: client certificate checks need a trusted CA");
      UNICORV_ASSIGN_OR_RETURN(base::tls::CertPool pool, base::tls::NewCertPool(cas));
      SSL_CTX_set_cert_store(raw, pool.release());
      // Tell clients which CAs we accept, so they pick the right certificate;
      // an authority given twice is named once.
      for (size_t i = 0; i < cas.size(); ++i) {
        bool seen = false;
        for (size_t j = 0; j < i && !seen; ++j) {
          seen = X509_NAME_cmp(X509_get_subject_name(cas[i].get()), X509_get_subject_name(cas[j].get())) == 0;
        }
        if (!seen) SSL_CTX_add_client_CA(raw, cas[i].get());
      }
    } else {
      if (f.trusted_ca_file.empty()) {
        return InvalidArgument("tls: client certificate checks need a trusted CA file");
      }
      if (SSL_CTX_load_verify_locations(raw, f.trusted_ca_file.c_str(), nullptr) != 1) {
        return InvalidArgument(base::tls::CryptoError("tls: load CA " + f.trusted_ca_file));
      }
      STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(f.trusted_ca_file.c_str());
      if (names) SSL_CTX_set_client_CA_list(raw, names);
    }
    if (f.client_cert_auth) {
      SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    } else {
      // Asked for, never refused: the chain is checked after the handshake.
      SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    }
    // A resumed session brings no certificates: every connection shows its
    // chain afresh.
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(raw, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(raw, 0);
    SharePeerChains(raw);
  } else {
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  }
  SSL_CTX_set_cert_cb(raw, ChooseCert, nullptr);
  KeepTrafficSecrets(raw);
  SSL_CTX_set_alpn_select_cb(raw, SelectProtocol, nullptr);
  SSL_CTX_set_ex_data(raw, CertSetIndex(), set.release());
  ERR_clear_error();
  return ctx;
}

}  // namespace unicorv::base::http::internal
