/*
 * Turns a TransportConfig into a ready sender. NewTransport takes the caller's own sender or asks
 * CachedTLSTransport for one, then HTTPWrappersForConfig puts the per-client wrappers around it.
 * On the cached path the TLS files are loaded first, their contents form the key, and only a miss
 * goes on to TLSConfigFor and a new sender. Credentials, user agent and impersonation are not in
 * the key: they live in the wrappers, so clients that differ only in those share one sender.
 */
#include "base/mutex.h"
#include "client/rest/transport.h"

#include <openssl/evp.h>

#include <map>
#include <mutex>

#include "base/file.h"
#include "base/thread_annotations.h"
#include "base/tls/cert.h"
#include "base/tls/pem.h"
#include "client/rest/http2_transport.h"

namespace unicorv::client::rest {
namespace {

// A client key without a certificate does not count as a TLS setting.
bool HasTLSSettings(const TransportConfig& c) {
  return c.HasCA() || c.HasCertAuth() || c.TLS.Insecure || !c.TLS.ServerName.empty();
}

// A digest of the TLS material, so the cache holds no key bytes.
std::string CacheKey(const TLSClientConfig& t) {
  std::string material;
  for (const std::string* part : {&t.CAData, &t.CertData, &t.KeyData, &t.ServerName}) {
    // The length prefix keeps field boundaries unambiguous: "ab" then "c" gives "2:ab/1:c/", while
    // "a" then "bc" gives "1:a/2:bc/". Plain joining would give both the same digest, and so the
    // same sender.
    material += std::to_string(part->size()) + ":" + *part + "/";
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(material.data(), material.size(), md, &n, EVP_sha256(), nullptr);
  std::string key = t.Insecure ? "true/" : "false/";
  // A CA file that held nothing is still a CA given (see TLSConfigFor).
  if (!t.CAFile.empty() || !t.CAData.empty()) key += "ca/";
  static constexpr char kHex[] = "0123456789abcdef";
  // SHA-256 yields 32 bytes, written as 64 hex digits with the high half first: byte 0xa7 becomes
  // "a7".
  for (unsigned int i = 0; i < n; ++i) {
    key += kHex[md[i] >> 4];
    key += kHex[md[i] & 0xf];
  }
  return key;
}

// The map shares ownership of its senders and nothing here removes an entry, so a cached sender
// outlives the clients that use it.
struct TLSCache {
  base::Mutex mu;
  std::map<std::string, std::shared_ptr<HTTPClient>> senders GUARDED_BY(mu);
};
TLSCache& Cache() {
  // Allocated once and never destroyed, so a call made while static objects are being torn down
  // still finds a live mutex and map.
  static TLSCache& c = *new TLSCache;
  return c;
}

// The files are read on each call, so a certificate replaced on disk changes the key and leads to
// a new sender. The config is a copy, which keeps the loaded contents out of the caller's.
base::Result<std::shared_ptr<HTTPClient>> CachedTLSTransport(TransportConfig config) {
  // The files are read before the lock: the key is their contents.
  UNICORV_RETURN_IF_ERROR(LoadTLSFiles(config.TLS));
  std::string key = CacheKey(config.TLS);
  TLSCache& cache = Cache();
  // Held until the new sender is stored, so two threads with the same key cannot build two.
  base::MutexLock l(cache.mu);
  if (auto it = cache.senders.find(key); it != cache.senders.end()) return it->second;
  UNICORV_ASSIGN_OR_RETURN(auto tls, TLSConfigFor(config));
  // Without TLS settings the default client serves, and it is not put in the map. Errors are not
  // stored either, so the next call tries again.
  if (!tls) return DefaultHTTPClient();
  auto sender = NewTLSTransport(
      HTTPClientOptions{.tls = std::move(tls), .max_idle_per_host = 25, .proxy = EnvironmentProxy()});
  cache.senders[key] = sender;
  return sender;
}

// The explicit length 3 is needed because a view built from the bare literal would stop at the NUL
// and leave it out of the search.
bool BadHeaderValue(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) != v.npos; }

// Accepts visible ASCII without separators: "trace.id" passes, while "a:b", "a b" and the empty
// name fail. Extra keys need this stricter test because they become part of a header name.
bool HeaderToken(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Names the setting, never its value: it may be a credential.
base::Status CheckHeaderValues(const TransportConfig& c) {
  auto bad = [](const char* what) {
    return base::InvalidArgument(std::string(what) + " holds a carriage return, line feed or NUL");
  };
  if (BadHeaderValue(c.BearerToken)) return bad("the bearer token");
  if (BadHeaderValue(c.UserAgent)) return bad("the user agent");
  if (BadHeaderValue(c.Impersonate.UserName)) return bad("the impersonated user name");
  for (const auto& g : c.Impersonate.Groups) {
    if (BadHeaderValue(g)) return bad("an impersonated group");
  }
  for (const auto& [k, vs] : c.Impersonate.Extra) {
    if (!HeaderToken(k)) return base::InvalidArgument("an impersonation extra key is not a valid header name");
    for (const auto& v : vs) {
      if (BadHeaderValue(v)) return bad("an impersonation extra value");
    }
  }
  return base::OkStatus();
}

}  // namespace

// Compares the settings as given, not the file contents: equal paths match even if a file has
// changed, and the same PEM given once as data and once by path does not. CacheKey works on
// contents instead.
bool SameTLS(const TLSClientConfig& a, const TLSClientConfig& b) {
  return a.Insecure == b.Insecure && a.ServerName == b.ServerName && a.CertFile == b.CertFile &&
         a.KeyFile == b.KeyFile && a.CAFile == b.CAFile && a.CertData == b.CertData && a.KeyData == b.KeyData &&
         a.CAData == b.CAData;
}

namespace {

// Data given wins over its file; an empty path leaves the data empty.
base::Result<std::string> DataFromSliceOrFile(const std::string& data, const std::string& file) {
  if (!data.empty() || file.empty()) return data;
  return base::ReadFile(file);
}

}  // namespace

// Works in place and stops at the first error, so fields loaded before it stay filled. A repeated
// call skips the fields that already hold data.
base::Status LoadTLSFiles(TLSClientConfig& tls) {
  UNICORV_ASSIGN_OR_RETURN(tls.CAData, DataFromSliceOrFile(tls.CAData, tls.CAFile));
  UNICORV_ASSIGN_OR_RETURN(tls.CertData, DataFromSliceOrFile(tls.CertData, tls.CertFile));
  UNICORV_ASSIGN_OR_RETURN(tls.KeyData, DataFromSliceOrFile(tls.KeyData, tls.KeyFile));
  return base::OkStatus();
}

base::Result<std::optional<base::http::TlsFiles>> TLSConfigFor(TransportConfig config) {
  if (!HasTLSSettings(config)) return std::optional<base::http::TlsFiles>();
  if (config.HasCA() && config.TLS.Insecure) {
    return base::InvalidArgument("specifying a root certificates file with the insecure flag is not allowed");
  }
  UNICORV_RETURN_IF_ERROR(LoadTLSFiles(config.TLS));
  base::http::TlsFiles f;
  f.insecure_skip_verify = config.TLS.Insecure;
  f.server_name = config.TLS.ServerName;
  f.trusted_ca_pem = config.TLS.CAData;
  // A CA given that holds no text still replaces the system's roots: text
  // without a certificate trusts no server.
  if (config.HasCA() && f.trusted_ca_pem.empty()) f.trusted_ca_pem = "\n";
  if (config.HasCertAuth()) {
    // The parsed certificate and key serve only as a check; what is handed on is the PEM text
    // itself.
    auto cert = base::tls::ParseCertPEM(config.TLS.CertData);
    if (!cert.ok()) return base::InvalidArgument("tls: failed to parse the client certificate: " + cert.status().message());
    auto key = base::tls::ParseKeyPEM(config.TLS.KeyData);
    if (!key.ok()) return base::InvalidArgument("tls: failed to parse the client key: " + key.status().message());
    if (auto st = base::tls::CheckKeyMatches(cert->get(), key->get()); !st.ok()) {
      return base::InvalidArgument("tls: private key does not match public key");
    }
    f.cert_pem = config.TLS.CertData;
    f.key_pem = config.TLS.KeyData;
  }
  return std::optional<base::http::TlsFiles>(std::move(f));
}

base::Result<std::shared_ptr<HTTPClient>> HTTPWrappersForConfig(const TransportConfig& config,
                                                                std::shared_ptr<HTTPClient> rt) {
  // Runs before anything is wrapped, so a refused config never reaches the WrapTransport callback.
  UNICORV_RETURN_IF_ERROR(CheckHeaderValues(config));
  if (config.WrapTransport) rt = config.WrapTransport(std::move(rt));
  // Each step encloses the one before, so the last wrapper added sees the request first. Tracing
  // sits inside the credential, agent and impersonation wrappers and therefore logs the headers
  // they add; moved to the end, it would miss them.
  rt = DebugWrappers(std::move(rt));
  if (config.HasBasicAuth() && config.HasTokenAuth()) {
    return base::InvalidArgument("username/password or bearer token may be set, but not both");
  }
  if (config.HasTokenAuth()) {
    rt = NewBearerAuthRoundTripper(config.BearerToken, std::move(rt));
  } else if (config.HasBasicAuth()) {
    rt = NewBasicAuthRoundTripper(config.Username, config.Password, std::move(rt));
  }
  if (!config.UserAgent.empty()) rt = NewUserAgentRoundTripper(config.UserAgent, std::move(rt));
  // Groups or extras alone are enough to add this wrapper, which then sends an empty
  // Impersonate-User with them.
  if (!config.Impersonate.Empty()) rt = NewImpersonatingRoundTripper(config.Impersonate, std::move(rt));
  return rt;
}

base::Result<std::shared_ptr<HTTPClient>> NewTransport(TransportConfig config) {
  std::shared_ptr<HTTPClient> rt;
  if (config.Transport) {
    // A custom sender brings its own TLS setup, so these options could not be applied to it; they
    // are refused instead of being silently ignored.
    if (config.HasCA() || config.HasCertAuth() || config.TLS.Insecure) {
      return base::InvalidArgument(
          "using a custom transport with TLS certificate options or the insecure flag is not allowed");
    }
    rt = config.Transport;
  } else {
    // Passes a copy, not a move, because the wrappers below still read the config.
    UNICORV_ASSIGN_OR_RETURN(rt, CachedTLSTransport(config));
  }
  return HTTPWrappersForConfig(config, std::move(rt));
}

}  // namespace unicorv::client::rest
