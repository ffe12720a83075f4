// Whether two lists of member URLs name the same endpoints once host names
// are resolved.
//
// Thread safety: every call runs on its caller's thread and shares nothing.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/status.h"
#include "hoard/pkg/types/types.h"

namespace unicorv::hoard::pkg::netutil {

// How long a caller is willing to wait: until `stop` is requested or the
// deadline passes, whichever comes first.
struct Context {
  std::stop_token stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The time of the deadline and of the waits; null: the real clock.
  base::clock::Clock* clock = nullptr;

  base::clock::Clock& Clock() const { return clock != nullptr ? *clock : base::clock::RealClock::Get(); }
  // Cancelled or DeadlineExceeded once the context has ended; OK before.
  base::Status Err() const;
  static Context WithTimeout(std::chrono::nanoseconds d, std::stop_token stop = {},
                             base::clock::Clock* clock = nullptr);
};

// Resolves a "host:port" to "ip:port" ("[ip6]:port" for IPv6).
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual base::Result<std::string> ResolveTCPAddr(const std::string& hostport) = 0;
};

// The system resolver (getaddrinfo); IPv4 answers are preferred.
Resolver* SystemResolver();

struct ResolveOptions {
  Resolver* resolver = nullptr;  // nullptr: SystemResolver()
  std::chrono::nanoseconds retry_pause = std::chrono::seconds(1);
};

// Resolves one URL's host. Empty when the host is "localhost" or an IP
// literal, or the URL names a unix socket (compared as written). A failing lookup is retried after each
// pause until the context ends.
base::Result<std::string> ResolveURL(const Context& ctx, const types::URL& u,
                                     const ResolveOptions& opts = {});

// Copies of the lists with every host resolved; the inputs are not changed.
base::Result<std::vector<std::vector<types::URL>>> ResolveTCPAddrs(
    const Context& ctx, const std::vector<std::vector<types::URL>>& lists,
    const ResolveOptions& opts = {});

// Same length, and equal position by position once resolved and sorted.
bool URLsEqual(const Context& ctx, const std::vector<types::URL>& a,
               const std::vector<types::URL>& b, const ResolveOptions& opts = {});

// URLsEqual of the parsed texts; a text that does not parse gives false.
bool URLStringsEqual(const Context& ctx, const std::vector<std::string>& a,
                     const std::vector<std::string>& b, const ResolveOptions& opts = {});

}  // namespace unicorv::hoard::pkg::netutil
