/*
 * Bounds how many places connections may hold, and names whom a waiting request is from. OldestOut
 * admits every newcomer by evicting the longest holder, while PerKey and ByAddress answer null
 * once their base::Shares pool grants no more. HandlerKey picks a request's line from certificate,
 * token or address; the token counts only if Vouch stored its hash or no KnownTokens is given, so
 * both sides must hash with TokenHash.
 */
#include "base/http/conn_share.h"

#include <sys/resource.h>

#include <cstdint>
#include <functional>

namespace unicorv::base::http {

// Shared by the Place and the share's list. `at` may be used only while `listed` is true, and both
// change under the share's lock.
struct OldestOut::Place::Node {
  std::function<void()> evict;
  std::list<std::shared_ptr<Node>>::iterator at;
  bool listed = false;
};

OldestOut::Place OldestOut::Take(const std::shared_ptr<OldestOut>& share, std::function<void()> evict) {
  Place p;
  p.share_ = share;
  p.node_ = std::make_shared<Place::Node>();
  p.node_->evict = std::move(evict);
  base::MutexLock l(share->mu_);
  // With cap 2 and a, b listed, c evicts a and the list becomes b, c. Clearing `listed` tells a's
  // own later Release that its iterator is gone.
  while (share->order_.size() >= share->cap_) {
    std::shared_ptr<Place::Node> oldest = std::move(share->order_.front());
    share->order_.pop_front();
    oldest->listed = false;
    if (oldest->evict) oldest->evict();
  }
  p.node_->at = share->order_.insert(share->order_.end(), p.node_);
  p.node_->listed = true;
  return p;
}

// Takes the lock that evictions run under, so once this returns the place's eviction is neither
// running nor able to start. An empty or moved-from place has no node and is left alone.
void OldestOut::Place::Release() {
  if (!node_) return;
  {
    base::MutexLock l(share_->mu_);
    if (node_->listed) {
      share_->order_.erase(node_->at);
      node_->listed = false;
    }
  }
  node_.reset();
  share_.reset();
}

size_t OldestOut::InUse() const {
  base::MutexLock l(mu_);
  return order_.size();
}

std::unique_ptr<PerKey::Hold> PerKey::Take(const std::shared_ptr<PerKey>& share, const std::string& key) {
  auto h = std::make_unique<Hold>(share->shares_, base::ShareOwner{key});
  if (!h->Take(1)) return nullptr;
  return h;
}

std::unique_ptr<PerKey::Hold> PerKey::TakeFor(const std::shared_ptr<PerKey>& share, const ConnInfo& conn) {
  if (!share->by_name_ || conn.peer_cert_common_names.empty()) return Take(share, conn.peer_cert_chain.front());
  auto h = std::make_unique<Hold>(
      share->shares_, base::ShareOwner{conn.peer_cert_common_names.front(), share->reserved_ && share->reserved_(conn)});
  if (!h->Take(1)) return nullptr;
  return h;
}

std::string_view ByAddress::Host(std::string_view peer) {
  // "[::1]:80" is cut at its last colon to "[::1]"; in "::1" the first and last colons differ, so
  // it comes back whole.
  const size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos) return peer;
  // A bare IPv6 address has colons of its own and no port.
  if (!peer.starts_with('[') && peer.find(':') != colon) return peer;
  return peer.substr(0, colon);
}

std::unique_ptr<ByAddress::Hold> ByAddress::Take(const std::shared_ptr<ByAddress>& share, std::string_view peer) {
  auto h = std::make_unique<Hold>(share->shares_, base::ShareOwner{std::string(Host(peer))});
  if (h->TryTake(1) != base::Shares::Met::kNone) return nullptr;
  return h;
}

std::optional<std::string_view> BearerToken(const bh::fields& head) {
  auto it = head.find(bh::field::authorization);
  if (it == head.end()) return std::nullopt;
  std::string_view v(it->value().data(), it->value().size());
  // The scheme and its space take 7 characters, so "Bearer " alone is no token. The result points
  // into `head` and must not outlive it.
  if (v.size() <= 7 || (v.substr(0, 7) != "Bearer " && v.substr(0, 7) != "bearer ")) return std::nullopt;
  return v.substr(7);
}

namespace {
// A hash, not the token: the queue's lines are no place for secrets, and a
// clash only puts two callers in one line.
size_t TokenHash(std::string_view token) { return std::hash<std::string_view>{}(token); }
}  // namespace

void KnownTokens::Vouch(std::string_view token) {
  const size_t h = TokenHash(token);
  base::MutexLock l(mu_);
  // A token already known keeps its place in the order: with cap 2, vouching A, B, A, C forgets A.
  if (!known_.insert(h).second) return;
  order_.push_back(h);
  if (order_.size() > cap_) {
    known_.erase(order_.front());
    order_.pop_front();
  }
}

bool KnownTokens::Known(std::string_view token) const { return KnownHash(TokenHash(token)); }

bool KnownTokens::KnownHash(size_t h) const {
  base::MutexLock l(mu_);
  return known_.contains(h);
}

bool KeyedByCertificate(const ConnInfo& conn) {
  return conn.peer_cert_verified && !conn.peer_cert_common_names.empty();
}

std::string HandlerKey(const ConnInfo& conn, const bh::fields& head, const KnownTokens* known) {
  // The prefixes keep a certificate name from sharing a line with an address or hash spelled the
  // same.
  if (KeyedByCertificate(conn)) {
    return "c:" + conn.peer_cert_common_names.get().front();
  }
  if (auto token = BearerToken(head)) {
    const size_t h = TokenHash(*token);
    if (known == nullptr || known->KnownHash(h)) return "t:" + std::to_string(h);
  }
  return "a:" + std::string(ByAddress::Host(conn.remote_addr));
}

size_t DescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(lim.rlim_cur);
}

}  // namespace unicorv::base::http
