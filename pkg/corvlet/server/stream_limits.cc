/*
 * Admits one-use stream URLs and served streams by charging a request against pools and refusing
 * with ResourceExhausted when one is full. PoolsFor builds two sets of pools, ShareOf decides
 * whose place is used, and Take charges the pools and returns a Place whose destruction gives the
 * charges back. A URL's place moves from its UrlReservation into issued_ at Issue, and leaves at
 * Redeem or Expire; a stream's place lives in its StreamSlot. mu_ guards only the issued URLs and
 * their expiry times, and the pools are charged without it.
 */
#include "pkg/corvlet/server/stream_limits.h"

#include <fmt/format.h>

#include "base/strings/quote.h"

namespace unicorv::pkg::corvlet::server {
namespace {

using base::strings::Quote;

// Issue passes a whole URL and Redeem a request path, so both must reduce to the same key:
// "/exec/abc/?tty=1" gives "abc". A path of slashes alone gives an empty token.
std::string_view TokenOf(std::string_view url) {
  // The query goes first, or a slash inside it would be taken for the last separator.
  if (auto q = url.find_first_of("?#"); q != std::string_view::npos) url = url.substr(0, q);
  while (url.ends_with('/')) url.remove_suffix(1);
  auto slash = url.rfind('/');
  return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

// `whose` brings its own leading space or is empty: "streams", " for users" and 750 give "maximum
// number of in-flight streams exceeded for users (750)".
base::Status Exhausted(std::string_view what, std::string_view whose, size_t limit) {
  return base::ResourceExhausted(fmt::format("maximum number of in-flight {} exceeded{} ({})", what, whose, limit));
}

}  // namespace

std::shared_ptr<StreamLimits> StreamLimits::New(StreamLimitsOptions o, base::clock::PassiveClock& clock) {
  return std::shared_ptr<StreamLimits>(new StreamLimits(std::move(o), clock));
}

// The pools are sized from o_, since `o` is already moved from; o_ must therefore stay declared
// before urls_ and streams_. The clock is kept by reference and must outlive this object.
StreamLimits::StreamLimits(StreamLimitsOptions o, base::clock::PassiveClock& clock)
    : o_(std::move(o)),
      clock_(clock),
      urls_(PoolsFor({o_.urls_per_user, o_.urls_total, o_.urls_direct_reserve, o_.urls_per_relayed_user,
                      o_.urls_relay_reserve, o_.urls_kept})),
      streams_(PoolsFor({o_.streams_per_user, o_.streams_total, o_.streams_direct_reserve,
                         o_.streams_per_relayed_user, o_.streams_relay_reserve, o_.streams_kept})) {}

// With the default URL options the relay share is 1000 - 100 = 900, of which 180 is the relay
// reserve. The Bounds fields are all size_t and filled by position, so a swapped pair would still
// compile.
StreamLimits::Pools StreamLimits::PoolsFor(Bounds b) {
  // The relay share counts every relay; of it the reserve is the unnamed
  // relays', the rest the named users'.
  // The relays that name no one are many callers under one owner: only
  // the named users are held to a share each.
  const size_t relay_share = b.total > b.reserve ? b.total - b.reserve : 0;
  base::ShareBounds relayed = base::ShareBounds::Fair(relay_share, b.per_relayed, b.relay_reserve);
  relayed.per_owner = 0;
  // In all, users are held to the whole less the kept part, not to a share
  // (the direct and named pools hold them to theirs).
  base::ShareBounds all{.total = b.total};
  if (b.kept > 0) {
    all = base::ShareBounds::Fair(b.total, b.per_user, b.kept);
    all.per_owner = 0;
  }
  return {.all = base::Shares::New(all),
          .direct = base::Shares::New({.per_owner = b.per_user}),
          .relayed = base::Shares::New(relayed),
          .named = base::Shares::New({.per_owner = b.per_relayed})};
}

StreamLimits::Share StreamLimits::ShareOf(const std::string& user, const std::string& relayed_for, bool admin) const {
  // `admin` has no effect for a relay user, and `relayed_for` none for a direct caller.
  if (o_.relay_users.contains(user)) return {.user = relayed_for, .relay = true, .kept = relayed_for.empty()};
  return {.user = user, .kept = admin};
}

// The narrower pools are charged before the total, so the error names the bound closest to the
// caller. A refusal part way drops `place`, which returns what was already charged.
base::Result<StreamLimits::Place> StreamLimits::Take(std::string_view what, const Pools& p, const Share& share) {
  using Met = base::Shares::Met;
  Place place;
  if (share.relay) {
    if (!share.user.empty()) {
      place.named = base::Shares::Charge(p.named, {share.user});
      if (place.named.TryTake(1) != Met::kNone) {
        return Exhausted(what, fmt::format(" for user {} through the API server", Quote(share.user)),
                         p.named->bounds().per_owner);
      }
    }
    place.own = base::Shares::Charge(p.relayed, {share.user, share.user.empty()});
    if (place.own.TryTake(1) != Met::kNone) {
      if (share.user.empty()) return Exhausted(what, " for the API server's relays", p.relayed->bounds().total);
      return Exhausted(what, " for the API server's relays of its users",
                       p.relayed->WholeFor(false, p.named->held_by(share.user)));
    }
  } else {
    place.own = base::Shares::Charge(p.direct, {share.user});
    if (place.own.TryTake(1) != Met::kNone) {
      return Exhausted(what, fmt::format(" for user {}", share.user), p.direct->bounds().per_owner);
    }
  }
  // The owner here is the user's name alone, so a user's direct and relayed places add up in this
  // pool.
  place.all = base::Shares::Charge(p.all, {share.user, share.kept});
  if (place.all.TryTake(1) != Met::kNone) {
    if (share.kept) return Exhausted(what, "", p.all->bounds().total);
    return Exhausted(what, " for users", p.all->WholeFor(false, p.all->held_by(share.user)));
  }
  return place;
}

// A relay user asked about without `relayed_for` gets the count of the whole relay share, named
// users included.
size_t StreamLimits::Count(const Pools& p, const Share& s, bool of_relayed) {
  if (s.relay && !of_relayed) return p.relayed->held();
  return (s.relay ? p.relayed : p.direct)->held_by(s.user);
}

void StreamLimits::UrlReservation::Issue(const std::string& url) {
  if (!limits_) return;
  // Moving the pointer out makes a second Issue a no-op. The local also outlives the lock below,
  // so the mutex cannot be destroyed while held.
  std::shared_ptr<StreamLimits> l = std::move(limits_);
  std::string token(TokenOf(url));
  base::MutexLock lock(l->mu_);
  if (token.empty() || l->issued_.contains(token)) return;  // the place goes with this reservation
  auto expire = l->clock_.SteadyNow() + l->o_.url_lifetime;
  l->issued_[token] = {std::move(place_), expire};
  l->expiry_.emplace(expire, token);
}

void StreamLimits::Expire() {
  auto now = clock_.SteadyNow();
  while (!expiry_.empty() && expiry_.begin()->first <= now) {
    auto it = issued_.find(expiry_.begin()->second);
    // A token redeemed and issued again still has its old expiry entry. Issued at 0 s, redeemed,
    // and issued again at 30 s, its old entry comes due at 60 s but does not match the new expiry
    // of 90 s, so the new place stays.
    if (it != issued_.end() && it->second.expire == expiry_.begin()->first) issued_.erase(it);
    expiry_.erase(expiry_.begin());
  }
}

base::Result<StreamLimits::UrlReservation> StreamLimits::ReserveURL(const std::string& user,
                                                                   const std::string& relayed_for, bool admin) {
  Share share = ShareOf(user, relayed_for, admin);
  {
    base::MutexLock l(mu_);
    // No timer removes expired URLs, so they are cleared here before the pools are asked for room.
    Expire();
  }
  UNICORV_ASSIGN_OR_RETURN(Place place, Take("streaming requests", urls_, share));
  return UrlReservation(shared_from_this(), std::move(place));
}

void StreamLimits::Redeem(std::string_view path) {
  std::string token(TokenOf(path));
  Place gone;  // given back outside the lock
  base::MutexLock l(mu_);
  auto it = issued_.find(token);
  if (it == issued_.end()) return;
  gone = std::move(it->second.place);
  issued_.erase(it);  // its expiry entry goes when due
}

base::Result<StreamLimits::StreamSlot> StreamLimits::OpenStream(const std::string& user,
                                                                const std::string& relayed_for, bool admin) {
  UNICORV_ASSIGN_OR_RETURN(Place place, Take("streams", streams_, ShareOf(user, relayed_for, admin)));
  return StreamSlot(std::move(place));
}

size_t StreamLimits::OutstandingURLs(const std::string& user, const std::string& relayed_for) {
  {
    base::MutexLock l(mu_);
    Expire();
  }
  // The `admin` default does not matter, as Count does not look at `kept`.
  return Count(urls_, ShareOf(user, relayed_for), !relayed_for.empty());
}

size_t StreamLimits::OpenStreams(const std::string& user, const std::string& relayed_for) {
  return Count(streams_, ShareOf(user, relayed_for), !relayed_for.empty());
}

}  // namespace unicorv::pkg::corvlet::server
