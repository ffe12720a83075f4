// Lease forwarding between members: the leader's handler for renewals
// ("/leases") and time-to-live queries ("/leases/internal"), and the two
// client calls a member sends them with when its own lessor is not primary.
//
// The handler and the clients speak plain request and response values; the
// peer HTTP endpoint mounts the handler and the peer transport performs the
// exchange.
//
// Thread safety: Serve may run on many request threads at once; it keeps no
// state and relies on the lessor's locking.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "base/status.h"
#include "base/stop.h"
#include "hoard/lease/leasepb/rpc.pb.h"
#include "hoard/lease/lessor.h"

namespace unicorv::hoard::lease::leasehttp {

inline constexpr std::string_view kLeasePrefix = "/leases";
inline constexpr std::string_view kLeaseInternalPrefix = "/leases/internal";
inline constexpr std::string_view kProtobufType = "application/protobuf";

inline constexpr base::ErrorKind kErrLeaseHTTPTimeout{base::Code::kDeadlineExceeded,
    "waiting for node to catch up its applied index has timed out"};
inline const base::Status& ErrLeaseHTTPTimeout() { return base::Sentinel<kErrLeaseHTTPTimeout>(); }

struct HttpRequest {
  std::string method;
  std::string url;  // the path for the handler; the full URL for a transport
  std::map<std::string, std::string> headers;
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
};

// Performs one exchange; abandons it when `cancel` is requested.
using Transport = std::function<base::Result<HttpResponse>(const HttpRequest&, std::stop_token cancel)>;

// Waits up to the given time for the member's applied index to reach its
// committed index; true when it did.
using ApplyWait = std::function<bool(std::chrono::milliseconds)>;

class LeaseHandler {
 public:
  LeaseHandler(Lessor* l, ApplyWait waitch,
               std::chrono::milliseconds apply_timeout = std::chrono::seconds(1))
      : l_(l), waitch_(std::move(waitch)), apply_timeout_(apply_timeout) {}

  HttpResponse Serve(const HttpRequest& req);

 private:
  Lessor* l_;
  ApplyWait waitch_;
  std::chrono::milliseconds apply_timeout_;
};

// The granted TTL after a renewal on the leader. Errors: the lessor's
// ErrLeaseNotFound (by identity), ErrLeaseHTTPTimeout, "lease: renew id
// mismatch", "lease: unknown error(...)", a decode error, a transport error.
base::Result<int64_t> RenewHTTP(std::stop_token ctx, LeaseID id, const std::string& url,
                                const Transport& rt);

// The leader's view of a lease. When `ctx` ends first the request is
// abandoned (the transport must give up on `ctx`) and the result is a
// Cancelled error.
base::Result<leasepb::LeaseInternalResponse> TimeToLiveHTTP(std::stop_token ctx, LeaseID id,
                                                            bool keys, const std::string& url,
                                                            const Transport& rt);

}  // namespace unicorv::hoard::lease::leasehttp
