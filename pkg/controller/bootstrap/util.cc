/*
 * Reads bootstrap token secrets without changing them: checks a name, fetches a data entry and
 * judges expiry from it against the caller's clock.
 */
#include "pkg/controller/bootstrap/util.h"

#include "base/log.h"
#include "machinery/apis/meta/v1/time.h"

namespace unicorv::pkg::controller::bootstrap {

// The length must be 22, 16 for the prefix and 6 for the ID: "bootstrap-token-abc123" gives
// "abc123", while "bootstrap-token-ABC123" gives nullopt because of its capitals.
std::optional<std::string> ParseSecretName(const std::string& name) {
  const std::string prefix = kBootstrapTokenSecretPrefix;
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string id = name.substr(prefix.size());
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  return id;
}

std::string SecretData(const v1::Secret& s, const std::string& key) {
  auto it = s.Data.find(key);
  return it == s.Data.end() ? std::string() : it->second.data;
}

bool IsSecretExpired(const v1::Secret& s, const base::clock::PassiveClock& clock) {
  const std::string text = SecretData(s, kBootstrapTokenExpirationKey);
  // An absent and an empty entry look alike here, and both mean no expiry.
  if (text.empty()) return false;
  auto at = machinery::apis::meta::v1::Time::ParseRFC3339(text);
  if (!at.ok()) {
    UNICORV_V(3)("Unparseable expiration time ({}) in {}/{} Secret: {}. Treating as expired.", text,
                 s.ObjectMeta.Namespace, s.ObjectMeta.Name, at.status().message());
    return true;
  }
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  // Unix takes seconds and the rest apart: 1500000000250000000 ns becomes 1500000000 and
  // 250000000.
  const int64_t sec = now / 1000000000, nsec = now % 1000000000;
  const auto now_t = machinery::apis::meta::v1::Time::Unix(sec, nsec);
  // The comparison is strict: a token expiring exactly now is still kept.
  if (at->Before(now_t)) {
    UNICORV_V(3)("Expired bootstrap token in {}/{} Secret: {}", s.ObjectMeta.Namespace, s.ObjectMeta.Name, text);
    return true;
  }
  return false;
}

}  // namespace unicorv::pkg::controller::bootstrap
