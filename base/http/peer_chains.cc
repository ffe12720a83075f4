#include "base/http/peer_chains.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/mutex.h"

namespace unicorv::base::http::internal {

namespace {

using Kept = std::shared_ptr<const PeerChain>;

int ChainIndex() {
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Kept*>(p); });
  return index;
}

// The chains of live connections by their bytes (each certificate's DER after
// its length). An entry's chain goes with the last connection holding it; the
// entries left empty are swept as the map doubles.
class Chains {
 public:
  static Chains& Process() {
    static auto* chains = new Chains();  // handshakes run until the process ends
    return *chains;
  }

  // The live chain of the same bytes as `sk` (this handshake's own
  // certificates), else one made of `sk`'s; null when a certificate cannot
  // be written.
  Kept Share(STACK_OF(X509)* sk) {
    std::string key;
    std::vector<std::string> ders;
    for (int i = 0; i < sk_X509_num(sk); ++i) {
      std::string d = base::tls::CertDER(sk_X509_value(sk, i));
      if (d.empty()) return nullptr;
      key += std::to_string(d.size()) + ':';
      key += d;
      ders.push_back(std::move(d));
    }
    base::MutexLock l(mu_);
    auto [it, added] = by_bytes_.try_emplace(std::move(key));
    if (!added) {
      if (Kept live = it->second.lock()) return live;
    }
    auto chain = std::make_shared<PeerChain>();
    SharedStrings::List kept_der;
    for (int i = 0; i < sk_X509_num(sk); ++i) {
      X509* c = sk_X509_value(sk, i);
      X509_up_ref(c);
      chain->sent.emplace_back(c);
      if (i > 0 && ders[i] == ders[0]) continue;
      X509_up_ref(c);
      chain->decoded.emplace_back(c);
      kept_der.push_back(std::move(ders[i]));
    }
    chain->der = SharedStrings(std::move(kept_der));
    it->second = chain;
    if (by_bytes_.size() >= sweep_at_) {
      std::erase_if(by_bytes_, [](const auto& e) { return e.second.expired(); });
      sweep_at_ = std::max<size_t>(kFirstSweep, 2 * by_bytes_.size());
    }
    return chain;
  }

 private:
  static constexpr size_t kFirstSweep = 64;
  base::Mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<const PeerChain>> by_bytes_ GUARDED_BY(mu_);
  size_t sweep_at_ GUARDED_BY(mu_) = kFirstSweep;
};

// In place of the context's own verification, which it then runs: the
// certificates the handshake decoded become the shared chain's, and so do
// the session's, which the library takes from the same list afterwards.
int VerifyShared(X509_STORE_CTX* vc, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(vc, SSL_get_ex_data_X509_STORE_CTX_idx()));
  STACK_OF(X509)* sk = X509_STORE_CTX_get0_untrusted(vc);
  if (ssl && sk && sk_X509_num(sk) > 0 && X509_STORE_CTX_get0_cert(vc) == sk_X509_value(sk, 0)) {
    if (Kept chain = Chains::Process().Share(sk); chain && chain->sent.size() == static_cast<size_t>(sk_X509_num(sk))) {
      std::vector<X509*> replaced;
      for (int i = 0; i < sk_X509_num(sk); ++i) {
        X509* shared = chain->sent[i].get();
        X509* own = sk_X509_value(sk, i);
        if (shared == own) continue;
        X509_up_ref(shared);
        sk_X509_set(sk, i, shared);
        replaced.push_back(own);
      }
      X509_STORE_CTX_set_cert(vc, sk_X509_value(sk, 0));
      for (X509* own : replaced) X509_free(own);
      delete static_cast<Kept*>(SSL_get_ex_data(ssl, ChainIndex()));
      SSL_set_ex_data(ssl, ChainIndex(), new Kept(std::move(chain)));
    }
  }
  return X509_verify_cert(vc) > 0 ? 1 : 0;
}

}  // namespace

void SharePeerChains(SSL_CTX* ctx) { SSL_CTX_set_cert_verify_callback(ctx, VerifyShared, nullptr); }

std::shared_ptr<const PeerChain> SharedPeerChain(const SSL* ssl) {
  const auto* kept = static_cast<const Kept*>(SSL_get_ex_data(ssl, ChainIndex()));
  return kept ? *kept : nullptr;
}

}  // namespace unicorv::base::http::internal
