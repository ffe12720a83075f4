// Cluster discovery for a member that bootstraps a new cluster without a
// fixed initial-cluster list: through a discovery service (a v2 keys service
// whose URL path is a token; every member registers under it and waits until
// the expected number has registered) or through the SRV records of a DNS
// domain. Both give an initial-cluster text ("name=url,name=url").
//
// Thread safety: each call runs on its caller's thread and shares nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/status.h"
#include "hoard/client/client.h"
#include "hoard/client/keys.h"
#include "hoard/pkg/types/types.h"

namespace unicorv::hoard::discovery {

inline constexpr base::ErrorKind kErrInvalidURL{base::Code::kInvalidArgument, "discovery: invalid URL"};
inline const base::Status& ErrInvalidURL() { return base::Sentinel<kErrInvalidURL>(); }
inline constexpr base::ErrorKind kErrBadSizeKey{base::Code::kInvalidArgument, "discovery: size key is bad"};
inline const base::Status& ErrBadSizeKey() { return base::Sentinel<kErrBadSizeKey>(); }
inline constexpr base::ErrorKind kErrSizeNotFound{base::Code::kNotFound, "discovery: size key not found"};
inline const base::Status& ErrSizeNotFound() { return base::Sentinel<kErrSizeNotFound>(); }
inline constexpr base::ErrorKind kErrDuplicateID{base::Code::kAlreadyExists, "discovery: found duplicate id"};
inline const base::Status& ErrDuplicateID() { return base::Sentinel<kErrDuplicateID>(); }
inline constexpr base::ErrorKind kErrDuplicateName{base::Code::kAlreadyExists, "discovery: found duplicate name"};
inline const base::Status& ErrDuplicateName() { return base::Sentinel<kErrDuplicateName>(); }
inline constexpr base::ErrorKind kErrFullCluster{base::Code::kFailedPrecondition, "discovery: cluster is full"};
inline const base::Status& ErrFullCluster() { return base::Sentinel<kErrFullCluster>(); }
inline constexpr base::ErrorKind kErrTooManyRetries{base::Code::kUnavailable, "discovery: too many retries"};
inline const base::Status& ErrTooManyRetries() { return base::Sentinel<kErrTooManyRetries>(); }
inline constexpr base::ErrorKind kErrBadDiscoveryEndpoint{base::Code::kInvalidArgument,
    "discovery: bad discovery endpoint"};
inline const base::Status& ErrBadDiscoveryEndpoint() { return base::Sentinel<kErrBadDiscoveryEndpoint>(); }

// Sleeps between retries; a test passes one that only records.
using Clock = base::clock::Clock;
inline Clock& RealClock() { return base::clock::RealClock::Get(); }

// Registers this member (`id`, with `config`, its own initial-cluster text)
// with the discovery service at `durl` (through the HTTP proxy `dproxy` when
// not empty) and waits until the cluster is complete. Returns the whole
// cluster's initial-cluster text. `stop` ends the waits with a cancelled
// error.
base::Result<std::string> JoinCluster(std::string_view durl, std::string_view dproxy, types::ID id,
                                      std::string_view config, std::stop_token stop = {});

// One join over a given client, for tests and for callers that bring their
// own transport. `c` and `clock` must outlive it.
class Discovery {
 public:
  // `durl` is the discovery URL (its path is the token).
  static base::Result<std::unique_ptr<Discovery>> New(std::string_view durl, client::HTTPClient* c, types::ID id,
                                                      Clock* clock);
  base::Result<std::string> JoinCluster(std::string_view config, std::stop_token stop = {});

  uint64_t retries() const { return retries_; }

 private:
  struct Check {
    std::vector<client::Node> nodes;
    int64_t size = 0;
    uint64_t index = 0;
  };

  Discovery() = default;
  base::Result<Check> CheckCluster(std::stop_token stop);
  base::Result<Check> CheckClusterRetry(std::stop_token stop);
  base::Status CreateSelf(std::string_view config, std::stop_token stop);
  base::Result<std::vector<client::Node>> WaitNodes(Check c, std::stop_token stop);
  base::Result<std::vector<client::Node>> WaitNodesRetry(std::stop_token stop);
  base::Status LogAndBackoffForRetry(std::string_view step, std::stop_token stop);
  std::string SelfKey() const;

  std::string cluster_;
  types::ID id_;
  std::unique_ptr<client::KeysAPI> c_;
  uint64_t retries_ = 0;
  std::string url_;
  Clock* clock_ = nullptr;
};

// Joins the registrations' values with ","; checks that they parse as an
// initial-cluster text with `size` names.
base::Result<std::string> NodesToCluster(const std::vector<client::Node>& nodes, int64_t size);

// The proxy choice for `dproxy`: empty when there is none, else the proxy
// URL ("host:port" is taken as an http proxy).
base::Result<std::optional<types::URL>> NewProxy(std::string_view dproxy);

// A transport that sends every request through the HTTP proxy `proxy`
// (https targets through its CONNECT tunnel), with a 30 s dial time-out.
std::shared_ptr<client::Transport> NewProxyTransport(types::URL proxy);

// ---------------------------------------------------------------------------
// DNS

struct SRV {
  std::string Target;  // with its final dot
  uint16_t Port = 0;
  uint16_t Priority = 0;
  uint16_t Weight = 0;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The SRV records of _service._proto.domain, ordered by priority and, within
  // one priority, randomly by weight.
  virtual base::Result<std::vector<SRV>> LookupSRV(std::string_view service, std::string_view proto,
                                                   std::string_view domain) = 0;
  // "host:port" to "ip:port" ("[v6]:port").
  virtual base::Result<std::string> ResolveTCPAddr(std::string_view hostport) = 0;
};
Resolver& SystemResolver();
// A resolver that asks the DNS server at `nameserver` ("ip:port", IPv4) for
// SRV records, in place of the system's servers; host names are still
// resolved the system's way.
base::Result<std::unique_ptr<Resolver>> NewResolver(std::string_view nameserver);

struct SRVCluster {
  std::string cluster;  // "name=scheme://host:port,..."
  std::string token;    // always the default token
};

// The initial cluster from the SRV records of "_hoard-server-ssl._tcp" and
// "_hoard-server._tcp" under `dns`. Records matching one of `apurls` carry
// `name`; the others are named "0", "1", ...
base::Result<SRVCluster> SRVGetCluster(std::string_view name, std::string_view dns, std::string_view default_token,
                                       const types::URLs& apurls, Resolver* r = nullptr);

}  // namespace unicorv::hoard::discovery
