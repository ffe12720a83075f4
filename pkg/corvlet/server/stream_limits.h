// Streaming requests in flight at the agent, counted per user and in
// total: the one-use URLs handed out for exec, attach and port forwarding
// that were not used yet (each counts until the runtime's token lifetime
// ends), and the streams being served (exec, attach, port forwarding,
// container logs) while they last. A user who used up its share gets
// ResourceExhausted and leaves the others theirs.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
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
};

class StreamLimits : public std::enable_shared_from_this<StreamLimits> {
 public:
  static std::shared_ptr<StreamLimits> New(StreamLimitsOptions o = {},
                                           base::clock::PassiveClock& clock = base::clock::RealClock::Get());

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
    UrlReservation(std::shared_ptr<StreamLimits> l, std::string user) : limits_(std::move(l)), user_(std::move(user)) {}
    std::shared_ptr<StreamLimits> limits_;
    std::string user_;
  };
  // Held while a stream is served.
  class StreamSlot {
   public:
    StreamSlot(StreamSlot&&) = default;
    ~StreamSlot();

   private:
    friend class StreamLimits;
    StreamSlot(std::shared_ptr<StreamLimits> l, std::string user) : limits_(std::move(l)), user_(std::move(user)) {}
    std::shared_ptr<StreamLimits> limits_;
    std::string user_;
  };

  base::Result<UrlReservation> ReserveURL(const std::string& user);
  // A request for a URL handed out here: it no longer counts. The token is
  // the URL's last path segment.
  void Redeem(std::string_view path);
  base::Result<StreamSlot> OpenStream(const std::string& user);

  size_t OutstandingURLs(const std::string& user);
  size_t OpenStreams(const std::string& user);

 private:
  StreamLimits(StreamLimitsOptions o, base::clock::PassiveClock& clock) : o_(o), clock_(clock) {}
  void Expire() REQUIRES(mu_);
  void Release(std::map<std::string, size_t>& counts, size_t& total, const std::string& user) REQUIRES(mu_);

  struct Issued {
    std::string user;
    base::clock::SteadyTime expire;
  };

  const StreamLimitsOptions o_;
  base::clock::PassiveClock& clock_;
  base::Mutex mu_;
  std::map<std::string, size_t> urls_ GUARDED_BY(mu_);  // per user: reserved and issued
  size_t urls_total_ GUARDED_BY(mu_) = 0;
  std::map<std::string, Issued> issued_ GUARDED_BY(mu_);  // by token
  std::multimap<base::clock::SteadyTime, std::string> expiry_ GUARDED_BY(mu_);  // token by expiry
  std::map<std::string, size_t> streams_ GUARDED_BY(mu_);
  size_t streams_total_ GUARDED_BY(mu_) = 0;
};

}  // namespace unicorv::pkg::corvlet::server
