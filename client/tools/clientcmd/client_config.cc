/*
 * Layers a loaded configuration and the caller's overrides into one RestConfig and one namespace.
 * The context is chosen first; it names the user and the cluster, and each entry is merged into a
 * fresh record with Overlay, where set values of a later layer win. ToRestConfig runs these
 * lookups, then ConfirmUsable, then fills in host, timeout and impersonation, and adds credentials
 * and trust only for a TLS host. The answers to a prompt are remembered between calls by
 * UserIdentification.
 */
#include "client/tools/clientcmd/client_config.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "client/tools/clientcmd/config.h"
#include "client/tools/clientcmd/validation.h"

namespace unicorv::client::tools::clientcmd {
namespace {

constexpr char kInvalidTimeout[] =
    "Invalid timeout value. Timeout must be a single integer in seconds, or an integer followed by a "
    "corresponding time unit (e.g. 1s | 2m | 3h)";

// A duration text: optional sign, then numbers (with an optional fraction)
// each followed by a unit.
bool ParseDuration(std::string_view s, std::chrono::nanoseconds* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") {
    *out = std::chrono::nanoseconds(0);
    return true;
  }
  if (s.empty()) return false;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool digits = false;
    // For 1.5s the whole part gives 1, the fraction adds 5 * 0.1, and the unit multiplies 1.5 by
    // 1e9 to 1500000000 ns.
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      v = v * 10 + (s[i++] - '0');
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        v += (s[i++] - '0') * scale;
        scale /= 10;
        digits = true;
      }
    }
    if (!digits) return false;
    // The unit runs to the next digit or dot, so 2m30s is read as 2 with m and then 30 with s,
    // adding 120e9 and 30e9 ns.
    size_t u = i;
    while (u < s.size() && !std::isdigit(static_cast<unsigned char>(s[u])) && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    // Microseconds have three spellings, as the micro sign and the Greek letter mu are different
    // code points that look alike.
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else return false;
    total += v * mult;
    // Tested after each piece and before rounding, because rounding a value that int64_t cannot
    // hold gives no defined result. total is a magnitude here; the sign is applied last.
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return false;
    s.remove_prefix(u);
  }
  auto ns = static_cast<int64_t>(std::llround(total));
  *out = std::chrono::nanoseconds(neg ? -ns : ns);
  return true;
}

// Drops the query and fragment of a URL with a path longer than "/".
std::string CleanHost(const std::string& host) {
  auto sep = host.find("://");
  if (sep == std::string::npos || sep == 0) return host;
  size_t auth_end = host.find_first_of("/?#", sep + 3);
  if (auth_end == std::string::npos || host[auth_end] != '/') return host;
  size_t path_end = host.find_first_of("?#", auth_end);
  std::string path = host.substr(auth_end, path_end == std::string::npos ? std::string::npos : path_end - auth_end);
  // With h:1/api/x?a=b after the scheme, path is /api/x and the query is dropped. With h:1/?a=b
  // the path is just a slash, and the host is returned whole.
  if (path.size() <= 1) return host;
  return host.substr(0, auth_end) + path;
}

// Values that travel as header values must not break the header.
base::Status CheckHeaderValue(std::string_view what, std::string_view value) {
  // CR or LF would end the header line and let the rest be read as further headers. The message
  // names the field and not the value, which may be a secret.
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return base::InvalidArgument(fmt::format("{} holds a line break and cannot be sent in a header", what));
  }
  return base::OkStatus();
}

base::Status CheckImpersonation(const ImpersonationConfig& imp) {
  UNICORV_RETURN_IF_ERROR(CheckHeaderValue("the impersonated user name", imp.UserName));
  for (const auto& g : imp.Groups) UNICORV_RETURN_IF_ERROR(CheckHeaderValue("an impersonated group", g));
  for (const auto& [k, vs] : imp.Extra) {
    UNICORV_RETURN_IF_ERROR(CheckHeaderValue("an impersonated user-extra key", k));
    for (const auto& v : vs) UNICORV_RETURN_IF_ERROR(CheckHeaderValue("an impersonated user-extra value", v));
  }
  return base::OkStatus();
}

}  // namespace

base::Result<std::chrono::nanoseconds> ParseTimeout(const std::string& text) {
  // Whole seconds, written with or without a plus sign.
  std::string_view secs = text;
  if (!secs.empty() && secs[0] == '+') secs.remove_prefix(1);
  // Digits alone take this branch. An empty text falls through and is refused by ParseDuration, as
  // is -1, which has a sign but no unit.
  if (!secs.empty() && std::all_of(secs.begin(), secs.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    // Refused past what a span of nanoseconds holds, rather than wrapped.
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000LL;
    uint64_t n = 0;
    // Digit runs too long for uint64_t come back in ec; those that fit are held to kMaxSeconds,
    // 9223372036, so the multiplication below cannot overflow.
    auto [end, ec] = std::from_chars(secs.data(), secs.data() + secs.size(), n);
    if (ec != std::errc() || end != secs.data() + secs.size() || n > static_cast<uint64_t>(kMaxSeconds)) {
      return base::InvalidArgument(kInvalidTimeout);
    }
    return std::chrono::nanoseconds(static_cast<int64_t>(n) * 1000000000LL);
  }
  std::chrono::nanoseconds d;
  if (ParseDuration(text, &d)) return d;
  return base::InvalidArgument(kInvalidTimeout);
}

DirectClientConfig::DirectClientConfig(api::Config config, std::string context_name,
                                       std::shared_ptr<const ConfigOverrides> overrides,
                                       std::shared_ptr<ConfigAccess> access, Interactive interactive)
    : config_(std::move(config)),
      context_name_(std::move(context_name)),
      overrides_(overrides ? std::move(overrides) : std::make_shared<const ConfigOverrides>()),
      access_(std::move(access)),
      interactive_(std::move(interactive)) {}

// Picks the override, then the constructor's name, then the file's current-context. Only an
// override sets required: a name from the other two that is not in the file resolves to an empty
// context plus overrides, not to an error.
std::string DirectClientConfig::ContextName(bool* required) const {
  *required = false;
  if (!overrides_->CurrentContext.empty()) {
    *required = true;
    return overrides_->CurrentContext;
  }
  if (!context_name_.empty()) return context_name_;
  return config_.CurrentContext;
}

base::Result<api::Context> DirectClientConfig::GetContext() const {
  bool required;
  std::string name = ContextName(&required);
  api::Context merged;
  auto it = config_.Contexts.find(name);
  if (it != config_.Contexts.end() && it->second) {
    api::Overlay(merged, *it->second);
  } else if (required) {
    return base::NotFound(fmt::format("context {} does not exist", base::strings::Quote(name)));
  }
  api::Overlay(merged, overrides_->Context);
  return merged;
}

// An override names the user directly; otherwise the merged context does. A failed context lookup
// yields an empty name here, so callers that need the error must call GetContext themselves, as
// ToRestConfig does.
std::string DirectClientConfig::AuthInfoName(bool* required) const {
  *required = !overrides_->Context.AuthInfo.empty();
  if (*required) return overrides_->Context.AuthInfo;
  auto ctx = GetContext();
  return ctx.ok() ? ctx->AuthInfo : "";
}

std::string DirectClientConfig::ClusterName(bool* required) const {
  *required = !overrides_->Context.Cluster.empty();
  if (*required) return overrides_->Context.Cluster;
  auto ctx = GetContext();
  return ctx.ok() ? ctx->Cluster : "";
}

base::Result<api::AuthInfo> DirectClientConfig::GetAuthInfo() const {
  bool required;
  std::string name = AuthInfoName(&required);
  api::AuthInfo merged;
  auto it = config_.AuthInfos.find(name);
  if (it != config_.AuthInfos.end() && it->second) {
    api::Overlay(merged, *it->second);
  } else if (required) {
    return base::NotFound(fmt::format("auth info {} does not exist", base::strings::Quote(name)));
  }
  api::Overlay(merged, overrides_->AuthInfo);
  return merged;
}

// Merges from weakest to strongest: ClusterDefaults, the file's entry, ClusterInfo. The defaults
// go in even when no entry is found, which is how a configuration without a file can get a server.
base::Result<api::Cluster> DirectClientConfig::GetCluster() const {
  bool required;
  std::string name = ClusterName(&required);
  api::Cluster merged;
  api::Overlay(merged, overrides_->ClusterDefaults);
  auto it = config_.Clusters.find(name);
  if (it != config_.Clusters.end() && it->second) {
    api::Overlay(merged, *it->second);
  } else if (required) {
    return base::NotFound(fmt::format("cluster {} does not exist", base::strings::Quote(name)));
  }
  const api::Cluster& info = overrides_->ClusterInfo;
  api::Overlay(merged, info);
  // An insecure override must not clash with a CA named in the file.
  if (info.InsecureSkipTLSVerify && info.CertificateAuthority.empty() && info.CertificateAuthorityData.empty()) {
    // Overlaying an override that has no CA leaves the file's CA in place, so both forms are
    // emptied by hand. An override that brings its own CA skips this and keeps it.
    merged.CertificateAuthority.clear();
    merged.CertificateAuthorityData.clear();
  }
  return merged;
}

std::vector<base::Status> DirectClientConfig::Findings() const {
  std::vector<base::Status> out;
  // Checks just the constructor's name and the file's current-context; a missing context named by
  // an override is reported by GetContext.
  std::string ctx = context_name_.empty() ? config_.CurrentContext : context_name_;
  if (!ctx.empty() && !config_.Contexts.contains(ctx)) out.push_back(ErrContextNotFound(ctx));

  bool required;
  std::string user_name = AuthInfoName(&required);
  auto user = GetAuthInfo();
  for (auto& e : ValidateAuthInfo(user_name, user.ok() ? *user : api::AuthInfo{})) out.push_back(std::move(e));

  std::string cluster_name = ClusterName(&required);
  auto cluster = GetCluster();
  // A failed lookup is not the fresh record, so it reports a missing server
  // by name instead of counting as an empty configuration.
  for (auto& e : ValidateClusterInfo(cluster_name, cluster.ok() ? *cluster : api::Cluster{}, cluster.ok())) {
    out.push_back(std::move(e));
  }
  return out;
}

base::Status DirectClientConfig::ConfirmUsable() const {
  std::vector<base::Status> findings = Findings();
  // A lone cluster-without-server finding is what an empty configuration produces, so it is
  // reported as no configuration at all. With a second finding beside it, the list is returned as
  // found.
  if (findings.size() == 1 && base::Is(findings[0], kErrClusterWithoutServer)) {
    return NewErrConfigurationInvalid({base::Status(kErrNoConfigurationProvided)});
  }
  return NewErrConfigurationInvalid(findings);
}

base::Result<RestConfig> DirectClientConfig::UserIdentification(
    const api::AuthInfo& user, std::shared_ptr<AuthProviderConfigPersister> persister) const {
  RestConfig r;
  if (!user.Token.empty()) {
    r.BearerToken = user.Token;
  } else if (!user.TokenFile.empty()) {
    UNICORV_ASSIGN_OR_RETURN(std::string token, base::ReadFile(user.TokenFile));
    // A trailing newline from an editor is not part of the token.
    r.BearerToken = std::string(base::strings::TrimSpace(token));
  }
  // Runs after trimming, so a final line break is accepted while one inside the token is refused.
  UNICORV_RETURN_IF_ERROR(CheckHeaderValue("the bearer token", r.BearerToken));
  if (!user.Impersonate.empty()) {
    r.Impersonate = {user.Impersonate, user.ImpersonateGroups, user.ImpersonateUserExtra};
  }
  if (!user.ClientCertificate.empty() || !user.ClientCertificateData.empty()) {
    r.CertFile = user.ClientCertificate;
    r.CertData = user.ClientCertificateData;
    r.KeyFile = user.ClientKey;
    r.KeyData = user.ClientKeyData;
  }
  if (!user.Username.empty() || !user.Password.empty()) {
    r.Username = user.Username;
    r.Password = user.Password;
  }
  if (user.AuthProvider) {
    r.AuthProvider = user.AuthProvider;
    r.AuthConfigPersister = std::move(persister);
  }
  // A password alone identifies nobody: it was copied above but does not stop the prompt.
  bool identified = !r.Username.empty() || !r.CertFile.empty() || !r.CertData.empty() || !r.BearerToken.empty() ||
                    r.AuthProvider;
  if (identified || interactive_.in == nullptr) return r;
  if (!prompted_username_.empty() && !prompted_password_.empty()) {
    r.Username = prompted_username_;
    r.Password = prompted_password_;
    return r;
  }
  PromptingAuthLoader loader(interactive_.in, interactive_.out, interactive_.password);
  UNICORV_ASSIGN_OR_RETURN(auth::Info info, loader.Prompt());
  RestConfig prompted;
  prompted.Username = info.User;
  prompted.Password = info.Password;
  prompted.CertFile = info.CertFile;
  prompted.KeyFile = info.KeyFile;
  prompted.BearerToken = info.BearerToken;
  // Typed answers go in first and the entry's own values on top, so a password in the file beats
  // the typed one. The merged pair is what gets remembered, so a later call gives the same user
  // name and password.
  RestConfig result;
  Overlay(result, prompted);
  Overlay(result, r);
  prompted_username_ = result.Username;
  prompted_password_ = result.Password;
  return result;
}

RestConfig DirectClientConfig::ServerIdentification(const api::Cluster& cluster) {
  RestConfig server;
  server.CAFile = cluster.CertificateAuthority;
  server.CAData = cluster.CertificateAuthorityData;
  server.Insecure = cluster.InsecureSkipTLSVerify;
  return server;
}

base::Result<RestConfig> DirectClientConfig::ToRestConfig() {
  UNICORV_ASSIGN_OR_RETURN(api::AuthInfo user, GetAuthInfo());
  // Called for its error alone: the user lookup above hides a missing context behind an empty
  // name.
  UNICORV_RETURN_IF_ERROR(GetContext());
  UNICORV_ASSIGN_OR_RETURN(api::Cluster cluster, GetCluster());
  // Comes after the lookups, so a missing entry named by an override gives its does-not-exist
  // error before the general findings.
  UNICORV_RETURN_IF_ERROR(ConfirmUsable());

  RestConfig config;
  config.Host = CleanHost(cluster.Server);
  if (!overrides_->Timeout.empty()) {
    UNICORV_ASSIGN_OR_RETURN(config.Timeout, ParseTimeout(overrides_->Timeout));
  }
  // Set before the TLS test, so impersonation is kept for a plain HTTP host too and has to be
  // checked here.
  if (!user.Impersonate.empty()) {
    config.Impersonate = {user.Impersonate, user.ImpersonateGroups, user.ImpersonateUserExtra};
    UNICORV_RETURN_IF_ERROR(CheckImpersonation(config.Impersonate));
  }
  // Credentials and trust only travel over TLS.
  if (IsConfigTransportTLS(config)) {
    // The test above sees config with its host but no CA or insecure flag, since trust is added
    // only inside the branch.
    std::shared_ptr<AuthProviderConfigPersister> persister;
    if (access_) {
      bool required;
      persister = NewPersister(access_, AuthInfoName(&required));
    }
    UNICORV_ASSIGN_OR_RETURN(RestConfig ident, UserIdentification(user, persister));
    Overlay(config, ident);
    Overlay(config, ServerIdentification(cluster));
  }
  return config;
}

base::Result<NamespaceResult> DirectClientConfig::Namespace() {
  // An override answers at once, without validating the rest of the configuration.
  if (!overrides_->Context.Namespace.empty()) return NamespaceResult{overrides_->Context.Namespace, true};
  UNICORV_RETURN_IF_ERROR(ConfirmUsable());
  UNICORV_ASSIGN_OR_RETURN(api::Context ctx, GetContext());
  return NamespaceResult{ctx.Namespace.empty() ? "default" : ctx.Namespace, false};
}

std::string GetDefaultServer() {
  const char* v = std::getenv("CORVANE_MASTER");
  return v && *v ? v : "http://localhost:8080";
}

std::shared_ptr<DirectClientConfig> NewDefaultClientConfig() {
  auto overrides = std::make_shared<ConfigOverrides>();
  overrides->ClusterDefaults.Server = GetDefaultServer();
  return std::make_shared<DirectClientConfig>(api::NewConfig(), "", overrides, NewDefaultClientConfigLoadingRules());
}

}  // namespace unicorv::client::tools::clientcmd
