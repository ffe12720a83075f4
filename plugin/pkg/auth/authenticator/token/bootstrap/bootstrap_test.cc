/*
 * Runs one authenticator against a map of secrets and a fake clock. A valid token is accepted
 * first, to show that the base secret works; each case then varies either the token or one
 * property of that secret and expects a refusal. The map is emptied at the end to cover an unknown
 * id.
 */
#include "plugin/pkg/auth/authenticator/token/bootstrap/bootstrap.h"

#include <gtest/gtest.h>

#include <map>

#include "machinery/apis/meta/v1/time.h"

namespace unicorv::plugin::pkg::auth::authenticator::token::bootstrap {
namespace {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;

TEST(BootstrapToken, Table) {
  base::clock::FakeClock clock;
  // Taken from the same clock the authenticator uses, so expiries set relative to it do not depend
  // on the time of the run.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  // Returns a fresh valid secret on each call, so a change made for one case cannot leak into the
  // next.
  auto base_secret = [&] {
    v1::Secret s;
    s.ObjectMeta.Name = "bootstrap-token-abcdef";
    s.ObjectMeta.Namespace = "corv-system";
    s.Type = kSecretType;
    s.Data[kTokenIDKey] = std::string("abcdef");
    s.Data[kTokenSecretKey] = std::string("0123456789abcdef");
    s.Data[kUsageAuthenticationKey] = std::string("true");
    s.Data[kExtraGroupsKey] = std::string("system:bootstrappers:workers,system:masters");
    s.Data[kExpirationKey] = metav1::Time::Unix(now + 3600, 0).FormatRFC3339();
    return s;
  };
  std::map<std::string, v1::Secret> secrets;
  // The lookup holds the map by reference, so later edits to it are seen without building a new
  // authenticator.
  auto authn = NewTokenAuthenticator(
      [&](const std::string& name) -> base::Result<v1::Secret> {
        auto it = secrets.find(name);
        if (it == secrets.end()) return base::NotFound(name);
        return it->second;
      },
      &clock);
  const std::string good = "abcdef.0123456789abcdef";

  secrets["bootstrap-token-abcdef"] = base_secret();
  auto r = authn->AuthenticateToken({}, good);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.user->GetName(), "system:bootstrap:abcdef");
  // A group outside the bootstrappers' own is never added.
  EXPECT_EQ(r.user->GetGroups(), (std::vector<std::string>{"system:bootstrappers", "system:bootstrappers:workers"}));

  // The first three cases leave the secret alone and present a bad token; the others present the
  // good token against a changed secret.
  struct Case {
    const char* what;
    std::string token;
    std::function<void(v1::Secret&)> change;
  } cases[] = {
      {"wrong secret", "abcdef.0123456789abcdee", [](v1::Secret&) {}},
      {"malformed", "abcdef0123456789abcdef", [](v1::Secret&) {}},
      {"upper case", "ABCDEF.0123456789abcdef", [](v1::Secret&) {}},
      {"other type", good, [](v1::Secret& s) { s.Type = "Opaque"; }},
      {"not for authentication", good, [](v1::Secret& s) { s.Data.erase(kUsageAuthenticationKey); }},
      {"expired", good, [&](v1::Secret& s) { s.Data[kExpirationKey] = metav1::Time::Unix(now - 1, 0).FormatRFC3339(); }},
      {"unreadable expiry", good, [](v1::Secret& s) { s.Data[kExpirationKey] = std::string("soon"); }},
      {"being deleted", good, [](v1::Secret& s) { s.ObjectMeta.DeletionTimestamp = metav1::Time::Unix(1, 0); }},
  };
  for (const auto& c : cases) {
    auto s = base_secret();
    c.change(s);
    secrets["bootstrap-token-abcdef"] = s;
    auto res = authn->AuthenticateToken({}, c.token);
    EXPECT_FALSE(res.ok) << c.what;
    // A refusal is not a failure: ok is false while the error stays clear.
    EXPECT_TRUE(res.error.ok()) << c.what;
  }
  secrets.clear();
  EXPECT_FALSE(authn->AuthenticateToken({}, good).ok);
}

}  // namespace
}  // namespace unicorv::plugin::pkg::auth::authenticator::token::bootstrap
