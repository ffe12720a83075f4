/*
 * Decides from the verified client certificate, or failing that from the Authorization header,
 * whether a request counts as reserved. The certificate's verdict is worked out once and kept in
 * the connection's memo. The header belongs to the request, so it is compared anew whenever the
 * certificate does not settle the answer.
 */
#include "server/server/reserved_caller.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <memory>

#include "base/http/peer_certs.h"
#include "server/authentication/request/x509/x509.h"
#include "server/authentication/user/privileged.h"
#include "server/authentication/user/user.h"

namespace unicorv::server::server {
namespace {

namespace http = base::http;
namespace bh = base::http::bh;

// The connection memo's key for the certificate's verdict; the
// authenticators' keys count up from 1.
constexpr uint64_t kReservedCertKey = ~uint64_t{0};

bool ReservedCert(const http::ConnInfo& conn) {
  // Static, because the memo keeps a pointer to one of them after this call returns.
  static const bool kYes = true, kNo = false;
  if (conn.memo) {
    if (auto kept = conn.memo->Find(kReservedCertKey)) return *static_cast<const bool*>(kept.get());
  }
  // A missing certificate leaves this false, and that verdict is kept like a positive one.
  bool reserved = false;
  auto certs = http::HandshakeCerts(conn);
  if (certs && !certs->empty()) {
    X509* leaf = certs->front().get();
    const authentication::user::DefaultInfo who(authentication::request::x509::CommonName(leaf), std::string(),
                                                authentication::request::x509::Organizations(leaf));
    reserved = authentication::user::IsAdminOrComponent(who);
  }
  // Aliased on no owner: the memo keeps a pointer to a constant, nothing made.
  if (conn.memo) {
    conn.memo->Keep(kReservedCertKey,
                    std::shared_ptr<const void>(std::shared_ptr<const void>(), reserved ? &kYes : &kNo));
  }
  return reserved;
}

}  // namespace

bool ReservedCaller(const http::ConnInfo& conn, const bh::fields& head, const std::string& loopback_auth) {
  if (conn.peer_cert_verified && ReservedCert(conn)) return true;
  if (loopback_auth.empty()) return false;
  auto it = head.find(bh::field::authorization);
  // Equal length is required first: CRYPTO_memcmp reads loopback_auth.size() bytes from both
  // sides. Its time does not depend on where they differ.
  if (it == head.end() || it->value().size() != loopback_auth.size()) return false;
  return CRYPTO_memcmp(it->value().data(), loopback_auth.data(), loopback_auth.size()) == 0;
}

}  // namespace unicorv::server::server
