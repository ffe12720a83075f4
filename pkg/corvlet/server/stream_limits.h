// Streaming requests in flight at the agent, counted per user and in
// total: the one-use URLs handed out for exec, attach and port forwarding
// that were not used yet (each counts until the runtime's token lifetime
// ends), and the streams being served (exec, attach, port forwarding,
// container logs) while they last. A user who used up its share gets
// ResourceExhausted and leaves the others theirs.
//
// The API server relays its users' logs, exec, attach and port forwarding
// under its own name and holds each of them to a share of its own: what comes
// under one of `relay_users` counts against one relay share, the total less
// a reserve kept for direct callers, and never against a user's share.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/clock/clock.h"
#include "base/mutex.h"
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
};

class StreamLimits : public std::enable_shared_from_this<StreamLimits> {
 public:
  static std::shared_ptr<StreamLimits> New(StreamLimitsOptions o = {},
                                           base::clock::PassiveClock& clock = base::clock::RealClock::Get());

  // Whose place a request takes: a user's, or the relay share.
  struct Share {
    std::string user;  // empty for the relay share
    bool relay = false;
  };

  // A place for one URL of `user`, given back unless Issue records the URL.
  class UrlReservation {
   public:
    UrlReservation(UrlReservation&&) = default;
    ~UrlReservation();
    // The URL went out: it counts until its token is used (Redeem) or its
    // lifetime ends.
    void Issue(const std::string& url);

   private:
    friend class StreamLimits;
    UrlReservation(std::shared_ptr<StreamLimits> l, Share share) : limits_(std::move(l)), share_(std::move(share)) {}
    std::shared_ptr<StreamLimits> limits_;
    Share share_;
  };
  // Held while a stream is served.
  class StreamSlot {
   public:
    StreamSlot(StreamSlot&&) = default;
    ~StreamSlot();

   private:
    friend class StreamLimits;
    StreamSlot(std::shared_ptr<StreamLimits> l, Share share) : limits_(std::move(l)), share_(std::move(share)) {}
    std::shared_ptr<StreamLimits> limits_;
    Share share_;
  };

  base::Result<UrlReservation> ReserveURL(const std::string& user);
  // A request for a URL handed out here: it no longer counts. The token is
  // the URL's last path segment.
  void Redeem(std::string_view path);
  base::Result<StreamSlot> OpenStream(const std::string& user);

  // Of `user`'s share (a relay user's: the relay share's).
  size_t OutstandingURLs(const std::string& user);
  size_t OpenStreams(const std::string& user);

 private:
  // The places of one kind taken, per user, by the relays and in all.
  struct Counts {
    std::map<std::string, size_t> per_user;
    size_t relay = 0, total = 0;
    size_t Of(const Share& s) const;
  };
  struct Bounds {
    size_t per_user, total, reserve;
  };

  StreamLimits(StreamLimitsOptions o, base::clock::PassiveClock& clock) : o_(std::move(o)), clock_(clock) {}
  Share ShareOf(const std::string& user) const;
  // Takes a place of `share`, or says which bound it met.
  base::Status Take(std::string_view what, Counts& c, const Share& share, Bounds b) REQUIRES(mu_);
  void Expire() REQUIRES(mu_);
  static void Release(Counts& c, const Share& share);

  struct Issued {
    Share share;
    base::clock::SteadyTime expire;
  };

  const StreamLimitsOptions o_;
  base::clock::PassiveClock& clock_;
  base::Mutex mu_;
  Counts urls_ GUARDED_BY(mu_);  // reserved and issued
  std::map<std::string, Issued> issued_ GUARDED_BY(mu_);  // by token
  std::multimap<base::clock::SteadyTime, std::string> expiry_ GUARDED_BY(mu_);  // token by expiry
  Counts streams_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::corvlet::server
