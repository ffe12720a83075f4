// Streaming requests in flight at the agent, counted per user and in
// total: the one-use URLs handed out for exec, attach and port forwarding
// that were not used yet (each counts until the runtime's token lifetime
// ends), and the streams being served (exec, attach, port forwarding,
// container logs) while they last. A user who used up its share gets
// ResourceExhausted and leaves the others theirs.
//
// The API server relays its users' logs, exec, attach and port forwarding
// under its own name: what comes under one of `relay_users` counts against
// one relay share, the total less a reserve kept for direct callers, and
// never against a direct caller's share. The API server names the user a
// relayed request is for (the caller passes that on only when it came with
// the API server's own client certificate); each such user holds at most a
// share of its own of the relay share, and together they hold at most the
// relay share less a reserve, which is left to what the API server relays
// naming no one (its administrators' and the cluster's own components').
// The last of the named users' part is for users holding few places
// (base::ShareBounds::Fair), so that a few users, each within its share,
// cannot shut out another one's log or exec.
//
// Of each total a part is kept for administrators and the cluster's own
// components, whether they call directly or through the API server's
// relays that name no one: every other user, direct or named, holds the
// rest together, and its last part is for users holding few places. So ten
// direct callers, each within its share, leave the relays, the cluster's
// own callers and one more user their logs and exec.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/shares.h"
#include "base/status.h"

namespace unicorv::pkg::corvlet::server {

struct StreamLimitsOptions {
  size_t urls_per_user = 100;  // a tenth of the runtime's token cache
  size_t urls_total = 1000;
  size_t streams_per_user = 250;
  size_t streams_total = 1000;
  std::chrono::seconds url_lifetime{60};
  // The API server's names at this agent (its client certificate's).
  std::set<std::string> relay_users;
  // Kept out of the relay share for direct callers, of each total.
  size_t urls_direct_reserve = 100;
  size_t streams_direct_reserve = 250;
  // Of the relay share: each user the API server names, and what is kept
  // from them together for the relays that name no one.
  size_t urls_per_relayed_user = 100;
  size_t urls_relay_reserve = 180;
  size_t streams_per_relayed_user = 100;
  size_t streams_relay_reserve = 150;
  // Of each total, kept for administrators, the cluster's components and
  // the relays that name no one (0: nothing kept, the total one pool).
  size_t urls_kept = 250;
  size_t streams_kept = 250;
};

class StreamLimits : public std::enable_shared_from_this<StreamLimits> {
 public:
  static std::shared_ptr<StreamLimits> New(StreamLimitsOptions o = {},
                                           base::clock::PassiveClock& clock = base::clock::RealClock::Get());

  // Whose place a request takes: a direct caller's, or the relay share's,
  // for a user it names or for no one.
  struct Share {
    std::string user;  // the direct caller; the relayed request's user, or empty
    bool relay = false;
    bool kept = false;  // it may use the kept part of the totals
  };

  // One place: in all, of the relays or of its direct caller, and of the
  // user a relay names.
  struct Place {
    base::Shares::Charge all, own, named;
  };

  // A place for one URL of `user`, given back unless Issue records the URL.
  class UrlReservation {
   public:
    UrlReservation(UrlReservation&&) = default;
    ~UrlReservation() = default;
    // The URL went out: it counts until its token is used (Redeem) or its
    // lifetime ends.
    void Issue(const std::string& url);

   private:
    friend class StreamLimits;
    UrlReservation(std::shared_ptr<StreamLimits> l, Place p) : limits_(std::move(l)), place_(std::move(p)) {}
    std::shared_ptr<StreamLimits> limits_;
    Place place_;
  };
  // Held while a stream is served.
  class StreamSlot {
   public:
    StreamSlot(StreamSlot&&) = default;

   private:
    friend class StreamLimits;
    explicit StreamSlot(Place p) : place_(std::move(p)) {}
    Place place_;
  };

  // `user`: the caller; `relayed_for`: whom the API server named, ignored
  // unless `user` is one of `relay_users`; `admin`: a direct caller is an
  // administrator or one of the cluster's components.
  base::Result<UrlReservation> ReserveURL(const std::string& user, const std::string& relayed_for = "",
                                          bool admin = false);
  // A request for a URL handed out here: it no longer counts. The token is
  // the URL's last path segment.
  void Redeem(std::string_view path);
  base::Result<StreamSlot> OpenStream(const std::string& user, const std::string& relayed_for = "",
                                      bool admin = false);

  // Of `user`'s share (a relay user's: the relay share's, or with
  // `relayed_for` the share of that user in it).
  size_t OutstandingURLs(const std::string& user, const std::string& relayed_for = "");
  size_t OpenStreams(const std::string& user, const std::string& relayed_for = "");
  // Whose place a request of `user` relaying for `relayed_for` takes.
  Share ShareOf(const std::string& user, const std::string& relayed_for, bool admin = false) const;

 private:
  // The places of one kind: in all (per user, direct or named, the kept
  // part for administrators, components and the relays naming no one), per
  // direct caller, of the relays (per user they name, those naming no one
  // as one reserved owner), and per named user.
  struct Pools {
    std::shared_ptr<base::Shares> all, direct, relayed, named;
  };
  struct Bounds {
    size_t per_user, total, reserve, per_relayed, relay_reserve, kept;
  };
  static Pools PoolsFor(Bounds b);

  StreamLimits(StreamLimitsOptions o, base::clock::PassiveClock& clock);
  // Takes a place of `share`, or says which bound it met.
  static base::Result<Place> Take(std::string_view what, const Pools& p, const Share& share);
  static size_t Count(const Pools& p, const Share& share, bool of_relayed);
  void Expire() REQUIRES(mu_);

  struct Issued {
    Place place;
    base::clock::SteadyTime expire;
  };

  const StreamLimitsOptions o_;
  base::clock::PassiveClock& clock_;
  const Pools urls_, streams_;
  base::Mutex mu_;
  std::map<std::string, Issued> issued_ GUARDED_BY(mu_);  // by token
  std::multimap<base::clock::SteadyTime, std::string> expiry_ GUARDED_BY(mu_);  // token by expiry
};

}  // namespace unicorv::pkg::corvlet::server
