// Shares of a port's places that no one kind of connection may go past: the
// connections still in their TLS handshake (a client may keep one there at
// no cost), and those of one client certificate.
//
// Thread safety: both may be used from any thread; a place or hold is given
// back from any thread, once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/http/http.h"
#include "base/mutex.h"
#include "base/shares.h"
#include "base/thread_annotations.h"

namespace unicorv::base::http {

// At most `cap` places at once; a newcomer past that ends the one that has
// waited longest, so whoever completes a handshake in time gets a place
// however many stall.
class OldestOut {
 public:
  explicit OldestOut(size_t cap) : cap_(cap == 0 ? 1 : cap) {}

  class Place {
   public:
    Place() = default;
    Place(Place&&) = default;
    Place& operator=(Place&& o) noexcept {
      Release();
      share_ = std::move(o.share_);
      node_ = std::move(o.node_);
      return *this;
    }
    ~Place() { Release(); }
    // Gives the place back; after it, the eviction never runs.
    void Release();
    explicit operator bool() const { return node_ != nullptr; }

   private:
    friend class OldestOut;
    struct Node;
    std::shared_ptr<OldestOut> share_;
    std::shared_ptr<Node> node_;
  };

  // `evict` runs under this share's lock when a newer connection needs the
  // place: it must only wake its owner (shut the socket down), never block
  // or take a place itself. Once the place is released it is never called.
  static Place Take(const std::shared_ptr<OldestOut>& share, std::function<void()> evict);

  size_t InUse() const;

 private:
  const size_t cap_;
  mutable base::Mutex mu_;
  std::list<std::shared_ptr<Place::Node>> order_ GUARDED_BY(mu_);  // oldest first
};

// At most `cap` holds per key at once (0: no bound): a pool of shares
// whose owners are the keys.
class PerKey {
 public:
  explicit PerKey(size_t cap) : shares_(base::Shares::New({.per_owner = cap})) {}

  // One place of a key; the pool keeps the key's name, the hold does not.
  using Hold = base::Shares::Charge;

  // Keyed by a verified certificate's name (its first common name) and
  // shared out by `b` instead: a name holds its share however many
  // certificates carry it, and those `reserved` takes (asked with the
  // connection alone) have the reserve.
  PerKey(base::ShareBounds b, std::function<bool(const ConnInfo&)> reserved)
      : shares_(base::Shares::New(b)), by_name_(true), reserved_(std::move(reserved)) {}

  // A hold on `key`, or none when it has `cap` already.
  static std::unique_ptr<Hold> Take(const std::shared_ptr<PerKey>& share, const std::string& key);
  // A hold for the verified certificate of `conn`: by its name when keyed
  // so, else by the certificate itself; none when it has its share or the
  // part of the whole it may fill is full.
  static std::unique_ptr<Hold> TakeFor(const std::shared_ptr<PerKey>& share, const ConnInfo& conn);

  size_t Count(const std::string& key) const { return shares_->held_by(key); }

 private:
  const std::shared_ptr<base::Shares> shares_;
  const bool by_name_ = false;
  const std::function<bool(const ConnInfo&)> reserved_;
};

// Connections shared out by the peer's address: at most `total` (0: no
// bound), half of it for one address (the clients of one host, a node's
// own components among them, come from one), and a small room for
// addresses holding little (base::ShareBounds::Fair): so however many hold
// all they may, one more address holding little still gets in.
class ByAddress {
 public:
  explicit ByAddress(size_t total)
      : shares_(base::Shares::New(base::ShareBounds::Fair(total, std::max<size_t>(1, total / 2), 0))) {}

  // A connection's place, given back when dropped.
  using Hold = base::Shares::Charge;

  // A place for a connection from `peer` ("host:port", "[v6]:port"), or
  // none when its address, or the part of the whole it may use, is full.
  static std::unique_ptr<Hold> Take(const std::shared_ptr<ByAddress>& share, std::string_view peer);

  // The address part of "host:port" or "[v6]:port".
  static std::string_view Host(std::string_view peer);

 private:
  const std::shared_ptr<base::Shares> shares_;
};

// The connections in their TLS handshake a port holds at most by default,
// whatever its descriptors: each holds some 55 KB once its client's hello
// is in, so that many stalled ones hold about 220 MiB.
inline constexpr size_t kHandshakesAtMost = 4096;

// A quarter of a port's places: the share neither kind of connection above
// may hold. At least one.
inline size_t QuarterOf(size_t places) { return places / 4 == 0 ? 1 : places / 4; }

// The bearer token of an "Authorization: Bearer ..." header; none without.
std::optional<std::string_view> BearerToken(const bh::fields& head);

// Bearer tokens that authenticated lately, as hashes: the server's
// authentication tells them (Vouch) once a request with one succeeded.
// A token is only a caller of its own in the handlers' queue once known
// here (HandlerKey): one nobody vouched for could be a fresh one on each
// request, a line each. At most `cap`, the oldest forgotten first; a
// forgotten token's next request waits in its address's line, and then is
// told again. Thread-safe.
class KnownTokens {
 public:
  static constexpr size_t kDefaultCap = 8192;
  explicit KnownTokens(size_t cap = kDefaultCap) : cap_(std::max<size_t>(cap, 1)) {}

  void Vouch(std::string_view token) EXCLUDES(mu_);
  bool Known(std::string_view token) const EXCLUDES(mu_);
  // The same, for a token already hashed as HandlerKey hashes it.
  bool KnownHash(size_t hash) const EXCLUDES(mu_);

 private:
  const size_t cap_;
  mutable base::Mutex mu_;
  std::unordered_set<size_t> known_ GUARDED_BY(mu_);
  std::deque<size_t> order_ GUARDED_BY(mu_);  // oldest first
};

// Whom a request waiting for a handler thread is taken to be from, as far
// as its connection and header show before any handler ran: its verified
// client certificate's common name, else a hash of its bearer token when
// `known` holds it (or `known` is null), else its peer's address. The
// handlers' queue serves these in turn (HandlerLines).
std::string HandlerKey(const ConnInfo& conn, const bh::fields& head, const KnownTokens* known = nullptr);
// Whether HandlerKey takes the connection's certificate: its bearer token,
// if any, then decides nothing, and a success of that request vouches for
// no token.
bool KeyedByCertificate(const ConnInfo& conn);

// The process's open-descriptor limit (SIZE_MAX when unbounded or unreadable).
size_t DescriptorLimit();

}  // namespace unicorv::base::http
