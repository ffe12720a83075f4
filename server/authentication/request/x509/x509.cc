#include "server/authentication/request/x509/x509.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <utility>

#include "base/http/http.h"
#include "base/http/peer_certs.h"
#include "client/util/cert/pem.h"
#include "base/log.h"
#include "base/strings/text.h"
#include "machinery/util/errors/errors.h"

namespace unicorv::server::authentication::request::x509 {
namespace {

namespace errs = machinery::util::errors;
using authenticator::Response;

struct CtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

std::string NameEntry(X509* cert, int nid, int* pos) {
  X509_NAME* name = X509_get_subject_name(cert);
  if (name == nullptr) return {};
  *pos = X509_NAME_get_index_by_NID(name, nid, *pos);
  if (*pos < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, *pos));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// A certificate that names extended key usages must name client
// authentication or any usage among them; one that names none allows all.
bool AllowsClientAuth(X509* cert) {
  const uint32_t usages = X509_get_extended_key_usage(cert);
  return usages == UINT32_MAX || (usages & (XKU_SSL_CLIENT | XKU_ANYEKU)) != 0;
}

// When a verified chain stands, in seconds since the epoch: within every
// certificate's validity.
std::pair<int64_t, int64_t> Window(const Chain& chain) {
  int64_t from = INT64_MIN, to = INT64_MAX;
  auto seconds = [](const ASN1_TIME* t, int64_t fallback) {
    std::tm tm{};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return fallback;
    return static_cast<int64_t>(timegm(&tm));
  };
  for (const auto& c : chain) {
    from = std::max(from, seconds(X509_get0_notBefore(c.get()), INT64_MAX));
    to = std::min(to, seconds(X509_get0_notAfter(c.get()), INT64_MIN));
  }
  return {from, to};
}

int64_t NowSeconds(const VerifyOptions& opts) {
  const base::clock::PassiveClock& clock =
      opts.clock ? *opts.clock : static_cast<const base::clock::PassiveClock&>(base::clock::RealClock::Get());
  return std::chrono::system_clock::to_time_t(clock.Now());
}

// A chain as one authenticator verified it, and what that authenticator
// made of it.
struct Verified {
  Chain chain;
  std::pair<int64_t, int64_t> window;
  std::string common_name;
  Response user;  // the Authenticator's conversion
};

// Chains this thread verified lately, by authenticator and by the bytes the
// peer sent: a new connection with a certificate seen before (and a
// request whose connection keeps nothing) reuses the verification without
// decoding, verifying or taking a lock. The handler
// threads are the server's bounded pool, so the copies are few.
class VerifiedCache {
 public:
  static VerifiedCache& Mine() {
    thread_local VerifiedCache cache;
    return cache;
  }
  std::shared_ptr<const Verified> Find(uint64_t key, const std::vector<std::string>& der) const {
    for (const auto& e : entries_) {
      if (e.key == key && e.der == der) return e.verified;
    }
    return nullptr;
  }
  void Put(uint64_t key, const std::vector<std::string>& der, std::shared_ptr<const Verified> v) {
    for (auto& e : entries_) {
      if (e.key == key && e.der == der) {
        e.verified = std::move(v);
        return;
      }
    }
    if (entries_.size() < kEntries) {
      entries_.push_back({key, der, std::move(v)});
    } else {
      entries_[next_++ % kEntries] = {key, der, std::move(v)};
    }
  }

 private:
  static constexpr size_t kEntries = 16;
  struct Entry {
    uint64_t key;
    std::vector<std::string> der;
    std::shared_ptr<const Verified> verified;
  };
  std::vector<Entry> entries_;
  size_t next_ = 0;
};

uint64_t NewKey() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

// The verified chain of the request's connection: kept from an earlier
// verification while the time is within the chain's validity (on the
// connection, else this thread's of the same bytes), otherwise decoded and
// verified (and kept when it verified). Null with `failure` set when it does
// not verify; null with `failure` OK without certificates.
std::shared_ptr<const Verified> VerifyConnection(uint64_t key, const VerifyOptions& opts,
                                                 const base::http::ServerRequest& req,
                                                 const std::function<void(Verified&)>& fill, base::Status* failure) {
  *failure = base::OkStatus();
  if (!req.conn.tls || req.conn.peer_cert_chain.empty()) return nullptr;
  base::http::ConnMemo* memo = req.conn.memo.get();
  auto current = [&](const std::shared_ptr<const Verified>& kept) {
    if (!kept) return false;
    int64_t now = NowSeconds(opts);
    return now >= kept->window.first && now <= kept->window.second;
  };
  if (memo) {
    if (auto kept = std::static_pointer_cast<const Verified>(memo->Find(key)); current(kept)) return kept;
  }
  VerifiedCache& cache = VerifiedCache::Mine();
  if (auto kept = cache.Find(key, req.conn.peer_cert_chain); current(kept)) {
    if (memo) memo->Keep(key, kept);
    return kept;
  }
  // The certificates as the handshake decoded them; decoded here only for a
  // request whose connection kept none.
  std::shared_ptr<const std::vector<base::tls::Cert>> kept_peer = base::http::HandshakeCerts(req.conn);
  std::vector<base::tls::Cert> decoded;
  if (!kept_peer) decoded = PeerCertificates(req);
  const std::vector<base::tls::Cert>& peer = kept_peer ? *kept_peer : decoded;
  if (peer.empty()) return nullptr;
  base::Result<Chain> chain = Verify(opts, peer);
  if (!chain.ok()) {
    *failure = chain.status();
    return nullptr;
  }
  auto v = std::make_shared<Verified>();
  v->chain = std::move(chain).value();
  v->window = Window(v->chain);
  v->common_name = CommonName(peer.front().get());
  if (fill) fill(*v);
  cache.Put(key, req.conn.peer_cert_chain, v);
  if (memo) memo->Keep(key, v);
  return v;
}

class FuncConversion final : public UserConversion {
 public:
  explicit FuncConversion(std::function<Response(const Chain&)> fn) : fn_(std::move(fn)) {}
  Response User(const Chain& chain) const override { return fn_(chain); }

 private:
  std::function<Response(const Chain&)> fn_;
};

class Authenticator final : public authenticator::Request {
 public:
  Authenticator(VerifyOptions opts, UserConversionPtr user)
      : opts_(std::move(opts)), user_(std::move(user)) {}

  Response AuthenticateRequest(const endpoints::request::Context&,
                               base::http::ServerRequest& req) const override {
    base::Status failure;
    auto v = VerifyConnection(key_, opts_, req, [this](Verified& v) { v.user = Convert(v.chain); }, &failure);
    if (!v) return failure.ok() ? Response::NotRecognised() : Response::Failed(failure);
    return v->user;
  }

 private:
  Response Convert(const Chain& chain) const {
    // The platform's verification yields one chain.
    Response r = user_->User(chain);
    if (!r.error.ok()) {
      return Response::Failed(errs::NewAggregate({errs::Error(r.error)}).ToStatus());
    }
    return r.ok ? r : Response::NotRecognised();
  }

  const VerifyOptions opts_;
  const UserConversionPtr user_;
  const uint64_t key_ = NewKey();
};

// A front proxy's certificate must name one of the allowed common names,
// when any are given.
base::Status VerifySubject(const std::set<std::string>& allowed, const std::string& cn) {
  if (allowed.empty() || allowed.contains(cn)) return base::OkStatus();
  std::vector<std::string> names(allowed.begin(), allowed.end());  // sorted
  base::LogWarning("x509: subject with cn={} is not in the allowed list: [{}]", cn, base::strings::Join(names, " "));
  return base::Unauthenticated("x509: subject with cn=" + cn + " is not allowed");
}

class Verifier final : public authenticator::Request {
 public:
  Verifier(VerifyOptions opts, authenticator::RequestPtr auth, std::set<std::string> allowed,
           std::function<void(base::http::ServerRequest&)> on_reject)
      : opts_(std::move(opts)),
        auth_(std::move(auth)),
        allowed_(std::move(allowed)),
        on_reject_(std::move(on_reject)) {}

  Response AuthenticateRequest(const endpoints::request::Context& ctx,
                               base::http::ServerRequest& req) const override {
    Response r = Check(ctx, req);
    if (!r.Succeeded() && on_reject_) on_reject_(req);
    return r;
  }

 private:
  Response Check(const endpoints::request::Context& ctx, base::http::ServerRequest& req) const {
    base::Status failure;
    auto v = VerifyConnection(key_, opts_, req, nullptr, &failure);
    if (!v) return failure.ok() ? Response::NotRecognised() : Response::Failed(failure);
    if (base::Status st = VerifySubject(allowed_, v->common_name); !st.ok()) return Response::Failed(st);
    return auth_->AuthenticateRequest(ctx, req);
  }

  const VerifyOptions opts_;
  const authenticator::RequestPtr auth_;
  const std::set<std::string> allowed_;
  const std::function<void(base::http::ServerRequest&)> on_reject_;
  const uint64_t key_ = NewKey();
};

}  // namespace

base::Result<VerifyOptions> OptionsFromPEM(std::string_view pem) {
  UNICORV_ASSIGN_OR_RETURN(std::vector<base::tls::Cert> certs, client::util::cert::ParseCertsPEM(pem));
  UNICORV_ASSIGN_OR_RETURN(base::tls::CertPool pool, base::tls::NewCertPool(certs));
  return VerifyOptions{Roots(std::move(pool)), nullptr};
}

base::Result<VerifyOptions> OptionsFromFile(const std::string& path) {
  UNICORV_ASSIGN_OR_RETURN(client::util::cert::CertPool pool, client::util::cert::NewPool(path));
  return VerifyOptions{Roots(std::move(pool)), nullptr};
}

base::Result<Chain> Verify(const VerifyOptions& opts, const std::vector<base::tls::Cert>& peer) {
  if (peer.empty()) return base::InvalidArgument("x509: no certificate");
  if (opts.roots == nullptr) return base::FailedPrecondition("x509: no client CA");
  std::unique_ptr<X509_STORE_CTX, CtxFree> ctx(X509_STORE_CTX_new());
  std::unique_ptr<STACK_OF(X509), StackFree> inter(sk_X509_new_null());
  if (ctx == nullptr || inter == nullptr) return base::Internal("out of memory");
  // A fresh intermediate list per request: requests never share one.
  for (size_t i = 1; i < peer.size(); ++i) sk_X509_push(inter.get(), peer[i].get());
  if (X509_STORE_CTX_init(ctx.get(), opts.roots.get(), peer.front().get(), inter.get()) != 1) {
    return base::Internal(base::tls::CryptoError("x509"));
  }
  // No purpose for the library to check: it would refuse a certificate that
  // allows any usage. The usages are checked below, over the whole chain.
  const base::clock::PassiveClock& clock =
      opts.clock ? *opts.clock : static_cast<const base::clock::PassiveClock&>(base::clock::RealClock::Get());
  X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()),
                             std::chrono::system_clock::to_time_t(clock.Now()));
  if (X509_verify_cert(ctx.get()) != 1) {
    int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return base::Unauthenticated(std::string("x509: certificate verification failed: ") +
                                 X509_verify_cert_error_string(err));
  }
  Chain out;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* c = sk_X509_value(chain, i);
    if (!AllowsClientAuth(c)) return base::Unauthenticated("x509: certificate specifies an incompatible key usage");
    X509_up_ref(c);
    out.emplace_back(c);
  }
  return out;
}

std::string CommonName(X509* cert) {
  int pos = -1;
  return NameEntry(cert, NID_commonName, &pos);
}

std::vector<std::string> Organizations(X509* cert) {
  std::vector<std::string> out;
  for (int pos = -1;;) {
    std::string v = NameEntry(cert, NID_organizationName, &pos);
    if (pos < 0) break;
    out.push_back(std::move(v));
  }
  return out;
}

UserConversionPtr UserConversionFunc(std::function<Response(const Chain&)> fn) {
  return std::make_shared<const FuncConversion>(std::move(fn));
}

UserConversionPtr CommonNameUserConversion() {
  return UserConversionFunc([](const Chain& chain) {
    if (chain.empty()) return Response::NotRecognised();
    std::string cn = CommonName(chain.front().get());
    if (cn.empty()) return Response::NotRecognised();
    return Response::Authenticated(
        user::MakeInfo(std::move(cn), std::string(), Organizations(chain.front().get())));
  });
}

authenticator::RequestPtr New(VerifyOptions opts, UserConversionPtr user) {
  return std::make_shared<const Authenticator>(std::move(opts), std::move(user));
}

authenticator::RequestPtr NewVerifier(VerifyOptions opts, authenticator::RequestPtr auth,
                                      std::set<std::string> allowed_common_names,
                                      std::function<void(base::http::ServerRequest&)> on_reject) {
  return std::make_shared<const Verifier>(std::move(opts), std::move(auth),
                                          std::move(allowed_common_names), std::move(on_reject));
}

}  // namespace unicorv::server::authentication::request::x509
