// The peer's certificates as a server connection's TLS handshake decoded
// them, kept in the connection's memo (ConnMemo) so that no request decodes
// them again.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/http/http.h"
#include "base/tls/pem.h"

namespace unicorv::base::http {

// The memo's key for them; other keepers' keys start at 1.
inline constexpr uint64_t kPeerCertsKey = 0;

// Leaf first; null when the connection kept none (no certificate, or a
// request not from a server connection).
inline std::shared_ptr<const std::vector<base::tls::Cert>> HandshakeCerts(const ConnInfo& conn) {
  if (!conn.memo) return nullptr;
  return std::static_pointer_cast<const std::vector<base::tls::Cert>>(conn.memo->Find(kPeerCertsKey));
}

}  // namespace unicorv::base::http
