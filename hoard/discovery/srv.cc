// The initial cluster from DNS SRV records.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <resolv.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <map>
#include <random>

#include "base/log.h"
#include "base/strings/quote.h"
#include "hoard/discovery/discovery.h"

namespace unicorv::hoard::discovery {

namespace {

// RFC 2782: lower priority first; within one priority a weighted random
// order.
void OrderSRV(std::vector<SRV>& recs) {
  // Sorting first puts records of equal priority side by side, which is what lets the loop below
  // treat each run [i, j) as one group.
  std::stable_sort(recs.begin(), recs.end(), [](const SRV& a, const SRV& b) { return a.Priority < b.Priority; });
  static thread_local std::minstd_rand rng{std::random_device{}()};  // small: every thread carries it
  for (size_t i = 0; i < recs.size();) {
    size_t j = i;
    while (j < recs.size() && recs[j].Priority == recs[i].Priority) ++j;
    // Each pass draws one record for position k from those still unplaced. With weights 10, 30 and
    // 60 the total is 100; a pick of 35 passes over the sum 10 and stops at 40, so the second
    // record moves to the front and the next pass draws from a total of 70.
    for (size_t k = i; k + 1 < j; ++k) {
      uint32_t total = 0;
      for (size_t m = k; m < j; ++m) total += recs[m].Weight;
      // Only zero weights are left, and they keep their order from the answer. This also keeps
      // total - 1 from wrapping around.
      if (total == 0) break;
      uint32_t pick = std::uniform_int_distribution<uint32_t>(0, total - 1)(rng);
      size_t m = k;
      for (uint32_t sum = 0; m < j; ++m) {
        sum += recs[m].Weight;
        // As pick is below total, this break is reached before m gets to j, so the rotate below
        // stays inside the group. A record of weight zero cannot raise the sum and is passed over.
        if (sum > pick) break;
      }
      // Rotating instead of swapping keeps the relative order of the records not yet drawn.
      std::rotate(recs.begin() + k, recs.begin() + m, recs.begin() + m + 1);
    }
    i = j;
  }
}

// Holds no state that changes after construction, since each lookup builds its own resolver state;
// one instance can therefore serve several callers.
class LibcResolver : public Resolver {
 public:
  LibcResolver() = default;
  explicit LibcResolver(sockaddr_in server) : server_(server) {}

  // Returns the records in the order they should be tried. An answer without a usable SRV record
  // is NotFound, so a successful result has at least one element.
  base::Result<std::vector<SRV>> LookupSRV(std::string_view service, std::string_view proto,
                                           std::string_view domain) override {
    const std::string name = fmt::format("_{}._{}.{}", service, proto, domain);
    struct __res_state st {};
    if (res_ninit(&st) != 0) return base::Unavailable("lookup " + name + ": resolver not available");
    // Overrides the first server read from the system configuration and cuts the list to that one,
    // so that no other server is asked.
    if (server_) {
      st.nsaddr_list[0] = *server_;
      st.nscount = 1;
    }
    // A DNS message is at most 65535 bytes long, so the buffer holds a whole answer.
    std::vector<unsigned char> answer(65536);
    int n = res_nquery(&st, name.c_str(), ns_c_in, ns_t_srv, answer.data(), static_cast<int>(answer.size()));
    res_nclose(&st);
    if (n < 0) return base::NotFound("lookup " + name + ": no such host");
    ns_msg msg;
    if (ns_initparse(answer.data(), n, &msg) != 0) return base::DataLoss("lookup " + name + ": bad answer");
    std::vector<SRV> out;
    for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
      ns_rr rr;
      if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) return base::DataLoss("lookup " + name + ": bad answer");
      // Answers may also carry other types, such as CNAME. Seven bytes is the least an SRV record
      // can have: three 16-bit fields and a one-byte name.
      if (ns_rr_type(rr) != ns_t_srv || ns_rr_rdlen(rr) < 7) continue;
      const unsigned char* rd = ns_rr_rdata(rr);
      SRV s;
      s.Priority = ns_get16(rd);
      s.Weight = ns_get16(rd + 2);
      s.Port = ns_get16(rd + 4);
      char target[NS_MAXDNAME];
      // The target may be compressed, pointing back into earlier parts of the message, so the
      // expansion needs the bounds of the whole message and not just of this record.
      if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rd + 6, target, sizeof target) < 0) {
        return base::DataLoss("lookup " + name + ": bad answer");
      }
      // dn_expand leaves off the final dot; adding it marks the name as absolute. Both users of
      // the target here drop it again.
      s.Target = std::string(target) + ".";
      out.push_back(std::move(s));
    }
    if (out.empty()) return base::NotFound("lookup " + name + ": no such host");
    OrderSRV(out);
    return out;
  }

  // Gives a numeric "ip:port", or "[ip]:port" for IPv6. SRVGetCluster and CollectSRVTargets
  // compare these texts to recognise this member, so both sides must come from this one function.
  base::Result<std::string> ResolveTCPAddr(std::string_view hostport) override {
    std::string host, port;
    UNICORV_RETURN_IF_ERROR(types::SplitHostPort(hostport, &host, &port));
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    // An absolute name ("host.") is the same host; the hosts file knows its
    // names only without the final dot.
    if (host.size() > 1 && host.back() == '.') host.pop_back();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return base::Unavailable(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
    // IPv4 first, as the addresses are compared by text.
    const addrinfo* pick = res;
    // Takes the first IPv4 address if there is one, otherwise the first address of the list.
    for (const addrinfo* a = res; a; a = a->ai_next) {
      if (a->ai_family == AF_INET) {
        pick = a;
        break;
      }
    }
    char ip[INET6_ADDRSTRLEN] = {};
    std::string out;
    if (pick->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<const sockaddr_in*>(pick->ai_addr);
      inet_ntop(AF_INET, &sa->sin_addr, ip, sizeof ip);
      out = fmt::format("{}:{}", ip, ntohs(sa->sin_port));
    } else {
      auto* sa = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr);
      inet_ntop(AF_INET6, &sa->sin6_addr, ip, sizeof ip);
      out = fmt::format("[{}]:{}", ip, ntohs(sa->sin6_port));
    }
    freeaddrinfo(res);
    return out;
  }

 private:
  // Used for SRV queries only; ResolveTCPAddr goes through getaddrinfo and the system's
  // configuration.
  std::optional<sockaddr_in> server_;
};

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A colon in the host means an IPv6 address, which needs brackets to keep its own colons apart
  // from the port's.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// What the SRV queries of one call share: this member's name and the
// resolved addresses of its own peer URLs, the count of names made up for
// the other members (across both queries) and the entries found so far.
struct SRVTargets {
  Resolver& r;
  std::string name;
  std::string_view dns;
  // A reference, like r: the map must outlive this struct, which it does as a local of
  // SRVGetCluster.
  const std::map<std::string, types::URL>& own;  // "ip:port" of each own peer URL
  int temp_name = 0;
  std::vector<std::string> entries;
};

// One SRV query: an entry per record whose target resolves, named for this
// member when it resolves to one of its own peer URLs.
base::Status CollectSRVTargets(SRVTargets& t, std::string_view service, std::string_view scheme) {
  UNICORV_ASSIGN_OR_RETURN(auto recs, t.r.LookupSRV(service, "tcp", t.dns));
  for (const auto& srv : recs) {
    const std::string port = std::to_string(srv.Port);
    const std::string host = JoinHostPort(srv.Target, port);
    auto addr = t.r.ResolveTCPAddr(host);
    if (!addr.ok()) {
      base::LogWarning("discovery: couldn't resolve host {} during SRV discovery", host);
      // One unresolvable target costs only its own entry; the query still succeeds.
      continue;
    }
    auto own = t.own.find(*addr);
    // The counter moves only for other members: with one own record between two foreign ones, the
    // names are 0, this member's name, 1.
    const std::string n = own != t.own.end() ? t.name : std::to_string(t.temp_name++);
    std::string target = srv.Target;
    if (!target.empty() && target.back() == '.') target.pop_back();
    const std::string address = JoinHostPort(target, port);
    t.entries.push_back(fmt::format("{}={}://{}", n, scheme, address));
    base::LogInfo("discovery: got bootstrap from DNS for {} at {}://{}", service, scheme, address);
    // Only logged; the entry added above stays in the list with the scheme of the query.
    if (own != t.own.end() && own->second.Scheme != scheme) {
      base::LogError("discovery: bootstrap at {}://{} from DNS for {} has scheme mismatch with expected peer {}",
                     scheme, address, service, own->second.String());
    }
  }
  return base::OkStatus();
}

}  // namespace

Resolver& SystemResolver() {
  static LibcResolver r;
  return r;
}

base::Result<std::unique_ptr<Resolver>> NewResolver(std::string_view nameserver) {
  std::string host, port;
  UNICORV_RETURN_IF_ERROR(types::SplitHostPort(nameserver, &host, &port));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  char* end = nullptr;
  const unsigned long p = std::strtoul(port.c_str(), &end, 10);
  // Checking *end rejects trailing text such as "53x", and the range check also catches numbers
  // too large for strtoul, which returns its maximum for them.
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1 || port.empty() || *end != '\0' || p == 0 ||
      p > 65535) {
    return base::InvalidArgument("DNS server " + base::strings::Quote(nameserver) + " is no IPv4 address and port");
  }
  sa.sin_port = htons(static_cast<uint16_t>(p));
  return std::unique_ptr<Resolver>(new LibcResolver(sa));
}

base::Result<SRVCluster> SRVGetCluster(std::string_view name, std::string_view dns, std::string_view default_token,
                                       const types::URLs& apurls, Resolver* r) {
  if (r == nullptr) r = &SystemResolver();
  std::map<std::string, types::URL> resolved;  // "ip:port" of each own peer URL
  for (const auto& u : apurls) {
    auto addr = r->ResolveTCPAddr(u.Host);
    if (!addr.ok()) {
      base::LogError("discovery: couldn't resolve host {} during SRV discovery", u.Host);
      // Without the address of each own peer URL, this member's record could pass for a foreign
      // one, so a failure here ends the call.
      return addr.status();
    }
    resolved[*addr] = u;
  }

  SRVTargets t{*r, std::string(name), dns, resolved};
  // Both queries run before either status is looked at, sharing t so that made-up names go on
  // counting: after 0 and 1 here, the next query starts at 2.
  base::Status ssl = CollectSRVTargets(t, "hoard-server-ssl", "https");
  base::Status plain = CollectSRVTargets(t, "hoard-server", "http");
  // A cluster may publish just one of the two services, so one failed query is accepted; when both
  // fail, the caller gets the plain query's error.
  if (!ssl.ok() && !plain.ok()) {
    base::LogWarning("discovery: error querying DNS SRV records for _hoard-server-ssl {}", ssl.message());
    base::LogWarning("discovery: error querying DNS SRV records for _hoard-server {}", plain.message());
    base::LogError("discovery: SRV discovery failed: too many errors querying DNS SRV records");
    return plain;
  }
  std::string cluster;
  for (size_t i = 0; i < t.entries.size(); ++i) {
    if (i) cluster += ',';
    cluster += t.entries[i];
  }
  return SRVCluster{std::move(cluster), std::string(default_token)};
}

}  // namespace unicorv::hoard::discovery
