/*
 * Turns an "<id>.<secret>" token into a user by fetching the secret named after the id and
 * comparing its contents. The shape is checked first, so a malformed token causes no lookup. Each
 * refusal, a failed lookup included, returns the same empty Response without an error. The user is
 * built only once all checks have passed.
 */
#include "plugin/pkg/auth/authenticator/token/bootstrap/bootstrap.h"

#include <openssl/crypto.h>

#include "base/log.h"
#include "machinery/apis/meta/v1/time.h"

namespace unicorv::plugin::pkg::auth::authenticator::token::bootstrap {

namespace user = ::unicorv::server::authentication::user;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

namespace {

bool LowerAlnum(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// A missing key reads as an empty string: without a usage entry the token is refused, without an
// expiration it does not expire.
std::string Data(const v1::Secret& s, const char* key) {
  auto it = s.Data.find(key);
  return it == s.Data.end() ? std::string() : it->second.data;
}

class TokenAuthenticator final : public authn::Token {
 public:
  // A null clock selects the real one. A clock passed in is not owned and must outlive the
  // authenticator.
  TokenAuthenticator(SecretGetter secrets, base::clock::Clock* clock)
      : secrets_(std::move(secrets)), clock_(clock ? clock : &base::clock::RealClock::Get()) {}

  authn::Response AuthenticateToken(const server::endpoints::request::Context&,
                                    std::string_view token) const override {
    // Splits at the first dot; a second one would fall into the secret part and fail the character
    // check.
    const size_t dot = token.find('.');
    if (dot == std::string_view::npos) return {};
    const std::string_view id = token.substr(0, dot), secret = token.substr(dot + 1);
    if (!LowerAlnum(id, 6) || !LowerAlnum(secret, 16)) return {};

    auto s = secrets_(kSecretPrefix + std::string(id));
    if (!s.ok()) return {};
    if (s->ObjectMeta.DeletionTimestamp) return {};
    if (s->Type != kSecretType) return {};
    const std::string want = Data(*s, kTokenSecretKey);
    // CRYPTO_memcmp takes the same time wherever the bytes differ. It reads want.size() bytes from
    // both sides, so the lengths must be compared first.
    if (want.size() != secret.size() || CRYPTO_memcmp(want.data(), secret.data(), want.size()) != 0) return {};
    if (Data(*s, kTokenIDKey) != id) return {};
    if (Data(*s, kUsageAuthenticationKey) != "true") return {};
    const std::string exp = Data(*s, kExpirationKey);
    if (!exp.empty()) {
      auto t = metav1::Time::ParseRFC3339(exp);
      // An unreadable expiry counts as expired.
      if (!t.ok()) return {};
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
      // The expiry second itself is already too late: at 1000, an expiry of 1000 is refused and
      // 1001 accepted.
      if (t->UnixSeconds() <= now) return {};
    }
    std::vector<std::string> groups = {kGroup};
    const std::string extra = Data(*s, kExtraGroupsKey);
    size_t start = 0;
    // Empty pieces, as in "a,,b", fail the prefix test and drop out.
    while (start < extra.size()) {
      size_t end = extra.find(',', start);
      if (end == std::string::npos) end = extra.size();
      std::string g = extra.substr(start, end - start);
      // Only the bootstrappers' own groups may be added.
      if (g.starts_with("system:bootstrappers:")) groups.push_back(std::move(g));
      start = end + 1;
    }
    authn::Response r;
    r.ok = true;
    r.user = user::MakeInfo(kUserPrefix + std::string(id), "", std::move(groups));
    return r;
  }

 private:
  SecretGetter secrets_;
  base::clock::Clock* clock_;
};

}  // namespace

authn::TokenPtr NewTokenAuthenticator(SecretGetter secrets, base::clock::Clock* clock) {
  return std::make_shared<const TokenAuthenticator>(std::move(secrets), clock);
}

}  // namespace unicorv::plugin::pkg::auth::authenticator::token::bootstrap
