// Who the caller is (basic credentials or the TLS client certificate) and
// whether it may administer or read and write a key.

#include "base/log.h"
#include "base/strings/text.h"
#include "hoard/hoardserver/api/v2http/handlers.h"

namespace unicorv::hoard::hoardserver::api::v2http {

namespace {

// Decodes padded base64 in the standard alphabet, four characters to three bytes. A length that is
// no multiple of four or a foreign character gives nullopt, while empty input gives an empty
// string. For "YWI=" the values 24, 22, 8 and 0 make 0x616200, and one padding sign drops the last
// byte, leaving "ab".
std::optional<std::string> Base64Decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=') {
        // Padding only at the very end, and at most two.
        if (i + 4 != in.size() || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
        continue;
      }
      // After a padding sign no data character may follow, so "YQ=a" is refused.
      if (pad > 0) return std::nullopt;
      v[k] = val(c);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

// An absent field reads as an empty string, so callers cannot tell it from a field sent empty.
std::string Header(const http::ServerRequest& r, http::bh::field f) {
  auto v = r.msg[f];
  return std::string(v.data(), v.size());
}

// Methods other than GET and HEAD count as writes in the access tests below.
bool IsReadMethod(const http::ServerRequest& r) {
  return r.msg.method() == http::bh::verb::get || r.msg.method() == http::bh::verb::head;
}

}  // namespace

std::optional<auth::User> UserFromBasicAuth(auth::Store& sec, const http::ServerRequest& r) {
  std::string h = Header(r, http::bh::field::authorization);
  constexpr std::string_view kBasic = "basic ";
  std::optional<std::string> cred;
  // The scheme's name is case-insensitive; clients send "basic" as well.
  if (h.size() > kBasic.size() && base::strings::ToLower(std::string_view(h).substr(0, kBasic.size())) == kBasic) {
    cred = Base64Decode(std::string_view(h).substr(kBasic.size()));
  }
  // npos stands for four failures at once: no header, another scheme, bad base64 and no colon.
  // They share one warning.
  size_t colon = cred ? cred->find(':') : std::string::npos;
  if (colon == std::string::npos) {
    base::LogWarning("auth: malformed basic auth encoding");
    return std::nullopt;
  }
  // The first colon separates the two, so a password may contain colons itself: "bob:a:b" gives
  // the name bob and the password a:b.
  std::string name = cred->substr(0, colon);
  std::string password = cred->substr(colon + 1);
  auto user = sec.GetUser(name);
  if (!user.ok()) return std::nullopt;
  if (!sec.CheckPassword(*user, password)) {
    base::LogWarning("auth: incorrect password for user: {}", name);
    return std::nullopt;
  }
  return std::move(*user);
}

std::optional<auth::User> UserFromClientCertificate(auth::Store& sec, const http::ServerRequest& r) {
  // Only the verified leaf certificate names the caller.
  if (!r.conn.tls) return std::nullopt;
  for (const auto& cn : r.conn.peer_cert_common_names) {
    base::LogDebug("auth: found common name {}.", cn);
    auto user = sec.GetUser(cn);
    // A name without a stored user is passed over, and the first name that has one decides.
    if (!user.ok()) continue;
    base::LogDebug("auth: authenticated user {} by cert common name.", user->Name);
    return std::move(*user);
  }
  return std::nullopt;
}

// With no store or with authentication off, everyone counts as root. Otherwise an Authorization
// header takes precedence over the certificate, so wrong credentials are not rescued by a good
// certificate.
bool HasRootAccess(const Access& a, const http::ServerRequest& r) {
  if (a.sec == nullptr || !a.sec->AuthEnabled()) return true;
  std::optional<auth::User> user;
  if (Header(r, http::bh::field::authorization).empty() && a.client_cert_auth) {
    user = UserFromClientCertificate(*a.sec, r);
  } else {
    // Also reached with no header when certificates are not in use. UserFromBasicAuth then logs
    // the malformed warning and the caller is refused.
    user = UserFromBasicAuth(*a.sec, r);
  }
  if (!user) return false;
  if (user->Roles) {
    for (const auto& role : *user->Roles) {
      if (role == auth::kRootRole) return true;
    }
  }
  base::LogWarning("auth: user {} does not have the {} role for resource {}.", user->Name, auth::kRootRole, r.path);
  return false;
}

// Reads pass without any credentials, and only changes are held to the root test.
bool HasWriteRootAccess(const Access& a, const http::ServerRequest& r) {
  if (IsReadMethod(r)) return true;
  return HasRootAccess(a, r);
}

bool HasGuestAccess(auth::Store& sec, const http::ServerRequest& r, const std::string& key, bool recursive) {
  bool write = !IsReadMethod(r);
  auto role = sec.GetRole(auth::kGuestRole);
  // Without a readable guest role, nothing is granted to unauthenticated callers.
  if (!role.ok()) return false;
  // A recursive request reaches every key below: like a user's, it needs a
  // prefix pattern, or a guest allowed one key could delete a whole tree.
  if (recursive ? role->HasRecursiveAccess(key, write) : role->HasKeyAccess(key, write)) return true;
  base::LogWarning("auth: invalid access for unauthenticated user on resource {}.", key);
  return false;
}

// Unlike the root test, a caller without credentials falls back to the guest role instead of being
// refused.
bool HasKeyPrefixAccess(const Access& a, const http::ServerRequest& r, const std::string& key, bool recursive) {
  if (a.sec == nullptr || !a.sec->AuthEnabled()) return true;
  std::optional<auth::User> user;
  if (Header(r, http::bh::field::authorization).empty()) {
    if (a.client_cert_auth) user = UserFromClientCertificate(*a.sec, r);
    if (!user) return HasGuestAccess(*a.sec, r, key, recursive);
  } else {
    user = UserFromBasicAuth(*a.sec, r);
    // A header that fails to authenticate ends here. It must not fall through to the guest role.
    if (!user) return false;
  }
  bool write = !IsReadMethod(r);
  if (user->Roles) {
    for (const auto& name : *user->Roles) {
      auto role = a.sec->GetRole(name);
      // A role that cannot be read grants nothing, but the user's other roles may still do so.
      if (!role.ok()) continue;
      if (recursive ? role->HasRecursiveAccess(key, write) : role->HasKeyAccess(key, write)) return true;
    }
  }
  base::LogWarning("auth: invalid access for user {} on key {}.", user->Name, key);
  return false;
}

// Builds its own response, so the cluster ID and content type that handlers set on theirs are
// absent from a 401. A failed send is only logged, as the answer is the last thing done here.
void WriteNoAuth(http::ResponseWriter& w, const http::ServerRequest& r) {
  http::Response res = NewResponse(401);
  HTTPError{"Insufficient credentials", 401}.WriteTo(res);
  res.prepare_payload();
  base::Status st = w.Send(std::move(res));
  if (!st.ok()) base::LogDebug("error writing HTTPError ({}) to {}", st.message(), r.conn.remote_addr);
}

}  // namespace unicorv::hoard::hoardserver::api::v2http
