/*
 * Keeps requests under random tokens in two linked structures: a list ordered by age and a map
 * from token to list position. Insert and Consume change both under mu_, and expired entries are
 * swept only when Insert runs or when their own token is presented.
 */
#include "pkg/corvlet/server/streaming/request_cache.h"

#include <sys/random.h>

#include <cerrno>

namespace unicorv::pkg::corvlet::server::streaming {
namespace {

// RFC 4648 section 5, no padding: 6 bytes make exactly 8 characters.
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Rounds up to whole bytes: 8 characters need 48 bits, so (48 + 7) / 8 = 6.
constexpr size_t kRawTokenBytes = (kTokenLength * 6 + 7) / 8;

std::string Encode(const unsigned char* b, size_t n) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    // Old bits shifted off the top of `acc` do no harm, since at most 13 bits are pending at a
    // time.
    acc = (acc << 8) | b[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kUrlAlphabet[(acc >> bits) & 0x3f];
    }
  }
  if (bits > 0) out += kUrlAlphabet[(acc << (6 - bits)) & 0x3f];
  return out;
}

}  // namespace

base::Status ErrorTooManyInFlight() { return base::ResourceExhausted("maximum number of in-flight requests exceeded"); }

base::Result<std::string> RequestCache::Insert(StoredRequest req) {
  base::MutexLock l(mu_);
  Gc();
  if (ll_.size() >= kTokenLimit) return ErrorTooManyInFlight();
  UNICORV_ASSIGN_OR_RETURN(std::string token, UniqueToken());
  // With one lifetime for all entries, newest first is also latest expiry first, which lets Gc
  // stop at the first live entry from the back.
  ll_.push_front({token, std::move(req), clock_.SteadyNow() + kTokenLifetime});
  tokens_[token] = ll_.begin();
  return token;
}

std::optional<StoredRequest> RequestCache::Consume(const std::string& token) {
  base::MutexLock l(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return std::nullopt;
  // The entry is moved out before the erase that ends the iterator's life.
  Entry e = std::move(*it->second);
  ll_.erase(it->second);
  tokens_.erase(it);
  // Strictly greater, as in Gc: a token is still good at the very instant it expires.
  if (clock_.SteadyNow() > e.expire) return std::nullopt;
  return std::move(e.req);
}

size_t RequestCache::Size() const {
  base::MutexLock l(mu_);
  return ll_.size();
}

void RequestCache::Gc() {
  auto now = clock_.SteadyNow();
  while (!ll_.empty() && now > ll_.back().expire) {
    tokens_.erase(ll_.back().token);
    ll_.pop_back();
  }
}

base::Result<std::string> RequestCache::UniqueToken() {
  unsigned char raw[kRawTokenBytes];
  for (int i = 0; i < 10; ++i) {
    size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until the buffer is full.
    while (got < sizeof(raw)) {
      ssize_t n = ::getrandom(raw + got, sizeof(raw) - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::ErrnoStatus(errno, "getrandom");
      }
      got += static_cast<size_t>(n);
    }
    std::string token = Encode(raw, sizeof(raw)).substr(0, kTokenLength);
    if (!tokens_.contains(token)) return token;
  }
  return base::Internal("failed to generate unique token");
}

}  // namespace unicorv::pkg::corvlet::server::streaming
