// One-use tokens for the streaming requests: each request is kept under a
// fresh random token for a minute, at most 1,000 at a time, and is handed
// out once.
#pragma once

#include <chrono>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.pb.h"

namespace unicorv::pkg::corvlet::server::streaming {

namespace rt = ::runtime;

inline constexpr std::chrono::seconds kTokenLifetime{60};
inline constexpr size_t kTokenLimit = 1000;
inline constexpr size_t kTokenLength = 8;

using StoredRequest = std::variant<rt::ExecRequest, rt::AttachRequest, rt::PortForwardRequest>;

// ResourceExhausted "maximum number of in-flight requests exceeded".
base::Status ErrorTooManyInFlight();

class RequestCache {
 public:
  explicit RequestCache(base::clock::PassiveClock& clock = base::clock::RealClock::Get()) : clock_(clock) {}

  // The token the request is kept under; ErrorTooManyInFlight while
  // kTokenLimit unexpired tokens are out.
  base::Result<std::string> Insert(StoredRequest req);
  // The request, once: the token is spent whether or not it expired.
  std::optional<StoredRequest> Consume(const std::string& token);
  size_t Size() const;

 private:
  struct Entry {
    std::string token;
    StoredRequest req;
    base::clock::SteadyTime expire;
  };
  void Gc() REQUIRES(mu_);
  base::Result<std::string> UniqueToken() REQUIRES(mu_);

  base::clock::PassiveClock& clock_;
  mutable base::Mutex mu_;
  std::list<Entry> ll_ GUARDED_BY(mu_);  // newest first
  std::map<std::string, std::list<Entry>::iterator> tokens_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::corvlet::server::streaming
