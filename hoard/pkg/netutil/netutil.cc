/*
 * Compares lists of URLs by the endpoints they reach: texts are parsed, host names are replaced by
 * looked-up addresses, and both lists are sorted before they are compared. URLStringsEqual feeds
 * URLsEqual, which sends both lists through ResolveTCPAddrs and so through ResolveURL, one URL at
 * a time. A failing lookup loops in ResolveURL, with Pause between tries, until it succeeds or the
 * Context ends. The two comparing calls turn an error along the way into false, so false can also
 * mean that a lookup gave up.
 */
#include "hoard/pkg/netutil/netutil.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/mutex.h"

namespace unicorv::hoard::pkg::netutil {
namespace {

// Takes bare literals: "::1" passes but "[::1]" does not, so brackets must be gone before the
// call.
bool IsIPLiteral(const std::string& host) {
  in_addr v4;
  in6_addr v6;
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

class GetAddrInfoResolver final : public Resolver {
 public:
  base::Result<std::string> ResolveTCPAddr(const std::string& hostport) override {
    std::string host, port;
    UNICORV_RETURN_IF_ERROR(types::SplitHostPort(hostport, &host, &port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, &res);
    if (rc != 0) {
      return base::Unavailable(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
    }
    const addrinfo* pick = nullptr;
    // The first IPv4 entry ends the walk, while the first IPv6 entry is only held as a fallback: a
    // list of v6, v6, v4 yields the v4 address.
    for (const addrinfo* a = res; a; a = a->ai_next) {
      if (a->ai_family == AF_INET) {
        pick = a;
        break;
      }
      if (!pick && a->ai_family == AF_INET6) pick = a;
    }
    std::string out;
    if (pick) {
      char buf[INET6_ADDRSTRLEN] = {};
      if (pick->ai_family == AF_INET) {
        auto* sa = reinterpret_cast<const sockaddr_in*>(pick->ai_addr);
        inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
        out = fmt::format("{}:{}", buf, ntohs(sa->sin_port));
      } else {
        auto* sa = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr);
        inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf);
        // Brackets keep the address's own colons apart from the one before the port.
        out = fmt::format("[{}]:{}", buf, ntohs(sa->sin6_port));
      }
    }
    freeaddrinfo(res);
    if (out.empty()) return base::Unavailable(fmt::format("lookup {}: no suitable address", host));
    return out;
  }
};

// Waits `d` or until the context ends; false when it ended.
bool Pause(const Context& ctx, std::chrono::nanoseconds d) {
  base::clock::Clock& clock = ctx.Clock();
  // With 2s left to the deadline a 4s pause becomes 2s; once the deadline has passed the
  // difference is zero or negative and the sleep is skipped.
  if (ctx.deadline) d = std::min<std::chrono::nanoseconds>(d, *ctx.deadline - clock.SteadyNow());
  if (d > std::chrono::nanoseconds(0)) (void)clock.Sleep(d, ctx.stop);
  return ctx.Err().ok();
}

}  // namespace

base::Status Context::Err() const {
  // A stop request is reported ahead of a passed deadline when both hold.
  if (stop.stop_requested()) return base::Cancelled("context canceled");
  if (deadline && Clock().SteadyNow() >= *deadline) {
    return base::DeadlineExceeded("context deadline exceeded");
  }
  return base::OkStatus();
}

Context Context::WithTimeout(std::chrono::nanoseconds d, std::stop_token stop, base::clock::Clock* clock) {
  Context ctx{std::move(stop), std::nullopt, clock};
  ctx.deadline = ctx.Clock().SteadyNow() + d;
  return ctx;
}

Resolver* SystemResolver() {
  // Never deleted, so the pointer stays valid even while other statics are destroyed at exit.
  static Resolver* r = new GetAddrInfoResolver();
  return r;
}

base::Result<std::string> ResolveURL(const Context& ctx, const types::URL& u,
                                     const ResolveOptions& opts) {
  Resolver* resolver = opts.resolver ? opts.resolver : SystemResolver();
  for (;;) {
    // Checked before the shortcuts below, so an ended context fails even for an IP literal that
    // needs no lookup.
    UNICORV_RETURN_IF_ERROR(ctx.Err());
    // A unix socket's host:port is its file name, which no lookup knows.
    if (u.Scheme == "unix" || u.Scheme == "unixs") return std::string();
    std::string host, port;
    auto split = types::SplitHostPort(u.Host, &host, &port);
    if (!split.ok()) {
      base::LogError("pkg/netutil: could not parse url {} during tcp resolving", u.Host);
      return split;
    }
    if (host == "localhost" || IsIPLiteral(host)) return std::string();
    auto resolved = resolver->ResolveTCPAddr(u.Host);
    if (resolved.ok()) {
      base::LogInfo("pkg/netutil: resolving {} to {}", u.Host, *resolved);
      return resolved;
    }
    base::LogWarning("pkg/netutil: failed resolving host {} ({}); retrying in {}s", u.Host,
                     resolved.status().message(),
                     std::chrono::duration<double>(opts.retry_pause).count());
    // When the wait ends the context, the caller gets the last lookup's error, not the context's.
    if (!Pause(ctx, opts.retry_pause)) {
      base::LogError("pkg/netutil: could not resolve host {}", u.Host);
      return resolved.status();
    }
  }
}

base::Result<std::vector<std::vector<types::URL>>> ResolveTCPAddrs(
    const Context& ctx, const std::vector<std::vector<types::URL>>& lists,
    const ResolveOptions& opts) {
  std::vector<std::vector<types::URL>> out;
  for (const auto& list : lists) {
    std::vector<types::URL> copy;
    for (const auto& u : list) {
      UNICORV_ASSIGN_OR_RETURN(auto parsed, types::ParseURL(u.String()));
      copy.push_back(std::move(parsed));
    }
    // A second pass, so a URL that fails to parse ends the call before any name in its list is
    // looked up.
    for (auto& u : copy) {
      UNICORV_ASSIGN_OR_RETURN(std::string host, ResolveURL(ctx, u, opts));
      // Empty is ResolveURL's sign to keep the host as written.
      if (!host.empty()) u.Host = std::move(host);
    }
    out.push_back(std::move(copy));
  }
  return out;
}

bool URLsEqual(const Context& ctx, const std::vector<types::URL>& a,
               const std::vector<types::URL>& b, const ResolveOptions& opts) {
  // Duplicates count, and unequal lengths are settled without a lookup.
  if (a.size() != b.size()) return false;
  auto resolved = ResolveTCPAddrs(ctx, {a, b}, opts);
  if (!resolved.ok()) return false;
  types::URLs ra((*resolved)[0]), rb((*resolved)[1]);
  // Sorting must follow resolving, since addresses may order differently from the names they
  // replace.
  ra.Sort();
  rb.Sort();
  return ra == rb;
}

bool URLStringsEqual(const Context& ctx, const std::vector<std::string>& a,
                     const std::vector<std::string>& b, const ResolveOptions& opts) {
  if (a.size() != b.size()) return false;
  std::vector<types::URL> ua, ub;
  for (const auto& s : a) {
    auto u = types::ParseURL(s);
    if (!u.ok()) return false;
    ua.push_back(std::move(*u));
  }
  for (const auto& s : b) {
    auto u = types::ParseURL(s);
    if (!u.ok()) return false;
    ub.push_back(std::move(*u));
  }
  return URLsEqual(ctx, ua, ub, opts);
}

}  // namespace unicorv::hoard::pkg::netutil
